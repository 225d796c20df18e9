// The registry items of the last registry scan, by their generated KestOID. Registry keys and values
// have no object identifier of their own; the scan gives each one a KestOID and records it here, so
// that its ObjectInfo record can be built again from the identifier alone (comparison, backup).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// A registry value's name, wherever it is one text (its identity, its ObjectInfo record, the
// storage): the key path, this character, the value's name.
inline constexpr char16_t kRegValueSeparator = u'\u00FF';

// Splits such a name into key path and value name at its first separator. A name may hold the
// character more than once (key and value names may contain it); every layer takes the first one, so
// what the tree shows is what the backup read and the restore writes. False (the whole name the key
// path) when there is none.
inline bool SplitRegValueName(std::u16string_view name, std::u16string_view* keyPath, std::u16string_view* valueName) {
    const size_t at = name.find(kRegValueSeparator);
    *keyPath = name.substr(0, at);
    *valueName = at == std::u16string_view::npos ? std::u16string_view() : name.substr(at + 1);
    return at != std::u16string_view::npos;
}

struct RegItem {
    uint32_t KestOID;
    uint32_t root;     // 0x80000000 .. 0x80000003
    bool isKey;
    uint32_t type;     // value type; 0 for a key
    uint32_t dataSize; // value data size as scanned; unused for a key
    uint64_t lastWrite; // always 0
    // Views of text the table keeps until it is cleared: a key path once for the key and all its values.
    std::u16string_view keyPath;   // relative to the root, no leading backslash
    std::u16string_view valueName; // empty for a key
};

// Records an item (inserted at the head). 0 when memory runs short; nothing is added then.
int AddRegItem(uint32_t KestOID, uint32_t root, bool isKey, uint32_t type, uint32_t dataSize, uint64_t lastWrite,
               const char16_t* keyPath, const char16_t* valueName);
// The most recently added item with this KestOID, or null.
const RegItem* FindRegItem(uint32_t KestOID);
void ClearRegItems();
size_t CountRegItems();

// The text a registry item's KestOID is made from: its root key in hexadecimal, its key path and, for
// a value, U+00FF and the value's name.
std::u16string RegItemIdentity(uint32_t root, const std::u16string& keyPath, bool isKey,
                               const std::u16string& valueName);
// A key's data block for its KestOID: its key path as UTF-16LE bytes without terminator.
std::vector<uint8_t> KeyPathBytes(const std::u16string& keyPath);

// bits 0-15: CRC-16 of the identity text with its 2-byte terminator; bits 16-23: low byte of the CRC-16
// of the data block; bits 24-31: low byte of the attempt number.
uint32_t MakeKestOID(const char16_t* identity, const void* data, size_t dataLength, uint32_t attempt);

} // namespace kv
