// Linux side of the code-page conversion, by iconv.
#if !defined(_WIN32)

#include <errno.h>
#include <iconv.h>

#include <string>

#include "os/code_pages.h"

namespace varnel::host {

// The same rule the plug-in's stand-in applies: a Chinese locale gives 936.
std::string ToUtf8(uint32_t codePage, const std::string& text) {
    const char* from = codePage == 936 ? "GBK" : "WINDOWS-1252";
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string out;
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buffer[512];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof(buffer);
        const size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            out += '?';  // a byte that is no character of the code page
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace varnel::host

#endif  // !_WIN32
