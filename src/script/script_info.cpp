/*
 * Sorts burn steps by their main name and turns mode numbers into script text.
 */
#include "script/script_info.h"

#include <cstring>

namespace varnel {

StepKind KindOf(const BurnStep& step) {
    // Only 8 characters count, so whatever follows them in main is ignored.
    if (std::strncmp(step.main, "thisfile", kMainChars) == 0) return StepKind::kThisFile;
    if (std::strncmp(step.main, "thisdata", kMainChars) == 0) return StepKind::kThisData;
    return StepKind::kImageItem;
}

// Being unsigned, mode needs no lower check: 5 gives "burnkey", 6 null.
const char* ScriptModeName(uint16_t mode) { return mode < kModeCount ? kModeNames[mode] : nullptr; }

}  // namespace varnel
