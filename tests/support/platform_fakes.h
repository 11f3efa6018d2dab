// Swaps the platform calls that a test must not make for real: message
// boxes are recorded (and answered OK at once), debug output is collected,
// the waits return at once, and the ANSI code page can be set. The file
// calls still reach the real files but are watched, and can be told to
// report other sizes or to fail. The destructor puts the real calls back and
// chooses the language again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varnel::test {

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
    int failFileRead = 0;              // the n-th read (from 1) reports failure; 0: none
    std::vector<std::string> opened;   // every path opened, in order
    int fileOpens = 0;
    int fileReads = 0;
    int openFiles = 0;                 // handles open right now

    static PlatformFakes* Current();
};

}  // namespace varnel::test
