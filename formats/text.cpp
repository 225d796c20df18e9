// The device tool's text helpers: the order of names, quoting, numbers and times.
#include "formats/text.h"

#include <cstdio>

namespace kvtool {

bool NameLess(std::u16string_view a, std::u16string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

bool NameEquals(std::u16string_view a, std::u16string_view b) { return kv::EqualNoCase(a, b); }

std::string Quote(std::u16string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        char buf[8];
        switch (c) {
        case u'\\': out += "\\\\"; continue;
        case u'"': out += "\\\""; continue;
        case u'\n': out += "\\n"; continue;
        case u'\r': out += "\\r"; continue;
        case u'\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            out += Utf16ToUtf8(text.substr(i, 2));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += Utf16ToUtf8(std::u16string_view(&c, 1));
        }
    }
    out += '"';
    return out;
}

std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

std::string Hex32(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", value);
    return buf;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseU64(std::string_view text, uint64_t* value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        if (text.size() > 16) return false;
        for (char c : text) {
            const int d = HexDigit(c);
            if (d < 0) return false;
            v = (v << 4) | static_cast<uint64_t>(d);
        }
    } else {
        for (char c : text) {
            if (c < '0' || c > '9') return false;
            const uint64_t d = static_cast<uint64_t>(c - '0');
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
        }
    }
    *value = v;
    return true;
}

bool ParseU32(std::string_view text, uint32_t* value) {
    uint64_t v = 0;
    if (!ParseU64(text, &v) || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool ParseI64(std::string_view text, int64_t* value) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative || (!text.empty() && text[0] == '+')) text.remove_prefix(1);
    uint64_t v = 0;
    if (!ParseU64(text, &v)) return false;
    if (negative) {
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        *value = v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    } else {
        if (v > static_cast<uint64_t>(INT64_MAX)) return false;
        *value = static_cast<int64_t>(v);
    }
    return true;
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    int high = -1;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == ':' || c == '\t') {
            if (high >= 0) return false; // a lone digit before a separator
            continue;
        }
        const int d = HexDigit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            bytes->push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    return high < 0;
}

// Days from 1601-01-01 to the given proleptic Gregorian date (days-from-civil).
static int64_t DaysFrom1601(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days1970 = era * 146097 + doe - 719468;
    return days1970 + 134774; // 1601-01-01 .. 1970-01-01
}

static bool DaysInMonthOk(int y, int m, int d) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool FileTimeToCivil(uint64_t filetime, CivilTime* civil) {
    const uint64_t units = 10000000ULL;
    const int64_t days = static_cast<int64_t>(filetime / units / 86400);
    const uint64_t secs = (filetime / units) % 86400;
    // civil-from-days on days since 1970
    int64_t z = days - 134774 + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    if (y > 30827) return false;
    civil->year = static_cast<int>(y);
    civil->month = static_cast<int>(m);
    civil->day = static_cast<int>(d);
    civil->hour = static_cast<int>(secs / 3600);
    civil->minute = static_cast<int>(secs / 60 % 60);
    civil->second = static_cast<int>(secs % 60);
    civil->fraction = static_cast<uint32_t>(filetime % units);
    civil->dayOfWeek = static_cast<int>((days + 1) % 7); // 1601-01-01 was a Monday
    return true;
}

bool CivilToFileTime(const CivilTime& c, uint64_t* filetime) {
    if (c.year < 1601 || c.year > 30827 || !DaysInMonthOk(c.year, c.month, c.day) || c.hour < 0 || c.hour > 23 ||
        c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59 || c.fraction > 9999999)
        return false;
    const int64_t days = DaysFrom1601(c.year, c.month, c.day);
    *filetime = (static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(c.hour) * 3600 +
                 static_cast<uint64_t>(c.minute) * 60 + static_cast<uint64_t>(c.second)) *
                    10000000ULL +
                c.fraction;
    return true;
}

static bool ParseDigits(std::string_view text, size_t pos, size_t count, int* value) {
    if (pos + count > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

bool ParseCivil(std::string_view text, CivilTime* civil) {
    // YYYY-MM-DD HH:MM:SS
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
        text[13] != ':' || text[16] != ':')
        return false;
    CivilTime c{};
    if (!ParseDigits(text, 0, 4, &c.year) || !ParseDigits(text, 5, 2, &c.month) || !ParseDigits(text, 8, 2, &c.day) ||
        !ParseDigits(text, 11, 2, &c.hour) || !ParseDigits(text, 14, 2, &c.minute) ||
        !ParseDigits(text, 17, 2, &c.second))
        return false;
    uint64_t ft = 0;
    if (!CivilToFileTime(c, &ft)) return false;
    return FileTimeToCivil(ft, civil);
}

std::string FormatCivil(const CivilTime& c, bool withFraction) {
    char buf[48];
    if (withFraction)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%07u", c.year, c.month, c.day, c.hour, c.minute,
                      c.second, c.fraction);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                      c.second);
    return buf;
}

std::string FormatFileTime(uint64_t filetime, bool withFraction) {
    CivilTime c{};
    if (!FileTimeToCivil(filetime, &c)) return Hex32(static_cast<uint32_t>(filetime >> 32)) + ":" +
                                                 Hex32(static_cast<uint32_t>(filetime));
    return FormatCivil(c, withFraction);
}

uint64_t Fnv1a(uint64_t hash, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::u16string JoinDevicePath(std::u16string_view folder, std::u16string_view name) {
    std::u16string out(folder);
    if (out.empty() || out.back() != u'\\') out += u'\\';
    while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
    out += name;
    return out;
}

} // namespace kvtool
