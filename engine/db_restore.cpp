// Putting databases and records back, and choosing which live record a written-back record
// overwrites.
#include <cstring>

#include "engine/engine.h"
#include "engine/record_buffer.h"
#include "model/le_bytes.h"
#include "scan/scans.h"

namespace kv {

// Carries out restore actions on databases and records. RestoreDatabaseItem picks the routine by
// kind; RestoreRecord works on a cached handle, so RestoreDatabase closes the database by name
// before it opens or deletes it. Record searches share FirstMatchingRecord, with either one key
// property or the whole contents as the test. KeyPropertyTable lists databases whose records are
// recognised by one property; a propid of 0 ends it, so new rows go before the last.
const KeyPropertyRow KeyPropertyTable[] = {
    {u"\\DesktopPositions", 0x4021001F},
    {u"", 0},
};

namespace {

bool SameName(const char16_t* a, const char16_t* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

const DevPropVal* FindProp(const DevPropVal* props, uint16_t count, uint32_t propid) {
    for (uint16_t i = 0; i < count; ++i)
        if (props[i].propid == propid) return &props[i];
    return nullptr;
}

// Reads the records of `db` from its first one until `matches` accepts one; its identifier, or 0.
// Always from the first: a handle the cache kept open stands wherever the last search left it, and a
// search from there misses the live twin before it (a second "+" then wrote every record again).
template <typename Match>
uint32_t FirstMatchingRecord(DevHandle db, Match matches) {
    uint32_t index = 0;
    DevSeekDatabase(db, DEV_CEDB_SEEK_BEGINNING, 0, &index);
    const DevHandle heap = EngineHeap();
    for (;;) {
        uint8_t* buffer = nullptr;
        uint16_t count = 0;
        uint32_t size = 0;
        // The loop doesn't seek again, so each read must move on by itself: db has to be opened
        // with DEV_CEDB_AUTOINCREMENT, as RestoreRecord does. A result of 0 ends the search,
        // whether the records ran out or the read failed.
        const uint32_t oid = DevReadRecordProps(db, DEV_CEDB_ALLOWREALLOC, &count, &buffer, &size, heap);
        if (oid == 0) {
            if (buffer) DevHeapFree(heap, 0, buffer);
            return 0;
        }
        const bool match = matches(reinterpret_cast<const DevPropVal*>(buffer), count);
        if (buffer) DevHeapFree(heap, 0, buffer);
        if (match) return oid;
    }
}

// A record with exactly the properties and values of `props`.
auto SameContents(const DevPropVal* props, uint16_t count) {
    // Order doesn't matter: {A=1, B=2} matches {B=2, A=1}, while a third property rules a record
    // out. The lambda keeps just the pointer, so props must stay allocated until the search ends.
    return [props, count](const DevPropVal* have, uint16_t n) {
        if (n != count) return false;
        for (uint16_t i = 0; i < n; ++i) {
            const DevPropVal* mine = FindProp(props, count, have[i].propid);
            if (!mine || !PropValuesEqual(have[i], *mine)) return false;
        }
        return true;
    };
}

} // namespace

bool DatabaseIsEmpty(uint32_t oid) {
    // Unreadable info gives false, so RestoreDatabase won't delete a database it can't inspect.
    DevOidInfo info{};
    return DevOidGetInfo(oid, &info) && info.objType == DEV_OBJTYPE_DATABASE && info.database.numRecords == 0;
}

uint32_t FindRecordToOverwrite(DevHandle db, const char16_t* dbName, const DevPropVal* props, uint16_t count,
                               uint32_t oldOid) {
    for (const KeyPropertyRow* row = KeyPropertyTable; row->propid != 0; ++row) {
        // A listed database is searched by its key alone, and oldOid is not looked at. With no
        // such key in props nothing matches, and the 0 returned makes the write add a new record.
        if (!SameName(dbName, row->database)) continue;
        const DevPropVal* wanted = FindProp(props, count, row->propid);
        return FirstMatchingRecord(db, [&](const DevPropVal* have, uint16_t n) {
            const DevPropVal* key = FindProp(have, n, row->propid);
            return key && wanted && PropValuesEqual(*key, *wanted);
        });
    }
    uint32_t index = 0;
    // Elsewhere the old identifier wins while it is live; failing that, an identical record is
    // reused, so restoring twice doesn't add a copy.
    if (oldOid != 0 && DevSeekDatabase(db, DEV_CEDB_SEEK_CEOID, oldOid, &index) == oldOid) return oldOid;
    return FirstMatchingRecord(db, SameContents(props, count));
}

namespace {

RestoreOutcome RestoreDatabase(const uint8_t* data, const ObjectInfo& info, uint32_t* newOid,
                               RestoreAction action) {
    CloseDbByName(info.name);
    if (action == ACTION_WRITE_BACK) {
        uint32_t oid = 0;
        const DevHandle db = DevOpenDatabase(&oid, info.name, 0, 0);
        if (db != DEV_INVALID_HANDLE)
            DevCloseHandle(db);
        else
            oid = DevCreateDatabase(info.name, info.attr, 0, nullptr);
        *newOid = oid;
        if (oid == 0) return RestoreOutcome::Failed;
        // *newOid is set by now, so a database just created is reported even when its stored data
        // is refused here. aux is the number of sort orders and must fit the array.
        if (!data || info.dataSize < 32 || info.aux > DEV_DB_MAXSORTORDER) return RestoreOutcome::Failed;
        DevDatabaseInfo dbInfo{};
        dbInfo.flags = DEV_DB_VALIDSORTSPEC;
        dbInfo.numSortOrder = static_cast<uint16_t>(info.aux);
        for (size_t i = 0; i < DEV_DB_MAXSORTORDER; ++i) {
            dbInfo.sortOrders[i].propid = GetLe32(data + 8 * i);
            dbInfo.sortOrders[i].flags = GetLe32(data + 8 * i + 4);
        }
        return DevSetDatabaseInfo(oid, &dbInfo) ? RestoreOutcome::Applied : RestoreOutcome::Failed;
    }
    uint32_t oid = 0;
    const DevHandle db = DevOpenDatabase(&oid, info.name, 0, 0);
    if (db == DEV_INVALID_HANDLE) return RestoreOutcome::Applied;
    DevCloseHandle(db);
    // Its records go first, in this pass or a later one.
    if (!DatabaseIsEmpty(oid)) return RestoreOutcome::Failed;
    if (DevDeleteDatabase(oid)) return RestoreOutcome::Applied;
    // What counts is that the database is gone, so a failed delete is a failure only if the
    // database still opens.
    uint32_t again = 0;
    const DevHandle still = DevOpenDatabase(&again, info.name, 0, 0);
    if (still == DEV_INVALID_HANDLE) return RestoreOutcome::Applied;
    DevCloseHandle(still);
    return RestoreOutcome::Failed;
}

RestoreOutcome RestoreRecord(const uint8_t* data, const ObjectInfo& info, uint32_t dwOID, uint32_t* newOid,
                             RestoreAction action) {
    uint32_t dbOid = 0;
    const DevHandle db = OpenDbCached(&dbOid, info.name, 0, DEV_CEDB_AUTOINCREMENT);
    // No database means no record, which is what a removal wants; a write-back has nowhere to
    // write.
    if (db == DEV_INVALID_HANDLE)
        return action == ACTION_WRITE_BACK ? RestoreOutcome::Failed : RestoreOutcome::Applied;
    RestoreOutcome result = RestoreOutcome::Applied;
    if (action == ACTION_WRITE_BACK) {
        const DevHandle heap = EngineHeap();
        // attr is the property count, and the tests use it at full width: 0x10001 would be cut to
        // 1 in count.
        const uint16_t count = static_cast<uint16_t>(info.attr);
        DevPropVal* props =
            data && info.attr <= 0xFFFF ? UnpackRecordBuffer(data, info.dataSize, count, heap) : nullptr;
        if (!props) {
            result = RestoreOutcome::Failed;
        } else {
            const uint32_t target = FindRecordToOverwrite(db, info.name, props, count, dwOID);
            *newOid = DevWriteRecordProps(db, target, count, props);
            if (*newOid == 0) result = RestoreOutcome::Failed;
            DevHeapFree(heap, 0, props);
        }
    } else if (!DevDeleteRecord(db, dwOID)) {
        // This error is taken to mean that dwOID names no record, so the removal counts as applied
        // unless the stored contents turn up under another identifier and can't be deleted. Other
        // errors are failures.
        if (DevGetLastError() != DEV_ERROR_INVALID_PARAMETER) {
            result = RestoreOutcome::Failed;
        } else if (data && info.attr != 0 && info.attr <= 0xFFFF) {
            // A record a restore wrote back has an identifier no journal knows (a special restore
            // keeps none): the stored version's record is then found by its contents.
            const DevHandle heap = EngineHeap();
            const uint16_t count = static_cast<uint16_t>(info.attr);
            DevPropVal* props = UnpackRecordBuffer(data, info.dataSize, count, heap);
            if (!props) {
                result = RestoreOutcome::Failed;
            } else {
                const uint32_t live = FirstMatchingRecord(db, SameContents(props, count));
                if (live != 0 && !DevDeleteRecord(db, live)) result = RestoreOutcome::Failed;
                DevHeapFree(heap, 0, props);
            }
        }
    }
    CloseDbCached(db);
    return result;
}

} // namespace

// *newOid is cleared first, so a removal or an early failure reports 0. Kinds other than these two
// fail.
RestoreOutcome RestoreDatabaseItem(const uint8_t* data, const ObjectInfo& info, uint32_t dwOID,
                                   uint32_t* newOid, RestoreAction action) {
    *newOid = 0;
    if (info.kind == OBJ_DATABASE) return RestoreDatabase(data, info, newOid, action);
    if (info.kind == OBJ_RECORD) return RestoreRecord(data, info, dwOID, newOid, action);
    return RestoreOutcome::Failed;
}

} // namespace kv
