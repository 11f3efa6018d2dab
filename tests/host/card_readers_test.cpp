// The card reader discovery and what `list` prints. On Linux the discovery
// reads a fake /sys, /proc and /run/udev built in a private folder: a USB
// reader with a card and its second slot empty, a card on an SD host
// controller, an eMMC, the system disk, another fixed disk, a USB stick
// that only udev describes, a loop device, an optical drive, partitions and
// mounts. Elsewhere (Windows, under Wine too) `list` must run and print its
// header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/reports.h"
#include "cli_runner.h"
#include "fake_system.h"
#include "host_fixtures.h"
#include "readers/card_readers.h"

namespace varnel::host::test {
namespace {

// Splits at '\n' and drops a '\r' just before it, so the checks on header and brackets hold for
// Windows line ends too. A final newline adds no empty line: "[]\n" gives the single line "[]",
// and empty text gives none. Empty lines in between are kept, so line counts stay true.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // `end` is set in the condition and `at` steps past the newline found, so after the loop `at`
    // marks the start of whatever follows the last newline.
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

// Runs against the readers of the machine at hand, so it can hold the command to its exit code and
// frame but not to a list of devices. The full rows are checked on the fake system further down.
TEST(ListCommand, RunsAndPrintsItsHeader) {
    const CliRun list = RunCli({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const std::vector<std::string> lines = Lines(list.output);
    // Has to be fatal: `lines[0]` below would be read out of range if nothing was printed.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].compare(0, 6, "DEVICE"), 0) << list.output;
    EXPECT_TRUE(Contains(lines[0], "IDENTITY")) << list.output;
    EXPECT_TRUE(Contains(lines[0], "STATUS")) << list.output;

    const CliRun json = RunCli({"list", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.output;
    const std::vector<std::string> jsonLines = Lines(json.output);
    ASSERT_FALSE(jsonLines.empty());
    EXPECT_EQ(jsonLines.front().substr(0, 1), "[") << json.output;
    EXPECT_EQ(jsonLines.back(), "]") << json.output;
}

TEST(ListReport, SizesInTheUnitsCardsAreSoldIn) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "-"},           {999, "999 B"},           {1000, "1.0 kB"},
        {999999, "1.0 MB"}, {122000000, "122 MB (116 MiB)"},
        {16777216, "16.8 MB (16.0 MiB)"}, {31914983424ull, "31.9 GB (29.7 GiB)"},
        {2000000000000ull, "2.0 TB (1.8 TiB)"},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::SizeText(c.bytes), c.text) << c.bytes;
}

// Checks the text and `offered()` on the same reader, so the two cannot drift apart. The rows fix
// the precedence: the system disk outranks all else, then comes a fixed disk; a missing card or a
// mount changes the text but does not withhold the reader.
TEST(ListReport, SaysWhyAReaderIsNotOffered) {
    struct Case {
        bool removable, media, mounted, system;
        const char* status;
        bool offered;
    };
    const Case cases[] = {
        {true, true, false, false, "offered", true},
        {true, false, false, false, "offered, no card", true},
        {true, true, true, false, "offered, mounted", true},
        {false, true, false, false, "fixed disk, not offered", false},
        {false, true, true, true, "system disk, not offered", false},
        {true, true, true, true, "system disk, not offered", false},  // a system booted from a stick
    };
    for (const Case& c : cases) {
        // A fresh reader for every row, or the mount point of one row would still stand in the
        // next.
        CardReader r;
        r.removable = c.removable;
        r.mediaPresent = c.media;
        // There is no mounted flag to set: a reader counts as mounted when this list is not empty.
        if (c.mounted) r.mountPoints = {"/media/card"};
        r.systemDisk = c.system;
        EXPECT_EQ(cli::ReaderStatus(r), c.status);
        EXPECT_EQ(r.offered(), c.offered) << c.status;
    }
}

TEST(ListReport, JsonEscapesWhatTheSystemReports) {
    CardReader r;
    r.device = "/dev/sdb";
    r.model = "say \"hi\" \\ \t";
    r.mountPoints = {"/media/a b", "/srv/c"};
    const std::string json = cli::CardReaderJson({r});
    EXPECT_TRUE(Contains(json, "\"model\": \"say \\\"hi\\\" \\\\ \\u0009\"")) << json;
    EXPECT_TRUE(Contains(json, "\"mountPoints\": [\"/media/a b\", \"/srv/c\"]")) << json;
    EXPECT_TRUE(Contains(json, "\"offered\": false")) << json;
    EXPECT_EQ(cli::CardReaderJson({}), "[]\n");
}

#if !defined(_WIN32)
const char kUsbReader[] = "pci0000:00/0000:00:14.0/usb1/1-2";
const char kUsbLun0[] = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0";
const char kUsbLun1[] = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:1";
const char kSdCard[] = "pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa";
const char kEmmc[] = "platform/emmc/mmc_host/mmc1/mmc1:0001";
const char kSsd[] = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const char kHdd[] = "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0";
const char kStick[] = "platform/stick/host9/target9:0:0/9:0:0:0";
const char kOptical[] = "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0";
const char kSdCid[] = "035344534433324780a1b2c3d4e5f601";
const char kEmmcCid[] = "150100384754463452a0b1c2d3e4f5a6";

// The disks of a bench machine, without its mounts.
void BuildBench(FakeSystem& s) {
    const std::string usb = std::string("sys/devices/") + kUsbReader;
    s.File(usb + "/idVendor", "0bda\n");
    s.File(usb + "/idProduct", "0153\n");
    s.File(usb + "/serial", "20120501030900000\n");
    s.File(usb + "/manufacturer", "Generic\n");
    s.File(usb + "/product", "USB3.0 Card Reader\n");
    s.File(std::string("sys/devices/") + kUsbLun0 + "/vendor", "Generic-\n");
    // SCSI strings are padded with spaces. The expected model is "Generic- SD/MMC", so vendor and
    // model must be trimmed before they are joined.
    s.File(std::string("sys/devices/") + kUsbLun0 + "/model", "SD/MMC          \n");
    s.Disk("sdb", kUsbLun0, "8:16", 62333952, true);
    s.Partition("sdb", "sdb1", "8:17");
    s.File(std::string("sys/devices/") + kUsbLun1 + "/vendor", "Generic-\n");
    s.File(std::string("sys/devices/") + kUsbLun1 + "/model", "Micro SD/M2\n");
    // Zero sectors stand for the slot without a card. It stays in the list, with the same serial
    // as sdb because both hang off one USB reader.
    s.Disk("sdc", kUsbLun1, "8:32", 0, true);

    s.File(std::string("sys/devices/") + kSdCard + "/cid", std::string(kSdCid) + "\n");
    s.File(std::string("sys/devices/") + kSdCard + "/type", "SD\n");
    s.File(std::string("sys/devices/") + kSdCard + "/name", "SD32G\n");
    // The removable attribute is 0 here just as for the eMMC below, yet this disk is expected as
    // removable and the eMMC as fixed. The attribute alone cannot tell them apart; the `type`
    // file, SD against MMC, can.
    s.Disk("mmcblk0", kSdCard, "179:0", 62521344, false);
    s.Partition("mmcblk0", "mmcblk0p1", "179:1");

    s.File(std::string("sys/devices/") + kEmmc + "/cid", std::string(kEmmcCid) + "\n");
    s.File(std::string("sys/devices/") + kEmmc + "/type", "MMC\n");
    s.File(std::string("sys/devices/") + kEmmc + "/name", "8GTF4R\n");
    s.Disk("mmcblk1", kEmmc, "179:8", 15269888, false);
    // Shares the device folder of mmcblk1, and with it cid, type and name. If it were not left
    // out, the eMMC would show up twice.
    s.Disk("mmcblk1boot0", kEmmc, "179:16", 8192, false);

    s.File(std::string("sys/devices/") + kSsd + "/vendor", "ATA     \n");
    s.File(std::string("sys/devices/") + kSsd + "/model", "Samsung SSD 860 \n");
    s.Disk("sda", kSsd, "8:0", 500118192, false);
    s.Partition("sda", "sda1", "8:1");
    s.Partition("sda", "sda2", "8:2");

    s.File(std::string("sys/devices/") + kHdd + "/vendor", "ATA\n");
    s.File(std::string("sys/devices/") + kHdd + "/model", "WDC WD10EZEX\n");
    s.Disk("sdd", kHdd, "8:48", 1953525168, false);

    // Gets no vendor or model file in sysfs. The record below is found by the disk's number, so
    // "b8:64" must agree with the "8:64" given here; the underscore in its model is expected back
    // as a space.
    s.Disk("sde", kStick, "8:64", 15633408, true);
    s.File("run/udev/data/b8:64",
           "S:disk/by-id/usb-SanDisk_Cruzer_Blade\nE:ID_BUS=usb\nE:ID_VENDOR=SanDisk\n"
           "E:ID_MODEL=Cruzer_Blade\nE:ID_SERIAL_SHORT=4C530001230915112474\nG:systemd\n");

    s.VirtualDisk("loop0", "7:0", 204800);
    s.File(std::string("sys/devices/") + kOptical + "/model", "DVD-RW\n");
    // Removable and with a size, so those two attributes would let it pass for a reader with a
    // card; it has to be left out on other grounds.
    s.Disk("sr0", kOptical, "11:0", 2097152, true);
}

// Root on sda2, the EFI partition, the card's partition at two places and
// once more on top of itself (by its number), the stick by its source only (btrfs has its own number), a
// loop device and a file system of no device.
const char kBenchMounts[] =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "25 22 8:1 / /boot/efi rw,relatime shared:2 - vfat /dev/sda1 rw\n"
    "40 22 8:17 / /media/user/CARD\\040SD rw,nosuid,nodev,relatime shared:30 - vfat /dev/sdb1 rw\n"
    "41 22 0:45 / /media/user/stick rw,relatime shared:31 - btrfs /dev/sde rw,space_cache=v2\n"
    "42 22 7:0 / /mnt/loop rw - ext4 /dev/loop0 rw\n"
    "43 22 8:17 / /srv/card rw shared:30 - vfat /dev/sdb1 rw\n"
    "45 40 8:17 / /media/user/CARD\\040SD rw - vfat /dev/sdb1 rw\n"
    "44 22 0:30 / /proc rw,nosuid - proc proc rw\n";

// What the discovery must find for one disk, and the status text `list` gives it. `sectors` are of
// 512 bytes, and an empty `identity` means that none is known.
struct Expected {
    const char* device;
    uint64_t sectors;
    CardBus bus;
    const char* model;
    bool removable, media;
    std::vector<std::string> mounts;
    std::string identity;
    bool system;
    const char* status;
};

// One expectation for both sources of mounts and for the printed table. The rows are ordered by
// device name and compared by position, so the discovery must not return directory order. The
// card's mount at "CARD\040SD" appears once, with a real space, though kBenchMounts has it twice.
const std::vector<Expected>& BenchReaders() {
    static const std::vector<Expected> readers = {
        {"/dev/mmcblk0", 62521344, CardBus::kSdHost, "SD SD32G", true, true, {}, std::string("cid:") + kSdCid,
         false, "offered"},
        {"/dev/mmcblk1", 15269888, CardBus::kSdHost, "MMC 8GTF4R", false, true, {},
         std::string("cid:") + kEmmcCid, false, "fixed disk, not offered"},
        {"/dev/sda", 500118192, CardBus::kOther, "ATA Samsung SSD 860", false, true, {"/", "/boot/efi"}, "", true,
         "system disk, not offered"},
        {"/dev/sdb", 62333952, CardBus::kUsb, "Generic- SD/MMC", true, true, {"/media/user/CARD SD", "/srv/card"},
         "serial:20120501030900000", false, "offered, mounted"},
        {"/dev/sdc", 0, CardBus::kUsb, "Generic- Micro SD/M2", true, false, {}, "serial:20120501030900000", false,
         "offered, no card"},
        {"/dev/sdd", 1953525168, CardBus::kOther, "ATA WDC WD10EZEX", false, true, {}, "", false,
         "fixed disk, not offered"},
        {"/dev/sde", 15633408, CardBus::kUsb, "SanDisk Cruzer Blade", true, true, {"/media/user/stick"},
         "serial:4C530001230915112474", false, "offered, mounted"},
    };
    return readers;
}

void ExpectReaders(const std::vector<CardReader>& found, const std::vector<Expected>& want) {
    // Guards the indexing below. A fatal assertion leaves just this helper; the calling test goes
    // on.
    ASSERT_EQ(found.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const CardReader& r = found[i];
        const Expected& w = want[i];
        EXPECT_EQ(r.device, w.device);
        EXPECT_EQ(r.size, w.sectors * 512) << w.device;
        EXPECT_EQ(r.bus, w.bus) << w.device;
        EXPECT_EQ(r.model, w.model) << w.device;
        EXPECT_EQ(r.removable, w.removable) << w.device;
        EXPECT_EQ(r.mediaPresent, w.media) << w.device;
        EXPECT_EQ(r.mountPoints, w.mounts) << w.device;
        EXPECT_EQ(r.identity, w.identity) << w.device;
        EXPECT_EQ(r.systemDisk, w.system) << w.device;
        EXPECT_EQ(cli::ReaderStatus(r), w.status) << w.device;
    }
}

// Every disk that could hold a card, the loop device, the optical drive and
// the eMMC's boot area left out; partitions count for their disk.
TEST(CardReaders, FindsTheBenchsReadersOnAFakeSysfs) {
    FakeSystem s;
    BuildBench(s);
    s.Mountinfo(kBenchMounts);
    ExpectReaders(FindCardReaders(s.roots()), BenchReaders());
}

// Without mountinfo the mounts come from /proc/self/mounts, by source.
TEST(CardReaders, ReadsProcMountsWhenThereIsNoMountinfo) {
    FakeSystem s;
    BuildBench(s);
    // These lines carry no device numbers, so a partition is matched by its /dev name. They
    // describe the same mounts of the readers as kBenchMounts, which is why the same expectation
    // serves.
    s.Mounts("/dev/sda2 / ext4 rw 0 0\n/dev/sda1 /boot/efi vfat rw 0 0\n"
             "/dev/sdb1 /media/user/CARD\\040SD vfat rw 0 0\n/dev/sdb1 /srv/card vfat rw 0 0\n"
             "/dev/sde /media/user/stick btrfs rw 0 0\nproc /proc proc rw 0 0\n");
    ExpectReaders(FindCardReaders(s.roots()), BenchReaders());
}

// The disk that holds the root file system, however it is mounted.
TEST(CardReaders, TheDiskOfTheRootFileSystemIsTheSystemDisk) {
    struct Case {
        const char* layout;
        const char* rootMount;  // a mountinfo line
        const char* systemDisk;  // null: none
    };
    // The number in the third field settles the plain cases. Btrfs has 0:31, which belongs to no
    // disk here, so its source /dev/sda2 must be used; 254:0 is dm-0, which has to be traced to
    // the disk beneath it. The overlay matches neither way and must mark nothing.
    const Case cases[] = {
        {"on a partition", "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n", "/dev/sda"},
        {"on the whole disk", "22 1 8:0 / / rw - ext4 /dev/sda rw\n", "/dev/sda"},
        {"btrfs, known by its source", "22 1 0:31 /@ / rw - btrfs /dev/sda2 rw\n", "/dev/sda"},
        {"device-mapper on a partition", "22 1 254:0 / / rw - ext4 /dev/mapper/root rw\n", "/dev/sda"},
        {"booted from the USB card", "22 1 8:17 / / rw - ext4 /dev/sdb1 rw\n", "/dev/sdb"},
        {"an overlay of no disk", "22 1 0:50 / / rw - overlay overlay rw\n", nullptr},
    };
    for (const Case& c : cases) {
        FakeSystem s;
        BuildBench(s);
        // Present in every case, also where the root is elsewhere: merely lying under a
        // device-mapper disk must not make sda the system disk.
        s.VirtualDisk("dm-0", "254:0", 400000000);
        // The slave's number is the one BuildBench gave sda2, so the way from the root goes dm-0,
        // sda2, sda.
        s.File("sys/devices/virtual/block/dm-0/slaves/sda2/dev", "8:2\n");
        s.Mountinfo(c.rootMount);
        std::vector<std::string> system;
        for (const CardReader& r : FindCardReaders(s.roots())) {
            if (!r.systemDisk) continue;
            system.push_back(r.device);
            // Matters most for the USB case: sdb is removable and holds a card, and still must not
            // be offered while the system runs from it.
            EXPECT_FALSE(r.offered()) << c.layout;
        }
        // The whole list is compared, so a second disk marked by mistake fails as well as a
        // missing one.
        EXPECT_EQ(system, c.systemDisk != nullptr ? std::vector<std::string>{c.systemDisk}
                                                  : std::vector<std::string>{})
            << c.layout;
    }
}

// A burn's target names its reader by the device or one of its partitions;
// a card image file has none.
TEST(CardReaders, FindsTheReaderOfATarget) {
    FakeSystem s;
    BuildBench(s);
    s.Mountinfo(kBenchMounts);
    TempFolder folder;
    const std::string image = folder.File("card.img");
    ASSERT_TRUE(MakeCard(image, 4096));
    struct Case {
        std::string target;
        const char* device;  // null: no reader
        std::string identity;
    };
    // A partition answers with its whole disk, sdb1 with sdb and mmcblk0p1 with mmcblk0, whose
    // names add the partition in different ways. loop0 exists on the fake system but is no reader,
    // sdz does not exist, and "E:" is a drive letter without meaning here.
    const Case cases[] = {
        {"/dev/sdb", "/dev/sdb", "serial:20120501030900000"},
        {"/dev/sdb1", "/dev/sdb", "serial:20120501030900000"},
        {"/dev/mmcblk0p1", "/dev/mmcblk0", std::string("cid:") + kSdCid},
        {"/dev/sdz", nullptr, ""},
        {"/dev/loop0", nullptr, ""},
        {image, nullptr, ""},
        {"E:", nullptr, ""},
    };
    for (const Case& c : cases) {
        CardReader r;
        EXPECT_EQ(FindCardReaderOf(c.target, &r, s.roots()), c.device != nullptr) << c.target;
        // Without a reader just the returned false counts; what `r` holds then is not checked.
        if (c.device == nullptr) continue;
        EXPECT_EQ(r.device, c.device) << c.target;
        EXPECT_EQ(r.identity, c.identity) << c.target;
    }
}

// One line per reader under the header, the device first and the status last.
TEST(ListReport, ShowsEveryReaderOnItsLine) {
    FakeSystem s;
    BuildBench(s);
    s.Mountinfo(kBenchMounts);
    const std::vector<std::string> lines = Lines(cli::CardReaderTable(FindCardReaders(s.roots())));
    const std::vector<Expected>& want = BenchReaders();
    ASSERT_EQ(lines.size(), want.size() + 1);
    EXPECT_EQ(lines[0].compare(0, 6, "DEVICE"), 0) << lines[0];
    // The rows are read at the header's column, so this also checks that the identities line up
    // under their heading.
    const size_t identityColumn = lines[0].find("IDENTITY");
    for (size_t i = 0; i < want.size(); ++i) {
        const std::string& line = lines[i + 1];
        // The space after the name is part of the comparison, so a longer name such as /dev/sdb1
        // would not pass for /dev/sdb.
        EXPECT_EQ(line.compare(0, std::string(want[i].device).size() + 1, std::string(want[i].device) + " "), 0)
            << line;
        const std::string status = want[i].status;
        // The status must end the line, with no padding after it.
        EXPECT_EQ(line.substr(line.size() - status.size()), status) << line;
        // An unknown identity prints as "-", so one character is compared then; otherwise as many
        // as the identity has, which also shows that it is not cut short.
        EXPECT_EQ(line.substr(identityColumn, want[i].identity.empty() ? 1 : want[i].identity.size()),
                  want[i].identity.empty() ? "-" : want[i].identity)
            << line;
        EXPECT_TRUE(Contains(line, cli::SizeText(want[i].sectors * 512))) << line;
        EXPECT_TRUE(Contains(line, want[i].model)) << line;
    }
}
#endif

}  // namespace
}  // namespace varnel::host::test
