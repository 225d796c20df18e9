// The read-only look at a storage's two files: its sessions, and every stored record and its data
// checked against the journal.
#include "engine/storage_check.h"

#include <kv/platform.h>

#include <algorithm>
#include <map>
#include <memory>

#include "engine/engine.h"
#include "engine/record_buffer.h"
#include "engine/stored_check.h"
#include "model/crc16.h"
#include "model/journal_entry.h"
#include "model/object_info.h"
#include "model/object_list.h"
#include "storage/journal.h"
#include "storage/progress.h"
#include "storage/storage_file.h"

namespace kv {

namespace {

// Reads a storage's journal and storage file and reports on them without changing either. Both
// entry points decode the whole journal into memory first, open the storage file, and let
// FindDamagedEntries mark entries by their position in that list. ReadSessionSummaries then loads
// the remaining entries into an object list and adds them up by session. CheckStorageFiles instead
// walks the entries in file order, stops at the first problem of each, and collects the byte
// ranges of the versions that pass. Those ranges feed the last step, which looks at the bytes no
// version takes.
std::u16string ErrorCode(uint32_t code) { return u"error " + Decimal(code); }

constexpr size_t kChunk = 1 << 20;

// A read-only handle that leaves the files usable by a running Kestovar.
class OpenFile {
public:
    explicit OpenFile(const std::u16string& path)
        : handle_(DevCreateFile(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE,
                                DEV_OPEN_EXISTING, 0)) {}
    ~OpenFile() {
        if (handle_ != DEV_INVALID_HANDLE) DevCloseHandle(handle_);
    }
    // The destructor closes the handle, so a copy would close it a second time.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    DevHandle handle() const { return handle_; }
    bool ok() const { return handle_ != DEV_INVALID_HANDLE; }
    // Joins the two halves of the size: high 1 and low 0 give 4294967296 bytes. `*size` is left
    // alone on failure.
    bool Size(uint64_t* size) const {
        uint32_t high = 0;
        const uint32_t low = DevGetFileSize(handle_, &high);
        // 0xFFFFFFFF is also a possible low half of a real size, so only the last error tells the
        // two apart.
        if (low == 0xFFFFFFFF && DevGetLastError() != 0) return false;
        *size = (uint64_t{high} << 32) | low;
        return true;
    }
    // Exactly `length` bytes at `offset`.
    bool ReadAt(uint64_t offset, void* buffer, uint32_t length) const {
        // The offset goes to the call in two signed halves: 0x100000010 becomes high 1 and low
        // 0x10. Each read sets the position first, so other users of the same handle, such as
        // GetInfoFromStorage, can't disturb it.
        int32_t high = static_cast<int32_t>(offset >> 32);
        const uint32_t low = DevSetFilePointer(handle_, static_cast<int32_t>(static_cast<uint32_t>(offset)), &high,
                                               DEV_FILE_BEGIN);
        if (low == DEV_INVALID_SET_FILE_POINTER && DevGetLastError() != 0) return false;
        uint32_t got = 0;
        while (got < length) {
            uint32_t n = 0;
            // A read may deliver less than asked, hence the loop. Zero bytes means the end of the
            // file and counts as failure, otherwise the loop would never finish.
            if (!DevReadFile(handle_, static_cast<uint8_t*>(buffer) + got, length - got, &n) || n == 0) return false;
            got += n;
        }
        return true;
    }

private:
    DevHandle handle_;
};

// The journal file's entries in file order; `reservedSet` (when given) tells for each whether its
// reserved bytes, which the writer always zeroes, hold anything.
bool ReadJournalEntries(const std::u16string& path, std::vector<JournalEntry>* entries, uint32_t* trailing,
                        std::u16string* error, std::vector<bool>* reservedSet = nullptr) {
    OpenFile file(path);
    uint64_t size = 0;
    if (!file.ok() || !file.Size(&size)) {
        *error = path + u": " + ErrorCode(DevGetLastError());
        return false;
    }
    // The count of trailing bytes and the entries' positions are handled as 32-bit values by the
    // callers, so a journal of 4 GiB or more is refused before anything is allocated for it.
    if (size > 0xFFFFFFFFu) {
        *error = path + u": too large for a journal";
        return false;
    }
    *trailing = static_cast<uint32_t>(size % kJournalEntrySize);
    std::vector<uint8_t> bytes(kChunk);
    entries->clear();
    entries->reserve(static_cast<size_t>(size / kJournalEntrySize));
    // A partial entry at the end is never decoded; the caller learns its length from `*trailing`.
    // An empty journal passes with no entries.
    for (uint64_t at = 0; at + kJournalEntrySize <= size;) {
        const uint64_t whole = (size - at) / kJournalEntrySize * kJournalEntrySize;
        // Cuts the read at kChunk, the size of the buffer. This relies on kChunk being a multiple
        // of kJournalEntrySize, otherwise an entry would straddle the end of the buffer.
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(whole, kChunk));
        if (!file.ReadAt(at, bytes.data(), length)) {
            *error = path + u": read failed: " + ErrorCode(DevGetLastError());
            return false;
        }
        for (uint32_t i = 0; i < length; i += kJournalEntrySize) {
            entries->push_back(DecodeJournalEntry(&bytes[i]));
            // Pushed once for each decoded entry, so both vectors share one index.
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
    // The kind must be tested first: `attr` holds file attributes only for files. For a registry
    // item it is the root key and for a record the number of properties.
    return info.kind == OBJ_FILE && (info.attr & DEV_FILE_ATTRIBUTE_DIRECTORY);
}

// Whether the writer stores data behind this record.
bool HasData(const ObjectInfo& info) {
    // Only files can lose their data through attributes or a size of 0. A title, database, record
    // or registry value counts as having data even when its size is 0.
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
    // Without a readable header the result is 232, the same as for a storage that has no
    // description.
    return kStorageHeaderSize + (header ? header->descriptionLength : 0);
}

// The stored record of an entry, checked against the file's bounds.
struct StoredRecord {
    // True exactly when `problem` is empty; `info` is meaningful only then.
    bool read = false;
    ObjectInfo info{};
    std::u16string problem; // why it can't be read
};

StoredRecord ReadRecord(const OpenFile& file, uint64_t fileSize, uint32_t propOffset) {
    StoredRecord r;
    // The tests run from the cheapest to the one that reads the file, and each later one relies on
    // those before it.
    if (propOffset == 0) {
        r.problem = u"no stored record (offset 0)";
    } else if (propOffset < kStorageHeaderSize) {
        r.problem = u"record offset " + Decimal(propOffset) + u" lies inside the storage header";
    } else if (uint64_t{propOffset} + kObjectInfoHeaderSize + 2 > fileSize) {
        // The least a record takes is its fixed header and the two-byte terminator of an empty
        // name. The sum is made in 64 bits, since an offset close to 4 GiB would wrap round in 32
        // and seem to fit.
        r.problem = u"record at " + Decimal(propOffset) + u" lies past the end of the storage file (" +
                    Decimal(fileSize) + u" bytes)";
    } else if (!GetInfoFromStorage(propOffset, &r.info, file.handle())) {
        r.problem = u"record at " + Decimal(propOffset) + u" can't be read (bad name length or cut off)";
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
    // `nameLength` counts bytes, so the terminator's two zero bytes follow directly. A stretch too
    // short to hold them doesn't count as a record.
    const size_t terminator = kObjectInfoHeaderSize + info.nameLength;
    return length >= terminator + 2 && bytes[terminator] == 0 && bytes[terminator + 1] == 0;
}

// Bytes of the storage file that no stored version takes are left by backups that were cut short or
// items that failed: each such stretch begins with a record. Anything else there (garbage appended to
// the file) is reported.
void CheckUnreferencedBytes(const OpenFile& file, uint64_t fileSize, uint64_t headerEnd,
                            std::vector<std::pair<uint64_t, uint64_t>> extents, std::vector<std::u16string>* problems) {
    // Sorting lets one pass find gaps and overlaps. Two entries that point at the same version
    // give equal ranges, which are dropped here so that they don't show up as an overlap.
    std::sort(extents.begin(), extents.end());
    extents.erase(std::unique(extents.begin(), extents.end()), extents.end());
    // An empty range at the end of the file makes the loop look at the bytes behind the last
    // version as well.
    extents.emplace_back(fileSize, fileSize);
    // `at` is the end of what is accounted for so far. With ranges 300-400 and 450-500, the second
    // finds `at` at 400 and the 50 bytes between are examined.
    uint64_t at = headerEnd;
    if (headerEnd == kStorageHeaderSize && fileSize >= headerEnd + 4) {
        // A storage without a description holds four zero bytes in its place.
        uint8_t zeros[4] = {1};
        // Moves the start from 232 to 236. Otherwise these four bytes would be a gap of their own
        // and be reported as garbage.
        if (file.ReadAt(headerEnd, zeros, 4) && (zeros[0] | zeros[1] | zeros[2] | zeros[3]) == 0) at += 4;
    }
    for (const auto& [start, end] : extents) {
        if (start < at) {
            // A range that ends within the bytes already covered isn't reported, only one that
            // reaches beyond them. With 300-500 followed by 400-600, offset 400 is reported and
            // `at` moves to 600.
            if (end > at && start >= headerEnd)
                problems->push_back(u"stored versions overlap at offset " + Decimal(start));
            at = std::max(at, end);
            continue;
        }
        if (start > at) {
            uint8_t bytes[kMaxObjectInfoSize] = {};
            // Only the start of a gap is examined, at most one record's greatest size. What
            // follows that first record inside the gap isn't parsed.
            const auto length = static_cast<uint32_t>(std::min<uint64_t>(start - at, sizeof bytes));
            if (!file.ReadAt(at, bytes, length) || !StartsWithRecord(bytes, length))
                problems->push_back(Decimal(start - at) + u" bytes at offset " + Decimal(at) +
                                    u" belong to no entry and don't begin with a record (garbage written into the "
                                    u"storage file?)");
        }
        at = end;
    }
}

} // namespace

bool ReadSessionSummaries(const std::u16string& journalPath, const std::u16string& savPath,
                          std::vector<SessionSummary>* sessions, uint32_t* damaged, std::u16string* error) {
    // Filled only at the very end, so the caller sees an empty list on every failure.
    sessions->clear();
    std::vector<JournalEntry> entries;
    uint32_t trailing = 0;
    if (!ReadJournalEntries(journalPath, &entries, &trailing, error)) return false;
    OpenFile file(savPath);
    uint64_t fileSize = 0;
    if (!file.ok() || !file.Size(&fileSize)) {
        *error = savPath + u": " + ErrorCode(DevGetLastError());
        return false;
    }
    // The journal as Kestovar loads it: an entry repeated under one key counts once, and what it sets
    // aside as damaged is no session's.
    ObjectList* list = CreateList();
    if (!list) {
        *error = u"no memory for the journal";
        return false;
    }
    // Must see the entries as they stand in the file, before the list merges repeated keys,
    // because the damage is looked up by position.
    const DamagedEntries damage = FindDamagedEntries(entries, file.handle(), fileSize, HeaderEnd(savPath));
    for (size_t i = 0; i < entries.size(); ++i)
        if (!DamageOf(damage, i)) AddEntry(list, entries[i]);
    *damaged = static_cast<uint32_t>(damage.size());
    // The map's order by session number is what gives the caller ascending sessions.
    std::map<uint16_t, SessionSummary> bySession;
    ListCursor cursor = ListFirst(list);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e)) {
        // Creates the summary on first sight, so a session that only recorded deletions is listed
        // too.
        SessionSummary& s = bySession[e->session];
        s.session = e->session;
        // Tested before JF_ADD: an entry with the delete flag counts as gone, and its record isn't
        // read.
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
        // Added before the description is read, so a title whose description fails still counts
        // with its bytes.
        s.bytes += ObjectInfoSize(r.info) + (HasData(r.info) ? r.info.dataSize : 0);
        // The first title whose description can be read wins. After a failed one, a further title
        // of the session gets its turn.
        if (e->kind != OBJ_TITLE || s.titleRead) continue;
        s.time = r.info.time;
        // The description, without a last incomplete character.
        const uint32_t length = r.info.dataSize & ~1u;
        // Both limits are checked before the buffer is allocated, so a wrong size in the record
        // can't ask for a huge one.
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
        // Characters are stored low byte first: the bytes 1F 04 give U+041F.
        for (uint32_t i = 0; i < length; i += 2) s.description.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        s.titleRead = true;
    }
    // `e` points to entries handed out by the list, so the list goes only after the loop is done
    // with them.
    DestroyList(&list);
    for (auto& [number, summary] : bySession) sessions->push_back(std::move(summary));
    return true;
}

// Returns true also when damage was found; the caller must ask Sound(). Each entry yields at most
// one damage, because every report is followed by the next entry. Problems that belong to no
// single entry go to `problems`.
bool CheckStorageFiles(const std::u16string& journalPath, const std::u16string& savPath, StorageCheck* result,
                       std::u16string* error, bool readData, const std::function<void(uint64_t bytesRead)>& dataRead) {
    *result = StorageCheck{};
    std::vector<JournalEntry> entries;
    std::vector<bool> reservedSet;
    uint32_t trailing = 0;
    if (!ReadJournalEntries(journalPath, &entries, &trailing, error, &reservedSet)) return false;
    OpenFile file(savPath);
    uint64_t fileSize = 0;
    if (!file.ok() || !file.Size(&fileSize)) {
        *error = savPath + u": " + ErrorCode(DevGetLastError());
        return false;
    }
    if (trailing != 0)
        result->problems.push_back(journalPath + u" ends in " + Decimal(trailing) +
                                   u" bytes that are not a whole entry");

    // What Kestovar itself sets aside when it opens the journal, then each stored version in depth.
    const uint64_t headerEnd = HeaderEnd(savPath);
    const DamagedEntries setAside = FindDamagedEntries(entries, file.handle(), fileSize, headerEnd);
    std::map<uint16_t, uint32_t> titles; // session -> title entries
    std::vector<std::pair<uint64_t, uint64_t>> extents; // the bytes the journal's stored versions take
    std::vector<uint8_t> chunk;
    SetProgressRange(static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        // The caption is passed with the first step only; later steps pass null.
        StepProgress(i == 0 ? u"Проверка хранилища..." : nullptr);
        const JournalEntry& e = entries[i];
        ++result->entries;
        StoredDamage d;
        d.session = e.session;
        d.kind = e.kind;
        d.dwOID = e.dwOID;
        d.KestOID = e.KestOID;
        // The record names the object whenever it can be read, also for an entry that is damaged.
        const StoredRecord r = ReadRecord(file, fileSize, e.propOffset);
        // A record of another kind isn't this entry's object, so its name would mislead in the
        // report.
        if (r.read && r.info.kind == e.kind) {
            d.folder = IsFolder(r.info);
            d.named = true;
            d.root = r.info.attr;
            // The length is in bytes, the name in two-byte characters: 10 bytes make 5 characters.
            d.name.assign(r.info.name, r.info.nameLength / 2);
        }
        // Works on the `d` filled above, so name and kind are in the report whichever check fails.
        auto report = [&](const std::u16string& what) {
            d.what = what;
            result->damages.push_back(d);
        };
        // Entries that stop here or at the reserved bytes don't reach `titles`: a session with
        // nothing else isn't counted, and one whose only title is set aside shows up as having 0.
        if (const EntryDamage* damage = DamageOf(setAside, i)) {
            report(damage->why);
            continue;
        }
        if (reservedSet[i]) {
            report(u"the entry's reserved bytes are not zero");
            continue;
        }
        // emplace leaves an existing count alone. A file entry before its session's title makes
        // the count 0 and the title then makes it 1; in the other order the 1 stays.
        if (e.flags == JF_ADD && e.kind == OBJ_TITLE) ++titles[e.session];
        else titles.emplace(e.session, 0);
        if (!r.read) {
            report(r.problem);
            continue;
        }
        const ObjectInfo& info = r.info;
        const uint32_t recordSize = static_cast<uint32_t>(ObjectInfoSize(info));
        std::vector<uint8_t> record(recordSize);
        // The checksum is over the record's bytes as stored, so they are read again rather than
        // rebuilt from the decoded `info`.
        if (!file.ReadAt(e.propOffset, record.data(), recordSize)) {
            report(u"record at " + Decimal(e.propOffset) + u" can't be read");
            continue;
        }
        if (const std::u16string problem = StoredRecordProblem(e, info, Crc16(record.data(), record.size()));
            !problem.empty()) {
            report(problem);
            continue;
        }
        const bool hasData = e.dataOffset != kNoDataOffset;
        // Summed in 64 bits so that an offset and size near 4 GiB can't wrap round and pass.
        if (hasData && uint64_t{e.dataOffset} + info.dataSize > fileSize) {
            report(u"data at " + Decimal(e.dataOffset) + u" (" + Decimal(info.dataSize) +
                   u" bytes) lies outside the storage file (" + Decimal(fileSize) + u" bytes)");
            continue;
        }
        if (e.flags != JF_ADD) continue; // a deletion's version is checked where it was stored
        // StoredRecordProblem has made sure that data lies directly behind its record, so one
        // range covers both. A 60-byte record at 1000 with 500 bytes of data at 1060 gives
        // 1000-1560. A version reported before this point adds no range.
        extents.emplace_back(e.propOffset, hasData ? uint64_t{e.dataOffset} + info.dataSize
                                                   : uint64_t{e.propOffset} + recordSize);
        // Titles and databases have data but no checksum over it, so their data isn't read here.
        if (!readData || !hasData || !HasDataChecksum(info)) continue;
        uint16_t crc = kCrc16Start;
        bool readable = true;
        std::u16string why;
        if (e.kind == OBJ_RECORD) {
            // A record has to be in memory whole, since its checksum is over the unpacked
            // properties and can't be built up chunk by chunk.
            chunk.resize(info.dataSize);
            readable = info.dataSize == 0 || file.ReadAt(e.dataOffset, chunk.data(), info.dataSize);
            if (readable && !StoredDataCrc(info, chunk.data(), chunk.size(), &crc, &why)) {
                report(why);
                continue;
            }
        } else {
            // Other data is read in pieces, each continuing the checksum of the one before: 2.5
            // MiB takes two full chunks and a half one. The result is the same as over the whole
            // at once.
            for (uint32_t done = 0; done < info.dataSize && readable;) {
                const uint32_t n = std::min<uint32_t>(info.dataSize - done, kChunk);
                chunk.resize(n);
                readable = file.ReadAt(e.dataOffset + uint64_t{done}, chunk.data(), n);
                if (readable) crc = Crc16(chunk.data(), n, crc);
                done += n;
            }
        }
        if (!readable) {
            report(u"data at " + Decimal(e.dataOffset) + u" can't be read");
            continue;
        }
        // Data that was read counts even if its checksum turns out wrong; unreadable data doesn't.
        result->dataBytes += info.dataSize;
        // Called once per object, with the running total and not the object's own size.
        if (dataRead) dataRead(result->dataBytes);
        if (crc != e.dataCRC) report(DataCrcProblem(crc, e.dataCRC));
    }
    for (const auto& [session, count] : titles) {
        // Catches both a session without a title and one with several.
        if (count != 1)
            result->problems.push_back(u"session " + Decimal(session) + u" has " + Decimal(count) +
                                       u" title entries instead of one");
    }
    result->sessions = static_cast<uint32_t>(titles.size());
    // Whole sessions at the end that the journal doesn't list: an older journal beside a newer storage
    // file. A backup stopped there leaves its mark (the temporary journal file) and is harmless.
    const UnlistedTail tail =
        FindUnlistedTail(entries, setAside, file.handle(), fileSize, headerEnd,
                         DevGetFileAttributes((journalPath + u"_1").c_str()) != DEV_INVALID_FILE_ATTRIBUTES);
    if (tail.sessions != 0)
        result->problems.push_back(savPath + u" holds " + Decimal(tail.sessions) + u" whole sessions from offset " +
                                   Decimal(static_cast<int64_t>(tail.offset)) +
                                   u" on that the journal doesn't list: the journal is older than the storage file");
    else if (tail.nothingListed)
        result->problems.push_back(journalPath + u" lists nothing, yet " + savPath + u" holds " +
                                   Decimal(static_cast<int64_t>(fileSize - tail.offset)) + u" bytes of stored versions");
    // Last, because only now are the ranges of all accepted versions collected; they are handed
    // over and not used again.
    CheckUnreferencedBytes(file, fileSize, headerEnd, std::move(extents), &result->problems);
    return true;
}

} // namespace kv
