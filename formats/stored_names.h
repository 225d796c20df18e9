// A stored object's kind and name as the host tools' reports name them.
#pragma once

#include <cstdint>
#include <string>

namespace kvtool {

// "file", "folder", "registry value", ...
const char* KindName(uint8_t kind, bool folder);
// A stored record's name as a person reads it: registry items as ROOT\path "value".
std::string DisplayName(uint8_t kind, uint32_t attr, const std::u16string& name);

} // namespace kvtool
