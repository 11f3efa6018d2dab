#include "burn/verified_writers.h"

namespace varnel {
namespace {

// Temporary: the verifying writers are not written yet, and a burn in write
// mode 2 fails with this code at its first file or item step.
constexpr int kErrVerifiedWritersMissing = 3599;

}  // namespace

int WriteThisFileCrc(BurnContext*, BurnStep*) { return kErrVerifiedWritersMissing; }

int WriteItemCrc(BurnContext*, BurnStep*, ImageHandle, const ImageArchiveService*) {
    return kErrVerifiedWritersMissing;
}

}  // namespace varnel
