// The host's tar reader on arbitrary bytes: the header and pax decoders on
// the input itself, and the member index of the input as an archive. An
// index that is built must only name data inside the archive, block-aligned
// after its header, and find every member it lists (unless a later link of
// its name hides it); a refused one is empty.
// The same bytes also make a member for the archive writer, whose archive
// must read back to that member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/tar_format.h"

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
    varnel::host::HostError error;
    const int result = index.Build(source, &error);
    if (result != tar::kTarOk) {
        if (error.code != result || error.kind != varnel::host::ErrorKind::kFirmware || !index.members().empty())
            std::abort();
        // The reason ends with where the header concerned is, inside the input.
        const std::string mark = " (header at byte ";
        const size_t at = error.text.rfind(mark);
        if (at == std::string::npos || error.text.back() != ')') std::abort();
        if (std::strtoull(error.text.c_str() + at + mark.size(), nullptr, 10) > bytes.size()) std::abort();
        return;
    }
    std::vector<uint8_t> data;
    for (const tar::Member& member : index.members()) {
        if (member.offset < tar::kBlockSize || member.offset % tar::kBlockSize != 0) std::abort();
        if (member.offset > bytes.size() || member.size > bytes.size() - member.offset)
            std::abort();
        // A later link of the same name hides the member.
        const tar::Member* found = index.Find(member.name);
        if (found == nullptr ? index.LinkType(member.name) == 0 : found->name != member.name) std::abort();
        data.resize(static_cast<size_t>(member.size));
        if (!data.empty() && !source.ReadAt(member.offset, data.data(), data.size()))
            std::abort();
    }
}

// The first two bytes give the length of the member's name (and whether a
// pax path record precedes it); the name follows, then the member's data.
void CheckRoundTrip(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2) return;
    const size_t nameSize = bytes[0] + ((bytes[1] & 1) != 0 ? 256u : 0u);
    const bool paxPath = (bytes[1] & 2) != 0;
    if (nameSize == 0 || bytes.size() - 2 < nameSize) return;
    const std::string name(bytes.begin() + 2, bytes.begin() + 2 + nameSize);
    // The reader ends a name at its first NUL and drops a leading "./".
    if (name.find('\0') != std::string::npos || name.compare(0, 2, "./") == 0) return;
    const std::vector<uint8_t> data(bytes.begin() + 2 + nameSize, bytes.end());
    tar::Writer writer;
    if (paxPath) {
        writer.AddFileWithPaxPath(name, data);
    } else {
        writer.AddFile(name, data);
    }
    const std::vector<uint8_t> archive = writer.Finish();
    tar::MemorySource source(archive);
    tar::Index index;
    varnel::host::HostError error;
    if (index.Build(source, &error) != tar::kTarOk) std::abort();
    const tar::Member* member = index.Find(name);
    if (member == nullptr || member->size != data.size()) std::abort();
    std::vector<uint8_t> back(data.size());
    if (!back.empty() && !source.ReadAt(member->offset, back.data(), back.size())) std::abort();
    if (back != data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    CheckDecoders(bytes);
    CheckIndex(bytes);
    CheckRoundTrip(bytes);
    return 0;
}
