// Windows side of the card reader discovery: the volumes with a drive
// letter, each asked for its disk (number, bus, vendor, product, serial),
// its size and whether a card is in. Volumes of network drives, optical
// drives and RAM disks hold no card.
#if defined(_WIN32)

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/card_targets.h"
#include "readers/card_readers.h"

namespace varnel::host {
namespace {

// An empty card reader must not bring up "insert a disk" boxes.
class QuietErrors {
  public:
    QuietErrors() : old_(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)) {}
    ~QuietErrors() { SetErrorMode(old_); }

  private:
    UINT old_;
};

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A string of the device descriptor at `offset`; 0 means none.
std::string DescriptorText(const std::vector<char>& buffer, DWORD offset, DWORD filled) {
    if (offset == 0 || offset >= filled) return std::string();
    const char* text = buffer.data() + offset;
    return Trimmed(std::string(text, strnlen(text, filled - offset)));
}

struct DiskFacts {
    bool known = false;
    DWORD number = 0;
    STORAGE_BUS_TYPE bus = BusTypeUnknown;
    bool removableMedia = false;
    std::string vendor, product, serial;
};

// The disk of an open volume: its number and its device descriptor.
DiskFacts FactsOf(HANDLE volume) {
    DiskFacts facts;
    STORAGE_DEVICE_NUMBER number = {};
    DWORD bytes = 0;
    if (DeviceIoControl(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &bytes,
                        nullptr) &&
        number.DeviceType == FILE_DEVICE_DISK) {
        facts.known = true;
        facts.number = number.DeviceNumber;
    }
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<char> buffer(1024);
    if (DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), buffer.data(),
                        static_cast<DWORD>(buffer.size()), &bytes, nullptr) &&
        bytes >= sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
        STORAGE_DEVICE_DESCRIPTOR descriptor;
        std::memcpy(&descriptor, buffer.data(), sizeof(descriptor));
        facts.bus = descriptor.BusType;
        facts.removableMedia = descriptor.RemovableMedia != 0;
        facts.vendor = DescriptorText(buffer, descriptor.VendorIdOffset, bytes);
        facts.product = DescriptorText(buffer, descriptor.ProductIdOffset, bytes);
        facts.serial = DescriptorText(buffer, descriptor.SerialNumberOffset, bytes);
    }
    return facts;
}

uint64_t SizeOf(const std::string& root, HANDLE volume) {
    GET_LENGTH_INFORMATION length = {};
    DWORD bytes = 0;
    if (volume != INVALID_HANDLE_VALUE &&
        DeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length), &bytes, nullptr))
        return static_cast<uint64_t>(length.Length.QuadPart);
    ULARGE_INTEGER available = {}, total = {}, free = {};
    if (GetDiskFreeSpaceExA(root.c_str(), &available, &total, &free)) return total.QuadPart;
    return 0;
}

bool HoldsCard(UINT type) { return type == DRIVE_REMOVABLE || type == DRIVE_FIXED; }

struct Volume {
    CardReader reader;
    DiskFacts disk;
};

Volume Describe(char letter, UINT type) {
    Volume v;
    CardReader& r = v.reader;
    r.device = std::string(1, letter) + ":";
    const std::string root = r.device + "\\";
    const std::string name = "\\\\.\\" + r.device;
    // No access asked: the descriptor and the disk number need none, and an
    // empty reader opens too.
    HANDLE query = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    if (query != INVALID_HANDLE_VALUE) {
        v.disk = FactsOf(query);
        DWORD bytes = 0;
        r.mediaPresent = DeviceIoControl(query, IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, nullptr, 0, &bytes,
                                         nullptr) != 0;
        CloseHandle(query);
    }
    HANDLE read = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    r.size = SizeOf(root, read);
    if (read != INVALID_HANDLE_VALUE) CloseHandle(read);
    if (r.size > 0) r.mediaPresent = true;
    switch (v.disk.bus) {
        case BusTypeUsb: r.bus = CardBus::kUsb; break;
        case BusTypeSd:
        case BusTypeMmc: r.bus = CardBus::kSdHost; break;
        default: r.bus = CardBus::kOther; break;
    }
    r.removable = type == DRIVE_REMOVABLE || v.disk.removableMedia;
    r.model = Trimmed(v.disk.vendor + " " + v.disk.product);
    if (!v.disk.serial.empty()) r.identity = "serial:" + v.disk.serial;
    // A volume with a file system the system has mounted.
    char fileSystem[MAX_PATH + 1] = {};
    if (GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                              sizeof(fileSystem)))
        r.mountPoints.push_back(root);
    return v;
}

// The letter of the volume that holds Windows.
char SystemLetter() {
    char dir[MAX_PATH + 1] = {};
    const UINT n = GetWindowsDirectoryA(dir, sizeof(dir));
    if (n == 0 || n >= sizeof(dir) || dir[1] != ':') return 0;
    return dir[0] >= 'a' ? static_cast<char>(dir[0] - 'a' + 'A') : dir[0];
}

}  // namespace

std::vector<CardReader> FindCardReaders(const SystemRoots&) {
    QuietErrors quiet;
    std::vector<Volume> volumes;
    const DWORD letters = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if ((letters & (1u << i)) == 0) continue;
        const char letter = static_cast<char>('A' + i);
        const UINT type = GetDriveTypeA((std::string(1, letter) + ":\\").c_str());
        if (HoldsCard(type)) volumes.push_back(Describe(letter, type));
    }
    // Every volume on the disk of the system's volume is the system's.
    const char system = SystemLetter();
    const Volume* systemVolume = nullptr;
    for (const Volume& v : volumes) {
        if (v.reader.device[0] == system) systemVolume = &v;
    }
    std::vector<CardReader> readers;
    for (Volume& v : volumes) {
        v.reader.systemDisk =
            &v == systemVolume || (systemVolume != nullptr && systemVolume->disk.known && v.disk.known &&
                                   v.disk.number == systemVolume->disk.number);
        readers.push_back(v.reader);
    }
    return readers;
}

bool FindCardReaderOf(const std::string& target, CardReader* reader, const SystemRoots& roots) {
    const char letter = VolumeLetterOf(target);
    if (letter == 0) return false;
    for (const CardReader& r : FindCardReaders(roots)) {
        if (r.device[0] == letter) {
            *reader = r;
            return true;
        }
    }
    return false;
}

}  // namespace varnel::host

#endif  // _WIN32
