#include "archive_writer.h"

#include <algorithm>

namespace varnel::host {
namespace {

// At most this much of a file member is held at once, and the stop callback is asked once per
// piece: a file of 2.5 MiB goes in three pieces.
constexpr size_t kCopyPiece = 1u << 20;

}  // namespace

ArchiveWriter::~ArchiveWriter() { CloseFile(&out_); }

bool ArchiveWriter::Open(const std::string& path, Compression compression, int level,
                         std::string* error) {
    path_ = path;
    if (compression != Compression::kNone) {
        encoder_ = Encoder::Create(compression, level, error);
        if (!encoder_) return false;
    }
    return CreateForWrite(path, &out_, error);
}

bool ArchiveWriter::Failed(const std::string& why, std::string* error) {
    *error = path_ + ": " + why;
    CloseFile(&out_);
    return false;
}

// Through the encoder, when there is one, to the end of the file.
bool ArchiveWriter::Emit(const uint8_t* data, size_t size, std::string* error) {
    if (!out_.IsOpen()) return Failed("the archive is not open", error);
    const uint8_t* bytes = data;
    if (encoder_) {
        encoded_.clear();
        if (!encoder_->Write(data, size, &encoded_)) return Failed(encoder_->Message(), error);
        bytes = encoded_.data();
        size = encoded_.size();
    }
    if (size > 0 && !WriteAt(out_, written_, bytes, size))
        return Failed(LastErrorText("write"), error);
    written_ += size;
    return true;
}

bool ArchiveWriter::EmitTar(std::string* error) {
    const std::vector<uint8_t> bytes = tar_.TakeOutput();
    return Emit(bytes.data(), bytes.size(), error);
}

bool ArchiveWriter::AddBytes(const std::string& name, const uint8_t* data, size_t size,
                             std::string* error) {
    tar_.AddFileHeader(name, size);
    if (!EmitTar(error) || !Emit(data, size, error)) return false;
    // Tar data fills whole 512-byte blocks: 700 bytes are followed by 324 of padding.
    tar_.AddPadding(size);
    return EmitTar(error);
}

bool ArchiveWriter::AddFile(const std::string& name, const std::string& source,
                            std::string* error) {
    OsFile in;
    uint64_t size = 0;
    if (!OpenForRead(source, &in, error)) return false;
    if (!FileSize(in, &size)) {
        CloseFile(&in);
        *error = source + ": size cannot be read";
        return false;
    }
    tar_.AddFileHeader(name, size);
    bool ok = EmitTar(error);
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, kCopyPiece)));
    for (uint64_t done = 0; ok && done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
        if (!ReadAt(in, done, piece.data(), n)) {
            *error = source + ": cannot be read whole";
            ok = false;
            break;
        }
        ok = Emit(piece.data(), n, error);
        done += n;
    }
    CloseFile(&in);
    if (!ok) return false;
    tar_.AddPadding(size);
    return EmitTar(error);
}

bool ArchiveWriter::Finish(std::string* error) {
    const std::vector<uint8_t> end = tar_.Finish();
    if (!Emit(end.data(), end.size(), error)) return false;
    if (encoder_) {
        encoded_.clear();
        if (!encoder_->Finish(&encoded_)) return Failed(encoder_->Message(), error);
        if (!encoded_.empty() && !WriteAt(out_, written_, encoded_.data(), encoded_.size()))
            return Failed(LastErrorText("write"), error);
        written_ += encoded_.size();
    }
    if (!FlushFile(out_)) return Failed(LastErrorText("flush"), error);
    CloseFile(&out_);
    return true;
}

}  // namespace varnel::host
