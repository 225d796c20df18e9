// The 32-byte record of one object version: the element of every object list and of the journal
// file. In memory it is a plain record; on disk it is always written and read field by field,
// little-endian, through EncodeJournalEntry / DecodeJournalEntry.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

inline constexpr size_t kJournalEntrySize = 32;

// Object kinds (`kind`).
inline constexpr uint8_t OBJ_REG_VALUE = 1;
inline constexpr uint8_t OBJ_REG_KEY = 2;
inline constexpr uint8_t OBJ_DATABASE = 4;
inline constexpr uint8_t OBJ_RECORD = 8;
inline constexpr uint8_t OBJ_FILE = 16;
inline constexpr uint8_t OBJ_TITLE = 32;

// Flag bits (`flags`).
inline constexpr uint16_t JF_SCANNED = 0x0001; // built by a device scan: the object exists now
inline constexpr uint16_t JF_MATCHED = 0x0002; // transient mark while two lists are compared
inline constexpr uint16_t JF_ADD = 0x0004;
inline constexpr uint16_t JF_DELETE = 0x0008;
// Never written by this program, but a journal may hold them: the rebuild of a session's state takes
// both as stored, and on a database JF_CHANGED adds its data checksum to the version before; the
// tree marks JF_CHANGED as both added and deleted.
inline constexpr uint16_t JF_STORED = 0x0010;
inline constexpr uint16_t JF_CHANGED = 0x0020;
inline constexpr uint16_t JF_FAILED = 0x8000; // storing failed; never enters a journal

// `dataOffset` of an object without stored data.
inline constexpr uint32_t kNoDataOffset = 0xFFFFFFFF;

struct JournalEntry {
    uint32_t dwOID;      // object-store identifier; 0 for registry items and titles
    uint32_t KestOID;    // our identifier of a registry key or value; 0 otherwise
    uint16_t propCRC;    // CRC-16 of the stored ObjectInfo record
    uint16_t dataCRC;    // CRC-16 of the data (per kind)
    uint32_t propOffset; // offset of the ObjectInfo record in the storage file; 0 = not stored
    uint32_t dataOffset; // offset of the data; kNoDataOffset = none
    uint16_t session;
    uint16_t flags;
    uint8_t kind;
    uint8_t reserved[7]; // written as zero, ignored when read
};

// Writes the 32 on-disk bytes of `entry` (reserved bytes as zero).
void EncodeJournalEntry(const JournalEntry& entry, uint8_t* out32);
// Reads an entry from its 32 on-disk bytes (reserved bytes come back zero).
JournalEntry DecodeJournalEntry(const uint8_t* in32);

} // namespace kv
