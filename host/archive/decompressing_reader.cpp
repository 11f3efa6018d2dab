/*
 * Decodes a compressed file forwards, holding one buffer of its input and nothing of its output.
 * Skip and Drain are loops over Read, Read asks Round for one decoder step at a time, and Round
 * has Refill top up the input. Open must succeed before anything else, as it creates the decoder
 * and sizes the buffer. A fault stays in error_ and fails each later Read until Restart clears it.
 */
#include "archive/decompressing_reader.h"

#include <algorithm>
#include <cstring>

namespace varnel::host {
namespace {

constexpr size_t kInputSize = 1u << 18;  // compressed bytes read from the file at a time
constexpr size_t kSkipPiece = 1u << 18;

}  // namespace

DecompressingReader::~DecompressingReader() { CloseFile(&file_); }

bool DecompressingReader::Open(const std::string& path, Compression compression,
                               std::string* error) {
    decoder_ = Decoder::Create(compression, error);
    if (!decoder_) return false;
    if (!OpenForRead(path, &file_, error)) return false;
    if (!FileSize(file_, &fileSize_)) {
        *error = path + ": size cannot be read";
        return false;
    }
    input_.resize(kInputSize);
    return true;
}

// The next Round finds the input empty and reads the file again from offset 0. decompressed_ keeps
// counting across restarts.
bool DecompressingReader::Restart() {
    limited_ = false;
    fileOffset_ = 0;
    inputPos_ = inputEnd_ = 0;
    position_ = 0;
    ended_ = false;
    error_.clear();
    if (!decoder_->Reset()) {
        error_ = "the decompressor cannot start again";
        return false;
    }
    return true;
}

// Moves the input not yet consumed to the front and reads more behind it.
bool DecompressingReader::Refill() {
    const size_t left = inputEnd_ - inputPos_;
    std::memmove(input_.data(), input_.data() + inputPos_, left);
    inputPos_ = 0;
    inputEnd_ = left;
    const size_t room = input_.size() - left;
    // With 100 bytes left over, at most 262144 - 100 = 262044 are read, less near the file's end.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, fileSize_ - fileOffset_));
    if (take == 0) return true;
    if (!ReadAt(file_, fileOffset_, input_.data() + left, take)) {
        error_ = LastErrorText("the compressed file cannot be read");
        return false;
    }
    // Must come before fileOffset_ moves on: the digest takes the offset at which the piece
    // starts.
    if (digest_ != nullptr) digest_->Saw(fileOffset_, input_.data() + left, take);
    fileOffset_ += take;
    inputEnd_ += take;
    return true;
}

bool DecompressingReader::Round(uint8_t* out, size_t room, size_t* made, int* idle) {
    *made = 0;
    if (inputPos_ == inputEnd_ && fileOffset_ < fileSize_ && !Refill()) return false;
    // Taken after the refill, so the decoder hears that its input is complete in the round that
    // hands it the last bytes.
    const bool last = fileOffset_ == fileSize_;
    size_t used = 0;
    const Decoder::Status status =
        decoder_->Decode(input_.data() + inputPos_, inputEnd_ - inputPos_, last, &used, out, room, made);
    inputPos_ += used;
    position_ += *made;
    decompressed_ += *made;
    if (status == Decoder::kError) {
        error_ = decoder_->Message();
        return false;
    }
    if (status == Decoder::kEnd) {
        ended_ = true;
        return true;
    }
    // Using input counts as progress even when no output comes. Once the whole file is buffered,
    // two idle rounds in a row pass and the third fails.
    if (used != 0 || *made != 0) {
        *idle = 0;
    } else if (!last) {
        if (!Refill()) return false;  // the decoder needs more than is buffered
    } else if (++*idle > 2) {
        error_ = "the decompressor stopped before the end of its stream";
        return false;
    }
    return true;
}

bool DecompressingReader::Read(uint8_t* buffer, size_t count, size_t* got) {
    *got = 0;
    if (!error_.empty()) return false;
    int idle = 0;  // rounds without progress; liblzma reports the end of its input on the second
    while (*got < count && !ended_) {
        size_t made = 0;
        if (position_ >= limit_) {
            // At the limit: the stream must end here, not make one byte more.
            uint8_t probe = 0;
            if (!Round(&probe, 1, &made, &idle)) return false;
            if (made > 0) {
                error_ = limitText_;
                limited_ = true;
                return false;
            }
            continue;
        }
        // No wrap here, since position_ is below limit_. With limit 1000, position 900 and 300
        // bytes wanted, room is 100; the next round is the probe.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(count - *got, limit_ - position_));
        if (!Round(buffer + *got, room, &made, &idle)) return false;
        *got += made;
    }
    return true;
}

bool DecompressingReader::Skip(uint64_t count) {
    std::vector<uint8_t> scratch(static_cast<size_t>(std::min<uint64_t>(count, kSkipPiece)));
    while (count > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, scratch.size()));
        size_t got = 0;
        // A short read is the stream's end: false, but with error_ left empty, unlike damage.
        if (!Read(scratch.data(), piece, &got) || got < piece) return false;
        count -= piece;
    }
    return true;
}

bool DecompressingReader::Drain() {
    std::vector<uint8_t> scratch(kSkipPiece);
    size_t got = 0;
    while (!ended_) {
        if (!Read(scratch.data(), scratch.size(), &got)) return false;
    }
    return true;
}

}  // namespace varnel::host
