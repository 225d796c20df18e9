// Reading DiffList object by object for the differences tree.
#include <algorithm>
#include <string>

#include "engine/engine.h"
#include "model/reg_items.h"
#include "storage/oplog.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

// Walks DiffList one entry per call, while the caller keeps the list position and the storage file
// handle between calls. An entry whose propOffset is 0 describes the live device and is looked up
// by its identifiers; otherwise its description and data come from the storage file at the entry's
// offsets. EnumDifferences fills in the description, sizes the buffer and leaves the bytes to
// ReadEntryData. The handle is opened at the start of the walk and closed when the list ends or
// when a call comes in with a zero cursor.
constexpr uint32_t kRegistryDataSize = 520;
void CloseStorage(uintptr_t* storage) {
    // Both 0 and the invalid handle count as not open. The handle is zeroed afterwards, so ending
    // a walk twice closes it once.
    if (storage && *storage != 0 && *storage != DEV_INVALID_HANDLE) DevCloseHandle(*storage);
    if (storage) *storage = 0;
}

// Whether a stored entry's data lies inside the storage file.
bool StoredDataFits(const JournalEntry& entry, const ObjectInfo& info, DevHandle storage) {
    if (storage == 0 || storage == DEV_INVALID_HANDLE || entry.dataOffset == kNoDataOffset) return false;
    uint32_t high = 0;
    const uint32_t low = DevGetFileSize(storage, &high);
    const uint64_t fileSize = (uint64_t{high} << 32) | low;
    // The sum is taken in 64 bits: in 32 bits, offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10
    // and seem to fit.
    return uint64_t{entry.dataOffset} + info.dataSize <= fileSize;
}

} // namespace

int ReadEntryData(uint8_t* buffer, uint32_t size, const JournalEntry& entry, const ObjectInfo& info,
                  DevHandle storage) {
    if (entry.propOffset != 0 && (entry.kind == OBJ_REG_VALUE || entry.kind == OBJ_RECORD)) {
        if (storage == 0 || storage == DEV_INVALID_HANDLE || entry.dataOffset == kNoDataOffset) return 0;
        // Only bytes inside the storage file are read; the rest of the buffer stays as it is.
        uint32_t high = 0;
        const uint32_t low = DevGetFileSize(storage, &high);
        const uint64_t fileSize = (uint64_t{high} << 32) | low;
        if (entry.dataOffset >= fileSize) return 0;
        // Asked for 520 bytes at offset 900 of a 1000-byte file, this reads 100. EnumDifferences
        // zeroes the buffers it allocates, so there the missing tail reads as zeros.
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, fileSize - entry.dataOffset));
        int32_t moveHigh = 0;
        // The returned value can also be the low half of a valid position, so the last error
        // decides whether the move failed.
        if (DevSetFilePointer(storage, static_cast<int32_t>(entry.dataOffset), &moveHigh, DEV_FILE_BEGIN) ==
                DEV_INVALID_SET_FILE_POINTER &&
            DevGetLastError() != 0)
            return 0;
        uint32_t read = 0;
        return DevReadFile(storage, buffer, want, &read) ? 1 : 0;
    }
    if (entry.propOffset == 0 && entry.kind == OBJ_REG_VALUE) {
        std::u16string_view keyPath, valueName;
        // nameLength counts bytes, hence the halving to get UTF-16 units. A live value is named by
        // key path and value name together, and info.attr supplies the root key to open the path
        // under.
        if (!SplitRegValueName(std::u16string_view(info.name, info.nameLength / 2), &keyPath, &valueName)) return 0;
        DevHKey key = 0;
        if (DevRegOpenKeyEx(info.attr, std::u16string(keyPath).c_str(), 0, DEV_KEY_ALL_ACCESS, &key) != 0) return 0;
        uint32_t type = 0, length = size;
        const int32_t error = DevRegQueryValueEx(key, std::u16string(valueName).c_str(), &type, buffer, &length);
        DevRegCloseKey(key);
        return error == 0 ? 1 : 0;
    }
    // Entries that reach this point, such as a live OBJ_RECORD, succeed without the buffer being
    // touched. Success therefore doesn't prove that any data was read.
    return 1;
}

// Start with *cursor at kEnumStart and pass the same cursor and storage back until ENUM_END. To
// stop early, call once with *cursor at 0, which closes the file.
int EnumDifferences(uint32_t* kind, uint32_t* flags, char16_t* name, uint32_t nameChars, uint32_t* value,
                    uint8_t** data, intptr_t* cursor, uintptr_t* storage) {
    if (!cursor) return ENUM_NO_CURSOR;
    uintptr_t localStorage = 0;
    if (!storage) storage = &localStorage;
    if (*cursor == 0) {
        CloseStorage(storage);
        return ENUM_END;
    }
    if (*cursor == kEnumStart) {
        // A handle the caller already holds is used as it is. A failed open doesn't end the walk:
        // live entries still come through, and stored ones give ENUM_NO_INFO.
        if (*storage == 0) {
            const std::u16string& path = DerivedStorageNames().storageFilePath;
            *storage = path.empty() ? DEV_INVALID_HANDLE
                                    : DevCreateFile(path.c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE,
                                                    DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING, 0);
        }
        if (!DiffList) DiffList = CreateList();
        *cursor = ListPosition(ListFirst(DiffList));
        if (*cursor == 0) {
            CloseStorage(storage);
            return ENUM_END;
        }
    }
    ListCursor position = ListAt(DiffList, *cursor);
    JournalEntry* entry = nullptr;
    // The cursor moves on before the entry is looked up, so after ENUM_NO_INFO the next call goes
    // on with the following entry.
    const bool more = ListNext(&position, nullptr, &entry) != 0; // what was left may have gone since
    *cursor = ListPosition(position);
    if (!more) {
        CloseStorage(storage);
        return ENUM_END;
    }

    ObjectInfo info{};
    const DevHandle file = static_cast<DevHandle>(*storage);
    const int ok = entry->propOffset == 0 ? GetOIDInfo(entry->KestOID, entry->dwOID, &info)
                                          : (file != DEV_INVALID_HANDLE && GetInfoFromStorage(entry->propOffset, &info, file));
    if (!ok) {
        WriteLog(u"Fail GetOIDInfo or GetInfoFromStorage", u"Enum", true);
        return ENUM_NO_INFO;
    }
    if (flags) *flags = entry->flags;
    if (kind) *kind = entry->kind;
    if (name && nameChars > 0) {
        // A long name is cut to fit with its terminator: nameChars of 10 leaves at most 9 units of
        // text.
        const size_t n = std::min<size_t>(nameChars - 1, info.nameLength / 2);
        std::copy(info.name, info.name + n, name);
        name[n] = 0;
    }
    uint32_t dataSize = 0;
    switch (entry->kind) {
    case OBJ_REG_KEY:
        if (value) *value = info.attr;
        return ENUM_ITEM;
    case OBJ_REG_VALUE: dataSize = kRegistryDataSize; break;
    case OBJ_RECORD: dataSize = info.dataSize; break;
    default: return ENUM_ITEM;
    }
    if (value) *value = info.attr;
    // This has to come before the allocation below, which takes its size from the stored record.
    if (data && entry->propOffset != 0 && entry->kind == OBJ_RECORD && !StoredDataFits(*entry, info, file)) {
        // A damaged record's size is never trusted for an allocation.
        WriteLog(u"Fail GetOIDInfo or GetInfoFromStorage", u"Enum", true);
        return ENUM_NO_INFO;
    }
    if (data) {
        const DevHandle heap = EngineHeap();
        // A buffer passed in is used without a size check, so it must hold 520 bytes for a
        // registry value or the whole data for a record. An empty record still gets one byte, so a
        // null pointer means only that the allocation failed.
        if (!*data) *data = static_cast<uint8_t*>(DevHeapAlloc(heap, DEV_HEAP_ZERO_MEMORY, std::max<uint32_t>(dataSize, 1)));
        if (!*data) return ENUM_NO_CURSOR;
        if (!ReadEntryData(*data, dataSize, *entry, info, file)) {
            // This frees the buffer even when the caller supplied it, so such a buffer must come
            // from EngineHeap().
            DevHeapFree(heap, 0, *data);
            *data = nullptr;
            return ENUM_NO_INFO;
        }
    } else if (entry->kind == OBJ_RECORD && value) {
        *value = entry->dwOID;
    }
    return ENUM_ITEM;
}

} // namespace kv
