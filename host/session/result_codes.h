// What every code a burn can end with means, said for the people at the
// bench: the plug-in's result codes and the host's own (the disk service's
// error values). One table, read by `varnel-burn explain`, by the line that
// reports a failed burn, and mirrored in the README's "Result codes" section.
#pragma once

#include <cstddef>

namespace varnel::host {

enum class CodeSource {
    kPlugin,  // a result code of the plug-in (plugin/result_code_list.h)
    kHost,    // an error value of this host's disk service (disk_service.h)
};

struct ResultCode {
    int code;
    CodeSource source;
    // The constants that carry the code, separated by one space; a value
    // that two constants share names both, and its meaning covers both.
    const char* constants;
    // One line: what went wrong and what to do. No '|' and no line break.
    const char* meaning;
};

// The table, by ascending code, each code once.
struct ResultCodeTable {
    const ResultCode* entries;
    size_t count;
    const ResultCode* begin() const { return entries; }
    const ResultCode* end() const { return entries + count; }
};
ResultCodeTable ResultCodes();

// A constant that defines a code: every one of the plug-in's lists
// (plugin/result_code_list.h) and of the disk service's.
struct CodeConstant {
    int code;
    CodeSource source;
    const char* name;
};
struct CodeConstants {
    const CodeConstant* entries;
    size_t count;
    const CodeConstant* begin() const { return entries; }
    const CodeConstant* end() const { return entries + count; }
};
// Each code's entry names its constants, and the build fails on a constant
// without one.
CodeConstants ResultCodeConstants();

// The entry of `code`, or null when no burn ends with it.
const ResultCode* FindResultCode(int code);

// The meaning of `code`, or null when the table has none.
const char* ResultMeaning(int code);

}  // namespace varnel::host
