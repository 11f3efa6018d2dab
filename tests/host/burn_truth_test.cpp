// A burn's result and its history row tell the truth about the firmware and
// the card that were burned: a firmware replaced or changed in place during
// the burn (its modification time set back) fails the burn and leaves no
// record on the card; the hash recorded is of the file's bytes, never of a
// note kept by its name, size and time; the card recorded is the card held;
// a stop during the read-back fails the burn as a stop; an exception that
// ends a recorded burn finishes its row as failed and leaves no record. The
// burns run in this process with the real plug-in, and act mid-burn from the
// listener's callbacks.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive_cache.h"
#include "archive/compressed_archive.h"
#include "codec/tar_format.h"
#include "firmware/sample_firmware.h"
#include "history/burn_history.h"
#include "history/burn_record.h"
#include "host_fixtures.h"
#include "os/files.h"
#include "os/stop_requests.h"
#include "readers/station_slots.h"
#include "reference_sha256.h"
#include "services/disk_service.h"
#include "session/burn_session.h"
#include "shell.h"

namespace varnel::host::test {
namespace {

constexpr const char* kEnvItem = "RFSFAT16/ENV_FEX000000000";

// The sample firmware, byte for byte, but for its env item's bytes, all
// `fill`: the same archive of the same size, another firmware.
std::vector<uint8_t> SampleWithEnv(const SampleFirmware& sample, char fill) {
    tar::Index index;
    HostError error;
    EXPECT_EQ(index.Build(tar::MemorySource(sample.archive), &error), tar::kTarOk);
    std::vector<uint8_t> archive = sample.archive;
    const tar::Member* env = index.Find(kEnvItem);
    EXPECT_NE(env, nullptr);
    if (env != nullptr)
        std::fill(archive.begin() + static_cast<ptrdiff_t>(env->offset),
                  archive.begin() + static_cast<ptrdiff_t>(env->offset + env->size), static_cast<uint8_t>(fill));
    return archive;
}

// Where the env item's bytes begin in the archive `archive`.
uint64_t EnvOffset(const std::vector<uint8_t>& archive) {
    tar::Index index;
    HostError error;
    EXPECT_EQ(index.Build(tar::MemorySource(archive), &error), tar::kTarOk);
    const tar::Member* env = index.Find(kEnvItem);
    return env != nullptr ? env->offset : 0;
}

// True for bytes that are there and all zero.
bool AllZero(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        if (b != 0) return false;
    }
    return !bytes.empty();
}

// How a firmware changes under a burn.
enum class Change {
    kRenamedOver,  // another file renamed over its path
    kInPlace,      // its bytes written where they are, its times set back
    kCutShort,     // its last two blocks cut off where it is (the archive's end marker)
};
const char* NameOf(Change change) {
    switch (change) {
        case Change::kRenamedOver: return "renamed over";
        case Change::kInPlace: return "changed in place";
        default: return "cut short";
    }
}

// Writes `bytes` over the file at `offset` without truncating it, and sets
// its access and modification times back to what they were.
bool WriteInPlaceKeepingTimes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    struct stat before;
    if (stat(path.c_str(), &before) != 0) return false;
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool written = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                         static_cast<ssize_t>(bytes.size());
    close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (!written || utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
    struct stat after;
    return stat(path.c_str(), &after) == 0 && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           after.st_mtim.tv_nsec == before.st_mtim.tv_nsec && after.st_size == before.st_size;
}

// Makes the firmware at `path`, now `from`, into `to` (of the same size) the
// way `change` says.
bool ChangeFirmware(Change change, const std::string& path, const std::vector<uint8_t>& from,
                    const std::vector<uint8_t>& to) {
    if (change == Change::kCutShort) return truncate(path.c_str(), static_cast<off_t>(from.size() - 1024)) == 0;
    if (change == Change::kRenamedOver) {
        const std::string next = path + ".next";
        return WriteBytes(next, to) && std::rename(next.c_str(), path.c_str()) == 0;
    }
    const uint64_t at = EnvOffset(from);
    return at > 0 && WriteInPlaceKeepingTimes(path, at, std::vector<uint8_t>(to.begin() + at, to.end()));
}

class BurnTruthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sample_ = MakeSampleFirmware();
        firmware_ = folder_.File("firmware.tar");
        folder_.File("firmware.tar.next");
        card_ = folder_.File("card.img");
        db_ = folder_.HistoryDb();
        ASSERT_TRUE(WriteBytes(firmware_, sample_.archive));
        ASSERT_TRUE(MakeCard(card_, kSampleCardBytes));
    }
    BurnRequest Request(int mode, bool verify) const {
        BurnRequest request;
        request.image = firmware_;
        request.card = card_;
        request.writeMode = mode;
        request.sparseAsStored = mode == 1;
        request.verify = verify;
        request.pluginPath = VARNEL_PLUGIN_PATH;
        return request;
    }
    HistoryTarget History() {
        return {db_, "", [this](const std::string& message) { warnings_ += message + "\n"; }};
    }
    std::vector<BurnRecord> Rows() {
        std::string error;
        std::unique_ptr<BurnHistory> history = BurnHistory::Open(db_, true, &error);
        std::vector<BurnRecord> rows;
        EXPECT_TRUE(history) << error;
        if (history) {
            EXPECT_TRUE(history->List(HistoryFilter(), &rows, &error)) << error;
        }
        return rows;
    }
    // The card's index record sectors, 14 and 15.
    std::vector<uint8_t> RecordSectors() const {
        const std::vector<uint8_t> card = ReadBytes(card_);
        if (card.size() < 16 * 512) return {};
        return std::vector<uint8_t>(card.begin() + 14 * 512, card.begin() + 16 * 512);
    }

    TempFolder folder_;
    SampleFirmware sample_;
    std::string firmware_, card_, db_, warnings_;
};

// The burn goes on against the firmware it checked, the card gets some of
// the other: whatever the read-back or the steps found, the burn fails, the
// card keeps no record and the row, not ok, carries the hash of the
// firmware that was checked.
TEST_F(BurnTruthTest, AFirmwareChangedDuringTheBurnFailsIt) {
    struct Case {
        int mode;
        bool verify;
        Change change;
    };
    const Case cases[] = {
        {1, false, Change::kRenamedOver}, {1, false, Change::kInPlace},
        {2, false, Change::kRenamedOver}, {2, false, Change::kInPlace},
        {2, true, Change::kRenamedOver},  {2, true, Change::kInPlace},
        {1, true, Change::kInPlace},      {1, true, Change::kCutShort},
        {1, false, Change::kCutShort},    {2, false, Change::kCutShort},
    };
    const std::vector<uint8_t> other = SampleWithEnv(sample_, 'Q');
    ASSERT_EQ(other.size(), sample_.archive.size());
    for (const Case& c : cases) {
        const std::string what = "mode " + std::to_string(c.mode) + (c.verify ? " --verify, " : " --no-verify, ") +
                                 NameOf(c.change);
        SCOPED_TRACE(what);
        ASSERT_TRUE(WriteBytes(firmware_, sample_.archive));
        ASSERT_TRUE(MakeCard(card_, kSampleCardBytes));
        const size_t rowsBefore = Rows().size();
        bool changed = false;
        BurnListener listener;
        listener.progress = [&](int) {
            if (changed) return;
            changed = true;
            EXPECT_TRUE(ChangeFirmware(c.change, firmware_, sample_.archive, other));
        };
        BurnResult result;
        const ErrorKind session = RunRecordedBurn(Request(c.mode, c.verify), listener, &result, History());
        ASSERT_TRUE(changed) << "the plug-in gave no progress";
        EXPECT_NE(session, ErrorKind::kNone) << result.error.text;
        if (!c.verify) {
            // Nothing else can tell: the proof at the end does.
            EXPECT_EQ(session, ErrorKind::kFirmware) << result.error.text;
            EXPECT_TRUE(result.firmwareChanged);
            EXPECT_NE(result.error.text.find("the firmware changed during the burn: " + firmware_ + ": "),
                      std::string::npos)
                << result.error.text;
        }
        EXPECT_TRUE(result.recordCleared) << result.error.text;
        EXPECT_TRUE(AllZero(RecordSectors())) << "the card keeps an index record";
        const std::vector<BurnRecord> rows = Rows();
        ASSERT_EQ(rows.size(), rowsBefore + 1);
        EXPECT_EQ(rows.back().status, BurnStatus::kFailed);
        EXPECT_EQ(rows.back().start.firmwareSha256, ReferenceSha256(sample_.archive));
    }
    EXPECT_EQ(warnings_, "");
}

// The same burn with an unchanged firmware ends well and keeps its record:
// the proof at the end finds nothing to refuse.
TEST_F(BurnTruthTest, AnUnchangedFirmwareBurnsWell) {
    for (int mode : {1, 2}) {
        for (bool verify : {false, true}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (verify ? " --verify" : " --no-verify"));
            BurnResult result;
            EXPECT_EQ(RunRecordedBurn(Request(mode, verify), BurnListener(), &result, History()), ErrorKind::kNone)
                << result.error.text;
            EXPECT_FALSE(result.firmwareChanged);
            EXPECT_FALSE(AllZero(RecordSectors()));
        }
    }
    for (const BurnRecord& row : Rows()) {
        EXPECT_EQ(row.status, BurnStatus::kOk);
        EXPECT_EQ(row.start.firmwareSha256, ReferenceSha256(sample_.archive));
    }
}

// The firmware's SHA-256 is taken by the check's pass over the file, which
// reads each byte once, and by no read after it. The firmware is changed in
// place (its times set back) the moment that pass has read its last byte,
// before anything else of the burn: the hash the burn reports and records
// is still that of the bytes the pass read, and the proof at the end fails
// the burn. Uncompressed, compressed in one stream (gzip -c) and in frames.
TEST_F(BurnTruthTest, TheHashIsTakenByTheCheckingPassAlone) {
    const std::string plain = folder_.File("plain.tar");
    ASSERT_TRUE(WriteBytes(plain, sample_.archive));
    struct Case {
        const char* what;
        std::string make;  // a shell command that writes the firmware; empty: the sample as it is
        Compression framed;
    };
    const Case cases[] = {
        {"uncompressed", "", Compression::kNone},
        {"gzip, one stream", "gzip -1 -c '" + plain + "' > '" + firmware_ + "'", Compression::kNone},
        {"zstd, as pack writes it", "", Compression::kZstd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        if (!c.make.empty()) ASSERT_EQ(Shell(c.make), 0);
        else if (c.framed != Compression::kNone) ASSERT_TRUE(WriteSampleFirmware(firmware_, &error, c.framed)) << error;
        else ASSERT_TRUE(WriteBytes(firmware_, sample_.archive));
        ASSERT_TRUE(MakeCard(card_, kSampleCardBytes));
        const std::vector<uint8_t> checked = ReadBytes(firmware_);
        std::vector<uint8_t> changed = checked;
        const size_t middle = checked.size() / 2;
        for (size_t i = middle; i < middle + 64; ++i) changed[i] ^= 0x5a;
        bool after = false;
        uint64_t progressed = 0;
        std::string reported;
        BurnListener listener;
        listener.checking = [&](uint64_t done, uint64_t total) {
            EXPECT_EQ(total, checked.size());
            EXPECT_GT(done, progressed);
            progressed = done;
            if (done < total || after) return;
            after = true;
            EXPECT_TRUE(WriteInPlaceKeepingTimes(firmware_, middle,
                                                 std::vector<uint8_t>(changed.begin() + middle,
                                                                      changed.begin() + middle + 64)));
        };
        listener.held = [&](const HeldBurn& held) { reported = held.firmwareSha256; };
        BurnResult result;
        EXPECT_NE(RunRecordedBurn(Request(2, false), listener, &result, History()), ErrorKind::kNone);
        ASSERT_TRUE(after) << "the check's pass did not reach the file's end";
        ASSERT_EQ(ReadBytes(firmware_), changed);
        EXPECT_EQ(reported, ReferenceSha256(checked));
        const std::vector<BurnRecord> rows = Rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().status, BurnStatus::kFailed);
        EXPECT_EQ(rows.back().start.firmwareSha256, ReferenceSha256(checked));
        ProcessArchives().Forget(firmware_);
    }
}

// A compressed firmware replaced during the burn (by one of the same
// content in another format, even): the burn cannot prove it burned the file
// it checked, and fails.
TEST_F(BurnTruthTest, AReplacedCompressedFirmwareFailsTheBurn) {
    const std::string next = firmware_ + ".next";
    for (int mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        std::string error;
        ASSERT_TRUE(WriteSampleFirmware(firmware_, &error, Compression::kGzip)) << error;
        const std::vector<uint8_t> checked = ReadBytes(firmware_);
        bool changed = false;
        BurnListener listener;
        listener.progress = [&](int) {
            if (changed) return;
            changed = true;
            std::string why;
            EXPECT_TRUE(WriteSampleFirmware(next, &why, Compression::kZstd)) << why;
            EXPECT_EQ(std::rename(next.c_str(), firmware_.c_str()), 0);
        };
        BurnResult result;
        EXPECT_EQ(RunRecordedBurn(Request(mode, false), listener, &result, History()), ErrorKind::kFirmware)
            << result.error.text;
        ASSERT_TRUE(changed);
        EXPECT_NE(result.error.text.find("the firmware changed during the burn: " + firmware_ +
                                    ": it was replaced by another file"),
                  std::string::npos)
            << result.error.text;
        EXPECT_TRUE(AllZero(RecordSectors()));
        const std::vector<BurnRecord> rows = Rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().status, BurnStatus::kFailed);
        EXPECT_EQ(rows.back().start.firmwareSha256, ReferenceSha256(checked));
    }
}

// The data file of --data-dir, read by the plug-in by its path, is held and
// proved the same way.
TEST_F(BurnTruthTest, ADataFileChangedDuringTheBurnFailsIt) {
    const std::string data = folder_.File("thisdata.fex");
    folder_.File("thisdata.fex.next");
    for (Change change : {Change::kRenamedOver, Change::kInPlace}) {
        SCOPED_TRACE(NameOf(change));
        const std::vector<uint8_t> first(3000, 0x5A), second(3000, 0xA5);
        ASSERT_TRUE(WriteBytes(data, first));
        bool changed = false;
        BurnListener listener;
        listener.progress = [&](int) {
            if (changed) return;
            changed = true;
            if (change == Change::kRenamedOver) {
                EXPECT_TRUE(WriteBytes(data + ".next", second));
                EXPECT_EQ(std::rename((data + ".next").c_str(), data.c_str()), 0);
            } else {
                EXPECT_TRUE(WriteInPlaceKeepingTimes(data, 0, second));
            }
        };
        BurnRequest request = Request(1, false);
        request.dataDir = folder_.dir();
        BurnResult result;
        EXPECT_EQ(RunBurn(request, listener, &result), ErrorKind::kFirmware) << result.error.text;
        ASSERT_TRUE(changed);
        EXPECT_NE(result.error.text.find("the firmware changed during the burn: " + data + ": "), std::string::npos)
            << result.error.text;
        EXPECT_TRUE(AllZero(RecordSectors()));
    }
}

// Another firmware mounted over the firmware's path while the plug-in reads
// it by that path (the image file step, the CRC pass), and taken off again
// before the burn ends: the held file itself never changed, yet the card got
// the other one's bytes unless the plug-in reads the held file. The burn must
// not say ok of a card that does not hold the firmware checked.
TEST_F(BurnTruthTest, AFirmwareMountedOverItsPathForAWhileFailsTheBurn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const std::string overlay = folder_.File("other.tar");
    const std::vector<uint8_t> other = SampleWithEnv(sample_, 'Q');
    ASSERT_TRUE(WriteBytes(overlay, other));
    for (int mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_TRUE(MakeCard(card_, kSampleCardBytes));
        bool mounted = false, unmounted = false;
        BurnListener listener;
        listener.progress = [&](int) {
            if (mounted) return;
            mounted = Shell("mount --bind " + overlay + " " + firmware_) == 0;
        };
        SetCardFlushFunction([&](CardFlush kind, const OsFile&, std::string*) {
            if (mounted && !unmounted && kind == CardFlush::kBackground)
                unmounted = Shell("umount " + firmware_) == 0;
            return true;
        });
        BurnResult result;
        const ErrorKind session = RunBurn(Request(mode, false), listener, &result);
        SetCardFlushFunction(nullptr);
        if (mounted && !unmounted) Shell("umount " + firmware_);
        if (!mounted) GTEST_SKIP() << "cannot bind-mount here";
        ASSERT_TRUE(unmounted) << result.error.text;
        ASSERT_EQ(ReadBytes(firmware_), sample_.archive);

        // Either the card holds the firmware checked, as its image file step,
        // or the burn failed and no record vouches for it.
        const std::vector<uint8_t> card = ReadBytes(card_);
        const bool holdsChecked =
            std::search(card.begin(), card.end(), sample_.archive.begin(), sample_.archive.end()) != card.end();
        const bool holdsOther = std::search(card.begin(), card.end(), other.begin(), other.end()) != card.end();
        if (session == ErrorKind::kNone) {
            EXPECT_TRUE(holdsChecked && !holdsOther) << "the burn said ok of a card with another firmware";
        } else {
            EXPECT_TRUE(AllZero(RecordSectors())) << "a record vouches for the card: " << result.error.text;
        }
    }
}

// The same with the data file of --data-dir, which the plug-in opens by a
// path of its own making.
TEST_F(BurnTruthTest, ADataFileMountedOverItsPathForAWhileFailsTheBurn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const std::string data = folder_.File("thisdata.fex");
    const std::string overlay = folder_.File("other-data.fex");
    const std::vector<uint8_t> first(3000, 0x5A), second(3000, 0xA5);
    ASSERT_TRUE(WriteBytes(data, first));
    ASSERT_TRUE(WriteBytes(overlay, second));
    for (int mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_TRUE(MakeCard(card_, kSampleCardBytes));
        bool mounted = false, unmounted = false;
        BurnListener listener;
        listener.progress = [&](int) {
            if (mounted) return;
            mounted = Shell("mount --bind " + overlay + " " + data) == 0;
        };
        SetCardFlushFunction([&](CardFlush kind, const OsFile&, std::string*) {
            if (mounted && !unmounted && kind == CardFlush::kBackground) unmounted = Shell("umount " + data) == 0;
            return true;
        });
        BurnRequest request = Request(mode, false);
        request.dataDir = folder_.dir();
        BurnResult result;
        const ErrorKind session = RunBurn(request, listener, &result);
        SetCardFlushFunction(nullptr);
        if (mounted && !unmounted) Shell("umount " + data);
        if (!mounted) GTEST_SKIP() << "cannot bind-mount here";
        ASSERT_TRUE(unmounted) << result.error.text;
        ASSERT_EQ(ReadBytes(data), first);
        const std::vector<uint8_t> card = ReadBytes(card_);
        const bool holdsFirst = std::search(card.begin(), card.end(), first.begin(), first.end()) != card.end();
        const bool holdsSecond = std::search(card.begin(), card.end(), second.begin(), second.end()) != card.end();
        if (session == ErrorKind::kNone) {
            EXPECT_TRUE(holdsFirst && !holdsSecond) << "the burn said ok of a card with another data file";
        } else {
            EXPECT_TRUE(AllZero(RecordSectors())) << "a record vouches for the card: " << result.error.text;
        }
    }
}

// A firmware changed in place with its modification time set back between
// two burns: each row has the hash of the bytes burned, and so has the
// station's hash for its question.
TEST_F(BurnTruthTest, TheHashRecordedIsOfTheBytesBurned) {
    BurnResult first;
    ASSERT_EQ(RunRecordedBurn(Request(2, true), BurnListener(), &first, History()), ErrorKind::kNone) << first.error.text;
    EXPECT_EQ(PrepareHistory(History(), firmware_), ReferenceSha256(sample_.archive));
    const std::vector<uint8_t> other = SampleWithEnv(sample_, 'Q');
    ASSERT_TRUE(ChangeFirmware(Change::kInPlace, firmware_, sample_.archive, other));
    ASSERT_EQ(ReadBytes(firmware_), other);
    EXPECT_EQ(PrepareHistory(History(), firmware_), ReferenceSha256(other));
    // The station's own check hashed the file in its pass: that hash is
    // given back, the file not read again; a burn of several cards wants none.
    const std::string checked(64, 'c');
    EXPECT_EQ(PrepareHistory(History(), firmware_, checked), checked);
    EXPECT_EQ(PrepareHistory(History(), std::string()), "");
    BurnResult second;
    ASSERT_EQ(RunRecordedBurn(Request(2, true), BurnListener(), &second, History()), ErrorKind::kNone) << second.error.text;
    const std::vector<BurnRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].start.firmwareSha256, ReferenceSha256(sample_.archive));
    EXPECT_EQ(rows[1].start.firmwareSha256, ReferenceSha256(other));
    EXPECT_EQ(rows[1].start.firmwareSize, other.size());
}

// The path of the card names another card once the burn holds its own: the
// burn fails, as its target no longer names the card it wrote, and the row
// records the card held, its identity and size.
TEST_F(BurnTruthTest, TheRowRecordsTheCardHeld) {
    const std::string moved = folder_.File("card-held.img");
    const std::string other = folder_.File("card-other.img");
    ASSERT_TRUE(MakeCard(other, 2 * kSampleCardBytes));
    const std::string otherIdentity = ImageCardIdentity(other);
    bool swapped = false;
    BurnListener listener;
    listener.held = [&](const HeldBurn&) {
        swapped = std::rename(card_.c_str(), moved.c_str()) == 0 && std::rename(other.c_str(), card_.c_str()) == 0;
    };
    BurnResult result;
    ASSERT_EQ(RunRecordedBurn(Request(2, true), listener, &result, History()), ErrorKind::kBurnFailed) << result.error.text;
    EXPECT_NE(result.error.text.find("replaced during the burn"), std::string::npos) << result.error.text;
    ASSERT_TRUE(swapped);
    const std::string heldIdentity = ImageCardIdentity(moved);
    ASSERT_FALSE(heldIdentity.empty());
    const std::vector<BurnRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    const std::string& recorded = rows[0].start.cardIdentity;
    EXPECT_NE(recorded, otherIdentity);
    // The held file's own identity; its birth time is read by the path, so
    // without it when the path names another file.
    EXPECT_TRUE(recorded == heldIdentity || heldIdentity.compare(0, recorded.size() + 1, recorded + ":") == 0)
        << recorded << " is not " << heldIdentity;
    EXPECT_EQ(rows[0].start.cardSize, kSampleCardBytes);
    EXPECT_EQ(rows[0].status, BurnStatus::kFailed);
    // The held card was written under its new name, and keeps no record;
    // the card put in its place was not written at all.
    const std::vector<uint8_t> burned = ReadBytes(moved);
    ASSERT_EQ(burned.size(), kSampleCardBytes);
    EXPECT_FALSE(AllZero(std::vector<uint8_t>(burned.begin() + 16 * 512, burned.end())));
    EXPECT_TRUE(AllZero(std::vector<uint8_t>(burned.begin() + 14 * 512, burned.begin() + 16 * 512)));
    EXPECT_TRUE(AllZero(ReadBytes(card_)));
}

// A card left where it is gets its full identity, as the station knows it.
TEST_F(BurnTruthTest, TheRowRecordsTheCardsIdentity) {
    BurnResult result;
    ASSERT_EQ(RunRecordedBurn(Request(1, false), BurnListener(), &result, History()), ErrorKind::kNone) << result.error.text;
    const std::vector<BurnRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].start.cardIdentity, ImageCardIdentity(card_));
    EXPECT_EQ(rows[0].start.cardSize, kSampleCardBytes);
    EXPECT_EQ(rows[0].start.firmwareSize, sample_.archive.size());
}

// A stop request while the card is read back ends the read-back: the card
// is not reported verified, the burn ends as a stop and the record goes.
TEST_F(BurnTruthTest, AStopDuringTheReadBackIsHonoured) {
    const auto body = [&] {
        CatchStopRequests();
        BurnListener listener;
        listener.verifying = [] { raise(SIGINT); };
        BurnResult result;
        const ErrorKind session = RunBurn(Request(2, true), listener, &result);
        if (session != ErrorKind::kStopped) {
            std::fprintf(stderr, "session %d: %s\n", static_cast<int>(session), result.error.text.c_str());
            std::exit(10);
        }
        if (result.error.text.find("stopped by SIGINT while the card was read back, so it is not verified") ==
            std::string::npos) {
            std::fprintf(stderr, "%s\n", result.error.text.c_str());
            std::exit(11);
        }
        if (!result.cardWritten || !result.recordCleared) std::exit(12);
        std::exit(AllZero(RecordSectors()) ? 0 : 13);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// An exception out of the host's own code ends a recorded burn: it goes on
// to the caller, the row is finished as failed with it, and the record the
// plug-in wrote is cleared.
TEST_F(BurnTruthTest, AnExceptionFinishesTheRowAsFailed) {
    BurnListener listener;
    listener.verifying = [] { throw std::runtime_error("out of luck"); };
    BurnResult result;
    EXPECT_THROW((void)RunRecordedBurn(Request(2, true), listener, &result, History()), std::runtime_error);
    EXPECT_TRUE(AllZero(RecordSectors())) << "the card keeps an index record";
    const std::vector<BurnRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, BurnStatus::kFailed);
    ASSERT_TRUE(rows[0].end.has_value());
    EXPECT_EQ(rows[0].end->error, "internal error: out of luck");
}

}  // namespace
}  // namespace varnel::host::test
#endif  // !_WIN32
