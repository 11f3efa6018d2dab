// The flushes of a held card: the background flush that the index record's
// write starts and that the final flush waits for; at most one background
// flush per physical disk; a failed write or flush that fails everything after
// it, and a burn the plug-in calls good that still fails, its record cleared.
// The flushes are watched and made to fail through the disk service's flush
// function.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firmware/sample_firmware.h"
#include "host_fixtures.h"
#include "os/card_targets.h"
#include "os/files.h"
#include "os/flush_locks.h"
#include "services/disk_service.h"
#include "session/burn_session.h"

namespace varnel::host {
namespace {

using test::TempFolder;
using namespace std::chrono_literals;

constexpr uint32_t kRecordSector = 14;

// Puts a flush function in place for one test and the system's back after.
class ScopedFlush {
  public:
    explicit ScopedFlush(CardFlushFunction flush) { SetCardFlushFunction(std::move(flush)); }
    ~ScopedFlush() { SetCardFlushFunction(nullptr); }
};

// A gate that a flush waits at until the test opens it (or a time-out, so
// that a broken build fails instead of hanging).
class Gate {
  public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class CardFlushTest : public ::testing::Test {
  protected:
    void TearDown() override { ClearCardTargets(); }
    std::string Hold(char letter, const std::string& name) {
        const std::string card = folder_.File(name);
        EXPECT_TRUE(test::MakeCard(card, 256 * 512));
        std::string error;
        EXPECT_TRUE(HoldCardTarget(letter, card, CardRules(), &error)) << error;
        return card;
    }
    int Write(char letter, uint32_t sector, uint32_t count, uint8_t fill) {
        DiskHandle disk = disk_.OpenDisk(letter, kDiskAccessReadWrite, kDiskOpenExisting);
        if (disk == nullptr) return -1;
        const std::vector<uint8_t> data(count * 512, fill);
        const int r = disk_.WriteSectors(disk, sector, count, data.data(), count * 512);
        (void)disk_.CloseDisk(disk);
        return r;
    }
    int Read(char letter, uint32_t sector) {
        DiskHandle disk = disk_.OpenDisk(letter, kDiskAccessReadWrite, kDiskOpenExisting);
        if (disk == nullptr) return -1;
        std::vector<uint8_t> data(512);
        const int r = disk_.ReadSectors(disk, sector, 1, data.data(), 512);
        (void)disk_.CloseDisk(disk);
        return r;
    }

    TempFolder folder_;
    const DiskSectorService& disk_ = DiskService();
};

TEST_F(CardFlushTest, TheRecordStartsABackgroundFlushThatTheFinalFlushWaitsFor) {
    Gate gate;
    std::mutex mutex;
    std::vector<CardFlush> flushes;  // in the order they ended
    ScopedFlush watch([&](CardFlush kind, const OsFile&, std::string*) {
        if (kind == CardFlush::kBackground && !gate.Wait()) return false;
        std::lock_guard<std::mutex> lock(mutex);
        flushes.push_back(kind);
        return true;
    });
    Hold('P', "card.img");
    ASSERT_EQ(Write('P', 100, 8, 0x11), 0);
    EXPECT_EQ(ActivityOf('P').backgroundFlushes, 0u) << "a step's write started the flush";
    ASSERT_EQ(Write('P', kRecordSector, 2, 0x22), 0);
    EXPECT_EQ(ActivityOf('P').backgroundFlushes, 1u);
    EXPECT_TRUE(ActivityOf('P').recordWritten);

    std::string error;
    std::future<int> final = std::async(std::launch::async, [&] { return FlushCardTarget('P', &error); });
    EXPECT_EQ(final.wait_for(100ms), std::future_status::timeout)
        << "the final flush did not wait for the background flush";
    gate.Open();
    EXPECT_EQ(final.get(), 0) << error;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(flushes, (std::vector<CardFlush>{CardFlush::kBackground, CardFlush::kFinal}));
    EXPECT_EQ(ActivityOf('P').backgroundFlushesDone, 1u);
}

// One flush fails; from then on every transfer and flush of the card fails
// with the flush's error, although the calls themselves would succeed (a
// second fsync after a failed one reports nothing).
TEST_F(CardFlushTest, AFailedFlushFailsEverythingAfterIt) {
    struct Case {
        const char* what;
        CardFlush failing;
    };
    const Case cases[] = {
        {"background flush", CardFlush::kBackground},
        {"flush before a read-back", CardFlush::kReadBack},
        {"final flush", CardFlush::kFinal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int failures = 0;
        ScopedFlush failing([&](CardFlush kind, const OsFile&, std::string* error) {
            if (kind != c.failing || failures++ > 0) return true;
            *error = "Input/output error";
            return false;
        });
        Hold('F', std::string("card-") + std::to_string(static_cast<int>(c.failing)) + ".img");
        ASSERT_EQ(Write('F', 100, 8, 0x33), 0);
        std::string error;
        switch (c.failing) {
            case CardFlush::kBackground:
                EXPECT_EQ(Write('F', kRecordSector, 2, 0x44), 0);  // the write itself went well
                EXPECT_EQ(FlushCardTarget('F', &error), kDiskErrFlush);
                break;
            case CardFlush::kReadBack: EXPECT_EQ(Read('F', 100), kDiskErrFlush); break;
            case CardFlush::kFinal: EXPECT_EQ(FlushCardTarget('F', &error), kDiskErrFlush); break;
            default: break;
        }
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(Write('F', 120, 1, 0x55), kDiskErrFlush);
        EXPECT_EQ(Read('F', 100), kDiskErrFlush);
        EXPECT_EQ(FlushCardTarget('F', &error), kDiskErrFlush);
        EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
        EXPECT_EQ(PrepareHeldCardReadBack('F', &error), kDiskErrFlush);
        std::vector<uint8_t> back(512);
        EXPECT_FALSE(ReadHeldCard('F', 100 * 512, back.data(), back.size(), &error));
        const CardActivity activity = ActivityOf('F');
        EXPECT_TRUE(activity.flushFailed);
        EXPECT_EQ(activity.failure, kDiskErrFlush);
        // Zeros for what a failed burn must not leave still reach the card.
        EXPECT_EQ(ZeroCardSectors('F', kRecordSector, 2, &error), 0) << error;
        ClearCardTargets();
    }
}

// Two cards on one disk (two files of one folder): their background flushes
// take turns. The disk is held by a lock that other processes see too; here
// the test holds it itself.
TEST_F(CardFlushTest, OneBackgroundFlushAtATimePerDisk) {
    std::atomic<int> running{0}, most{0};
    ScopedFlush watch([&](CardFlush kind, const OsFile&, std::string*) {
        if (kind != CardFlush::kBackground) return true;
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(80ms);
        --running;
        return true;
    });
    Hold('P', "first.img");
    Hold('Q', "second.img");
    ASSERT_EQ(Write('P', kRecordSector, 2, 0x66), 0);
    ASSERT_EQ(Write('Q', kRecordSector, 2, 0x77), 0);
    std::string error;
    EXPECT_EQ(FlushCardTarget('P', &error), 0) << error;
    EXPECT_EQ(FlushCardTarget('Q', &error), 0) << error;
    EXPECT_EQ(most.load(), 1) << "two background flushes of one disk ran at once";
    EXPECT_EQ(ActivityOf('P').backgroundFlushesDone + ActivityOf('Q').backgroundFlushesDone, 2u);
}

TEST_F(CardFlushTest, ABackgroundFlushWaitsWhileAnotherHoldsTheDisk) {
    Hold('P', "card.img");
    OsFile file;
    std::string error;
    ASSERT_TRUE(OpenForRead(folder_.File("card.img"), &file, &error)) << error;
    const intptr_t held = LockDiskFlushes(DiskKeyOf(file));
    CloseFile(&file);
    ASSERT_NE(held, -1);
    ASSERT_EQ(Write('P', kRecordSector, 2, 0x12), 0);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(ActivityOf('P').backgroundFlushesDone, 0u) << "the flush did not wait for the disk";
    UnlockDiskFlushes(held);
    EXPECT_EQ(FlushCardTarget('P', &error), 0) << error;
    EXPECT_EQ(ActivityOf('P').backgroundFlushesDone, 1u);
}

// The plug-in writes its record last and reports success; the background
// flush after it fails. The burn fails, and the card keeps no record.
TEST_F(CardFlushTest, ABurnWhoseRecordCannotBeFlushedFailsAndKeepsNoRecord) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE("write mode " + std::to_string(mode));
        ScopedFlush failing([](CardFlush kind, const OsFile& file, std::string* error) {
            if (kind == CardFlush::kBackground) {
                *error = "No space left on device";
                return false;
            }
            return FlushFile(file, error);
        });
        const std::string firmware = folder_.File("sample.tar");
        const std::string card = folder_.File("burned-" + std::to_string(mode) + ".img");
        std::string error;
        ASSERT_TRUE(WriteSampleFirmware(firmware, &error)) << error;
        ASSERT_TRUE(test::MakeCard(card, kSampleCardBytes));
        BurnRequest request;
        request.image = firmware;
        request.card = card;
        request.writeMode = mode;
        request.sparseAsStored = mode == 1;
        request.verify = mode == 2;
        request.pluginPath = VARNEL_PLUGIN_PATH;
        BurnResult result;
        EXPECT_EQ(RunBurn(request, BurnListener(), &result), ErrorKind::kBurnFailed) << result.error.text;
        EXPECT_EQ(result.burnCode, kDiskErrFlush);
        EXPECT_NE(result.error.text.find("No space left on device"), std::string::npos) << result.error.text;
        EXPECT_NE(result.error.text.find("the index record was cleared"), std::string::npos) << result.error.text;
        const std::vector<uint8_t> bytes = test::ReadBytes(card);
        ASSERT_GE(bytes.size(), 16u * 512);
        EXPECT_TRUE(std::all_of(bytes.begin() + 14 * 512, bytes.begin() + 16 * 512,
                                [](uint8_t b) { return b == 0; }))
            << "the card keeps an index record";
        // Its steps were written: the failure came after all of them.
        EXPECT_FALSE(std::all_of(bytes.begin() + 16 * 512, bytes.end(), [](uint8_t b) { return b == 0; }));
    }
}

}  // namespace
}  // namespace varnel::host
