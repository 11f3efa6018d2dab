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

#include "session/burn_work.h"

namespace varnel::host {

// Results of RunBurn besides 0; the plug-in's own code is in BurnResult.
constexpr int kSessionOk = 0;
constexpr int kSessionErrImage = 1;      // the firmware is missing or damaged
constexpr int kSessionErrTarget = 2;     // the card target is missing or refused
constexpr int kSessionErrWorkspace = 3;  // the private folder cannot be made or filled
constexpr int kSessionErrPlugin = 4;     // the plug-in cannot be loaded
constexpr int kSessionErrBurn = 5;       // the burn ran and failed: see burnCode
constexpr int kSessionErrWindow = 6;     // the host window cannot be made
constexpr int kSessionErrRequest = 7;    // a path of the request is too long for the burn
constexpr int kSessionErrStopped = 8;    // a stop request ended the burn: see BurnResult
constexpr int kSessionErrVerify = 9;     // the burn ran, and the card does not hold what it wrote

// What varnel-burn's command line asks for; the error of kSessionErrRequest
// names the option the path came from.
struct BurnRequest {
    std::string image;       // --image
    std::string card;        // --card
    int writeMode = 1;       // --mode
    std::string dataDir;     // --data-dir; empty: thisdata.fex comes from the firmware
    std::string pluginPath;  // --plugin; empty: beside the program
    bool force = false;      // --force: a partition or a fixed disk is burned too
    bool sparseAsStored = false;  // --sparse-as-stored: write mode 1 may write a sparse item as stored
    bool verify = false;          // read the card back after the burn and compare it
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
    std::string error;    // the host's own reason when the session failed, or what the read-back found
    std::string finalLine;  // the last line in messageText
    // Of a burn a stop request ended (kSessionErrStopped): whether any of it
    // reached the card, and so whether the card is left incomplete; the index
    // record sectors of an incomplete card are zeroed, so that no record of
    // an earlier burn stays behind to vouch for it.
    bool cardWritten = false;
    bool recordCleared = false;
    bool pluginRan = false;  // BurnEntry was called
    // The firmware (or the data file of --data-dir) the burn read by its
    // path was no longer the file checked when the burn ended: the burn
    // failed with kSessionErrImage and the card's index record is cleared.
    bool firmwareChanged = false;
};

// The burn's code page: the plug-in chooses its texts by it.
uint32_t BurnCodePage();

[[nodiscard]] int RunBurn(const BurnRequest& request, const BurnListener& listener,
                          BurnResult* result);

}  // namespace varnel::host
