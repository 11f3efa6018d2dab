// A compressed firmware slow to decode, decoded once per burn: once the check
// has accepted the archive, the items the burn's steps read are decoded into
// one file of the burn's private folder, on a thread of their own while the
// plug-in writes the card, and the plug-in's reads, its CRC pass and the
// read-back read that file instead of decoding the archive again each time
// (compressed_archive.h): a read ahead of the decoding waits for it. Chosen
// when the check's own pass decoded slower than the file would be read, and
// the folder's file system has the room; otherwise the burn reads the
// archive by decoding it, as it does a fast one. The file goes with the
// folder, and no read uses it after the burn (DecodedItems).
#pragma once

#include <cstdint>
#include <string>

#include "archive/image_archive.h"
#include "firmware/burn_check.h"
#include "firmware/workspace.h"

namespace varnel::host {

// Whether a burn decodes its compressed firmware's items once: when the
// check's pass measured it slow (and the room is there), always (when the
// room is there), or never.
enum class DecodeOnce { kWhenSlow, kAlways, kNever };

// Below this many decompressed bytes a second the check's pass (decoding,
// and hashing the file as stored) is slower than the burn's other passes
// would read the folder's file: each of them decoding the archive again
// would cost more than decoding it once (xz of binaries: some 85 MB/s in
// two threads; zstd or xz of incompressible items go at the hash's pace,
// near 200 MB/s, and gain nothing from it). Items of fewer than
// kDecodeOnceLeast bytes are read again at little cost, and are not.
constexpr uint64_t kSlowDecodeRate = 150'000'000;
constexpr uint64_t kDecodeOnceLeast = 32u << 20;
// Room the folder's file system keeps beside the decoded items.
constexpr uint64_t kDecodeRoomMargin = 64u << 20;
// The file in the burn's folder the items are decoded into.
constexpr const char* kDecodedItems = "items.decoded";

// Why the items are or are not decoded once.
enum class DecodeChoice { kDecode, kFast, kNoRoom, kNotAsked };
DecodeChoice ChooseDecodeOnce(DecodeOnce rule, uint64_t checkRate, uint64_t itemBytes, uint64_t freeBytes);

// The items of a burn decoded once, while it lives: its end stops the
// decoding and waits for it, stops the archive's reads of the file and
// removes it, before the workspace removes the folder.
class DecodedItems {
  public:
    DecodedItems() = default;
    ~DecodedItems();
    DecodedItems(const DecodedItems&) = delete;
    DecodedItems& operator=(const DecodedItems&) = delete;

    // Starts decoding the items of `checked`'s steps into the workspace when
    // `rule` chooses it; the note tells what was done, for --verbose (empty:
    // the firmware is not compressed, or reads no item). A decoding that
    // fails leaves the archive served as before, and says why in the note,
    // which the end of this object sets then: `note` outlives it.
    void Prepare(const FirmwareImage& image, const CheckedBurn& checked, DecodeOnce rule, Workspace* workspace,
                 std::string* note);

  private:
    CompressedArchive* archive_ = nullptr;
    std::string path_;
    std::string* note_ = nullptr;
};

}  // namespace varnel::host
