// The operating-system calls of the burn history: where its database lives
// by default, folders for it, a firmware file's stamp, and which process a
// burn under way belongs to. Each implementation file stands wholly under its
// own #if (history_os_posix.cpp, history_os_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace varnel::host {

// The history database of this user: $XDG_DATA_HOME/varnel/history.sqlite3,
// else ~/.local/share/varnel/history.sqlite3 (Linux), or
// %LOCALAPPDATA%\varnel\history.sqlite3 (Windows). Empty with `*error` set
// when the environment names no such folder.
std::string DefaultHistoryPath(std::string* error);

// Makes `dir` and every missing folder above it.
bool MakeFolders(const std::string& dir, std::string* error);

// What tells one version of a file from another without reading it: its
// absolute path, its size and its last modification time.
struct FileStamp {
    std::string path;
    uint64_t size = 0;
    std::string modified;  // an opaque token of the modification time
};
bool StampOf(const std::string& path, FileStamp* stamp, std::string* error);

// A token naming this process for as long as it runs: its id and its start
// time, so that a later process with the same id is not taken for it.
std::string ThisProcessToken();
// True while the process of `token` (from ThisProcessToken, maybe of another
// process on this machine) still runs.
bool ProcessTokenIsLive(const std::string& token);

}  // namespace varnel::host
