// Variants of a firmware archive for the tests: a member replaced or left
// out, a member's bytes, a text with one part replaced.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/tar_format.h"

namespace varnel::host::test {

// `archive` with member `name` holding `bytes` instead, or without it when
// `bytes` is null; a member it lacks is added at the end.
inline std::vector<uint8_t> ArchiveWith(const std::vector<uint8_t>& archive, const std::string& name,
                                        const std::vector<uint8_t>* bytes) {
    tar::Index index;
    HostError error;
    EXPECT_EQ(index.Build(tar::MemorySource(archive), &error), tar::kTarOk);
    tar::Writer writer;
    bool found = false;
    for (const tar::Member& m : index.members()) {
        const auto first = archive.begin() + static_cast<ptrdiff_t>(m.offset);
        if (m.name != name) {
            writer.AddFile(m.name, std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(m.size)));
            continue;
        }
        found = true;
        if (bytes != nullptr) writer.AddFile(m.name, *bytes);
    }
    if (!found && bytes != nullptr) writer.AddFile(name, *bytes);
    return writer.Finish();
}

inline std::vector<uint8_t> MemberOf(const std::vector<uint8_t>& archive, const std::string& name) {
    tar::Index index;
    HostError error;
    EXPECT_EQ(index.Build(tar::MemorySource(archive), &error), tar::kTarOk);
    const tar::Member* m = index.Find(name);
    EXPECT_NE(m, nullptr) << name;
    if (m == nullptr) return {};
    const auto first = archive.begin() + static_cast<ptrdiff_t>(m->offset);
    return std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(m->size));
}

inline std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::string TextReplaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace varnel::host::test
