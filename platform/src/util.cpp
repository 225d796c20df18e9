// The platform's small helpers: CRC-32 and calendar time.
#include "util.h"

#include <array>

namespace kv::util {

// Tests the bound before reading, so text[max] is never touched; without a terminator in range the
// result is max.
size_t Length16(const char16_t* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

// Eight bytes a step through eight tables (the store checks every block it reads, so this runs over
// megabytes per operation); the same CRC as a byte at a time.
uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
    static const auto tables = [] {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // t[j][i] is the effect of byte i followed by j zero bytes, each table being the previous
        // one advanced by one more zero byte.
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t j = 1; j < 8; ++j) t[j][i] = (t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xFF];
        return t;
    }();
    const auto* p = static_cast<const uint8_t*>(data);
    // The inversion here undoes the one on return, so passing an earlier result as crc continues
    // it over the next piece of data. With size 0 the crc comes back unchanged.
    crc = ~crc;
    for (; size >= 8; p += 8, size -= 8) {
        // Building the words from single bytes keeps the result independent of host byte order and
        // alignment. The running crc overlaps only the first four bytes.
        const uint32_t lo = crc ^ (p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        const uint32_t hi = p[4] | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
        // The first byte has seven more after it in this step, hence table 7; the last has none,
        // hence table 0.
        crc = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^ tables[4][lo >> 24] ^
              tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^ tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
    }
    for (; size > 0; ++p, --size) crc = tables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {
// Days from 1970-01-01, negative before it. Years are counted from March, so a leap day falls at
// the end: 1601-01-01 becomes month 10 of year 1600, giving 4 * 146097 + 306 - 719468 = -134774.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down and keep
    // yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections remove leap days before dividing. On the last day of an era, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399; without the final term it would reach 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yy + (*m <= 2));
}
const int64_t kDays1601 = DaysFromCivil(1601, 1, 1);
} // namespace

// Returns false and leaves *ft untouched for a date or time out of range; dayOfWeek is not
// consulted.
bool CivilToFileTime(const Civil& c, uint64_t* ft) {
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes kMonthDays, and the lower year limit keeps the
    // day count from going negative before its unsigned cast.
    if (c.year < 1601 || c.year > 30827 || c.month < 1 || c.month > 12 || c.day < 1) return false;
    bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    int md = kMonthDays[c.month - 1] + ((c.month == 2 && leap) ? 1 : 0);
    if (c.day > md || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 ||
        c.second > 59 || c.ms < 0 || c.ms > 999)
        return false;
    int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) - kDays1601;
    uint64_t secs = static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(c.hour * 3600 + c.minute * 60 + c.second);
    *ft = secs * kTicksPerSecond + static_cast<uint64_t>(c.ms) * 10000;
    return true;
}

// Ticks below a millisecond are dropped, so converting back can give a slightly smaller value.
void FileTimeToCivil(uint64_t ft, Civil* c) {
    uint64_t secs = ft / kTicksPerSecond;
    c->ms = static_cast<int>((ft % kTicksPerSecond) / 10000);
    int64_t days = static_cast<int64_t>(secs / 86400);
    uint64_t rem = secs % 86400;
    c->hour = static_cast<int>(rem / 3600);
    c->minute = static_cast<int>((rem / 60) % 60);
    c->second = static_cast<int>(rem % 60);
    CivilFromDays(days + kDays1601, &c->year, &c->month, &c->day);
    // Sunday is 0: day 0 gives 1, and day 6 gives 7 % 7 = 0.
    c->dayOfWeek = static_cast<int>((days + 1) % 7); // 1601-01-01 was a Monday
}

} // namespace kv::util
