// The system calls a held card's transfers and flushes go through. Every
// positioned read and write of the card, its flushes, the cache it drops
// before a read-back, the writeback it starts, its size, its switch to
// direct transfers and its runs of zeros are made through CardOs(), so that
// a test can put a call in one slot that fails (the k-th write, the read at
// a chosen byte) or that gives an image file direct transfers, and put the
// system's back afterwards. Opening, locking and looking at the card go to the system
// directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/files.h"

namespace varnel::host {

struct CardCalls {
    // One positioned read or write of `count` bytes (ReadAt, WriteAt).
    bool (*readAt)(const OsFile& file, uint64_t offset, void* buffer, size_t count,
                   std::string* error);
    bool (*writeAt)(const OsFile& file, uint64_t offset, const void* buffer, size_t count,
                    std::string* error);
    // The burn's flushes (fsync, FlushFile) and the background flush after
    // the index record (fdatasync, FlushFileData).
    bool (*flushFile)(const OsFile& file, std::string* error);
    bool (*flushFileData)(const OsFile& file, std::string* error);
    // Drops the cached copy of a written range before a read-back (DropCachedRange).
    bool (*dropCachedRange)(const OsFile& file, uint64_t offset, uint64_t length,
                            std::string* error);
    // Starts a written range on its way to the medium (StartWriteback).
    void (*startWriteback)(const OsFile& file, uint64_t offset, uint64_t length);
    // The card's size, as it is held and when it is asked whether it was cut short.
    bool (*fileSize)(const OsFile& file, uint64_t* size, std::string* error);
    // As the card is held: whether it takes direct transfers, and then of
    // which alignment (a block device switched to O_DIRECT, UseDirectTransfers).
    bool (*useDirectTransfers)(OsFile* file);
    // A long run of zeros, made by the medium itself (ZeroRangeOnMedium);
    // where it is refused the zeros are written through writeAt.
    bool (*zeroRange)(const OsFile& file, uint64_t offset, uint64_t length, std::string* error);
};

// The calls in use; a test may change a slot and must restore it (to
// CardOsDefaults(), or by ResetDiskService).
CardCalls& CardOs();
// The system's calls.
const CardCalls& CardOsDefaults();

}  // namespace varnel::host
