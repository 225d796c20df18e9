// The journal entry's 32-byte little-endian form, written and read field by field.
#include "model/journal_entry.h"

#include "model/le_bytes.h"

namespace kv {

// Both functions place each field at a fixed byte offset, so the stored form depends on neither
// struct padding nor the machine's byte order. They mirror each other: an offset changed in one
// must change in the other, or entries already written decode wrongly.
void EncodeJournalEntry(const JournalEntry& e, uint8_t* out) {
    PutLe32(out + 0, e.dwOID);
    PutLe32(out + 4, e.KestOID);
    PutLe16(out + 8, e.propCRC);
    PutLe16(out + 10, e.dataCRC);
    PutLe32(out + 12, e.propOffset);
    PutLe32(out + 16, e.dataOffset);
    PutLe16(out + 20, e.session);
    PutLe16(out + 22, e.flags);
    out[24] = e.kind;
    for (size_t i = 25; i < kJournalEntrySize; ++i) out[i] = 0;
}

JournalEntry DecodeJournalEntry(const uint8_t* in) {
    // Zeroed first, so reserved stays zero whatever bytes 25 to 31 hold.
    JournalEntry e{};
    e.dwOID = GetLe32(in + 0);
    e.KestOID = GetLe32(in + 4);
    e.propCRC = GetLe16(in + 8);
    e.dataCRC = GetLe16(in + 10);
    e.propOffset = GetLe32(in + 12);
    e.dataOffset = GetLe32(in + 16);
    e.session = GetLe16(in + 20);
    e.flags = GetLe16(in + 22);
    e.kind = in[24];
    return e;
}

} // namespace kv
