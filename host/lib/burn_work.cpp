#include "burn_work.h"

#include "burn/card_magic_format.h"
#include "burn/plain_writers.h"
#include "burn/sparse_format.h"
#include "burn/sparse_walker.h"
#include "context/burn_context.h"
#include "host_os.h"
#include "util/coding.h"
#include "workspace.h"

namespace varnel::host {
namespace {

uint64_t WholeSectors(uint64_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize * kSectorSize; }

// What the walk writes of a run of expanded bytes: the whole sectors of each
// piece, and every piece but the last is whole.
uint64_t RunBytes(uint64_t bytes) { return bytes - bytes % kSectorSize; }

bool SizeOfFile(const std::string& path, uint64_t* size) {
    OsFile file;
    std::string error;
    if (!OpenForRead(path, &file, &error)) return false;
    const bool ok = FileSize(file, size);
    CloseFile(&file);
    return ok;
}

struct StepWork {
    uint64_t written = 0, readBack = 0, source = 0;
    // What a read-back from the card compares: what was written, of whole sectors.
    uint64_t verified = 0;
};

StepWork ItemWork(const FirmwareImage& image, const PlannedStep& step, int writeMode) {
    StepWork work;
    const tar::Member* member = image.Find(step.main + "/" + step.sub);
    if (member == nullptr) return work;
    work.source = member->size;
    const bool boot = step.sub == kBootItemSub;
    if (writeMode == kWriteModeVerify) {
        uint64_t expanded = 0;
        if (SparseWrittenBytes(image, *member, &expanded)) {
            work.written = work.verified = expanded;
        } else if (boot) {
            work.written = member->size;
            work.verified = WholeSectors(member->size);
        } else {
            work.written = work.readBack = work.verified = WholeSectors(member->size);
        }
        return work;
    }
    work.written = boot ? member->size : WholeSectors(member->size);
    work.verified = WholeSectors(member->size);
    return work;
}

}  // namespace

bool SparseWrittenBytes(const FirmwareImage& image, const tar::Member& member, uint64_t* bytes) {
    uint8_t header[sparse::kFileHeaderSize] = {};
    if (member.size <= sparse::kFileHeaderSize || !image.Read(member, 0, header, sizeof(header)))
        return false;
    if (DecodeFixed32(header + sparse::kMagicOffset) != sparse::kMagic ||
        CheckSparseHeader(header) != 0)
        return false;
    const SparseHeader file = DecodeSparseHeader(header);
    uint64_t at = file.fileHeaderSize;
    uint64_t written = 0;
    for (uint32_t i = 0; i < file.totalChunks; ++i) {
        uint8_t raw[sparse::kChunkHeaderSize];
        if (at + file.chunkHeaderSize > member.size || !image.Read(member, at, raw, sizeof(raw)))
            return false;
        const uint16_t type = DecodeFixed16(raw + sparse::kChunkTypeOffset);
        const uint64_t run = uint64_t{DecodeFixed32(raw + sparse::kChunkBlocksOffset)} * file.blockSize;
        const uint32_t totalSize = DecodeFixed32(raw + sparse::kChunkTotalSizeOffset);
        switch (type) {
            case sparse::kChunkRaw:
            case sparse::kChunkFill: written += RunBytes(run); break;
            case sparse::kChunkDontCare:
            case sparse::kChunkCrc32: break;
            default: return false;
        }
        if (totalSize < file.chunkHeaderSize) return false;
        at += totalSize;
    }
    *bytes = written;
    return true;
}

BurnWork PlanWork(const FirmwareImage& image, const FirmwarePlan& plan, int writeMode,
                  bool verify, const SourceSizes& sizes) {
    BurnWork work;
    for (const PlannedStep& step : plan.steps) {
        StepWork one;
        switch (step.source) {
            case PlannedSource::kItem: one = ItemWork(image, step, writeMode); break;
            case PlannedSource::kImageFile:
                one.source = sizes.imageFile;
                one.written = one.verified = WholeSectors(sizes.imageFile);
                break;
            case PlannedSource::kDataFile:
                one.source = sizes.dataFile;
                one.written = one.verified = WholeSectors(sizes.dataFile);
                break;
        }
        work.written += one.written;
        work.readBack += one.readBack;
        work.checked += one.source;
        if (verify) work.verified += one.verified;
    }
    work.written += magic::kRecordSize;
    if (verify) work.verified += magic::kRecordSize;
    return work;
}

bool PlanBurnWork(const std::string& imagePath, const std::string& dataDir, int writeMode,
                  bool verify, BurnWork* work, std::string* error) {
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(imagePath, error);
    if (!image) return false;
    FirmwarePlan plan;
    PlanError planError;
    if (!PlanSteps(*image, BoxHandler(), &plan, &planError)) {
        *error = planError.text;
        return false;
    }
    SourceSizes sizes;
    if (image->compressed() != nullptr) {
        // The image file step writes the decompressed archive.
        sizes.imageFile = image->compressed()->Stats().uncompressedSize;
    } else if (!SizeOfFile(imagePath, &sizes.imageFile)) {
        *error = imagePath + ": size cannot be read";
        return false;
    }
    if (dataDir.empty()) {
        const tar::Member* data = image->Find(kDataMember);
        sizes.dataFile = data != nullptr ? data->size : 0;
    } else if (!SizeOfFile(JoinPath(dataDir, kDataMember), &sizes.dataFile)) {
        sizes.dataFile = 0;  // the burn reports the missing data file
    }
    *work = PlanWork(*image, plan, writeMode, verify, sizes);
    return true;
}

}  // namespace varnel::host
