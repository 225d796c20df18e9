// Whether a stored object version agrees with the journal entry that points at it: the record it
// describes and the checksums and identifiers the backup writer derived from that record and its data.
// A restore writes back only what agrees, and kvdevice verify reports what doesn't.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/journal_entry.h"
#include "model/object_info.h"

namespace kv {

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
