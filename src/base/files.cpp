/*
 * Opens, sizes and reads files through the platform calls, and builds the path of a neighbour of a
 * given file. InputFile owns one handle, null while nothing is open, and its size and read calls
 * test that handle first, so a failed open shows up as a false result later. The two checks by
 * path use a local InputFile, whose destructor closes the handle on each return.
 */
#include "base/files.h"

#include <cstring>

#include "base/message_table.h"
#include "util/text.h"

namespace varnel {

bool InputFile::Open(const char* path) {
    // Releasing the old handle first means that a null path leaves the object closed, not still on
    // the previous file.
    Close();
    if (path != nullptr) file_ = platform::Os().openFileRead(path);
    return file_ != nullptr;
}

bool InputFile::Size(uint64_t* size) const {
    return file_ != nullptr && platform::Os().fileSize(file_, size);
}

bool InputFile::ReadExactly(void* buffer, uint32_t count, uint32_t* got) {
    uint32_t arrived = 0;
    const bool ok = file_ != nullptr && platform::Os().readFile(file_, buffer, count, &arrived);
    if (got != nullptr) *got = arrived;
    return ok && arrived == count;
}

void InputFile::Close() {
    if (file_ != nullptr) platform::Os().closeFile(file_);
    file_ = nullptr;
}

uint64_t GetFileSize64(const char* path) {
    InputFile file(path);
    uint64_t size = 0;
    if (!file.Size(&size)) return 0;
    return size;
}

int CheckFileExists(const char* path) {
    if (path == nullptr) return kErrFileNullPath;
    InputFile file(path);
    return file.IsOpen() ? 0 : kErrFileCannotOpen;
}

bool SiblingPath(const char* path, const char* name, char* out, unsigned size) {
    // The separator is searched character by character: a trail byte of a
    // double-byte character may have the separator's value.
    const char* last = nullptr;
    const uint32_t codePage = ActiveCodePage();
    for (const char* p = path; *p != '\0'; p += text::CharLength(codePage, p)) {
        if (*p == platform::PathSeparator()) last = p;
    }
    // With '/' as separator, "a/b.img" keeps 2 bytes ("a/"), and the name "c" then needs 2 + 1 + 1
    // = 4 bytes with its terminator.
    size_t directory = last == nullptr ? 0 : static_cast<size_t>(last - path) + 1;
    size_t length = std::strlen(name);
    if (size == 0) return false;
    if (directory + length + 1 > size) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, path, directory);
    std::memcpy(out + directory, name, length + 1);
    return true;
}

}  // namespace varnel
