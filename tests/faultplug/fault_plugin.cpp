// A plug-in for the host's tests that stands in front of the real one: it
// loads Varnel.fex from the path in VARNEL_FAULT_PLUGIN, puts a disk service
// of its own in front of the host's and calls the real burn entry, so that
// the real plug-in burns onto a card that misbehaves part-way through.
// VARNEL_FAULT names what the card does:
//   fail:SECTOR  every write that reaches SECTOR fails with the disk
//                service's write error (kDiskErrWrite)
//   flip:SECTOR  the first write that reaches SECTOR lands with the first
//                byte of that sector inverted, and reports success
//   stall:SECTOR:MS  the first write that reaches SECTOR hangs for MS
//                milliseconds before it lands: a burn to be stopped or
//                killed half-way
//   mask:SECTOR  as flip, and every read that reaches SECTOR shows the
//                plug-in that byte as it meant to write it: a card the
//                plug-in's own read-back cannot find changed
//   scribble:SECTOR  once the real burn ended well, SECTOR is read and
//                written again with its first byte inverted: a write after
//                the index record, over what the plug-in had read back
//   rewrite:SECTOR   the same, the sector written back as it was read
// Without VARNEL_FAULT the card behaves.
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/sector.h"
#include "context/burn_context.h"
#include "services/disk_service.h"
#include "services/plugin_loader.h"

namespace varnel::host {
namespace {

enum class Fault { kNone, kFail, kFlip, kStall, kMask, kScribble, kRewrite };

LoadedPlugin g_real;
bool g_loaded = false;
const DiskSectorService* g_host = nullptr;
Fault g_fault = Fault::kNone;
uint32_t g_sector = 0;
unsigned long g_stallMs = 0;

void ReadFault() {
    g_fault = Fault::kNone;
    const char* text = std::getenv("VARNEL_FAULT");
    if (text == nullptr) return;
    const std::string setting = text;
    const size_t colon = setting.find(':');
    if (colon == std::string::npos) return;
    const std::string kind = setting.substr(0, colon);
    char* end = nullptr;
    g_sector = static_cast<uint32_t>(std::strtoul(setting.c_str() + colon + 1, &end, 10));
    g_stallMs = *end == ':' ? std::strtoul(end + 1, nullptr, 10) : 0;
    if (kind == "fail") g_fault = Fault::kFail;
    if (kind == "flip") g_fault = Fault::kFlip;
    if (kind == "stall") g_fault = Fault::kStall;
    if (kind == "mask") g_fault = Fault::kMask;
    if (kind == "scribble") g_fault = Fault::kScribble;
    if (kind == "rewrite") g_fault = Fault::kRewrite;
}

bool g_masked = false;  // mask: the byte landed inverted

int32_t VARNEL_CDECL FaultyWrite(DiskHandle disk, uint32_t start, uint32_t sectorCount,
                                 const void* buffer, uint32_t byteCount) {
    const uint64_t covered = (uint64_t{byteCount} + kSectorSize - 1) / kSectorSize;
    const bool reaches = g_sector >= start && g_sector < start + covered;
    if (reaches && g_fault == Fault::kFail) return kDiskErrWrite;
    if (reaches && g_fault == Fault::kStall) {
        g_fault = Fault::kNone;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_stallMs));
    }
    if (reaches && (g_fault == Fault::kFlip || (g_fault == Fault::kMask && !g_masked))) {
        if (g_fault == Fault::kFlip) g_fault = Fault::kNone;
        g_masked = true;
        std::vector<uint8_t> changed(static_cast<const uint8_t*>(buffer),
                                     static_cast<const uint8_t*>(buffer) + byteCount);
        changed[static_cast<size_t>(g_sector - start) * kSectorSize] ^= 0xFF;
        return g_host->WriteSectors(disk, start, sectorCount, changed.data(), byteCount);
    }
    return g_host->WriteSectors(disk, start, sectorCount, buffer, byteCount);
}

int32_t VARNEL_CDECL MaskedRead(DiskHandle disk, uint32_t start, uint32_t sectorCount, void* buffer,
                                uint32_t byteCount) {
    const int32_t r = g_host->ReadSectors(disk, start, sectorCount, buffer, byteCount);
    const uint64_t covered = (uint64_t{byteCount} + kSectorSize - 1) / kSectorSize;
    if (r == 0 && g_fault == Fault::kMask && g_masked && g_sector >= start && g_sector < start + covered)
        static_cast<uint8_t*>(buffer)[static_cast<size_t>(g_sector - start) * kSectorSize] ^= 0xFF;
    return r;
}

// scribble and rewrite: one more read and write of the sector, through the
// host's own service, after the real burn.
int WriteAgain(const ServiceEntry* disk, uint32_t letter) {
    const DiskSectorService* host = static_cast<const DiskSectorService*>(disk->serviceTable);
    DiskHandle handle = host->OpenDisk(letter, 0, 0);
    if (handle == nullptr) return kDiskErrNoHandle;
    uint8_t sector[kSectorSize];
    int r = host->ReadSectors(handle, g_sector, 1, sector, kSectorSize);
    if (r == 0 && g_fault == Fault::kScribble) sector[0] ^= 0xFF;
    if (r == 0) r = host->WriteSectors(handle, g_sector, 1, sector, kSectorSize);
    host->CloseDisk(handle);
    return r;
}

DiskSectorService g_faulty = {};

int VARNEL_CDECL FaultyBurnEntry(BurnContext* context) {
    if (!g_loaded) {
        const char* path = std::getenv("VARNEL_FAULT_PLUGIN");
        std::string error = "VARNEL_FAULT_PLUGIN is not set";
        if (path == nullptr || !g_real.Load(path, &error)) {
            std::fprintf(stderr, "fault plug-in: %s\n", error.c_str());
            return kDiskErrNoHandle;
        }
        g_loaded = true;
    }
    ReadFault();
    ServiceEntry* disk = nullptr;
    for (uint32_t i = 0; context != nullptr && i < context->serviceCount; ++i) {
        if (std::memcmp(context->services[i].serviceGuid, kDiskSectorServiceGuid, kGuidTextLength) == 0)
            disk = &context->services[i];
    }
    if (disk == nullptr) return g_real.burnEntry()(context);
    const void* hostTable = disk->serviceTable;
    g_host = static_cast<const DiskSectorService*>(hostTable);
    g_faulty = *g_host;
    g_faulty.WriteSectors = FaultyWrite;
    g_faulty.ReadSectors = MaskedRead;
    g_masked = false;
    disk->serviceTable = &g_faulty;
    int result = g_real.burnEntry()(context);
    disk->serviceTable = hostTable;
    if (result == 0 && (g_fault == Fault::kScribble || g_fault == Fault::kRewrite))
        result = WriteAgain(disk, context->driveLetter);
    return result;
}

PluginInterface g_interface = {FaultyBurnEntry, nullptr};

}  // namespace
}  // namespace varnel::host

extern "C" {

const char* VARNEL_CDECL GetPlugInType() { return varnel::kPluginTypeText; }
const char* VARNEL_CDECL GetPlugInName() { return "varnel fault plug-in"; }
int VARNEL_CDECL GetPlugInVersion() { return varnel::kPluginVersion; }
int VARNEL_CDECL QueryInterface(const char* typeText) {
    return typeText != nullptr && std::strcmp(typeText, varnel::kPluginTypeText) == 0
               ? 0
               : varnel::kErrQueryInterfaceMismatch;
}
varnel::PluginInterface* VARNEL_CDECL GetInterface(const char* typeText) {
    return QueryInterface(typeText) == 0 ? &varnel::host::g_interface : nullptr;
}

}  // extern "C"
