// The small text rules every layer shares, so that a name compares and a number reads the same in the
// program, its tools and on the device: the device's case folding, and numbers as device text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// The upper case the device compares names by (files, registry keys and values, databases): ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic letters; every other unit is its own.
char16_t FoldCase(char16_t c);
std::u16string FoldCase(std::u16string_view text);
// Whether two names are equal without regard to case, by that rule.
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// Decimal digits, with a minus sign for a negative number.
std::u16string Decimal(int64_t v);
// Decimal digits of `v`, at least `width` of them (zeros in front).
std::u16string DecimalDigits(uint64_t v, size_t width = 0);
// Lower-case hexadecimal digits of `v`, at least `width` of them (zeros in front), no prefix.
std::u16string HexDigits(uint32_t v, size_t width = 0);
// "0x" and at least `width` lower-case digits: identifiers and checksums in messages.
std::u16string HexNumber(uint32_t v, size_t width);

} // namespace kv
