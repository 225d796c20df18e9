// CRC-16/MCRF4XX: the plain bytewise routine and the one that takes eight bytes a step through
// sliced tables built at compile time.
#include "model/crc16.h"

#include <array>

namespace kv {
namespace {

// tables[0] is the classic byte table; tables[k][i] is the CRC of byte i followed by k zero bytes,
// which lets the main loop fold eight bytes per step (slicing-by-8).
using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables MakeTables() {
    Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
        t[0][i] = crc;
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>(t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8));
    return t;
}

constexpr Tables kTables = MakeTables();

} // namespace

uint16_t Crc16Bytewise(const void* bytes, size_t count, uint16_t running) {
    auto p = static_cast<const uint8_t*>(bytes);
    uint16_t crc = running;
    for (size_t i = 0; i < count; ++i) crc = static_cast<uint16_t>(kTables[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

uint16_t Crc16(const void* bytes, size_t count, uint16_t running) {
    auto p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = running;
    while (count >= 8) {
        // The 16-bit register only meets the first two bytes; the other six enter unchanged.
        const uint32_t b0 = (p[0] ^ crc) & 0xFF, b1 = (p[1] ^ (crc >> 8)) & 0xFF;
        crc = kTables[7][b0] ^ kTables[6][b1] ^ kTables[5][p[2]] ^ kTables[4][p[3]] ^ kTables[3][p[4]] ^
              kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        count -= 8;
    }
    return Crc16Bytewise(p, count, static_cast<uint16_t>(crc));
}

} // namespace kv
