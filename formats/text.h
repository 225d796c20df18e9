// Text helpers of the device tool: a stable order of names, escaping for the dump, number and time
// parsing. Portable; no platform calls (UTF-8/UTF-16 and the case rule are the platform's <kv/utf.h>
// and <kv/text.h>).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <kv/text.h>
#include <kv/utf.h>

namespace kvtool {

// The platform's conversion, by the names the tool has always used.
using kv::Utf16ToUtf8;
using kv::Utf8ToUtf16;

// Names fold and compare by the device's own rule, so the tool finds and orders them as the device does.
using kv::FoldCase;
// Total order: case-insensitive first, exact code units to break ties.
bool NameLess(std::u16string_view a, std::u16string_view b);
bool NameEquals(std::u16string_view a, std::u16string_view b); // case-insensitive

// A double-quoted, escaped UTF-8 rendering: \\ \" \n \r \t, other controls and unpaired surrogates
// as \uXXXX. Always one line.
std::string Quote(std::u16string_view text);
std::string Hex(const uint8_t* data, size_t size); // lower-case, no separators
std::string Hex32(uint32_t value);                 // "0x0000abcd"

// Numbers: decimal, or hexadecimal with "0x". Whole text must be consumed.
bool ParseU64(std::string_view text, uint64_t* value);
bool ParseU32(std::string_view text, uint32_t* value);
bool ParseI64(std::string_view text, int64_t* value);
// Hex digits with optional separators (commas, spaces, colons) into bytes.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* bytes);

// Calendar time without time zones: FILETIME (100 ns units since 1601-01-01) and its parts.
struct CivilTime {
    int year, month, day, hour, minute, second;
    uint32_t fraction; // 100 ns units, 0..9999999
    int dayOfWeek;     // 0 = Sunday
};
bool FileTimeToCivil(uint64_t filetime, CivilTime* civil);
bool CivilToFileTime(const CivilTime& civil, uint64_t* filetime);
// "YYYY-MM-DD HH:MM:SS" (also with a "T" between date and time).
bool ParseCivil(std::string_view text, CivilTime* civil);
std::string FormatCivil(const CivilTime& civil, bool withFraction);
std::string FormatFileTime(uint64_t filetime, bool withFraction);

// 64-bit FNV-1a, continued over several buffers.
inline constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
uint64_t Fnv1a(uint64_t hash, const void* data, size_t size);

// Device paths: joins a folder and a name with exactly one backslash.
std::u16string JoinDevicePath(std::u16string_view folder, std::u16string_view name);

} // namespace kvtool
