// Whether a card in a station's slot holds the index record that this
// station's burn writes for it, byte for byte: the record (sectors 14 and
// 15) is read from the card alone, and compared with the record the
// plug-in writes after the plan of the firmware checked against that
// card's size in the station's write mode, each entry with the CRC-32 of
// its step's source. The station asks before it burns a card again only
// when the card itself says so, not on the history's word alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/image_archive.h"
#include "firmware/burn_check.h"

namespace varnel::host {

class FirmwareRecordCheck {
  public:
    // `request`: the firmware and the burn options of the station's burns;
    // its card size is set for each card.
    explicit FirmwareRecordCheck(BurnCheckRequest request);
    ~FirmwareRecordCheck();

    // The record this firmware's burn writes onto a card of `cardBytes`;
    // false, with why, when that burn would be refused for such a card or a
    // step's source cannot be read. The sources' CRCs are computed once.
    bool Expected(uint64_t cardBytes, std::vector<uint8_t>* record, std::string* why);

    // True when the card at `target` holds that record for its size; false,
    // with why, when it holds another (none, a damaged one, another
    // firmware's), or it or the firmware cannot be read.
    bool CardHolds(const std::string& target, std::string* why);

  private:
    bool SourceCrc(const CheckedStep& step, uint32_t* crc, std::string* why);

    BurnCheckRequest request_;
    std::unique_ptr<FirmwareImage> image_;
    std::map<std::string, uint32_t> crcs_;  // by step source and size
};

}  // namespace varnel::host
