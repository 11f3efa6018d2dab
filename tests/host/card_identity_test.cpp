// The card reported is the card written: a card image file removed, or
// replaced by another file moved to its name, while the burn runs fails the
// burn with its own reason, and the file at the name is left as it was. The
// comparison of what was held with what the target names at the end, table
// by table. What is read as a file is one (a pipe or a folder is refused
// without waiting on it), a card named through a link is held by what the
// link leads to, and the flush lock files lie where only this user writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "burn/card_magic_format.h"
#include "cli_runner.h"
#include "firmware/sample_firmware.h"
#include "host_fixtures.h"
#include "os/card_targets.h"
#include "os/files.h"
#include "os/flush_locks.h"
#include "services/disk_service.h"
#include "session/burn_session.h"
#include "session/card_verify.h"

namespace varnel::host::test {
namespace {

FileIdentity Id(uint64_t volume, uint64_t index) {
    FileIdentity identity;
    identity.volume = volume;
    identity.index = index;
    return identity;
}

CardMark Mark(FileIdentity identity, uint64_t device = 0, uint64_t medium = 0, bool gone = false) {
    CardMark mark;
    mark.identity = identity;
    mark.device = device;
    mark.medium = medium;
    mark.gone = gone;
    return mark;
}

TEST(CardMarks, TellTheHeldCardFromWhatTheTargetNamesNow) {
    const CardMark file = Mark(Id(2049, 77));
    const CardMark device = Mark(Id(~uint64_t{0}, 0x801), 0x801, 40);
    const CardMark loop = Mark(Id(2049, 99), 0x700, 12);  // by its backing file
    struct Case {
        const char* what;
        CardMark held, heldNow;
        bool named;
        CardMark targetNow;
        CardChange expected;
    };
    const Case cases[] = {
        {"the same file", file, file, true, file, CardChange::kSame},
        {"a file removed", file, file, false, CardMark(), CardChange::kRemoved},
        {"a file removed, its last name gone", file, Mark(Id(2049, 77), 0, 0, true), false, CardMark(),
         CardChange::kRemoved},
        {"another file moved to its name", file, Mark(Id(2049, 77), 0, 0, true), true, Mark(Id(2049, 78)),
         CardChange::kReplaced},
        {"another file at its name, the card linked elsewhere", file, file, true, Mark(Id(2049, 78)),
         CardChange::kReplaced},
        {"the same device and medium", device, device, true, device, CardChange::kSame},
        {"a device whose medium tells nothing", Mark(device.identity, 0x801), Mark(device.identity, 0x801),
         true, Mark(device.identity, 0x801), CardChange::kSame},
        {"another card put in the reader", device, device, true, Mark(device.identity, 0x801, 41),
         CardChange::kReplaced},
        {"the held handle sees another medium", device, Mark(device.identity, 0x801, 41), true, device,
         CardChange::kReplaced},
        {"another device at the name", device, device, true, Mark(Id(~uint64_t{0}, 0x811), 0x811, 40),
         CardChange::kReplaced},
        {"a device pulled", device, device, false, CardMark(), CardChange::kRemoved},
        {"a card gone from the held handle", device, Mark(device.identity, 0x801, 40, true), true, device,
         CardChange::kReplaced},
        {"the same loop device and file", loop, loop, true, loop, CardChange::kSame},
        {"a loop device set to another file", loop, loop, true, Mark(Id(2049, 100), 0x700, 13),
         CardChange::kReplaced},
        {"a loop device detached", loop, Mark(Id(~uint64_t{0}, 0x700), 0x700, 12, true), true,
         Mark(Id(~uint64_t{0}, 0x700), 0x700, 12, true), CardChange::kRemoved},
        {"a loop device detached and set to another file", loop,
         Mark(Id(~uint64_t{0}, 0x700), 0x700, 12, true), true, Mark(Id(2049, 100), 0x700, 13),
         CardChange::kReplaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CompareCardMarks(c.held, c.heldNow, c.named ? &c.targetNow : nullptr), c.expected);
    }
}

#if !defined(_WIN32)

constexpr char kLetter = 'V';

// Runs `act` once, on the first write of the burn's steps (when `during` is
// kWrites) or on the first read of the read-back after the burn.
enum class When { kWrites, kReadBack };

class ActOnce {
  public:
    ActOnce(When when, std::function<void()> act) : act_(std::move(act)) {
        if (when == When::kWrites) {
            SetTransferObserver([this](char, uint64_t written, uint64_t) {
                if (written > 0) Fire();
            });
        } else {
            SetCardReadObserver([this](uint64_t) { Fire(); });
        }
    }
    ~ActOnce() {
        SetTransferObserver(nullptr);
        SetCardReadObserver(nullptr);
    }
    bool fired() const { return done_; }

  private:
    void Fire() {
        if (!done_.exchange(true)) act_();
    }
    std::function<void()> act_;
    std::atomic<bool> done_{false};
};

bool AllZero(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return std::all_of(bytes.begin() + static_cast<ptrdiff_t>(from),
                       bytes.begin() + static_cast<ptrdiff_t>(to), [](uint8_t b) { return b == 0; });
}

TEST(CardGoneMidBurn, TheBurnFailsAndTheNameKeepsWhatIsThere) {
    struct Case {
        const char* what;
        int mode;
        When when;
        bool replaced;  // else removed
        bool keepLink;  // a second name keeps the written file, to look at it after
    };
    const Case cases[] = {
        {"removed while written, mode 1", 1, When::kWrites, false, true},
        {"removed while written, mode 2", 2, When::kWrites, false, false},
        {"replaced while written, mode 1", 1, When::kWrites, true, false},
        {"replaced while written, mode 2", 2, When::kWrites, true, true},
        {"removed while read back", 2, When::kReadBack, false, true},
        {"replaced while read back", 2, When::kReadBack, true, false},
    };
    TempFolder folder;
    const std::string firmware = folder.File("sample.tar");
    std::string error;
    ASSERT_TRUE(WriteSampleFirmware(firmware, &error)) << error;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string card = folder.File("card-" + std::to_string(n) + ".img");
        const std::string other = folder.File("other-" + std::to_string(n) + ".img");
        const std::string kept = folder.File("kept-" + std::to_string(n++) + ".img");
        ASSERT_TRUE(MakeCard(card, kSampleCardBytes));
        ASSERT_TRUE(MakeCard(other, kSampleCardBytes));
        if (c.keepLink) {
            ASSERT_EQ(link(card.c_str(), kept.c_str()), 0);
        }
        BurnRequest request;
        request.image = firmware;
        request.card = card;
        request.writeMode = c.mode;
        request.sparseAsStored = c.mode == 1;
        request.verify = c.mode == 2;
        request.pluginPath = VARNEL_PLUGIN_PATH;
        BurnResult result;
        ErrorKind session = ErrorKind::kNone;
        bool fired = false;
        {
            ActOnce act(c.when, [&] {
                if (c.replaced) {
                    EXPECT_EQ(rename(other.c_str(), card.c_str()), 0);
                } else {
                    EXPECT_EQ(unlink(card.c_str()), 0);
                }
            });
            session = RunBurn(request, BurnListener(), &result);
            fired = act.fired();
        }
        ASSERT_TRUE(fired) << "the burn never got to the moment";
        EXPECT_EQ(session, ErrorKind::kBurnFailed) << result.error.text;
        EXPECT_EQ(result.burnCode, kDiskErrCardGone);
        const std::string reason = c.replaced ? card + ": the card was replaced during the burn"
                                              : card + ": the card was removed during the burn";
        EXPECT_NE(result.error.text.find(reason), std::string::npos) << result.error.text;
        EXPECT_NE(result.error.text.find("the index record was cleared"), std::string::npos) << result.error.text;
        if (c.replaced) {
            const std::vector<uint8_t> there = ReadBytes(card);
            EXPECT_EQ(there.size(), kSampleCardBytes);
            EXPECT_TRUE(AllZero(there, 0, there.size())) << "the file moved to the name was written";
        } else {
            EXPECT_NE(access(card.c_str(), F_OK), 0) << "the burn made a file at the name";
        }
        if (c.keepLink) {
            // What the handle wrote carries no record that vouches for it.
            const std::vector<uint8_t> written = ReadBytes(kept);
            ASSERT_GE(written.size(), 16u * 512);
            EXPECT_TRUE(AllZero(written, magic::kRecordSector * 512,
                                (magic::kRecordSector + magic::kRecordSectors) * 512));
            EXPECT_FALSE(AllZero(written, 16 * 512, written.size())) << "the steps were not written";
        }
    }
}

// The same burn without anything done to the card ends well: the check
// finds no change where there is none.
TEST(CardGoneMidBurn, AnUntouchedCardBurnsOk) {
    TempFolder folder;
    const std::string firmware = folder.File("sample.tar");
    const std::string card = folder.File("card.img");
    std::string error;
    ASSERT_TRUE(WriteSampleFirmware(firmware, &error)) << error;
    ASSERT_TRUE(MakeCard(card, kSampleCardBytes));
    BurnRequest request;
    request.image = firmware;
    request.card = card;
    request.writeMode = 2;
    request.verify = true;
    request.pluginPath = VARNEL_PLUGIN_PATH;
    BurnResult result;
    EXPECT_EQ(RunBurn(request, BurnListener(), &result), ErrorKind::kNone) << result.error.text;
    std::string why;
    ASSERT_TRUE(HoldCardTarget(kLetter, card, CardRules(), &why)) << why;
    EXPECT_TRUE(HeldCardStillThere(kLetter, &why)) << why;
    ClearCardTargets();
}

// A card file cut short under the burn, its name and inode unchanged, lost
// what had been written past the cut: the writes after it grow the file
// again with a hole. The card is not the card the burn wrote, and no burn
// may say ok of it, whether the cut came while it was written, read back or
// at the end (the file cut to its own size is no change).
TEST(CardCutShortMidBurn, TheBurnFailsAndLeavesNoRecord) {
    struct Case {
        const char* what;
        int mode;
        bool verify;
        When when;
        uint64_t cutTo;
    };
    const Case cases[] = {
        {"cut to nothing while written, mode 1", 1, false, When::kWrites, 0},
        {"cut to a sector while written, mode 2", 2, false, When::kWrites, 512},
        {"cut to half while written, mode 2 --verify", 2, true, When::kWrites, kSampleCardBytes / 2},
        {"cut to half while read back", 2, true, When::kReadBack, kSampleCardBytes / 2},
        {"cut to nothing while read back, mode 1", 1, true, When::kReadBack, 0},
    };
    TempFolder folder;
    const std::string firmware = folder.File("sample.tar");
    std::string error;
    ASSERT_TRUE(WriteSampleFirmware(firmware, &error)) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string card = folder.File("cut.img");
        ASSERT_TRUE(MakeCard(card, kSampleCardBytes));
        BurnRequest request;
        request.image = firmware;
        request.card = card;
        request.writeMode = c.mode;
        request.sparseAsStored = c.mode == 1;
        request.verify = c.verify;
        request.pluginPath = VARNEL_PLUGIN_PATH;
        BurnResult result;
        ErrorKind session = ErrorKind::kNone;
        bool fired = false;
        {
            ActOnce act(c.when, [&] { EXPECT_EQ(truncate(card.c_str(), static_cast<off_t>(c.cutTo)), 0); });
            session = RunBurn(request, BurnListener(), &result);
            fired = act.fired();
        }
        ASSERT_TRUE(fired) << "the burn never got to the moment";
        EXPECT_NE(session, ErrorKind::kNone) << "a cut card was said to be burned";
        if (c.when == When::kWrites) {
            EXPECT_NE(result.error.text.find(card + ": the card was cut short during the burn ("), std::string::npos)
                << result.error.text;
        }
        const std::vector<uint8_t> there = ReadBytes(card);
        if (there.size() >= 16u * 512) {
            EXPECT_TRUE(AllZero(there, magic::kRecordSector * 512,
                                (magic::kRecordSector + magic::kRecordSectors) * 512))
                << "a record vouches for a cut card";
        }
    }
}

// A pipe, a character device or a folder given where a file is read is
// refused at once. A writer holds the pipe open, so that an open that waited
// would not hang the test but succeed, and the test would fail.
TEST(NotAFile, IsRefusedBeforeItIsRead) {
    TempFolder folder;
    const std::string pipe = folder.File("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    struct Case {
        const char* what;
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {"a pipe", pipe, pipe + ": is a pipe, not a file"},
        {"a folder", folder.dir(), folder.dir() + ": is a folder, not a file"},
        {"a character device", "/dev/null", "/dev/null: is a character device, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OsFile file;
        std::string error;
        EXPECT_FALSE(OpenForRead(c.path, &file, &error));
        EXPECT_EQ(error, c.says);
        EXPECT_FALSE(file.IsOpen());
        CloseFile(&file);
    }
    close(writer);
}

TEST_F(CliTest, APipeOrFolderAsTheFirmwareOrCardIsRefused) {
    const std::string pipe = folder_.File("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string card = NewCard("card.img");
    const std::string sub = folder_.File("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {"burn, a pipe as the firmware", {"burn", "--image", pipe, "--card", card}, 3,
         pipe + ": is a pipe, not a file"},
        {"burn, a folder as the firmware", {"burn", "--image", sub, "--card", card}, 3,
         sub + ": is a folder, not a firmware file"},
        {"burn, a pipe as the card", {"burn", "--image", firmware_, "--card", pipe}, 4,
         pipe + ": not a card image file or block device"},
        {"check, a pipe", {"check", pipe}, -1, pipe + ": is a pipe, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliStreams run = RunCliApart(c.args);
        if (c.exitCode >= 0) {
            EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        } else {
            EXPECT_NE(run.exitCode, 0) << run.out << run.err;
        }
        EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
        EXPECT_FALSE(Contains(run.out, "Start Burning")) << run.out;
    }
    EXPECT_TRUE(AllZero(ReadBytes(card), 0, kSampleCardBytes));
    close(writer);
}

// A card named through a link is resolved once, to what the link leads to
// then; a path without a link stays as given; a broken link is an error. An
// image file is never opened through a link in its last part.
TEST(CardPath, ALinkIsResolvedOnceAndNeverFollowedAtTheOpen) {
    TempFolder folder;
    const std::string card = folder.File("card.img");
    ASSERT_TRUE(MakeCard(card, 64 * 512));
    const std::string real = folder.File("real");
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_TRUE(MakeCard(real + "/inner.img", 64 * 512));
    ASSERT_EQ(symlink(card.c_str(), folder.File("link.img").c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), folder.File("folder-link").c_str()), 0);
    ASSERT_EQ(symlink(folder.File("nothing").c_str(), folder.File("broken.img").c_str()), 0);
    char resolvedCard[PATH_MAX], resolvedInner[PATH_MAX];
    ASSERT_NE(realpath(card.c_str(), resolvedCard), nullptr);
    ASSERT_NE(realpath((real + "/inner.img").c_str(), resolvedInner), nullptr);
    struct Case {
        const char* what;
        std::string given;
        bool ok;
        std::string resolved;
    };
    const Case cases[] = {
        {"no link", card, true, card},
        {"a link to the file", folder.File("link.img"), true, resolvedCard},
        {"a link on the way", folder.File("folder-link") + "/inner.img", true, resolvedInner},
        {"a missing file", folder.File("missing.img"), true, folder.File("missing.img")},
        {"a broken link", folder.File("broken.img"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string resolved, error;
        EXPECT_EQ(ResolveCardPath(c.given, &resolved, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(resolved, c.resolved);
        } else {
            EXPECT_NE(error.find("broken.img"), std::string::npos) << error;
        }
    }
    OsFile file;
    std::string error;
    EXPECT_FALSE(OpenCardTarget(folder.File("link.img"), CardRules(), &file, &error));
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
    CloseFile(&file);
}

// burn resolves the link when it is given, and burns the file it led to.
TEST_F(CliTest, ACardNamedThroughALinkBurnsTheFileItLedTo) {
    const std::string card = NewCard("card.img");
    const std::string link = folder_.File("link.img");
    ASSERT_EQ(symlink(card.c_str(), link.c_str()), 0);
    const CliStreams burn = RunCliApart({"burn", "--sparse-as-stored", "--image", firmware_, "--card", link});
    EXPECT_EQ(burn.exitCode, 0) << burn.out << burn.err;
    ExpectBurnedCard(card, 1);
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
}

// The flush lock folder is used only when it is this user's and only this
// user may write it; a lock file is never opened through a link.
TEST(FlushLocks, OnlyAPrivateFolderAndNoLinkIsUsed) {
    TempFolder folder;
    const std::string base = folder.dir();
    std::string why;
    const std::string fresh = FlushLockFolderUnder(base, "fresh", &why);
    ASSERT_EQ(fresh, base + "/fresh") << why;
    struct stat info;
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ASSERT_EQ(mkdir((base + "/open").c_str(), 0700), 0);
    ASSERT_EQ(chmod((base + "/open").c_str(), 0777), 0);
    EXPECT_EQ(FlushLockFolderUnder(base, "open", &why), "");
    EXPECT_NE(why.find("can be written by other users"), std::string::npos) << why;

    ASSERT_EQ(mkdir((base + "/group").c_str(), 0770), 0);
    ASSERT_EQ(chmod((base + "/group").c_str(), 0770), 0);
    EXPECT_EQ(FlushLockFolderUnder(base, "group", &why), "");

    ASSERT_EQ(symlink(fresh.c_str(), (base + "/linked").c_str()), 0);
    EXPECT_EQ(FlushLockFolderUnder(base, "linked", &why), "");
    EXPECT_NE(why.find("is not a folder"), std::string::npos) << why;

    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((base + "/theirs").c_str(), 0700), 0);
        ASSERT_EQ(chown((base + "/theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(FlushLockFolderUnder(base, "theirs", &why), "");
        EXPECT_NE(why.find("belongs to user 65534"), std::string::npos) << why;
    }

    // A link planted where a lock file goes: not followed, nothing made.
    const std::string aim = folder.File("aim");
    ASSERT_EQ(symlink(aim.c_str(), (fresh + "/varnel-flush-7-0.lock").c_str()), 0);
    EXPECT_EQ(OpenFlushLockFile(fresh, "7-0", &why), -1);
    EXPECT_NE(access(aim.c_str(), F_OK), 0) << "the link was followed";

    const int fd = OpenFlushLockFile(fresh, "7-1", &why);
    ASSERT_GE(fd, 0) << why;
    ASSERT_EQ(fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    close(fd);
}

// The machine's lock folder: this user's, and the lock file of a disk in it.
TEST(FlushLocks, LockFilesLieInThisUsersFolder) {
    std::string why;
    const std::string folder = FlushLockFolder(&why);
    ASSERT_FALSE(folder.empty()) << why;
    if (geteuid() == 0) {
        EXPECT_EQ(folder, "/run/varnel");
    }
    struct stat info;
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 0077, 0u);
    const intptr_t lock = LockDiskFlushes("test-" + std::to_string(getpid()));
    ASSERT_NE(lock, -1);
    const std::string file = folder + "/varnel-flush-test-" + std::to_string(getpid()) + ".lock";
    ASSERT_EQ(lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    UnlockDiskFlushes(lock);
    unlink(file.c_str());
}

#endif  // !_WIN32

}  // namespace
}  // namespace varnel::host::test
