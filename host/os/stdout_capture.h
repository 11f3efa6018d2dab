// The plug-in's layers write to the process's standard output (the boot
// patch prints "input size = N", as the vendor's host expects): while they
// run, what reaches descriptor 1 is caught and handed on as debug lines, and
// the host's own lines go to a copy of what descriptor 1 was as the capture
// began (the real standard output, or standard error where the station's
// --events mode pointed it there), which descriptor 1 becomes again after.
#pragma once

#include <functional>
#include <string>

namespace varnel::host {

// Keeps a copy of the real standard output, once, before anything is caught
// (main does it at start). Without it each capture keeps a copy of what
// descriptor 1 is as it begins, for as long as it lasts.
void KeepHostStdout();

// Where the caught lines go, each without its line break; null drops them.
// The command sets it (its console's debug lines, shown with --verbose).
void SetCaughtOutputSink(std::function<void(const std::string& line)> sink);

// Writes to that copy of standard output while a capture is on and returns
// true, *ok telling whether it took all the bytes; false (nothing written)
// when no capture is on, and the caller writes as it always does.
bool WriteHostStdout(const std::string& bytes, bool* ok);

// While it lives, what is written to descriptor 1 (and, on Windows, to the
// standard output handle) goes to the sink; captures nest, the outermost
// redirects. The C runtime's buffer of stdout is flushed at both ends.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
};

namespace stdout_capture_os {
// The system's part (stdout_capture_posix.cpp, stdout_capture_win32.cpp).
bool Keep();                                    // duplicates descriptor 1 aside
void Release();                                 // closes that copy
bool WriteKept(const std::string& bytes);       // to the copy kept aside
bool Redirect();                                // descriptor 1 into a new pipe
void Restore();                                 // descriptor 1 back to the copy
// Reads what is in the pipe now into *bytes; false once nothing more can come
// (after Restore, when the pipe is empty).
bool ReadPipe(std::string* bytes, bool restored);
}  // namespace stdout_capture_os

}  // namespace varnel::host
