// Windows side of the burn history's operating-system calls.
#if defined(_WIN32)

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "os/files.h"
#include "os/history_os.h"
#include "os/paths.h"

namespace varnel::host {
namespace {

// The creation time of a running process as text, or empty when it cannot be opened, cannot be
// queried or has ended.
std::string CreationTimeOf(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::string();
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    DWORD code = 0;
    std::string text;
    // A process object outlives its process while someone holds a handle to it, so opening it
    // proves nothing; the exit code tells whether it still runs.
    if (GetProcessTimes(process, &created, &exited, &kernel, &user) &&
        GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) {
        char buffer[32];
        // High half first, eight hex digits each, so the text is 16 characters long: high 1 and
        // low 2 give "0000000100000002".
        snprintf(buffer, sizeof(buffer), "%08lx%08lx", static_cast<unsigned long>(created.dwHighDateTime),
                 static_cast<unsigned long>(created.dwLowDateTime));
        text = buffer;
    }
    CloseHandle(process);
    return text;
}

}  // namespace

std::string DefaultHistoryPath(std::string* error) {
    char dir[MAX_PATH + 1] = {};
    const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", dir, sizeof(dir));
    // Zero means no value; when the buffer is too small the call returns the size it needs and
    // `dir` holds no usable path, hence the second test.
    if (n == 0 || n >= sizeof(dir)) {
        *error = "LOCALAPPDATA is not set";
        return std::string();
    }
    return JoinPath(JoinPath(dir, "varnel"), "history.sqlite3");
}

bool MakeFolders(const std::string& dir, std::string* error) {
    // Parents come first: "C:\a\b" is cut at 2 ("C:", skipped), at 4 ("C:\a") and at 6 (the whole
    // path). Both kinds of slash separate folders.
    for (size_t at = 0; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '\\' && dir[at] != '/') continue;
        const std::string path = dir.substr(0, at);
        // "C:" and "\\server" are no folders to make.
        if (path.empty() || (path.size() == 2 && path[1] == ':') || path.find_first_not_of("\\/") == std::string::npos)
            continue;
        if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            // Creating a folder that exists can fail with another error, such as access denied, so
            // a path that is already a folder is accepted whatever the error was.
            const DWORD attributes = GetFileAttributesA(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                *error = LastErrorText(path);
                return false;
            }
        }
    }
    // ERROR_ALREADY_EXISTS is also given for a plain file of that name, so the last path is
    // checked once more.
    const DWORD attributes = GetFileAttributesA(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = dir + ": not a folder";
        return false;
    }
    return true;
}

bool StampOf(const std::string& path, FileStamp* stamp, std::string* error) {
    char full[MAX_PATH + 1] = {};
    // Makes the path absolute against the current directory by its text alone; whether the file
    // exists shows only in the attributes call after it.
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (n == 0 || n >= sizeof(full) || !GetFileAttributesExA(full, GetFileExInfoStandard, &data)) {
        *error = LastErrorText(path);
        return false;
    }
    stamp->path = full;
    stamp->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    char modified[32];
    // The two halves of the write time, in the same fixed-width form as in CreationTimeOf.
    snprintf(modified, sizeof(modified), "%08lx%08lx",
             static_cast<unsigned long>(data.ftLastWriteTime.dwHighDateTime),
             static_cast<unsigned long>(data.ftLastWriteTime.dwLowDateTime));
    stamp->modified = modified;
    return true;
}

// The form is id, slash, creation time; ProcessTokenIsLive splits it at the first slash.
std::string ThisProcessToken() {
    const DWORD pid = GetCurrentProcessId();
    return std::to_string(pid) + "/" + CreationTimeOf(pid);
}

bool ProcessTokenIsLive(const std::string& token) {
    const size_t slash = token.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    char* end = nullptr;
    const unsigned long pid = strtoul(token.c_str(), &end, 10);
    // The digits must reach right up to the slash and the id must not be zero, so "12x/5" is
    // refused.
    if (end != token.c_str() + slash || pid == 0) return false;
    const std::string created = CreationTimeOf(static_cast<DWORD>(pid));
    // A later process with the same id has another creation time and does not match. An empty time
    // never counts as live, even for a token with nothing after its slash.
    return !created.empty() && created == token.substr(slash + 1);
}

}  // namespace varnel::host

#endif  // _WIN32
