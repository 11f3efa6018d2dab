#include "script/script_man.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "base/files.h"
#include "base/log.h"
#include "base/message_table.h"
#include "script/ini_parasor.h"
#include "script/mbr_info.h"
#include "util/text.h"

namespace varnel {
namespace {

constexpr const char* kProcessSection = "process";

// Where DebugLogError reports a failed parse from.
constexpr const char* kLogFunction = "ParseScriptInfo";
constexpr const char* kLogFile = "ScriptMan";
constexpr int kLogLine = 676;

// The steps the script manager adds after the script's own.
constexpr const char* kMbrMain = "12345678";
constexpr const char* kMbrSub = "1234567890___mbr";
constexpr const char* kMbrComment = "MBR";
constexpr const char* kPartitionMain = "RFSFAT16";
constexpr const char* kFileMain = "thisfile";
constexpr const char* kFileSub = "1234567890123456";
constexpr const char* kFileComment = "IMG File";
constexpr const char* kDataMain = "thisdata";
constexpr const char* kDataSub = "thisdata00000000";
constexpr const char* kDataComment = "DATA File";
constexpr const char* kUdiskName = "UDISK";

constexpr const char* kParamKeys[kParamCount] = {"param0", "param1", "param2", "param3",
                                                 "param4", "param5", "param6", "param7"};

constexpr size_t kKeyBoxSize = 2 * kTextSize + 64;

bool IsNumberSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal integer as atoi reads it: leading white space, an optional sign,
// then digits up to the first other character; no digits give 0. A value
// beyond the 32-bit range gives the nearest end of the range.
int32_t ParseNumber(const char* s) {
    while (IsNumberSpace(*s)) ++s;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        magnitude = magnitude * 10 + (*s - '0');
        if (magnitude > kLimit) magnitude = kLimit;
    }
    if (negative) return static_cast<int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// The index of the mode text in the mode table (exact match), or 0.
uint16_t ModeOf(const char* text) {
    for (size_t i = 0; i < kModeCount; ++i) {
        if (std::strcmp(text, kModeNames[i]) == 0) return static_cast<uint16_t>(i);
    }
    return kModeNull;
}

// Table starts count from the MBR step's sector.
int32_t FromMbr(uint32_t tableSectors, int32_t mbrStart) {
    return static_cast<int32_t>(tableSectors + static_cast<uint32_t>(mbrStart));
}

// A 16-byte download record as a text: it ends at its first zero byte or
// after 16 bytes.
std::string RecordText(const char (&record)[kDownloadNameSize]) {
    const void* zero = std::memchr(record, '\0', sizeof(record));
    size_t length =
        zero == nullptr ? sizeof(record) : static_cast<size_t>(static_cast<const char*>(zero) - record);
    return std::string(record, length);
}

// Hands out the records of the step array one by one and never one past its
// end, so that the number produced is the number counted.
class StepArray {
  public:
    StepArray(BurnStep* steps, uint32_t capacity) : steps_(steps), capacity_(capacity) {}
    BurnStep* Next() { return used_ < capacity_ ? &steps_[used_++] : nullptr; }
    uint32_t used() const { return used_; }

  private:
    BurnStep* steps_;
    uint32_t capacity_;
    uint32_t used_ = 0;
};

// One run of ParseScriptInfo over a loaded script and its tables.
class ScriptBuilder {
  public:
    ScriptBuilder(ScriptInfo* info, const IniParasor& ini, const MbrInfo& mbr, uint32_t codePage)
        : info_(info), ini_(ini), mbr_(mbr), codePage_(codePage) {}

    [[nodiscard]] int Run();

  private:
    [[nodiscard]] int FillSteps(const std::vector<std::string>& names, uint32_t count);
    [[nodiscard]] int ReadKey(const char* section, const char* key, char (&value)[kTextSize]);
    [[nodiscard]] int ReadNumber(const char* section, const char* key, int32_t* number);
    [[nodiscard]] int ReadProcess();
    [[nodiscard]] int ReadStep(const char* section, BurnStep* step);
    uint32_t CountDownloadSteps() const;
    uint32_t StepCountFor(uint32_t sections) const;
    void SetNames(BurnStep* step, const char* main, const char* sub) const;
    void SetComments(BurnStep* step, const char* commen, const char* commchs) const;
    void FillMbrStep(BurnStep* step, const char* lastSection);
    void AddProductSteps(StepArray* steps, BurnStep* mbrStep);
    int32_t UdiskIndex() const;
    void AddDownloadSteps(StepArray* steps);
    void AddDataStep(StepArray* steps, int32_t start);

    ScriptInfo* info_;
    const IniParasor& ini_;
    const MbrInfo& mbr_;
    uint32_t codePage_;
    int32_t mbrStart_ = kDefaultMbrStart;
};

// A required key: its value, or the message box and the missing-key code.
int ScriptBuilder::ReadKey(const char* section, const char* key, char (&value)[kTextSize]) {
    std::memset(value, 0, sizeof(value));
    if (ini_.GetKeyString(section, key, value, sizeof(value)) != 0) return 0;
    char box[kKeyBoxSize];
    text::Format(codePage_, box, sizeof(box), kScriptMissingKeyBox, section, key);
    platform::Os().messageBox(box, kScriptBoxCaption, platform::kMbOk);
    return kErrScriptMissingKey;
}

int ScriptBuilder::ReadNumber(const char* section, const char* key, int32_t* number) {
    char value[kTextSize];
    int r = ReadKey(section, key, value);
    if (r == 0) *number = ParseNumber(value);
    return r;
}

int ScriptBuilder::ReadProcess() {
    int r = ReadNumber(kProcessSection, "version", &info_->version);
    if (r != 0) return r;
    char mode[kTextSize];
    r = ReadKey(kProcessSection, "mode", mode);
    if (r == 0) info_->scriptMode = ModeOf(mode);
    return r;
}

// The keys of a script step, in the order they are read; the first one
// missing ends the parse.
int ScriptBuilder::ReadStep(const char* section, BurnStep* step) {
    char main[kTextSize];
    char sub[kTextSize];
    int r = ReadKey(section, "main", main);
    if (r == 0) r = ReadKey(section, "sub", sub);
    if (r != 0) return r;
    SetNames(step, main, sub);
    r = ReadNumber(section, "start", &step->start);
    if (r == 0) r = ReadNumber(section, "sectors", &step->sectors);
    if (r == 0) r = ReadNumber(section, "type", &step->type);
    for (size_t i = 0; r == 0 && i < kParamCount; ++i) {
        r = ReadNumber(section, kParamKeys[i], &step->param[i]);
    }
    char commen[kTextSize];
    char commchs[kTextSize];
    if (r == 0) r = ReadKey(section, "commen", commen);
    if (r == 0) r = ReadKey(section, "commchs", commchs);
    if (r == 0) SetComments(step, commen, commchs);
    return r;
}

// Partition steps outside mode "product": one per download entry up to the
// first one without an item name.
uint32_t ScriptBuilder::CountDownloadSteps() const {
    uint32_t count = 0;
    for (int32_t k = 0; k < mbr_.GetMaxPartitionCount(); ++k) {
        char item[kDownloadNameSize];
        if (mbr_.GetDownloadItemName(k, item) != 0 || item[0] == '\0') break;
        ++count;
    }
    return count;
}

// Script steps and the MBR step (one per section but the first), then
// partition, file and data steps by mode. Every mode but "product" gets
// as many partition steps as the download table yields, so the array is
// sized to exactly the steps that are made.
uint32_t ScriptBuilder::StepCountFor(uint32_t sections) const {
    if (info_->scriptMode == kModeProduct) return sections + 2;
    return sections + CountDownloadSteps();
}

// Names are cut to their lengths on a character boundary.
void ScriptBuilder::SetNames(BurnStep* step, const char* main, const char* sub) const {
    text::CopyCut(codePage_, step->main, kMainChars + 1, main);
    text::CopyCut(codePage_, step->sub, kSubChars + 1, sub);
}

void ScriptBuilder::SetComments(BurnStep* step, const char* commen, const char* commchs) const {
    text::CopyCut(codePage_, step->commen, sizeof(step->commen), commen);
    text::CopyCut(codePage_, step->commchs, sizeof(step->commchs), commchs);
}

void ScriptBuilder::FillMbrStep(BurnStep* step, const char* lastSection) {
    char value[kTextSize] = {};
    if (ini_.GetKeyString(lastSection, "start", value, sizeof(value)) != 0) {
        mbrStart_ = ParseNumber(value);
    }
    SetNames(step, kMbrMain, kMbrSub);
    step->start = mbrStart_;
    step->type = DATA_TYPE_l1;
    SetComments(step, kMbrComment, kMbrComment);
}

void ScriptBuilder::AddDataStep(StepArray* steps, int32_t start) {
    BurnStep* step = steps->Next();
    if (step == nullptr) return;
    SetNames(step, kDataMain, kDataSub);
    step->start = start;
    step->type = DATA_TYPE_RAW;
    SetComments(step, kDataComment, kDataComment);
}

// Mode "product": the first download entry's partition, the image file
// after that partition, the data file at process/startpos; the MBR step
// learns where UDISK is.
void ScriptBuilder::AddProductSteps(StepArray* steps, BurnStep* mbrStep) {
    if (BurnStep* step = steps->Next()) {
        char item[kDownloadNameSize] = {};
        (void)mbr_.GetDownloadItemName(0, item);
        SetNames(step, kPartitionMain, RecordText(item).c_str());
        text::UpperInPlace(codePage_, step->sub);
        step->start = FromMbr(mbr_.GetPartitionStart(0), mbrStart_);
        step->type = DATA_TYPE_l1;
        (void)mbr_.GetPartitionName(0, step->commchs, sizeof(step->commchs));
    }
    if (BurnStep* step = steps->Next()) {
        SetNames(step, kFileMain, kFileSub);
        step->start = FromMbr(mbr_.GetPartitionStart(0) + mbr_.GetPartitionLength(0), mbrStart_);
        step->type = DATA_TYPE_RAW;
        SetComments(step, kFileComment, kFileComment);
    }
    char startpos[kTextSize] = {};
    int32_t dataStart = 0;
    if (ini_.GetKeyString(kProcessSection, "startpos", startpos, sizeof(startpos)) != 0) {
        dataStart = ParseNumber(startpos);
    }
    AddDataStep(steps, dataStart);
    mbrStep->param[0] = UdiskIndex();
}

// The first partition named exactly UDISK, or 0 when there is none.
int32_t ScriptBuilder::UdiskIndex() const {
    for (int32_t k = 0; k < mbr_.GetMaxPartitionCount(); ++k) {
        char name[kTextSize] = {};
        if (mbr_.GetPartitionName(k, name, sizeof(name)) == 0 && std::strcmp(name, kUdiskName) == 0) {
            return k;
        }
    }
    return 0;
}

// Every other mode: one partition step per download entry, each where its
// partition starts, then the data file after the last partition that has
// a start.
void ScriptBuilder::AddDownloadSteps(StepArray* steps) {
    for (int32_t k = 0; k < mbr_.GetMaxPartitionCount(); ++k) {
        char item[kDownloadNameSize] = {};
        if (mbr_.GetDownloadItemName(k, item) != 0 || item[0] == '\0') break;
        BurnStep* step = steps->Next();
        if (step == nullptr) break;
        char partition[kDownloadNameSize] = {};
        (void)mbr_.GetDownloadPartitionName(k, partition);
        SetNames(step, kPartitionMain, RecordText(item).c_str());
        step->start = FromMbr(mbr_.FindPartitionStart(RecordText(partition).c_str()), mbrStart_);
        step->type = DATA_TYPE_l1;
        (void)mbr_.GetPartitionName(k, step->commen, sizeof(step->commen));
        (void)mbr_.GetPartitionName(k, step->commchs, sizeof(step->commchs));
    }
    uint32_t lastStart = 0;
    for (int32_t m = mbr_.GetMaxPartitionCount() - 1; m >= 0 && lastStart == 0; --m) {
        lastStart = mbr_.GetPartitionStart(m);
    }
    AddDataStep(steps, FromMbr(lastStart, mbrStart_));
}

int ScriptBuilder::Run() {
    *info_ = ScriptInfo{};
    int r = ReadProcess();
    if (r != 0) return r;
    std::vector<std::string> names;
    const uint32_t sections = static_cast<uint32_t>(ini_.GetSectionNames(names));
    info_->stepCount = sections;
    if (info_->version != kScriptVersion) {
        platform::Os().messageBox(kScriptVersionBox, kScriptBoxCaption, platform::kMbOk);
        return kErrScriptVersion;
    }
    // The last section places the MBR step: without it there is no card layout.
    if (sections < 2) return kErrScriptTooFewSections;
    const uint32_t count = StepCountFor(sections);
    info_->stepCount = count;
    info_->steps = static_cast<BurnStep*>(std::calloc(count, sizeof(BurnStep)));
    if (info_->steps == nullptr) return kErrScriptNoMemory;

    return FillSteps(names, count);
}

// Section 1 is the process section, the last one places the MBR step; the
// array has room for one step per section and more, so the script steps and
// the MBR step always find theirs.
int ScriptBuilder::FillSteps(const std::vector<std::string>& names, uint32_t count) {
    StepArray steps(info_->steps, count);
    for (size_t i = 1; i + 1 < names.size(); ++i) {
        int r = ReadStep(names[i].c_str(), steps.Next());
        if (r != 0) return r;
    }
    BurnStep* mbrStep = steps.Next();
    FillMbrStep(mbrStep, names.back().c_str());
    if (info_->scriptMode == kModeProduct) {
        AddProductSteps(&steps, mbrStep);
    } else {
        AddDownloadSteps(&steps);
    }
    info_->stepCount = steps.used();
    return 0;
}

[[nodiscard]] int Failed(int r) {
    DebugLogError(kLogFunction, kLogFile, kLogLine, "err = %d", r);
    return r;
}

// The code of a script that Load could not read. The file was there when
// ParseScriptInfo looked, so one that cannot be opened now failed its read.
int ScriptLoadFailure(int loaded) {
    switch (loaded) {
        case kIniLoadTooLarge: return kErrScriptTooLarge;
        case kIniLoadNoMemory: return kErrScriptOutOfMemory;
        default: return kErrScriptReadFailed;
    }
}

int TablesFailure(TablesRead read) {
    switch (read) {
        case TablesRead::kMbrFailed: return kErrScriptMbrReadFailed;
        case TablesRead::kDlinfoFailed: return kErrScriptDlinfoReadFailed;
        case TablesRead::kNoMemory: return kErrScriptOutOfMemory;
        default: return kErrScriptNoTables;
    }
}

int ParseFromFiles(ScriptInfo* info, const char* scriptPath) {
    const uint32_t codePage = ActiveCodePage();
    IniParasor ini(codePage);
    const int loaded = ini.Load(scriptPath);
    if (loaded != 1) return Failed(ScriptLoadFailure(loaded));
    char mbrPath[kTextSize];
    char dlinfoPath[kTextSize];
    if (!SiblingPath(scriptPath, kMbrFileName, mbrPath, sizeof(mbrPath)) ||
        !SiblingPath(scriptPath, kDlinfoFileName, dlinfoPath, sizeof(dlinfoPath))) {
        return kErrScriptPathTooLong;
    }
    TablesRead tables = TablesRead::kOk;
    std::unique_ptr<MbrInfo> mbr = CreateMbrInfo(mbrPath, dlinfoPath, codePage, &tables);
    if (mbr == nullptr && tables == TablesRead::kMissing) {
        DebugLog("%s", kScriptNoTablesLine);
        return kErrScriptNoTables;
    }
    if (mbr == nullptr) return Failed(TablesFailure(tables));
    ScriptBuilder builder(info, ini, *mbr, codePage);
    int r = builder.Run();
    if (r != 0) return Failed(r);
    DebugLog("%s", kScriptOkLine);
    return 0;
}

}  // namespace

int ScriptMan::ParseScriptInfo(ScriptInfo* info, const char* scriptPath) {
    if (info == nullptr || scriptPath == nullptr) return kErrScriptNoArgument;
    if (CheckFileExists(scriptPath) != 0) return kErrScriptNoFile;
    // Reading a script holds its lines and entries in memory; running out of
    // it must become a code, never an exception through the host boundary.
    try {
        return ParseFromFiles(info, scriptPath);
    } catch (const std::bad_alloc&) {
        return Failed(kErrScriptOutOfMemory);
    }
}

}  // namespace varnel
