// The bars' layout on both screen sizes and the notification-icon request: what a program packs the
// shell reads back, and what is damaged or forged is refused.
#include "platform/devshell/core/shell_core.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kv::devshell;

namespace {

TEST(ScreenLayout, BarsAndWorkAreaFollowTheScreen) {
    // Swapping the sides changes neither the bar nor the icon, and doubling both sides doubles
    // them: 240 by 320 and 320 by 240 both give 26 and 16, 480 by 640 gives 52 and 32.
    struct Case {
        uint32_t width, height;
        int32_t bar;
        uint32_t icon;
    } cases[] = {{240, 320, 26, 16}, {480, 640, 52, 32}, {320, 240, 26, 16}, {640, 480, 52, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(BarHeight(c.width, c.height), c.bar);
        EXPECT_EQ(IconSide(c.width, c.height), c.icon);
        // One bar's height is taken off the top and one off the bottom, while the width stays
        // whole: on 240 by 320 the area runs from 26 to 294, which leaves 268 rows.
        const Rect area = WorkArea(c.width, c.height);
        EXPECT_EQ(area.left, 0);
        EXPECT_EQ(area.top, c.bar);
        EXPECT_EQ(area.right, static_cast<int32_t>(c.width));
        EXPECT_EQ(area.bottom, static_cast<int32_t>(c.height) - c.bar);
    }
}

// The well-formed request both tests below start from. iconSide and the length of pixels must
// agree, at four bytes a pixel: 16 * 16 * 4 = 1024 bytes.
NotifyIconRequest WithIcon() {
    NotifyIconRequest r;
    r.message = kNotifyAdd;
    r.flags = kNotifyHasMessage | kNotifyHasIcon | kNotifyHasTip;
    r.id = 102;
    // Wider than 32 bits, so a window value cut to its low half (0x34567890) would fail the round
    // trip.
    r.window = 0x1234567890ULL;
    r.callbackMessage = 0x8068;
    r.iconSide = 16;
    r.tip = u"Расписание";
    r.pixels.assign(16 * 16 * 4, 0x7F);
    return r;
}

TEST(NotifyIconRequest, RoundTrips) {
    const NotifyIconRequest sent = WithIcon();
    const std::vector<uint8_t> bytes = EncodeNotifyIcon(sent);
    ASSERT_EQ(bytes.size(), kNotifyHeaderBytes + 16 * 16 * 4);
    NotifyIconRequest got;
    ASSERT_TRUE(DecodeNotifyIcon(kNotifyIconTag, bytes.data(), bytes.size(), &got, nullptr));
    EXPECT_EQ(got.id, 102u);
    EXPECT_EQ(got.window, 0x1234567890ULL);
    EXPECT_EQ(got.callbackMessage, 0x8068u);
    EXPECT_EQ(got.tip, sent.tip);
    EXPECT_EQ(got.pixels, sent.pixels);

    // A removal carries no icon; a tip as long as the field is cut to leave room for its terminator.
    NotifyIconRequest removal;
    removal.message = kNotifyDelete;
    // Must not be zero: a request without a window is refused, as the test below checks.
    removal.window = 7;
    removal.tip = std::u16string(100, u'x');
    const std::vector<uint8_t> small = EncodeNotifyIcon(removal);
    ASSERT_TRUE(DecodeNotifyIcon(kNotifyIconTag, small.data(), small.size(), &got, nullptr));
    EXPECT_EQ(got.message, kNotifyDelete);
    EXPECT_EQ(got.tip.size(), kTipChars - 1);
}

// Every way a forged or broken request can differ from a good one is refused, and says why.
TEST(NotifyIconRequest, RefusesWhatIsNotWellFormed) {
    const std::vector<uint8_t> good = EncodeNotifyIcon(WithIcon());
    // Overwrites four bytes in place, lowest byte first: 0xC000 at offset 20 becomes 00 C0 00 00.
    // The length stays the same, so such a case isn't refused for its size.
    const auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    struct Case {
        const char* what;
        uint64_t tag;
        // Takes the lambdas that capture put32 as well as those that capture nothing. The capture
        // is by reference, so the cases must not outlive this test's scope.
        std::function<void(std::vector<uint8_t>&)> change;
    } cases[] = {
        {"another tag", 0x00E5D1A1, [](std::vector<uint8_t>&) {}},
        {"shorter than the header", kNotifyIconTag, [](std::vector<uint8_t>& b) { b.resize(kNotifyHeaderBytes - 1); }},
        {"one pixel byte missing", kNotifyIconTag, [](std::vector<uint8_t>& b) { b.pop_back(); }},
        {"a byte too many", kNotifyIconTag, [](std::vector<uint8_t>& b) { b.push_back(0); }},
        {"unknown message", kNotifyIconTag, [&](std::vector<uint8_t>& b) { put32(b, 0, 3); }},
        {"unknown flag", kNotifyIconTag, [&](std::vector<uint8_t>& b) { put32(b, 4, 0x17); }},
        {"no window", kNotifyIconTag, [&](std::vector<uint8_t>& b) { put32(b, 12, 0); put32(b, 16, 0); }},
        {"callback WM_CLOSE", kNotifyIconTag, [&](std::vector<uint8_t>& b) { put32(b, 20, 0x0010); }},
        {"callback past the application range", kNotifyIconTag, [&](std::vector<uint8_t>& b) { put32(b, 20, 0xC000); }},
        {"icon flag without icon", kNotifyIconTag,
         [&](std::vector<uint8_t>& b) { put32(b, 24, 0); b.resize(kNotifyHeaderBytes); }},
        {"huge icon side", kNotifyIconTag, [&](std::vector<uint8_t>& b) { put32(b, 24, 0x10000); }},
        {"tip without terminator", kNotifyIconTag,
         [](std::vector<uint8_t>& b) { for (size_t i = 28; i < kNotifyHeaderBytes; ++i) b[i] = 'x'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one case's damage never carries over into the next.
        std::vector<uint8_t> bytes = good;
        c.change(bytes);
        NotifyIconRequest got;
        // A marker that differs from the 102 in the encoded request: a decoder that stored the id
        // before refusing would change it.
        got.id = 555;
        const char* why = nullptr;
        EXPECT_FALSE(DecodeNotifyIcon(c.tag, bytes.data(), bytes.size(), &got, &why));
        EXPECT_NE(why, nullptr);
        EXPECT_EQ(got.id, 555u); // nothing half-filled
    }
    // With no data, no result and no reason pointer, the call must still just return false.
    EXPECT_FALSE(DecodeNotifyIcon(kNotifyIconTag, nullptr, 0, nullptr, nullptr));
}

} // namespace
