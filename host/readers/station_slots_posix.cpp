// Linux side of the station's slots: image files by stat and statx, the
// kernel's uevents through a NETLINK_KOBJECT_UEVENT socket (the messages
// udev itself listens to; no libudev needed).
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/card_targets.h"
#include "readers/station_slots.h"

namespace varnel::host {

bool NamesDevice(const std::string& text) {
    if (text.compare(0, 5, "/dev/") == 0) return true;
    struct stat info;
    return stat(text.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
}

std::string AbsoluteSlotPath(const std::string& path) {
    std::string full = path;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) != nullptr) full = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> parts;
    for (size_t at = 0; at <= full.size();) {
        size_t slash = full.find('/', at);
        if (slash == std::string::npos) slash = full.size();
        const std::string part = full.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string normal;
    for (const std::string& part : parts) normal += "/" + part;
    return normal.empty() ? "/" : normal;
}

SlotPathState LookAtSlotPath(const std::string& path) {
    SlotPathState state;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return state;
    state.kind = S_ISREG(info.st_mode)   ? SlotPathKind::kFile
                 : S_ISLNK(info.st_mode) ? SlotPathKind::kLink
                 : S_ISDIR(info.st_mode) ? SlotPathKind::kFolder
                 : S_ISBLK(info.st_mode) ? SlotPathKind::kDevice
                                         : SlotPathKind::kOther;
    state.ownerKnown = true;
    state.owner = info.st_uid;
    return state;
}

bool ResolveSlot(StationSlot* slot, std::string* error) {
    const std::string target = slot->target;
    struct stat info;
    if (lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        // udev's names of a disk (by id, by path) are links that lead to
        // its device; any other link could be turned to another file.
        // They stay as given and are followed at each look: the slot is the
        // port (or card) they name, whichever device udev gives it now.
        if (IsSystemDiskLink(*slot)) {
            if (SlotDeviceNow(*slot).empty()) {
                *error = target + ": " + std::strerror(errno);
                return false;
            }
            return true;
        }
        // Any other link is followed once, now, as a card named on the
        // command line is: the slot is the file or device it leads to, and a
        // link changed later leads no burn anywhere else.
        std::string resolved;
        if (!ResolveCardPath(target, &resolved, error)) return false;
        slot->target = resolved;
        return true;
    }
    if (!slot->imageFile) return true;
    // The folder by its real path, once; the file in it by its own name.
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        *error = target + " names a folder, not a card image file";
        return false;
    }
    char* real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        *error = target + ": its folder cannot be reached: " + std::strerror(errno);
        return false;
    }
    const std::string resolved = real;
    std::free(real);
    slot->target = resolved + (resolved == "/" ? "" : "/") + name;
    return true;
}

std::string SlotDeviceNow(const StationSlot& slot) {
    if (!IsSystemDiskLink(slot)) return slot.target;
    char* real = realpath(slot.target.c_str(), nullptr);
    if (real == nullptr) return std::string();
    const std::string device = real;
    std::free(real);
    return device;
}

bool CheckDeviceSlot(const StationSlot& slot, const CardRules& rules, std::string* why, bool* usage) {
    *usage = false;
    if (slot.imageFile) return true;
    struct stat info;
    if (stat(slot.target.c_str(), &info) != 0) {
        *usage = true;
        *why = "no such device (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    if (!S_ISBLK(info.st_mode)) {
        *usage = true;
        *why = std::string("it is ") +
               (S_ISDIR(info.st_mode)    ? "a folder"
                : S_ISCHR(info.st_mode)  ? "a character device"
                : S_ISFIFO(info.st_mode) ? "a pipe"
                : S_ISREG(info.st_mode)  ? "a file under /dev/"
                                         : "no block device") +
               ", not a block device";
        return false;
    }
    *why = BlockDeviceRefusalOf(slot.target, rules);
    return why->empty();
}

SlotCard ProbeBlockDevice(const std::string& device) {
    SlotCard card;
    struct stat info;
    if (stat(device.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return card;
    char folder[64];
    std::snprintf(folder, sizeof(folder), "/sys/dev/block/%u:%u/size", major(info.st_rdev), minor(info.st_rdev));
    std::FILE* f = std::fopen(folder, "r");
    if (f == nullptr) return card;
    unsigned long long sectors = 0;
    const bool read = std::fscanf(f, "%llu", &sectors) == 1;
    std::fclose(f);
    if (!read || sectors == 0) return card;
    card.present = true;
    card.size = sectors * 512;
    return card;
}

SlotCard ProbeImageFile(const std::string& path) {
    SlotCard card;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return card;
    card.present = true;
    card.size = static_cast<uint64_t>(info.st_size);
    card.identity = ImageCardIdentity(path);
    return card;
}

std::string ImageCardIdentity(const std::string& path) {
    struct statx info = {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0) return std::string();
    std::string identity = "file:" + std::to_string(makedev(info.stx_dev_major, info.stx_dev_minor)) + ":" +
                           std::to_string(info.stx_ino);
    // A file system without birth times gives none: the inode alone then.
    if ((info.stx_mask & STATX_BTIME) != 0) {
        char btime[48];
        std::snprintf(btime, sizeof(btime), ":%lld.%09u", static_cast<long long>(info.stx_btime.tv_sec),
                      static_cast<unsigned>(info.stx_btime.tv_nsec));
        identity += btime;
    }
    return identity;
}

namespace {

class PollEvents : public CardEvents {
  public:
    bool Wait(int timeoutMs) override {
        if (timeoutMs <= 0) return false;
        // A stop request cuts the pause short: the station looks at it at once.
        const struct timespec pause = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
        return false;
    }
    std::string Name() const override { return "poll"; }
};

// The kernel's multicast group 1 carries its own uevents.
constexpr unsigned kKernelGroup = 1;

class UeventMonitor : public CardEvents {
  public:
    explicit UeventMonitor(int fd) : fd_(fd) {}
    ~UeventMonitor() override { close(fd_); }
    UeventMonitor(const UeventMonitor&) = delete;
    UeventMonitor& operator=(const UeventMonitor&) = delete;

    bool Wait(int timeoutMs) override {
        struct pollfd watch = {fd_, POLLIN, 0};
        const int ready = poll(&watch, 1, timeoutMs);
        if (ready <= 0) return false;  // the timeout, or a stop request
        bool concerns = false;
        char buffer[8192];
        for (;;) {
            const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // drained (EAGAIN), or ENOBUFS after a burst: probed anyway
            Uevent event;
            if (ParseUevent(buffer, static_cast<size_t>(n), &event) && UeventConcernsCards(event))
                concerns = true;
        }
        return concerns;
    }
    std::string Name() const override { return "udev monitor"; }

  private:
    int fd_;
};

}  // namespace

std::unique_ptr<CardEvents> PollCardEvents() { return std::make_unique<PollEvents>(); }

std::unique_ptr<CardEvents> SystemCardEvents() {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return PollCardEvents();
    struct sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup;
    if (bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return PollCardEvents();
    }
    return std::make_unique<UeventMonitor>(fd);
}

}  // namespace varnel::host

#endif  // !_WIN32
