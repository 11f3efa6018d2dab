// Windows: the private folders of a process, varnel-PID-N in the user's
// temporary folder (MakePrivateTempDir), and those of processes that are
// gone, left behind by a process that was ended outright.
#if defined(_WIN32)

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os/files.h"
#include "os/paths.h"

namespace varnel::host {
namespace {

// The process number of a folder named varnel-PID-N; 0 for any other name.
DWORD OwnerOf(const std::string& name) {
    const std::string lead = "varnel-";
    if (name.compare(0, lead.size(), lead) != 0) return 0;
    size_t at = lead.size();
    DWORD pid = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - lead.size() < 10) {
        pid = pid * 10 + static_cast<DWORD>(name[at] - '0');
        ++at;
    }
    if (at == lead.size() || at + 1 >= name.size() || name[at] != '-') return 0;
    for (size_t i = at + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
    }
    return pid;
}

// A process that cannot be looked at for want of rights runs.
bool Runs(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

// Removes the folder's files and the folder; a link (a reparse point) is
// removed as itself and never entered.
void RemoveFolderWithFiles(const std::string& dir) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(JoinPath(dir, "*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = JoinPath(dir, name);
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) RemoveDirectoryA(path.c_str());
            } else {
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}

}  // namespace

void RemoveStalePrivateTempDirs() {
    char base[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof(base), base);
    if (length == 0 || length >= sizeof(base)) return;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(JoinPath(base, "varnel-*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::string> stale;
    do {
        const DWORD pid = OwnerOf(found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || pid == 0 ||
            pid == GetCurrentProcessId() || Runs(pid))
            continue;
        stale.push_back(JoinPath(base, found.cFileName));
    } while (FindNextFileA(find, &found));
    FindClose(find);
    // The user's own temporary folder holds only the user's folders.
    for (const std::string& dir : stale) RemoveFolderWithFiles(dir);
}

bool MakePrivateTempDir(std::string* dir, std::string* error) {
    char base[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof(base), base);
    if (length == 0) {
        *error = LastErrorText("temporary folder");
        return false;
    }
    if (length >= sizeof(base)) {  // the length it would need; nothing was written
        *error = "temporary folder: its path has more than " + std::to_string(MAX_PATH) +
                 " characters";
        return false;
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        snprintf(name, sizeof(name), "varnel-%u-%u", static_cast<unsigned>(GetCurrentProcessId()),
                 static_cast<unsigned>((GetTickCount() + attempt * 7919u) & 0xFFFFFu));
        const std::string candidate = JoinPath(base, name);
        // CreateDirectory fails when the name exists, so the folder is ours alone.
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            *dir = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    *error = LastErrorText("temporary folder");
    return false;
}

void RemoveDirWithFiles(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) DeleteFileA(JoinPath(dir, name).c_str());
    RemoveDirectoryA(dir.c_str());
}

}  // namespace varnel::host

#endif  // _WIN32
