#include "firmware_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "util/coding.h"

namespace varnel::host {
namespace {

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The layout of the two versions of the partition table and download list.
struct TableLayout {
    size_t maxEntries;
    size_t countOffset, countWidth;
    size_t partOffset, partSize, partNameOffset;
    size_t dlOffset, dlSize, dlEntryNameOffset, dlPartNameOffset, dlItemOffset;
    bool nameLookupIgnoresCase;
};
constexpr TableLayout k311 = {15, 18, 2, 20, 64, 28, 20, 88, 12, 40, 52, false};
constexpr TableLayout k411 = {120, 24, 4, 32, 128, 32, 32, 72, 0, 0, 32, true};

class Tables {
  public:
    Tables(const TableLayout& layout, std::vector<uint8_t> mbr, std::vector<uint8_t> dl)
        : layout_(layout), mbr_(std::move(mbr)), dl_(std::move(dl)) {
        mbr_.resize(std::max(mbr_.size(), layout.partOffset + layout.partSize * layout.maxEntries), 0);
        dl_.resize(std::max(dl_.size(), layout.dlOffset + layout.dlSize * layout.maxEntries), 0);
    }
    size_t max() const { return layout_.maxEntries; }
    uint32_t Start(size_t i) const { return i < max() ? DecodeFixed32(Part(i) + 4) : 0; }
    uint32_t Length(size_t i) const { return i < max() ? DecodeFixed32(Part(i) + 12) : 0; }
    std::string Name(size_t i) const { return Text(Part(i) + layout_.partNameOffset, 32); }
    std::string Item(size_t k) const { return Text(Dl(k) + layout_.dlItemOffset, 16); }
    std::string DlPartition(size_t k) const { return Text(Dl(k) + layout_.dlPartNameOffset, 16); }
    uint32_t FindStart(const std::string& name) const {
        const size_t count = std::min<size_t>(Count(), max());
        for (size_t i = 0; i < count; ++i) {
            const bool same = layout_.nameLookupIgnoresCase ? Lower(Name(i)) == Lower(name)
                                                            : Name(i) == name;
            if (same) return Start(i);
        }
        return 0;
    }

  private:
    const uint8_t* Part(size_t i) const { return mbr_.data() + layout_.partOffset + layout_.partSize * i; }
    const uint8_t* Dl(size_t k) const { return dl_.data() + layout_.dlOffset + layout_.dlSize * k; }
    uint32_t Count() const {
        const uint8_t* p = mbr_.data() + layout_.countOffset;
        return layout_.countWidth == 2 ? DecodeFixed16(p) : DecodeFixed32(p);
    }
    static std::string Text(const uint8_t* p, size_t width) {
        size_t n = 0;
        while (n < width && p[n] != 0) ++n;
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    TableLayout layout_;
    std::vector<uint8_t> mbr_, dl_;
};

bool ReadMember(const FirmwareImage& image, const char* name, std::vector<uint8_t>* bytes,
                std::string* error) {
    const tar::Member* member = image.Find(name);
    if (member == nullptr || member->size > (64u << 20)) {
        *error = std::string("the firmware has no usable member '") + name + "'";
        return false;
    }
    bytes->resize(static_cast<size_t>(member->size));
    if (!bytes->empty() && !image.Read(*member, 0, bytes->data(), bytes->size())) {
        *error = std::string("cannot read '") + name + "'";
        return false;
    }
    return true;
}

int64_t Number(const std::string& text) { return std::atol(text.c_str()); }

uint16_t ModeNumber(const std::string& text) {
    static const char* const kNames[] = {"null", "product", "bromrun", "update", "test", "burnkey"};
    for (uint16_t i = 0; i < 6; ++i) {
        if (text == kNames[i]) return i;
    }
    return 0;
}

PlannedStep ItemStep(const std::string& main, const std::string& sub, int64_t start) {
    return {PlannedSource::kItem, main, sub, start, main + "/" + sub};
}

void AddPartitionSteps(const Tables& tables, uint16_t mode, int64_t mbrStart,
                       std::vector<PlannedStep>* steps) {
    if (mode == 1) {
        steps->push_back(ItemStep("RFSFAT16", Upper(tables.Item(0)), tables.Start(0) + mbrStart));
        steps->push_back({PlannedSource::kImageFile, "thisfile", "1234567890123456",
                          int64_t(tables.Start(0)) + tables.Length(0) + mbrStart, "image file"});
        return;
    }
    for (size_t k = 0; k < tables.max() && !tables.Item(k).empty(); ++k)
        steps->push_back(ItemStep("RFSFAT16", tables.Item(k),
                                  tables.FindStart(tables.DlPartition(k)) + mbrStart));
}

int64_t DataStart(const SimpleIni& ini, const Tables& tables, uint16_t mode, int64_t mbrStart) {
    std::string value;
    if (mode == 1) return ini.Get("process", "startpos", &value) ? Number(value) : 0;
    for (size_t m = tables.max(); m-- > 0;) {
        if (tables.Start(m) != 0) return tables.Start(m) + mbrStart;
    }
    return mbrStart;
}

}  // namespace

SimpleIni::SimpleIni(const std::string& text) {
    sections_.push_back(Section());
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[' && line.find(']') != std::string::npos) {
            sections_.push_back({Trim(line.substr(1, line.find(']') - 1)), {}});
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        value = Trim(value.substr(0, value.find(';')));
        sections_.back().keys.emplace_back(Lower(Trim(line.substr(0, eq))), value);
    }
}

std::vector<std::string> SimpleIni::SectionNames() const {
    std::vector<std::string> names;
    for (size_t i = 1; i < sections_.size(); ++i) names.push_back(sections_[i].name);
    return names;
}

bool SimpleIni::Get(const std::string& section, const std::string& key, std::string* value) const {
    for (const Section& s : sections_) {
        if (Lower(s.name) != Lower(section)) continue;
        for (const auto& entry : s.keys) {
            if (entry.first == Lower(key)) {
                *value = entry.second;
                return true;
            }
        }
    }
    return false;
}

bool PlanSteps(const FirmwareImage& image, std::vector<PlannedStep>* steps, uint16_t* scriptMode,
               std::string* error) {
    std::vector<uint8_t> script, mbr, dl;
    if (!ReadMember(image, "cardscript.fex", &script, error) ||
        !ReadMember(image, "mbr.fex", &mbr, error) || !ReadMember(image, "dlinfo.fex", &dl, error))
        return false;
    const TableLayout* layout = nullptr;
    if (mbr.size() >= 16 && std::memcmp(mbr.data() + 8, "softw311", 8) == 0) layout = &k311;
    if (mbr.size() >= 16 && std::memcmp(mbr.data() + 8, "softw411", 8) == 0) layout = &k411;
    if (layout == nullptr) {
        *error = "mbr.fex has no known version";
        return false;
    }
    const Tables tables(*layout, std::move(mbr), std::move(dl));
    const SimpleIni ini(std::string(script.begin(), script.end()));
    std::string value;
    *scriptMode = ini.Get("process", "mode", &value) ? ModeNumber(value) : 0;
    const std::vector<std::string> sections = ini.SectionNames();
    if (sections.size() < 2) {
        *error = "the burn script has no MBR section";
        return false;
    }
    steps->clear();
    for (size_t i = 1; i + 1 < sections.size(); ++i) {
        std::string main, sub, start;
        ini.Get(sections[i], "main", &main);
        ini.Get(sections[i], "sub", &sub);
        ini.Get(sections[i], "start", &start);
        PlannedStep step = ItemStep(main.substr(0, 8), sub.substr(0, 16), Number(start));
        if (step.main == "thisfile") step.source = PlannedSource::kImageFile, step.label = "image file";
        if (step.main == "thisdata") step.source = PlannedSource::kDataFile, step.label = "thisdata.fex";
        steps->push_back(step);
    }
    const int64_t mbrStart = ini.Get(sections.back(), "start", &value) ? Number(value) : 40960;
    steps->push_back(ItemStep("12345678", "1234567890___mbr", mbrStart));
    AddPartitionSteps(tables, *scriptMode, mbrStart, steps);
    steps->push_back({PlannedSource::kDataFile, "thisdata", "thisdata00000000",
                      DataStart(ini, tables, *scriptMode, mbrStart), "thisdata.fex"});
    return true;
}

}  // namespace varnel::host
