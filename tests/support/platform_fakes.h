// Swaps the platform calls that a test must not make for real: message
// boxes are recorded (and answered OK at once), debug output is collected,
// the waits return at once, and the ANSI code page can be set. The file
// calls still reach the real files but are watched, and can be told to
// report other sizes or to fail. The destructor puts the real calls back and
// chooses the language again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varnel::test {

// What a read that is made to fail does: it delivers some of the bytes asked
// for, then reports failure (an error) or success (a short read). For the
// host's item reads an error is the count 0xFFFFFFFF, as a host that returns
// -1.
struct ReadFault {
    bool error = true;
    uint32_t bytes = 0;        // bytes delivered ...
    bool shortOfCount = false; // ... or, when set, that many fewer than asked
    // The bytes delivered of `count` asked for; a short read always delivers
    // fewer than asked.
    uint32_t Delivered(uint32_t count) const;
    std::string Name() const;
};

// Bytes that lie inside every header the plug-in reads first: the sparse
// image's 28, mbr.fex's magic at 8 to 16, the boot item's header.
constexpr uint32_t kPartOfAHeader = 12;

// The faults every read sweep injects: errors with nothing and with part of
// a header delivered, and short reads of nothing, of part of a header and of
// one byte less than asked.
const std::vector<ReadFault>& EveryReadFault();

class PlatformFakes {
  public:
    PlatformFakes();
    ~PlatformFakes();
    PlatformFakes(const PlatformFakes&) = delete;
    PlatformFakes& operator=(const PlatformFakes&) = delete;

    // Reports `codePage` as the ANSI code page and chooses the language.
    void SetCodePage(uint32_t codePage);

    std::vector<std::pair<std::string, std::string>> boxes;  // (text, caption)
    std::string debug;                                       // all debug output, in order
    std::vector<uint32_t> sleeps;                            // every wait asked for, in ms

    // File calls. A path listed in `fileSizes` reports that size; when no
    // such file exists, opening it still gives a handle (which cannot be
    // read), so that a size can be taken of a file that cannot be read.
    std::map<std::string, uint64_t> fileSizes;
    int failFileOpen = 0;              // the n-th open (from 1) fails; 0: none
    int failFileSize = 0;              // the n-th size (from 1) cannot be taken; 0: none
    int failFileRead = 0;              // the n-th read (from 1) fails as readFault says; 0: none
    ReadFault readFault;               // by default an error that delivers nothing
    // Called when one of the faults above is injected, before the call returns.
    std::function<void()> onFault;
    std::vector<std::string> opened;   // every path opened, in order
    std::vector<std::string> readPaths;  // the path of every read, in order
    int fileOpens = 0;
    int fileSizeCalls = 0;
    int fileReads = 0;
    int openFiles = 0;                 // handles open right now

    static PlatformFakes* Current();
};

}  // namespace varnel::test
