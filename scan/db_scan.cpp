// The database scan: every database and its records, a record's serialised form and dataCRC, and the
// open-database cache the restore shares.
#include <cstring>
#include <new>
#include <string_view>

#include "model/crc16.h"
#include "model/le_bytes.h"
#include "model/object_info.h"
#include "scan/scans.h"

namespace kv {

namespace {

// Walks the device's databases and turns them and their records into journal entries, and keeps a
// small table of open database handles. WalkDatabases passes a database and then its records to a
// callback; OnDatabaseItem is such a callback and gets a record's checksum from RecordDataCrc,
// which runs over the bytes SerializeRecord lays out. Databases with \RecycleInfo in their name
// are left out together with their records. The handle functions share g_dbCache, where
// CloseAllDbCached closes handles but keeps the slots, and ResetDbCache empties the slots without
// closing anything.
bool IsRecycleInfo(const char16_t* name) {
    return std::u16string_view(name).find(u"\\RecycleInfo") != std::u16string_view::npos;
}

// Bounded writer: never past `capacity`; a value that doesn't fit ends the output.
struct Writer {
    uint8_t* out;
    size_t capacity;
    size_t used = 0;
    // Stays set once a value is refused, so a smaller later value can't slip in after the gap.
    bool full = false;

    // Keeps used <= capacity, so the subtraction can't wrap. With capacity 8, a 6-byte header
    // fits; a 4-byte value then finds 2 bytes left, gets null, and used stays 6.
    uint8_t* Take(size_t n) {
        if (full || capacity - used < n) {
            full = true;
            return nullptr;
        }
        uint8_t* at = out + used;
        used += n;
        return at;
    }
};

// A slot is free when its handle is DEV_INVALID_HANDLE; its oid is then 0 and its name empty.
struct DbCacheSlot {
    char16_t name[34] = {}; // up to 33 characters
    uint32_t oid = 0;
    DevHandle handle = DEV_INVALID_HANDLE;
};
DbCacheSlot g_dbCache[kDbCacheSlots];

void FreeSlot(DbCacheSlot& slot) {
    slot.name[0] = 0;
    slot.oid = 0;
    slot.handle = DEV_INVALID_HANDLE;
}

} // namespace

// Lays out each property as a 6-byte little-endian header (propid, flags) and its bare value, so a
// 4-byte integer takes 10 bytes. Strings go without terminator or length, blobs without length,
// and a type not listed leaves just its header. The layout feeds dataCRC, so changing it changes
// the checksums that entries are compared by.
size_t SerializeRecord(const DevPropVal* props, uint32_t count, uint8_t* out, size_t capacity) {
    Writer w{out, capacity};
    for (uint32_t i = 0; i < count && !w.full; ++i) {
        const DevPropVal& p = props[i];
        if (uint8_t* at = w.Take(6)) {
            PutLe32(at, p.propid);
            PutLe16(at + 4, p.flags);
        }
        switch (DevPropType(p.propid)) {
        case DEV_CEVT_I2:
        case DEV_CEVT_UI2:
            if (uint8_t* at = w.Take(2)) PutLe16(at, p.val.uiVal);
            break;
        case DEV_CEVT_I4:
        case DEV_CEVT_UI4:
            if (uint8_t* at = w.Take(4)) PutLe32(at, p.val.ulVal);
            break;
        case DEV_CEVT_FILETIME:
            if (uint8_t* at = w.Take(8)) PutLe64(at, p.val.filetime);
            break;
        case DEV_CEVT_LPWSTR:
            // Taken a character at a time, so a string that doesn't fit is cut, not dropped: with
            // 5 bytes left, two characters are written. A blob goes in whole or not at all.
            for (const char16_t* c = p.val.lpwstr; c && *c; ++c)
                if (uint8_t* at = w.Take(2)) PutLe16(at, *c);
                else break;
            break;
        case DEV_CEVT_BLOB:
            if (p.val.blob.size && p.val.blob.data)
                if (uint8_t* at = w.Take(p.val.blob.size)) std::memcpy(at, p.val.blob.data, p.val.blob.size);
            break;
        default:
            break;
        }
    }
    return w.used;
}

// The record's read size is also the limit of its serialised form; whatever goes beyond it is cut
// and stays out of the checksum. An empty record and a failed allocation both give 0.
uint16_t RecordDataCrc(const DevPropVal* props, uint32_t count, uint32_t bufferSize) {
    if (count == 0 || !props) return 0;
    uint8_t* scratch = new (std::nothrow) uint8_t[bufferSize ? bufferSize : 1];
    if (!scratch) return 0;
    const size_t n = SerializeRecord(props, count, scratch, bufferSize);
    const uint16_t crc = Crc16(scratch, n);
    delete[] scratch;
    return crc;
}

void WalkDatabases(ObjectList* list, DbItemCallback callback) {
    const DevHandle find = DevFindFirstDatabase(0);
    if (find == DEV_INVALID_HANDLE) return;
    const DevHandle heap = DevGetProcessHeap();
    for (uint32_t dbOid = DevFindNextDatabase(find); dbOid != 0; dbOid = DevFindNextDatabase(find)) {
        DevOidInfo info{};
        if (!DevOidGetInfo(dbOid, &info) || info.objType != DEV_OBJTYPE_DATABASE) continue;
        uint32_t oid = dbOid;
        // Auto-increment makes each read below move on to the next record; without it the inner
        // loop would not advance.
        const DevHandle db = DevOpenDatabase(&oid, nullptr, 0, DEV_CEDB_AUTOINCREMENT);
        if (db == DEV_INVALID_HANDLE) continue;
        char16_t name[DEV_DB_MAXNAMELEN + 1] = {};
        std::memcpy(name, info.database.name, sizeof info.database.name);
        if (IsRecycleInfo(name)) {
            DevCloseHandle(db);
            continue;
        }
        callback(list, db, dbOid, info.database.numRecords, name, nullptr, info.database.size);
        for (;;) {
            uint8_t* buffer = nullptr;
            uint16_t count = 0;
            uint32_t size = 0;
            // The buffer starts null in each round, so the call allocates it from the process heap
            // and it is freed here after the callback. The callback must not keep the pointer.
            const uint32_t record = DevReadRecordProps(db, DEV_CEDB_ALLOWREALLOC, &count, &buffer, &size, heap);
            if (record == 0) {
                if (buffer) DevHeapFree(heap, 0, buffer);
                break;
            }
            // A db of 0 tells the callback that this is a record; count now means properties, not
            // records.
            callback(list, 0, record, count, name, reinterpret_cast<const DevPropVal*>(buffer), size);
            if (buffer) DevHeapFree(heap, 0, buffer);
        }
        DevCloseHandle(db);
    }
    DevCloseHandle(find);
}

// For a record `name` is its database's name: the record's ObjectInfo is built from what the walk
// has just read, without opening the database a second time.
int OnDatabaseItem(ObjectList* list, DevHandle db, uint32_t oid, uint32_t count, const char16_t* name,
                   const DevPropVal* props, uint32_t size) {
    JournalEntry entry{};
    ObjectInfo info;
    if (db != 0) {
        if (!GetOIDInfo(0, oid, &info)) return 1;
        // For a database this field holds its record count, cut to 16 bits: 65,537 records give 1.
        entry.dataCRC = static_cast<uint16_t>(count);
        entry.kind = OBJ_DATABASE;
    } else {
        entry.dataCRC = RecordDataCrc(props, count, size);
        if (name) {
            MakeRecordInfo(name, count, size, &info);
        } else if (!GetOIDInfo(0, oid, &info)) {
            return 1;
        }
        entry.kind = OBJ_RECORD;
    }
    entry.dwOID = oid;
    entry.propCRC = ObjectInfoCrc(info);
    entry.flags = JF_SCANNED;
    AddEntry(list, entry);
    return 1;
}

void ResetDbCache() {
    for (DbCacheSlot& slot : g_dbCache) FreeSlot(slot);
}

// Looks up by identifier when *oid isn't 0, otherwise by name, and stores the identifier found in
// *oid. A cached handle comes back as it was first opened; sortPropId and flags matter only for a
// new opening.
DevHandle OpenDbCached(uint32_t* oid, const char16_t* name, uint32_t sortPropId, uint32_t flags) {
    for (DbCacheSlot& slot : g_dbCache) {
        const bool match = *oid != 0 ? slot.oid == *oid
                                     : (name && slot.handle != DEV_INVALID_HANDLE &&
                                        std::u16string_view(slot.name) == std::u16string_view(name));
        if (!match) continue;
        *oid = slot.oid;
        if (slot.handle != DEV_INVALID_HANDLE) return slot.handle;
    }
    const DevHandle handle = DevOpenDatabase(oid, name, sortPropId, flags);
    if (handle == DEV_INVALID_HANDLE) return handle;
    // With all slots taken, the handle is returned uncached, and CloseDbCached will then really
    // close it.
    for (DbCacheSlot& slot : g_dbCache) {
        if (slot.handle != DEV_INVALID_HANDLE) continue;
        slot.handle = handle;
        slot.oid = *oid;
        slot.name[0] = 0;
        if (name) {
            size_t n = 0;
            for (; name[n] && n < 33; ++n) slot.name[n] = name[n];
            slot.name[n] = 0;
        }
        return handle;
    }
    return handle;
}

// Callers may use this for any handle from OpenDbCached: one held in a slot stays open for the
// next user.
void CloseDbCached(DevHandle handle) {
    if (handle == DEV_INVALID_HANDLE) return;
    for (const DbCacheSlot& slot : g_dbCache)
        if (slot.handle == handle) return;
    DevCloseHandle(handle);
}

// Returns 1 only when a cached handle was found and closed. If closing fails, the slot keeps its
// handle.
int CloseDbByName(const char16_t* name) {
    if (!name) return 0;
    for (DbCacheSlot& slot : g_dbCache) {
        if (slot.handle == DEV_INVALID_HANDLE || std::u16string_view(slot.name) != std::u16string_view(name)) continue;
        if (!DevCloseHandle(slot.handle)) return 0;
        FreeSlot(slot);
        return 1;
    }
    return 0;
}

void CloseAllDbCached() {
    for (const DbCacheSlot& slot : g_dbCache)
        if (slot.handle != DEV_INVALID_HANDLE) DevCloseHandle(slot.handle);
}

} // namespace kv
