// Whether a stored object version agrees with the journal entry that points at it: the record it
// describes and the checksums and identifiers the backup writer derived from that record and its data.
// A restore writes back only what agrees, and kvdevice verify reports what doesn't.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <kv/platform.h>

#include "model/journal_entry.h"
#include "model/object_info.h"

namespace kv {

// A read-only view of the storage file that moves along with the reads, so that records read in the
// order of the file share a view instead of mapping one each.
class StorageWindow {
public:
    StorageWindow(DevHandle mapping, uint64_t size) : mapping_(mapping), size_(size) {}
    ~StorageWindow() { Close(); }
    StorageWindow(const StorageWindow&) = delete;
    StorageWindow& operator=(const StorageWindow&) = delete;
    uint64_t Size() const { return size_; }
    void Close();
    // The `length` bytes at `offset`, valid until the next call; null when they aren't all in the file
    // or can't be mapped.
    const uint8_t* Get(uint64_t offset, uint32_t length);

private:
    DevHandle mapping_;
    uint64_t size_;
    const uint8_t* view_ = nullptr;
    uint64_t start_ = 0, viewLength_ = 0;
};

// The stored record at the entry's propOffset, read through `window`; its bytes (for their CRC-16),
// null when it can't be read.
const uint8_t* ReadStoredRecord(const JournalEntry& e, StorageWindow& window, ObjectInfo* info);

// Checks the stored version behind every entry of JournalList: its record against the entry, and
// the small data a registry value or record keeps against its checksum (a file's contents are
// checked as a restore copies them). An entry that disagrees is set aside as damaged, as OpenJournal
// sets aside one whose shape is wrong. False when the storage file can't be read at all.
bool SetAsideDisagreeingVersions();

// What disagrees between entry `e` and the stored record `info` at its propOffset, whose stored bytes
// have the CRC-16 `recordCrc`; empty when they agree. Compared: the kind, propCRC, where the data is
// and which dataCRC an object without data carries, and for registry items the KestOID their name
// and data give (its top byte, the attempt number, may be anything).
std::u16string StoredRecordProblem(const JournalEntry& e, const ObjectInfo& info, uint16_t recordCrc);

// Whether the data stored for `info` carries a checksum in its entry: file contents, registry values
// and records do; a database's sort orders and a title's description don't.
bool HasDataChecksum(const ObjectInfo& info);

// The dataCRC the writer gives the `length` bytes stored for `info` (HasDataChecksum must hold): the
// CRC-16 of the bytes, for a record of its serialised properties. False with why when a record's
// properties are malformed.
bool StoredDataCrc(const ObjectInfo& info, const uint8_t* bytes, size_t length, uint16_t* crc, std::u16string* why);

// "data checksum 0x1234, the journal says 0x5678".
std::u16string DataCrcProblem(uint16_t computed, uint16_t recorded);

} // namespace kv
