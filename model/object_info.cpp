// The object information record: built from a live file, registry item, database, record or session
// title, encoded for the storage file, and decoded from it without trusting its length field.
#include "model/object_info.h"

#include <cstring>

#include "model/crc16.h"
#include "model/journal_entry.h"
#include "model/le_bytes.h"
#include "model/reg_items.h"

namespace kv {

// Turns a live store object, a registry item of the last scan or the current session's title into
// an ObjectInfo, and turns that record into storage bytes and back. GetOIDInfo chooses the builder
// by which identifier is non-zero; registry items need the item table filled beforehand, and the
// title's size needs this description set. Both GetInfoFromStorage forms end in DecodeObjectInfo,
// so a file and a mapped view give the same record.
char16_t SessionDescription[kSessionDescriptionUnits] = {};

namespace {

// Stops after `max` units, so a name field filled to its end without a terminator is not read past
// it.
size_t Length(const char16_t* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != 0) ++n;
    return n;
}

void ClearInfo(ObjectInfo* info) { std::memset(info, 0, sizeof *info); }

int RegistryInfo(uint32_t KestOID, ObjectInfo* info) {
    const RegItem* item = FindRegItem(KestOID);
    if (!item) return 0;
    std::u16string name(item->keyPath);
    if (!item->isKey) {
        name += kRegValueSeparator;
        name += item->valueName;
    }
    if (!SetObjectInfoName(info, name.data(), name.size())) return 0;
    info->attr = item->root;
    info->time = 0;
    if (item->isKey) {
        info->kind = OBJ_REG_KEY;
        info->aux = 0;
        info->dataSize = 0;
    } else {
        info->kind = OBJ_REG_VALUE;
        info->aux = item->type;
        info->dataSize = item->dataSize;
    }
    return 1;
}

// Sleeps before each try but the first, so a lasting failure costs nine sleeps before it returns
// false.
bool OidInfoWithRetries(uint32_t oid, DevOidInfo* out) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt) DevSleep(10);
        if (DevOidGetInfo(oid, out)) return true;
    }
    return false;
}

// Sets only the fields the object's type has and relies on GetOIDInfo having zeroed the rest.
int StoreObjectInfo(uint32_t dwOID, ObjectInfo* info) {
    DevOidInfo oi{};
    if (!OidInfoWithRetries(dwOID, &oi)) return 0;
    switch (oi.objType) {
    case DEV_OBJTYPE_FILE:
    case DEV_OBJTYPE_DIRECTORY: {
        if (!SetObjectInfoName(info, oi.fileName, Length(oi.fileName, DEV_MAX_PATH))) return 0;
        info->kind = OBJ_FILE;
        if (oi.objType == DEV_OBJTYPE_FILE) {
            info->attr = oi.attributes;
            info->time = oi.lastChangeTime;
            info->dataSize = oi.size;
        } else {
            // Time and dataSize stay zero for a directory, so a change of its time alone leaves
            // its propCRC as it was. Files and directories share OBJ_FILE; this bit tells them
            // apart.
            info->attr = oi.attributes | DEV_FILE_ATTRIBUTE_DIRECTORY;
        }
        return 1;
    }
    case DEV_OBJTYPE_DATABASE:
        if (!SetObjectInfoName(info, oi.database.name, Length(oi.database.name, DEV_DB_MAXNAMELEN))) return 0;
        info->attr = oi.database.type;
        info->aux = oi.database.numSortOrder;
        info->kind = OBJ_DATABASE;
        info->dataSize = 32;
        return 1;
    case DEV_OBJTYPE_RECORD: {
        DevOidInfo db{};
        if (!OidInfoWithRetries(oi.parentOid, &db) || db.objType != DEV_OBJTYPE_DATABASE) return 0;
        // Clears the whole record, so it must come before the property count and size are filled
        // in.
        MakeRecordInfo(db.database.name, 0, 0, info);
        // The property count and buffer size need the record itself; when it can't be read they stay 0.
        uint32_t dbOid = 0;
        const DevHandle handle = DevOpenDatabase(&dbOid, info->name, 0, 0);
        if (handle == DEV_INVALID_HANDLE) return 1;
        uint32_t index = 0;
        if (DevSeekDatabase(handle, DEV_CEDB_SEEK_CEOID, dwOID, &index) != 0) {
            uint16_t count = 0;
            uint8_t* buffer = nullptr;
            uint32_t size = 0;
            const DevHandle heap = DevGetProcessHeap();
            // The read may allocate the buffer from this heap, so the pointer starts as null and
            // is freed below even when the read fails.
            if (DevReadRecordProps(handle, DEV_CEDB_ALLOWREALLOC, &count, &buffer, &size, heap) != 0) {
                info->attr = count;
                info->dataSize = size;
            }
            if (buffer) DevHeapFree(heap, 0, buffer);
        }
        DevCloseHandle(handle);
        return 1;
    }
    default:
        return 0;
    }
}

// Reads the clock on each call, so two calls for the same session can give records with different
// CRCs.
int TitleInfo(ObjectInfo* info) {
    DevSystemTime now{};
    DevGetSystemTime(&now);
    uint64_t ft = 0;
    DevSystemTimeToFileTime(&now, &ft);
    info->time = ft;
    info->kind = OBJ_TITLE;
    SetObjectInfoName(info, u"Title", 5);
    // Two bytes a character without the terminator: a description of 5 characters gives 10.
    info->dataSize = static_cast<uint32_t>(2 * Length(SessionDescription, kSessionDescriptionUnits - 1));
    return 1;
}

} // namespace

size_t EncodeObjectInfo(const ObjectInfo& info, uint8_t* out) {
    // An odd length is rounded down and one over 518 becomes 518, so the output fits
    // kMaxObjectInfoSize. A length of 7 becomes 6: three characters, 26 + 6 + 2 = 34 bytes.
    const size_t nameLength = info.nameLength <= kMaxObjectNameBytes ? info.nameLength & ~1u : kMaxObjectNameBytes;
    PutLe32(out, info.attr);
    PutLe32(out + 4, info.aux);
    PutLe64(out + 8, info.time);
    PutLe32(out + 16, info.dataSize);
    PutLe16(out + 20, info.kind);
    PutLe16(out + 22, static_cast<uint16_t>(nameLength));
    PutLe16(out + 24, info.reserved);
    const size_t chars = nameLength / 2;
    for (size_t i = 0; i < chars; ++i) PutLe16(out + kObjectInfoHeaderSize + 2 * i, info.name[i]);
    PutLe16(out + kObjectInfoHeaderSize + nameLength, 0);
    return kObjectInfoHeaderSize + nameLength + 2;
}

// Runs over the encoded bytes, not the struct, so padding and leftover units behind the name's end
// cannot change the result.
uint16_t ObjectInfoCrc(const ObjectInfo& info) {
    uint8_t bytes[kMaxObjectInfoSize];
    const size_t n = EncodeObjectInfo(info, bytes);
    return Crc16(bytes, n);
}

int SetObjectInfoName(ObjectInfo* info, const char16_t* name, size_t chars) {
    // Checked before anything is written, so a refused name leaves the record unchanged; the
    // array's 260th unit is kept for the terminator.
    if (chars > kMaxObjectNameChars) return 0;
    std::memcpy(info->name, name, chars * sizeof(char16_t));
    info->name[chars] = 0;
    info->nameLength = static_cast<uint16_t>(2 * chars);
    info->reserved = 0;
    return 1;
}

int GetOIDInfo(uint32_t KestOID, uint32_t dwOID, ObjectInfo* info) {
    ClearInfo(info);
    if (KestOID && dwOID) return 0;
    if (KestOID) return RegistryInfo(KestOID, info);
    if (dwOID) return StoreObjectInfo(dwOID, info);
    return TitleInfo(info);
}

// StoreObjectInfo builds its records through this too, so the same database name, count and size
// give the same propCRC either way.
void MakeRecordInfo(const char16_t* databaseName, uint32_t propCount, uint32_t bufferSize, ObjectInfo* info) {
    ClearInfo(info);
    SetObjectInfoName(info, databaseName, Length(databaseName, DEV_DB_MAXNAMELEN));
    info->attr = propCount;
    info->dataSize = bufferSize;
    info->kind = OBJ_RECORD;
}

int DecodeObjectInfo(const uint8_t* bytes, size_t available, ObjectInfo* info) {
    ClearInfo(info);
    if (available < kObjectInfoHeaderSize + 2) return 0;
    const uint16_t nameLength = GetLe16(bytes + 22);
    if ((nameLength & 1) || nameLength > kMaxObjectNameBytes) return 0;
    // The terminator need not be present, since it is set below and not read: a 10-byte name needs
    // 36 bytes, not 38.
    if (available < kObjectInfoHeaderSize + (nameLength ? nameLength : 2)) return 0;
    info->attr = GetLe32(bytes);
    info->aux = GetLe32(bytes + 4);
    info->time = GetLe64(bytes + 8);
    info->dataSize = GetLe32(bytes + 16);
    info->kind = GetLe16(bytes + 20);
    info->nameLength = nameLength;
    info->reserved = GetLe16(bytes + 24);
    for (size_t i = 0; i < nameLength / 2u; ++i)
        info->name[i] = static_cast<char16_t>(GetLe16(bytes + kObjectInfoHeaderSize + 2 * i));
    info->name[nameLength / 2] = 0;
    return 1;
}

int GetInfoFromStorage(uint32_t propOffset, ObjectInfo* info, DevHandle storageFile) {
    ClearInfo(info);
    int32_t high = 0;
    if (DevSetFilePointer(storageFile, static_cast<int32_t>(propOffset), &high, DEV_FILE_BEGIN) != propOffset ||
        high != 0)
        return 0;
    uint8_t bytes[kMaxObjectInfoSize];
    uint32_t read = 0;
    if (!DevReadFile(storageFile, bytes, kObjectInfoHeaderSize + 2, &read) || read != kObjectInfoHeaderSize + 2)
        return 0;
    const uint16_t nameLength = GetLe16(bytes + 22);
    // Must come before the second read, which takes its size from this length: a stored 65534
    // would run far past the 546-byte buffer.
    if ((nameLength & 1) || nameLength > kMaxObjectNameBytes) return 0;
    size_t have = kObjectInfoHeaderSize + 2;
    if (nameLength > 2) {
        // The first read already brought two bytes of the name, so a 10-byte name needs 8 more,
        // and one of 0 or 2 bytes needs no second read.
        const uint32_t rest = nameLength - 2u;
        if (!DevReadFile(storageFile, bytes + have, rest, &read) || read != rest) return 0;
        have += rest;
    }
    return DecodeObjectInfo(bytes, have, info);
}

int GetInfoFromStorage(size_t offset, ObjectInfo* info, const uint8_t* view, size_t viewLength) {
    ClearInfo(info);
    // Keeps the subtraction below from wrapping to a huge length. An offset equal to viewLength
    // leaves 0 bytes, which the decoder refuses.
    if (!view || offset > viewLength) return 0;
    return DecodeObjectInfo(view + offset, viewLength - offset, info);
}

} // namespace kv
