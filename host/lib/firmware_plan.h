// The steps a firmware's script burns, worked out by the host from the
// script and its tables, so that `inspect` can name the source of every
// entry of the card's index record (the record itself has no names). The
// order is the burn's: the script's steps, the MBR, the partition images,
// then (product mode) the image file, and the data file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_archive.h"

namespace varnel::host {

enum class PlannedSource { kItem, kImageFile, kDataFile };

struct PlannedStep {
    PlannedSource source = PlannedSource::kItem;
    std::string main, sub;  // the archive member is main/sub
    int64_t start = 0;
    std::string label;      // for the table: the member name or "image file" / "thisdata.fex"
};

// Reads cardscript.fex, mbr.fex and dlinfo.fex from the image.
[[nodiscard]] bool PlanSteps(const FirmwareImage& image, std::vector<PlannedStep>* steps,
                             uint16_t* scriptMode, std::string* error);

// The INI text as sections in file order with their keys, matched without case.
class SimpleIni {
  public:
    explicit SimpleIni(const std::string& text);
    std::vector<std::string> SectionNames() const;
    bool Get(const std::string& section, const std::string& key, std::string* value) const;

  private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Section> sections_;
};

}  // namespace varnel::host
