// The stored form of a database record's property buffer, and the conversion between it and the
// platform's in-memory property array.
//
// Stored form (little-endian): `count` property values of 16 bytes each, then the strings and blobs
// they refer to. One value: propid (4), length field (2), flags (2), then 8 value bytes: a 16-bit
// integer in the first 2 (types 2, 18), a 32-bit integer in the first 4 (3, 19), a FILETIME (64), a
// string as the 32-bit offset of a zero-terminated UTF-16 text from the start of the buffer (31), a
// blob as a 32-bit byte count followed by the 32-bit offset of its bytes (65); other types keep the 8
// bytes as the platform holds them. In memory the strings and blobs are pointers; on disk they are
// offsets, so a stored buffer can be read back anywhere.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include <kv/platform.h>

namespace kv {

inline constexpr size_t kStoredPropSize = 16;

// Bytes the stored form of these properties takes: 16 a property plus every string with its
// terminator and every blob.
uint64_t StoredRecordSize(const DevPropVal* props, uint16_t count);

// Builds the stored form of `count` live properties into `out` (replacing its contents). False when a
// string or blob pointer is missing, or the result would not fit 32-bit offsets.
bool PackRecordBuffer(const DevPropVal* props, uint16_t count, std::vector<uint8_t>* out);

// Turns `size` stored bytes holding `count` properties back into a live property array in one block
// of `heap` (free it with DevHeapFree on that heap). Every string and blob must lie wholly inside the
// stored bytes (a string up to its terminator); otherwise, or when the property array itself does not
// fit, or memory runs out, the result is null and nothing is allocated.
DevPropVal* UnpackRecordBuffer(const uint8_t* stored, size_t size, uint16_t count, DevHandle heap);

// Whether two values of the same property are equal, by the property's type: 16-bit and 32-bit
// integers, strings character for character, FILETIMEs, blobs by size and bytes. Values of any other
// type (booleans, doubles) are never equal.
bool PropValuesEqual(const DevPropVal& a, const DevPropVal& b);

} // namespace kv
