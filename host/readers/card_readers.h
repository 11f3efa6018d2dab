// The card readers and cards this machine could burn: one entry per disk
// that is not a virtual one (loop, RAM, device-mapper), with what the system
// tells of it. The station watches them; `varnel-burn list` shows them.
// Each implementation file stands wholly under its own #if
// (card_readers_posix.cpp reads Linux's sysfs, card_readers_win32.cpp asks
// Windows for its volumes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::host {

enum class CardBus {
    kUsb,     // a USB card reader (or stick)
    kSdHost,  // a card in a slot of an SD host controller
    kOther,
};
const char* BusName(CardBus bus);  // "USB", "SD host", "other"

struct CardReader {
    std::string device;  // the --card target: /dev/sdb, /dev/mmcblk0, E:
    uint64_t size = 0;   // of the card in bytes; 0 when no card is in
    std::string model;   // the card's or the reader's name as the system gives it
    CardBus bus = CardBus::kOther;
    bool removable = false;     // its media can be taken out (a card, not a fixed disk)
    bool mediaPresent = false;  // a card is in
    std::vector<std::string> mountPoints;  // where it or its partitions are mounted
    // "cid:" and the SD card's CID (32 hex digits) on an SD host controller,
    // "serial:" and the reader's serial otherwise; empty when none is known.
    std::string identity;
    bool systemDisk = false;  // it holds the running system

    bool mounted() const { return !mountPoints.empty(); }
    // A reader or card a burn may be offered: removable media, not the system's.
    bool offered() const { return removable && !systemDisk; }
};

// Where the Linux discovery reads the system (tests give it a fake tree).
// Windows asks the system itself and ignores them.
struct SystemRoots {
    std::string sys = "/sys";
    std::string proc = "/proc";
    std::string udev = "/run/udev";
};

// Every disk that could hold a card, in the system's order, each with its
// partitions' mounts counted as its own.
std::vector<CardReader> FindCardReaders(const SystemRoots& roots = SystemRoots());

// The reader that holds the card target `target` (a block device or one of
// its partitions on Linux, a volume "X:" on Windows); false for a card
// image file or a target no reader holds.
bool FindCardReaderOf(const std::string& target, CardReader* reader,
                      const SystemRoots& roots = SystemRoots());

}  // namespace varnel::host
