// WriteSparseItem over the host's item and disk services.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "burn/sparse_writer.h"
#include "support/platform_fakes.h"
#include "support/sparse_builder.h"

namespace varnel {
namespace {

using test::SparseBuilder;

// A small stand-in for the two services: one item and one card, reached
// through a static pointer as the service slots carry no user pointer.
struct LocalHost {
    std::vector<uint8_t> item;
    // ReadItem moves this cursor forward and nothing rewinds it, so a LocalHost serves one pass
    // over its item.
    size_t position = 0;
    // Holds the byte counts asked for, not those delivered, so a request past the end of the item
    // would show up here.
    std::vector<uint64_t> reads;
    // Keyed by sector number. A sector without an entry was never written, which Card() reports as
    // zeros.
    std::map<uint32_t, std::array<uint8_t, 512>> card;
    std::vector<uint32_t> writeStarts;
    int itemCloses = 0;
    int diskCloses = 0;

    // Must point at a live host before any callback runs, since the callbacks use it without a
    // null check. The fixture sets and clears it.
    static LocalHost* current;
    // The three handles are distinct non-null numbers that are only compared, never dereferenced.
    static ImageHandle kImage;
    static ItemHandle kItem;
    static DiskHandle kDisk;

    static uint32_t VARNEL_CDECL ItemSize(ImageHandle image, ItemHandle item) {
        EXPECT_EQ(image, kImage);
        EXPECT_EQ(item, kItem);
        return static_cast<uint32_t>(current->item.size());
    }
    static uint32_t VARNEL_CDECL ReadItem(ImageHandle, ItemHandle, void* buffer, uint64_t count) {
        current->reads.push_back(count);
        // A request beyond the end is cut to what is left, and at the end it yields 0. The
        // subtraction cannot wrap because position grows only by got, so it never passes the
        // item's size.
        const size_t got = std::min<size_t>(count, current->item.size() - current->position);
        std::memcpy(buffer, current->item.data() + current->position, got);
        current->position += got;
        return static_cast<uint32_t>(got);
    }
    static int32_t VARNEL_CDECL CloseItem(ImageHandle, ItemHandle) {
        ++current->itemCloses;
        return 0;
    }
    static int32_t VARNEL_CDECL WriteSectors(DiskHandle disk, uint32_t start, uint32_t count,
                                             const void* buffer, uint32_t bytes) {
        EXPECT_EQ(disk, kDisk);
        EXPECT_EQ(bytes, count * 512);
        current->writeStarts.push_back(start);
        for (uint32_t i = 0; i < count; ++i) {
            // Indexing the map creates the sector's entry on its first write, and a later write to
            // the same sector replaces all 512 bytes.
            std::memcpy(current->card[start + i].data(),
                        static_cast<const uint8_t*>(buffer) + 512 * i, 512);
        }
        return 0;
    }
    static int32_t VARNEL_CDECL CloseDisk(DiskHandle) {
        ++current->diskCloses;
        return 0;
    }

    // Collects bytes from consecutive sectors, the last one possibly in part: 700 bytes from
    // sector 300 take 512 from sector 300 and 188 from sector 301.
    std::vector<uint8_t> Card(uint32_t first, size_t bytes) const {
        std::vector<uint8_t> out;
        for (uint32_t s = first; out.size() < bytes; ++s) {
            const auto found = card.find(s);
            const size_t take = std::min<size_t>(512, bytes - out.size());
            if (found == card.end()) {
                // Filling the gap with zeros lets a range the writer skipped compare equal to
                // zeros in the expected expansion.
                out.insert(out.end(), take, 0);
            } else {
                out.insert(out.end(), found->second.begin(), found->second.begin() + take);
            }
        }
        return out;
    }
};

LocalHost* LocalHost::current = nullptr;
ImageHandle LocalHost::kImage = reinterpret_cast<ImageHandle>(0x1000);
ItemHandle LocalHost::kItem = reinterpret_cast<ItemHandle>(0x2000);
DiskHandle LocalHost::kDisk = reinterpret_cast<DiskHandle>(0x3000);

class SparseItemWriter : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so the cursor, the card and the counters
    // start afresh every time.
    SparseItemWriter() { LocalHost::current = &host_; }
    ~SparseItemWriter() override { LocalHost::current = nullptr; }

    // Call it once per test: it replaces the item but leaves the read cursor where it was.
    int Write(std::vector<uint8_t> item, uint32_t start) {
        host_.item = std::move(item);
        return WriteSparseItem(LocalHost::kDisk, LocalHost::kImage, LocalHost::kItem, &archive_,
                               start, &disk_);
    }

    test::PlatformFakes fakes_;
    LocalHost host_;
    // The slots are positional. The null ones must stay unused by WriteSparseItem, as calling one
    // would crash the test. The close slot is filled so that an unwanted close is counted instead.
    ImageArchiveService archive_{nullptr, nullptr, LocalHost::ItemSize, LocalHost::ReadItem,
                                 LocalHost::CloseItem, nullptr};
    DiskSectorService disk_{nullptr, LocalHost::WriteSectors, nullptr, LocalHost::CloseDisk};
};

TEST_F(SparseItemWriter, ExpandsTheItemAndLeavesItAndTheDiskOpen) {
    SparseBuilder builder;
    // The first chunk is 20 blocks of 4096 bytes, 81920 in all, so its data is longer than one 64
    // KiB read.
    builder.Raw(20, 1).Fill(3, 0x01020304).DontCare(2).Raw(1, 2);
    ASSERT_EQ(Write(builder.Build(), 300), 0);
    const std::vector<uint8_t> expanded = builder.Expanded();
    EXPECT_EQ(host_.Card(300, expanded.size()), expanded);
    // The raw chunk comes first, so the first write has to land exactly on the start sector.
    EXPECT_EQ(host_.writeStarts.front(), 300u);
    // Both handles still belong to the caller when WriteSparseItem returns.
    EXPECT_EQ(host_.itemCloses, 0);
    EXPECT_EQ(host_.diskCloses, 0);
    EXPECT_EQ(fakes_.debug, "sparse:\r\n");
}

TEST_F(SparseItemWriter, ReadsTheItemInPiecesOfAtMost64KiB) {
    SparseBuilder builder;
    // 100 blocks make 409600 data bytes, which need at least seven reads of 64 KiB.
    builder.Raw(100, 3);
    const std::vector<uint8_t> image = builder.Build();
    ASSERT_EQ(Write(image, 0), 0);
    uint64_t total = 0;
    for (uint64_t count : host_.reads) {
        EXPECT_LE(count, 65536u);
        total += count;
    }
    // Equal sums mean that the requests together ask for the image's size and not a byte more.
    EXPECT_EQ(total, image.size());
}

TEST_F(SparseItemWriter, PlainItemIsNoSparseImage) {
    std::vector<uint8_t> plain(5000, 0x42);
    const int result = Write(plain, 0);
    EXPECT_EQ(result, kErrSparseNotSparse);
    EXPECT_TRUE(IsNotSparseResult(result));
    // The magic is checked before anything is written, so the caller can still write the item as
    // plain data.
    EXPECT_TRUE(host_.writeStarts.empty());
    EXPECT_EQ(fakes_.debug, "sparse: bad magic\n");
}

TEST_F(SparseItemWriter, EmptyItemIsNoSparseImage) {
    // The size of 0 settles the result before any read, with a code of its own instead of the one
    // for a bad magic.
    EXPECT_EQ(Write({}, 0), kErrSparseEmpty);
    EXPECT_TRUE(host_.reads.empty());
}

}  // namespace
}  // namespace varnel
