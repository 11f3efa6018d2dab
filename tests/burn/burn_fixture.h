// A fake host with an open image, a temporary folder beside basePath, and
// helpers to run one step and look at what reached the card.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "burn/boot_header.h"
#include "burn/write_step.h"
#include "context/burn_context.h"
#include "support/fake_host.h"
#include "support/temp_files.h"

namespace varnel::test {

class BurnFixture : public ::testing::Test {
  protected:
    BurnFixture() {
        host.SetImagePath(dir.File("image.img"));
        host.SetBasePath(dir.File("base.fex"));
        archive = FindServiceAs<ImageArchiveService>(&host.Context(), kImageArchiveServiceGuid);
        image = archive->OpenImage(host.Context().imagePath);
        host.ResetCalls();
    }
    ~BurnFixture() override {
        if (image != nullptr) archive->CloseImage(image);
    }

    BurnContext& Context() { return host.Context(); }
    std::string ImagePath() { return host.Context().imagePath; }
    std::string DataPath() { return dir.File("thisdata.fex"); }

    // Puts `bytes` where a step of the kind of `main` reads its data.
    void ProvideSource(const std::string& main, const std::string& sub,
                       const std::vector<uint8_t>& bytes) {
        if (main.compare(0, 8, "thisfile") == 0) {
            dir.Write("image.img", bytes);
        } else if (main.compare(0, 8, "thisdata") == 0) {
            dir.Write("thisdata.fex", bytes);
        } else {
            host.AddItem(main, sub, bytes);
        }
    }

    // Writes one step, a boot loader item for `bootMode`.
    int Write(BurnStep& step) { return WriteStep(&Context(), &step, image, archive, bootMode); }

    // The bytes the card holds from `sector` on, `bytes` long.
    std::vector<uint8_t> CardBytes(uint32_t sector, size_t bytes) {
        std::vector<uint8_t> out = host.ReadCard(sector, static_cast<uint32_t>((bytes + 511) / 512));
        out.resize(bytes);
        return out;
    }

    std::vector<std::string> Lines() { return host.Texts(40); }

    // Every handle the writers opened is closed again.
    void ExpectAllClosed() {
        EXPECT_EQ(host.OpenDisks(), 0u);
        EXPECT_EQ(host.OpenItems(), 0u);
        EXPECT_EQ(host.OpenStreams(), 0u);
        EXPECT_EQ(host.platform.openFiles, 0);
        EXPECT_EQ(host.misuses, 0);
    }

    TempDir dir;
    FakeHost host;
    const ImageArchiveService* archive = nullptr;
    ImageHandle image = nullptr;
    int32_t bootMode = kBootModeNone;
};

}  // namespace varnel::test
