// UTF-8 and UTF-16: a round trip with a character beyond the 16-bit range, and bad input repaired.
#include <kv/utf.h>

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Utf, RoundTripAndRepair) {
    const std::string text = "Отчёт \xF0\x9F\x93\x81 report";
    const std::u16string wide = Utf8ToUtf16(text);
    EXPECT_EQ(wide, u"Отчёт \U0001F4C1 report");
    EXPECT_EQ(Utf16ToUtf8(wide), text);
    // Overlong, truncated, encoded surrogate and stray continuation bytes each become U+FFFD.
    EXPECT_EQ(Utf8ToUtf16("a\xC0\xAF" "b"), u"a\xFFFD\xFFFD" "b");
    EXPECT_EQ(Utf8ToUtf16("a\xE2\x82"), u"a\xFFFD\xFFFD");
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

} // namespace
} // namespace kv
