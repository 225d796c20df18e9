// The device tool's text helpers: name order, quoting, numbers and times.
#include "formats/text.h"

#include <gtest/gtest.h>

using namespace kvtool;

TEST(Text, NamesOrderWithoutRegardToCaseThenExactly) {
    EXPECT_TRUE(NameLess(u"apple", u"Banana"));
    EXPECT_TRUE(NameLess(u"Банк", u"ВАЗ"));
    EXPECT_TRUE(NameEquals(u"Ёлка Report", u"ёЛКА report"));
    // Same letters in other case: a fixed order, never equal.
    EXPECT_NE(NameLess(u"abc", u"ABC"), NameLess(u"ABC", u"abc"));
}

TEST(Text, QuoteEscapesControlsAndLoneSurrogates) {
    EXPECT_EQ(Quote(u"a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
    EXPECT_EQ(Quote(std::u16string(u"x") + char16_t(0xDC00)), "\"x\\udc00\"");
    EXPECT_EQ(Quote(u"Пётр"), "\"Пётр\"");
}

TEST(Text, NumbersRefuseJunkAndOverflow) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {{"0", true, 0},           {"4294967296", true, 4294967296ULL}, {"0x1F", true, 31},
                 {"0x", false, 0},         {"12a", false, 0},                   {"", false, 0},
                 {"18446744073709551615", true, UINT64_MAX}, {"18446744073709551616", false, 0},
                 {"0x10000000000000000", false, 0}};
    for (const auto& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(ParseU64(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint32_t small = 0;
    EXPECT_FALSE(ParseU32("4294967296", &small));
    int64_t signedValue = 0;
    EXPECT_TRUE(ParseI64("-3600", &signedValue));
    EXPECT_EQ(signedValue, -3600);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(ParseHexBytes("0a,FF 10", &bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0a, 0xff, 0x10}));
    EXPECT_FALSE(ParseHexBytes("0a,f", &bytes));
    EXPECT_FALSE(ParseHexBytes("0g", &bytes));
}

TEST(Text, CivilTimesConvertBothWays) {
    CivilTime c{};
    ASSERT_TRUE(ParseCivil("2026-03-01 00:00:00", &c));
    uint64_t ft = 0;
    ASSERT_TRUE(CivilToFileTime(c, &ft));
    EXPECT_EQ(ft, 134167968000000000ULL);
    EXPECT_EQ(c.dayOfWeek, 0); // a Sunday
    ASSERT_TRUE(CivilToFileTime(CivilTime{1601, 1, 1, 0, 0, 0, 0, 0}, &ft));
    EXPECT_EQ(ft, 0u);
    EXPECT_EQ(FormatFileTime(134167968000000000ULL + 36610000001ULL, true), "2026-03-01 01:01:01.0000001");
    ASSERT_TRUE(ParseCivil("2024-02-29T23:59:59", &c));
    EXPECT_EQ(FormatCivil(c, false), "2024-02-29 23:59:59");
    for (const char* bad : {"2025-02-29 00:00:00", "2026-13-01 00:00:00", "2026-01-01 24:00:00", "2026-1-01 00:00:00",
                            "2026-01-01 00:00", "1600-12-31 23:59:59", "2026-01-01 00:00:0x"})
        EXPECT_FALSE(ParseCivil(bad, &c)) << bad;
}
