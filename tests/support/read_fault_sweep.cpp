/*
 * Runs a burn once without faults to count its file opens, size queries, file reads and item
 * reads, then repeats it on a newly made burn for each of those calls, with that one call failing.
 * Opens and sizes have one way to fail; reads go through each entry of EveryReadFault. After a
 * faulty run it checks that the burn reported failure, wrote nothing after the fault, left the
 * record sector unwritten and released what it held. Counters are sampled before BurnEntry, so
 * calls made while setting up do not shift the numbering.
 */
#include "support/read_fault_sweep.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/exports.h"

namespace varnel::test {
namespace {

constexpr uint32_t kRecordSector = 14;

// What a burn has done so far, of the calls the sweep fails.
struct Counts {
    int opens = 0;
    int sizes = 0;
    int reads = 0;
    int itemReads = 0;
};

Counts CountsOf(FakeHost& host) {
    return {host.platform.fileOpens, host.platform.fileSizeCalls, host.platform.fileReads,
            static_cast<int>(host.CallsOf(HostCall::kReadItem).size())};
}

bool WroteSector(const FakeHost& host, uint32_t sector) {
    for (const CallRecord& c : host.CallsOf(HostCall::kWriteSectors)) {
        // A write logged with a sector count of 0 is treated as touching its first sector, so it
        // still counts as a hit.
        if (!c.failed && sector >= c.sector && sector < c.sector + std::max<uint32_t>(c.sectors, 1)) {
            return true;
        }
    }
    return false;
}

// `faultAfter`: the number of the host call that failed, or of the last one
// made before a file call failed.
void ExpectFailedCleanly(FakeHost& host, int result, uint64_t faultAfter) {
    EXPECT_NE(result, 0) << "a burn with a failed read reported success";
    for (const CallRecord& c : host.CallsOf(HostCall::kWriteSectors)) {
        // Call numbers run across all host services, so a write with a higher number than the
        // fault came later.
        EXPECT_LE(c.number, faultAfter) << "written after the fault, at sector " << c.sector;
    }
    EXPECT_FALSE(WroteSector(host, kRecordSector)) << "record written by a failed burn";
    ASSERT_FALSE(host.notes.empty());
    EXPECT_EQ(host.notes.back().code, 60u);
    EXPECT_EQ(host.notes.back().text, "Burn Failed " + std::to_string(result));
    ExpectEverythingReleased(host);
}

using Make = std::function<std::unique_ptr<SweptBurn>()>;

// One faulty run of the file calls: `arrange` arms the fault, counted from
// what the burn had done before it ran.
void RunFileFault(const Make& make, const std::function<void(PlatformFakes&, const Counts&)>& arrange) {
    std::unique_ptr<SweptBurn> burn = make();
    FakeHost& host = burn->Host();
    const Counts before = CountsOf(host);
    bool fired = false;
    uint64_t faultAfter = 0;
    host.platform.onFault = [&] {
        fired = true;
        // File calls have no host number of their own; the latest host call number marks the
        // moment instead.
        faultAfter = host.CallNumber();
    };
    arrange(host.platform, before);
    const int result = BurnEntry(&host.Context());
    // The lambda refers to locals that die before burn does, so it is removed before the burn's
    // destructor can run.
    host.platform.onFault = nullptr;
    ASSERT_TRUE(fired) << "the burn did not reach the fault";
    ExpectFailedCleanly(host, result, faultAfter);
}

void RunItemFault(const Make& make, int n, const ReadFault& fault) {
    std::unique_ptr<SweptBurn> burn = make();
    FakeHost& host = burn->Host();
    const int before = CountsOf(host).itemReads;
    host.SetItemReadFault(fault);
    // FailNth counts from the host's first item read: with 3 reads done in setup and n = 2, read 5
    // fails, found at index 4 below.
    host.FailNth(HostCall::kReadItem, before + n);
    const int result = BurnEntry(&host.Context());
    const std::vector<CallRecord> reads = host.CallsOf(HostCall::kReadItem);
    ASSERT_GE(static_cast<int>(reads.size()), before + n) << "the burn did not reach the fault";
    const CallRecord& failed = reads[static_cast<size_t>(before + n - 1)];
    ASSERT_TRUE(failed.failed);
    ExpectFailedCleanly(host, result, failed.number);
}

}  // namespace

void SweepEveryReadFault(const Make& make) {
    Counts clean;
    {
        std::unique_ptr<SweptBurn> burn = make();
        FakeHost& host = burn->Host();
        const Counts before = CountsOf(host);
        // A burn that fails without any fault ends the sweep here, as its counts would not cover a
        // whole run.
        ASSERT_EQ(BurnEntry(&host.Context()), 0) << host.platform.debug;
        const Counts after = CountsOf(host);
        clean = {after.opens - before.opens, after.sizes - before.sizes, after.reads - before.reads,
                 after.itemReads - before.itemReads};
    }
    // With a count of zero the loops below would run no faults and the sweep would pass without
    // testing anything.
    ASSERT_GT(clean.reads, 0);
    ASSERT_GT(clean.itemReads, 0);
    for (int n = 1; n <= clean.opens; ++n) {
        SCOPED_TRACE("file open " + std::to_string(n));
        // The fault is set as an absolute number, hence the setup's own opens are added to n.
        RunFileFault(make, [n](PlatformFakes& f, const Counts& c) { f.failFileOpen = c.opens + n; });
    }
    for (int n = 1; n <= clean.sizes; ++n) {
        SCOPED_TRACE("file size " + std::to_string(n));
        RunFileFault(make, [n](PlatformFakes& f, const Counts& c) { f.failFileSize = c.sizes + n; });
    }
    // The calls are numbered from the clean run, which holds because a burn behaves the same up to
    // its fault. Five faults and 3 file reads make 15 file runs.
    for (const ReadFault& fault : EveryReadFault()) {
        for (int n = 1; n <= clean.reads; ++n) {
            SCOPED_TRACE("file read " + std::to_string(n) + ", " + fault.Name());
            RunFileFault(make, [n, fault](PlatformFakes& f, const Counts& c) {
                f.failFileRead = c.reads + n;
                f.readFault = fault;
            });
        }
        for (int n = 1; n <= clean.itemReads; ++n) {
            SCOPED_TRACE("item read " + std::to_string(n) + ", " + fault.Name());
            RunItemFault(make, n, fault);
        }
    }
}

}  // namespace varnel::test
