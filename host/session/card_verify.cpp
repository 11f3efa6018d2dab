#include "session/card_verify.h"
#include "os/stdout_capture.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/sector.h"
#include "burn/boot_header.h"
#include "burn/card_magic_format.h"
#include "burn/magic_record.h"
#include "burn/sparse_walker.h"
#include "burn/step_order.h"
#include "burn/step_source.h"
#include "burn/transfer.h"
#include "os/card_targets.h"
#include "os/files.h"
#include "os/stop_requests.h"
#include "script/script_info.h"
#include "services/crc_service.h"
#include "services/disk_service.h"
#include "texts/texts.h"

namespace varnel::host {
namespace {

// Bytes compared at a time for the steps whose card bytes are their source's.
constexpr size_t kPieceBytes = 1u << 20;

// The source in order from its first byte, as the plug-in reads it, with a
// CRC-32 of every byte handed out.
class CrcReader final : public varnel::ByteSource {
  public:
    explicit CrcReader(const tar::ByteSource& source) : source_(source) {}
    uint32_t Read(void* buffer, uint32_t count) override {
        const uint64_t take = std::min<uint64_t>(count, source_.Size() - at_);
        if (take == 0) return 0;
        if (!source_.ReadAt(at_, buffer, static_cast<size_t>(take))) {
            failed_ = true;
            return 0;
        }
        crc_ = Crc32(buffer, static_cast<size_t>(take), crc_);
        at_ += take;
        return static_cast<uint32_t>(take);
    }
    // Reads what is left, for the CRC of the whole source.
    bool Finish(uint32_t* crc) {
        std::vector<uint8_t> buffer(kPieceBytes);
        while (!failed_ && at_ < source_.Size()) {
            if (Read(buffer.data(), static_cast<uint32_t>(buffer.size())) == 0) failed_ = true;
        }
        *crc = crc_;
        return !failed_;
    }
    bool failed() const { return failed_; }

  private:
    const tar::ByteSource& source_;
    uint64_t at_ = 0;
    uint32_t crc_ = 0;
    bool failed_ = false;
};

// Compares runs of bytes with the card and keeps the first difference.
class Comparer {
  public:
    explicit Comparer(const CardMedium& card) : card_(card) {}

    // `count` bytes of `data` and zeros to the end of their last sector
    // against the card from `sector` on, as the host's disk service writes
    // them; false at the first difference or a failed read.
    bool Compare(uint64_t sector, const uint8_t* data, size_t count) {
        const size_t bytes = static_cast<size_t>(SectorsFor(count) * kSectorSize);
        buffer_.resize(std::max(buffer_.size(), bytes));
        if (!card_.Read(sector * kSectorSize, buffer_.data(), bytes, &match.failure)) {
            match.failed = true;
            return false;
        }
        size_t at = static_cast<size_t>(
            std::mismatch(data, data + count, buffer_.data()).second - buffer_.data());
        if (at == count) {
            at = static_cast<size_t>(std::find_if(buffer_.data() + count, buffer_.data() + bytes,
                                                  [](uint8_t b) { return b != 0; }) -
                                     buffer_.data());
        }
        if (at == bytes) return true;
        match.firstBadSector = sector + at / kSectorSize;
        differs_ = true;
        return false;
    }
    bool stopped() const { return match.failed || differs_; }

    StepMatch match;

  private:
    bool differs_ = false;
    const CardMedium& card_;
    std::vector<uint8_t> buffer_;
};

// A card whose writes are compared with what is already on it.
class ComparingSink final : public varnel::SectorSink {
  public:
    explicit ComparingSink(Comparer& comparer) : comparer_(comparer) {}
    int Write(uint32_t firstSector, uint32_t, const void* data, uint32_t byteCount) override {
        return comparer_.Compare(firstSector, static_cast<const uint8_t*>(data), byteCount) ? 0 : 1;
    }

  private:
    Comparer& comparer_;
};

// The steps that put their source on the card as it is.
void ComparePlain(const CheckedStep& step, CrcReader& source, uint64_t size, Comparer& comparer) {
    std::vector<uint8_t> piece(kPieceBytes);
    for (uint64_t done = 0; done < size;) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(piece.size(), size - done));
        if (source.Read(piece.data(), want) != want) return;
        if (!comparer.Compare(step.start + done / kSectorSize, piece.data(), want)) return;
        done += want;
    }
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", value);
    return text;
}

}  // namespace

CardMedium::~CardMedium() {
    if (!borrowed_) CloseFile(&file_);
}

bool CardMedium::Open(const std::string& target, bool forWrite, std::string* error) {
    if (!borrowed_) CloseFile(&file_);
    borrowed_ = false;
    heldLetter_ = 0;
    file_ = OsFile();
    target_ = target;
    if (!(forWrite ? OpenCardTarget(target, CardRules(), &file_, error) : OpenCardForRead(target, &file_, error)))
        return false;
    if (!SizeOfOpenCard(file_, target, &size_, error)) return false;
    if (!FlushAndDropCache(file_) && forWrite) {
        *error = Format("{0}: the card cannot be flushed before it is read back", target);
        return false;
    }
    return true;
}

bool CardMedium::OpenHeld(char driveLetter, const std::string& target, std::string* error) {
    if (!borrowed_) CloseFile(&file_);
    borrowed_ = true;
    file_ = OsFile();
    target_ = target;
    heldLetter_ = driveLetter;
    size_ = HeldCardSize(driveLetter);
    if (size_ == 0) {
        *error = Format("{0}: the card is no longer held", target);
        return false;
    }
    std::string why;
    if (PrepareHeldCardReadBack(driveLetter, &why) != 0) {
        *error = Format("{0}: the card cannot be flushed before it is read back: {1}", target, why);
        return false;
    }
    return true;
}

namespace {
std::mutex g_readObserverMutex;
std::shared_ptr<const CardReadObserver> g_readObserver;

void ObserveRead(uint64_t bytes) {
    std::shared_ptr<const CardReadObserver> observer;
    {
        std::lock_guard<std::mutex> lock(g_readObserverMutex);
        observer = g_readObserver;
    }
    if (observer) (*observer)(bytes);
}
}  // namespace

void SetCardReadObserver(CardReadObserver observer) {
    std::shared_ptr<const CardReadObserver> next;
    if (observer) next = std::make_shared<const CardReadObserver>(std::move(observer));
    std::lock_guard<std::mutex> lock(g_readObserverMutex);
    g_readObserver = std::move(next);
}

bool CardMedium::Read(uint64_t offset, void* buffer, size_t count, std::string* error) const {
    const uint64_t sector = offset / kSectorSize;
    if (offset > size_ || count > size_ - offset) {
        *error = "sectors " + std::to_string(sector) + " to " +
                 std::to_string((offset + count - 1) / kSectorSize) + " reach past the end of the card (" +
                 std::to_string(size_ / kSectorSize) + " sectors)";
        return false;
    }
    // A stop request ends a read-back too, at its next read.
    if (PendingStop() != StopRequest::kNone) {
        *error = "stopped by " + StopRequestName(PendingStop());
        return false;
    }
    std::string why;
    if (borrowed_ ? ReadHeldCard(heldLetter_, offset, buffer, count, &why)
                  : ReadAt(file_, offset, buffer, count, &why)) {
        bytesRead_ += count;
        ObserveRead(count);
        return true;
    }
    *error = target_ + ": the card cannot be read from sector " + std::to_string(sector) +
             (why.empty() ? "" : " (" + why + ")");
    return false;
}

std::string StepMatch::Describe() const {
    if (failed) return failure;
    if (matches) return Tr("the card holds what the step wrote");
    return Format("the card differs from what the step wrote from sector {0} on", firstBadSector);
}

StepMatch CompareStep(const CheckedBurn& burn, const CheckedStep& step,
                      const tar::ByteSource& source, const CardMedium& card, uint32_t* sourceCrc) {
    Comparer comparer(card);
    CrcReader reader(source);
    const uint32_t size = static_cast<uint32_t>(source.Size());
    int walked = 0;
    if (source.Size() != step.sourceBytes) {
        comparer.match.failed = true;
        comparer.match.failure = "its source has " + std::to_string(source.Size()) +
                                 " bytes, and the burn's had " + std::to_string(step.sourceBytes);
    } else if (step.content == StepContent::kSparseItem) {
        ComparingSink sink(comparer);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBulkBytes]);
        walked = WalkSparseImage(reader, size, step.start, sink, buffer.get());
    } else if (step.content == StepContent::kBootItem) {
        ComparingSink sink(comparer);
        const StdoutCapture caught;  // the patch prints the item's size
        walked = PatchAndWriteBootItem(reader, size, burn.bootMode, burn.writeMode, step.start, sink);
    } else {
        ComparePlain(step, reader, size, comparer);
    }
    StepMatch match = comparer.match;
    const bool read = reader.Finish(sourceCrc);
    match.sourceRead = read && source.Size() == step.sourceBytes;
    if (!match.failed && !read) {
        match.failed = true;
        match.failure = "its source cannot be read";
    }
    if (!match.failed && !comparer.stopped() && walked != 0) {
        match.failed = true;
        match.failure = "the plug-in's code for it stopped with code " + std::to_string(walked);
    }
    match.matches = !match.failed && !comparer.stopped();
    return match;
}

bool CardCrc(const CardMedium& card, uint64_t start, uint64_t count, uint32_t* crc,
             std::string* error) {
    std::vector<uint8_t> piece(kPieceBytes);
    uint32_t value = 0;
    for (uint64_t done = 0; done < count;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), count - done));
        if (!card.Read(start * kSectorSize + done, piece.data(), want, error)) return false;
        value = Crc32(piece.data(), want, value);
        done += want;
    }
    *crc = value;
    return true;
}

bool CardZerosBehind(const CardMedium& card, uint64_t start, uint64_t count, bool* zero,
                     uint64_t* badSector, std::string* error) {
    *zero = true;
    const uint64_t used = count % kSectorSize;
    if (used == 0) return true;
    const uint64_t sector = start + count / kSectorSize;
    uint8_t last[kSectorSize];
    if (!card.Read(sector * kSectorSize, last, sizeof(last), error)) return false;
    *zero = std::all_of(last + used, last + sizeof(last), [](uint8_t b) { return b == 0; });
    if (!*zero) *badSector = sector;
    return true;
}

bool CheckEntryRanges(const CardMedium& card, const DecodedMagicRecord& record,
                      std::vector<EntryRangeCheck>* checks, std::string* notRead) {
    checks->assign(record.entryCount, EntryRangeCheck());
    // Each distinct range once, and what reading them all would cost: a
    // range that reaches past the card is refused before any byte is read.
    std::map<std::pair<uint32_t, uint32_t>, EntryRangeCheck> ranges;
    uint64_t need = 0;
    for (uint32_t i = 0; i < record.entryCount; ++i) {
        const MagicEntry& e = record.entries[i];
        const std::pair<uint32_t, uint32_t> key(static_cast<uint32_t>(e.start), e.length);
        if (!ranges.emplace(key, EntryRangeCheck()).second) continue;
        const uint64_t bytes = SectorsFor(e.length) * kSectorSize;
        const uint64_t at = uint64_t{key.first} * kSectorSize;
        if (at <= card.size() && bytes <= card.size() - at) need += bytes;
    }
    const uint64_t bound = card.size() * 2;
    if (need > bound) {
        *notRead = "their card ranges need " + std::to_string(need) +
                   " bytes read, more than twice the card's " + std::to_string(card.size());
        return false;
    }
    for (auto& r : ranges) {
        EntryRangeCheck& c = r.second;
        const uint32_t start = r.first.first, length = r.first.second;
        if (!CardCrc(card, start, length, &c.crc, &c.error)) continue;
        c.read = true;
        // Whether the zeros behind matter is for the caller: an entry whose
        // CRC differs says nothing of them, so they are read for every range.
        (void)CardZerosBehind(card, start, length, &c.zero, &c.badSector, &c.zeroError);
    }
    for (uint32_t i = 0; i < record.entryCount; ++i) {
        const MagicEntry& e = record.entries[i];
        (*checks)[i] = ranges[{static_cast<uint32_t>(e.start), e.length}];
    }
    return true;
}

std::vector<std::string> RecordFormFaults(const std::vector<uint8_t>& bytes) {
    using namespace magic;
    if (bytes.size() != kRecordSize) return {"the index record is not " + std::to_string(kRecordSize) + " bytes"};
    DecodedMagicRecord record;
    switch (DecodeMagicRecord(bytes.data(), &record)) {
        case MagicRecordStatus::kNoMagic: return {"no index record (its magic is missing)"};
        case MagicRecordStatus::kBadHeader:
            return {"the index record is damaged (its header: version " + std::to_string(record.version) +
                    ", header size " + std::to_string(record.headerSize) + ")"};
        case MagicRecordStatus::kTooManyEntries:
            return {std::to_string(record.entryCount) + " entries, more than the record holds (" +
                    std::to_string(kMaxEntries) + ")"};
        case MagicRecordStatus::kOk: break;
    }
    std::vector<std::string> faults;
    // Every burn script has at least its MBR step, so every record an entry.
    if (record.entryCount == 0) faults.push_back("no entries, and every burn records at least its MBR step");
    if (ScriptModeName(record.scriptMode) == nullptr) {
        faults.push_back("script mode " + std::to_string(record.scriptMode) + ", which no burn script has");
    }
    const size_t at = FirstByteNotAsEncoded(bytes.data(), record);
    const size_t entriesEnd = kHeaderSize + size_t{record.entryCount} * kEntrySize;
    if (at >= kReservedOffset && at < kHeaderSize) {
        faults.push_back("byte " + std::to_string(at) + " of the reserved header bytes (" +
                         std::to_string(kReservedOffset) + " to " + std::to_string(kHeaderSize - 1) +
                         ") is not zero");
    } else if (at >= kHeaderSize && at < entriesEnd) {
        faults.push_back("entry " + std::to_string((at - kHeaderSize) / kEntrySize) + ": its tag is damaged");
    } else if (at >= entriesEnd && at < kRecordSize) {
        faults.push_back("byte " + std::to_string(at) + " behind the last entry (from byte " +
                         std::to_string(entriesEnd) + " on) is not zero");
    } else if (at < kRecordSize) {
        faults.push_back("byte " + std::to_string(at) + " of the header is not this format's");
    }
    // The plug-in records a step only with its source's bytes, and refuses
    // one that starts before the step ahead ends: prevEnd is 0 for the first
    // step, else the start ahead plus the length it knows in whole sectors,
    // its source's in write mode 2 and none in write mode 1, compared as the
    // plug-in compares them. A start that both lengths refuse is none it
    // writes.
    for (uint32_t i = 0; i < record.entryCount; ++i) {
        const MagicEntry& e = record.entries[i];
        const std::string entry = "entry " + std::to_string(i) + ": ";
        if (IsEmptySource(e.length)) {
            faults.push_back(entry + "length 0, and no step is recorded without a source");
        }
        if (i == 0) {
            if (StartsBeforeSigned(e.start, 0)) {
                faults.push_back(entry + "start " + std::to_string(e.start) + ", below sector 0");
            }
            continue;
        }
        const MagicEntry& ahead = record.entries[i - 1];
        const auto refused = [&](uint32_t length) {
            return StartsBeforeSigned(e.start, RecordedEnd(ahead.start, length));
        };
        if (refused(0) && refused(ahead.length)) {
            faults.push_back(entry + "start " + std::to_string(e.start) + ", before entry " +
                             std::to_string(i - 1) + "'s step ends (it starts at " +
                             std::to_string(ahead.start) + ")");
        }
    }
    return faults;
}

std::vector<uint8_t> ExpectedRecord(const CheckedBurn& burn, const std::vector<uint32_t>& crcs) {
    std::vector<MagicEntry> entries;
    for (size_t i = 0; i < burn.steps.size() && i < crcs.size(); ++i) {
        const CheckedStep& s = burn.steps[i];
        entries.push_back({static_cast<int32_t>(s.start), static_cast<uint32_t>(s.sourceBytes), crcs[i]});
    }
    std::vector<uint8_t> record(magic::kRecordSize);
    EncodeMagicRecord(burn.scriptMode, static_cast<uint16_t>(entries.size()), entries.data(),
                      record.data());
    return record;
}

std::string RecordDifference(const std::vector<uint8_t>& onCard, const std::vector<uint8_t>& expected) {
    if (onCard == expected) return std::string();
    DecodedMagicRecord card, want;
    const MagicRecordStatus status = DecodeMagicRecord(onCard.data(), &card);
    (void)DecodeMagicRecord(expected.data(), &want);
    if (status == MagicRecordStatus::kNoMagic) return "no index record (its magic is missing)";
    if (status != MagicRecordStatus::kOk) return "the index record is damaged (its header)";
    if (card.scriptMode != want.scriptMode) {
        return "script mode " + std::to_string(card.scriptMode) + ", the plan's is " +
               std::to_string(want.scriptMode);
    }
    if (card.entryCount != want.entryCount) {
        return std::to_string(card.entryCount) + " entries, the plan has " +
               std::to_string(want.entryCount) + " steps";
    }
    for (uint32_t i = 0; i < card.entryCount; ++i) {
        const MagicEntry& c = card.entries[i];
        const MagicEntry& w = want.entries[i];
        const std::string entry = "entry " + std::to_string(i) + ": ";
        if (!card.tagOk[i]) return entry + "its tag is damaged";
        if (c.start != w.start) {
            return entry + "start " + std::to_string(c.start) + ", the plan's is " +
                   std::to_string(w.start);
        }
        if (c.length != w.length) {
            return entry + "length " + std::to_string(c.length) + ", the source has " +
                   std::to_string(w.length);
        }
        if (c.crc != w.crc) return entry + "CRC " + Hex(c.crc) + ", the source's is " + Hex(w.crc);
    }
    const size_t at = static_cast<size_t>(
        std::mismatch(onCard.begin(), onCard.end(), expected.begin()).first - onCard.begin());
    return "byte " + std::to_string(at) + " differs from the record the burn writes";
}

bool ReadRecordSectors(const CardMedium& card, std::vector<uint8_t>* record, std::string* error) {
    record->assign(magic::kRecordSize, 0);
    return card.Read(uint64_t{magic::kRecordSector} * kSectorSize, record->data(), record->size(),
                     error);
}

namespace {
bool VerifyOpenedCard(const CardMedium& card, const CheckedBurn& burn, const std::vector<TappedStep>* tapped,
                      VerifyReport* report, std::string* error);
}  // namespace

bool VerifyHeldCard(char driveLetter, const std::string& target, const CheckedBurn& burn,
                    std::string* error) {
    VerifyReport report;
    return VerifyHeldCard(driveLetter, target, burn, nullptr, &report, error);
}

bool VerifyHeldCard(char driveLetter, const std::string& target, const CheckedBurn& burn,
                    const std::vector<TappedStep>* tapped, VerifyReport* report, std::string* error) {
    CardMedium card;
    *report = VerifyReport();
    if (!card.OpenHeld(driveLetter, target, error)) return false;
    const bool ok = VerifyOpenedCard(card, burn, tapped, report, error);
    report->readAgain = card.bytesRead();
    return ok;
}

namespace {

// The step's bytes in card bytes [from, to) of its range: its source's,
// zeros behind them.
bool ExpectedBytes(const CheckedStep& step, const tar::ByteSource& source, uint64_t from, uint64_t to,
                   std::vector<uint8_t>* bytes) {
    const uint64_t at = from - StepCardFrom(step);
    bytes->assign(static_cast<size_t>(to - from), 0);
    if (at >= step.sourceBytes) return true;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(to - from, step.sourceBytes - at));
    return source.ReadAt(at, bytes->data(), take);
}

// Compares the card bytes [from, to) of a step the card holds as its source.
bool CompareRange(const CheckedStep& step, const tar::ByteSource& source, uint64_t from, uint64_t to,
                  Comparer& comparer) {
    std::vector<uint8_t> expected;
    for (uint64_t at = from; at < to;) {
        const uint64_t end = std::min(to, at + kPieceBytes);
        if (!ExpectedBytes(step, source, at, end, &expected)) {
            comparer.match.failed = true;
            comparer.match.failure = "its source cannot be read";
            return false;
        }
        if (!comparer.Compare(at / kSectorSize, expected.data(), expected.size())) return false;
        at = end;
    }
    return true;
}

// A step the tap compared in part: the rest of it, and the CRC-32 of its
// source on from where the tap's reads in order ended.
StepMatch CompareRest(const CheckedStep& step, const tar::ByteSource& source, const TappedStep& tapped,
                      const CardMedium& card, uint32_t* sourceCrc) {
    Comparer comparer(card);
    if (source.Size() != step.sourceBytes) {
        comparer.match.failed = true;
        comparer.match.failure = "its source has " + std::to_string(source.Size()) +
                                 " bytes, and the burn's had " + std::to_string(step.sourceBytes);
        return comparer.match;
    }
    if (tapped.differs) {
        comparer.match.firstBadSector = tapped.firstBadSector;
        return comparer.match;
    }
    const uint64_t from = StepCardFrom(step), to = StepCardTo(step);
    for (const auto& gap : tapped.compared.Gaps(from, to)) {
        const uint64_t first = gap.first / kSectorSize * kSectorSize;
        const uint64_t last = std::min(to, SectorsFor(gap.second) * kSectorSize);
        if (!CompareRange(step, source, std::max(from, first), last, comparer)) return comparer.match;
    }
    uint32_t crc = tapped.crc;
    std::vector<uint8_t> piece(kPieceBytes);
    for (uint64_t at = tapped.crcBytes; at < step.sourceBytes;) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(piece.size(), step.sourceBytes - at));
        if (!source.ReadAt(at, piece.data(), take)) {
            comparer.match.failed = true;
            comparer.match.failure = "its source cannot be read";
            return comparer.match;
        }
        crc = Crc32(piece.data(), take, crc);
        at += take;
    }
    *sourceCrc = crc;
    comparer.match.sourceRead = true;
    comparer.match.matches = true;
    return comparer.match;
}

bool VerifyOpenedCard(const CardMedium& card, const CheckedBurn& burn, const std::vector<TappedStep>* tapped,
                      VerifyReport* report, std::string* error) {
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(burn.imagePath, error);
    if (!image) return false;
    // Whether the tap compared some of step i as the plug-in read it.
    const auto tappedStep = [&](size_t i) -> const TappedStep* {
        if (tapped == nullptr || i >= tapped->size() || !CardHoldsSourceAsStored(burn.steps[i])) return nullptr;
        const TappedStep& t = (*tapped)[i];
        return t.differs || !t.compared.empty() ? &t : nullptr;
    };
    std::vector<uint32_t> crcs;
    for (size_t i = 0; i < burn.steps.size(); ++i) {
        const CheckedStep& step = burn.steps[i];
        std::string why;
        const std::unique_ptr<tar::ByteSource> source =
            OpenStepSource(*image, burn.imagePath, burn.dataDir, step.step, &why);
        uint32_t crc = 0;
        StepMatch match;
        const TappedStep* early = tappedStep(i);
        if (!source) {
            match.failed = true;
            match.failure = why;
        } else if (early != nullptr) {
            report->comparedAsRead += early->compared.BytesWithin(StepCardFrom(step), StepCardTo(step));
            match = CompareRest(step, *source, *early, card, &crc);
        } else {
            match = CompareStep(burn, step, *source, card, &crc);
        }
        if (!match.matches) {
            *error = StepName(i, step.step) + ": " + match.Describe();
            return false;
        }
        crcs.push_back(crc);
    }
    // What the plug-in read back right after a step's write cannot show a
    // later write that landed on it: samples of every step compared so are
    // read once more now that every step is written.
    for (size_t i = 0; i < burn.steps.size(); ++i) {
        if (tappedStep(i) == nullptr) continue;
        const CheckedStep& step = burn.steps[i];
        std::string why;
        const std::unique_ptr<tar::ByteSource> source =
            OpenStepSource(*image, burn.imagePath, burn.dataDir, step.step, &why);
        Comparer comparer(card);
        if (!source) {
            comparer.match.failed = true;
            comparer.match.failure = why;
        } else {
            for (const auto& sample : SampleRanges(step)) {
                if (!CompareRange(step, *source, sample.first, sample.second, comparer)) break;
            }
        }
        if (comparer.stopped()) {
            *error = StepName(i, step.step) + ": " + comparer.match.Describe();
            return false;
        }
    }
    std::vector<uint8_t> record;
    if (!ReadRecordSectors(card, &record, error)) return false;
    const std::string difference = RecordDifference(record, ExpectedRecord(burn, crcs));
    if (difference.empty()) return true;
    *error = Format("the index record at sector {0}: {1}", magic::kRecordSector, difference);
    return false;
}

}  // namespace

}  // namespace varnel::host
