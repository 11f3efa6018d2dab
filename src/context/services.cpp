/*
 * Looks up the host's service tables by GUID text and wraps the disk operations the writers use.
 * FindService does the search, and IsValidInterface runs it for each required service. The disk
 * wrappers take the table that the caller found earlier; apart from CloseDisk they use it without
 * a null check, so callers must test the lookup first.
 */
#include "context/services.h"

#include <cstring>

#include "context/burn_context.h"
#include "base/log.h"
#include "base/message_table.h"

namespace varnel {

// The text must be exactly 36 characters long, and the comparison is case-sensitive. It stops
// after 36 bytes, so an entry needs no terminating zero. The first match ends the search, even if
// a later duplicate has a table.
const void* FindService(const BurnContext* context, const char* guidText) {
    if (context == nullptr || guidText == nullptr) return nullptr;
    if (std::strlen(guidText) != kGuidTextLength) return nullptr;
    // The count and the array are read afresh for every entry; a count
    // without an array lists no services.
    for (uint32_t i = 0; i < context->serviceCount && context->services != nullptr; ++i) {
        const ServiceEntry& entry = context->services[i];
        if (std::strncmp(entry.serviceGuid, guidText, kGuidTextLength) == 0) {
            return entry.serviceTable;
        }
    }
    return nullptr;
}

int IsValidInterface(const BurnContext* context) {
    if (context == nullptr) return kErrInterfaceNoContext;
    // The order sets the position that is logged: a missing disk service gives 2. A service listed
    // with a null table counts as missing too.
    static const char* const kRequired[] = {kCrcStreamServiceGuid, kImageArchiveServiceGuid,
                                            kDiskSectorServiceGuid, kRequiredServiceGuid4,
                                            kRequiredServiceGuid5};
    for (int position = 0; position < 5; ++position) {
        if (FindService(context, kRequired[position]) == nullptr) {
            DebugLog(Msg(kMsgIsValidInterfaceError), position);
            return kErrInterfaceMissing;
        }
    }
    return 0;
}

DiskHandle OpenDisk(char driveLetter, const DiskSectorService* disk) {
    // The letter travels in a 32-bit argument whose low 8 bits alone count.
    DiskHandle handle = disk->OpenDisk(static_cast<uint8_t>(driveLetter), kDiskAccessReadWrite,
                                       kDiskOpenExisting);
    if (handle == nullptr) DebugLog("%s", Msg(kMsgDeviceOpenFailed));
    return handle;
}

// The service's value comes back unchanged, and WriterFrame takes any non-zero value as a failure.
int WriteSectors(DiskHandle handle, uint32_t startSector, uint32_t sectorCount,
                 const void* buffer, uint32_t byteCount, const DiskSectorService* disk) {
    return disk->WriteSectors(handle, startSector, sectorCount, buffer, byteCount);
}

int ReadSectors(DiskHandle handle, uint32_t startSector, uint32_t sectorCount, void* buffer,
                uint32_t byteCount, const DiskSectorService* disk) {
    return disk->ReadSectors(handle, startSector, sectorCount, buffer, byteCount);
}

// The service's own close result is dropped: once both pointers are present the answer is 0.
int CloseDisk(DiskHandle handle, const DiskSectorService* disk) {
    if (handle == nullptr || disk == nullptr) return kErrCloseDiskNoHandle;
    disk->CloseDisk(handle);
    return 0;
}

}  // namespace varnel
