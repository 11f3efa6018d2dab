/*
 * Builds paths under the fixture directory and loads whole files in chunks.
 */
#include "support/fixture_files.h"

#include <cstdio>

namespace varnel::test {

std::string FixturePath(const char* name) { return std::string(VARNEL_FIXTURE_DIR "/") + name; }

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bytes->clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    // fread returns 0 at the end and on an error alike; ferror, asked before fclose, tells them
    // apart.
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

}  // namespace varnel::test
