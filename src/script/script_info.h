// The parsed burn script: one ScriptInfo and its array of BurnStep records.
// Both hang off the burn context the host sees, so their layouts are fixed
// (32-bit host interface, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

constexpr size_t kStepMainSize = 12;  // at most 8 characters are stored
constexpr size_t kStepSubSize = 20;   // at most 16 characters are stored
constexpr size_t kTextSize = 260;     // comments, INI values and paths
constexpr size_t kMainChars = 8;
constexpr size_t kSubChars = 16;
constexpr size_t kParamCount = 8;

// Data types of a step.
constexpr int32_t DATA_TYPE_RAW = 0;  // image file and data file
constexpr int32_t DATA_TYPE_l1 = 1;   // image archive items
constexpr int32_t DATA_TYPE_l2 = 2;   // accepted by no kind of step

// Script modes: the index of the process/mode text in kModeNames.
enum ScriptMode : uint16_t {
    kModeNull = 0,
    kModeProduct = 1,
    kModeBromrun = 2,
    kModeUpdate = 3,
    kModeTest = 4,
    kModeBurnkey = 5,
};
constexpr const char* kModeNames[] = {"null", "product", "bromrun", "update", "test", "burnkey"};
constexpr size_t kModeCount = sizeof(kModeNames) / sizeof(kModeNames[0]);
// The mode's text in the script ("product"), or null for a number beyond the table.
const char* ScriptModeName(uint16_t mode);

struct BurnStep {
    char main[kStepMainSize];  // main item name
    char sub[kStepSubSize];    // sub item name
    int32_t start;             // first card sector of the data
    int32_t sectors;           // value of the script key "sectors"; not used
    uint32_t length;           // bytes of source data; set only by verifying writers
    uint32_t fileCrc;          // CRC of the data read from the source
    uint32_t dataCrc;          // CRC of the data read back from the card
    int32_t type;              // DATA_TYPE_*
    int32_t param[kParamCount];  // script keys param0 .. param7
    char commen[kTextSize];    // English comment
    char commchs[kTextSize];   // Chinese comment (code page 936)
};

static_assert(sizeof(BurnStep) == 608, "BurnStep is 608 bytes");
static_assert(offsetof(BurnStep, main) == 0);
static_assert(offsetof(BurnStep, sub) == 12);
static_assert(offsetof(BurnStep, start) == 32);
static_assert(offsetof(BurnStep, sectors) == 36);
static_assert(offsetof(BurnStep, length) == 40);
static_assert(offsetof(BurnStep, fileCrc) == 44);
static_assert(offsetof(BurnStep, dataCrc) == 48);
static_assert(offsetof(BurnStep, type) == 52);
static_assert(offsetof(BurnStep, param) == 56);
static_assert(offsetof(BurnStep, commen) == 88);
static_assert(offsetof(BurnStep, commchs) == 348);

// The 16-byte record the burn context points to while a script is held.
struct ScriptInfo {
    int32_t version;      // process/version; only 300 is accepted
    uint16_t scriptMode;  // ScriptMode
    uint16_t reserved;
    uint32_t stepCount;   // records in `steps`
    BurnStep* steps;      // stepCount records, back to back, from malloc
};

static_assert(sizeof(void*) == 4, "the host interface has 32-bit pointers");
static_assert(sizeof(ScriptInfo) == 16, "ScriptInfo is 16 bytes");
static_assert(offsetof(ScriptInfo, version) == 0);
static_assert(offsetof(ScriptInfo, scriptMode) == 4);
static_assert(offsetof(ScriptInfo, stepCount) == 8);
static_assert(offsetof(ScriptInfo, steps) == 12);

// Step kinds, told by the first 8 characters of `main` (case-sensitive).
enum class StepKind { kThisFile, kThisData, kImageItem };
StepKind KindOf(const BurnStep& step);

}  // namespace varnel
