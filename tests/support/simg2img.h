// The expansion of a sparse image by simg2img (Android's libsparse), the
// reference a walk's card is compared with. Only where the tool was found at
// build time and runs on this system (not under Wine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::test {

// Writes `image` to a temporary file, expands it with simg2img and reads the
// result into `expanded`. False with the reason in `why` when the tool is
// missing, cannot run here, or refuses the image.
bool ExpandWithSimg2img(const std::vector<uint8_t>& image, std::vector<uint8_t>* expanded,
                        std::string* why);

}  // namespace varnel::test
