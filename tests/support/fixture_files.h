// Files that the build makes for the tests (see tests/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::test {

// Path of the build-time fixture `name`.
std::string FixturePath(const char* name);

// Reads the whole file at `path` into `bytes`; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes);

}  // namespace varnel::test
