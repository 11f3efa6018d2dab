// The files of the station's page (host/cli/page/), built into the program
// so that it needs nothing beside it and nothing from outside.
#pragma once

#include <cstddef>
#include <string>

namespace varnel::host::cli {

struct PageFile {
    const char* path;  // "/", "/page.js", "/page.css"
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

// The file served at `path`; null for none.
const PageFile* FindPageFile(const std::string& path);

}  // namespace varnel::host::cli
