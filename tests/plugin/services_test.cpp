// Finding the host's services by GUID text and the presence test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "context/burn_context.h"
#include "context/services.h"
#include "support/platform_fakes.h"

namespace varnel {
namespace {

// The index of each GUID here is the number IsValidInterface prints when that service is missing,
// so this order must match the order of its checks.
const char* const kRequiredOrder[] = {kCrcStreamServiceGuid, kImageArchiveServiceGuid,
                                      kDiskSectorServiceGuid, kRequiredServiceGuid4,
                                      kRequiredServiceGuid5};

// Only the addresses matter: each element serves as a distinct non-null table, which lets a test
// tell which entry a lookup chose.
int g_tables[8];

// Copies at most 40 bytes and adds no terminator. A 36-character GUID leaves the last 4 bytes of
// the field zero.
ServiceEntry Entry(const char* guid, const void* table) {
    ServiceEntry entry = {};
    std::memcpy(entry.serviceGuid, guid, std::strlen(guid) < 40 ? std::strlen(guid) : 40);
    entry.serviceTable = table;
    return entry;
}

struct Services {
    std::vector<ServiceEntry> entries;
    BurnContext context = {};
    // The context borrows the vector's storage, so bind after the last change to entries and keep
    // this object alive and in place while the context is used. An empty list gives a null array
    // with count 0.
    BurnContext* Bind() {
        context.services = entries.empty() ? nullptr : entries.data();
        context.serviceCount = static_cast<uint32_t>(entries.size());
        return &context;
    }
    static Services AllRequired() {
        Services s;
        for (int i = 0; i < 5; ++i) s.entries.push_back(Entry(kRequiredOrder[i], &g_tables[i]));
        return s;
    }
};

TEST(FindService, FirstMatchingEntryWinsEvenWithANullTable) {
    Services s;
    s.entries = {Entry(kDiskSectorServiceGuid, &g_tables[0]),
                 Entry(kDiskSectorServiceGuid, &g_tables[1]),
                 Entry(kCrcStreamServiceGuid, nullptr), Entry(kCrcStreamServiceGuid, &g_tables[2])};
    BurnContext* context = s.Bind();
    EXPECT_EQ(FindService(context, kDiskSectorServiceGuid), &g_tables[0]);
    // The search stops at the first matching GUID, so the null table is the answer although a
    // later entry for the same GUID has a table.
    EXPECT_EQ(FindService(context, kCrcStreamServiceGuid), nullptr);
}

TEST(FindService, ComparesOnlyTheFirst36CharactersWithCase) {
    Services s;
    ServiceEntry entry = Entry(kImageArchiveServiceGuid, &g_tables[3]);
    std::memcpy(entry.serviceGuid + 36, "junk", 4);  // the last 4 bytes are not read
    s.entries = {entry};
    BurnContext* context = s.Bind();
    EXPECT_EQ(FindService(context, kImageArchiveServiceGuid), &g_tables[3]);
    // Length counts as well as case: the two requests after this one have 35 and 37 characters,
    // and neither is found.
    EXPECT_EQ(FindService(context, "571A0639-251E-445F-8A71-05B7EE2758C5"), nullptr);
    EXPECT_EQ(FindService(context, "571a0639-251e-445f-8a71-05b7ee2758c"), nullptr);
    EXPECT_EQ(FindService(context, "571a0639-251e-445f-8a71-05b7ee2758c5x"), nullptr);
    EXPECT_EQ(FindService(context, nullptr), nullptr);
    EXPECT_EQ(FindService(nullptr, kImageArchiveServiceGuid), nullptr);
}

TEST(FindService, NoEntriesNoLookups) {
    Services s;
    BurnContext* context = s.Bind();  // count 0, null array: nothing may be read
    EXPECT_EQ(FindService(context, kDiskSectorServiceGuid), nullptr);
}

// A count with a null array: no services are listed, and none is read.
TEST(FindService, CountWithoutArrayListsNothing) {
    test::PlatformFakes fakes;
    BurnContext context = {};
    context.services = nullptr;
    for (uint32_t count : {1u, 6u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        context.serviceCount = count;
        for (const char* guid : kRequiredOrder) EXPECT_EQ(FindService(&context, guid), nullptr);
        // Cleared on each pass so that the comparison below sees just this call's line.
        fakes.debug.clear();
        // With nothing listed the very first check fails, so position 0 is named.
        EXPECT_EQ(IsValidInterface(&context), kErrInterfaceMissing);
        EXPECT_EQ(fakes.debug, "IsValidInterface Error 0");
    }
}

TEST(IsValidInterface, AllPresent) {
    test::PlatformFakes fakes;
    Services s = Services::AllRequired();
    EXPECT_EQ(IsValidInterface(s.Bind()), 0);
    EXPECT_EQ(fakes.debug, "");
}

// A null context has its own code, distinct from the 385 for a missing service.
TEST(IsValidInterface, NullRecord) { EXPECT_EQ(IsValidInterface(nullptr), 368); }

class MissingService : public ::testing::TestWithParam<int> {};

TEST_P(MissingService, NamesThePositionOfTheFirstMissingOne) {
    test::PlatformFakes fakes;
    Services s = Services::AllRequired();
    // Removing one entry leaves the others in order, so the first lookup to fail is the one at
    // this index: parameter 3 expects "IsValidInterface Error 3".
    s.entries.erase(s.entries.begin() + GetParam());
    EXPECT_EQ(IsValidInterface(s.Bind()), 385);
    EXPECT_EQ(fakes.debug, "IsValidInterface Error " + std::to_string(GetParam()));
}

// Range leaves out its end, so the parameters are 0 to 4, one for each entry of kRequiredOrder.
INSTANTIATE_TEST_SUITE_P(Positions, MissingService, ::testing::Range(0, 5));

TEST(IsValidInterface, NullTableCountsAsMissingAndTheLineIsChineseUnder936) {
    test::PlatformFakes fakes;
    fakes.SetCodePage(936);
    Services s = Services::AllRequired();
    // The GUID stays listed; the null table alone makes position 2 count as missing.
    s.entries[2].serviceTable = nullptr;
    EXPECT_EQ(IsValidInterface(s.Bind()), 385);
    EXPECT_EQ(fakes.debug, "\xCE\xDE\xD0\xA7\xBD\xD3\xBF\xDA \xB4\xED\xCE\xF3 2");
}

// The first check shows that the service is absent from the list, so the 0 below means it is
// optional.
TEST(IsValidInterface, CrcUpdateFunctionIsNotRequired) {
    Services s = Services::AllRequired();
    EXPECT_EQ(FindService(s.Bind(), kCrcUpdateFunctionGuid), nullptr);
    EXPECT_EQ(IsValidInterface(s.Bind()), 0);
}

// The plug-in's disk operations forward their arguments unchanged.
struct Transfer {
    DiskHandle handle = nullptr;
    uint32_t start = 0, count = 0, bytes = 0;
    const void* buffer = nullptr;
};

// The service slots are plain functions with no place for state, so the fakes record into this
// global. Each disk test resets it first, and its address doubles as a non-null handle.
struct DiskLog {
    uint32_t letter = 0, access = 0, creation = 0;
    int closes = 0;
    DiskHandle handle = nullptr;
    Transfer write, read;
} g_disk;

// Returns the handle the test has set. After a reset that is null, so an open fails unless the
// test arranges otherwise.
DiskHandle VARNEL_CDECL FakeOpen(uint32_t letter, uint32_t access, uint32_t creation) {
    g_disk.letter = letter;
    g_disk.access = access;
    g_disk.creation = creation;
    return g_disk.handle;
}
int32_t VARNEL_CDECL FakeWrite(DiskHandle handle, uint32_t start, uint32_t count,
                               const void* buffer, uint32_t bytes) {
    // The fields are filled by position, and bytes comes before buffer here, the reverse of the
    // parameter order.
    g_disk.write = {handle, start, count, bytes, buffer};
    // Differs from FakeRead's 9105, so a test can tell which slot was called as well as that its
    // result came back.
    return 9104;
}
int32_t VARNEL_CDECL FakeRead(DiskHandle handle, uint32_t start, uint32_t count, void* buffer,
                              uint32_t bytes) {
    g_disk.read = {handle, start, count, bytes, buffer};
    return 9105;
}
int32_t VARNEL_CDECL FakeClose(DiskHandle) {
    ++g_disk.closes;
    // Not zero, so that CloseDisk returning 0 shows it does not pass this value on.
    return 77;
}
const DiskSectorService kDisk = {FakeOpen, FakeWrite, FakeRead, FakeClose};

TEST(DiskOperations, OpenPassesLetterAccessAndCreation) {
    test::PlatformFakes fakes;
    g_disk = {};
    g_disk.handle = &g_disk;
    EXPECT_EQ(OpenDisk('\xE5', &kDisk), &g_disk);
    EXPECT_EQ(g_disk.letter, 0xE5u);  // the letter's 8 bits, not sign-extended
    EXPECT_EQ(g_disk.access, 0xC0000000u);
    EXPECT_EQ(g_disk.creation, 3u);
    EXPECT_EQ(fakes.debug, "");
}

TEST(DiskOperations, FailedOpenWritesTheDeviceLine) {
    test::PlatformFakes fakes;
    g_disk = {};
    // The reset left the fake's handle null, which is what makes this open fail.
    EXPECT_EQ(OpenDisk('G', &kDisk), nullptr);
    EXPECT_EQ(fakes.debug, "Device Open Failed");
}

// Every argument reaches its own parameter of the slot, and the slot's
// result comes back unchanged.
TEST(DiskOperations, TransfersPassEveryArgumentAndTheResult) {
    g_disk = {};
    uint8_t out[1536] = {};
    uint8_t in[2048] = {};
    // The sizes agree at 512 bytes a sector (3 * 512 = 1536, and 4 * 512 = 2048 below), and the
    // numbers all differ, so swapped arguments would show.
    EXPECT_EQ(WriteSectors(&g_disk, 70000, 3, out, 1536, &kDisk), 9104);
    EXPECT_EQ(g_disk.write.handle, &g_disk);
    EXPECT_EQ(g_disk.write.start, 70000u);
    EXPECT_EQ(g_disk.write.count, 3u);
    EXPECT_EQ(g_disk.write.buffer, out);
    EXPECT_EQ(g_disk.write.bytes, 1536u);
    EXPECT_EQ(ReadSectors(&g_disk, 81, 4, in, 2048, &kDisk), 9105);
    EXPECT_EQ(g_disk.read.handle, &g_disk);
    EXPECT_EQ(g_disk.read.start, 81u);
    EXPECT_EQ(g_disk.read.count, 4u);
    EXPECT_EQ(g_disk.read.buffer, in);
    EXPECT_EQ(g_disk.read.bytes, 2048u);
}

TEST(DiskOperations, CloseNeedsHandleAndTable) {
    g_disk = {};
    // A missing handle or table is refused before the slot is called, which is why the close count
    // is still 0 after both calls.
    EXPECT_EQ(CloseDisk(nullptr, &kDisk), 2544);
    EXPECT_EQ(CloseDisk(&g_disk, nullptr), 2544);
    EXPECT_EQ(g_disk.closes, 0);
    EXPECT_EQ(CloseDisk(&g_disk, &kDisk), 0);  // the slot's own result is not looked at
    EXPECT_EQ(g_disk.closes, 1);
}

}  // namespace
}  // namespace varnel
