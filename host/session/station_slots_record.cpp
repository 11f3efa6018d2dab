#include "session/station_slots_record.h"

#include <algorithm>
#include <utility>

#include "base/sector.h"
#include "burn/card_magic_format.h"
#include "services/crc_service.h"
#include "session/card_verify.h"

namespace varnel::host {

FirmwareRecordCheck::FirmwareRecordCheck(BurnCheckRequest request) : request_(std::move(request)) {}

FirmwareRecordCheck::~FirmwareRecordCheck() = default;

bool FirmwareRecordCheck::SourceCrc(const CheckedStep& step, uint32_t* crc, std::string* why) {
    const std::string key = std::to_string(static_cast<int>(step.step.source)) + "\n" + step.step.main + "\n" +
                            step.step.sub + "\n" + step.step.label + "\n" + std::to_string(step.sourceBytes);
    const auto known = crcs_.find(key);
    if (known != crcs_.end()) {
        *crc = known->second;
        return true;
    }
    const std::unique_ptr<tar::ByteSource> source =
        OpenStepSource(*image_, request_.imagePath, request_.dataDir, step.step, why);
    if (!source) return false;
    if (source->Size() != step.sourceBytes) {
        *why = step.step.label + ": its source changed size";
        return false;
    }
    // The CRC the plug-in's record pass gives the whole source as stored.
    std::vector<uint8_t> piece(1u << 20);
    uint32_t value = 0;
    for (uint64_t at = 0; at < step.sourceBytes;) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(piece.size(), step.sourceBytes - at));
        if (!source->ReadAt(at, piece.data(), take)) {
            *why = step.step.label + ": its source cannot be read";
            return false;
        }
        value = Crc32(piece.data(), take, value);
        at += take;
    }
    crcs_[key] = value;
    *crc = value;
    return true;
}

bool FirmwareRecordCheck::Expected(uint64_t cardBytes, std::vector<uint8_t>* record, std::string* why) {
    if (!image_) {
        image_ = FirmwareImage::Open(request_.imagePath, why);
        if (!image_) return false;
    }
    BurnCheckRequest request = request_;
    request.cardBytes = cardBytes;
    CheckedBurn burn;
    HostError fault;
    if (!CheckBurn(*image_, request, BoxHandler(), &burn, &fault)) {
        *why = fault.text;
        return false;
    }
    std::vector<uint32_t> crcs;
    for (const CheckedStep& step : burn.steps) {
        uint32_t crc = 0;
        if (!SourceCrc(step, &crc, why)) return false;
        crcs.push_back(crc);
    }
    *record = ExpectedRecord(burn, crcs);
    return true;
}

bool FirmwareRecordCheck::CardHolds(const std::string& target, std::string* why) {
    uint64_t cardBytes = 0;
    std::vector<uint8_t> onCard;
    {
        CardMedium card;
        if (!card.Open(target, false, why)) return false;
        cardBytes = card.size();
        if (cardBytes < uint64_t{magic::kRecordEnd} * kSectorSize) {
            *why = "the card holds no index record (it ends before sector 16)";
            return false;
        }
        if (!ReadRecordSectors(card, &onCard, why)) return false;
    }
    std::vector<uint8_t> expected;
    if (!Expected(cardBytes, &expected, why)) return false;
    const std::string difference = RecordDifference(onCard, expected);
    if (difference.empty()) return true;
    *why = difference;
    return false;
}

}  // namespace varnel::host
