// The two text tables: exact English texts, Chinese texts as GBK bytes
// compared with the system's own converter, and the language choice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/message_table.h"
#include "support/platform_fakes.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace varnel {
namespace {

// UTF-8 text to code page 936 bytes, by the platform's converter.
std::string ToGbk(const std::string& utf8) {
#if defined(_WIN32)
    // A length of -1 makes the converter include the terminator in its counts, so both buffers are
    // sized with it.
    int wide = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &w[0], wide);
    int narrow = WideCharToMultiByte(936, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(narrow), '\0');
    WideCharToMultiByte(936, 0, w.c_str(), -1, &out[0], narrow, nullptr, nullptr);
    // Drops the counted terminator, which would otherwise make the string one byte longer than the
    // table's text.
    out.resize(std::strlen(out.c_str()));
    return out;
#else
    // The target encoding comes first, the source second.
    iconv_t cd = iconv_open("GBK", "UTF-8");
    // This text and the one for a failed conversion cannot equal a table entry, so the comparison
    // fails and prints the reason.
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    std::string in = utf8;
    // Ample room: a Chinese character takes three bytes or more in UTF-8 and two in GBK, and ASCII
    // stays at one.
    std::string out(in.size() * 2 + 4, '\0');
    char* src = &in[0];
    char* dst = &out[0];
    size_t srcLeft = in.size(), dstLeft = out.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<conversion failed>";
    // iconv lowers dstLeft by what it wrote, so the difference is the length of the result.
    out.resize(out.size() - dstLeft);
    return out;
#endif
}

struct TextCase {
    // Index of the slot in both tables, so one id has to mean the same text in either language.
    int id;
    const char* english;
    const char* chineseUtf8;
};

// Both languages keep the same conversions in the same order, since the table is chosen at run
// time and the caller's arguments do not change with it. A translation that swaps %s and %d would
// break the call.
const TextCase kTexts[] = {
    {kMsgStartBurning, "Start Burning...", "开始烧写..."},
    {kMsgBurnFailed, "Burn Failed %d", "烧写失败 %d"},
    {kMsgFileNotExist, "File (%s) NOT Exist !", "文件 (%s) 不存在 !"},
    {kMsgMagicComplete, "Magic Complete", "magic完成"},
    {kMsgBurnSuccess, "Burn Sucess", "烧写完成"},
    {kMsgCaptionFail, "Fail", "失败"},
    {kMsgInvalidParameterBox, "Invalid Parameter!", "无效参数！"},
    {kMsgTypeL1NotSupported, "DATA_TYPE_l1 Not Support", "工具不支持DATA_TYPE_11"},
    {kMsgNotSupported, "Not Support", "工具不支持的类型"},
    {kMsgTypeRawNotSupported, "DATA_TYPE_RAW Not Support", "工具不支持DATA_TYPE_RAW"},
    {kMsgCardCheckEntry, "CardCheckEntry Trying to Complete", "CardCheckEntry 有待实现"},
    {kMsgIsValidImage, "IsValidImage Trying to Complete", "IsValidImage 有待完成"},
    {kMsgDiskStep, "Disk=%c %s %s length=%d start=%d", "卡=%c %s %s 长度=%d 开始=%d"},
    {kMsgFileCrc, "%s %s FileCRC=%x", "%s %s 文件CRC=%x"},
    {kMsgDataNotMatch, "Data Not Match %s %s %x %x", "数据不匹配 %s %s %x %x"},
    {kMsgDeviceOpenFailed, "Device Open Failed", "设备打开失败"},
};

class MessageTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(MessageTextTest, EnglishIsExact) {
    EXPECT_STREQ(EnglishMessages().text[GetParam().id], GetParam().english);
}

TEST_P(MessageTextTest, ChineseIsTheGbkEncodingOfTheText) {
    EXPECT_EQ(std::string(ChineseMessages().text[GetParam().id]), ToGbk(GetParam().chineseUtf8));
}

INSTANTIATE_TEST_SUITE_P(Texts, MessageTextTest, ::testing::ValuesIn(kTexts));

TEST(MessageTable, TablesAreContiguousSlotsOf260Bytes) {
    const char* base = kMessageTables[0].text[0];
    // Slot 29 starts 7540 bytes in, and the Chinese table at 7800, directly behind 30 English
    // slots. A slot added to one table only would move these offsets.
    EXPECT_EQ(EnglishMessages().text[29] - base, 29 * 260);
    EXPECT_EQ(ChineseMessages().text[0] - base, 30 * 260);
    // Every slot is zero-filled behind its text.
    for (const MessageTable& table : kMessageTables) {
        for (const auto& slot : table.text) {
            size_t length = std::strlen(slot);
            // An ASSERT, so a bad slot ends the test at its first wrong byte instead of reporting
            // up to 260.
            for (size_t i = length; i < kMessageSlotSize; ++i) ASSERT_EQ(slot[i], '\0');
        }
    }
}

TEST(MessageTable, LanguageFollowsTheLatestChoice) {
    test::PlatformFakes fakes;
    fakes.SetCodePage(936);
    EXPECT_EQ(ActiveCodePage(), 936u);
    // Compares addresses, not letters: Msg hands out the table's slot itself and no copy.
    EXPECT_EQ(Msg(kMsgCaptionError), ChineseMessages().text[kMsgCaptionError]);
    EXPECT_STREQ(Msg(kMsgCaptionError), "\xB4\xED\xCE\xF3");
    fakes.SetCodePage(1252);
    EXPECT_EQ(Msg(kMsgCaptionError), EnglishMessages().text[kMsgCaptionError]);
    // 932 is a double-byte code page too, yet it gets the English table: only 936 selects Chinese.
    // The code page itself is kept as 932 and not replaced by a default.
    fakes.SetCodePage(932);
    EXPECT_EQ(Msg(kMsgBurnEnd), EnglishMessages().text[kMsgBurnEnd]);
    EXPECT_EQ(ActiveCodePage(), 932u);
}

}  // namespace
}  // namespace varnel
