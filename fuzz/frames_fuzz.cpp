// The frame finder and the frame and stream decoders of compressed firmware
// on arbitrary bytes: the first byte picks the format (gzip, xz or zstd), the
// rest is the file. Frames that are found must tile the file in order with
// sizes that add up; each frame of a size a reader would take is decoded,
// and a decoder that refuses it must say why. The one-stream decoder reads
// the file too, into a bounded output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/compression.h"
#include "codec/compression_frames.h"

using namespace varnel::host;

namespace {

constexpr Compression kFormats[] = {Compression::kGzip, Compression::kXz, Compression::kZstd};
constexpr uint64_t kMostDecoded = 4u << 20;  // frame bytes decoded per input, so that runs stay quick

void CheckFrames(Compression c, const std::vector<uint8_t>& file) {
    const ReadFileBytes read = [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        if (offset > file.size() || count > file.size() - offset) return false;
        std::memcpy(buffer, file.data() + offset, count);
        return true;
    };
    std::vector<Frame> frames;
    if (!FindFrames(read, file.size(), c, &frames)) {
        if (!frames.empty()) std::abort();
        return;
    }
    uint64_t out = 0, lastEnd = 0;
    for (const Frame& f : frames) {
        if (f.outOffset != out || f.fileOffset < lastEnd || f.fileSize > file.size() ||
            f.fileOffset > file.size() - f.fileSize)
            std::abort();
        out += f.outSize;
        lastEnd = f.fileOffset + f.fileSize;
    }
    std::string error;
    const std::unique_ptr<FrameDecoder> decoder = FrameDecoder::Create(c, &error);
    if (!decoder) std::abort();
    uint64_t decoded = 0;
    for (const Frame& f : frames) {
        if (f.outSize > kLargestFrame || decoded + f.outSize > kMostDecoded) continue;
        decoded += f.outSize;
        std::vector<uint8_t> bytes(static_cast<size_t>(f.outSize) + 1);
        std::string why;
        if (!decoder->Decode(f, file.data() + f.fileOffset, bytes.data(), &why) && why.empty()) std::abort();
    }
}

void CheckStream(Compression c, const std::vector<uint8_t>& file) {
    std::string error;
    const std::unique_ptr<Decoder> decoder = Decoder::Create(c, &error);
    if (!decoder) std::abort();
    std::vector<uint8_t> window(1 << 16);
    size_t at = 0;
    uint64_t made = 0;
    for (int rounds = 0; rounds < 100000 && made < kMostDecoded; ++rounds) {
        size_t used = 0, got = 0;
        const Decoder::Status s = decoder->Decode(file.data() + at, file.size() - at, true, &used,
                                                  window.data(), window.size(), &got);
        at += used;
        made += got;
        if (s == Decoder::kError) {
            if (decoder->Message().empty()) std::abort();
            return;
        }
        if (s == Decoder::kEnd) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Compression c = kFormats[data[0] % 3];
    const std::vector<uint8_t> file(data + 1, data + size);
    CheckFrames(c, file);
    CheckStream(c, file);
    return 0;
}
