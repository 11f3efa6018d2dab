// Compressed firmware archives: which compression a file holds (told by its
// first bytes, never by its name), and streaming decoders and encoders for
// gzip (zlib), xz (liblzma) and zstd (libzstd). A target built without one of
// the libraries still recognises that format and says it cannot read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/compression_format.h"

namespace varnel::host {

enum class Compression { kNone, kGzip, kXz, kZstd };

// The compression whose magic (compression_format.h) starts `head`; kNone for anything else (a tar
// archive starts with a member name).
Compression DetectCompression(const uint8_t* head, size_t size);

// "gzip", "xz", "zstd" or "uncompressed".
const char* CompressionName(Compression compression);

// Whether this build can read and write the format (kNone always).
bool CompressionAvailable(Compression compression);
// The formats this build reads, as a list for messages: "uncompressed, gzip, xz, zstd".
std::string AvailableFormats();

// The compression a command-line word names ("gz", "gzip", "xz", "zst",
// "zstd"); false for another word.
bool ParseCompression(const std::string& word, Compression* compression);

// Decodes one compressed file from its first byte: concatenated streams (as
// `cat a.gz b.gz` or several zstd frames make) decode as one. Each format's
// own check (gzip's CRC-32 and length, xz's check field, zstd's checksum when
// the frame has one) is verified as its stream ends.
class Decoder {
  public:
    enum Status { kProgress, kEnd, kError };
    virtual ~Decoder() = default;
    // null with the reason when the format is not in this build.
    static std::unique_ptr<Decoder> Create(Compression compression, std::string* error);

    // Consumes input and produces output; `*used` and `*made` say how much.
    // kEnd once the last stream has ended and `in` is empty with `last` set:
    // input left after a stream that is no further stream is an error.
    // `last` says that no input follows `in`; a stream that is not complete
    // then is an error ("truncated"). After kError, Message() says why.
    virtual Status Decode(const uint8_t* in, size_t inSize, bool last, size_t* used, uint8_t* out,
                          size_t outSize, size_t* made) = 0;
    // Starts again as on a new file.
    virtual bool Reset() = 0;
    const std::string& Message() const { return message_; }

  protected:
    std::string message_;
};

// The level that picks each format's own default (gzip 6, xz 6, zstd 3).
constexpr int kDefaultLevel = -1;

// Encodes one stream. Levels: gzip 0..9, xz 0..9, zstd 1..19, or kDefaultLevel.
// The zstd frame carries its checksum, so that damage is found when it is read.
class Encoder {
  public:
    virtual ~Encoder() = default;
    static std::unique_ptr<Encoder> Create(Compression compression, int level, std::string* error);
    // Encodes in frames that decode on their own (compression_frames.h), on
    // the machine's cores: BGZF members for gzip, zstd frames with their
    // content size and checksum, xz blocks with a CRC-64, each of
    // FrameBytesOf(compression) of input. Every decoder reads the result as
    // one stream.
    static std::unique_ptr<Encoder> CreateFramed(Compression compression, int level,
                                                 std::string* error);
    // The levels each format takes.
    static bool LevelInRange(Compression compression, int level);
    // Appends the encoding of `in` (all of it) to `*out`.
    [[nodiscard]] virtual bool Write(const uint8_t* in, size_t size, std::vector<uint8_t>* out) = 0;
    // Ends the stream, appending its last bytes.
    [[nodiscard]] virtual bool Finish(std::vector<uint8_t>* out) = 0;
    const std::string& Message() const { return message_; }

  protected:
    std::string message_;
};

// The words of liblzma's refusals, shared by the decoders of streams and of
// frames.
std::string XzErrorText(int lzmaReturn);

// The memory a decoder may take, so that a hostile file cannot make the host
// allocate what its header asks for. xz: liblzma's memory limit, which
// `xz -9` (a 64 MiB dictionary, 65 MiB to decode) stays well within. zstd:
// the largest window, 2^27 bytes, which `zstd -19`, `--ultra -22` and
// `--long` (27 by default) stay within; `--long=28` and more do not. A file
// that needs more is refused before the decoder allocates it, with these
// words.
constexpr uint64_t kXzMemoryLimit = 128u << 20;
constexpr int kZstdWindowLogMax = 27;
std::string XzMemoryText(uint64_t needed, uint64_t limit);
std::string ZstdWindowText(uint64_t window);
// The window a zstd frame header asks for (its content size when it is one
// segment); 0 when `header` holds no whole frame header. A frame header
// has at most zstd::kFrameHeaderMost bytes.
uint64_t ZstdWindowOf(const uint8_t* header, size_t size);

// A coder just made, when its library started it (Ready()); else null with
// the reason.
template <typename Base, typename T>
std::unique_ptr<Base> IfStarted(std::unique_ptr<T> made, const char* library, std::string* error) {
    if (made->Ready()) return made;
    *error = std::string("the ") + library + " library cannot be started (no memory?)";
    return nullptr;
}

}  // namespace varnel::host
