# Writes the C++ source of the host's Chinese texts (ChineseCatalog in
# host/texts/texts.h) from a gettext catalog. Run by the build as
#   cmake -DPO=zh_CN.po -DOUT=file.cpp -P po_catalog.cmake
# whenever the catalog changes. It reads what translators' tools write:
# comments, msgid and msgstr of one or more quoted pieces each, the header
# (msgid ""), which is left out, and entries marked fuzzy or left
# untranslated, which stay English. The pieces keep their C escapes (\n, \t,
# \", \\), which C++ reads alike.
file(READ "${PO}" content)
# CMake's lists split at ";" and keep "[...]" together: both stand in for
# themselves here and come back when written.
string(REPLACE ";" "@SEMICOLON@" content "${content}")
string(REPLACE "[" "@OPEN@" content "${content}")
string(REPLACE "]" "@CLOSE@" content "${content}")
string(REPLACE "\r" "" content "${content}")
string(REPLACE "\n" ";" lines "${content}")

set(entries "")
set(count 0)
set(id "")
set(str "")
set(field "")
set(fuzzy FALSE)
set(next_fuzzy FALSE)
macro(finish_entry)
  if(NOT id STREQUAL "" AND NOT id STREQUAL "\"\"" AND NOT fuzzy)
    string(REGEX REPLACE "\"\"" "" bare "${str}")
    if(NOT bare STREQUAL "")
      string(APPEND entries "    {${id},\n     ${str}},\n")
      math(EXPR count "${count} + 1")
    endif()
  endif()
  set(id "")
  set(str "")
  set(field "")
endmacro()

set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  string(STRIP "${line}" line)
  if(line MATCHES "^#,.*fuzzy")
    finish_entry()
    set(next_fuzzy TRUE)
  elseif(line STREQUAL "" OR line MATCHES "^#")
    if(NOT field STREQUAL "" AND line STREQUAL "")
      finish_entry()
    endif()
  elseif(line MATCHES "^msgctxt ")
    message(FATAL_ERROR "${PO}:${number}: msgctxt is not read here: give the text its own English words")
  elseif(line MATCHES "^msgid (\".*\")$")
    finish_entry()
    set(fuzzy ${next_fuzzy})
    set(next_fuzzy FALSE)
    set(id "${CMAKE_MATCH_1}")
    set(field id)
  elseif(line MATCHES "^msgstr (\".*\")$")
    set(str "${CMAKE_MATCH_1}")
    set(field str)
  elseif(line MATCHES "^\".*\"$" AND NOT field STREQUAL "")
    string(APPEND ${field} " ${line}")
  else()
    message(FATAL_ERROR "${PO}:${number}: not a line of a gettext catalog: ${line}")
  endif()
endforeach()
finish_entry()

string(REPLACE "@SEMICOLON@" ";" entries "${entries}")
string(REPLACE "@OPEN@" "[" entries "${entries}")
string(REPLACE "@CLOSE@" "]" entries "${entries}")
if(count EQUAL 0)
  set(entries "    {\"\", \"\"},\n")
endif()
get_filename_component(po_name "${PO}" NAME)
file(WRITE "${OUT}.new" "// Made by cmake/po_catalog.cmake from host/texts/${po_name}; do not edit.
#include \"texts/texts.h\"

namespace varnel::host {
namespace {
const CatalogEntry kEntries[] = {
${entries}};
}  // namespace

const CatalogEntry* ChineseCatalog(size_t* count) {
    *count = ${count};
    return kEntries;
}

}  // namespace varnel::host
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
