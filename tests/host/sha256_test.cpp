// The host's SHA-256, which names the firmware of every burn on record:
// the published test messages, any way of cutting the input into pieces,
// and whole files, each against the published digest or the tests' own
// implementation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The messages of the SHA-256 examples (FIPS 180-2 and its test vectors).
TEST(Sha256, GivesThePublishedDigests) {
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
TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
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

}  // namespace
}  // namespace varnel::host::test
