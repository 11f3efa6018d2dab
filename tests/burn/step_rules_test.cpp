// The predicates that both the plug-in and the host's check of a burn call:
// each at the edges where an off-by-one or a narrower arithmetic would let a
// step through that the other side refuses.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/sector.h"
#include "burn/card_magic_format.h"
#include "burn/step_order.h"
#include "burn/step_source.h"

namespace varnel::test {
namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;

TEST(StepRules, SourceSizes) {
    struct Case {
        uint64_t bytes;
        bool empty, tooLarge;
    };
    const Case cases[] = {
        {0, true, false},         {1, false, false},          {k4GiB - 1, false, false},
        {k4GiB, false, true},     {k4GiB + 1, false, true},   {UINT64_MAX, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsEmptySource(c.bytes), c.empty) << c.bytes;
        EXPECT_EQ(IsTooLargeSource(c.bytes), c.tooLarge) << c.bytes;
    }
}

TEST(StepRules, SectorsAndTheLastSector) {
    EXPECT_EQ(SectorsFor(0), 0u);
    EXPECT_EQ(SectorsFor(1), 1u);
    EXPECT_EQ(SectorsFor(512), 1u);
    EXPECT_EQ(SectorsFor(513), 2u);
    EXPECT_EQ(SectorsFor(k4GiB - 1), uint64_t{1} << 23);  // no 32-bit overflow
    struct Case {
        uint64_t first, count;
        bool past;
    };
    const Case cases[] = {
        {0, k4GiB, false},          // every sector a 32-bit number names
        {0, k4GiB + 1, true},
        {k4GiB - 1, 1, false},      // the last sector itself
        {k4GiB - 1, 2, true},       // would wrap to sector 0 in 32 bits
        {k4GiB, 0, false},
        {k4GiB, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PastLastSector(c.first, c.count), c.past) << c.first << "+" << c.count;
    }
}

TEST(StepRules, RecordSectorsAndEntries) {
    struct Case {
        uint64_t first, count;
        bool covers;
    };
    const Case cases[] = {
        {0, 14, false}, {0, 15, true}, {13, 1, false}, {13, 2, true},  {14, 1, true},
        {15, 1, true},  {16, 1, false}, {0, k4GiB, true}, {16, k4GiB, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(magic::CoversRecord(c.first, c.count), c.covers) << c.first << "+" << c.count;
    }
    EXPECT_TRUE(magic::RecordHolds(0));
    EXPECT_TRUE(magic::RecordHolds(62));
    EXPECT_FALSE(magic::RecordHolds(63));
    EXPECT_FALSE(magic::RecordHolds(uint64_t{1} << 32 | 1));  // a count that a narrowing would shrink
}

TEST(StepRules, StepOrder) {
    // The recorded end in 32 bits, wrapping as the burn loop's test takes it.
    EXPECT_EQ(RecordedEnd(100, 1024), 102u);
    EXPECT_EQ(RecordedEnd(100, 1023), 101u);  // rounded down
    EXPECT_EQ(RecordedEnd(-1, 1024), 1u);
    EXPECT_EQ(WrittenEnd(UINT32_MAX, 2), k4GiB + 1);  // the written end does not wrap

    struct Case {
        uint32_t start;
        uint64_t aheadEnd;
        bool inside;
    };
    const Case unsignedCases[] = {
        {101, 102, true}, {102, 102, false}, {103, 102, false}, {0, 0, false},
        {UINT32_MAX, k4GiB, true},           // an end past the last sector is not cut to 32 bits
        {0x80000000u, 1, false},             // a negative start taken unsigned
    };
    for (const Case& c : unsignedCases) {
        EXPECT_EQ(StartsInside(c.start, c.aheadEnd), c.inside) << c.start << " < " << c.aheadEnd;
    }

    struct SignedCase {
        int32_t start;
        uint32_t aheadEnd;
        bool before;
    };
    const SignedCase signedCases[] = {
        {0, 0, false}, {-1, 0, true}, {101, 102, true}, {102, 102, false},
        {5, 0x80000000u, false},  // an end past 2^31 compares as negative
        {INT32_MIN, 0x7FFFFFFF, true},
    };
    for (const SignedCase& c : signedCases) {
        EXPECT_EQ(StartsBeforeSigned(c.start, c.aheadEnd), c.before) << c.start << " < " << c.aheadEnd;
    }
}

}  // namespace
}  // namespace varnel::test
