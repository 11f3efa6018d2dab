#include "session/burn_work.h"

#include <memory>

#include "base/sector.h"
#include "burn/card_magic_format.h"
#include "context/burn_context.h"
#include "session/read_back_tap.h"

namespace varnel::host {

BurnWork WorkOf(const CheckedBurn& burn, bool verify, bool full) {
    BurnWork work;
    const bool readsBack = burn.writeMode == kWriteModeVerify;
    for (const CheckedStep& step : burn.steps) {
        work.written += step.writtenBytes;
        work.checked += step.sourceBytes;
        if (readsBack && (step.content == StepContent::kItem)) work.readBack += step.writtenBytes;
        // The read-back compares whole sectors of what the step wrote.
        if (verify && !full && readsBack && step.content == StepContent::kItem) {
            for (const auto& sample : SampleRanges(step)) work.verified += sample.second - sample.first;
        } else if (verify) {
            work.verified += step.content == StepContent::kSparseItem ? step.writtenBytes
                                                                      : step.sectors * kSectorSize;
        }
    }
    work.written += magic::kRecordSize;
    if (verify) work.verified += magic::kRecordSize;
    return work;
}

bool PlanBurnWork(const BurnCheckRequest& request, bool verify, BurnWork* work, std::string* error,
                  bool full) {
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(request.imagePath, error);
    if (!image) return false;
    CheckedBurn burn;
    HostError fault;
    if (!CheckBurn(*image, request, BoxHandler(), &burn, &fault)) {
        *error = fault.text;
        return false;
    }
    *work = WorkOf(burn, verify, full);
    return true;
}

}  // namespace varnel::host
