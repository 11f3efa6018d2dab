// Windows side of the station's slots: image files by their attributes and
// file index, volumes by the discovery on every poll (drive letters come and
// go with the cards; no device notification is needed for that).
#if defined(_WIN32)

#include <windows.h>

#include <cstdio>

#include "os/card_targets.h"
#include "readers/station_slots.h"

namespace varnel::host {

bool NamesDevice(const std::string& text) { return VolumeLetterOf(text) != 0; }

std::string AbsoluteSlotPath(const std::string& path) {
    char full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    return n > 0 && n < sizeof(full) ? std::string(full, n) : path;
}

SlotPathState LookAtSlotPath(const std::string& path) {
    SlotPathState state;
    if (VolumeLetterOf(path) != 0) {
        state.kind = SlotPathKind::kDevice;
        return state;
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return state;
    state.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? SlotPathKind::kLink
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? SlotPathKind::kFolder
                 : (attributes & FILE_ATTRIBUTE_DEVICE) != 0      ? SlotPathKind::kOther
                                                                  : SlotPathKind::kFile;
    return state;
}

bool ResolveSlot(StationSlot* slot, std::string* error) {
    if (!slot->imageFile) return true;
    if (LookAtSlotPath(slot->target).kind == SlotPathKind::kLink) {
        *error = slot->target + " is a symbolic link; name the file it leads to";
        return false;
    }
    const std::string full = AbsoluteSlotPath(slot->target);
    const size_t slash = full.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string(".") : full.substr(0, slash + 1);
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *error = slot->target + ": its folder cannot be reached";
        return false;
    }
    slot->target = full;
    return true;
}

// A volume "X:" names no link: it is the device it is.
std::string SlotDeviceNow(const StationSlot& slot) { return slot.target; }

// A volume is looked at by the burn itself, which refuses the system's.
bool CheckDeviceSlot(const StationSlot&, const CardRules&, std::string*, bool* usage) {
    *usage = false;
    return true;
}

// Every volume is in the discovery: nothing else holds a card.
SlotCard ProbeBlockDevice(const std::string&) { return SlotCard(); }

SlotCard ProbeImageFile(const std::string& path) {
    SlotCard card;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return card;
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return card;
    const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if (size == 0) return card;
    card.present = true;
    card.size = size;
    card.identity = ImageCardIdentity(path);
    return card;
}

// Opened for no access at all, so that a burn holding the file does not
// stand in the way; NTFS file indexes carry a sequence number, so a reused
// index is another file.
std::string ImageCardIdentity(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return std::string();
    char text[64];
    std::snprintf(text, sizeof(text), "file:%08lx:%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return text;
}

namespace {

class PollEvents : public CardEvents {
  public:
    bool Wait(int timeoutMs) override {
        if (timeoutMs > 0) Sleep(static_cast<DWORD>(timeoutMs));
        return false;
    }
    std::string Name() const override { return "poll"; }
};

}  // namespace

std::unique_ptr<CardEvents> PollCardEvents() { return std::make_unique<PollEvents>(); }

std::unique_ptr<CardEvents> SystemCardEvents() { return PollCardEvents(); }

}  // namespace varnel::host

#endif  // _WIN32
