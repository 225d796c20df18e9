// UTF-8 and UTF-16: the one conversion between the device's text (UTF-16) and the host's, the device
// image's files' and the tools' (UTF-8). It never fails: each malformed, overlong or truncated UTF-8
// sequence, an encoded surrogate, and an unpaired surrogate in UTF-16 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kv {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace kv
