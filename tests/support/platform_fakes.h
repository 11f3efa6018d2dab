// Swaps the platform calls that a test must not make for real: message
// boxes are recorded (and answered OK at once), debug output is collected,
// the waits return at once, and the ANSI code page can be set. The
// destructor puts the real calls back and chooses the language again.
#pragma once

#include <cstdint>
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

    static PlatformFakes* Current();
};

}  // namespace varnel::test
