// Applying a restore list to the device: removals first, then files and folders, then everything
// else, each phase repeated while its passes make progress.
#include <string>
#include <vector>

#include "engine/engine.h"
#include "scan/scans.h"
#include "storage/oplog.h"
#include "storage/progress.h"
#include "storage/settings.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

constexpr uint32_t kStoredInfoMax = 548; // the longest stored record and its terminator, rounded up

void LogRestore(const std::u16string& message) {
    WriteLog(message.c_str(), u"DoRestoreRecord", true);
}

bool HasStoredData(uint32_t kind) {
    return kind == OBJ_REG_VALUE || kind == OBJ_DATABASE || kind == OBJ_RECORD || kind == OBJ_FILE;
}

// The entry's stored ObjectInfo, read through a view of just its bytes.
bool ReadStoredInfo(const JournalEntry& entry, DevHandle mapping, uint64_t storageSize, ObjectInfo* info) {
    const uint64_t at = entry.propOffset;
    const uint32_t length =
        at < storageSize ? static_cast<uint32_t>(std::min<uint64_t>(kStoredInfoMax, storageSize - at)) : 0;
    uint32_t distance = 0;
    const uint8_t* view = length ? MapRange(mapping, entry.propOffset, length, &distance) : nullptr;
    if (!view) {
        LogRestore(u"MapView..Err:" + Decimal(static_cast<int32_t>(DevGetLastError())) + u" ObjType:" +
                   Decimal(entry.kind) + u" JrnOffs:" + Decimal(static_cast<int32_t>(entry.propOffset)));
        return false;
    }
    const bool ok = GetInfoFromStorage(distance, info, view, size_t{distance} + length) != 0;
    DevUnmapViewOfFile(view);
    if (!ok || info->kind != entry.kind) {
        LogRestore(u"Damaged record ObjType:" + Decimal(entry.kind) + u" JrnOffs:" +
                   Decimal(static_cast<int32_t>(entry.propOffset)));
        return false;
    }
    return true;
}

} // namespace

RestoreOutcome DoRestoreRecord(JournalEntry* entry, uint32_t* newOid, DevHandle mapping,
                               uint64_t storageSize) {
    *newOid = 0;
    const RestoreAction action = (entry->flags & JF_ADD) ? ACTION_REMOVE : ACTION_WRITE_BACK;
    ObjectInfo info{};
    if (entry->propOffset != 0) {
        if (!ReadStoredInfo(*entry, mapping, storageSize, &info)) return RestoreOutcome::Failed;
    } else if (!GetOIDInfo(entry->KestOID, entry->dwOID, &info)) {
        if (action == ACTION_REMOVE) return RestoreOutcome::Applied;
        LogRestore(u"Fail GetOIDInfo");
        return RestoreOutcome::Failed;
    } else if (action == ACTION_WRITE_BACK) {
        // Nothing was stored for it, so there is nothing to write back from.
        LogRestore(u"Fail GetInfoFromStorage");
        return RestoreOutcome::Failed;
    }

    // Stored data is only ever taken from inside the storage file.
    const bool stored = entry->propOffset != 0 && entry->dataOffset != kNoDataOffset && info.dataSize != 0;
    if (stored && HasStoredData(entry->kind) &&
        uint64_t{entry->dataOffset} + info.dataSize > storageSize) {
        LogRestore(u"Damaged data ObjType:" + Decimal(entry->kind) + u" JrnOffs:" +
                   Decimal(static_cast<int32_t>(entry->propOffset)));
        return RestoreOutcome::Failed;
    }

    switch (entry->kind) {
    case OBJ_REG_VALUE:
    case OBJ_REG_KEY:
    case OBJ_DATABASE:
    case OBJ_RECORD: {
        const bool database = entry->kind == OBJ_DATABASE || entry->kind == OBJ_RECORD;
        if (database && IsSpecialRestore() && !Settings.advancedDBRestoring) return RestoreOutcome::Applied;
        uint32_t distance = 0;
        const uint8_t* view = stored ? MapRange(mapping, entry->dataOffset, info.dataSize, &distance) : nullptr;
        if (stored && !view) {
            LogRestore(u"MapView..Err:" + Decimal(static_cast<int32_t>(DevGetLastError())) + u" ObjType:" +
                       Decimal(entry->kind) + u" JrnOffs:" + Decimal(static_cast<int32_t>(entry->dataOffset)));
            return RestoreOutcome::Failed;
        }
        const uint8_t* data = view ? view + distance : nullptr;
        const RestoreOutcome result = database ? RestoreDatabaseItem(data, info, entry->dwOID, newOid, action)
                                               : RestoreRegistryItem(data, info, action);
        if (view) DevUnmapViewOfFile(view);
        return result;
    }
    case OBJ_FILE:
        if (action == ACTION_WRITE_BACK && !(info.attr & DEV_FILE_ATTRIBUTE_DIRECTORY) && info.dataSize != 0 &&
            !stored && !(info.attr & (DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE)))
            return RestoreOutcome::Failed;
        return RestoreFile(mapping, entry->dataOffset, info, newOid, action);
    default:
        return RestoreOutcome::Applied;
    }
}

void RebindRestoredObject(const JournalEntry& applied, uint32_t newOid) {
    if (newOid == 0 || !JournalList) return;
    if (applied.kind != OBJ_DATABASE && applied.kind != OBJ_RECORD && applied.kind != OBJ_FILE) return;
    auto sameVersion = [&](const JournalEntry& j) {
        return j.kind == applied.kind && j.dwOID == applied.dwOID && j.propCRC == applied.propCRC &&
               j.dataCRC == applied.dataCRC && j.propOffset == applied.propOffset &&
               j.dataOffset == applied.dataOffset;
    };
    std::vector<ObjectKey> rebind;
    ObjectKey laterKey{};
    bool haveLater = false;
    uint16_t laterSession = 0;
    ListCursor cursor = ListFirst(JournalList);
    ObjectKey key{};
    JournalEntry* j = nullptr;
    while (ListNext(&cursor, &key, &j)) {
        if (!sameVersion(*j)) continue;
        if (j->session == applied.session && (j->flags & JF_ADD)) {
            rebind.push_back(key);
        } else if (j->session > applied.session && (j->flags & JF_DELETE) &&
                   (!haveLater || j->session <= laterSession)) {
            laterKey = key;
            laterSession = j->session;
            haveLater = true;
        }
    }
    if (haveLater) rebind.push_back(laterKey);
    // The identifier is part of an entry's key, so a rebound entry is put in again under its new key.
    for (const ObjectKey& k : rebind) {
        JournalEntry* old = nullptr;
        if (!FindInList(JournalList, k, &old) || !old) continue;
        JournalEntry copy = *old;
        copy.dwOID = newOid;
        RemoveFromList(JournalList, k);
        AddEntry(JournalList, copy);
    }
}

void ReverseRestoreList(ObjectList* list) {
    if (!list) return;
    ListCursor cursor = ListFirst(list);
    ObjectKey key{};
    JournalEntry* entry = nullptr;
    while (ListNext(&cursor, &key, &entry)) {
        if (entry->flags & (JF_ADD | JF_DELETE)) entry->flags ^= JF_ADD | JF_DELETE;
        if (entry->flags == 0) RemoveFromList(list, key);
    }
}

int ApplyRestoreList(ObjectList* list, int* status) {
    const std::u16string& path = DerivedStorageNames().storageFilePath;
    const DevHandle file =
        path.empty() ? DEV_INVALID_HANDLE
                     : DevCreateFileForMapping(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE,
                                               DEV_OPEN_EXISTING, DEV_FILE_FLAG_RANDOM_ACCESS);
    if (file == DEV_INVALID_HANDLE) {
        *status = RESTORE_NO_STORAGE_MAP;
        return 0;
    }
    uint32_t high = 0;
    const uint32_t low = DevGetFileSize(file, &high);
    const uint64_t size = (uint64_t{high} << 32) | low;
    const DevHandle mapping = low == 0xFFFFFFFF && DevGetLastError() != 0
                                  ? DEV_INVALID_HANDLE
                                  : DevCreateFileMapping(file, DEV_PAGE_READONLY, 0, 0);
    if (mapping == DEV_INVALID_HANDLE) {
        *status = RESTORE_NO_STORAGE_MAP;
        DevCloseHandle(file);
        return 0;
    }

    SetProgressRange(static_cast<uint32_t>(2 * CountList(list)));
    bool firstStep = true;
    ResetDbCache();

    bool failed = false;
    auto runPhase = [&](auto inPhase, bool rebind) {
        size_t lastFailures = 0;
        for (;;) {
            size_t failures = 0;
            ListCursor cursor = ListFirst(list);
            JournalEntry* entry = nullptr;
            while (ListNext(&cursor, nullptr, &entry)) {
                if (!inPhase(*entry)) continue;
                uint32_t newOid = 0;
                if (DoRestoreRecord(entry, &newOid, mapping, size) == RestoreOutcome::Applied) {
                    entry->flags = 0;
                    if (rebind) RebindRestoredObject(*entry, newOid);
                } else {
                    ++failures;
                }
                StepProgress(firstStep ? u"Восстановление..." : nullptr);
                firstStep = false;
            }
            if (failures == 0) return;
            if (failures == lastFailures) {
                failed = true;
                return;
            }
            lastFailures = failures;
        }
    };
    runPhase([](const JournalEntry& e) { return (e.flags & JF_ADD) != 0; }, false);
    runPhase([](const JournalEntry& e) { return (e.flags & (JF_ADD | JF_DELETE)) == JF_DELETE && e.kind == OBJ_FILE; },
             true);
    DevSleep(100);
    runPhase([](const JournalEntry& e) { return (e.flags & (JF_ADD | JF_DELETE)) == JF_DELETE && e.kind != OBJ_FILE; },
             true);

    CloseAllDbCached();
    DevCloseHandle(mapping);
    DevCloseHandle(file);
    if (failed) {
        ReverseRestoreList(list);
        *status = RESTORE_SOME_FAILED;
        return 0;
    }
    return 1;
}

} // namespace kv
