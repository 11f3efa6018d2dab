// Notifications, the step status line and the release of the script data.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "context/notify.h"
#include "platform/platform.h"
#include "support/platform_fakes.h"

namespace varnel {
namespace {

struct Sent {
    void* window;
    uint32_t message;
    uintptr_t code;
    intptr_t record;
    // A copy, because the record has a single text buffer that the next line overwrites.
    std::string text;
    bool scriptHeld;
};
// Global because the send hook is a plain function pointer and has no place for a test object.
std::vector<Sent> g_sent;

intptr_t RecordSend(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto* context = reinterpret_cast<BurnContext*>(lParam);
    // Takes the state at the moment of sending. Looking at the record afterwards could not show
    // whether the script was released before or after the message.
    g_sent.push_back({window, message, wParam, lParam, context->messageText,
                      context->scriptInfo != nullptr || context->scriptInfoSize != 0});
    return 0;
}

class NotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The list outlives each test, so it starts empty here.
        g_sent.clear();
        // fakes_ is a member and already built when SetUp runs, so its constructor cannot replace
        // this hook again.
        platform::Os().sendMessage = RecordSend;
        context_.hostWindow = &window_;
        std::strcpy(step_.commen, "boot");
        std::strcpy(step_.commchs, "\xD2\xFD\xB5\xBC");  // 引导
    }
    test::PlatformFakes fakes_;
    BurnContext context_ = {};
    BurnStep step_ = {};
    // Only its address matters: it serves as a window handle that can be recognised in the
    // recorded message.
    int window_ = 0;
};

TEST_F(NotifyTest, EveryNotificationIsMessage2024WithTheRecord) {
    NotifyDone(&context_);
    NotifyProgress(&context_);
    NotifyText(&context_);
    NotifyErrorText(&context_);
    NotifyFailed(&context_);
    ASSERT_EQ(g_sent.size(), 5u);
    // In the order of the calls above: done, progress, text, error text, failed.
    const uintptr_t codes[] = {10, 20, 40, 50, 60};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(g_sent[i].window, &window_);
        EXPECT_EQ(g_sent[i].message, 2024u);
        EXPECT_EQ(g_sent[i].code, codes[i]);
        EXPECT_EQ(g_sent[i].record, reinterpret_cast<intptr_t>(&context_));
    }
}

TEST_F(NotifyTest, StepStatusUsesTheEnglishCommentOutside936) {
    fakes_.SetCodePage(1252);
    // The status number selects the text: 9 gives "Check Complete", 10 "Check Failed" and 11 "Burn
    // Sucess".
    EXPECT_EQ(ReportStepStatus(&context_, &step_, 11), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].code, 40u);
    EXPECT_EQ(g_sent[0].text, "[boot]Burn Sucess");
}

TEST_F(NotifyTest, StepStatusUsesTheChineseCommentAndTextUnder936) {
    fakes_.SetCodePage(936);
    ReportStepStatus(&context_, &step_, 12);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].text, "[\xD2\xFD\xB5\xBC]\xC9\xD5\xD0\xB4\xCA\xA7\xB0\xDC");
    // The language is looked up on each call, so the same step changes to its English comment and
    // text without any other preparation.
    fakes_.SetCodePage(1252);
    ReportStepStatus(&context_, &step_, 9);
    EXPECT_EQ(g_sent[1].text, "[boot]Check Complete");
}

TEST_F(NotifyTest, StepStatusCopiesTheCommentAsPlainText) {
    // Were the comment used as a format, %s and %d would read arguments that nobody passed.
    std::strcpy(step_.commen, "100%s%d");
    ReportStepStatus(&context_, &step_, 10);
    EXPECT_EQ(g_sent[0].text, "[100%s%d]Check Failed");
}

TEST_F(NotifyTest, LongCommentIsCutAndTheStatusStillShows) {
    std::memset(step_.commen, 'c', 259);
    step_.commen[259] = '\0';
    ReportStepStatus(&context_, &step_, 11);
    const std::string& text = g_sent[0].text;
    EXPECT_EQ(text.size(), 255u);
    // The status has priority over the comment: the opening bracket and these 12 bytes leave 242
    // of the 255 for the comment, which loses 17 of its 259.
    EXPECT_EQ(text.substr(text.size() - 12), "]Burn Sucess");
    EXPECT_EQ(context_.messageText[255], '\0');
}

TEST_F(NotifyTest, LongChineseCommentIsCutOnACharacterBoundary) {
    fakes_.SetCodePage(936);
    // 129 characters of two bytes each.
    for (int i = 0; i < 129; ++i) std::memcpy(step_.commchs + 2 * i, "\xD2\xFD", 2);
    step_.commchs[258] = '\0';
    ReportStepStatus(&context_, &step_, 11);
    const std::string& text = g_sent[0].text;
    size_t close = text.find(']');
    ASSERT_NE(close, std::string::npos);
    // close - 1 is the comment's length without the opening bracket. Brackets and status take 10
    // of the 255 bytes and leave 245, an odd number, so a cut by bytes alone would split a
    // character.
    EXPECT_EQ((close - 1) % 2, 0u) << "a double-byte character was split";
    EXPECT_EQ(text.substr(close + 1), "\xC9\xD5\xD0\xB4\xCD\xEA\xB3\xC9");
}

TEST_F(NotifyTest, FailedReleasesTheScriptBeforeSending) {
    // Both blocks come from the C heap because NotifyFailed takes them over and releases them; the
    // test must not free them again.
    context_.scriptInfo = static_cast<ScriptInfo*>(std::calloc(1, sizeof(ScriptInfo)));
    context_.scriptInfo->steps = static_cast<BurnStep*>(std::calloc(2, sizeof(BurnStep)));
    context_.scriptInfoSize = 16;
    NotifyFailed(&context_);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_FALSE(g_sent[0].scriptHeld);
    EXPECT_EQ(context_.scriptInfo, nullptr);
}

// One step's share, 100 / (2 x stepCount) rounded down, added to wherever
// the host started the progress; at the top of the 32-bit range the progress
// stays at INT32_MAX instead of wrapping round to a negative value.
TEST_F(NotifyTest, StepProgressAddsItsShareAndStopsAtTheTop) {
    constexpr int32_t kMax = INT32_MAX;
    constexpr int32_t kMin = INT32_MIN;
    const struct {
        int32_t start;
        uint32_t steps;
        int32_t expected;
    } cases[] = {
        {0, 3, 16},           {3, 2, 28},           {-10, 1, 40},
        {0, 50, 1},           {7, 51, 7},           {0, 62, 0},
        {kMin, 1, kMin + 50}, {kMax - 50, 1, kMax}, {kMax - 16, 3, kMax},
        {kMax - 17, 3, kMax - 1}, {kMax - 10, 1, kMax}, {kMax, 1, kMax},
        {kMax, 62, kMax},     {kMax - 1, 0x80000000u, kMax - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + share of " + std::to_string(c.steps));
        g_sent.clear();
        context_.progress = c.start;
        EXPECT_EQ(AddStepProgress(&context_, c.steps), 0);
        EXPECT_EQ(context_.progress, c.expected);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].code, 20u);
    }
    // A whole burn of three steps from near the top: the host sees the
    // progress climb and then hold.
    context_.progress = kMax - 40;
    std::vector<int32_t> seen;
    for (int i = 0; i < 6; ++i) {
        (void)AddStepProgress(&context_, 3);
        seen.push_back(context_.progress);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{kMax - 24, kMax - 8, kMax, kMax, kMax, kMax}));
}

TEST(FreeScript, NullRecord) { EXPECT_EQ(FreeScript(nullptr), 490); }

TEST(FreeScript, ReleasesEverythingOnceAndThenNothing) {
    BurnContext context = {};
    context.scriptInfo = static_cast<ScriptInfo*>(std::calloc(1, sizeof(ScriptInfo)));
    context.scriptInfoSize = 16;  // a ScriptInfo with a null step array
    // The extra buffer belongs to the record as well and is released together with the script.
    context.extraBuffer = std::malloc(32);
    EXPECT_EQ(FreeScript(&context), 0);
    EXPECT_EQ(context.scriptInfo, nullptr);
    EXPECT_EQ(context.scriptInfoSize, 0u);
    EXPECT_EQ(context.extraBuffer, nullptr);
    EXPECT_EQ(FreeScript(&context), 0);  // a second call finds nothing to release
}

TEST(MessageText, FormattedLineIsCutToFit) {
    test::PlatformFakes fakes;
    BurnContext context = {};
    std::string longPath(300, 'p');
    FormatMessageText(&context, "File (%s)", longPath.c_str());
    // The uncut line would have 307 bytes; 255 and the terminator are what the buffer holds.
    EXPECT_EQ(std::strlen(context.messageText), 255u);
    EXPECT_EQ(std::memcmp(context.messageText, "File (ppp", 9), 0);
    EXPECT_EQ(context.progress, 0);  // the field behind the text is untouched
}

}  // namespace
}  // namespace varnel
