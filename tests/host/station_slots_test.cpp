// The station's slots without the station: the kernel's uevent messages
// from their bytes, a slot's card from probe to probe, card image files as
// cards, the slots of a fake /sys as its cards come and go, and what the
// station's view shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "card_targets.h"
#include "cli/station_view.h"
#include "fake_system.h"
#include "host_fixtures.h"
#include "readers/station_slots.h"

namespace varnel::host::test {
namespace {

// Joins the fields as a uevent carries them, with a zero byte after each one, the last included:
// {"a", "b"} gives the four bytes a, 0, b, 0. The zero is added as a string of one character
// because appending the literal "\0" would add nothing.
std::string Message(const std::vector<std::string>& fields) {
    std::string bytes;
    for (const std::string& f : fields) bytes += f + std::string(1, '\0');
    return bytes;
}

// Header and DEVPATH are both built from this one path, so they agree except in the rows that make
// them differ on purpose.
const char kDevpath[] = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb";

TEST(Uevent, ReadsTheKernelsMessages) {
    const std::string path = kDevpath;
    // Where `parses` is false the columns after it are not looked at. An empty devname or devtype
    // means that the message has no such field. concernsCards needs both a block subsystem and one
    // of add, remove or change, so the header alone, which names no subsystem, parses but concerns
    // no card.
    const struct {
        std::vector<std::string> fields;
        bool parses;
        const char* action;
        const char* devname;
        const char* devtype;
        bool media;
        bool concernsCards;
    } cases[] = {
        {{"add@" + path, "ACTION=add", "DEVPATH=" + path, "SUBSYSTEM=block", "MAJOR=8", "MINOR=16", "DEVNAME=sdb",
          "DEVTYPE=disk", "SEQNUM=4121"},
         true, "add", "sdb", "disk", false, true},
        {{"change@" + path, "ACTION=change", "DEVPATH=" + path, "SUBSYSTEM=block", "DISK_MEDIA_CHANGE=1",
          "DEVNAME=sdb", "DEVTYPE=disk"},
         true, "change", "sdb", "disk", true, true},
        {{"remove@" + path + "/sdb1", "ACTION=remove", "DEVPATH=" + path + "/sdb1", "SUBSYSTEM=block",
          "DEVNAME=sdb1", "DEVTYPE=partition"},
         true, "remove", "sdb1", "partition", false, true},
        // Not of a block device, or no add, remove or change: no card came or went.
        {{"add@/devices/pci0000:00/0000:00:14.0/usb1/1-2", "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device"},
         true, "add", "", "usb_device", false, false},
        {{"bind@/devices/pci0000:00/0000:00:14.0/usb1/1-2", "ACTION=bind", "SUBSYSTEM=block"},
         true, "bind", "", "", false, false},
        // The header alone is enough.
        {{"remove@" + path}, true, "remove", "", "", false, false},
        // udev's own messages, and what is no uevent at all.
        {{"libudev", "\xfe\xed\xca\xfe"}, false, "", "", "", false, false},
        {{"add" + path, "SUBSYSTEM=block"}, false, "", "", "", false, false},
        {{"@" + path, "SUBSYSTEM=block"}, false, "", "", "", false, false},
        {{"add@", "SUBSYSTEM=block"}, false, "", "", "", false, false},
        {{"add@" + path, "ACTION=remove", "SUBSYSTEM=block"}, false, "", "", "", false, false},
        {{"add@" + path, "DEVPATH=/devices/other", "SUBSYSTEM=block"}, false, "", "", "", false, false},
    };
    for (const auto& c : cases) {
        const std::string bytes = Message(c.fields);
        // A new Uevent for each row, so that no devname or devtype of the row before can stand in
        // for a field this message lacks.
        Uevent e;
        // Fatal on a mismatch, since the checks below read fields that only a successful parse
        // fills.
        ASSERT_EQ(ParseUevent(bytes.data(), bytes.size(), &e), c.parses) << c.fields[0];
        if (!c.parses) continue;
        EXPECT_EQ(e.action, c.action);
        EXPECT_EQ(e.devname, c.devname);
        EXPECT_EQ(e.devtype, c.devtype);
        EXPECT_EQ(e.mediaChange, c.media);
        EXPECT_EQ(UeventConcernsCards(e), c.concernsCards) << c.fields[0];
    }
}

TEST(Uevent, RefusesAMessageCutShort) {
    const std::string bytes = Message({"add@" + std::string(kDevpath), "SUBSYSTEM=block", "DEVNAME=sdb"});
    Uevent e;
    // Tries every shorter length, from the empty message to the one that lacks just its last zero
    // byte; that one is refused too, though all its text is there.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        // A cut right behind a zero byte leaves complete fields, such as the header alone, which
        // rightly parses. The test for cut > 0 comes first because cut - 1 would wrap around at 0.
        if (cut > 0 && bytes[cut - 1] == '\0') continue;  // a message of fewer fields, whole
        EXPECT_FALSE(ParseUevent(bytes.data(), cut, &e)) << cut;
    }
    EXPECT_TRUE(ParseUevent(bytes.data(), bytes.size(), &e));
}

// A card that is present; a default SlotCard stands for an empty slot.
SlotCard Card(uint64_t size, const std::string& identity) { return {true, size, identity}; }

// A card is in after two probes that agree, pulled at the first that misses
// it, and a card swapped for another is pulled and then inserted.
TEST(SlotTracker, TakesACardOnceTwoProbesAgree) {
    const SlotCard none;
    // Both have the same size, so only the identity can tell the swap from a to b.
    const SlotCard a = Card(8 << 20, "cid:aa"), b = Card(8 << 20, "cid:bb");
    // The rows are one sequence fed to a single tracker, so each depends on those before it and
    // none can be moved alone. Until a card is in, two probes in a row must agree in size as well:
    // 8 MiB and then 4 MiB does not count, a second 4 MiB does. Once it is in, a new size with the
    // same identity changes nothing. In the last two rows the probe that pulls a is also the first
    // sighting of b, so one more b inserts it.
    const struct {
        SlotCard probe;
        SlotChange change;
        bool in;
    } steps[] = {
        {none, SlotChange::kNone, false},
        {a, SlotChange::kNone, false},
        {a, SlotChange::kInserted, true},
        {a, SlotChange::kNone, true},
        {Card(16 << 20, "cid:aa"), SlotChange::kNone, true},  // the same card, sized anew
        {none, SlotChange::kPulled, false},
        {a, SlotChange::kNone, false},
        {none, SlotChange::kNone, false},  // seen once only: never in
        {a, SlotChange::kNone, false},
        {Card(4 << 20, "cid:aa"), SlotChange::kNone, false},  // still growing: not yet
        {Card(4 << 20, "cid:aa"), SlotChange::kInserted, true},
        {b, SlotChange::kPulled, false},
        {b, SlotChange::kInserted, true},
    };
    SlotTracker tracker;
    int i = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(tracker.Observe(s.probe), s.change) << "step " << i;
        EXPECT_EQ(tracker.in(), s.in) << "step " << i;
        ++i;
    }
    EXPECT_EQ(tracker.card().identity, "cid:bb");
}

TEST(StationSlots, ListsAndIdentities) {
    // Empty entries are dropped wherever they stand, so a doubled or trailing comma makes no slot.
    EXPECT_EQ(SplitSlotList("a.img,,b.img,"), (std::vector<std::string>{"a.img", "b.img"}));
    EXPECT_TRUE(SplitSlotList("").empty());
    // The prefix tells what the identity belongs to: a cid or a file goes with the card, while a
    // reader's serial stays the same when the card in it is changed.
    EXPECT_TRUE(IdentityNamesCard("cid:035344534433324780a1b2c3d4e5f601"));
    EXPECT_TRUE(IdentityNamesCard("file:2049:1234"));
    EXPECT_FALSE(IdentityNamesCard("serial:20120501030900000")) << "a USB reader's serial is the reader's";
    EXPECT_FALSE(IdentityNamesCard(""));
    // The test makes no such file: a slot can be named before there is any card at its path.
    EXPECT_TRUE(SlotNamed("slot.img").imageFile);
#if defined(_WIN32)
    EXPECT_FALSE(SlotNamed("E:").imageFile);
#else
    EXPECT_FALSE(SlotNamed("/dev/sdb").imageFile);
#endif
}

// An image file is a card while it exists and is not empty; its identity
// stays with the file as it moves, and another file is another card.
TEST(StationSlots, AnImageFileIsACardWhileItHoldsBytes) {
    TempFolder folder;
    const std::string slot = folder.File("slot.img");
    const std::string shelf = folder.File("shelf.img");
    const std::string other = folder.File("other.img");
    EXPECT_FALSE(ProbeImageFile(slot).present);
    ASSERT_TRUE(MakeCard(slot, 0));
    EXPECT_FALSE(ProbeImageFile(slot).present) << "an empty file is no card yet";
    ASSERT_TRUE(MakeCard(slot, 4096));
    const SlotCard in = ProbeImageFile(slot);
    EXPECT_TRUE(in.present);
    EXPECT_EQ(in.size, 4096u);
    EXPECT_EQ(in.identity.compare(0, 5, "file:"), 0) << in.identity;
    EXPECT_FALSE(ProbeImageFile(folder.dir()).present) << "a folder is no card";

    ASSERT_EQ(std::rename(slot.c_str(), shelf.c_str()), 0);
    EXPECT_FALSE(ProbeImageFile(slot).present);
    EXPECT_EQ(ImageCardIdentity(shelf), in.identity);
    ASSERT_EQ(std::rename(shelf.c_str(), slot.c_str()), 0);
    EXPECT_EQ(ProbeImageFile(slot), in);
    ASSERT_TRUE(MakeCard(other, 4096));
    EXPECT_NE(ImageCardIdentity(other), in.identity);
    EXPECT_EQ(ImageCardIdentity(folder.File("missing.img")), "");

    const SlotProbe probe({{slot, true}, {other, true}, {shelf, true}}, nullptr);
    const std::vector<SlotCard> cards = probe.ProbeAll();
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_TRUE(cards[0].present);
    EXPECT_TRUE(cards[1].present);
    EXPECT_FALSE(cards[2].present);
}

// Slots resolved once at the start, told apart by what they are, and
// watched for a path that turns into something else.
// "LABEL=PATH": a label is the text before the first '=' when it holds no
// part of a path of its own.
TEST(StationSlots, TellsALabelFromAPath) {
    const struct {
        const char* entry;
        const char* label;
        const char* path;
    } cases[] = {
        {"1=/dev/disk/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-scsi-0:0:0:0", "1",
         "/dev/disk/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-scsi-0:0:0:0"},
        {"left=cards/a.img", "left", "cards/a.img"},
        {"top=a=b.img", "top", "a=b.img"},
        {"cards/a=b.img", "", "cards/a=b.img"},
        {"./a=b.img", "", "./a=b.img"},
        {"/dev/sdb", "", "/dev/sdb"},
        {"=a.img", "", "=a.img"},
        {"a=", "", "a="},
        {"E:=x", "", "E:=x"},
        {"2=E:", "2", "E:"},
    };
    for (const auto& c : cases) {
        std::string label = "?", path;
        SplitSlotLabel(c.entry, &label, &path);
        EXPECT_EQ(label, c.label) << c.entry;
        EXPECT_EQ(path, c.path) << c.entry;
    }
}

#if !defined(_WIN32)
// A stable name under /dev/disk/ is kept as given and followed at each look,
// so the slot goes with the port when udev turns the link to another device.
// udev makes none for loop devices here, so the test makes its own link,
// root's as udev's are.
TEST(StationSlots, FollowsADiskLinkAtEachLook) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and /dev/disk/ need root";
    TempFolder folder;
    CardTarget first, second;
    std::string why;
    if (!first.Make(folder, "a.img", 1 << 20, TargetKind::kLoopDevice, &why) ||
        !second.Make(folder, "b.img", 2 << 20, TargetKind::kLoopDevice, &why))
        GTEST_SKIP() << why;
    // The folders this test makes go again after it.
    std::vector<std::string> made;
    for (const char* dir : {"/dev/disk", "/dev/disk/by-path"}) {
        if (mkdir(dir, 0755) == 0) made.insert(made.begin(), dir);
    }
    const std::string link = "/dev/disk/by-path/varnel-test-" + std::to_string(getpid());
    ASSERT_EQ(symlink(first.path().c_str(), link.c_str()), 0) << link;

    StationSlot slot = SlotNamed(link);
    EXPECT_FALSE(slot.imageFile);
    std::string error;
    ASSERT_TRUE(ResolveSlot(&slot, &error)) << error;
    EXPECT_EQ(slot.target, link) << "kept as given";
    EXPECT_TRUE(IsSystemDiskLink(slot));
    EXPECT_EQ(SlotDeviceNow(slot), first.path());
    bool usage = true;
    EXPECT_TRUE(CheckDeviceSlot(slot, CardRules(), &why, &usage)) << why;
    EXPECT_EQ(SlotKey(slot), SlotKey(SlotNamed(first.path()))) << "the link and its device are one slot";
    SlotPathWatch watch(slot);
    EXPECT_EQ(watch.Changed(), "");
    EXPECT_EQ(ProbeSlot(slot, {}).size, 1u << 20) << "a loop device, which the discovery leaves out";

    // Another device in the port: the link leads there now, and so does the slot.
    ASSERT_EQ(std::remove(link.c_str()), 0);
    ASSERT_EQ(symlink(second.path().c_str(), link.c_str()), 0);
    EXPECT_EQ(SlotDeviceNow(slot), second.path());
    EXPECT_EQ(watch.Changed(), "") << "a device still, root's";
    EXPECT_EQ(ProbeSlot(slot, {}).size, 2u << 20);
    // The port empty: no link, no card, and a changed slot.
    ASSERT_EQ(std::remove(link.c_str()), 0);
    EXPECT_FALSE(ProbeSlot(slot, {}).present);
    EXPECT_NE(watch.Changed().find("missing"), std::string::npos) << watch.Changed();
    for (const std::string& dir : made) rmdir(dir.c_str());
}
#endif

TEST(StationSlots, ResolvedOnceAndWatched) {
    TempFolder folder;
    const std::string card = folder.File("card.img");
    ASSERT_TRUE(MakeCard(card, 4096));
    StationSlot slot = SlotNamed(card);
    std::string error;
    ASSERT_TRUE(ResolveSlot(&slot, &error)) << error;
    StationSlot same = SlotNamed(folder.dir() + "/./card.img");
    ASSERT_TRUE(ResolveSlot(&same, &error)) << error;
    EXPECT_EQ(SlotKey(same), SlotKey(slot));
    StationSlot missing = SlotNamed(folder.File("later.img"));
    ASSERT_TRUE(ResolveSlot(&missing, &error)) << "a slot's file need not be there yet: " << error;
    EXPECT_NE(SlotKey(missing), SlotKey(slot));
    StationSlot lost = SlotNamed(folder.dir() + "/none/card.img");
    EXPECT_FALSE(ResolveSlot(&lost, &error)) << "a folder that is not there";
    EXPECT_FALSE(error.empty());

    EXPECT_EQ(LookAtSlotPath(card).kind, SlotPathKind::kFile);
    EXPECT_EQ(LookAtSlotPath(folder.dir()).kind, SlotPathKind::kFolder);
    EXPECT_EQ(LookAtSlotPath(folder.File("nothing.img")).kind, SlotPathKind::kMissing);
    SlotPathWatch watch(slot);
    EXPECT_EQ(watch.Changed(), "") << "as it was";
#if !defined(_WIN32)
    const std::string link = folder.File("link.img");
    ASSERT_EQ(symlink(card.c_str(), link.c_str()), 0);
    EXPECT_EQ(LookAtSlotPath(link).kind, SlotPathKind::kLink);
    StationSlot linked = SlotNamed(link);
    ASSERT_TRUE(ResolveSlot(&linked, &error)) << "a link at the start is followed once: " << error;
    EXPECT_EQ(SlotKey(linked), SlotKey(slot));
    EXPECT_EQ(LookAtSlotPath(linked.target).kind, SlotPathKind::kFile) << linked.target;
    StationSlot dangling = SlotNamed(folder.File("dangling.img"));
    ASSERT_EQ(symlink(folder.File("gone.img").c_str(), dangling.target.c_str()), 0);
    EXPECT_FALSE(ResolveSlot(&dangling, &error)) << "a link that leads nowhere";
    EXPECT_NE(error.find("leads nowhere"), std::string::npos) << error;
    // The card turned into a link to the file it was, and into a folder.
    const std::string moved = folder.File("moved.img");
    ASSERT_EQ(std::rename(card.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), card.c_str()), 0);
    EXPECT_NE(watch.Changed().find("a symbolic link now, and was a file"), std::string::npos) << watch.Changed();
    ASSERT_EQ(std::remove(card.c_str()), 0);
    ASSERT_EQ(mkdir(card.c_str(), 0700), 0);
    EXPECT_NE(watch.Changed().find("a folder now"), std::string::npos) << watch.Changed();
    ASSERT_EQ(rmdir(card.c_str()), 0);
    ASSERT_EQ(mkfifo(card.c_str(), 0600), 0);
    EXPECT_NE(watch.Changed().find("neither a file nor a device"), std::string::npos) << watch.Changed();
    ASSERT_EQ(std::remove(card.c_str()), 0);
    ASSERT_EQ(std::rename(moved.c_str(), card.c_str()), 0);
    EXPECT_EQ(watch.Changed(), "") << "the file back";
    if (geteuid() == 0) {
        ASSERT_EQ(chown(card.c_str(), 4242, static_cast<gid_t>(-1)), 0);
        EXPECT_NE(watch.Changed().find("belongs to user 4242 now"), std::string::npos) << watch.Changed();
    }
    // A slot empty at the start: the first card's owner is the slot's.
    SlotPathWatch later(missing);
    ASSERT_TRUE(MakeCard(missing.target, 4096));
    EXPECT_EQ(later.Changed(), "");
    EXPECT_EQ(later.Changed(), "");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(missing.target.c_str(), 4243, static_cast<gid_t>(-1)), 0);
        EXPECT_NE(later.Changed().find("belongs to user 4243 now"), std::string::npos) << later.Changed();
    }
#endif
}

#if !defined(_WIN32)
// The devices of a fake /sys: a USB reader (sdb), a card on an SD host
// (mmcblk0, there only while the card is) and a fixed disk (sda).
const char kReader[] = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0";
const char kSdHost[] = "pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa";
const char kSsd[] = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";

TEST(StationSlots, FollowTheCardsOfASysfsTree) {
    FakeSystem sys;
    sys.File(std::string("sys/devices/") + kReader + "/model", "SD/MMC\n");
    sys.Disk("sdb", kReader, "8:16", 0, true);
    sys.File(std::string("sys/devices/") + kSsd + "/model", "SSD\n");
    sys.Disk("sda", kSsd, "8:0", 500118192, false);
    sys.File(std::string("sys/devices/") + kSdHost + "/type", "SD\n");
    sys.File(std::string("sys/devices/") + kSdHost + "/cid", "035344534433324780a1b2c3d4e5f601\n");
    sys.Disk("mmcblk0", kSdHost, "179:0", 62521344, false);

    const SystemRoots roots = sys.roots();
    const std::vector<StationSlot> slots = OfferedSlots(FindCardReaders(roots));
    ASSERT_EQ(slots.size(), 2u) << "the fixed disk is no slot";
    EXPECT_EQ(slots[0].target, "/dev/mmcblk0");
    EXPECT_EQ(slots[1].target, "/dev/sdb");
    EXPECT_FALSE(slots[0].imageFile);

    const SlotProbe probe(slots, [&] { return FindCardReaders(roots); });
    std::vector<SlotTracker> trackers(2);
    const auto observe = [&] {
        std::vector<SlotChange> changes;
        const std::vector<SlotCard> cards = probe.ProbeAll();
        for (size_t i = 0; i < cards.size(); ++i) changes.push_back(trackers[i].Observe(cards[i]));
        return changes;
    };
    using C = SlotChange;
    EXPECT_EQ(observe(), (std::vector<C>{C::kNone, C::kNone}));
    EXPECT_EQ(observe(), (std::vector<C>{C::kInserted, C::kNone})) << "the SD card was in from the start";
    EXPECT_EQ(trackers[0].card().identity, "cid:035344534433324780a1b2c3d4e5f601");
    EXPECT_EQ(trackers[0].card().size, 62521344ull * 512);

    // A card into the USB reader: its size is no longer 0.
    sys.File(std::string("sys/devices/") + kReader + "/block/sdb/size", "15523840\n");
    EXPECT_EQ(observe(), (std::vector<C>{C::kNone, C::kNone}));
    EXPECT_EQ(observe(), (std::vector<C>{C::kNone, C::kInserted}));
    EXPECT_EQ(trackers[1].card().identity, "") << "the reader has no serial here";

    // The SD card out: its block device goes.
    sys.Unlink("sys/block/mmcblk0");
    EXPECT_EQ(observe(), (std::vector<C>{C::kPulled, C::kNone}));
    sys.File(std::string("sys/devices/") + kReader + "/block/sdb/size", "0\n");
    EXPECT_EQ(observe(), (std::vector<C>{C::kNone, C::kPulled}));
}
#endif

// A console that collects what is written into `out`, at the time `*now`.
cli::ConsoleIo CollectingIo(std::string* out, const int64_t* now) {
    // Both pointers are kept in the lambdas, so the string and the time must outlive the returned
    // io. The clock reads `*now` at each call, which lets a test move time by hand without
    // waiting.
    cli::ConsoleIo io;
    io.write = [out](const std::string& text, bool) {
        *out += text;
        return true;
    };
    io.clock = [now] { return *now; };
    return io;
}

// The plain lines a log gets, one per change of state.
TEST(StationView, WritesAPlainLinePerChange) {
    std::string out;
    int64_t now = 0;
    const cli::ConsoleIo io = CollectingIo(&out, &now);
    // false means no terminal. Slots are counted from 0 in the calls and from 1 in the lines.
    cli::StationView view(io, false, {"a.img", "/dev/sdb"});
    using S = cli::SlotState;
    view.SetState(0, S::kChecking);
    // 0 bytes done leaves the slot at checking; only a count above 0 turns it to burning, and
    // further bytes add no line.
    view.Bytes(0, 0, 1000);
    view.Bytes(0, 10, 1000);  // the first bytes: the check is over
    view.Bytes(0, 500, 1000);
    view.SetState(0, S::kVerifying);
    view.SetState(0, S::kDone, "ok, verified from the card");
    view.SetState(1, S::kFailed, "b.img: too small");
    view.SetState(1, S::kFailed, "b.img: too small");  // no change, no line
    // The counts are good, failed, refused and remaining, in this order.
    view.SetCounts({1, 1, 0, 1});
    view.SetState(1, S::kPull, "refused: burned before");
    view.SetState(1, S::kEmpty);
    EXPECT_EQ(out,
              "slot 1 a.img: checking\n"
              "slot 1 a.img: burning\n"
              "slot 1 a.img: verifying\n"
              "slot 1 a.img: done, ok, verified from the card\n"
              "slot 2 /dev/sdb: failed: b.img: too small\n"
              "station: good 1, failed 1, refused 0, remaining 1\n"
              "slot 2 /dev/sdb: pull the card: refused: burned before\n"
              "slot 2 /dev/sdb: empty\n");
}

// On a terminal: the counts and a row per slot, drawn again in place.
TEST(StationView, DrawsARowPerSlotInPlace) {
    std::string out;
    int64_t now = 0;
    cli::ConsoleIo io = CollectingIo(&out, &now);
    io.looks.symbols = true;
    cli::StationView view(io, true, {"/work/cards/a-very-long-name-of-a-card.img", "/dev/sdb", "/dev/sdc"});
    using S = cli::SlotState;
    view.SetCounts({2, 1, 0, 3});
    view.SetState(0, S::kChecking);
    view.Bytes(0, 1, 1000);
    now = 1000;
    view.Bytes(0, 500, 1000);
    view.SetState(1, S::kDone, "ok");
    view.SetState(2, S::kFailed, "card.img: write-protected");
    const std::vector<std::string> frame = view.Frame();
    ASSERT_EQ(frame.size(), 4u);
    EXPECT_EQ(frame[0], "station  good 2, failed 1, refused 0, remaining 3");
    EXPECT_EQ(frame[1].compare(0, 3, "1  "), 0) << frame[1];
    EXPECT_NE(frame[1].find("...of-a-card.img \xE2\x96\xB8 burning"), std::string::npos) << frame[1];
    EXPECT_NE(frame[1].find("[#####.....]  50%"), std::string::npos) << frame[1];
    EXPECT_NE(frame[1].find("MB/s"), std::string::npos) << frame[1];
    EXPECT_NE(frame[1].find("left"), std::string::npos) << frame[1];
    EXPECT_NE(frame[2].find("\xE2\x9C\x94 done          ok; pull the card"), std::string::npos) << frame[2];
    EXPECT_NE(frame[3].find("\xE2\x9C\x98 failed        card.img: write-protected; pull the card"), std::string::npos)
        << frame[3];
    for (const std::string& line : frame) EXPECT_LE(cli::DisplayWidth(line), cli::kLineWidth) << line;

    EXPECT_EQ(out, "slot 3 /dev/sdc: failed: card.img: write-protected\n")
        << "a reason in full, above the rows, where the row has no room for it";
    out.clear();
    view.Refresh();
    EXPECT_EQ(out, frame[0] + "\n" + frame[1] + "\n" + frame[2] + "\n" + frame[3]);
    out.clear();
    view.Refresh();
    EXPECT_EQ(out, "") << "nothing changed, nothing drawn";
    view.Bytes(0, 600, 1000);
    now += cli::StationView::kRedrawMs - 1;
    view.Refresh();
    EXPECT_EQ(out, "") << "not drawn again so soon";
    now += 1;
    view.Refresh();
    EXPECT_EQ(out.compare(0, 8, "\r\x1b[3A\x1b[J"), 0) << "drawn in place of the last frame";
    out.clear();
    view.Note("a line of its own");
    EXPECT_NE(out.find("a line of its own\n"), std::string::npos);
    EXPECT_NE(out.find("station  good 2"), out.find("a line of its own")) << "the frame comes again below";
}

}  // namespace
}  // namespace varnel::host::test
