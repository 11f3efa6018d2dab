// The fake host that every burn suite runs the plug-in against, in-process.
//
// One FakeHost is active at a time (the service operations are plain C
// function pointers with no user pointer, so they reach it through a static
// pointer). While it lives it:
//   - owns a PlatformFakes: message boxes are recorded, never shown; debug
//     output is collected; waits return at once; `platform.SetCodePage(936)`
//     switches the language;
//   - records every notification sent to the host window (SendMessageA is
//     swapped for a recorder on every target): its code, a copy of
//     messageText and the value of progress at that moment;
//   - offers a ready BurnContext (header, write mode 1, drive 'G', a host
//     window, all six services) whose service list can be changed;
//   - serves the image archive from an in-memory item store, keyed by
//     (main, sub); reads continue from the item's position;
//   - keeps an in-memory card, sparse by sector: sectors never written read
//     as zero;
//   - computes the standard CRC-32 (start value 0, carried across pieces) for
//     both CRC services;
//   - logs every service call with its arguments and result, counts the
//     handles that are open, and can make any call fail.
//
// Faults: every service call gets a number, 1 for the first call after the
// host was made (or after ResetCalls). FailCall(k) makes call number k fail;
// FailNth(slot, n) makes the n-th call of one slot fail. A failing call does
// what its slot's failure is: an open or create returns no handle, ItemSize
// returns 0, ReadItem fails as SetItemReadFault says (by default one byte
// short: it returns and delivers one byte less than asked), the CRC update
// function returns the CRC it was given, and the other
// slots return their failure value (SetFailureValue; defaults in
// kDefaultFailureValue) — closes still close.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "context/burn_context.h"
#include "support/platform_fakes.h"

namespace varnel::test {

enum class HostCall : int {
    kOpenImage,
    kOpenItem,
    kItemSize,
    kReadItem,
    kCloseItem,
    kCloseImage,
    kOpenDisk,
    kWriteSectors,
    kReadSectors,
    kCloseDisk,
    kCrcCreate,
    kCrcUpdate,
    kCrcFinal,
    kCrcDestroy,
    kCrcUpdateFunction,
    kCount,
};
const char* HostCallName(HostCall call);

// The value a failing call of the slot returns, for the slots that return one.
int32_t DefaultFailureValue(HostCall call);

struct CallRecord {
    HostCall call;
    uint64_t number;        // position among all service calls, from 1
    uintptr_t handle = 0;   // image, disk or stream handle passed (or made, for opens)
    uintptr_t item = 0;     // item handle passed (or made, for OpenItem)
    std::string text;       // OpenImage: the path; OpenItem: main
    std::string sub;        // OpenItem: sub
    uint32_t sector = 0;    // Write/ReadSectors: first sector
    uint32_t sectors = 0;   // Write/ReadSectors: sector count; OpenDisk: drive letter
    uint64_t bytes = 0;     // byte count of sector, item and CRC calls; OpenDisk: access
    uint32_t extra = 0;     // OpenDisk: creation; CRC update function: previous CRC
    int64_t result = 0;     // what the call returned (handles as numbers)
    bool failed = false;    // the call was made to fail
};

struct Notification {
    uint32_t message;
    uintptr_t code;
    std::string text;  // messageText at the time
    int32_t progress;
    bool scriptHeld;   // scriptInfo was set or scriptInfoSize was not 0
};

enum class Service { kImageArchive, kDiskSector, kCrcStream, kCrcUpdate, kRequired4, kRequired5 };

using Sector = std::array<uint8_t, kSectorSize>;

// Standard CRC-32 (reflected, polynomial 0xEDB88320, inverted in and out),
// carried: Crc32(b, Crc32(a)) is the CRC of a followed by b.
uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

class FakeHost {
  public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;
    static FakeHost* Current();

    PlatformFakes platform;

    // The record handed to the plug-in.
    BurnContext& Context() { return context_; }
    // Lists exactly these services, in this order.
    void SetServices(const std::vector<Service>& services);
    void DropService(Service service);
    // Lists `service` a second time, after the others, with a null table.
    void DuplicateService(Service service);
    void SetImagePath(const std::string& path);
    void SetBasePath(const std::string& path);
    void SetScriptPath(const std::string& path);
    // Hands the context a ScriptInfo (from malloc, as the plug-in's own
    // parse does) with these steps; FreeScript releases it.
    void HoldScript(uint16_t scriptMode, const std::vector<BurnStep>& steps);
    ScriptInfo* Script() const { return context_.scriptInfo; }

    // The item store.
    void AddItem(const std::string& main, const std::string& sub, std::vector<uint8_t> bytes);

    // The card.
    std::map<uint32_t, Sector> card;
    // `count` sectors from `sector` on; sectors never written read as zero.
    std::vector<uint8_t> ReadCard(uint32_t sector, uint32_t count) const;

    // The call log.
    std::vector<CallRecord> calls;
    std::vector<CallRecord> CallsOf(HostCall call) const;
    uint64_t CallNumber() const { return callNumber_; }
    void ResetCalls();

    // Sectors whose first byte ReadSectors hands back inverted, as a card
    // that does not keep what it was given.
    std::set<uint32_t> corruptOnRead;
    // Called at the start of every service call with its slot and number,
    // e.g. to change the item store between two openings of an item.
    std::function<void(HostCall call, uint64_t number)> onCall;

    // Faults.
    void FailCall(uint64_t number) { failNumbers_.insert(number); }
    void FailNth(HostCall call, int n) { failNth_[call].insert(n); }
    void SetFailureValue(HostCall call, int32_t value) { failureValue_[static_cast<int>(call)] = value; }
    // How a failing ReadItem goes: it delivers fault.Delivered(count) bytes
    // (never more than the item has left) and returns that count, or
    // 0xFFFFFFFF for an error.
    void SetItemReadFault(const ReadFault& fault) { itemReadFault_ = fault; }
    // Slots whose failure the plug-in can notice (everything but the closes
    // whose result is not looked at, CrcDestroy and the CRC update function).
    static bool Noticeable(HostCall call);

    // Handles open right now.
    size_t OpenImages() const { return images_.size(); }
    size_t OpenItems() const { return items_.size(); }
    size_t OpenDisks() const { return disks_.size(); }
    size_t OpenStreams() const { return streams_.size(); }
    // Calls with a handle that is not open (closed already, or never made).
    int misuses = 0;

    // The notifications, in order.
    std::vector<Notification> notes;
    // The texts of the notifications with `code`.
    std::vector<std::string> Texts(uintptr_t code) const;

    // --- used by the service functions
    struct OpenItemState {
        std::string main, sub;
        size_t position = 0;
    };
    bool BeginCall(HostCall call, CallRecord& record);
    void EndCall(const CallRecord& record) { calls.push_back(record); }
    int32_t FailureValue(HostCall call) const { return failureValue_[static_cast<int>(call)]; }
    const ReadFault& ItemReadFault() const { return itemReadFault_; }
    uintptr_t NewHandle(uintptr_t base) { return base + ++handleCounter_; }
    std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> itemStore;
    std::set<uintptr_t> images_;
    std::map<uintptr_t, OpenItemState> items_;
    std::set<uintptr_t> disks_;
    std::map<uintptr_t, uint32_t> streams_;

  private:
    void RebuildServices();
    BurnContext context_ = {};
    std::vector<Service> services_;
    std::vector<ServiceEntry> entries_;
    uint64_t callNumber_ = 0;
    std::map<HostCall, int> slotCalls_;
    std::set<uint64_t> failNumbers_;
    std::map<HostCall, std::set<int>> failNth_;
    std::array<int32_t, static_cast<int>(HostCall::kCount)> failureValue_{};
    ReadFault itemReadFault_{false, 1, true};
    uintptr_t handleCounter_ = 0;
    int window_ = 0;
};

// A BurnStep with the given fields; the rest zero.
BurnStep MakeStep(const std::string& main, const std::string& sub, int32_t start, int32_t type,
                  const std::string& commen = "", const std::string& commchs = "");

// What every burn leaves behind, whatever its result: no image, item, disk,
// CRC stream or file open, no call with a handle that was not open, and the
// script data released.
void ExpectEverythingReleased(FakeHost& host);

}  // namespace varnel::test
