// The text rules every layer shares: the device's case fold and the number formatters.
#include <kv/text.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Text, FoldMatchesEachScriptsOtherCaseAndNothingElse) {
    const struct {
        const char16_t* a;
        const char16_t* b;
        bool equal;
    } cases[] = {
        {u"Readme.TXT", u"README.txt", true},
        {u"àéîõü", u"ÀÉÎÕÜ", true},
        {u"ÿ", u"Ÿ", true},              // U+00FF's capital lies in Latin Extended-A
        {u"ąčėįšž", u"ĄČĖĮŠŽ", true},    // pairs with the capital first
        {u"ĺľńňŕźż", u"ĹĽŃŇŔŹŻ", true},  // pairs with the capital second
        {u"αβγω", u"ΑΒΓΩ", true},
        {u"привет ёж ђ", u"ПРИВЕТ ЁЖ Ђ", true},
        {u"ѣѳ", u"ѢѲ", true},
        {u"÷", u"×", false},             // signs between the Latin-1 letters
        {u"ς", u"Σ", false},             // the final sigma stays itself
        {u"ı", u"I", false},             // so does the dotless i
        {u"ab", u"abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::EqualNoCase(c.a, c.b), c.equal) << static_cast<int>(c.a[0]);
    EXPECT_EQ(kv::FoldCase(u"Мой ÿ"), u"МОЙ Ÿ");
}

TEST(Text, NumbersAsDeviceText) {
    EXPECT_EQ(kv::Decimal(0), u"0");
    EXPECT_EQ(kv::Decimal(-42), u"-42");
    EXPECT_EQ(kv::Decimal(INT64_MIN), u"-9223372036854775808");
    EXPECT_EQ(kv::DecimalDigits(UINT64_MAX), u"18446744073709551615");
    EXPECT_EQ(kv::DecimalDigits(7, 2), u"07");
    EXPECT_EQ(kv::DecimalDigits(2027, 2), u"2027"); // a width never cuts
    EXPECT_EQ(kv::HexDigits(0), u"0");
    EXPECT_EQ(kv::HexDigits(0xABCDEF01), u"abcdef01");
    EXPECT_EQ(kv::HexDigits(0x2A, 8), u"0000002a");
    EXPECT_EQ(kv::HexNumber(0xBEEF, 4), u"0xbeef");
}

} // namespace
