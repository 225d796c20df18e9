// A read-only look at a Kestovar storage on the device: its sessions, and every stored record and its
// data checked against the journal.
#include "tools/kvdevice/storage_check.h"

#include <kv/platform.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "engine/record_buffer.h"
#include "engine/stored_check.h"
#include "model/crc16.h"
#include "model/journal_entry.h"
#include "model/object_info.h"
#include "model/object_list.h"
#include "scan/scans.h"
#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"
#include "tools/kvdevice/devaccess.h"
#include "tools/kvdevice/regfile.h"
#include "tools/kvdevice/text.h"

using namespace kv;

namespace kvtool {

namespace {

constexpr size_t kChunk = 1 << 20;

std::string Narrow(std::u16string_view text) { return Utf16ToUtf8(text); }

bool EndsWithNoCase(const std::u16string& text, std::u16string_view tail) {
    return text.size() >= tail.size() && NameEquals(std::u16string_view(text).substr(text.size() - tail.size()), tail);
}

// A read-only handle that leaves the files usable by a running Kestovar.
class OpenFile {
public:
    explicit OpenFile(const std::u16string& path)
        : handle_(DevCreateFile(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE,
                                DEV_OPEN_EXISTING, 0)) {}
    ~OpenFile() {
        if (handle_ != DEV_INVALID_HANDLE) DevCloseHandle(handle_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    DevHandle handle() const { return handle_; }
    bool ok() const { return handle_ != DEV_INVALID_HANDLE; }
    bool Size(uint64_t* size) const {
        uint32_t high = 0;
        const uint32_t low = DevGetFileSize(handle_, &high);
        if (low == 0xFFFFFFFF && DevGetLastError() != 0) return false;
        *size = (uint64_t{high} << 32) | low;
        return true;
    }
    // Exactly `length` bytes at `offset`.
    bool ReadAt(uint64_t offset, void* buffer, uint32_t length) const {
        int32_t high = static_cast<int32_t>(offset >> 32);
        const uint32_t low = DevSetFilePointer(handle_, static_cast<int32_t>(static_cast<uint32_t>(offset)), &high,
                                               DEV_FILE_BEGIN);
        if (low == DEV_INVALID_SET_FILE_POINTER && DevGetLastError() != 0) return false;
        uint32_t got = 0;
        while (got < length) {
            uint32_t n = 0;
            if (!DevReadFile(handle_, static_cast<uint8_t*>(buffer) + got, length - got, &n) || n == 0) return false;
            got += n;
        }
        return true;
    }

private:
    DevHandle handle_;
};

// Opens the storage with the core's checks (header, compatibility with this device) and lets go of
// what the open leaves behind for Kestovar's own lists.
bool CheckStorageOpens(const std::u16string& basePath, std::string* error) {
    int result = 0;
    const std::u16string journal = basePath + u".jrn";
    const bool opened = OpenStorage(journal, &result) != 0;
    DestroyList(&FirstList);
    DestroyList(&SecondList);
    DropCurrentStorageHeader();
    if (opened) return true;
    const std::string base = Narrow(basePath);
    switch (result) {
    case OPEN_NO_STORAGE:
        // The open asks for the journal unshared, so a storage Kestovar is working on can't be opened.
        if (DevGetFileAttributes(journal.c_str()) != DEV_INVALID_FILE_ATTRIBUTES)
            *error = Narrow(journal) + " is in use (is Kestovar backing up or restoring?); try again later";
        else
            *error = "no storage at " + base + " (" + Narrow(journal) + " can't be opened)";
        break;
    case OPEN_NO_HEADER: *error = "the header of " + base + ".sav can't be read"; break;
    case OPEN_INCOMPATIBLE:
        *error = base + " was made on another kind of device or by a newer Kestovar (its header doesn't match this device)";
        break;
    case OPEN_OLD_FORMAT: *error = base + " is in the old format 1.0"; break;
    case OPEN_NO_MEMORY: *error = "no memory to open " + base; break;
    default: *error = base + " can't be opened (code " + std::to_string(result) + ")"; break;
    }
    return false;
}

// The journal file's entries in file order; `reservedSet` (when given) tells for each whether its
// reserved bytes, which the writer always zeroes, hold anything.
bool ReadJournalEntries(const std::u16string& path, std::vector<JournalEntry>* entries, uint32_t* trailing,
                        std::string* error, std::vector<bool>* reservedSet = nullptr) {
    OpenFile file(path);
    uint64_t size = 0;
    if (!file.ok() || !file.Size(&size)) {
        *error = Narrow(path) + ": " + ErrorText(DevGetLastError());
        return false;
    }
    if (size > 0xFFFFFFFFu) {
        *error = Narrow(path) + ": too large for a journal";
        return false;
    }
    *trailing = static_cast<uint32_t>(size % kJournalEntrySize);
    std::vector<uint8_t> bytes(kChunk);
    entries->clear();
    entries->reserve(static_cast<size_t>(size / kJournalEntrySize));
    for (uint64_t at = 0; at + kJournalEntrySize <= size;) {
        const uint64_t whole = (size - at) / kJournalEntrySize * kJournalEntrySize;
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(whole, kChunk));
        if (!file.ReadAt(at, bytes.data(), length)) {
            *error = Narrow(path) + ": read failed: " + ErrorText(DevGetLastError());
            return false;
        }
        for (uint32_t i = 0; i < length; i += kJournalEntrySize) {
            entries->push_back(DecodeJournalEntry(&bytes[i]));
            if (reservedSet)
                reservedSet->push_back(std::any_of(&bytes[i + 25], &bytes[i + kJournalEntrySize],
                                                   [](uint8_t b) { return b != 0; }));
        }
        at += length;
    }
    return true;
}

bool IsKnownKind(uint8_t kind) {
    return kind == OBJ_REG_VALUE || kind == OBJ_REG_KEY || kind == OBJ_DATABASE || kind == OBJ_RECORD ||
           kind == OBJ_FILE || kind == OBJ_TITLE;
}

bool IsFolder(const ObjectInfo& info) {
    return info.kind == OBJ_FILE && (info.attr & DEV_FILE_ATTRIBUTE_DIRECTORY);
}

// Whether the writer stores data behind this record.
bool HasData(const ObjectInfo& info) {
    switch (info.kind) {
    case OBJ_FILE:
        return !(info.attr & (DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE)) &&
               info.dataSize != 0;
    case OBJ_REG_KEY: return false;
    default: return true;
    }
}

// Where the storage's header ends: 232 bytes and the description, when it has one.
uint64_t HeaderEnd(const std::u16string& savPath) {
    const std::unique_ptr<StorageHeader> header = ReadStorageHeader(savPath);
    return kStorageHeaderSize + (header ? header->descriptionLength : 0);
}

// The stored record of an entry, checked against the file's bounds.
struct StoredRecord {
    bool read = false;
    ObjectInfo info{};
    std::string problem; // why it can't be read
};

StoredRecord ReadRecord(const OpenFile& file, uint64_t fileSize, uint32_t propOffset) {
    StoredRecord r;
    if (propOffset == 0) {
        r.problem = "no stored record (offset 0)";
    } else if (propOffset < kStorageHeaderSize) {
        r.problem = "record offset " + std::to_string(propOffset) + " lies inside the storage header";
    } else if (uint64_t{propOffset} + kObjectInfoHeaderSize + 2 > fileSize) {
        r.problem = "record at " + std::to_string(propOffset) + " lies past the end of the storage file (" +
                    std::to_string(fileSize) + " bytes)";
    } else if (!GetInfoFromStorage(propOffset, &r.info, file.handle())) {
        r.problem = "record at " + std::to_string(propOffset) + " can't be read (bad name length or cut off)";
    } else {
        r.read = true;
    }
    return r;
}

// Whether `bytes` (up to `length` of them) begin with a record as the writer makes it.
bool StartsWithRecord(const uint8_t* bytes, size_t length) {
    ObjectInfo info;
    if (!DecodeObjectInfo(bytes, length, &info) || !IsKnownKind(static_cast<uint8_t>(info.kind)) || info.reserved != 0)
        return false;
    const size_t terminator = kObjectInfoHeaderSize + info.nameLength;
    return length >= terminator + 2 && bytes[terminator] == 0 && bytes[terminator + 1] == 0;
}

// Bytes of the storage file that no stored version takes are left by backups that were cut short or
// items that failed: each such stretch begins with a record. Anything else there (garbage appended to
// the file) is reported.
void CheckUnreferencedBytes(const OpenFile& file, uint64_t fileSize, uint64_t headerEnd,
                            std::vector<std::pair<uint64_t, uint64_t>> extents, std::vector<std::string>* problems) {
    std::sort(extents.begin(), extents.end());
    extents.erase(std::unique(extents.begin(), extents.end()), extents.end());
    extents.emplace_back(fileSize, fileSize);
    uint64_t at = headerEnd;
    if (headerEnd == kStorageHeaderSize && fileSize >= headerEnd + 4) {
        // A storage without a description holds four zero bytes in its place.
        uint8_t zeros[4] = {1};
        if (file.ReadAt(headerEnd, zeros, 4) && (zeros[0] | zeros[1] | zeros[2] | zeros[3]) == 0) at += 4;
    }
    for (const auto& [start, end] : extents) {
        if (start < at) {
            if (end > at && start >= headerEnd)
                problems->push_back("stored versions overlap at offset " + std::to_string(start));
            at = std::max(at, end);
            continue;
        }
        if (start > at) {
            uint8_t bytes[kMaxObjectInfoSize] = {};
            const auto length = static_cast<uint32_t>(std::min<uint64_t>(start - at, sizeof bytes));
            if (!file.ReadAt(at, bytes, length) || !StartsWithRecord(bytes, length))
                problems->push_back(std::to_string(start - at) + " bytes at offset " + std::to_string(at) +
                                    " belong to no entry and don't begin with a record (garbage written into the "
                                    "storage file?)");
        }
        at = end;
    }
}

} // namespace

const char* KindName(uint8_t kind, bool folder) {
    switch (kind) {
    case OBJ_REG_VALUE: return "registry value";
    case OBJ_REG_KEY: return "registry key";
    case OBJ_DATABASE: return "database";
    case OBJ_RECORD: return "record";
    case OBJ_FILE: return folder ? "folder" : "file";
    case OBJ_TITLE: return "title";
    default: return "unknown kind";
    }
}

std::string DisplayName(uint8_t kind, uint32_t attr, const std::u16string& name) {
    if (kind != OBJ_REG_VALUE && kind != OBJ_REG_KEY) return Narrow(name);
    std::string text = RootShortName(attr);
    std::u16string key = name, value;
    const size_t separator = name.find(u'\u00FF');
    if (kind == OBJ_REG_VALUE && separator != std::u16string::npos) {
        key = name.substr(0, separator);
        value = name.substr(separator + 1);
    }
    if (!key.empty()) {
        text += '\\';
        text += Narrow(key);
    }
    if (kind == OBJ_REG_VALUE) {
        text += ' ';
        text += Quote(value);
    }
    return text;
}

bool StorageBasePath(const std::string& arg, std::u16string* basePath, std::string* error) {
    if (!arg.empty()) {
        std::u16string path = DevicePathArg(arg);
        if (EndsWithNoCase(path, u".jrn") || EndsWithNoCase(path, u".sav")) path.resize(path.size() - 4);
        *basePath = path;
        return true;
    }
    // Where Kestovar finds it: the settings, else the "Storage" folder beside the installed program.
    std::u16string folder;
    SetProgramFileName(ReadSettingString(u"InstDir", &folder) ? folder + u"\\Kestovar.exe" : std::u16string());
    if (!GetStoragePath(basePath)) {
        *error = "Kestovar isn't installed on this device (no \"StoragePath\" or \"InstDir\" setting); name the storage";
        return false;
    }
    return true;
}

bool ReadSessions(const std::u16string& basePath, std::vector<SessionSummary>* sessions, uint32_t* damaged,
                  std::string* error) {
    sessions->clear();
    if (!CheckStorageOpens(basePath, error)) return false;
    std::vector<JournalEntry> entries;
    uint32_t trailing = 0;
    if (!ReadJournalEntries(basePath + u".jrn", &entries, &trailing, error)) return false;
    const std::u16string savPath = basePath + u".sav";
    OpenFile file(savPath);
    uint64_t fileSize = 0;
    if (!file.ok() || !file.Size(&fileSize)) {
        *error = Narrow(savPath) + ": " + ErrorText(DevGetLastError());
        return false;
    }
    // The journal as Kestovar loads it: an entry repeated under one key counts once, and what it sets
    // aside as damaged is no session's.
    ObjectList* list = CreateList();
    if (!list) {
        *error = "no memory for the journal";
        return false;
    }
    const std::vector<EntryDamage> damage = FindDamagedEntries(entries, file.handle(), fileSize, HeaderEnd(savPath));
    *damaged = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (damage[i].empty()) AddEntry(list, entries[i]);
        else ++*damaged;
    }
    std::map<uint16_t, SessionSummary> bySession;
    ListCursor cursor = ListFirst(list);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e)) {
        SessionSummary& s = bySession[e->session];
        s.session = e->session;
        if (e->flags & JF_DELETE) {
            ++s.gone;
            continue;
        }
        if (!(e->flags & JF_ADD)) continue;
        if (e->kind == OBJ_TITLE) ++s.titles;
        else ++s.stored;
        const StoredRecord r = ReadRecord(file, fileSize, e->propOffset);
        if (!r.read) {
            ++s.unreadable;
            continue;
        }
        s.bytes += ObjectInfoSize(r.info) + (HasData(r.info) ? r.info.dataSize : 0);
        if (e->kind != OBJ_TITLE || s.titleRead) continue;
        s.time = r.info.time;
        // The description, without a last incomplete character.
        const uint32_t length = r.info.dataSize & ~1u;
        if (uint64_t{e->dataOffset} + length > fileSize || length > 2 * kMaxDescriptionChars + 2) {
            ++s.unreadable;
            continue;
        }
        std::vector<uint8_t> bytes(length);
        if (length != 0 && !file.ReadAt(e->dataOffset, bytes.data(), length)) {
            ++s.unreadable;
            continue;
        }
        s.description.clear();
        for (uint32_t i = 0; i < length; i += 2) s.description.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        s.titleRead = true;
    }
    DestroyList(&list);
    for (auto& [number, summary] : bySession) sessions->push_back(std::move(summary));
    return true;
}

bool VerifyStorage(const std::u16string& basePath, VerifyResult* result, std::string* error) {
    *result = VerifyResult{};
    if (!CheckStorageOpens(basePath, error)) return false;
    std::vector<JournalEntry> entries;
    std::vector<bool> reservedSet;
    uint32_t trailing = 0;
    const std::u16string journalPath = basePath + u".jrn";
    if (!ReadJournalEntries(journalPath, &entries, &trailing, error, &reservedSet)) return false;
    const std::u16string savPath = basePath + u".sav";
    OpenFile file(savPath);
    uint64_t fileSize = 0;
    if (!file.ok() || !file.Size(&fileSize)) {
        *error = Narrow(savPath) + ": " + ErrorText(DevGetLastError());
        return false;
    }
    if (trailing != 0)
        result->problems.push_back(Narrow(journalPath) + " ends in " + std::to_string(trailing) +
                                   " bytes that are not a whole entry");

    // What Kestovar itself sets aside when it opens the journal, then each stored version in depth.
    const uint64_t headerEnd = HeaderEnd(savPath);
    const std::vector<EntryDamage> setAside = FindDamagedEntries(entries, file.handle(), fileSize, headerEnd);
    std::map<uint16_t, uint32_t> titles; // session -> title entries
    std::vector<std::pair<uint64_t, uint64_t>> extents; // the bytes the journal's stored versions take
    std::vector<uint8_t> chunk;
    for (size_t i = 0; i < entries.size(); ++i) {
        const JournalEntry& e = entries[i];
        ++result->entries;
        Damage d;
        d.session = e.session;
        d.kind = e.kind;
        d.dwOID = e.dwOID;
        d.KestOID = e.KestOID;
        // The record names the object whenever it can be read, also for an entry that is damaged.
        const StoredRecord r = ReadRecord(file, fileSize, e.propOffset);
        if (r.read && r.info.kind == e.kind) {
            d.folder = IsFolder(r.info);
            d.name = DisplayName(e.kind, r.info.attr, std::u16string(r.info.name, r.info.nameLength / 2));
        }
        auto report = [&](const std::string& what) {
            d.what = what;
            result->damages.push_back(d);
        };
        if (!setAside[i].empty()) {
            report(Narrow(setAside[i].why));
            continue;
        }
        if (reservedSet[i]) {
            report("the entry's reserved bytes are not zero");
            continue;
        }
        if (e.flags == JF_ADD && e.kind == OBJ_TITLE) ++titles[e.session];
        else titles.emplace(e.session, 0);
        if (!r.read) {
            report(r.problem);
            continue;
        }
        const ObjectInfo& info = r.info;
        const uint32_t recordSize = static_cast<uint32_t>(ObjectInfoSize(info));
        std::vector<uint8_t> record(recordSize);
        if (!file.ReadAt(e.propOffset, record.data(), recordSize)) {
            report("record at " + std::to_string(e.propOffset) + " can't be read");
            continue;
        }
        if (const std::u16string problem = StoredRecordProblem(e, info, Crc16(record.data(), record.size()));
            !problem.empty()) {
            report(Narrow(problem));
            continue;
        }
        const bool hasData = e.dataOffset != kNoDataOffset;
        if (hasData && uint64_t{e.dataOffset} + info.dataSize > fileSize) {
            report("data at " + std::to_string(e.dataOffset) + " (" + std::to_string(info.dataSize) +
                   " bytes) lies outside the storage file (" + std::to_string(fileSize) + " bytes)");
            continue;
        }
        if (e.flags != JF_ADD) continue; // a deletion's version is checked where it was stored
        extents.emplace_back(e.propOffset, hasData ? uint64_t{e.dataOffset} + info.dataSize
                                                   : uint64_t{e.propOffset} + recordSize);
        if (!hasData || !HasDataChecksum(info)) continue;
        uint16_t crc = kCrc16Start;
        bool readable = true;
        std::u16string why;
        if (e.kind == OBJ_RECORD) {
            chunk.resize(info.dataSize);
            readable = info.dataSize == 0 || file.ReadAt(e.dataOffset, chunk.data(), info.dataSize);
            if (readable && !StoredDataCrc(info, chunk.data(), chunk.size(), &crc, &why)) {
                report(Narrow(why));
                continue;
            }
        } else {
            for (uint32_t done = 0; done < info.dataSize && readable;) {
                const uint32_t n = std::min<uint32_t>(info.dataSize - done, kChunk);
                chunk.resize(n);
                readable = file.ReadAt(e.dataOffset + uint64_t{done}, chunk.data(), n);
                if (readable) crc = Crc16(chunk.data(), n, crc);
                done += n;
            }
        }
        if (!readable) {
            report("data at " + std::to_string(e.dataOffset) + " can't be read");
            continue;
        }
        result->dataBytes += info.dataSize;
        if (crc != e.dataCRC) report(Narrow(DataCrcProblem(crc, e.dataCRC)));
    }
    for (const auto& [session, count] : titles) {
        if (count != 1)
            result->problems.push_back("session " + std::to_string(session) + " has " + std::to_string(count) +
                                       " title entries instead of one");
    }
    result->sessions = static_cast<uint32_t>(titles.size());
    // Whole sessions at the end that the journal doesn't list: an older journal beside a newer storage
    // file. A backup stopped there leaves its mark (the temporary journal file) and is harmless.
    const UnlistedTail tail =
        FindUnlistedTail(entries, setAside, file.handle(), fileSize, headerEnd,
                         DevGetFileAttributes((journalPath + u"_1").c_str()) != DEV_INVALID_FILE_ATTRIBUTES);
    if (tail.sessions != 0)
        result->problems.push_back(Narrow(savPath) + " holds " + std::to_string(tail.sessions) +
                                   " whole sessions from offset " + std::to_string(tail.offset) +
                                   " on that the journal doesn't list: the journal is older than the storage file");
    else if (tail.nothingListed)
        result->problems.push_back(Narrow(journalPath) + " lists nothing, yet " + Narrow(savPath) + " holds " +
                                   std::to_string(fileSize - tail.offset) + " bytes of stored versions");
    CheckUnreferencedBytes(file, fileSize, headerEnd, std::move(extents), &result->problems);
    return true;
}

} // namespace kvtool
