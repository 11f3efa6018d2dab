#include "support/simg2img.h"

#include <cstdlib>

#include "support/fixture_files.h"
#include "support/temp_files.h"

namespace varnel::test {

bool ExpandWithSimg2img(const std::vector<uint8_t>& image, std::vector<uint8_t>* expanded,
                        std::string* why) {
#if defined(_WIN32) || !defined(VARNEL_SIMG2IMG_TOOL)
    (void)image;
    (void)expanded;
    *why = "simg2img was not found at build time or does not run on this system";
    return false;
#else
    const TempDir dir;
    const std::string in = dir.Write("image.simg", image);
    const std::string out = dir.File("image.raw");
    const std::string command =
        std::string("'") + VARNEL_SIMG2IMG_TOOL + "' '" + in + "' '" + out + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        *why = "simg2img refused the image";
        return false;
    }
    if (!ReadWholeFile(out, expanded)) {
        *why = "simg2img wrote no file";
        return false;
    }
    return true;
#endif
}

}  // namespace varnel::test
