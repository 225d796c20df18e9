// The checks of a stored version against its journal entry.
#include "engine/stored_check.h"

#include <kv/platform.h>

#include <algorithm>
#include <vector>

#include "engine/engine.h"
#include "engine/record_buffer.h"
#include "model/crc16.h"
#include "model/reg_items.h"
#include "scan/scans.h"
#include "storage/journal.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

// Decides whether a stored version fits its journal entry. StoredRecordProblem judges the record
// alone, and StoredDataCrc computes the checksum the data should have; neither touches a file, so
// callers may bring the bytes from a read or from a mapping. SetAsideDisagreeingVersions uses both
// on the loaded JournalList, reaching the storage file through a StorageWindow that maps one
// stretch at a time. It first gathers every disagreement and changes the journal only after the
// file is closed.
constexpr uint32_t kLow24 = 0x00FFFFFF;
constexpr uint32_t kNoDataBits =
    DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE;

// The dataCRC and data an object without stored data carries: folders and files in ROM 0, empty
// files and registry keys 0xFFFF. -1 when the object has stored data.
int DatalessCrc(const ObjectInfo& info) {
    if (info.kind == OBJ_REG_KEY) return 0xFFFF;
    if (info.kind != OBJ_FILE) return -1;
    // The attributes win over the size: a directory gives 0 whatever its dataSize says. -1 can't
    // be mistaken for a checksum, as those run from 0 to 0xFFFF.
    if (info.attr & kNoDataBits) return 0;
    return info.dataSize == 0 ? 0xFFFF : -1;
}

// The low 24 bits of the KestOID a registry scan gives the item this record describes.
uint32_t ExpectedKestOID(const ObjectInfo& info, uint16_t dataCRC) {
    const std::u16string name(info.name, info.nameLength / 2);
    if (info.kind == OBJ_REG_KEY) {
        // For a key, the bytes of its path take the place of data in the identifier.
        const std::vector<uint8_t> bytes = KeyPathBytes(name);
        return MakeKestOID(RegItemIdentity(info.attr, name, true, u"").c_str(), bytes.data(), bytes.size(), 0) &
               kLow24;
    }
    std::u16string_view keyPart, valuePart;
    SplitRegValueName(name, &keyPart, &valuePart);
    const std::u16string keyPath(keyPart), value(valuePart);
    // A value's data checksum is its dataCRC, checked against the data on its own.
    const uint32_t nameBits = MakeKestOID(RegItemIdentity(info.attr, keyPath, false, value).c_str(), nullptr, 0, 0) & 0xFFFF;
    // The checksum's low byte goes to bits 16 to 23: name bits 0x1234 and a dataCRC of 0xABCD give
    // 0xCD1234.
    return nameBits | uint32_t{static_cast<uint8_t>(dataCRC)} << 16;
}

} // namespace

// Every pointer that Get returned becomes invalid here. Closing again does nothing.
void StorageWindow::Close() {
    if (view_) DevUnmapViewOfFile(view_);
    view_ = nullptr;
}

// The pointer holds only until the next Get or Close, since a request outside the current view
// replaces it. Null means an empty request, one beyond the file's end, or a failed mapping.
const uint8_t* StorageWindow::Get(uint64_t offset, uint32_t length) {
    constexpr uint32_t kWindowBytes = 1 << 20;
    if (offset + length > size_ || length == 0) return nullptr;
    if (!view_ || offset < start_ || offset + length > start_ + viewLength_) {
        Close();
        // Maps at least 1 MiB so that neighbouring requests share a view, more when the request
        // itself is longer, and never past the file's end. At offset 2500000 of a 3000000-byte
        // file, 500000 bytes are mapped.
        const uint64_t wanted = std::min<uint64_t>(std::max(length, kWindowBytes), size_ - offset);
        uint32_t distance = 0;
        view_ = MapRange(mapping_, static_cast<uint32_t>(offset), static_cast<uint32_t>(wanted), &distance);
        if (!view_) return nullptr;
        // The view may begin `distance` bytes before the offset asked for. With offset 70000 and a
        // distance of 4464, start_ is 65536, and the return below adds the 4464 back.
        start_ = offset - distance;
        viewLength_ = wanted + distance;
    }
    return view_ + (offset - start_);
}

const uint8_t* ReadStoredRecord(const JournalEntry& e, StorageWindow& window, ObjectInfo* info) {
    const uint8_t* head = window.Get(e.propOffset, kObjectInfoHeaderSize + 2);
    // The name's length in bytes sits in the header at 22 and 23, low byte first. It is taken out
    // now because the second Get may replace the view that `head` points into.
    const uint32_t nameLength = head ? uint32_t{head[22]} | uint32_t{head[23]} << 8 : 0;
    const uint32_t whole = static_cast<uint32_t>(kObjectInfoHeaderSize) + 2 + nameLength;
    const uint8_t* bytes = head ? window.Get(e.propOffset, whole) : nullptr;
    // The result points into the window, so the caller must be done with it before the next Get.
    return bytes && GetInfoFromStorage(0, info, bytes, whole) ? bytes : nullptr;
}

bool SetAsideDisagreeingVersions() {
    // Without a loaded journal there is nothing to compare, which counts as success. False means
    // that the storage file couldn't be opened or mapped, and then no entry has been set aside.
    if (!JournalList) return true;
    const std::u16string& path = DerivedStorageNames().storageFilePath;
    const DevHandle file =
        path.empty() ? DEV_INVALID_HANDLE
                     : DevCreateFileForMapping(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE,
                                               DEV_OPEN_EXISTING, DEV_FILE_FLAG_RANDOM_ACCESS);
    if (file == DEV_INVALID_HANDLE) return false;
    uint32_t high = 0;
    const uint32_t low = DevGetFileSize(file, &high);
    const uint64_t size = (uint64_t{high} << 32) | low;
    // An empty file has nothing to map and takes the same way out as a size that can't be read.
    const DevHandle mapping = (low == 0xFFFFFFFF && DevGetLastError() != 0) || size == 0
                                  ? DEV_INVALID_HANDLE
                                  : DevCreateFileMapping(file, DEV_PAGE_READONLY, 0, 0);
    if (mapping == DEV_INVALID_HANDLE) {
        DevCloseHandle(file);
        return false;
    }
    // Holds copies of key and entry, so the sorted list doesn't depend on the journal list's own
    // order.
    struct Ref {
        ObjectKey key;
        JournalEntry entry;
    };
    std::vector<Ref> refs;
    refs.reserve(CountList(JournalList));
    ListCursor cursor = ListFirst(JournalList);
    ObjectKey key{};
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, &key, &e))
        if (e->propOffset != 0) refs.push_back({key, *e});
    // In the order of the file, so that the window moves one way.
    std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) { return a.entry.propOffset < b.entry.propOffset; });
    struct Found {
        ObjectKey key;
        std::u16string why;
        bool read, named;
        ObjectInfo record;
    };
    std::vector<Found> damaged;
    {
        // The inner block ends the window's life before the mapping it views is closed.
        StorageWindow window(mapping, size);
        for (const Ref& r : refs) {
            ObjectInfo info;
            const uint8_t* bytes = ReadStoredRecord(r.entry, window, &info);
            if (!bytes) {
                damaged.push_back({r.key, u"its record at " + Decimal(r.entry.propOffset) + u" can't be read", false, false, {}});
                continue;
            }
            // Taken before the data is looked up, as that Get may unmap `bytes`.
            const uint16_t recordCrc = Crc16(bytes, ObjectInfoSize(info));
            std::u16string why = StoredRecordProblem(r.entry, info, recordCrc);
            // The data of files isn't read here; for them only the record and the data's position
            // are checked. That keeps this pass to the records and the data of registry values and
            // database records.
            if (why.empty() && r.entry.kind != OBJ_FILE && r.entry.dataOffset != kNoDataOffset && HasDataChecksum(info) &&
                info.dataSize != 0) {
                // Asks for the data in one piece, for which the window grows beyond 1 MiB if need
                // be.
                const uint8_t* data = window.Get(r.entry.dataOffset, info.dataSize);
                uint16_t crc = 0;
                if (!data) why = u"its data at " + Decimal(r.entry.dataOffset) + u" can't be read";
                else if (StoredDataCrc(info, data, info.dataSize, &crc, &why) && crc != r.entry.dataCRC)
                    why = DataCrcProblem(crc, r.entry.dataCRC);
            }
            // The record names the object only when it is the one the entry's checksum says.
            const bool named = info.kind == r.entry.kind && recordCrc == r.entry.propCRC;
            if (!why.empty()) damaged.push_back({r.key, std::move(why), true, named, info});
        }
    }
    DevCloseHandle(mapping);
    DevCloseHandle(file);
    // The record goes along only when it could be read; `named` tells whether it may be taken as
    // the object's own.
    for (const Found& f : damaged)
        SetAsideJournalEntry(f.key, EntryDamage{f.why, false}, f.read ? &f.record : nullptr, f.named);
    return true;
}

// Returns the first disagreement, or an empty text when the record fits. Kind and checksum come
// first because the later checks build on the record's fields, which say nothing about this entry
// if the record is another one.
std::u16string StoredRecordProblem(const JournalEntry& e, const ObjectInfo& info, uint16_t recordCrc) {
    if (info.kind != e.kind) return u"the stored record is of kind " + Decimal(info.kind) + u", the journal says " + Decimal(e.kind);
    if (recordCrc != e.propCRC)
        return u"record checksum " + HexNumber(recordCrc, 4) + u", the journal says " + HexNumber(e.propCRC, 4);
    const int dataless = DatalessCrc(info);
    // An object without data must have kNoDataOffset and the fixed checksum for its kind, for
    // instance 0 for a folder and 0xFFFF for an empty file.
    if (dataless >= 0) {
        if (e.dataOffset != kNoDataOffset) return u"the journal gives data to an object that has none";
        if (e.dataCRC != dataless)
            return u"data checksum " + HexNumber(e.dataCRC, 4) + u" for an object without data, not " +
                   HexNumber(static_cast<uint32_t>(dataless), 4);
    } else {
        if (e.dataOffset == kNoDataOffset) return u"no stored data";
        // Record and data are written as one piece: a 60-byte record at 1000 must have its data at
        // 1060. Code that treats a version as one range of bytes relies on this.
        if (uint64_t{e.dataOffset} != uint64_t{e.propOffset} + ObjectInfoSize(info))
            return u"data at " + Decimal(e.dataOffset) + u" is not behind its record";
    }
    if (e.kind == OBJ_DATABASE && info.dataSize != 32)
        return u"a database's sort orders take 32 bytes, the record says " + Decimal(info.dataSize);
    if (e.kind == OBJ_TITLE && e.dataCRC != 0) return u"a title's data checksum is " + HexNumber(e.dataCRC, 4) + u", not 0";
    if (e.kind == OBJ_REG_KEY || e.kind == OBJ_REG_VALUE) {
        const uint32_t expected = ExpectedKestOID(info, e.dataCRC);
        // Only the low 24 bits follow from name and data; the top 8 are left out of the
        // comparison.
        if ((e.KestOID & kLow24) != expected)
            return u"KestOID " + HexNumber(e.KestOID, 8) + u" doesn't fit the item's name and data (" + HexNumber(expected, 6) + u")";
    }
    return {};
}

// Titles and databases fall to the default: they have stored data, but no checksum to compare it
// with.
bool HasDataChecksum(const ObjectInfo& info) {
    switch (info.kind) {
    case OBJ_FILE: return DatalessCrc(info) < 0;
    case OBJ_REG_VALUE:
    case OBJ_RECORD: return true;
    default: return false;
    }
}

// On false, `*why` holds the reason and `*crc` is untouched; on true, `*why` is untouched. `bytes`
// must be the complete data, not a part of it.
bool StoredDataCrc(const ObjectInfo& info, const uint8_t* bytes, size_t length, uint16_t* crc, std::u16string* why) {
    if (info.kind != OBJ_RECORD) {
        *crc = Crc16(bytes, length);
        return true;
    }
    // A record's checksum is over its serialised properties, as the database scan makes them; a
    // record that couldn't be read when it was stored has none.
    if (info.attr == 0 || length == 0) {
        *crc = 0;
        return true;
    }
    // The count is passed on as 16 bits. Without this test 0x10001 would become 1 and the wrong
    // number of properties would be unpacked.
    if (info.attr > 0xFFFF) {
        *why = u"the record says it has " + Decimal(info.attr) + u" properties";
        return false;
    }
    const DevHandle heap = DevGetProcessHeap();
    DevPropVal* props = UnpackRecordBuffer(bytes, length, static_cast<uint16_t>(info.attr), heap);
    if (!props) {
        *why = u"the stored properties are malformed (a string or blob lies outside the buffer)";
        return false;
    }
    *crc = RecordDataCrc(props, info.attr, static_cast<uint32_t>(length));
    // The properties came from this heap as one block, so a single free releases them, after the
    // checksum has been taken.
    DevHeapFree(heap, 0, props);
    return true;
}

// The order of the arguments matters: the checksum computed from the data first, then the
// journal's.
std::u16string DataCrcProblem(uint16_t computed, uint16_t recorded) {
    return u"data checksum " + HexNumber(computed, 4) + u", the journal says " + HexNumber(recorded, 4);
}

} // namespace kv
