// How the OS layer's implementation files put the system's text for a
// failure into an error (used inside host/os only).
#pragma once

#include <cstring>
#include <string>

namespace varnel::host {

// `*error` = `text`, when `error` is given.
inline void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

#if !defined(_WIN32)
// `what`, a colon and the system's text for `err`.
inline std::string ErrnoText(const std::string& what, int err) { return what + ": " + strerror(err); }
#else
// The system's text for `code` (a GetLastError code), without the line
// break it ends with.
std::string SystemText(unsigned long code);
// `*error` = the system's text for GetLastError, when `error` is given.
void SetLastErrorText(std::string* error);
#endif

}  // namespace varnel::host
