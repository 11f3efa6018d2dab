// Card targets: what may be burned (image files, block devices, volumes;
// never the system's disk, a partition or a fixed disk only by the rules),
// holding one, loop devices, and telling that a held card is still the one
// its target names (card_targets.cpp; card_targets_posix.cpp and
// card_targets_win32.cpp, each wholly under its own #if).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/files.h"

namespace varnel::host {

// The name a card target given by the person is held by from then on.
// Call it once, where the person names the card (at the start of a command,
// for each --card or each slot), and use what it gives for every later use
// of that card: opening, refusing a card given twice, showing, recording.
//  - A path with a symbolic link in it (the last part or a folder on the
//    way) is resolved to the file or device it leads to now, so that a link
//    changed later cannot lead the burn into another file; the card image
//    file itself is then opened without following links (OpenCardTarget).
//  - The system's own links under /dev/disk/ (by-id, by-path: root's, kept by
//    udev) stay as given: they name a card reader's slot, and are resolved
//    again at each use so that they lead to the card in the slot now.
//  - Any other path, and a Windows volume "X:", is given back unchanged.
// False, with why, only when the links cannot be resolved (a broken link):
// the caller refuses the card with that text.
bool ResolveCardPath(const std::string& given, std::string* resolved, std::string* error);

// What a card target may be besides a removable card or an image file.
struct CardRules {
    // A partition, or a disk the system does not count as removable, is
    // written too. The disk of the root file system never is.
    bool force = false;
    // What the caller adds to the refusal of a partition ("...: name the
    // disk") and of a disk not counted as removable: the command line says
    // there how to burn it anyway.
    std::string partitionHint;
    std::string fixedDiskHint;
};

// Opens a card target for reads and writes and holds it until CloseFile:
// a card image file with an exclusive lock (refused with "held by another
// burn" while another burn has it); a Linux block device exclusively
// (O_EXCL: a mounted one, or one another burn has, is refused), never the
// disk of the root file system, a partition or a fixed disk only under
// `rules.force`; a Windows volume "X:" locked and dismounted. A target that
// cannot be written says "write-protected" (a read-only file by its mode,
// for root too). An image file is opened without following a link in its
// last part (see ResolveCardPath), and refused while a loop device stands
// for it ("in use by /dev/loopN"). The error names the target and carries
// the system's text.
bool OpenCardTarget(const std::string& target, const CardRules& rules, OsFile* file,
                    std::string* error);

#if !defined(_WIN32)
// Linux: why the block device `path`, whose sysfs folder is `folder`, is not
// to be burned when the root file system lies on the disks of `rootDisks`
// (sysfs folders); empty when it may be. OpenCardTarget asks it.
std::string BlockDeviceRefusal(const std::string& path, const std::string& folder,
                               const std::vector<std::string>& rootDisks, const CardRules& rules);
// Linux: the same question of the block device at `path` (a link followed),
// as OpenCardTarget asks it; empty when it may be burned.
std::string BlockDeviceRefusalOf(const std::string& path, const CardRules& rules);
#endif

// What a held card is, to tell at the end of a burn that its target still
// names the card that was written: an image file removed or replaced by
// another (`mv`) mid-burn, a card pulled from its reader or swapped, a loop
// device detached or set to another file. The held handle goes on writing
// what it opened, so only a comparison tells.
struct CardMark {
    // IdentityOf: the file, a loop device's backing file, a device's number.
    FileIdentity identity;
    // A block device or volume: its device number (Windows: the disk's
    // number and partition), 0 for an image file.
    uint64_t device = 0;
    // The medium in the device: Linux the disk's sequence number (diskseq,
    // counted up at each new medium or loop file); 0 where unknown.
    uint64_t medium = 0;
    // The handle's file has no name left (unlinked), its loop device lost its
    // file, or its reader no longer has the medium.
    bool gone = false;
};
// The mark of an open card (the held handle), and of what `target` names
// now (false when it names nothing).
bool MarkOfCard(const OsFile& file, CardMark* mark);
bool MarkOfTarget(const std::string& target, CardMark* mark);
enum class CardChange { kSame, kRemoved, kReplaced };
// `held` taken when the card was held, `heldNow` of the same handle now,
// `targetNow` what the target names now (nullptr: nothing).
CardChange CompareCardMarks(const CardMark& held, const CardMark& heldNow, const CardMark* targetNow);

// A held loop device's backing file, to tell at the end of a burn that the
// file was not cut short under the device: the device keeps its size, the
// writes after the cut grow the file again, and what lay past the cut reads
// as zeros. `size` is the file's size now, `needed` what it must hold for
// the card (the loop's offset into the file and the `heldSize` bytes the
// card was held with); a file grown past that is no change. False, with why
// not, when this cannot be told: `file` is no loop device (or not on this
// system), the device has no file, or the name the kernel keeps for it
// ("/sys/block/loopN/loop/backing_file") no longer leads to that file.
// A file cut and grown again to its size under the burn is not told by
// this: only a read-back of the card sees its holes.
struct LoopBackingSize {
    std::string path;  // the backing file, by the kernel's name for it
    uint64_t size = 0;
    uint64_t needed = 0;
};
bool LoopBackingSizeOf(const OsFile& file, uint64_t heldSize, LoopBackingSize* backing, std::string* why);

// What the person at the terminal is shown before a device is written.
struct DeviceDescription {
    uint64_t size = 0;  // bytes
    std::string model;  // as the system names the device; a loop device by its file
};
// True for a block device or a volume, with what the system tells of it
// without opening it; false for anything else (an image file, a missing path).
bool DescribeDevice(const std::string& target, DeviceDescription* description);

// Opens a card target for reads only, so that a write-protected or mounted
// card can be read too: a card image file, a block device or a volume "X:".
// FileSize then gives the card's size.
bool OpenCardForRead(const std::string& target, OsFile* file, std::string* error);
// The size of the open card `file`, which `target` names: false, with
// "TARGET: the card's size cannot be read: " and the system's text for why.
bool SizeOfOpenCard(const OsFile& file, const std::string& target, uint64_t* size, std::string* error);
// The same of the card target `target`, opened for reads for the question
// (OpenCardForRead) and closed again.
bool SizeOfCard(const std::string& target, uint64_t* size, std::string* error);

// The name to open a card target by for plain reads: on Windows "X:" is the
// volume \\.\X:; anything else is a path.
std::string RawTargetPath(const std::string& target);

// The drive letter of a Windows volume target "X:" (upper case); 0 for any
// other target, and always on Linux.
char VolumeLetterOf(const std::string& target);

}  // namespace varnel::host
