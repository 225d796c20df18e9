// ObjectInfo: the description record of one object (file, directory, registry key or value, database,
// record, session title). Built from the live object by GetOIDInfo, stored in the storage file in
// front of the object's data, and read back by GetInfoFromStorage. Its CRC-16 is the object's propCRC.
//
// On disk: a 26-byte little-endian header, the UTF-16LE name and a zero unit (28 + nameLength bytes).
// In memory it is a plain record; EncodeObjectInfo gives the stored bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include <kv/platform.h>

namespace kv {

inline constexpr size_t kObjectInfoHeaderSize = 26;
inline constexpr size_t kMaxObjectNameChars = 259;
inline constexpr size_t kMaxObjectNameBytes = 2 * kMaxObjectNameChars; // 518
inline constexpr size_t kMaxObjectInfoSize = kObjectInfoHeaderSize + kMaxObjectNameBytes + 2; // 546

struct ObjectInfo {
    uint32_t attr;       // file attributes / registry root / database type / record property count
    uint32_t aux;        // registry value type / database sort-order count
    uint64_t time;       // FILETIME: file's last change, title's build time (UTC); else 0
    uint32_t dataSize;   // bytes of the object's stored data
    uint16_t kind;       // OBJ_*
    uint16_t nameLength; // bytes, without the terminator; always even and at most 518
    uint16_t reserved;
    char16_t name[kMaxObjectNameChars + 1]; // zero-terminated
};

// Stored size of a record: 28 + nameLength.
inline size_t ObjectInfoSize(const ObjectInfo& info) { return kObjectInfoHeaderSize + info.nameLength + 2; }
// Writes the record's ObjectInfoSize bytes (at most kMaxObjectInfoSize) to `out`; returns their number.
size_t EncodeObjectInfo(const ObjectInfo& info, uint8_t* out);
// CRC-16 over the stored bytes: the propCRC of the object's journal entry.
uint16_t ObjectInfoCrc(const ObjectInfo& info);
// Sets `name` (and nameLength); 0 when it is longer than 259 characters.
int SetObjectInfoName(ObjectInfo* info, const char16_t* name, size_t chars);

// The description of the session being backed up (at most 199 characters); the title's record and
// stored data are built from it.
inline constexpr size_t kSessionDescriptionUnits = 200;
extern char16_t SessionDescription[kSessionDescriptionUnits];

// Builds the record of a live object: KestOID alone - a registry item of the last scan; dwOID alone -
// an object-store object; both 0 - the current session's title. Both non-zero, an unknown identifier,
// an object of another store type or a name over 259 characters: 0. Does not log.
int GetOIDInfo(uint32_t KestOID, uint32_t dwOID, ObjectInfo* info);

// The record of a database record whose properties the caller has already read: no second open.
void MakeRecordInfo(const char16_t* databaseName, uint32_t propCount, uint32_t bufferSize, ObjectInfo* info);

// Reads the record stored at `propOffset` of the open storage file. A record whose nameLength is odd
// or over 518, or which runs past the end of the file, is a failed read (0). Does not log.
int GetInfoFromStorage(uint32_t propOffset, ObjectInfo* info, DevHandle storageFile);
// The same, from `viewLength` bytes of mapped storage at `view`; the record starts `offset` bytes in.
int GetInfoFromStorage(size_t offset, ObjectInfo* info, const uint8_t* view, size_t viewLength);

// The decoding both readers share: `bytes` holds `available` bytes from the record's start.
int DecodeObjectInfo(const uint8_t* bytes, size_t available, ObjectInfo* info);

} // namespace kv
