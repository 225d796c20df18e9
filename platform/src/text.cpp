// The shared text rules of kv/text.h.
#include <kv/text.h>

namespace kv {

// Folds towards upper case, one UTF-16 unit in and one out, so folding never changes a string's
// length. Units outside the ranges below, surrogates included, come back as they are.
char16_t FoldCase(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    // 0xF7 is the division sign; subtracting 32 would turn it into 0xD7, the multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // In these two runs the capitals have the odd codes, so 0x13A folds to 0x139.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : static_cast<char16_t>(c - 1);
        if (c == 0x131 || c == 0x138 || c == 0x149) return c;
        return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    }
    // Final sigma, 0x3C2, has no capital 32 below it, so it stays distinct from 0x3C3.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    if (c >= 0x460 && c <= 0x4FF) return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    return c;
}

std::u16string FoldCase(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        c = FoldCase(c);
    return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

std::u16string Decimal(int64_t v) {
    // The magnitude of the most negative number doesn't fit its own type.
    const uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    return v < 0 ? u"-" + DecimalDigits(magnitude) : DecimalDigits(magnitude);
}

// The width is a minimum: 7 with width 3 gives 007, while 1234 keeps all four digits.
std::u16string DecimalDigits(uint64_t v, size_t width) {
    char16_t digits[24];
    size_t n = 0;
    // Testing after the body makes zero yield one digit.
    do {
        digits[n++] = static_cast<char16_t>(u'0' + v % 10);
        v /= 10;
    } while (v);
    // Without the test the unsigned subtraction would wrap when the number is longer than the
    // width.
    std::u16string text(width > n ? width - n : 0, u'0');
    while (n)
        text.push_back(digits[--n]);
    return text;
}

std::u16string HexDigits(uint32_t v, size_t width) {
    // A 32-bit value has at most eight nibbles, so this cannot overflow.
    char16_t digits[8];
    size_t n = 0;
    do {
        digits[n++] = u"0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    std::u16string text(width > n ? width - n : 0, u'0');
    while (n)
        text.push_back(digits[--n]);
    return text;
}

// The width leaves out the prefix: 0x1F with width 4 gives 0x001f.
std::u16string HexNumber(uint32_t v, size_t width) {
    return u"0x" + HexDigits(v, width);
}

} // namespace kv
