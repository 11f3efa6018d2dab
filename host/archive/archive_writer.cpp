/*
 * Builds a tar stream member by member and sends it out as it grows. tar_ makes the headers, the
 * padding and the end marker; Emit passes these and the members' bytes through the encoder, when
 * there is one, and Put appends the result to the file or the vector. One of the Open calls comes
 * first, then the members, then Finish, which ends the tar before the compressed stream. A failed
 * write closes the output, so that later calls are refused.
 */
#include "archive/archive_writer.h"

#include <algorithm>

namespace varnel::host {
namespace {

constexpr size_t kCopyPiece = 1u << 20;

}  // namespace

ArchiveWriter::~ArchiveWriter() { Close(); }

// Closes the handle only when Open made it; one lent to OpenFile is just forgotten. A second call
// does nothing, as in the destructor after Finish. written_ stays, so written() still tells the
// size.
void ArchiveWriter::Close() {
    if (ownsFile_) CloseFile(&out_);
    out_ = OsFile();
    ownsFile_ = false;
    memory_ = nullptr;
}

bool ArchiveWriter::StartEncoder(Compression compression, int level, std::string* error) {
    if (compression == Compression::kNone) return true;
    encoder_ = oneStream_ ? Encoder::Create(compression, level, error)
                          : Encoder::CreateFramed(compression, level, error);
    return encoder_ != nullptr;
}

bool ArchiveWriter::Open(const std::string& path, Compression compression, int level,
                         std::string* error) {
    path_ = path;
    // The encoder comes first, so that one that cannot be made leaves no new file at `path`.
    if (!StartEncoder(compression, level, error)) return false;
    if (!CreateForWrite(path, &out_, error)) return false;
    ownsFile_ = true;
    return true;
}

bool ArchiveWriter::OpenFile(const OsFile& file, const std::string& path, Compression compression,
                             int level, std::string* error) {
    path_ = path;
    if (!StartEncoder(compression, level, error)) return false;
    out_ = file;
    return true;
}

bool ArchiveWriter::OpenMemory(std::vector<uint8_t>* out, Compression compression, int level,
                               std::string* error) {
    path_ = "archive in memory";
    if (!StartEncoder(compression, level, error)) return false;
    memory_ = out;
    return true;
}

bool ArchiveWriter::Failed(const std::string& why, std::string* error) {
    *error = path_ + ": " + why;
    Close();
    return false;
}

// Bytes as they go into the file or memory.
bool ArchiveWriter::Put(const uint8_t* bytes, size_t size, std::string* error) {
    if (size == 0) return true;
    if (memory_ != nullptr) {
        memory_->insert(memory_->end(), bytes, bytes + size);
    } else {
        std::string why;
        // written_ is also the file offset of the next byte, so a file handed to OpenFile must be
        // empty, and the count moves only after the write succeeded.
        if (!WriteAt(out_, written_, bytes, size, &why)) return Failed("write failed: " + why, error);
    }
    written_ += size;
    return true;
}

// Through the encoder, when there is one, to the end of the output.
bool ArchiveWriter::Emit(const uint8_t* data, size_t size, std::string* error) {
    // Also refuses whatever comes after a failure or Finish, since Close dropped both outputs.
    if (!out_.IsOpen() && memory_ == nullptr) return Failed("the archive is not open", error);
    if (!encoder_) return Put(data, size, error);
    encoded_.clear();
    if (!encoder_->Write(data, size, &encoded_)) return Failed(encoder_->Message(), error);
    return Put(encoded_.data(), encoded_.size(), error);
}

bool ArchiveWriter::EmitTar(std::string* error) {
    const std::vector<uint8_t> bytes = tar_.TakeOutput();
    return Emit(bytes.data(), bytes.size(), error);
}

bool ArchiveWriter::AddBytes(const std::string& name, const uint8_t* data, size_t size,
                             std::string* error) {
    tar_.AddFileHeader(name, size);
    if (!EmitTar(error) || !Emit(data, size, error)) return false;
    // After 1000 bytes, 24 more fill the second 512-byte block; the next header must begin on a
    // block.
    tar_.AddPadding(size);
    return EmitTar(error);
}

bool ArchiveWriter::AddDirectory(const std::string& name, std::string* error) {
    tar_.AddDirectory(name);
    return EmitTar(error);
}

bool ArchiveWriter::AddFile(const std::string& name, const std::string& source,
                            std::string* error) {
    OsFile in;
    uint64_t size = 0;
    if (!OpenForRead(source, &in, error)) return false;
    if (!SizeOfOpenFile(in, source, &size, error)) {
        CloseFile(&in);
        return false;
    }
    // The header promises `size` bytes before any is read, so exactly that many must follow: what
    // a growing source gains meanwhile is not copied.
    tar_.AddFileHeader(name, size);
    bool ok = EmitTar(error);
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, kCopyPiece)));
    for (uint64_t done = 0; ok && done < size;) {
        // A source of 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB; an empty one skips the loop.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
        if (stop_ && stop_()) {
            ok = Failed("stopped", error);
            break;
        }
        std::string why;
        if (!ReadAt(in, done, piece.data(), n, &why)) {
            // A file that shrank since its size was read ends early.
            *error = source + ": cannot be read whole" + (why.empty() ? "" : ": " + why);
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
    // The tar's end marker is still data to the encoder, so it goes in before the encoder is
    // finished.
    if (!Emit(end.data(), end.size(), error)) return false;
    if (encoder_) {
        encoded_.clear();
        if (!encoder_->Finish(&encoded_)) return Failed(encoder_->Message(), error);
        if (!Put(encoded_.data(), encoded_.size(), error)) return false;
    }
    std::string why;
    if (memory_ == nullptr && !FlushFile(out_, &why)) return Failed("flush failed: " + why, error);
    Close();
    return true;
}

}  // namespace varnel::host
