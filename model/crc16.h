// CRC-16/MCRF4XX: reflected polynomial 0x1021, start 0xFFFF, no final XOR.
// The checksum behind every change test and registry identifier.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

inline constexpr uint16_t kCrc16Start = 0xFFFF;

// CRC of `count` bytes, continuing from `running` (start a new one with kCrc16Start).
uint16_t Crc16(const void* bytes, size_t count, uint16_t running = kCrc16Start);

// The plain table routine, one byte a step; kept as the reference for tests and benchmarks.
uint16_t Crc16Bytewise(const void* bytes, size_t count, uint16_t running = kCrc16Start);

} // namespace kv
