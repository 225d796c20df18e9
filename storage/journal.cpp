// The journal file: loaded into JournalList, and saved through a temporary file put in its place in
// one step.
#include "storage/journal.h"

#include <kv/platform.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/object_info.h"
#include "storage/oplog.h"
#include "storage/progress.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

// Loads a storage's index into a list in memory, checks it against the storage file and writes it
// back. OpenJournal creates the list, has LoadJournal fill it, and only then moves damaged entries
// from it into g_setAside. FindDamagedEntries judges them in passes that build on each other.
// CloseJournal writes the list followed by the entries set aside, so a damaged entry survives a
// save. StorageDamaged answers from the globals g_setAside and g_cutBytes, which loading and
// closing change.
constexpr uint32_t kEntriesPerBlock = 2048; // 64 KB reads and writes

std::vector<SetAsideEntry> g_setAside;
uint32_t g_cutBytes = 0;
UnlistedTail g_tail;
bool g_backupUnderWay = false;

bool IsKnownKind(uint8_t kind) {
    return kind == OBJ_REG_VALUE || kind == OBJ_REG_KEY || kind == OBJ_DATABASE || kind == OBJ_RECORD ||
           kind == OBJ_FILE || kind == OBJ_TITLE;
}

// The fields a deletion copies from the stored version it records as gone.
struct VersionKey {
    uint32_t dwOID, KestOID, propOffset, dataOffset;
    uint16_t propCRC, dataCRC;
    uint8_t kind;
    friend auto operator<=>(const VersionKey&, const VersionKey&) = default;
};
VersionKey VersionOf(const JournalEntry& e) {
    return {e.dwOID, e.KestOID, e.propOffset, e.dataOffset, e.propCRC, e.dataCRC, e.kind};
}

// Where the open storage's header ends: records never start before it.
uint64_t HeaderEnd() {
    const StorageHeader* header = CurrentStorageHeader();
    return kStorageHeaderSize + (header ? header->descriptionLength : 0);
}

// Moves the damaged entries of JournalList aside. Without a readable storage file nothing is
// checked: no operation can use the storage then anyway.
void SetAsideDamagedEntries() {
    g_setAside.clear();
    g_tail = {};
    g_backupUnderWay = false;
    const std::u16string& path = DerivedStorageNames().storageFilePath;
    if (path.empty() || !JournalList) return;
    const DevHandle file = DevCreateFile(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE,
                                         DEV_OPEN_EXISTING, DEV_FILE_ATTRIBUTE_NORMAL);
    if (file == DEV_INVALID_HANDLE) return;
    uint32_t high = 0;
    const uint32_t low = DevGetFileSize(file, &high);
    if (low == 0xFFFFFFFF && DevGetLastError() != 0) {
        DevCloseHandle(file);
        return;
    }
    const uint64_t size = uint64_t{high} << 32 | low;
    // The loaded journal keys every entry by KeyOfEntry, so the copies alone say what to remove.
    std::vector<JournalEntry> entries;
    entries.reserve(CountList(JournalList));
    ListCursor cursor = ListFirst(JournalList);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e)) entries.push_back(*e);
    const DamagedEntries damaged = FindDamagedEntries(entries, file, size, HeaderEnd());
    const std::u16string& temp = DerivedStorageNames().tempJournalPath;
    g_tail = FindUnlistedTail(entries, damaged, file, size, HeaderEnd(),
                              !temp.empty() && DevGetFileAttributes(temp.c_str()) != DEV_INVALID_FILE_ATTRIBUTES);
    if (g_tail.Unfit()) {
        const std::u16string message = u"the storage file holds " + Decimal(g_tail.sessions) +
                                       u" whole sessions (and stored versions: " +
                                       (g_tail.nothingListed ? u"none listed" : u"some listed") + u") from offset " +
                                       Decimal(static_cast<uint32_t>(std::min<uint64_t>(g_tail.offset, 0xFFFFFFFF))) +
                                       u" on that the journal doesn't list";
        WriteLog(message.c_str(), u"OpenJournal", true);
    }
    for (const auto& [i, damage] : damaged) {
        SetAsideEntry aside{entries[i], damage};
        ObjectInfo info;
        if (entries[i].propOffset != 0 && GetInfoFromStorage(entries[i].propOffset, &info, file) &&
            (info.kind == entries[i].kind || ObjectInfoCrc(info) == entries[i].propCRC)) {
            // A record its checksum vouches for names the object to a person even where the entry's
            // kind is what is damaged; only one of the entry's kind identifies it for the restore.
            aside.named = info.kind == entries[i].kind;
            aside.name.assign(info.name, info.nameLength / 2);
            aside.root = info.attr;
        }
        g_setAside.push_back(std::move(aside));
        RemoveFromList(JournalList, KeyOfEntry(entries[i]));
    }
    DevCloseHandle(file);
    if (!g_setAside.empty()) {
        const std::u16string message = Decimal(static_cast<uint32_t>(g_setAside.size())) +
                                       u" damaged journal entries set aside; the first: " + g_setAside.front().damage.why;
        WriteLog(message.c_str(), u"OpenJournal", true);
    }
}

} // namespace

std::u16string EntryShapeProblem(const JournalEntry& e, uint64_t storageSize, uint64_t headerEnd) {
    if (!IsKnownKind(e.kind)) return u"unknown object kind " + Decimal(e.kind);
    if (e.flags != JF_ADD && e.flags != JF_DELETE) return u"flags " + HexNumber(e.flags, 4) + u" are neither stored nor gone";
    if (e.session == 0) return u"session number 0";
    const bool registry = e.kind == OBJ_REG_VALUE || e.kind == OBJ_REG_KEY;
    if (e.kind == OBJ_TITLE ? (e.dwOID | e.KestOID) != 0
                            : registry ? e.dwOID != 0 || e.KestOID == 0 : e.KestOID != 0 || e.dwOID == 0)
        return u"identifiers dwOID " + HexNumber(e.dwOID, 8) + u", KestOID " + HexNumber(e.KestOID, 8) + u" don't fit the kind";
    const uint64_t record = e.propOffset;
    if (record < headerEnd) return u"record offset " + Decimal(e.propOffset) + u" lies inside the storage header";
    if (record + kObjectInfoHeaderSize + 2 > storageSize)
        return u"record at " + Decimal(e.propOffset) + u" lies past the end of the storage file (" +
               Decimal(static_cast<uint32_t>(std::min<uint64_t>(storageSize, 0xFFFFFFFF))) + u" bytes)";
    if (e.dataOffset == kNoDataOffset) return {};
    // The writer puts an object's data right behind its record.
    if (e.dataOffset < record + kObjectInfoHeaderSize + 2 || e.dataOffset > record + kMaxObjectInfoSize)
        return u"data at " + Decimal(e.dataOffset) + u" is not behind its record at " + Decimal(e.propOffset);
    if (e.dataOffset > storageSize)
        return u"data at " + Decimal(e.dataOffset) + u" lies past the end of the storage file";
    return {};
}

DamagedEntries FindDamagedEntries(const std::vector<JournalEntry>& entries, DevHandle storageFile,
                                  uint64_t storageSize, uint64_t headerEnd) {
    // Each entry is judged damaged at most once: every step below passes over those already are.
    DamagedEntries damaged;
    std::vector<bool> bad(entries.size());
    auto mark = [&](size_t i, std::u16string why, bool sessionInDoubt) {
        bad[i] = true;
        damaged.push_back({i, {std::move(why), sessionInDoubt}});
    };
    // The stored versions a deletion may name, as indexes into `entries`, and the versions among them
    // found damaged since (those no deletion may name). Sorted at the end: a map of versions took
    // twice the journal's own size in memory.
    std::vector<uint32_t> stored;
    std::vector<VersionKey> unstored;
    size_t last = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const JournalEntry& e = entries[i];
        if (std::u16string why = EntryShapeProblem(e, storageSize, headerEnd); !why.empty())
            mark(i, std::move(why), e.session == 0);
        if (bad[i] || e.flags != JF_ADD) continue;
        stored.push_back(static_cast<uint32_t>(i));
        if (last == entries.size() || e.propOffset > entries[last].propOffset) last = i;
    }
    // A cut storage file loses its last items first: the stored item furthest in must end inside it.
    if (last != entries.size()) {
        const JournalEntry& e = entries[last];
        ObjectInfo info;
        if (!GetInfoFromStorage(e.propOffset, &info, storageFile))
            mark(last, u"record at " + Decimal(e.propOffset) + u" is cut off by the end of the storage file", false);
        else if (e.dataOffset != kNoDataOffset && uint64_t{e.dataOffset} + info.dataSize > storageSize)
            mark(last, u"data at " + Decimal(e.dataOffset) + u" (" + Decimal(info.dataSize) +
                           u" bytes) is cut off by the end of the storage file",
                 false);
        if (bad[last]) unstored.push_back(VersionOf(e));
    }
    // A session's records follow its title, which each backup writes first: an entry whose record lies
    // outside its session's stretch of the file (a changed session number) is damaged.
    std::map<uint16_t, std::pair<uint32_t, int>> titles; // session -> title offset, title count
    for (size_t i = 0; i < entries.size(); ++i) {
        const JournalEntry& e = entries[i];
        if (bad[i] || e.flags != JF_ADD || e.kind != OBJ_TITLE) continue;
        auto& title = titles[e.session];
        title = {e.propOffset, title.second + 1};
    }
    std::set<uint16_t> titled;
    for (const auto& [session, title] : titles) titled.insert(session);
    std::erase_if(titles, [](const auto& title) { return title.second.second != 1; });
    for (size_t i = 0; i < entries.size(); ++i) {
        const JournalEntry& e = entries[i];
        if (bad[i] || e.kind == OBJ_TITLE) continue;
        // Every backup stores its session's title: an entry of a session without one has a changed
        // session number.
        if (!titled.contains(e.session)) {
            mark(i, u"session " + Decimal(e.session) + u" has no title", true);
            unstored.push_back(VersionOf(e));
            continue;
        }
        const auto own = titles.find(e.session);
        if (e.flags != JF_ADD || own == titles.end()) continue;
        const auto next = std::next(own);
        if (e.propOffset < own->second.first || (next != titles.end() && e.propOffset >= next->second.first)) {
            mark(i, u"its record lies outside the part of the storage file session " + Decimal(e.session) + u" wrote",
                 true);
            unstored.push_back(VersionOf(e));
        }
    }
    // Each version's earliest session first.
    std::sort(stored.begin(), stored.end(), [&](uint32_t a, uint32_t b) {
        const VersionKey x = VersionOf(entries[a]), y = VersionOf(entries[b]);
        return x != y ? x < y : entries[a].session < entries[b].session;
    });
    std::sort(unstored.begin(), unstored.end());
    for (size_t i = 0; i < entries.size(); ++i) {
        const JournalEntry& e = entries[i];
        if (bad[i] || e.flags != JF_DELETE) continue;
        const VersionKey version = VersionOf(e);
        const auto at = std::lower_bound(stored.begin(), stored.end(), version,
                                         [&](uint32_t a, const VersionKey& v) { return VersionOf(entries[a]) < v; });
        const bool found = at != stored.end() && VersionOf(entries[*at]) == version &&
                           !std::binary_search(unstored.begin(), unstored.end(), version);
        if (!found || entries[*at].session >= e.session)
            mark(i, u"recorded as gone, but no earlier session stored this version", false);
    }
    std::sort(damaged.begin(), damaged.end(), [](const DamagedEntry& a, const DamagedEntry& b) { return a.index < b.index; });
    return damaged;
}

const EntryDamage* DamageOf(const DamagedEntries& damaged, size_t index) {
    const auto at = std::lower_bound(damaged.begin(), damaged.end(), index,
                                     [](const DamagedEntry& d, size_t i) { return d.index < i; });
    return at != damaged.end() && at->index == index ? &at->damage : nullptr;
}

namespace {

// Whether the writer puts data behind a record of this kind and size, and how many bytes.
uint64_t StoredDataBytes(const ObjectInfo& info) {
    switch (info.kind) {
    case OBJ_REG_KEY: return 0;
    case OBJ_FILE:
        return info.attr & (DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE)
                   ? 0
                   : info.dataSize;
    default: return info.dataSize;
    }
}

} // namespace

UnlistedTail FindUnlistedTail(const std::vector<JournalEntry>& entries, const DamagedEntries& damaged,
                              DevHandle storageFile, uint64_t storageSize, uint64_t headerEnd, bool backupMarked) {
    UnlistedTail tail;
    // Where the stored versions the journal lists end: behind the furthest one's record and data.
    uint64_t listedEnd = headerEnd;
    size_t furthest = entries.size();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].flags == JF_ADD && !DamageOf(damaged, i) &&
            (furthest == entries.size() || entries[i].propOffset > entries[furthest].propOffset))
            furthest = i;
    ObjectInfo info;
    if (furthest != entries.size()) {
        const JournalEntry& e = entries[furthest];
        if (!GetInfoFromStorage(e.propOffset, &info, storageFile)) return tail;
        listedEnd = e.dataOffset != kNoDataOffset ? uint64_t{e.dataOffset} + info.dataSize
                                                  : uint64_t{e.propOffset} + ObjectInfoSize(info);
    } else if (headerEnd == kStorageHeaderSize) {
        listedEnd += 4; // a storage without a description holds four zero bytes in its place
    }
    if (listedEnd >= storageSize) return tail;
    if (backupMarked) {
        tail.stoppedBackup = true;
        return tail;
    }
    tail.nothingListed = furthest == entries.size();
    tail.offset = listedEnd;
    // Record after record to the very end of the file, each session opening with its title; anything
    // else (a record cut short, a failed item's leftovers, garbage) is no whole session.
    uint32_t titles = 0;
    for (uint64_t at = listedEnd; at < storageSize;) {
        if (at > 0xFFFFFFFF || !GetInfoFromStorage(static_cast<uint32_t>(at), &info, storageFile) ||
            !IsKnownKind(static_cast<uint8_t>(info.kind)) || info.reserved != 0)
            return tail;
        if (at == listedEnd && info.kind != OBJ_TITLE) return tail;
        if (info.kind == OBJ_TITLE) ++titles;
        at += ObjectInfoSize(info) + StoredDataBytes(info);
        if (at > storageSize) return tail;
    }
    tail.sessions = titles;
    return tail;
}

const UnlistedTail& StorageUnlistedTail() { return g_tail; }

void MarkBackupUnderWay() {
    g_backupUnderWay = true;
    const std::u16string& temp = DerivedStorageNames().tempJournalPath;
    if (temp.empty()) return;
    const DevHandle file = DevCreateFile(temp.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL);
    if (file != DEV_INVALID_HANDLE) {
        DevFlushFileBuffers(file);
        DevCloseHandle(file);
    }
}

void SetAsideJournalEntry(const ObjectKey& key, EntryDamage damage, const ObjectInfo* record, bool trusted) {
    JournalEntry* e = nullptr;
    if (!JournalList || !FindInList(JournalList, key, &e) || !e) return;
    SetAsideEntry aside{*e, std::move(damage)};
    if (record) {
        aside.named = trusted && record->kind == e->kind;
        aside.name.assign(record->name, record->nameLength / 2);
        aside.root = record->attr;
    }
    const std::u16string message = u"damaged journal entry set aside: " + aside.damage.why;
    WriteLog(message.c_str(), u"OpenJournal", true);
    g_setAside.push_back(std::move(aside));
    RemoveFromList(JournalList, key);
}

// Refers to the live list, which opening or closing the journal changes; copy the entries to keep
// them longer.
const std::vector<SetAsideEntry>& SetAsideEntries() { return g_setAside; }

uint32_t JournalCutBytes() { return g_cutBytes; }

bool StorageDamaged() { return !g_setAside.empty() || g_cutBytes != 0; }

void ForgetSetAsideEntries() {
    g_setAside.clear();
    g_cutBytes = 0;
    g_tail = {};
}

// Returns 1 even when entries were set aside; StorageDamaged tells the caller about those.
int OpenJournal() {
    JournalList = RecreateList(&JournalList);
    if (!JournalList) {
        WriteLog(u"Could't create journal", u"OpenJournal", true);
        return 0;
    }
    if (!LoadJournal(JournalList)) {
        WriteLog(u"Could't read journal", u"OpenJournal", true);
        CloseJournal(&JournalList, false, false);
        return 0;
    }
    SetAsideDamagedEntries();
    return 1;
}

int LoadJournal(ObjectList* list) {
    const std::u16string& path = DerivedStorageNames().journalPath;
    if (path.empty()) return 0;
    const DevHandle file = DevCreateFile(path.c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ,
                                         DEV_OPEN_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL);
    if (file == DEV_INVALID_HANDLE) return 0;
    const uint32_t size = DevGetFileSize(file, nullptr);
    if (size == 0xFFFFFFFF) {
        DevCloseHandle(file);
        return 0;
    }
    const uint32_t entries = size / kJournalEntrySize;
    g_cutBytes = size % kJournalEntrySize;
    if (size % kJournalEntrySize != 0) {
        // Never written by us: the file was cut, and entries may be lost. Keep the whole entries and
        // say what was left.
        std::u16string message = u"Journal size ";
        message += Decimal(size);
        message += u" is not a multiple of 32; the last ";
        message += Decimal(size % kJournalEntrySize);
        message += u" bytes are ignored";
        WriteLog(message.c_str(), u"LoadJournal", true);
    }
    bool ok = true;
    if (entries != 0) {
        SetProgressRange(entries);
        std::vector<uint8_t> block(kEntriesPerBlock * kJournalEntrySize);
        uint32_t done = 0;
        while (done < entries) {
            const uint32_t want = std::min(kEntriesPerBlock, entries - done) * static_cast<uint32_t>(kJournalEntrySize);
            uint32_t got = 0;
            while (got < want) {
                uint32_t n = 0;
                if (!DevReadFile(file, block.data() + got, want - got, &n)) {
                    ok = false;
                    break;
                }
                if (n == 0) break;
                got += n;
            }
            for (uint32_t at = 0; at + kJournalEntrySize <= got; at += kJournalEntrySize) {
                AddEntry(list, DecodeJournalEntry(block.data() + at));
                StepProgress(done == 0 ? u"Загрузка списка объектов..." : nullptr);
                ++done;
            }
            if (!ok || got < want) break; // a read error, or the file got shorter meanwhile
        }
        // What couldn't be read is lost like a cut journal's end: the entries read so far are loaded,
        // and the storage counts as damaged, so that nothing is appended to it or restored from it.
        if (done < entries) {
            g_cutBytes = size - done * static_cast<uint32_t>(kJournalEntrySize);
            std::u16string message = u"Journal read failed after ";
            message += Decimal(done);
            message += u" entries; the last ";
            message += Decimal(g_cutBytes);
            message += u" bytes are lost";
            WriteLog(message.c_str(), u"LoadJournal", true);
        }
    }
    DevCloseHandle(file);
    return 1;
}

namespace {

// Writes every entry of `list`, then `extra`, to a new file at `path`, flushed; deletes it on failure.
bool WriteEntries(ObjectList* list, const std::vector<SetAsideEntry>* extra, const std::u16string& path,
                  bool progress) {
    const DevHandle file =
        path.empty() ? DEV_INVALID_HANDLE
                     : DevCreateFile(path.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL);
    if (file == DEV_INVALID_HANDLE) return false;
    if (progress) SetProgressRange(static_cast<uint32_t>(CountList(list)));
    std::vector<uint8_t> block(kEntriesPerBlock * kJournalEntrySize);
    size_t filled = 0;
    bool ok = true;
    bool first = true;
    auto flush = [&] {
        uint32_t written = 0;
        if (filled != 0)
            ok = DevWriteFile(file, block.data(), static_cast<uint32_t>(filled), &written) && written == filled;
        filled = 0;
    };
    ListCursor cursor = ListFirst(list);
    JournalEntry* entry = nullptr;
    while (ok && ListNext(&cursor, nullptr, &entry)) {
        if (entry->propOffset == 0 && (entry->flags & JF_DELETE))
            WriteLog(u"Empty propOffset, but JF_DELETE", u"CloseJournal", true);
        EncodeJournalEntry(*entry, block.data() + filled);
        filled += kJournalEntrySize;
        if (filled == block.size()) flush();
        if (progress) StepProgress(first ? u"Сохранение списка объектов..." : nullptr);
        first = false;
    }
    for (size_t i = 0; extra && ok && i < extra->size(); ++i) {
        EncodeJournalEntry((*extra)[i].entry, block.data() + filled);
        filled += kJournalEntrySize;
        if (filled == block.size()) flush();
    }
    if (ok) flush();
    ok = ok && DevFlushFileBuffers(file);
    DevCloseHandle(file);
    if (!ok) DevDeleteFile(path.c_str());
    return ok;
}

} // namespace

bool WriteJournalFile(ObjectList* list, const std::u16string& path) { return WriteEntries(list, nullptr, path, false); }

bool CloseJournal(ObjectList** list, bool save, bool progress) {
    const bool journal = list && *list && *list == JournalList;
    bool saved = true;
    if (save && list && *list) {
        const StorageNames& names = DerivedStorageNames();
        // What was set aside as damaged is kept as it was found: a save never drops it. The complete
        // new journal takes the old one's place in one step; an incomplete one never does.
        saved = WriteEntries(*list, journal ? &g_setAside : nullptr, names.tempJournalPath, progress) &&
                DevReplaceFile(names.tempJournalPath.c_str(), names.journalPath.c_str());
        if (!saved) {
            DevDeleteFile(names.tempJournalPath.c_str());
            WriteLog(u"Could't write journal", u"CloseJournal", true);
        }
        // The records of a stopped backup stay unlisted at the end of the storage file until the next
        // backup appends behind them: the mark that tells them from a lost session stays too. So does
        // this backup's own, when its journal couldn't take the old one's place.
        if (journal && (g_backupUnderWay ? !saved : g_tail.stoppedBackup)) {
            const DevHandle mark =
                DevCreateFile(names.tempJournalPath.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, 0);
            if (mark != DEV_INVALID_HANDLE) DevCloseHandle(mark);
        }
    }
    if (journal) g_setAside.clear();
    DestroyList(list);
    return saved;
}

} // namespace kv
