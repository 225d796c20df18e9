// Storing the objects of a difference list: each one's ObjectInfo record and data appended to the
// storage file, the entry filled in with where they went and their checksums.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/record_buffer.h"
#include "model/crc16.h"
#include "model/le_bytes.h"
#include "scan/scans.h"
#include "storage/oplog.h"
#include "storage/progress.h"

namespace kv {

namespace {

// Writes a backup's objects to the storage file. BackupItems walks the list and hands each entry
// to StoreItem, which appends the encoded ObjectInfo, has StoreData pick the routine for the
// object's kind, and fills in the entry once both are stored. Most pieces go through
// AppendToStorage; a file's data is written in chunks after a single EndOfStorage, so nothing else
// may move the storage handle's pointer meanwhile. The storing routines return 1 for success and 0
// for failure, and a failure costs one entry, not the whole backup.
constexpr char16_t kValueSeparator = u'\u00FF';

// Mapping offsets must be multiples of this value, so StoreFileData sizes its chunks by it. The
// fallback also keeps a reported 0 from becoming a divisor there.
uint32_t Granularity() {
    DevSystemInfo si{};
    DevGetSystemInfo(&si);
    return si.allocationGranularity ? si.allocationGranularity : 65536;
}

// The end of the storage file, when every byte up to it can still be addressed by a 32-bit offset
// together with `length` more.
bool EndOfStorage(DevHandle storage, uint32_t length, uint32_t* offset) {
    int32_t high = 0;
    const uint32_t low = DevSetFilePointer(storage, 0, &high, DEV_FILE_END);
    // 0xFFFFFFFF can also be the low half of a valid position, so the last error decides whether
    // the seek failed.
    if (low == DEV_INVALID_SET_FILE_POINTER && DevGetLastError() != 0) return false;
    // The sum is taken in 64 bits so it can't wrap: at 0xFFFFFFF0 a length of 0xF is accepted and
    // 0x10 refused. The seek has left the pointer at the end, where the caller's write then lands.
    if (high != 0 || uint64_t{low} + length > 0xFFFFFFFFu) return false;
    *offset = low;
    return true;
}

void MoveTo(DevHandle storage, uint32_t offset) {
    int32_t high = 0;
    DevSetFilePointer(storage, static_cast<int32_t>(offset), &high, DEV_FILE_BEGIN);
}

int StoreRegistryValue(DevHandle storage, ObjectInfo* info, uint32_t* dataOffset, uint16_t* dataCRC) {
    std::u16string name(info->name, info->nameLength / 2);
    // The name holds the key path, U+00FF and the value name; without the separator there is no
    // value to look up and the item fails.
    const size_t at = name.find(kValueSeparator);
    if (at == std::u16string::npos) return 0;
    const std::u16string keyPath = name.substr(0, at), valueName = name.substr(at + 1);
    DevHKey key = 0;
    if (DevRegOpenKeyEx(info->attr, keyPath.c_str(), 0, DEV_KEY_ALL_ACCESS, &key) != 0) return 0;
    std::vector<uint8_t> data(info->dataSize);
    uint32_t type = 0, size = info->dataSize;
    // size goes in as the buffer's capacity and comes back as the value's length, which is how a
    // value that grew or shrank is noticed below.
    const int32_t error = DevRegQueryValueEx(key, valueName.c_str(), &type, data.data(), &size);
    DevRegCloseKey(key);
    // A value that changed size since the scan is stored by the next backup.
    if (error != 0 || size != info->dataSize) return 0;
    *dataCRC = Crc16(data.data(), data.size());
    return AppendToStorage(storage, data.data(), info->dataSize, dataOffset);
}

int StoreDatabase(DevHandle storage, uint32_t dwOID, uint32_t* dataOffset, uint16_t* dataCRC) {
    DevOidInfo oidInfo{};
    if (!DevOidGetInfo(dwOID, &oidInfo) || oidInfo.objType != DEV_OBJTYPE_DATABASE) return 0;
    // Each sort order takes 8 bytes, propid then flags, so order 2 sits at bytes 16 to 23.
    // RestoreDatabase reads the same layout.
    uint8_t slots[32];
    for (size_t i = 0; i < DEV_DB_MAXSORTORDER; ++i) {
        PutLe32(slots + 8 * i, oidInfo.database.sortOrders[i].propid);
        PutLe32(slots + 8 * i + 4, oidInfo.database.sortOrders[i].flags);
    }
    *dataCRC = Crc16(slots, sizeof slots);
    return AppendToStorage(storage, slots, sizeof slots, dataOffset);
}

int StoreRecord(DevHandle storage, const ObjectInfo& info, uint32_t dwOID, uint32_t* dataOffset,
                uint16_t* dataCRC) {
    uint32_t dbOid = 0;
    const DevHandle db = DevOpenDatabase(&dbOid, info.name, 0, 0);
    if (db == DEV_INVALID_HANDLE) return 0;
    const DevHandle heap = EngineHeap();
    uint8_t* buffer = nullptr;
    uint16_t count = 0;
    uint32_t size = 0;
    uint32_t index = 0;
    // The seek makes the record current for the read, and comparing both results with dwOID
    // catches one deleted since the scan. The read allocates buffer from the engine heap, so it is
    // freed below whether or not the checks pass.
    int ok = DevSeekDatabase(db, DEV_CEDB_SEEK_CEOID, dwOID, &index) == dwOID &&
             DevReadRecordProps(db, DEV_CEDB_ALLOWREALLOC, &count, &buffer, &size, heap) == dwOID;
    std::vector<uint8_t> stored;
    if (ok) {
        const auto* props = reinterpret_cast<const DevPropVal*>(buffer);
        *dataCRC = 0;
        *dataCRC = RecordDataCrc(props, count, size);
        // A record that changed since its ObjectInfo was built is stored by the next backup.
        ok = PackRecordBuffer(props, count, &stored) && count == info.attr && stored.size() == info.dataSize;
    }
    if (buffer) DevHeapFree(heap, 0, buffer);
    DevCloseHandle(db);
    if (!ok) return 0;
    return AppendToStorage(storage, stored.data(), static_cast<uint32_t>(stored.size()), dataOffset);
}

int StoreTitle(DevHandle storage, const ObjectInfo& info, uint32_t* dataOffset, uint16_t* dataCRC) {
    *dataCRC = 0;
    const char16_t* text = SessionDescription;
    std::vector<uint8_t> bytes(info.dataSize);
    // Bytes past the description stay zero, and testing i + 1 keeps an odd dataSize from
    // overrunning the buffer: 7 bytes take units at 0, 2 and 4.
    for (uint32_t i = 0; i + 1 < info.dataSize && i / 2 < kSessionDescriptionUnits; i += 2) PutLe16(&bytes[i], text[i / 2]);
    return AppendToStorage(storage, bytes.data(), info.dataSize, dataOffset);
}

} // namespace

int AppendToStorage(DevHandle storage, const void* bytes, uint32_t length, uint32_t* offset) {
    if (!EndOfStorage(storage, length, offset)) return 0;
    if (length == 0) return 1;
    uint32_t written = 0;
    return DevWriteFile(storage, bytes, length, &written) && written == length;
}

int StoreFileData(const char16_t* fileName, DevHandle storage, uint32_t length, uint32_t* dataOffset,
                  uint16_t* dataCRC) {
    const DevHandle file =
        DevCreateFileForMapping(fileName, DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, DEV_FILE_FLAG_RANDOM_ACCESS);
    if (file == DEV_INVALID_HANDLE) return 0;
    const DevHandle mapping = DevCreateFileMapping(file, DEV_PAGE_READONLY, 0, 0);
    if (mapping == DEV_INVALID_HANDLE) {
        DevCloseHandle(file);
        return 0;
    }
    int ok = EndOfStorage(storage, length, dataOffset);
    const uint32_t granularity = Granularity();
    uint16_t crc = kCrc16Start;
    uint32_t position = 0, remaining = length;
    while (ok && remaining > 0) {
        DevMemoryStatus memory{};
        DevGlobalMemoryStatus(&memory);
        // Free memory bounds the chunk, rounded down to whole granules: 200000 bytes free with a
        // granularity of 65536 give 196608. Just the last chunk can be shorter, so position stays
        // a valid mapping offset. With less than one granule free the file fails.
        uint32_t chunk = memory.availPhys - memory.availPhys % granularity;
        if (chunk < granularity) {
            ok = 0;
            break;
        }
        chunk = std::min(chunk, remaining);
        const void* view = DevMapViewOfFile(mapping, DEV_FILE_MAP_READ, 0, position, chunk);
        if (!view) {
            ok = 0;
            break;
        }
        // Passing crc back in continues the checksum, so the result doesn't depend on how the file
        // was split.
        crc = Crc16(view, chunk, crc);
        uint32_t written = 0;
        ok = DevWriteFile(storage, view, chunk, &written) && written == chunk;
        if (!DevUnmapViewOfFile(view)) ok = 0;
        position += chunk;
        remaining -= chunk;
    }
    DevCloseHandle(mapping);
    DevCloseHandle(file);
    if (ok) *dataCRC = crc;
    return ok;
}

// Registry keys, folders, ROM files and empty files have no data to append: they succeed with
// kNoDataOffset and a fixed checksum. An unknown kind fails.
int StoreData(DevHandle storage, ObjectInfo* info, uint32_t dwOID, uint32_t* dataOffset, uint16_t* dataCRC) {
    switch (info->kind) {
    case OBJ_REG_VALUE: return StoreRegistryValue(storage, info, dataOffset, dataCRC);
    case OBJ_REG_KEY:
        *dataOffset = kNoDataOffset;
        *dataCRC = 0xFFFF;
        return 1;
    case OBJ_DATABASE: return StoreDatabase(storage, dwOID, dataOffset, dataCRC);
    case OBJ_RECORD: return StoreRecord(storage, *info, dwOID, dataOffset, dataCRC);
    case OBJ_FILE:
        if (info->attr & (DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE)) {
            *dataOffset = kNoDataOffset;
            *dataCRC = 0;
            return 1;
        }
        if (info->dataSize == 0) {
            *dataOffset = kNoDataOffset;
            *dataCRC = 0xFFFF;
            return 1;
        }
        return StoreFileData(info->name, storage, info->dataSize, dataOffset, dataCRC);
    case OBJ_TITLE: return StoreTitle(storage, *info, dataOffset, dataCRC);
    default: return 0;
    }
}

int StoreItem(DevHandle storage, JournalEntry* entry) {
    if (!(entry->flags & JF_ADD)) return 1;
    ObjectInfo info{};
    if (!GetOIDInfo(entry->KestOID, entry->dwOID, &info)) return 0;
    // nameLength counts bytes, not characters, so it is added unscaled.
    std::vector<uint8_t> record(kObjectInfoHeaderSize + 2 + info.nameLength);
    const size_t recordSize = EncodeObjectInfo(info, record.data());
    uint32_t recordOffset = 0;
    if (!AppendToStorage(storage, record.data(), static_cast<uint32_t>(recordSize), &recordOffset)) {
        if (recordOffset) MoveTo(storage, recordOffset);
        return 0;
    }
    uint32_t dataOffset = kNoDataOffset;
    uint16_t dataCRC = 0;
    if (!StoreData(storage, &info, entry->dwOID, &dataOffset, &dataCRC)) {
        MoveTo(storage, recordOffset);
        return 0;
    }
    // The entry's offsets and checksums change from here on, after both appends, so a failed item
    // keeps its earlier ones.
    entry->propCRC = Crc16(record.data(), recordSize);
    entry->propOffset = recordOffset;
    entry->dataOffset = dataOffset;
    // A key or database keeps the dataCRC its entry came with.
    if (entry->kind != OBJ_REG_KEY && entry->kind != OBJ_DATABASE) entry->dataCRC = dataCRC;
    return 1;
}

int BackupItems(DevHandle storage, ObjectList* list, uint32_t* failed) {
    *failed = 0;
    SetProgressRange(static_cast<uint32_t>(CountList(list)));
    bool firstStep = true;
    ListCursor cursor = ListFirst(list);
    JournalEntry* entry = nullptr;
    while (ListNext(&cursor, nullptr, &entry)) {
        // A failure is flagged, logged and counted, then the walk goes on; the return value is
        // still 1, so a caller learns of failures from *failed.
        if (!StoreItem(storage, entry)) {
            entry->flags |= JF_FAILED;
            ObjectInfo info{};
            std::u16string message;
            if (GetOIDInfo(entry->KestOID, entry->dwOID, &info))
                message = u"dwOID = " + HexDigits(entry->dwOID) + u", KestOID = " + HexDigits(entry->KestOID) +
                          u"\r\nObj Name: " + std::u16string(info.name) + u"\r\nObj Type: " + HexDigits(info.kind);
            else
                message = u"unavailable info from dwOID = " + HexDigits(entry->dwOID) + u", KestOID = " + HexDigits(entry->KestOID);
            WriteLog(message.c_str(), u"backup item failed", true);
            ++*failed;
        }
        // Entries without JF_ADD step too, since the range was set from the whole list.
        StepProgress(firstStep ? u"Сохранение..." : nullptr);
        firstStep = false;
    }
    return 1;
}

} // namespace kv
