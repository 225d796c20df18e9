// A database record's property buffer packed into its stored form, unpacked from it with every
// reference checked, and property values compared by type.
#include "engine/record_buffer.h"

#include <cstring>

#include "model/le_bytes.h"

namespace kv {

namespace {

size_t StringUnits(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// The value's 8 bytes as the platform holds them, for the types kept as they are.
uint64_t RawValue(const DevPropVal& p) {
    // Copied as bytes, so no member of the value has to be picked for a type this code doesn't
    // know.
    uint64_t raw = 0;
    std::memcpy(&raw, &p.val, sizeof raw);
    return raw;
}

} // namespace

// Summed in 64 bits so that a total past 32 bits shows instead of wrapping. Two properties, the
// text "ab" and a blob of 5 bytes, give 32 + 6 + 5 = 43.
uint64_t StoredRecordSize(const DevPropVal* props, uint16_t count) {
    uint64_t size = uint64_t{count} * kStoredPropSize;
    for (uint16_t i = 0; i < count; ++i) {
        const DevPropVal& p = props[i];
        switch (DevPropType(p.propid)) {
        case DEV_CEVT_LPWSTR:
            // A null string adds nothing here; PackRecordBuffer refuses it later.
            if (p.val.lpwstr) size += 2 * (StringUnits(p.val.lpwstr) + 1);
            break;
        case DEV_CEVT_BLOB: size += p.val.blob.size; break;
        default: break;
        }
    }
    return size;
}

bool PackRecordBuffer(const DevPropVal* props, uint16_t count, std::vector<uint8_t>* out) {
    const uint64_t total = StoredRecordSize(props, count);
    if (total > 0xFFFFFFFFu) return false;
    // The zero fill also covers the value bytes that the narrower types leave unwritten, so equal
    // properties pack to equal bytes.
    out->assign(static_cast<size_t>(total), 0);
    uint8_t* base = out->data();
    // Strings and blobs go in property order from here. The tail must advance by exactly what
    // StoredRecordSize counted, or the writes would run past the buffer.
    size_t tail = size_t{count} * kStoredPropSize;
    for (uint16_t i = 0; i < count; ++i) {
        const DevPropVal& p = props[i];
        uint8_t* v = base + i * kStoredPropSize;
        PutLe32(v, p.propid);
        PutLe16(v + 4, p.lenData);
        PutLe16(v + 6, p.flags);
        switch (DevPropType(p.propid)) {
        // Signed values go through the unsigned member of the same width, which keeps their bits:
        // -1 is stored as 0xFFFF.
        case DEV_CEVT_I2:
        case DEV_CEVT_UI2: PutLe16(v + 8, p.val.uiVal); break;
        case DEV_CEVT_I4:
        case DEV_CEVT_UI4: PutLe32(v + 8, p.val.ulVal); break;
        case DEV_CEVT_FILETIME: PutLe64(v + 8, p.val.filetime); break;
        case DEV_CEVT_LPWSTR: {
            // A refusal at this point leaves `out` partly filled, so its contents count only after
            // a true result.
            if (!p.val.lpwstr) return false;
            const size_t units = StringUnits(p.val.lpwstr) + 1;
            PutLe32(v + 8, static_cast<uint32_t>(tail));
            // Nothing is padded: after a 5-byte blob at 32 the text starts at the odd offset 37.
            for (size_t u = 0; u < units; ++u) PutLe16(base + tail + 2 * u, p.val.lpwstr[u]);
            tail += 2 * units;
            break;
        }
        case DEV_CEVT_BLOB: {
            const uint32_t n = p.val.blob.size;
            // An empty blob may have a null pointer; it still gets the current tail as its offset.
            if (n != 0 && !p.val.blob.data) return false;
            PutLe32(v + 8, n);
            PutLe32(v + 12, static_cast<uint32_t>(tail));
            if (n) std::memcpy(base + tail, p.val.blob.data, n);
            tail += n;
            break;
        }
        default: PutLe64(v + 8, RawValue(p)); break;
        }
    }
    return true;
}

DevPropVal* UnpackRecordBuffer(const uint8_t* stored, size_t size, uint16_t count, DevHandle heap) {
    const size_t head = size_t{count} * kStoredPropSize;
    if (head > size) return nullptr;
    // First pass: check every reference against the stored bytes and add up what the copies need.
    size_t extra = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* v = stored + i * kStoredPropSize;
        const uint16_t type = DevPropType(GetLe32(v));
        if (type == DEV_CEVT_LPWSTR) {
            const uint64_t at = GetLe32(v + 8);
            uint64_t units = 0;
            bool terminated = false;
            // Both bytes of a unit must lie inside: with size 21 and a text at 16, the units at 16
            // and 18 are read and the lone byte at 20 is not. An offset past the end never enters
            // the loop and so counts as unterminated.
            for (uint64_t p = at; p + 1 < size; p += 2, ++units) {
                if (GetLe16(stored + p) == 0) {
                    terminated = true;
                    ++units;
                    break;
                }
            }
            if (!terminated) return nullptr;
            extra += static_cast<size_t>(2 * units);
        } else if (type == DEV_CEVT_BLOB) {
            const uint64_t n = GetLe32(v + 8);
            const uint64_t at = GetLe32(v + 12);
            // Testing `at` first keeps size - at from wrapping below zero.
            if (at > size || n > size - at) return nullptr;
            extra += static_cast<size_t>(n) + 1; // +1 keeps the next string 2-aligned
        }
    }
    const size_t arrayBytes = size_t{count} * sizeof(DevPropVal);
    // The 2 spare bytes keep the request above zero even for no properties, so null means failure
    // only.
    auto* block = static_cast<uint8_t*>(DevHeapAlloc(heap, DEV_HEAP_ZERO_MEMORY, arrayBytes + extra + 2));
    if (!block) return nullptr;
    auto* props = reinterpret_cast<DevPropVal*>(block);
    size_t tail = arrayBytes;
    // The second pass reads without bounds checks and relies on the first having accepted these
    // same bytes.
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* v = stored + i * kStoredPropSize;
        DevPropVal& p = props[i];
        p.propid = GetLe32(v);
        p.lenData = GetLe16(v + 4);
        p.flags = GetLe16(v + 6);
        switch (DevPropType(p.propid)) {
        case DEV_CEVT_I2:
        case DEV_CEVT_UI2: p.val.uiVal = GetLe16(v + 8); break;
        case DEV_CEVT_I4:
        case DEV_CEVT_UI4: p.val.ulVal = GetLe32(v + 8); break;
        case DEV_CEVT_FILETIME: p.val.filetime = GetLe64(v + 8); break;
        case DEV_CEVT_LPWSTR: {
            // Rounds an odd tail up, 37 to 38. Only an earlier blob can make it odd, and that
            // blob's extra byte pays for the gap.
            tail = (tail + 1) & ~size_t{1};
            auto* text = reinterpret_cast<char16_t*>(block + tail);
            size_t at = GetLe32(v + 8), u = 0;
            for (;; at += 2, ++u) {
                text[u] = GetLe16(stored + at);
                if (text[u] == 0) break;
            }
            p.val.lpwstr = text;
            tail += 2 * (u + 1);
            break;
        }
        case DEV_CEVT_BLOB: {
            const uint32_t n = GetLe32(v + 8);
            p.val.blob.size = n;
            // An empty blob also gets a pointer into the block, not null.
            p.val.blob.data = block + tail;
            if (n) std::memcpy(block + tail, stored + GetLe32(v + 12), n);
            tail += n;
            break;
        }
        default: {
            const uint64_t raw = GetLe64(v + 8);
            std::memcpy(&p.val, &raw, sizeof raw);
            break;
        }
        }
    }
    return props;
}

bool PropValuesEqual(const DevPropVal& a, const DevPropVal& b) {
    // Only the type of `a` is looked at, so the caller must pass values of the same property.
    switch (DevPropType(a.propid)) {
    case DEV_CEVT_I2:
    case DEV_CEVT_UI2: return a.val.uiVal == b.val.uiVal;
    case DEV_CEVT_I4:
    case DEV_CEVT_UI4: return a.val.ulVal == b.val.ulVal;
    case DEV_CEVT_FILETIME: return a.val.filetime == b.val.filetime;
    case DEV_CEVT_LPWSTR: {
        const char16_t* x = a.val.lpwstr;
        const char16_t* y = b.val.lpwstr;
        // Two null strings are equal, but a null and an empty string are not.
        if (!x || !y) return x == y;
        while (*x && *x == *y) ++x, ++y;
        // The loop stops at the first difference or at the end of x; "ab" against "abc" stops at 0
        // against 'c' and is unequal.
        return *x == *y;
    }
    case DEV_CEVT_BLOB:
        if (a.val.blob.size != b.val.blob.size) return false;
        if (a.val.blob.size == 0) return true;
        if (!a.val.blob.data || !b.val.blob.data) return false;
        return std::memcmp(a.val.blob.data, b.val.blob.data, a.val.blob.size) == 0;
    default: return false;
    }
}

} // namespace kv
