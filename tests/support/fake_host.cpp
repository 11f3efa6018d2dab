/*
 * Plays the host for a plug-in under test: service functions work on in-memory images, items, disk
 * sectors and CRC streams that belong to the one living FakeHost. Each of them fills a CallRecord,
 * lets BeginCall number it and decide whether it must fail, carries out or withholds its effect,
 * and hands the record to EndCall. Handles that are not open raise the misuse count instead of
 * stopping the test. The constructor builds the context with its service table and redirects the
 * platform's sendMessage, so notifications land in the notes. ExpectEverythingReleased then checks
 * that nothing was left open.
 */
#include "support/fake_host.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace varnel::test {
namespace {

// The service functions have plain C signatures with no room for a host, so they find it here. The
// constructor sets it and the destructor clears it.
FakeHost* g_host = nullptr;

constexpr uintptr_t kImageBase = 0x10000;
constexpr uintptr_t kItemBase = 0x20000;
constexpr uintptr_t kDiskBase = 0x30000;
constexpr uintptr_t kStreamBase = 0x40000;

FakeHost& Host() {
    assert(g_host != nullptr);
    return *g_host;
}

// Handles are numbers dressed as pointers; they are looked up in the host's tables and not
// dereferenced.
uintptr_t Num(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
void* Ptr(uintptr_t handle) { return reinterpret_cast<void*>(handle); }

// --- ImageArchiveService

ImageHandle VARNEL_CDECL OpenImage(const char* path) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kOpenImage};
    r.text = path != nullptr ? path : "";
    // The handle is made only when the call may succeed; otherwise the record's untouched handle
    // goes back to the caller.
    if (host.BeginCall(HostCall::kOpenImage, r)) {
        r.handle = host.NewHandle(kImageBase);
        host.images_.insert(r.handle);
    }
    r.result = static_cast<int64_t>(r.handle);
    host.EndCall(r);
    return Ptr(r.handle);
}

ItemHandle VARNEL_CDECL OpenItem(ImageHandle image, const char* main, const char* sub) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kOpenItem};
    r.handle = Num(image);
    r.text = main != nullptr ? main : "";
    r.sub = sub != nullptr ? sub : "";
    // A wrong image handle is only counted; the item still opens if it is in the store.
    if (host.images_.count(r.handle) == 0) ++host.misuses;
    const bool ok = host.BeginCall(HostCall::kOpenItem, r);
    // An item that is not stored gets no handle either, but its record is not marked failed, so a
    // missing item can be told from a forced failure.
    if (ok && host.itemStore.count({r.text, r.sub}) != 0) {
        r.item = host.NewHandle(kItemBase);
        host.items_[r.item] = FakeHost::OpenItemState{r.text, r.sub, 0};
    }
    r.result = static_cast<int64_t>(r.item);
    host.EndCall(r);
    return Ptr(r.item);
}

// Goes from the handle to the names it was opened with, and from those to the stored bytes. Null
// means the handle is not open. The lookup is made anew for each call, so an open item follows a
// later AddItem under the same names.
const std::vector<uint8_t>* ItemBytes(FakeHost& host, uintptr_t item) {
    auto open = host.items_.find(item);
    if (open == host.items_.end()) return nullptr;
    return &host.itemStore[{open->second.main, open->second.sub}];
}

uint32_t VARNEL_CDECL ItemSize(ImageHandle image, ItemHandle item) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kItemSize};
    r.handle = Num(image);
    r.item = Num(item);
    // Looked up before BeginCall, so that a bad item handle counts as misuse even when the call is
    // also made to fail. The image handle is only recorded here.
    const std::vector<uint8_t>* bytes = ItemBytes(host, r.item);
    if (bytes == nullptr) ++host.misuses;
    if (host.BeginCall(HostCall::kItemSize, r) && bytes != nullptr) r.result = bytes->size();
    host.EndCall(r);
    return static_cast<uint32_t>(r.result);
}

uint32_t VARNEL_CDECL ReadItem(ImageHandle image, ItemHandle item, void* buffer, uint64_t count) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kReadItem};
    r.handle = Num(image);
    r.item = Num(item);
    r.bytes = count;
    const std::vector<uint8_t>* bytes = ItemBytes(host, r.item);
    if (bytes == nullptr) ++host.misuses;
    const bool ok = host.BeginCall(HostCall::kReadItem, r);
    if (bytes != nullptr) {
        size_t& position = host.items_[r.item].position;
        // Reads go on from the item's position and stop at its end: 5000 bytes read with a count
        // of 4096 give 4096, then 904, then 0.
        uint64_t n = std::min<uint64_t>(count, bytes->size() - position);
        const ReadFault& fault = host.ItemReadFault();
        // A forced failure can still deliver bytes. They are copied and move the position like
        // those of a good read, so the caller sees either a short count or, with fault.error, the
        // error value after part of the buffer has been filled.
        if (!ok) n = std::min<uint64_t>(n, fault.Delivered(static_cast<uint32_t>(count)));
        std::memcpy(buffer, bytes->data() + position, static_cast<size_t>(n));
        position += static_cast<size_t>(n);
        // Widened to 64 bits, so the record holds 4294967295 and not -1; the caller gets the same
        // 32 bits.
        r.result = !ok && fault.error ? int64_t{0xFFFFFFFF} : static_cast<int64_t>(n);
    }
    host.EndCall(r);
    return static_cast<uint32_t>(r.result);
}

int32_t VARNEL_CDECL CloseItem(ImageHandle image, ItemHandle item) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kCloseItem};
    r.handle = Num(image);
    r.item = Num(item);
    // The handle goes before BeginCall decides, so a close that reports failure has still released
    // the item, and closing it again is a misuse. CloseImage, CloseDisk and CrcDestroy keep the
    // same order.
    if (host.items_.erase(r.item) == 0) ++host.misuses;
    if (!host.BeginCall(HostCall::kCloseItem, r)) r.result = host.FailureValue(HostCall::kCloseItem);
    host.EndCall(r);
    return static_cast<int32_t>(r.result);
}

int32_t VARNEL_CDECL CloseImage(ImageHandle image) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kCloseImage};
    r.handle = Num(image);
    if (host.images_.erase(r.handle) == 0) ++host.misuses;
    if (!host.BeginCall(HostCall::kCloseImage, r)) r.result = host.FailureValue(HostCall::kCloseImage);
    host.EndCall(r);
    return static_cast<int32_t>(r.result);
}

// --- DiskSectorService

DiskHandle VARNEL_CDECL OpenDisk(uint32_t letter, uint32_t access, uint32_t creation) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kOpenDisk};
    // The record has no fields for these arguments, so it borrows some: sectors holds the drive
    // letter, bytes the access and extra the creation mode.
    r.sectors = letter;
    r.bytes = access;
    r.extra = creation;
    if (host.BeginCall(HostCall::kOpenDisk, r)) {
        r.handle = host.NewHandle(kDiskBase);
        host.disks_.insert(r.handle);
    }
    r.result = static_cast<int64_t>(r.handle);
    host.EndCall(r);
    return Ptr(r.handle);
}

int32_t VARNEL_CDECL WriteSectors(DiskHandle disk, uint32_t start, uint32_t count,
                                  const void* buffer, uint32_t bytes) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kWriteSectors};
    r.handle = Num(disk);
    r.sector = start;
    r.sectors = count;
    r.bytes = bytes;
    if (host.disks_.count(r.handle) == 0) ++host.misuses;
    // A failed write leaves the card as it was. For a good one the byte count decides how many
    // sectors change; the sector count is only recorded, so a test can compare the two.
    if (!host.BeginCall(HostCall::kWriteSectors, r)) {
        r.result = host.FailureValue(HostCall::kWriteSectors);
    } else {
        // Every byte given reaches the card; a last partial sector is zero behind them.
        const auto* data = static_cast<const uint8_t*>(buffer);
        for (uint32_t done = 0, s = start; done < bytes; done += kSectorSize, ++s) {
            Sector sector{};
            std::memcpy(sector.data(), data + done, std::min<uint32_t>(kSectorSize, bytes - done));
            host.card[s] = sector;
        }
    }
    host.EndCall(r);
    return static_cast<int32_t>(r.result);
}

int32_t VARNEL_CDECL ReadSectors(DiskHandle disk, uint32_t start, uint32_t count, void* buffer,
                                 uint32_t bytes) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kReadSectors};
    r.handle = Num(disk);
    r.sector = start;
    r.sectors = count;
    r.bytes = bytes;
    if (host.disks_.count(r.handle) == 0) ++host.misuses;
    if (!host.BeginCall(HostCall::kReadSectors, r)) {
        r.result = host.FailureValue(HostCall::kReadSectors);
    } else {
        // Rounds up to whole sectors, so kSectorSize + 1 bytes fetch two, then copies only the
        // bytes asked for. Sectors never written read as zero.
        const std::vector<uint8_t> data = host.ReadCard(start, (bytes + kSectorSize - 1) / kSectorSize);
        std::memcpy(buffer, data.data(), bytes);
        for (uint32_t done = 0, s = start; done < bytes; done += kSectorSize, ++s) {
            // Flips all bits of the sector's first byte in the caller's buffer only. The card
            // keeps the right data, so a compare after writing must notice the difference.
            if (host.corruptOnRead.count(s) != 0) static_cast<uint8_t*>(buffer)[done] ^= 0xFF;
        }
    }
    host.EndCall(r);
    return static_cast<int32_t>(r.result);
}

int32_t VARNEL_CDECL CloseDisk(DiskHandle disk) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kCloseDisk};
    r.handle = Num(disk);
    if (host.disks_.erase(r.handle) == 0) ++host.misuses;
    if (!host.BeginCall(HostCall::kCloseDisk, r)) r.result = host.FailureValue(HostCall::kCloseDisk);
    host.EndCall(r);
    return static_cast<int32_t>(r.result);
}

// --- CrcStreamService and CrcUpdateFunction

CrcHandle VARNEL_CDECL CrcCreate() {
    FakeHost& host = Host();
    CallRecord r{HostCall::kCrcCreate};
    if (host.BeginCall(HostCall::kCrcCreate, r)) {
        r.handle = host.NewHandle(kStreamBase);
        // 0 is the CRC of no bytes, the value from which Crc32 starts a new run.
        host.streams_[r.handle] = 0;
    }
    r.result = static_cast<int64_t>(r.handle);
    host.EndCall(r);
    return Ptr(r.handle);
}

int32_t VARNEL_CDECL CrcUpdate(CrcHandle stream, const void* buffer, uint32_t count) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kCrcUpdate};
    r.handle = Num(stream);
    r.bytes = count;
    auto open = host.streams_.find(r.handle);
    if (open == host.streams_.end()) ++host.misuses;
    if (!host.BeginCall(HostCall::kCrcUpdate, r)) {
        // The stream keeps its old CRC on failure, so later updates go on as if these bytes had
        // not been given.
        r.result = host.FailureValue(HostCall::kCrcUpdate);
    } else if (open != host.streams_.end()) {
        open->second = Crc32(buffer, count, open->second);
    }
    host.EndCall(r);
    return static_cast<int32_t>(r.result);
}

int32_t VARNEL_CDECL CrcFinal(CrcHandle stream, uint32_t* crc) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kCrcFinal};
    r.handle = Num(stream);
    auto open = host.streams_.find(r.handle);
    if (open == host.streams_.end()) ++host.misuses;
    // The output is written only when the call succeeds on an open stream; otherwise the caller's
    // variable keeps what it held. The stream stays open in any case and still needs CrcDestroy.
    if (!host.BeginCall(HostCall::kCrcFinal, r)) {
        r.result = host.FailureValue(HostCall::kCrcFinal);
    } else if (open != host.streams_.end()) {
        *crc = open->second;
        r.extra = open->second;
    }
    host.EndCall(r);
    return static_cast<int32_t>(r.result);
}

int32_t VARNEL_CDECL CrcDestroy(CrcHandle stream) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kCrcDestroy};
    r.handle = Num(stream);
    if (host.streams_.erase(r.handle) == 0) ++host.misuses;
    if (!host.BeginCall(HostCall::kCrcDestroy, r)) r.result = host.FailureValue(HostCall::kCrcDestroy);
    host.EndCall(r);
    return static_cast<int32_t>(r.result);
}

uint32_t VARNEL_CDECL CrcUpdateFn(const void* buffer, uint32_t count, uint32_t previous) {
    FakeHost& host = Host();
    CallRecord r{HostCall::kCrcUpdateFunction};
    r.bytes = count;
    r.extra = previous;
    // A failing call leaves the CRC as it was, as if the bytes had not been fed.
    uint32_t crc = previous;
    if (host.BeginCall(HostCall::kCrcUpdateFunction, r)) crc = Crc32(buffer, count, previous);
    r.result = crc;
    host.EndCall(r);
    return crc;
}

// These tables are filled by position, so the functions must stand in the order of the service's
// fields.
const ImageArchiveService kArchive = {OpenImage, OpenItem, ItemSize, ReadItem, CloseItem, CloseImage};
const DiskSectorService kDisk = {OpenDisk, WriteSectors, ReadSectors, CloseDisk};
const CrcStreamService kCrcStream = {CrcCreate, CrcUpdate, CrcFinal, CrcDestroy};
const CrcUpdateFunction kCrcUpdate = {CrcUpdateFn};
const int kOpaqueTable4 = 4;  // services the plug-in only looks for
const int kOpaqueTable5 = 5;

struct ServiceInfo {
    const char* guid;
    const void* table;
};

ServiceInfo InfoOf(Service service) {
    switch (service) {
        case Service::kImageArchive: return {kImageArchiveServiceGuid, &kArchive};
        case Service::kDiskSector: return {kDiskSectorServiceGuid, &kDisk};
        case Service::kCrcStream: return {kCrcStreamServiceGuid, &kCrcStream};
        case Service::kCrcUpdate: return {kCrcUpdateFunctionGuid, &kCrcUpdate};
        case Service::kRequired4: return {kRequiredServiceGuid4, &kOpaqueTable4};
        case Service::kRequired5: return {kRequiredServiceGuid5, &kOpaqueTable5};
    }
    return {"", nullptr};
}

// Stands in for the platform's sendMessage. lParam carries the address of the BurnContext, whose
// text and progress are noted as they are at the time of the message, along with whether a script
// was held then, by pointer or by size.
intptr_t RecordSend(void*, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto* context = reinterpret_cast<BurnContext*>(lParam);
    Host().notes.push_back({message, wParam, context->messageText, context->progress,
                            context->scriptInfo != nullptr || context->scriptInfoSize != 0});
    return 0;
}

// Builds one entry of the byte-wise table for the reflected CRC-32 by running eight single-bit
// steps. For n = 128 seven shifts leave 1, and the eighth, on an odd value, gives 0xEDB88320.
uint32_t CrcTableEntry(uint32_t n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
}

}  // namespace

// Takes the result of an earlier call as crc, so data can be fed in pieces: the inversion on entry
// undoes the one on exit, and the pieces give the same CRC as the whole. A size of 0 returns crc
// unchanged. From 0, the text "123456789" gives 0xCBF43926.
uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) t[n] = CrcTableEntry(n);
        return t;
    }();
    const auto* p = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

const char* HostCallName(HostCall call) {
    // Indexed by the enum's value, so the names must keep the order of HostCall, one for each
    // value below kCount.
    static const char* const kNames[] = {
        "OpenImage", "OpenItem", "ItemSize", "ReadItem", "CloseItem", "CloseImage",
        "OpenDisk", "WriteSectors", "ReadSectors", "CloseDisk", "CrcCreate", "CrcUpdate",
        "CrcFinal", "CrcDestroy", "CrcUpdateFunction"};
    const int index = static_cast<int>(call);
    return index >= 0 && index < static_cast<int>(HostCall::kCount) ? kNames[index] : "?";
}

// Each status-returning call has a number of its own, so a value that reaches the test's output
// shows which call it came from. The default covers calls that show failure in another way, such
// as a handle not made, a short read or an unchanged CRC.
int32_t DefaultFailureValue(HostCall call) {
    switch (call) {
        case HostCall::kCloseItem: return 7001;
        case HostCall::kCloseImage: return 7002;
        case HostCall::kWriteSectors: return 7003;
        case HostCall::kReadSectors: return 7004;
        case HostCall::kCloseDisk: return 7005;
        case HostCall::kCrcUpdate: return 7006;
        case HostCall::kCrcFinal: return 7007;
        case HostCall::kCrcDestroy: return 7008;
        default: return 0;
    }
}

bool FakeHost::Noticeable(HostCall call) {
    switch (call) {
        case HostCall::kCloseImage:
        case HostCall::kCloseDisk:
        case HostCall::kCrcDestroy:
        // This function returns only a CRC and has no way to tell its caller that it failed. The
        // three releases above do return a failure value, yet are classed with it; CloseItem is
        // not.
        case HostCall::kCrcUpdateFunction: return false;
        default: return true;
    }
}

FakeHost::FakeHost() {
    // A second host would take over the service functions while the first still lives.
    assert(g_host == nullptr);
    g_host = this;
    platform::Os().sendMessage = RecordSend;
    for (int i = 0; i < static_cast<int>(HostCall::kCount); ++i) {
        failureValue_[i] = DefaultFailureValue(static_cast<HostCall>(i));
    }
    context_.contextVersion = kContextVersion;
    context_.contextSize = kContextSize;
    context_.contextMagic = kContextMagic;
    context_.writeMode = kWriteModePlain;
    context_.driveLetter = 'G';
    context_.hostWindow = &window_;
    SetServices({Service::kImageArchive, Service::kDiskSector, Service::kCrcStream,
                 Service::kCrcUpdate, Service::kRequired4, Service::kRequired5});
}

FakeHost::~FakeHost() {
    // A test that left a script behind still gets it released.
    std::free(context_.scriptInfo != nullptr ? context_.scriptInfo->steps : nullptr);
    std::free(context_.scriptInfo);
    std::free(context_.extraBuffer);
    g_host = nullptr;
}

FakeHost* FakeHost::Current() { return g_host; }

void FakeHost::SetServices(const std::vector<Service>& services) {
    services_ = services;
    RebuildServices();
}

void FakeHost::DropService(Service service) {
    services_.erase(std::remove(services_.begin(), services_.end(), service), services_.end());
    RebuildServices();
}

// Appends a second entry with the service's GUID but a null table, so a lookup that settles on the
// later match comes away with nothing usable. Rebuilding first removes an earlier duplicate; a
// later SetServices or DropService removes this one.
void FakeHost::DuplicateService(Service service) {
    RebuildServices();
    ServiceEntry entry = {};
    std::memcpy(entry.serviceGuid, InfoOf(service).guid, kGuidTextLength);
    entries_.push_back(entry);
    // The push may have moved the entries, so the context needs the new address as well as the new
    // count.
    context_.services = entries_.data();
    context_.serviceCount = static_cast<uint32_t>(entries_.size());
}

void FakeHost::RebuildServices() {
    entries_.clear();
    for (Service service : services_) {
        ServiceEntry entry = {};
        const ServiceInfo info = InfoOf(service);
        std::memcpy(entry.serviceGuid, info.guid, kGuidTextLength);
        entry.serviceTable = info.table;
        entries_.push_back(entry);
    }
    // Taken only after the loop, since the vector can move while it grows. With no services the
    // context gets a null pointer and a count of 0.
    context_.services = entries_.empty() ? nullptr : entries_.data();
    context_.serviceCount = static_cast<uint32_t>(entries_.size());
}

namespace {
void CopyText(char* field, size_t size, const std::string& value) {
    // The text must leave room for its terminator: a field of 4 takes "abc" but not "abcd". With
    // asserts off, the copy below cuts it to "abc", and the zero fill ends it.
    assert(value.size() < size);
    std::memset(field, 0, size);
    std::memcpy(field, value.data(), std::min(value.size(), size - 1));
}
}  // namespace

void FakeHost::SetImagePath(const std::string& path) {
    CopyText(context_.imagePath, sizeof(context_.imagePath), path);
}
void FakeHost::SetBasePath(const std::string& path) {
    CopyText(context_.basePath, sizeof(context_.basePath), path);
}
void FakeHost::SetScriptPath(const std::string& path) {
    CopyText(context_.scriptPath, sizeof(context_.scriptPath), path);
}

void FakeHost::HoldScript(uint16_t scriptMode, const std::vector<BurnStep>& steps) {
    // Allocated with calloc because the script is released with free, in the destructor at the
    // latest. With no steps, info->steps stays null beside a count of 0.
    auto* info = static_cast<ScriptInfo*>(std::calloc(1, sizeof(ScriptInfo)));
    info->version = 300;
    info->scriptMode = scriptMode;
    info->stepCount = static_cast<uint32_t>(steps.size());
    if (!steps.empty()) {
        info->steps = static_cast<BurnStep*>(std::calloc(steps.size(), sizeof(BurnStep)));
        std::memcpy(info->steps, steps.data(), steps.size() * sizeof(BurnStep));
    }
    context_.scriptInfo = info;
    context_.scriptInfoSize = sizeof(ScriptInfo);
}

void FakeHost::AddItem(const std::string& main, const std::string& sub, std::vector<uint8_t> bytes) {
    itemStore[{main, sub}] = std::move(bytes);
}

std::vector<uint8_t> FakeHost::ReadCard(uint32_t sector, uint32_t count) const {
    // The sector count is widened before multiplying, so the size is not computed in 32 bits. The
    // zero fill stands for sectors missing from the card: reading 2 from sector 10 when only 11
    // was written gives a zero sector, then the data of 11.
    std::vector<uint8_t> out(static_cast<size_t>(count) * kSectorSize, 0);
    for (uint32_t i = 0; i < count; ++i) {
        auto found = card.find(sector + i);
        if (found != card.end()) {
            std::memcpy(out.data() + static_cast<size_t>(i) * kSectorSize, found->second.data(),
                        kSectorSize);
        }
    }
    return out;
}

std::vector<CallRecord> FakeHost::CallsOf(HostCall call) const {
    std::vector<CallRecord> out;
    for (const CallRecord& record : calls) {
        if (record.call == call) out.push_back(record);
    }
    return out;
}

// Numbering starts again at 1, overall and for each kind of call. The planned failures stay and so
// apply to the new numbers; open handles, notes, misuses and the card are left alone.
void FakeHost::ResetCalls() {
    calls.clear();
    callNumber_ = 0;
    slotCalls_.clear();
}

// Gives the call its number among all calls and its count among those of its kind; either can mark
// it to fail. After OpenImage, OpenItem and ReadItem, another ReadItem is number 4 and the second
// of its kind, so it fails if failNumbers_ has 4 or failNth_ has 2 for it. Failed calls use up
// numbers too.
bool FakeHost::BeginCall(HostCall call, CallRecord& record) {
    record.number = ++callNumber_;
    // The hook runs before the planned failures are looked up, so it can act at an exact point
    // between two steps of the code under test.
    if (onCall) onCall(call, record.number);
    const int nth = ++slotCalls_[call];
    auto slot = failNth_.find(call);
    record.failed = failNumbers_.count(record.number) != 0 ||
                    (slot != failNth_.end() && slot->second.count(nth) != 0);
    return !record.failed;
}

std::vector<std::string> FakeHost::Texts(uintptr_t code) const {
    std::vector<std::string> out;
    for (const Notification& note : notes) {
        if (note.code == code) out.push_back(note.text);
    }
    return out;
}

BurnStep MakeStep(const std::string& main, const std::string& sub, int32_t start, int32_t type,
                  const std::string& commen, const std::string& commchs) {
    // Fields that are not set below stay zero.
    BurnStep step = {};
    CopyText(step.main, sizeof(step.main), main);
    CopyText(step.sub, sizeof(step.sub), sub);
    step.start = start;
    step.type = type;
    CopyText(step.commen, sizeof(step.commen), commen);
    CopyText(step.commchs, sizeof(step.commchs), commchs);
    return step;
}

// Call it while the host still lives, as the destructor frees a script left behind. The checks are
// EXPECT and not ASSERT, so a single run reports all the leaks it finds.
void ExpectEverythingReleased(FakeHost& host) {
    EXPECT_EQ(host.OpenImages(), 0u);
    EXPECT_EQ(host.OpenItems(), 0u);
    EXPECT_EQ(host.OpenDisks(), 0u);
    EXPECT_EQ(host.OpenStreams(), 0u);
    EXPECT_EQ(host.platform.openFiles, 0);
    EXPECT_EQ(host.misuses, 0);
    EXPECT_EQ(host.Context().scriptInfo, nullptr);
    EXPECT_EQ(host.Context().scriptInfoSize, 0u);
}

}  // namespace varnel::test
