// The host's services: tables of function pointers named by GUID text and
// listed in BurnContext.services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result_code.h"
#include "base/sector.h"
#include "context/abi.h"

namespace varnel {

struct BurnContext;

// Opaque host handles; 0 always means failure.
using ImageHandle = void*;
using ItemHandle = void*;
using DiskHandle = void*;
using CrcHandle = void*;

constexpr size_t kGuidTextLength = 36;

struct ServiceEntry {
    char serviceGuid[40];      // GUID text in the first 36 bytes; the rest is not read
    const void* serviceTable;  // the service's table of operations
    uint32_t reserved;
};
static_assert(sizeof(ServiceEntry) == 48, "ServiceEntry is 48 bytes");
static_assert(offsetof(ServiceEntry, serviceGuid) == 0);
static_assert(offsetof(ServiceEntry, serviceTable) == 40);
static_assert(offsetof(ServiceEntry, reserved) == 44);

constexpr const char kImageArchiveServiceGuid[] = "571a0639-251e-445f-8a71-05b7ee2758c5";
constexpr const char kDiskSectorServiceGuid[] = "bad4b626-2f05-4308-b7db-697d16ef6641";
constexpr const char kCrcStreamServiceGuid[] = "49b6715e-7bdf-4cc8-ab80-52415d73d677";
constexpr const char kCrcUpdateFunctionGuid[] = "8b5603d2-2cfd-472a-9a1a-17e39cb46a29";
// Two services that must be listed although the plug-in calls none of their operations.
constexpr const char kRequiredServiceGuid4[] = "c4c12549-6916-4c73-9cd0-61d97af44a95";
constexpr const char kRequiredServiceGuid5[] = "cd1bc3b8-afea-403e-bca0-016e4afd92a6";

// Reading items out of the firmware image.
struct ImageArchiveService {
    ImageHandle(VARNEL_CDECL* OpenImage)(const char* path);
    ItemHandle(VARNEL_CDECL* OpenItem)(ImageHandle image, const char* main, const char* sub);
    uint32_t(VARNEL_CDECL* ItemSize)(ImageHandle image, ItemHandle item);
    // Reads the next `count` bytes of the item; returns the number read.
    uint32_t(VARNEL_CDECL* ReadItem)(ImageHandle image, ItemHandle item, void* buffer,
                                     uint64_t count);
    int32_t(VARNEL_CDECL* CloseItem)(ImageHandle image, ItemHandle item);
    int32_t(VARNEL_CDECL* CloseImage)(ImageHandle image);
};

// Sector access to the card, in sectors of kSectorSize bytes.
struct DiskSectorService {
    DiskHandle(VARNEL_CDECL* OpenDisk)(uint32_t driveLetter, uint32_t access, uint32_t creation);
    int32_t(VARNEL_CDECL* WriteSectors)(DiskHandle disk, uint32_t startSector,
                                        uint32_t sectorCount, const void* buffer,
                                        uint32_t byteCount);
    int32_t(VARNEL_CDECL* ReadSectors)(DiskHandle disk, uint32_t startSector,
                                       uint32_t sectorCount, void* buffer, uint32_t byteCount);
    int32_t(VARNEL_CDECL* CloseDisk)(DiskHandle disk);
};

struct CrcStreamService {
    CrcHandle(VARNEL_CDECL* CrcCreate)();
    int32_t(VARNEL_CDECL* CrcUpdate)(CrcHandle stream, const void* buffer, uint32_t count);
    int32_t(VARNEL_CDECL* CrcFinal)(CrcHandle stream, uint32_t* crc);
    int32_t(VARNEL_CDECL* CrcDestroy)(CrcHandle stream);
};

struct CrcUpdateFunction {
    uint32_t(VARNEL_CDECL* Update)(const void* buffer, uint32_t count, uint32_t previous);
};

static_assert(sizeof(ImageArchiveService) == 6 * sizeof(void*));
static_assert(sizeof(DiskSectorService) == 4 * sizeof(void*));
static_assert(sizeof(CrcStreamService) == 4 * sizeof(void*));
static_assert(sizeof(CrcUpdateFunction) == sizeof(void*));

constexpr uint32_t kDiskAccessReadWrite = 0xC0000000u;  // GENERIC_READ | GENERIC_WRITE
constexpr uint32_t kDiskOpenExisting = 3;                // OPEN_EXISTING

// Result codes.
#define VARNEL_SERVICES_CODES(X)   \
    X(kErrInterfaceNoContext, 368) \
    X(kErrInterfaceMissing, 385)   \
    X(kErrCloseDiskNoHandle, 2544)
VARNEL_SERVICES_CODES(VARNEL_DEFINE_RESULT_CODE)

// The table of the first entry whose GUID text matches `guidText` (even when
// that table is null), or null. A null services array lists none, whatever
// serviceCount says.
const void* FindService(const BurnContext* context, const char* guidText);

template <typename Table>
const Table* FindServiceAs(const BurnContext* context, const char* guidText) {
    return static_cast<const Table*>(FindService(context, guidText));
}

// 0 when every required service is listed, else 368 or 385.
[[nodiscard]] int IsValidInterface(const BurnContext* context);

// The plug-in's own disk operations, forwarding to DiskSectorService.
DiskHandle OpenDisk(char driveLetter, const DiskSectorService* disk);
[[nodiscard]] int WriteSectors(DiskHandle handle, uint32_t startSector, uint32_t sectorCount,
                               const void* buffer, uint32_t byteCount,
                               const DiskSectorService* disk);
[[nodiscard]] int ReadSectors(DiskHandle handle, uint32_t startSector, uint32_t sectorCount,
                              void* buffer, uint32_t byteCount, const DiskSectorService* disk);
int CloseDisk(DiskHandle handle, const DiskSectorService* disk);

}  // namespace varnel
