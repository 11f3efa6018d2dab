// The host's one error: what kind of failure it is, which gives the
// program's exit code (cli/commands.h, ExitCode), and its reason for the
// person at the bench. Every layer of the host fails with it; the command
// line adds its hints (the options to give), no layer below it names one.
// Header only, so that a reader built alone (the fuzz targets) has it too.
#pragma once

#include <string>
#include <utility>

namespace varnel::host {

enum class ErrorKind {
    kNone,
    kUsage,         // the request is wrong as given: an option, or a path too long for the burn
    kFirmware,      // the firmware or its data file is missing, damaged, or refused by the check
    kCardRefused,   // the card target (or an output file) is missing, refused or too small
    kBurnFailed,    // the burn ran and failed: the plug-in's or the disk service's code says why
    kVerifyFailed,  // the burn ran, and the card read back does not hold what it wrote
    kHost,          // the plug-in, the host's private folder, window or own writes failed
    kStopped,       // a stop request (Ctrl-C, SIGINT, SIGTERM) ended the work
    kNoRecord,      // the card holds no index record
    kMismatch,      // the card, its data or its record is not as the firmware burns it
    kUnchecked,     // the card's entries could not all be checked without the firmware
    kDeclined,      // the burn of the block devices was not confirmed
};

struct HostError {
    ErrorKind kind = ErrorKind::kNone;
    std::string text;
    // The failing part's own code, when it has one: the tar index's result
    // (kTarErr...), or the script manager's result of a refused script.
    int code = 0;

    bool failed() const { return kind != ErrorKind::kNone; }
};

// Sets `*error` and gives false, for `return Fail(...)` of a bool function.
inline bool Fail(HostError* error, ErrorKind kind, std::string text, int code = 0) {
    error->kind = kind;
    error->text = std::move(text);
    error->code = code;
    return false;
}

}  // namespace varnel::host
