// What the station's slots do the same way on every system.
#include "readers/station_slots.h"

#include <utility>

#include "os/files.h"

namespace varnel::host {

// In station_slots_posix.cpp / station_slots_win32.cpp: whether `text`
// names a device rather than a card image file.
bool NamesDevice(const std::string& text);
// The absolute path of `path`, made by the words alone ("." and ".." taken
// away), for a slot that is not there to be known by its identity.
std::string AbsoluteSlotPath(const std::string& path);

StationSlot SlotNamed(const std::string& text) { return {text, !NamesDevice(text)}; }

const char* SlotPathKindName(SlotPathKind kind) {
    switch (kind) {
        case SlotPathKind::kMissing: return "missing";
        case SlotPathKind::kFile: return "a file";
        case SlotPathKind::kLink: return "a symbolic link";
        case SlotPathKind::kFolder: return "a folder";
        case SlotPathKind::kDevice: return "a device";
        case SlotPathKind::kOther: return "neither a file nor a device";
    }
    return "?";
}

std::string SlotKey(const StationSlot& slot) {
    FileIdentity identity;
    if (IdentityOf(slot.target, &identity))
        return "identity:" + std::to_string(identity.volume) + ":" + std::to_string(identity.index);
    return "path:" + AbsoluteSlotPath(slot.target);
}

namespace {

// A stable name under /dev/disk/ is looked at as the device it leads to:
// udev turns it to the card's device at each insertion.
SlotPathState LookAtSlot(const StationSlot& slot) {
    if (!IsSystemDiskLink(slot)) return LookAtSlotPath(slot.target);
    const std::string device = SlotDeviceNow(slot);
    return device.empty() ? SlotPathState() : LookAtSlotPath(device);
}

}  // namespace

SlotPathWatch::SlotPathWatch(const StationSlot& slot) : slot_(slot), start_(LookAtSlot(slot)) {
    ownerSet_ = start_.kind != SlotPathKind::kMissing && start_.ownerKnown;
}

std::string SlotPathWatch::Changed() {
    const SlotPathState now = LookAtSlot(slot_);
    const SlotPathKind want = slot_.imageFile ? SlotPathKind::kFile : SlotPathKind::kDevice;
    if (now.kind != want) {
        const std::string is = std::string("the slot's path is ") + SlotPathKindName(now.kind);
        if (start_.kind == SlotPathKind::kMissing)
            return is + ", not " + (slot_.imageFile ? "a card image file" : "a device");
        return is + " now, and was " + SlotPathKindName(start_.kind) + " when the station started";
    }
    if (!now.ownerKnown) return std::string();
    if (!ownerSet_) {
        // Empty at the start: the first card's owner is the slot's.
        start_.ownerKnown = true;
        start_.owner = now.owner;
        ownerSet_ = true;
        return std::string();
    }
    if (now.owner != start_.owner) {
        return "the slot's path belongs to user " + std::to_string(now.owner) + " now, and to user " +
               std::to_string(start_.owner) + " before";
    }
    return std::string();
}

void SplitSlotLabel(const std::string& entry, std::string* label, std::string* path) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 >= entry.size() ||
        entry.find_first_of("/\\:", 0) < equals) {
        label->clear();
        *path = entry;
        return;
    }
    *label = entry.substr(0, equals);
    *path = entry.substr(equals + 1);
}

std::vector<std::string> SplitSlotList(const std::string& text) {
    std::vector<std::string> entries;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        const std::string entry = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!entry.empty()) entries.push_back(entry);
        if (comma == std::string::npos) return entries;
        at = comma + 1;
    }
}

std::vector<StationSlot> OfferedSlots(const std::vector<CardReader>& readers) {
    std::vector<StationSlot> slots;
    for (const CardReader& r : readers) {
        if (r.offered()) slots.push_back({r.device, false});
    }
    return slots;
}

bool IdentityNamesCard(const std::string& identity) {
    return identity.compare(0, 4, "cid:") == 0 || identity.compare(0, 5, "file:") == 0;
}

bool IsSystemDiskLink(const StationSlot& slot) {
    return !slot.imageFile && slot.target.compare(0, 10, "/dev/disk/") == 0;
}

SlotCard ProbeSlot(const StationSlot& slot, const std::vector<CardReader>& readers) {
    if (slot.imageFile) return ProbeImageFile(slot.target);
    const std::string device = SlotDeviceNow(slot);
    SlotCard card;
    for (const CardReader& r : readers) {
        if (r.device != device) continue;
        card.present = r.mediaPresent && r.size > 0;
        if (card.present) {
            card.size = r.size;
            card.identity = r.identity;
        }
        return card;
    }
    // A device the discovery leaves out (a loop device, virtual) is looked
    // at by itself.
    return device.empty() ? card : ProbeBlockDevice(device);
}

SlotChange SlotTracker::Observe(const SlotCard& now) {
    if (in_) {
        if (now.present && now.identity == card_.identity) {
            card_.size = now.size;  // a card's size may settle later; it stays the same card
            return SlotChange::kNone;
        }
        in_ = false;
        card_ = SlotCard();
        hasPending_ = now.present;
        pending_ = now;
        return SlotChange::kPulled;
    }
    if (!now.present) {
        hasPending_ = false;
        return SlotChange::kNone;
    }
    if (hasPending_ && pending_ == now) {
        in_ = true;
        card_ = now;
        hasPending_ = false;
        return SlotChange::kInserted;
    }
    hasPending_ = true;
    pending_ = now;
    return SlotChange::kNone;
}

namespace {

// The value of "KEY=" among the fields, or empty.
std::string FieldValue(const std::vector<std::string>& fields, const std::string& key) {
    for (const std::string& f : fields) {
        if (f.size() > key.size() && f.compare(0, key.size(), key) == 0 && f[key.size()] == '=')
            return f.substr(key.size() + 1);
    }
    return std::string();
}

}  // namespace

bool ParseUevent(const char* data, size_t size, Uevent* event) {
    // Every field, the header first, ends with a NUL; a message without its
    // last NUL is cut short.
    if (size == 0 || data[size - 1] != '\0') return false;
    std::vector<std::string> fields;
    for (size_t at = 0; at < size;) {
        const std::string field(data + at);  // stops at the NUL that ends it
        at += field.size() + 1;
        fields.push_back(field);
    }
    const std::string& header = fields[0];
    const size_t atSign = header.find('@');
    if (atSign == std::string::npos || atSign == 0 || atSign + 1 >= header.size() || header[atSign + 1] != '/')
        return false;  // udev's own messages begin "libudev" and carry no '@'
    Uevent e;
    e.action = header.substr(0, atSign);
    e.devpath = header.substr(atSign + 1);
    fields.erase(fields.begin());
    const std::string action = FieldValue(fields, "ACTION");
    const std::string devpath = FieldValue(fields, "DEVPATH");
    // The fields repeat the header; a message where they disagree is no uevent.
    if ((!action.empty() && action != e.action) || (!devpath.empty() && devpath != e.devpath)) return false;
    e.subsystem = FieldValue(fields, "SUBSYSTEM");
    e.devname = FieldValue(fields, "DEVNAME");
    e.devtype = FieldValue(fields, "DEVTYPE");
    e.mediaChange = FieldValue(fields, "DISK_MEDIA_CHANGE") == "1";
    *event = std::move(e);
    return true;
}

bool UeventConcernsCards(const Uevent& event) {
    if (event.subsystem != "block") return false;
    return event.action == "add" || event.action == "remove" || event.action == "change";
}

SlotProbe::SlotProbe(std::vector<StationSlot> slots, Readers readers)
    : slots_(std::move(slots)), readers_(std::move(readers)) {
    for (const StationSlot& s : slots_) anyReader_ = anyReader_ || !s.imageFile;
}

std::vector<SlotCard> SlotProbe::ProbeAll() const {
    const std::vector<CardReader> readers = anyReader_ && readers_ ? readers_() : std::vector<CardReader>();
    std::vector<SlotCard> cards;
    for (const StationSlot& s : slots_) cards.push_back(ProbeSlot(s, readers));
    return cards;
}

}  // namespace varnel::host
