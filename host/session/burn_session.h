// One burn of one card: checks the firmware and the target, checks the burn
// the firmware plans against the card (burn_check.h), extracts the script and
// its tables into a private folder, loads the plug-in, clears the card's index
// record, fills the burn context with the host's services and calls the burn
// entry; then, when asked, reads the card back and compares it with what the
// burn must have put there (card_verify.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "os/card_targets.h"
#include "os/host_error.h"
#include "session/burn_work.h"
#include "session/card_verify.h"
#include "session/decode_once.h"

namespace varnel::host {

// What varnel-burn's command line asks for; a path too long for the burn is
// the kind kUsage.
struct BurnRequest {
    std::string image;       // --image
    std::string card;        // --card
    int writeMode = 1;       // --mode
    std::string dataDir;     // --data-dir; empty: thisdata.fex comes from the firmware
    std::string pluginPath;  // --plugin; empty: beside the program
    CardRules cardRules;     // --force: a partition or a fixed disk is burned too
    bool sparseAsStored = false;  // --sparse-as-stored: write mode 1 may write a sparse item as stored
    bool verify = false;          // read the card back after the burn and compare it
    // With `verify`: read every byte back after the burn, not only what the
    // plug-in's own read-back did not compare as it passed (read_back_tap.h).
    bool verifyFull = false;
    // How the reasons of a failure name the firmware and the data folder
    // (the command line: by their options, "--image" and "--data-dir");
    // empty, by their paths alone.
    std::string imageOption, dataDirOption;
    std::string sparseHint;  // the check's (BurnCheckRequest)
    // Whether a compressed firmware's items are decoded once into the burn's
    // folder (decode_once.h).
    DecodeOnce decodeOnce = DecodeOnce::kWhenSlow;
};

// What the burn holds once the card is held, before anything is written:
// what its history row tells of the firmware and the card is taken from
// these, not from the paths, which may name other files by then.
struct HeldBurn {
    char driveLetter = 0;        // the card, held under it (HeldCardIdentity, HeldCardSize)
    std::string firmwareSha256;  // of the firmware file's bytes, from the check's pass over them
    uint64_t firmwareSize = 0;
};

// What the plug-in reports; texts are in the ANSI code page of the burn.
struct BurnListener {
    std::function<void(const std::string& line)> text;
    std::function<void(const std::string& line)> errorText;
    std::function<void(int progress)> progress;
    std::function<void(const std::string& line)> failed;  // the closing "Burn Failed" line
    // A box of the plug-in's code that the host runs itself before the burn
    // (the script reader's, the boot patch's); text and caption in the
    // burn's code page.
    std::function<void(const std::string& text, const std::string& caption)> box;
    // The burn was checked and will move this much, before anything is written.
    std::function<void(const BurnWork& work)> planned;
    // The burn ended well and the card is being read back (--verify).
    std::function<void()> verifying;
    // BurnEntry returned well and the card's final flush begins; `flushed`
    // once that flush ended well. They mark where the plug-in's own end (its
    // wait before the end notification) gives way to the host's.
    std::function<void()> flushing;
    std::function<void()> flushed;
    // The firmware and the card are held; only when it is set is the
    // firmware's SHA-256 computed, by the check's pass over the firmware
    // file (FirmwareImage::Open): of an uncompressed firmware that pass then
    // reads the whole file, of a compressed one it does anyway.
    std::function<void(const HeldBurn& held)> held;
    // How far that pass is, in bytes of the firmware file: the check's own
    // progress, before `planned`. From the thread that reads, one call at a time.
    std::function<void(uint64_t done, uint64_t total)> checking;
};

struct BurnResult {
    int burnCode = 0;     // BurnEntry's result, or the flush's error value
    // How the burn failed (kNone: it did not), with the host's own reason, or
    // what the read-back found.
    HostError error;
    std::string finalLine;  // the last line in messageText
    // Of a burn a stop request ended (kStopped): whether any of it
    // reached the card, and so whether the card is left incomplete; the index
    // record sectors of an incomplete card are zeroed, so that no record of
    // an earlier burn stays behind to vouch for it.
    bool cardWritten = false;
    bool recordCleared = false;
    bool pluginRan = false;  // BurnEntry was called
    // The firmware (or the data file of --data-dir) the burn read by its
    // path was no longer the file checked when the burn ended: the burn
    // failed with kFirmware and the card's index record is cleared.
    bool firmwareChanged = false;
    // The read-back ran (to its end or its first difference), and what it
    // compared as the plug-in read back and read from the card itself.
    bool verifyRan = false;
    VerifyReport verifyReport;
    // The read-back began while the plug-in waited at its end and its
    // result was kept (nothing was transferred after it began).
    bool verifiedEarly = false;
    // How a compressed firmware was read, for --verbose: decoded once into
    // the burn's folder, or why not (decode_once.h); empty for one that is not.
    std::string servedNote;
};

// The burn's code page: the plug-in chooses its texts by it.
uint32_t BurnCodePage();

// The kind of the burn's failure, as `result->error` holds it with its
// reason: kNone when the card was burned (and verified, when asked);
// kUsage for a path of the request too long for the burn; kFirmware for a
// firmware missing, damaged, refused by the check or changed during the
// burn; kCardRefused for a card target missing, refused or too small;
// kBurnFailed when the burn ran and failed (see burnCode); kVerifyFailed
// when the card read back does not hold what it wrote; kStopped when a stop
// request ended it; kHost when the private folder, the plug-in or the host
// window failed.
[[nodiscard]] ErrorKind RunBurn(const BurnRequest& request, const BurnListener& listener,
                                BurnResult* result);

}  // namespace varnel::host
