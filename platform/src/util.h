// Small portable helpers shared by the platform's parts: text, little-endian fields, time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <kv/text.h>
#include <kv/utf.h>

namespace kv::util {

// The device's case rule (kv/text.h), by the names the platform's parts use.
inline char16_t Upper(char16_t c) { return FoldCase(c); }
inline std::u16string UpperCopy(std::u16string_view text) { return FoldCase(text); }
using kv::EqualNoCase;

size_t Length16(const char16_t* text, size_t max);

// Little-endian fields.
inline void Put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void Put64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
    // Each byte is widened to uint32_t before its shift. Left as int, a top byte of 0x80 or more
    // shifted by 24 would reach the sign bit, and Get64 would then build on a wrong half.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

// A bounds-checked reader over a byte range: every read fails once past the end.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    // Sticky: after the first failed read every later one fails too and gives zero or an empty
    // value, so a caller can read a run of fields and test this once at the end.
    bool ok = true;
    bool Need(size_t n) {
        // Compares against the bytes left rather than testing pos + n, which could wrap for a huge
        // n. The subtraction can't go below zero, because pos moves only after a successful Need.
        if (!ok || size - pos < n) {
            ok = false;
            return false;
        }
        return true;
    }
    uint8_t U8() { return Need(1) ? data[pos++] : 0; }
    uint16_t U16() {
        if (!Need(2)) return 0;
        uint16_t v = Get16(data + pos);
        pos += 2;
        return v;
    }
    uint32_t U32() {
        if (!Need(4)) return 0;
        uint32_t v = Get32(data + pos);
        pos += 4;
        return v;
    }
    uint64_t U64() {
        if (!Need(8)) return 0;
        uint64_t v = Get64(data + pos);
        pos += 8;
        return v;
    }
    std::u16string Str16() {
        uint32_t n = U32();
        std::u16string s;
        // n counts 16-bit units, not bytes. The cap also covers a 32-bit size_t, where n =
        // 0x80000000 doubled wraps to 0 and would pass Need.
        if (!Need(static_cast<size_t>(n) * 2) || n > (1u << 24)) {
            ok = false;
            return s;
        }
        s.resize(n);
        for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(Get16(data + pos + 2 * i));
        pos += static_cast<size_t>(n) * 2;
        return s;
    }
    std::string Bytes() {
        uint32_t n = U32();
        // A failed read and a stored empty value both come back empty; ok tells them apart.
        if (!Need(n)) return {};
        std::string s(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return s;
    }
};
inline void PutStr16(std::string& out, std::u16string_view s) {
    // The length is in 16-bit units, as Str16 expects: u"ab" is written as 02 00 00 00 61 00 62
    // 00.
    Put32(out, static_cast<uint32_t>(s.size()));
    for (char16_t c : s) Put16(out, static_cast<uint16_t>(c));
}
inline void PutBytes(std::string& out, std::string_view b) {
    Put32(out, static_cast<uint32_t>(b.size()));
    out.append(b);
}

uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

// Time: FILETIME (100 ns since 1601) <-> calendar. Valid years 1601..30827.
struct Civil {
    int year, month, day, hour, minute, second, ms, dayOfWeek;
};
bool CivilToFileTime(const Civil& c, uint64_t* ft);
void FileTimeToCivil(uint64_t ft, Civil* c);
inline constexpr uint64_t kTicksPerSecond = 10000000ULL;
// 1970-01-01 in FILETIME ticks: 11644473600 seconds after 1601, times kTicksPerSecond.
inline constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

} // namespace kv::util
