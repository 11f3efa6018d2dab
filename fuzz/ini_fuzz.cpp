// The INI reader on arbitrary bytes, in both code pages, and every lookup
// on what it parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "script/ini_parasor.h"

namespace {
int QuietBox(const char*, const char*, uint32_t) { return 1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnel::platform::Os().messageBox = QuietBox;
    if (size == 0) return 0;
    const uint32_t codePage = (data[0] & 1) != 0 ? 936 : 1252;
    varnel::IniParasor reader(codePage);
    reader.Parse(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> names;
    reader.GetSectionNames(names);
    char value[varnel::kIniTextSize];
    static const char* const kKeys[] = {"version", "mode", "main", "sub", "start", "", "commchs"};
    for (const std::string& name : names) {
        for (const char* key : kKeys) reader.GetKeyString(name.c_str(), key, value, sizeof(value));
    }
    reader.GetKeyString("process", "version", value, sizeof(value));
    return 0;
}
