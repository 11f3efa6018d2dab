// The host's SHA-256, which names the firmware of every burn on record:
// the published test messages, any way of cutting the input into pieces,
// and whole files, each against the published digest or the tests' own
// implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "codec/pass_sha256.h"
#include "codec/sha256.h"
#include "host_fixtures.h"
#include "reference_sha256.h"

namespace varnel::host::test {
namespace {

std::string HostSha256(const std::vector<uint8_t>& bytes) {
    Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.HexDigest();
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Bytes that repeat no short pattern.
std::vector<uint8_t> Noise(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x12345678u;
    for (uint8_t& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// Each kernel the processor has, in turn, and the one the process chose back afterwards.
class EachKernel : public ::testing::TestWithParam<Sha256Kernel> {
  protected:
    void SetUp() override {
        if (!Sha256KernelAvailable(GetParam())) GTEST_SKIP() << "this processor has no SHA extensions";
        ASSERT_TRUE(UseSha256Kernel(GetParam()));
    }
    void TearDown() override { (void)UseSha256Kernel(chosen_); }

  private:
    const Sha256Kernel chosen_ = ActiveSha256Kernel();
};
INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel,
                         ::testing::Values(Sha256Kernel::kPortable, Sha256Kernel::kShaExtensions),
                         [](const ::testing::TestParamInfo<Sha256Kernel>& info) {
                             return info.param == Sha256Kernel::kPortable ? std::string("Portable")
                                                                          : std::string("ShaExtensions");
                         });

// A processor with the SHA extensions hashes with them.
TEST(Sha256, HashesWithTheProcessorsInstructionsWhereItHasThem) {
    EXPECT_EQ(ActiveSha256Kernel() == Sha256Kernel::kShaExtensions,
              Sha256KernelAvailable(Sha256Kernel::kShaExtensions));
    EXPECT_TRUE(Sha256KernelAvailable(Sha256Kernel::kPortable));
}

// The messages of the SHA-256 examples (FIPS 180-2 and its test vectors).
TEST_P(EachKernel, GivesThePublishedDigests) {
    struct Case {
        std::vector<uint8_t> message;
        const char* digest;
    };
    const Case cases[] = {
        {Bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::vector<uint8_t>(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostSha256(c.message), c.digest) << c.message.size() << " bytes";
        EXPECT_EQ(ReferenceSha256(c.message), c.digest) << "the tests' own, " << c.message.size() << " bytes";
    }
}

// Lengths around the block (64) and the padding's turn (56) and pieces of
// every size give the digest of the whole.
TEST_P(EachKernel, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    for (size_t size : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4099u}) {
        const std::vector<uint8_t> message = Noise(size);
        const std::string whole = ReferenceSha256(message);
        EXPECT_EQ(HostSha256(message), whole) << size;
        for (size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
            Sha256 sha;
            for (size_t at = 0; at < size; at += piece) sha.Update(message.data() + at, std::min(piece, size - at));
            EXPECT_EQ(sha.HexDigest(), whole) << size << " bytes in pieces of " << piece;
        }
    }
}

// A file is read in pieces of 1 MiB: sizes around that and a missing file.
TEST(Sha256, HashesWholeFiles) {
    TempFolder folder;
    for (size_t size : {size_t(0), size_t(1) << 20, (size_t(1) << 20) + 1, size_t(3) << 20}) {
        const std::vector<uint8_t> bytes = Noise(size);
        const std::string path = folder.File("file" + std::to_string(size));
        ASSERT_TRUE(WriteBytes(path, bytes));
        std::string hex, error;
        ASSERT_TRUE(Sha256OfFile(path, &hex, &error)) << error;
        EXPECT_EQ(hex, ReferenceSha256(bytes)) << size;
    }
    std::string hex, error;
    EXPECT_FALSE(Sha256OfFile(folder.File("missing"), &hex, &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

// A pass's pieces, in the order a pass may read them, give the digest of
// the whole file: what the pieces left out (a gap, a piece the budget could
// not keep, the bytes past the last piece) Finish reads itself, and only that.
TEST(PassSha256, PiecesOfAPassInAnyOrderGiveTheDigestOfTheFile) {
    const std::vector<uint8_t> file = Noise(100000);
    struct Piece {
        uint64_t at, size;
    };
    const struct Case {
        const char* what;
        std::vector<Piece> pieces;
        uint64_t budget;
        uint64_t readToFinish;
    } cases[] = {
        {"in order", {{0, 40000}, {40000, 40000}, {80000, 20000}}, 1u << 20, 0},
        {"backwards", {{80000, 20000}, {40000, 40000}, {0, 40000}}, 1u << 20, 0},
        {"overlapping and again", {{0, 30000}, {20000, 30000}, {0, 50000}, {45000, 55000}, {10, 10}}, 1u << 20, 0},
        {"the same offset twice, the shorter first", {{50000, 10}, {50000, 50000}, {0, 50000}}, 1u << 20, 0},
        {"a gap", {{0, 30000}, {60000, 40000}}, 1u << 20, 30000},
        {"the end left out", {{0, 90000}}, 1u << 20, 10000},
        {"past the end", {{90000, 20000}, {0, 90000}}, 1u << 20, 0},
        {"a piece ahead beyond the budget", {{50000, 50000}, {0, 50000}}, 1000, 50000},
        {"no pieces", {}, 1u << 20, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> padded = file;
        padded.resize(200000, 0xEE);  // what a piece past the end holds
        uint64_t last = 0;
        PassSha256 pass(file.size(), [&](uint64_t hashed, uint64_t size) {
            EXPECT_GT(hashed, last);
            EXPECT_EQ(size, file.size());
            last = hashed;
        }, c.budget);
        for (const Piece& p : c.pieces) pass.Saw(p.at, padded.data() + p.at, static_cast<size_t>(p.size));
        std::string hex;
        ASSERT_TRUE(pass.Finish([&](uint64_t offset, uint8_t* buffer, size_t count) {
            EXPECT_LE(offset + count, file.size());
            std::copy(file.begin() + static_cast<ptrdiff_t>(offset),
                      file.begin() + static_cast<ptrdiff_t>(offset + count), buffer);
            return true;
        }, &hex));
        EXPECT_EQ(hex, ReferenceSha256(file));
        EXPECT_EQ(pass.readToFinish(), c.readToFinish);
        EXPECT_EQ(last, file.size());
    }
}

// Pieces from several threads at once, as the frames of a compressed
// firmware are read on a pool: each joins in, none is hashed twice.
TEST(PassSha256, PiecesFromSeveralThreads) {
    const std::vector<uint8_t> file = Noise(1u << 20);
    PassSha256 pass(file.size());
    std::vector<std::thread> threads;
    const size_t piece = 4096, count = file.size() / piece;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = t; i < count; i += 4) pass.Saw(i * piece, file.data() + i * piece, piece);
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::string hex;
    ASSERT_TRUE(pass.Finish([](uint64_t, uint8_t*, size_t) { return false; }, &hex));
    EXPECT_EQ(hex, ReferenceSha256(file));
    EXPECT_EQ(pass.readToFinish(), 0u);
    // A read Finish needs that fails fails it.
    PassSha256 cut(10);
    EXPECT_FALSE(cut.Finish([](uint64_t, uint8_t*, size_t) { return false; }, &hex));
}

}  // namespace
}  // namespace varnel::host::test
