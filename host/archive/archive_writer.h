// Writes a firmware archive to a file: a tar archive (ustar headers, pax
// records for long names), uncompressed or compressed as it is written with
// gzip, xz or zstd at a chosen level (in frames that a reader can decode on
// several cores and enter in the middle, unless asked for one stream), into a
// file or into memory. Members come from memory or are copied from files
// piece by piece, so no member is held whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/compression.h"
#include "codec/tar_format.h"
#include "os/files.h"

namespace varnel::host {

class ArchiveWriter {
  public:
    ArchiveWriter() = default;
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Creates `path`; `level` is kDefaultLevel or one of the format's levels
    // (compression.h), and is not used for an uncompressed archive.
    bool Open(const std::string& path, Compression compression, int level, std::string* error);
    // Opens `file`, a new empty file the caller made and still owns; `path`
    // names it in messages.
    bool OpenFile(const OsFile& file, const std::string& path, Compression compression, int level,
                  std::string* error);
    // Appends the archive to `*out` instead of a file.
    bool OpenMemory(std::vector<uint8_t>* out, Compression compression, int level,
                    std::string* error);
    // Compresses the archive as one stream instead of in frames that decode
    // on their own (compression_frames.h); asked before the archive is opened.
    void WriteOneStream() { oneStream_ = true; }
    // Asked between the pieces of a file member: true stops the writing, which
    // then fails with "stopped".
    void StopWhen(std::function<bool()> stop) { stop_ = std::move(stop); }
    // A folder member `name` ("BOOT/").
    bool AddDirectory(const std::string& name, std::string* error);
    // A member `name` with these bytes.
    bool AddBytes(const std::string& name, const uint8_t* data, size_t size, std::string* error);
    bool AddBytes(const std::string& name, const std::vector<uint8_t>& data, std::string* error) {
        return AddBytes(name, data.data(), data.size(), error);
    }
    // A member `name` with the bytes of the file `source`.
    bool AddFile(const std::string& name, const std::string& source, std::string* error);
    // The end marker and the end of the compressed stream; the file is
    // flushed and closed (a file given to OpenFile only flushed). Without
    // Finish the file is left incomplete.
    bool Finish(std::string* error);
    // Bytes written so far, compressed as they are in the file.
    uint64_t written() const { return written_; }

  private:
    bool Emit(const uint8_t* data, size_t size, std::string* error);
    bool EmitTar(std::string* error);  // what tar_ built so far
    bool Failed(const std::string& why, std::string* error);
    bool StartEncoder(Compression compression, int level, std::string* error);
    bool Put(const uint8_t* bytes, size_t size, std::string* error);
    void Close();

    std::string path_;
    OsFile out_;
    bool ownsFile_ = false;
    std::vector<uint8_t>* memory_ = nullptr;
    std::function<bool()> stop_;
    uint64_t written_ = 0;
    bool oneStream_ = false;
    std::unique_ptr<Encoder> encoder_;
    tar::Writer tar_;
    std::vector<uint8_t> encoded_;
};

}  // namespace varnel::host
