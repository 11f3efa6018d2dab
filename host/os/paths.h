// Paths: joining and splitting them, links on the way, the program's own
// folder, and the private temporary folders of a process (paths.cpp,
// paths_posix.cpp, paths_win32.cpp, private_folders_posix.cpp,
// private_folders_win32.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::host {

// The separator the plug-in splits host paths by; JoinPath uses it.
char HostPathSeparator();
std::string JoinPath(const std::string& dir, const std::string& name);
std::string DirectoryOf(const std::string& path);
// The last part of `path`, after its last separator: '/' and '\' on
// Windows, '/' alone on Linux (where '\' is a byte of a file's name). A
// burn records its firmware by this name and `history --firmware` finds it
// by this name of what it is given, so both always split alike.
std::string BaseName(const std::string& path);
std::string ExecutableDir();

// Whether `path` is itself a link (a symbolic link; on Windows a reparse
// point, a symbolic link or a junction), and what it holds: the link's own
// text on Linux, the path it leads to on Windows ("" where it leads nowhere).
bool IsLink(const std::string& path, std::string* target);
// The full path of what `path` names, every link on the way followed; false,
// with why, when it leads nowhere (a link to nothing).
bool ResolvedPath(const std::string& path, std::string* resolved, std::string* error);
// Whether the resolved path `path` is `folder` (also resolved) or lies
// inside it (without case on Windows).
bool PathInside(const std::string& folder, const std::string& path);

// The number of this process, for names that no other process picks.
uint32_t ProcessNumber();

// A new folder that only this process uses, and its removal with its files.
bool MakePrivateTempDir(std::string* dir, std::string* error);
void RemoveDirWithFiles(const std::string& dir, const std::vector<std::string>& names);
// Removes the private folders in the temporary folder whose process no
// longer runs (killed, or ended at once), of this user only, with the files
// in them; links are removed as links, never followed.
void RemoveStalePrivateTempDirs();
// The bytes this process may still write on the file system of `dir`.
bool FreeBytesAt(const std::string& dir, uint64_t* bytes);
// Whether the file system of `dir` keeps its files in memory (tmpfs, ramfs).
bool InMemoryFileSystem(const std::string& dir);

}  // namespace varnel::host
