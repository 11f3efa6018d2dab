#include "base/files.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "base/message_table.h"
#include "util/text.h"

namespace varnel {

uint64_t GetFileSize64(const char* path) {
    if (path == nullptr) return 0;
    const platform::Calls& os = platform::Os();
    platform::FileHandle file = os.openFileRead(path);
    if (file == nullptr) return 0;
    uint64_t size = 0;
    if (!os.fileSize(file, &size)) size = 0;
    os.closeFile(file);
    return size;
}

int CheckFileExists(const char* path) {
    if (path == nullptr) return kErrFileNullPath;
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return kErrFileCannotOpen;
    std::fclose(file);
    return 0;
}

bool SiblingPath(const char* path, const char* name, char* out, unsigned size) {
    // The separator is searched character by character: a trail byte of a
    // double-byte character may have the separator's value.
    const char* last = nullptr;
    const uint32_t codePage = ActiveCodePage();
    for (const char* p = path; *p != '\0'; p += text::CharLength(codePage, p)) {
        if (*p == platform::PathSeparator()) last = p;
    }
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
