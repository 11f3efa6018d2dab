#include "firmware/burn_check.h"
#include "os/stdout_capture.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "base/sector.h"
#include "burn/boot_header.h"
#include "burn/boot_item.h"
#include "burn/card_magic_format.h"
#include "burn/plain_writers.h"
#include "burn/sparse_walker.h"
#include "burn/step_order.h"
#include "burn/step_source.h"
#include "burn/step_type.h"
#include "burn/transfer.h"
#include "firmware/workspace.h"
#include "os/files.h"
#include "os/paths.h"
#include "texts/texts.h"

namespace varnel::host {
namespace {

// A member of the firmware.
class MemberBytes final : public tar::ByteSource {
  public:
    MemberBytes(const FirmwareImage& image, const tar::Member& member)
        : image_(image), member_(member) {}
    uint64_t Size() const override { return member_.size; }
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        return image_.Read(member_, offset, buffer, count);
    }

  private:
    const FirmwareImage& image_;
    const tar::Member& member_;
};

// A file, open while the source lives.
class FileBytes final : public tar::ByteSource {
  public:
    ~FileBytes() override { CloseFile(&file_); }
    bool Open(const std::string& path, std::string* error) {
        if (!OpenForRead(path, &file_, error)) return false;
        return SizeOfOpenFile(file_, path, &size_, error);
    }
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        return offset <= size_ && count <= size_ - offset && host::ReadAt(file_, offset, buffer, count);
    }

  private:
    OsFile file_;
    uint64_t size_ = 0;
};

// The decompressed stream of a compressed firmware: what its image file step
// puts on the card (the tar archive the uncompressed firmware is). Read
// forwards it decompresses once; a read behind the last one starts again.
class DecompressedBytes final : public tar::ByteSource {
  public:
    bool Open(const std::string& path, const FirmwareImage& image, std::string* error) {
        size_ = image.compressed()->Stats().uncompressedSize;
        return reader_.Open(path, image.compression(), error);
    }
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        if (offset > size_ || count > size_ - offset) return false;
        if (offset < reader_.position() && !reader_.Restart()) return false;
        if (offset > reader_.position() && !reader_.Skip(offset - reader_.position())) return false;
        size_t got = 0;
        return reader_.Read(static_cast<uint8_t*>(buffer), count, &got) && got == count;
    }

  private:
    mutable DecompressingReader reader_;
    uint64_t size_ = 0;
};

// A source read from its first byte on, as the plug-in's walk and boot patch read an item.
class InOrder final : public varnel::ByteSource {
  public:
    explicit InOrder(const tar::ByteSource& source) : source_(source) {}
    uint32_t Read(void* buffer, uint32_t count) override {
        const uint64_t take = std::min<uint64_t>(count, source_.Size() - at_);
        if (take == 0 || !source_.ReadAt(at_, buffer, static_cast<size_t>(take))) return 0;
        at_ += take;
        return static_cast<uint32_t>(take);
    }

  private:
    const tar::ByteSource& source_;
    uint64_t at_ = 0;
};

// Takes every write and keeps nothing but its size: the plug-in's code runs
// as on a card of every sector, and only its verdict and what it wrote count.
class NoCard final : public varnel::SectorSink {
  public:
    int Write(uint32_t, uint32_t, const void*, uint32_t byteCount) override {
        bytes += byteCount;
        return 0;
    }
    uint64_t bytes = 0;
};

std::string Sectors(uint64_t first, uint64_t count) {
    return count == 1 ? Format("sectors {0} to {1} ({2} sector)", first, first + count - 1, count)
                      : Format("sectors {0} to {1} ({2} sectors)", first, first + count - 1, count);
}

std::string CardText(uint64_t bytes) {
    return Format("{0} bytes ({1} sectors)", bytes, bytes / kSectorSize);
}

// What the plug-in's walk makes of an item: 0 and the sectors of its
// expanded image for a sparse image it writes, a code of IsNotSparseResult
// for an item that is none, any other code for one it refuses.
// `*written` gets the bytes the walk wrote.
int WalkItem(const tar::ByteSource& source, uint32_t start, uint64_t* sectors, uint64_t* written) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBulkBytes]);
    InOrder bytes(source);
    NoCard card;
    const int r = WalkSparseImage(bytes, static_cast<uint32_t>(source.Size()), start, card,
                                  buffer.get(), sectors);
    *written = card.bytes;
    return r;
}

class StepChecker {
  public:
    StepChecker(const FirmwareImage& image, const BurnCheckRequest& request, CheckedBurn* burn,
                HostError* error)
        : image_(image), request_(request), burn_(burn), error_(error) {}

    bool Check(size_t index, const BurnStep& raw, const PlannedStep& planned);

  private:
    bool Fail(const std::string& what) {
        return host::Fail(error_, ErrorKind::kFirmware, name_ + ": " + what);
    }
    bool CheckItem(const BurnStep& raw, const tar::ByteSource& source, CheckedStep* step);
    bool CheckBoot(const tar::ByteSource& source, CheckedStep* step);

    const FirmwareImage& image_;
    const BurnCheckRequest& request_;
    CheckedBurn* burn_;
    HostError* error_;
    std::string name_;
};

bool StepChecker::Check(size_t index, const BurnStep& raw, const PlannedStep& planned) {
    name_ = StepName(index, planned);
    const StepKind kind = KindOf(raw);
    if (raw.type != AcceptedType(kind)) {
        return Fail(Format("its type is {0}, and the plug-in takes type {1} for this kind of step only", raw.type,
                           AcceptedType(kind)));
    }
    if (raw.start < 0) return Fail(Format("it starts at sector {0}", raw.start));
    std::string why;
    const std::unique_ptr<tar::ByteSource> source =
        OpenStepSource(image_, request_.imagePath, request_.dataDir, planned, &why);
    if (!source) return Fail(why);
    CheckedStep step;
    step.step = planned;
    step.start = static_cast<uint32_t>(raw.start);
    step.sourceBytes = source->Size();
    if (IsEmptySource(step.sourceBytes)) {
        return Fail(Tr("its source is empty, and the plug-in refuses an empty one"));
    }
    if (IsTooLargeSource(step.sourceBytes)) {
        return Fail(Format("its source has {0} bytes; 4 GiB or more cannot be burned, as a size counts 32 bits",
                           step.sourceBytes));
    }
    step.sectors = SectorsFor(step.sourceBytes);
    step.writtenBytes = step.sectors * kSectorSize;
    switch (kind) {
        case StepKind::kThisFile: step.content = StepContent::kImageFile; break;
        case StepKind::kThisData: step.content = StepContent::kDataFile; break;
        case StepKind::kImageItem:
            if (!CheckItem(raw, *source, &step)) return false;
            break;
    }
    burn_->steps.push_back(step);
    return true;
}

// Write mode 2 offers every item to the sparse writer first, the boot item
// too; write mode 1 writes the boot item patched and any other as stored.
bool StepChecker::CheckItem(const BurnStep& raw, const tar::ByteSource& source, CheckedStep* step) {
    const bool boot = IsBootItem(raw);
    if (request_.writeMode == kWriteModePlain && boot) return CheckBoot(source, step);
    uint64_t expanded = 0, walked = 0;
    const int walk = WalkItem(source, step->start, &expanded, &walked);
    const bool sparse = !IsNotSparseResult(walk);
    if (walk == 0) step->expandedBytes = expanded * kSectorSize;
    if (request_.writeMode == kWriteModeVerify) {
        if (walk == 0) {
            step->content = StepContent::kSparseItem;
            step->sectors = expanded;
            step->writtenBytes = walked;
            return true;
        }
        if (sparse) {
            return Fail(Format("a sparse image that the plug-in's sparse walk refuses with code {0}", walk));
        }
        return boot ? CheckBoot(source, step) : true;
    }
    if (!sparse) return true;
    if (!request_.sparseAsStored) {
        return Fail((walk == 0 ? Format("a sparse image, which write mode 1 writes as stored (expanded it has {0} bytes)",
                                        step->expandedBytes)
                               : std::string(Tr("a sparse image, which write mode 1 writes as stored"))) +
                    request_.sparseHint);
    }
    step->content = StepContent::kSparseStored;
    return true;
}

// The plug-in's patch of the boot item, run onto no card: its refusals are
// the ones the burn would meet at this step.
bool StepChecker::CheckBoot(const tar::ByteSource& source, CheckedStep* step) {
    InOrder bytes(source);
    NoCard card;
    const StdoutCapture caught;  // the patch prints the item's size
    const int r = PatchAndWriteBootItem(bytes, static_cast<uint32_t>(source.Size()), burn_->bootMode,
                                        request_.writeMode, step->start, card);
    switch (r) {
        case 0:
            step->content = StepContent::kBootItem;
            step->writtenBytes = card.bytes;
            return true;
        case kErrBootTooShort:
            return Fail(Format("a boot item of {0} bytes is shorter than its header ({1} bytes)", source.Size(),
                               kBootHeaderSize));
        case kErrBootLengthNotWords:
            return Fail(Tr("the boot item's bootLength field is not a multiple of 4"));
        case kErrBootLengthPastItem:
            return Fail(Format("the boot item's bootLength field reaches past its {0} bytes, which write mode 1 refuses",
                               source.Size()));
        default: return Fail(Format("the plug-in's boot patch refuses it with code {0}", r));
    }
}

// Steps in order, none before the end of the one before it, none on the
// record's sectors, every one within the sectors a 32-bit number names.
bool CheckLayout(const CheckedBurn& burn, HostError* error) {
    for (size_t i = 0; i < burn.steps.size(); ++i) {
        const CheckedStep& s = burn.steps[i];
        const std::string name = StepName(i, s.step);
        if (magic::CoversRecord(s.start, s.sectors)) {
            return host::Fail(error, ErrorKind::kFirmware,
                         Format("{0} covers {1}, and sectors {2} and {3} hold the card's index record", name,
                                Sectors(s.start, s.sectors), magic::kRecordSector, magic::kRecordSector + 1));
        }
        if (PastLastSector(s.start, s.sectors)) {
            return host::Fail(error, ErrorKind::kFirmware,
                         Format("{0} covers {1}, past the last sector a card can have", name,
                                Sectors(s.start, s.sectors)));
        }
        if (i == 0) continue;
        const CheckedStep& before = burn.steps[i - 1];
        if (StartsInside(s.start, before.End())) {
            return host::Fail(error, ErrorKind::kFirmware,
                         Format("{0} starts at sector {1}, inside {2}, which covers {3}", name, s.start,
                                StepName(i - 1, before.step), Sectors(before.start, before.sectors)));
        }
    }
    return true;
}

bool CheckCard(const CheckedBurn& burn, HostError* error) {
    if (burn.cardBytes == 0) return true;
    if (burn.cardBytes < uint64_t{magic::kRecordEnd} * kSectorSize) {
        return host::Fail(error, ErrorKind::kCardRefused,
                     Format("the card has {0}, no room for the index record at sectors 14 and 15",
                            CardText(burn.cardBytes)));
    }
    for (size_t i = 0; i < burn.steps.size(); ++i) {
        const CheckedStep& s = burn.steps[i];
        if (s.End() * kSectorSize > burn.cardBytes) {
            return host::Fail(error, ErrorKind::kCardRefused,
                         Format("{0} covers {1}, past the end of the card of {2}; it needs a card of {3} bytes or more",
                                StepName(i, s.step), Sectors(s.start, s.sectors), CardText(burn.cardBytes),
                                burn.neededBytes));
        }
    }
    return true;
}

}  // namespace

const char* ContentName(StepContent content) {
    switch (content) {
        case StepContent::kItem: return "item";
        case StepContent::kSparseItem: return "sparse, expanded";
        case StepContent::kSparseStored: return "sparse, as stored";
        case StepContent::kBootItem: return "boot item";
        case StepContent::kImageFile: return "image file";
        case StepContent::kDataFile: return "data file";
    }
    return "?";
}

std::string StepName(size_t index, const PlannedStep& step) {
    return Format("step {0} ({1})", index, step.label);
}

std::unique_ptr<tar::ByteSource> OpenStepSource(const FirmwareImage& image,
                                                const std::string& imagePath,
                                                const std::string& dataDir,
                                                const PlannedStep& step, std::string* error) {
    std::string path;
    std::string member = step.main + "/" + step.sub;
    if (step.source == PlannedSource::kImageFile) {
        path = imagePath;
    } else if (step.source == PlannedSource::kDataFile) {
        if (!dataDir.empty()) path = JoinPath(dataDir, kDataMember);
        member = kDataMember;
    }
    if (path.empty()) {
        const tar::Member* found = image.Find(member);
        if (found == nullptr) {
            *error = image.MissingText(member);
            return nullptr;
        }
        return std::make_unique<MemberBytes>(image, *found);
    }
    // `image` was opened from `imagePath`: of a compressed one the card gets the stream.
    if (step.source == PlannedSource::kImageFile && image.compressed() != nullptr) {
        auto stream = std::make_unique<DecompressedBytes>();
        if (!stream->Open(path, image, error)) return nullptr;
        return stream;
    }
    auto file = std::make_unique<FileBytes>();
    if (!file->Open(path, error)) return nullptr;
    return file;
}

bool CheckPlannedBurn(const FirmwareImage& image, const FirmwarePlan& plan,
                      const BurnCheckRequest& request, const BoxHandler& boxes, CheckedBurn* burn,
                      HostError* error) {
    *error = HostError();
    *burn = CheckedBurn();
    burn->imagePath = request.imagePath;
    burn->dataDir = request.dataDir;
    burn->writeMode = request.writeMode;
    burn->scriptMode = plan.scriptMode;
    burn->bootMode = BootModeOf(plan.scriptMode);
    burn->cardBytes = request.cardBytes;
    if (request.writeMode != kWriteModePlain && request.writeMode != kWriteModeVerify) {
        return host::Fail(error, ErrorKind::kFirmware,
                     Format("write mode {0} is neither 1 nor 2", request.writeMode));
    }
    if (!magic::RecordHolds(plan.burnSteps.size())) {
        return host::Fail(error, ErrorKind::kFirmware,
                     Format("the script has {0} steps, and the card's index record holds {1}", plan.burnSteps.size(),
                            magic::kMaxEntries));
    }
    {
        const BoxRoute route(boxes);
        StepChecker checker(image, request, burn, error);
        for (size_t i = 0; i < plan.burnSteps.size(); ++i) {
            if (!checker.Check(i, plan.burnSteps[i], plan.steps[i])) return false;
        }
    }
    uint64_t end = magic::kRecordEnd;
    for (const CheckedStep& s : burn->steps) end = std::max(end, s.End());
    burn->neededBytes = end * kSectorSize;
    return CheckLayout(*burn, error) && CheckCard(*burn, error);
}

bool CheckBurn(const FirmwareImage& image, const BurnCheckRequest& request, const BoxHandler& boxes,
               CheckedBurn* burn, HostError* error) {
    FirmwarePlan plan;
    if (!PlanSteps(image, boxes, &plan, error)) {
        *burn = CheckedBurn();
        return false;
    }
    return CheckPlannedBurn(image, plan, request, boxes, burn, error);
}

bool ParseCardSize(const std::string& text, uint64_t* bytes, std::string* error) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    std::string unit = text.substr(digits);
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::pair<const char*, int> kUnits[] = {
        {"", 0},     {"K", 10},   {"KI", 10},  {"KIB", 10}, {"M", 20},   {"MI", 20},
        {"MIB", 20}, {"G", 30},   {"GI", 30},  {"GIB", 30}, {"T", 40},   {"TI", 40},
        {"TIB", 40},
    };
    int shift = -1;
    for (const auto& u : kUnits) {
        if (unit == u.first) shift = u.second;
    }
    *error = Format("card size '{0}': a byte count, or a number with K, M, G or T (of 1024)", text);
    if (digits == 0 || shift < 0 || digits > 19) return false;
    const uint64_t number = std::stoull(text.substr(0, digits));
    if (number == 0 || number > (UINT64_MAX >> shift)) return false;
    *bytes = number << shift;
    error->clear();
    return true;
}

}  // namespace varnel::host
