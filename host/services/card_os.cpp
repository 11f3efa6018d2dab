#include "services/card_os.h"

namespace varnel::host {
namespace {

const CardCalls kSystemCalls = {
    [](const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
        return ReadAt(file, offset, buffer, count, error);
    },
    [](const OsFile& file, uint64_t offset, const void* buffer, size_t count, std::string* error) {
        return WriteAt(file, offset, buffer, count, error);
    },
    [](const OsFile& file, std::string* error) { return FlushFile(file, error); },
    [](const OsFile& file, std::string* error) { return FlushFileData(file, error); },
    [](const OsFile& file, uint64_t offset, uint64_t length, std::string* error) {
        return DropCachedRange(file, offset, length, error);
    },
    [](const OsFile& file, uint64_t offset, uint64_t length) { StartWriteback(file, offset, length); },
    [](const OsFile& file, uint64_t* size, std::string* error) { return FileSize(file, size, error); },
    [](OsFile* file) { return file->isDevice && UseDirectTransfers(file); },
    [](const OsFile& file, uint64_t offset, uint64_t length, std::string* error) {
        return ZeroRangeOnMedium(file, offset, length, error);
    },
};

}  // namespace

CardCalls& CardOs() {
    static CardCalls calls = kSystemCalls;
    return calls;
}

const CardCalls& CardOsDefaults() { return kSystemCalls; }

}  // namespace varnel::host
