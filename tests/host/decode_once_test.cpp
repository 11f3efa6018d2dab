// A compressed firmware decoded once into the burn's folder: the choice, the
// burn it gives (the card of the uncompressed firmware), the file gone after
// the burn, and the bound of what the check accepted. The decoding runs beside
// the plug-in: reads ahead of it wait for it, a decoding that fails half-way
// leaves the rest to be read by decoding, a stop request ends it. Also how the
// frames' decoders and buffers share the memory a burn takes.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_cache.h"
#include "archive/archive_writer.h"
#include "archive/compressed_archive.h"
#include "archive/frame_server.h"
#include "firmware/sample_firmware.h"
#include "cli_runner.h"
#include "host_fixtures.h"
#include "codec/tar_format.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/stop_requests.h"
#include "session/burn_session.h"
#include "session/decode_once.h"

namespace varnel::host::test {
namespace {

constexpr uint64_t kMiB = 1u << 20;

TEST(DecodeOnce, ChosenWhenTheCheckWasSlowAndTheRoomIsThere) {
    const uint64_t slow = kSlowDecodeRate / 2, fast = kSlowDecodeRate, big = kDecodeOnceLeast, room = 4096 * kMiB;
    struct Case {
        DecodeOnce rule;
        uint64_t rate, items, freeBytes;
        DecodeChoice expected;
    } cases[] = {
        {DecodeOnce::kWhenSlow, slow, big, room, DecodeChoice::kDecode},
        {DecodeOnce::kWhenSlow, fast, big, room, DecodeChoice::kFast},
        {DecodeOnce::kWhenSlow, 0, big, room, DecodeChoice::kFast},          // not measured
        {DecodeOnce::kWhenSlow, slow, big - 1, room, DecodeChoice::kFast},   // small items: read again cheaply
        {DecodeOnce::kWhenSlow, slow, big, big + kDecodeRoomMargin, DecodeChoice::kDecode},
        {DecodeOnce::kWhenSlow, slow, big, big + kDecodeRoomMargin - 1, DecodeChoice::kNoRoom},
        {DecodeOnce::kWhenSlow, slow, big, kDecodeRoomMargin / 2, DecodeChoice::kNoRoom},
        {DecodeOnce::kWhenSlow, slow, big, 0, DecodeChoice::kNoRoom},  // free space unknown
        {DecodeOnce::kAlways, fast, 1, room, DecodeChoice::kDecode},
        {DecodeOnce::kAlways, fast, room, room, DecodeChoice::kNoRoom},
        {DecodeOnce::kNever, slow, big, room, DecodeChoice::kNotAsked},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseDecodeOnce(c.rule, c.rate, c.items, c.freeBytes), c.expected)
            << "rate " << c.rate << ", items " << c.items << ", free " << c.freeBytes;
    }
}

TEST(FrameServing, ThreadsAndFramesFitTheMemory) {
    struct Case {
        uint64_t largest, decoder;
        unsigned cores;
        uint64_t memory;
        unsigned threads;
        uint64_t ahead;
    } cases[] = {
        // xz -6 in 2 MiB blocks: 2 MiB of each 8 MiB dictionary touched.
        {2 * kMiB, DecoderMemory(Compression::kXz, 2 * kMiB, 8 * kMiB + 64 * 1024, 8 * kMiB), 8, 12 * kMiB, 2,
         4 * kMiB},
        {2 * kMiB, DecoderMemory(Compression::kXz, 2 * kMiB, 8 * kMiB + 64 * 1024, 8 * kMiB), 1, 12 * kMiB, 1,
         2 * kMiB},
        // zstd frames of 2 MiB: small decoders, more threads.
        {2 * kMiB, DecoderMemory(Compression::kZstd, 2 * kMiB), 8, 12 * kMiB, 4, 8 * kMiB},
        // gzip frames of 1 MiB: as many as the cores.
        {kMiB, DecoderMemory(Compression::kGzip, kMiB), 8, 12 * kMiB, 8, 8 * kMiB},
        // Plenty of memory: the frames ahead stop at 16 MiB.
        {kMiB, DecoderMemory(Compression::kGzip, kMiB), 64, 256 * kMiB, 64, 16 * kMiB},
        // Too little for even one: one thread, one frame ahead.
        {32 * kMiB, 40 * kMiB, 8, 12 * kMiB, 1, 32 * kMiB},
    };
    for (const Case& c : cases) {
        const FrameServing s = PlanServing(c.largest, c.decoder, c.cores, c.memory);
        EXPECT_EQ(s.threads, c.threads) << "frames " << c.largest << ", decoder " << c.decoder;
        EXPECT_EQ(s.ahead, c.ahead) << "frames " << c.largest << ", decoder " << c.decoder;
        EXPECT_GE(s.budget, s.ahead);
        if (s.threads > 1) {
            EXPECT_LE(s.threads * c.decoder + s.budget + c.largest, c.memory);
        }
    }
    // A dictionary larger than the frames counts as far as a frame fills it.
    EXPECT_EQ(DecoderMemory(Compression::kXz, kMiB, 65 * kMiB, 64 * kMiB),
              DecoderMemory(Compression::kXz, kMiB, 2 * kMiB, kMiB));
}

#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<FolderEntry> entries;
    std::string error;
    EXPECT_TRUE(ListFolder(dir, &entries, &error)) << error;
    std::vector<std::string> names;
    for (const FolderEntry& e : entries) names.push_back(e.name);
    return names;
}

// The xz sample decoded once burns the card of the uncompressed sample, in
// both write modes; the decoded file is in the burn's folder while the card
// is read back, and gone with it after the burn, a failed one too.
TEST(DecodeOnce, AnXzBurnDecodedOnceBurnsTheUncompressedCard) {
    if (!CompressionAvailable(Compression::kXz)) GTEST_SKIP() << "no xz in this build";
    TempFolder folder, temp;
    const std::string plain = folder.File("sample.tar"), packed = folder.File("sample.tar.xz");
    std::string error;
    ASSERT_TRUE(WriteSampleFirmware(plain, &error)) << error;
    ASSERT_TRUE(WriteSampleFirmware(packed, &error, Compression::kXz)) << error;
    const ScopedEnv tempAt(kTempVariable, temp.dir());
    for (const int mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        std::vector<uint8_t> cards[2];
        for (const bool compressed : {false, true}) {
            BurnRequest request;
            request.image = compressed ? packed : plain;
            request.card = folder.File("card" + std::to_string(mode) + std::to_string(compressed) + ".img");
            request.pluginPath = VARNEL_PLUGIN_PATH;
            request.writeMode = mode;
            request.verify = mode == 2;
            request.sparseAsStored = mode == 1;
            request.decodeOnce = DecodeOnce::kAlways;
            ASSERT_TRUE(MakeCard(request.card, kSampleCardBytes));
            bool decodedSeen = false;
            ServeStats checked;  // once the check before writing is done
            BurnListener listener;
            listener.planned = [&](const BurnWork&) { (void)ProcessArchives().StatsOf(packed, &checked); };
            listener.verifying = [&] {
                for (const std::string& burnDir : NamesIn(temp.dir()))
                    for (const std::string& name : NamesIn(JoinPath(temp.dir(), burnDir)))
                        decodedSeen = decodedSeen || name == kDecodedItems;
            };
            BurnResult result;
            ProcessArchives().Clear();
            ASSERT_EQ(RunBurn(request, listener, &result), ErrorKind::kNone) << result.error.text;
            EXPECT_EQ(Contains(result.servedNote, "decoded once into the burn's folder"), compressed)
                << result.servedNote;
            if (compressed) {
                // After the checks: the image file decompressed whole (the
                // sample burns the firmware file itself) and the items decoded
                // once, and no more: the writes, the CRC pass and the
                // read-back read the file.
                ServeStats served;
                ASSERT_TRUE(ProcessArchives().StatsOf(packed, &served));
                EXPECT_LE(served.decompressed - checked.decompressed, 2 * served.uncompressedSize);
                EXPECT_GT(served.decodedOnce, 0u);
                if (mode == 2) {
                    EXPECT_TRUE(decodedSeen) << "the file is there while the card is read back";
                }
            }
            EXPECT_TRUE(NamesIn(temp.dir()).empty()) << "the burn's folder is gone";
            cards[compressed] = ReadBytes(request.card);
        }
        EXPECT_TRUE(cards[0] == cards[1]);
    }
    // A burn that fails once the items are decoded (its plug-in does not
    // load) leaves nothing behind either.
    BurnRequest request;
    request.image = packed;
    request.card = folder.File("failed.img");
    request.pluginPath = folder.File("no-such-plugin");
    request.sparseAsStored = true;
    request.decodeOnce = DecodeOnce::kAlways;
    ASSERT_TRUE(MakeCard(request.card, kSampleCardBytes));
    BurnResult result;
    EXPECT_EQ(RunBurn(request, BurnListener(), &result), ErrorKind::kHost);
    EXPECT_TRUE(Contains(result.servedNote, "decoded once")) << result.servedNote;
    EXPECT_TRUE(NamesIn(temp.dir()).empty()) << "the burn's folder is gone";
    ProcessArchives().Clear();
}

// A burn whose folder has no room for the items (here: a folder in memory,
// which would hold them beside the burn's memory) reads by decoding, and
// burns the same card.
TEST(DecodeOnce, NoRoomReadsByDecoding) {
    if (!CompressionAvailable(Compression::kXz)) GTEST_SKIP() << "no xz in this build";
    const std::string shm = "/dev/shm";
    if (!InMemoryFileSystem(shm)) GTEST_SKIP() << "no folder in memory here";
    TempFolder folder;
    const std::string packed = folder.File("sample.tar.xz");
    std::string error;
    ASSERT_TRUE(WriteSampleFirmware(packed, &error, Compression::kXz)) << error;
    std::vector<uint8_t> cards[2];
    for (const bool inMemory : {false, true}) {
        std::unique_ptr<ScopedEnv> tempAt;
        if (inMemory) tempAt = std::make_unique<ScopedEnv>(kTempVariable, shm);
        BurnRequest request;
        request.image = packed;
        request.card = folder.File(std::string("card") + (inMemory ? "1" : "0") + ".img");
        request.pluginPath = VARNEL_PLUGIN_PATH;
        request.writeMode = 2;
        request.verify = true;
        request.decodeOnce = DecodeOnce::kAlways;
        ASSERT_TRUE(MakeCard(request.card, kSampleCardBytes));
        BurnResult result;
        ProcessArchives().Clear();
        ASSERT_EQ(RunBurn(request, BurnListener(), &result), ErrorKind::kNone) << result.error.text;
        EXPECT_EQ(Contains(result.servedNote, "decoded once"), !inMemory) << result.servedNote;
        EXPECT_EQ(Contains(result.servedNote, "is in memory"), inMemory) << result.servedNote;
        cards[inMemory] = ReadBytes(request.card);
    }
    EXPECT_TRUE(cards[0] == cards[1]);
    ProcessArchives().Clear();
}

// The archive checked, then replaced by one whose member is larger: one
// stream decodes past where the check saw it end and is refused; frames
// decode to their sizes from the check or fail. Either way the file never
// holds more than the member the check indexed.
TEST(DecodeOnce, AMemberLargerThanTheCheckAcceptedIsRefused) {
    for (const Compression c : {Compression::kXz, Compression::kZstd, Compression::kGzip}) {
        if (!CompressionAvailable(c)) continue;
        for (const bool oneStream : {true, false}) {
            SCOPED_TRACE(std::string(CompressionName(c)) + (oneStream ? ", one stream" : ", frames"));
            TempFolder folder;
            const std::string path = folder.File("firmware.tar"), decoded = folder.File("decoded");
            const auto write = [&](size_t itemBytes) {
                std::string error;
                ArchiveWriter writer;
                if (oneStream) writer.WriteOneStream();
                ASSERT_TRUE(writer.Open(path, c, 1, &error)) << error;
                ASSERT_TRUE(writer.AddBytes("RFSFAT16/ITEM", std::vector<uint8_t>(itemBytes, 0x5a), &error));
                ASSERT_TRUE(writer.Finish(&error)) << error;
            };
            const size_t checked = 3 * FrameBytesOf(c) / 2;
            write(checked);
            std::string error;
            const std::shared_ptr<CompressedArchive> archive = CompressedArchive::Open(path, c, &error);
            ASSERT_TRUE(archive) << error;
            const tar::Member* member = archive->index().Find("RFSFAT16/ITEM");
            ASSERT_NE(member, nullptr);
            ASSERT_EQ(member->size, checked);
            write(4 * checked);
            const bool accepted = archive->DecodeInto(decoded, {member}, &error);
            const std::vector<uint8_t> written = ReadBytes(decoded);
            if (oneStream) {
                // Decoded on past where the check saw the stream end: refused.
                EXPECT_FALSE(accepted);
                EXPECT_LE(written.size(), checked);
                EXPECT_EQ(archive->Stats().decodedOnce, 0u);
            } else if (accepted) {
                // Each frame decodes to its size from the check, or fails;
                // those still held from the check are its own bytes.
                EXPECT_TRUE(written == std::vector<uint8_t>(checked, 0x5a));
            } else {
                EXPECT_LE(written.size(), checked);
            }
            archive->DropDecoded();
            // The check's archive again: decoded once, and read from the file.
            write(checked);
            const std::shared_ptr<CompressedArchive> again = CompressedArchive::Open(path, c, &error);
            ASSERT_TRUE(again) << error;
            const tar::Member* item = again->index().Find("RFSFAT16/ITEM");
            ASSERT_TRUE(again->DecodeInto(decoded, {item, item}, &error)) << error;
            EXPECT_EQ(again->Stats().decodedOnce, checked);
            EXPECT_EQ(ReadBytes(decoded).size(), checked);
            std::vector<uint8_t> got(1000);
            ASSERT_TRUE(again->Read(*item, checked - 1000, got.data(), got.size()));
            EXPECT_TRUE(got == std::vector<uint8_t>(1000, 0x5a));
            again->DropDecoded();
        }
    }
}

// The decoding thread's hook for as long as this lives.
struct PieceHook {
    explicit PieceHook(CompressedArchive::DecodePieceHook hook) {
        CompressedArchive::SetDecodePieceHook(std::move(hook));
    }
    ~PieceHook() { CompressedArchive::SetDecodePieceHook(nullptr); }
    PieceHook(const PieceHook&) = delete;
    PieceHook& operator=(const PieceHook&) = delete;
};

// Holds the decoding until a read of the plug-in waits for it: the read has
// overtaken the decoding. At most ten seconds, so that a read that never
// comes fails the test instead of hanging it.
bool UntilAReadWaits(const CompressedArchive& archive) {
    for (int i = 0; i < 10000 && archive.ReadsWaiting() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return archive.ReadsWaiting() > 0;
}

// The sample's archive again as one xz stream (no frames), its members in
// the same order.
void WriteOneStreamSample(const std::string& plain, const std::string& path) {
    const std::vector<uint8_t> bytes = ReadBytes(plain);
    tar::Index index;
    HostError tarError;
    ASSERT_EQ(index.Build(tar::MemorySource(bytes), &tarError), tar::kTarOk);
    ArchiveWriter writer;
    writer.WriteOneStream();
    std::string error;
    ASSERT_TRUE(writer.Open(path, Compression::kXz, 1, &error)) << error;
    for (const tar::Member& m : index.members()) {
        const auto first = bytes.begin() + static_cast<ptrdiff_t>(m.offset);
        ASSERT_TRUE(writer.AddBytes(m.name, std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(m.size)),
                                    &error))
            << error;
    }
    ASSERT_TRUE(writer.Finish(&error)) << error;
}

// The plug-in's reads overtake the decoding (held at a piece until one of
// them waits for it): they wait and burn the card the archive read by
// decoding burns. Held at a later piece and then failed, the decoding leaves
// the reads waiting and those after to be served by decoding: the same card
// again, and the note tells why. Frames and one stream, both write modes.
TEST(DecodeOnce, ReadsAheadOfTheDecodingWaitForItOrAreDecodedWhenItFails) {
    if (!CompressionAvailable(Compression::kXz)) GTEST_SKIP() << "no xz in this build";
    TempFolder folder, temp;
    const std::string plain = folder.File("sample.tar"), framed = folder.File("sample.tar.xz"),
                      oneStream = folder.File("one-stream.tar.xz");
    std::string error;
    ASSERT_TRUE(WriteSampleFirmware(plain, &error)) << error;
    ASSERT_TRUE(WriteSampleFirmware(framed, &error, Compression::kXz)) << error;
    WriteOneStreamSample(plain, oneStream);
    const ScopedEnv tempAt(kTempVariable, temp.dir());
    struct Case {
        const char* what;
        unsigned heldAt;  // the piece after which the decoding waits for a read
        bool failsThere;
    } cases[] = {
        {"the reads overtake the decoding", 1, false},
        {"the decoding fails half-way", 2, true},
    };
    for (const std::string& packed : {framed, oneStream}) {
        for (const int mode : {1, 2}) {
            const auto burn = [&](DecodeOnce rule, const std::string& card, BurnResult* result) {
                BurnRequest request;
                request.image = packed;
                request.card = card;
                request.pluginPath = VARNEL_PLUGIN_PATH;
                request.writeMode = mode;
                request.verify = mode == 2;
                request.sparseAsStored = mode == 1;
                request.decodeOnce = rule;
                EXPECT_TRUE(MakeCard(request.card, kSampleCardBytes));
                ProcessArchives().Clear();
                return RunBurn(request, BurnListener(), result);
            };
            BurnResult decoding;
            const std::string reference = folder.File("reference.img");
            ASSERT_EQ(burn(DecodeOnce::kNever, reference, &decoding), ErrorKind::kNone) << decoding.error.text;
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + ", " + packed + ", mode " + std::to_string(mode));
                std::atomic<unsigned> pieces{0};
                std::atomic<bool> overtaken{false};
                const PieceHook hook([&](CompressedArchive& archive, uint64_t) {
                    if (++pieces != c.heldAt) return true;
                    overtaken = UntilAReadWaits(archive);
                    return !c.failsThere;
                });
                BurnResult result;
                const std::string card = folder.File("card.img");
                ASSERT_EQ(burn(DecodeOnce::kAlways, card, &result), ErrorKind::kNone) << result.error.text;
                EXPECT_TRUE(overtaken) << "no read waited for the decoding";
                ServeStats served;
                ASSERT_TRUE(ProcessArchives().StatsOf(packed, &served));
                EXPECT_GT(served.waitedReads, 0u);
                if (c.failsThere) {
                    EXPECT_TRUE(Contains(result.servedNote, "decoding it once failed")) << result.servedNote;
                    EXPECT_TRUE(Contains(result.servedNote, "the decoding was cut short")) << result.servedNote;
                    EXPECT_EQ(served.decodedOnce, 0u);
                } else {
                    EXPECT_TRUE(Contains(result.servedNote, "decoded once into the burn's folder"))
                        << result.servedNote;
                    EXPECT_GT(served.decodedOnce, 0u);
                }
                EXPECT_TRUE(ReadBytes(card) == ReadBytes(reference));
                EXPECT_TRUE(NamesIn(temp.dir()).empty()) << "the burn's folder is gone";
            }
        }
    }
    ProcessArchives().Clear();
}

#if !defined(_WIN32)
// A stop request while the items are decoded (once the plug-in waits for
// them): the decoding stops at the piece it was written after, the burn ends
// as a stop, and its folder, the decoded file with it, is gone. In a child
// process of its own, as the request changes how the process takes signals.
TEST(DecodeOnce, AStopRequestDuringTheDecodingEndsIt) {
    if (!CompressionAvailable(Compression::kXz)) GTEST_SKIP() << "no xz in this build";
    TempFolder folder, temp;
    const std::string packed = folder.File("sample.tar.xz");
    std::string error;
    ASSERT_TRUE(WriteSampleFirmware(packed, &error, Compression::kXz)) << error;
    const auto body = [&] {
        const ScopedEnv tempAt(kTempVariable, temp.dir());
        CatchStopRequests();
        std::atomic<unsigned> pieces{0}, afterStop{0};
        const PieceHook hook([&](CompressedArchive& archive, uint64_t) {
            if (PendingStop() != StopRequest::kNone) ++afterStop;
            if (++pieces == 1 && UntilAReadWaits(archive)) raise(SIGINT);
            return true;
        });
        BurnRequest request;
        request.image = packed;
        request.card = folder.File("card.img");
        request.pluginPath = VARNEL_PLUGIN_PATH;
        request.writeMode = 2;
        request.verify = true;
        request.decodeOnce = DecodeOnce::kAlways;
        if (!MakeCard(request.card, kSampleCardBytes)) std::exit(10);
        BurnResult result;
        const ErrorKind session = RunBurn(request, BurnListener(), &result);
        if (session != ErrorKind::kStopped || !Contains(result.error.text, "stopped by SIGINT")) {
            std::fprintf(stderr, "session %d: %s\n", static_cast<int>(session), result.error.text.c_str());
            std::exit(11);
        }
        if (pieces != 1 || afterStop != 0) {
            std::fprintf(stderr, "%u pieces decoded, %u after the stop\n", pieces.load(), afterStop.load());
            std::exit(12);
        }
        std::exit(NamesIn(temp.dir()).empty() ? 0 : 13);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace varnel::host::test
