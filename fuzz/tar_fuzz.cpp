// The host's tar reader on arbitrary bytes: the header and pax decoders on
// the input itself, and the member index of the input as an archive. An
// index that is built must only name data inside the archive, block-aligned
// after its header, and find every member it lists; a refused one is empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tar_format.h"

namespace tar = varnel::host::tar;

namespace {

void CheckDecoders(const std::vector<uint8_t>& bytes) {
    tar::PaxValues values;
    (void)tar::DecodePax(bytes.data(), bytes.size(), &values);
    if (bytes.size() < tar::kBlockSize) return;
    tar::Header header;
    bool isEnd = false;
    (void)tar::DecodeHeader(bytes.data(), &header, &isEnd);
    uint64_t number = 0;
    (void)tar::DecodeNumber(bytes.data() + tar::kSizeOffset, tar::kSizeSize, &number);
}

void CheckIndex(const std::vector<uint8_t>& bytes) {
    tar::MemorySource source(bytes);
    tar::Index index;
    tar::IndexError error;
    const int result = index.Build(source, &error);
    if (result != tar::kTarOk) {
        if (error.code != result || !index.members().empty() || error.at > bytes.size())
            std::abort();
        if (error.Describe().empty()) std::abort();
        return;
    }
    std::vector<uint8_t> data;
    for (const tar::Member& member : index.members()) {
        if (member.offset < tar::kBlockSize || member.offset % tar::kBlockSize != 0) std::abort();
        if (member.offset > bytes.size() || member.size > bytes.size() - member.offset)
            std::abort();
        const tar::Member* found = index.Find(member.name);
        if (found == nullptr || found->name != member.name) std::abort();
        data.resize(static_cast<size_t>(member.size));
        if (!data.empty() && !source.ReadAt(member.offset, data.data(), data.size()))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    CheckDecoders(bytes);
    CheckIndex(bytes);
    return 0;
}
