// The slots a burn station watches and what is in them: card readers the
// discovery lists (card_readers.h) and card image files. A slot is probed
// for its card; a card counts as in once two probes in a row saw it the
// same, and as pulled at the first probe that misses it. The station looks
// again whenever its event source says a block device came, went or changed
// (udev's kernel monitor on Linux) and at least every poll interval, so
// that a card is seen even where no event comes (image files, Windows, a
// system without the monitor). Events and the system's tree are seams that
// tests replace. The OS parts stand wholly under their own #if
// (station_slots_posix.cpp, station_slots_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/card_targets.h"
#include "readers/card_readers.h"

namespace varnel::host {

struct StationSlot {
    std::string target;      // the card target: /dev/sdb, E:, or a card image file's path
    bool imageFile = false;  // a card image file, not a reader
    std::string name;        // as --slots named it, for the user; empty: the target
    std::string label;       // "1" of "--slots 1=/dev/sdb": shown for the slot; empty: its number
    const std::string& Shown() const { return name.empty() ? target : name; }
};

// The slot a --slots entry names: a device (a path under /dev/ on Linux, a
// volume "X:" on Windows, or any path that is a block device), else a card
// image file, which need not exist yet.
StationSlot SlotNamed(const std::string& text);
// A --slots entry's label and path: "LABEL=PATH" when the text before the
// first '=' is not empty and holds no '/', '\\' or ':' (so it is no path of
// its own) and a path follows; else no label and the whole entry is the
// path ("./a=b.img" names a file "a=b.img").
void SplitSlotLabel(const std::string& entry, std::string* label, std::string* path);
// "a,b,c" into its entries; empty entries are dropped.
std::vector<std::string> SplitSlotList(const std::string& text);
// The slots of every reader a burn may be offered, in the discovery's order.
std::vector<StationSlot> OfferedSlots(const std::vector<CardReader>& readers);

// What a slot's path is at one look, a link at its end not followed.
enum class SlotPathKind { kMissing, kFile, kLink, kFolder, kDevice, kOther };
const char* SlotPathKindName(SlotPathKind kind);
struct SlotPathState {
    SlotPathKind kind = SlotPathKind::kMissing;
    bool ownerKnown = false;  // Linux: the owner's user id; Windows keeps none
    uint64_t owner = 0;
};
SlotPathState LookAtSlotPath(const std::string& path);

// Resolves a slot once, before the station starts, so that what its path
// leads to cannot change under it: a card image file's folder by its real
// path (the file itself need not be there yet), a device link under
// /dev/disk/ to the device it names. A slot that is a symbolic link
// otherwise is refused, as is one whose folder cannot be reached. False
// with why.
bool ResolveSlot(StationSlot* slot, std::string* error);

// Whether a device slot names a device a card could be burned in, before
// the first card: false with why, and `*usage` set when the name is no
// block device at all (missing, a folder, a character device, a pipe),
// clear when it is one a burn refuses (the system's disk, a partition, a
// fixed disk without `force`). A card image file slot is not looked at here.
bool CheckDeviceSlot(const StationSlot& slot, const CardRules& rules, std::string* why, bool* usage);

// Whether a slot's device name is one of the system's stable names under
// /dev/disk/ (by-path, by-id: links udev keeps), followed to the device it
// names at each look, so that the slot stays tied to its port or card.
bool IsSystemDiskLink(const StationSlot& slot);
// The device a device slot leads to now: its stable name followed, else
// the name itself.
std::string SlotDeviceNow(const StationSlot& slot);

// What tells two slots apart: the file's or device's identity (device and
// inode on Linux, volume serial and file index on Windows) when it is
// there, else its absolute path.
std::string SlotKey(const StationSlot& slot);

// A slot's path from the start of the station on: a card image file slot
// holds regular files only, a reader's is a device, and the owner stays
// the one it had at the start (or, for a slot empty then, the one of the
// first card that came). Looked at whenever a card goes in.
class SlotPathWatch {
  public:
    SlotPathWatch() = default;
    explicit SlotPathWatch(const StationSlot& slot);
    // Empty when the path is what it was; else why the card is not burned
    // ("it is a symbolic link now, and was a file").
    std::string Changed();

  private:
    StationSlot slot_;
    SlotPathState start_;
    bool ownerSet_ = false;
};

struct SlotCard;
// The card in a block device the discovery does not list (a loop device):
// in while the device's size is more than 0. Its identity is not known.
SlotCard ProbeBlockDevice(const std::string& device);

// What a slot holds at one probe.
struct SlotCard {
    bool present = false;
    uint64_t size = 0;
    // "cid:..." of an SD card, "serial:..." of a USB reader, "file:..." of a
    // card image file (ImageCardIdentity); empty when none is known.
    std::string identity;
    bool operator==(const SlotCard& o) const {
        return present == o.present && size == o.size && identity == o.identity;
    }
    bool operator!=(const SlotCard& o) const { return !(*this == o); }
};

// Whether an identity names the card itself, so that an earlier burn of it
// can be found: an SD card's CID and a card image file's identity do; a USB
// reader's serial names the reader, whatever card is in it.
bool IdentityNamesCard(const std::string& identity);

// The card of an image file slot: in while the file exists, is a regular
// file and is not empty. Never opens the file, so that a burn that holds it
// does not make it look pulled.
SlotCard ProbeImageFile(const std::string& path);
// A card image file's identity, independent of its content: "file:" and, on
// Linux, its device, inode and birth time (so that a new file on a reused
// inode is another card); on Windows its volume serial and file index.
// Empty when the file cannot be looked at.
std::string ImageCardIdentity(const std::string& path);

// The card in `slot`: an image file probed as above, a reader by the
// discovery's entry of its device (none listed: no card).
SlotCard ProbeSlot(const StationSlot& slot, const std::vector<CardReader>& readers);

enum class SlotChange { kNone, kInserted, kPulled };

// One slot's card from probe to probe.
class SlotTracker {
  public:
    // The change this probe makes: kInserted once a card was seen the same
    // twice in a row, kPulled when the card that was in is gone or another
    // took its place (that one is then inserted after two probes of its own).
    SlotChange Observe(const SlotCard& now);
    bool in() const { return in_; }
    const SlotCard& card() const { return card_; }

  private:
    bool in_ = false;
    SlotCard card_;     // the card in, while in_
    SlotCard pending_;  // seen once, not yet in
    bool hasPending_ = false;
};

// What the kernel's uevent netlink socket carries: "ACTION@DEVPATH" and
// then KEY=VALUE fields, each ending with a NUL.
struct Uevent {
    std::string action;     // add, remove, change, ...
    std::string devpath;    // /devices/.../block/sdb
    std::string subsystem;  // block, usb, ...
    std::string devname;    // sdb
    std::string devtype;    // disk, partition
    bool mediaChange = false;  // DISK_MEDIA_CHANGE=1: a card went into or out of a reader
};
// False for a message that is no kernel uevent (udev's own "libudev"
// messages included) or is cut short.
bool ParseUevent(const char* data, size_t size, Uevent* event);
// A card may have come or gone: a block device was added or removed, or
// changed (a reader's media).
bool UeventConcernsCards(const Uevent& event);

// Tells the station when to probe its slots again.
class CardEvents {
  public:
    virtual ~CardEvents() = default;
    // Waits at most `timeoutMs` for a sign that a card came or went; true
    // when one came. The slots are probed after every wait either way.
    virtual bool Wait(int timeoutMs) = 0;
    // "udev monitor" or "poll", for the station's first line.
    virtual std::string Name() const = 0;
};

// The poll alone: every wait lasts its whole timeout.
std::unique_ptr<CardEvents> PollCardEvents();
// The system's events for readers (udev's kernel monitor on Linux; the poll
// where it cannot be opened, and on Windows).
std::unique_ptr<CardEvents> SystemCardEvents();

// Probes every slot at once: the discovery runs once per probe, and only
// when a slot is a reader.
class SlotProbe {
  public:
    using Readers = std::function<std::vector<CardReader>()>;
    SlotProbe(std::vector<StationSlot> slots, Readers readers);
    std::vector<SlotCard> ProbeAll() const;
    const std::vector<StationSlot>& slots() const { return slots_; }

  private:
    std::vector<StationSlot> slots_;
    Readers readers_;
    bool anyReader_ = false;
};

}  // namespace varnel::host
