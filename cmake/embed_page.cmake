# Writes the C++ source that holds the station's page (host/cli/page/) as
# byte arrays, for FindPageFile. Run by the build as
#   cmake -DOUT=file.cpp -DPAGE_DIR=dir -P embed_page.cmake
# whenever a file of the page changes.
set(entries
  "/|text/html|index.html"
  "/page.js|text/javascript|page.js"
  "/page.css|text/css|page.css")
set(arrays "")
set(table "")
set(n 0)
foreach(entry ${entries})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 url)
  list(GET fields 1 type)
  list(GET fields 2 name)
  file(READ "${PAGE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${n}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${url}\", \"${type}; charset=utf-8\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.new" "// Made by cmake/embed_page.cmake from host/cli/page/; do not edit.
#include <cstring>
#include \"cli/station_page.h\"

namespace varnel::host::cli {
namespace {
${arrays}
const PageFile kFiles[] = {
${table}};
}  // namespace

const PageFile* FindPageFile(const std::string& path) {
    const std::string p = path == \"/index.html\" ? std::string(\"/\") : path;
    for (const PageFile& f : kFiles) {
        if (p == f.path) return &f;
    }
    return nullptr;
}

}  // namespace varnel::host::cli
")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
