// The difference computation: a session's state rebuilt from the journal, the device scanned, the two
// compared into DiffList and the result filtered.
#include "scan/difference.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/object_info.h"
#include "model/reg_items.h"
#include "scan/exclusions.h"
#include "scan/scans.h"
#include "storage/journal.h"
#include "storage/oplog.h"
#include "storage/progress.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

// Works out what changed between a stored session and the device (FindDifference) or between two
// sessions (FindDifferenceEx). BuildState replays the journal into a list, the scans fill another,
// and CmpLists pairs off equal entries through InnerIndex, copying those left unpaired into
// DiffList, which is then filtered. The lists are shared globals, and JournalList has to be filled
// beforehand, since a null journal just gives an empty state. JF_MATCHED on the entries carries
// the pairing from the first pass to the second. The storage file stays open until filtering ends,
// because names of stored registry items are read from it.
ScanMessageBox* g_messageBox = nullptr;

// Registry items are compared without the top eight bits of KestOID: 0x01ABCDEF and 0x02ABCDEF
// count as equal here.
constexpr uint32_t kLow24 = 0x00FFFFFF;

bool IsRegKind(uint8_t kind) { return kind == OBJ_REG_VALUE || kind == OBJ_REG_KEY; }

// The registry rule applies when the inner entry is a value, or a key met by a registry item.
bool UsesRegistryRule(const JournalEntry& outer, const JournalEntry& inner) {
    // Not symmetric: a file as outer against a registry key as inner falls under the general rule,
    // so the order of the arguments matters.
    return inner.kind == OBJ_REG_VALUE || (inner.kind == OBJ_REG_KEY && IsRegKind(outer.kind));
}

// A registry item's KestOID carries only eight bits of its data's CRC, so two versions of a value whose
// data differ can agree in it; the full checksums tell the versions apart.
bool SameRegistryVersion(const JournalEntry& x, const JournalEntry& y) {
    return (x.KestOID & kLow24) == (y.KestOID & kLow24) && x.propCRC == y.propCRC && x.dataCRC == y.dataCRC;
}

// Two databases are the same whatever their dataCRC, as the scan puts the record count there. One
// that grew from 10 to 12 records still matches; the new records show up as differences of their
// own.
bool SameByGeneralRule(const JournalEntry& x, const JournalEntry& y) {
    return x.dwOID == y.dwOID && x.KestOID == y.KestOID && x.propCRC == y.propCRC &&
           ((x.kind == OBJ_DATABASE && y.kind == OBJ_DATABASE) || x.dataCRC == y.dataCRC);
}

// Names of registry records read during one comparison or rebuild: stored records by their offset,
// live items by identifier. Only successful reads are kept, so a failing one is logged each time.
class RegNames {
public:
    // The handle is borrowed: it must stay open while names are read, and the caller closes it.
    explicit RegNames(DevHandle storageFile) : file_(storageFile) {}

    // Returns null when the name can't be read. The pointer stays valid while more names are
    // added, since unordered_map doesn't move its elements; Equal relies on this when it holds two
    // at once.
    const std::u16string* Get(const JournalEntry& e) {
        const bool stored = e.propOffset != 0;
        // A live item's key joins both identifiers: dwOID 0x80000002 and KestOID 0x12 give
        // 0x8000000200000012. Stored and live names have separate maps because an offset could
        // equal such a key.
        const uint64_t id = stored ? e.propOffset : (static_cast<uint64_t>(e.dwOID) << 32 | e.KestOID);
        auto& cache = stored ? stored_ : live_;
        if (auto it = cache.find(id); it != cache.end()) return &it->second;
        ObjectInfo info;
        if (stored ? !GetInfoFromStorage(e.propOffset, &info, file_) : !GetOIDInfo(e.KestOID, e.dwOID, &info)) {
            WriteLog(stored ? u"Fail GetInfoFromStorage" : u"Fail GetOIDInfo", u"IsEqualRegs", true);
            return nullptr;
        }
        // nameLength counts bytes, so 10 means five characters.
        return &cache.emplace(id, std::u16string(info.name, info.nameLength / 2)).first->second;
    }

    // An unreadable name makes the pair unequal, so such items end up reported as differences
    // rather than silently matched.
    bool Equal(const JournalEntry& x, const JournalEntry& y) {
        const std::u16string* a = Get(x);
        if (!a) return false;
        const std::u16string* b = Get(y);
        return b && *a == *b;
    }

private:
    DevHandle file_;
    std::unordered_map<uint64_t, std::u16string> stored_;
    std::unordered_map<uint64_t, std::u16string> live_;
};

bool SameObject(const JournalEntry& x, const JournalEntry& y, RegNames& names) {
    // The checksums come first, so names are read only for pairs that already agree in them.
    if (UsesRegistryRule(x, y)) return SameRegistryVersion(x, y) && names.Equal(x, y);
    return SameByGeneralRule(x, y);
}

struct GeneralKey {
    uint32_t dwOID;
    uint32_t KestOID;
    uint16_t propCRC;
    uint16_t dataCRC;
    friend bool operator==(const GeneralKey&, const GeneralKey&) = default;
};
struct GeneralKeyHash {
    size_t operator()(const GeneralKey& k) const noexcept {
        // Mixes all four fields. The hash affects speed only, as matches are chosen by list
        // position and not by bucket order.
        uint64_t h = (static_cast<uint64_t>(k.dwOID) << 32 | k.KestOID) * 0x9E3779B97F4A7C15ull;
        h ^= (static_cast<uint64_t>(k.propCRC) << 16 | k.dataCRC) + (h >> 31);
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// Positions of inner entries, in list order; the ones already matched at the front are dropped lazily.
struct Bucket {
    std::vector<uint32_t> positions;
    // Index into positions, not a list position; it only moves forward.
    size_t front = 0;
};

// The inner list of a pass, indexed by what the "same object" rules compare.
class InnerIndex {
public:
    // Stores pointers into the list, so the list must outlive the index and keep its entries. One
    // entry can be in two maps: a database in full_ and databases_, a registry key in full_ and
    // registry_. Positions are added in rising order, which First depends on.
    explicit InnerIndex(ObjectList* inner) {
        ListCursor cursor = ListFirst(inner);
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, nullptr, &e)) {
            const uint32_t at = static_cast<uint32_t>(entries_.size());
            entries_.push_back(e);
            // Values are left out because an inner value falls under the registry rule, whatever
            // the outer entry is.
            if (e->kind != OBJ_REG_VALUE) full_[{e->dwOID, e->KestOID, e->propCRC, e->dataCRC}].positions.push_back(at);
            if (e->kind == OBJ_DATABASE) databases_[{e->dwOID, e->KestOID, e->propCRC, 0}].positions.push_back(at);
            if (IsRegKind(e->kind)) registry_[e->KestOID & kLow24].positions.push_back(at);
        }
    }

    // The first unmatched inner entry, from the head, that is the same object as `x`; null when none.
    JournalEntry* FindSame(const JournalEntry& x, RegNames& names) {
        // Each lookup gets the best position so far as its limit, so a later one can only bring an
        // earlier entry. If full_ gives 7, a registry match at 3 replaces it, while one at 9 is
        // never reached.
        uint32_t best = kNone;
        const bool xReg = IsRegKind(x.kind);
        auto generalOk = [&](const JournalEntry& y) {
            return !UsesRegistryRule(x, y) && SameByGeneralRule(x, y);
        };
        if (auto it = full_.find({x.dwOID, x.KestOID, x.propCRC, x.dataCRC}); it != full_.end())
            best = First(it->second, best, [&](const JournalEntry& y) {
                // A database met by a database is found below, whatever its dataCRC.
                return !(x.kind == OBJ_DATABASE && y.kind == OBJ_DATABASE) && generalOk(y);
            });
        if (x.kind == OBJ_DATABASE)
            if (auto it = databases_.find({x.dwOID, x.KestOID, x.propCRC, 0}); it != databases_.end())
                best = First(it->second, best, generalOk);
        if (auto it = registry_.find(x.KestOID & kLow24); it != registry_.end())
            best = First(it->second, best, [&](const JournalEntry& y) {
                // Accepts just the pairs that generalOk turns away, so a pair is judged by one
                // rule, the same one SameObject would pick.
                return (y.kind == OBJ_REG_VALUE || xReg) && SameRegistryVersion(x, y) && names.Equal(x, y);
            });
        return best == kNone ? nullptr : entries_[best];
    }

private:
    // Greater than any position, so it also serves as "no limit" for the first lookup.
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    // The first entry of `bucket` before position `limit` that is unmatched and passes `test`.
    template <typename Test>
    uint32_t First(Bucket& bucket, uint32_t limit, Test test) {
        // Matched entries stay matched during a pass, so they can be skipped for good. Without
        // this, a long run of identical entries would be walked again from its start for each
        // outer entry.
        while (bucket.front < bucket.positions.size() && (entries_[bucket.positions[bucket.front]]->flags & JF_MATCHED))
            ++bucket.front;
        for (size_t i = bucket.front; i < bucket.positions.size(); ++i) {
            const uint32_t at = bucket.positions[i];
            // Positions rise, so nothing further on can beat the limit.
            if (at >= limit) break;
            const JournalEntry& y = *entries_[at];
            if (!(y.flags & JF_MATCHED) && test(y)) return at;
        }
        // Giving back the limit means nothing better was found, which leaves the caller's best
        // unchanged.
        return limit;
    }

    std::vector<JournalEntry*> entries_;
    std::unordered_map<GeneralKey, Bucket, GeneralKeyHash> full_;
    std::unordered_map<GeneralKey, Bucket, GeneralKeyHash> databases_;
    std::unordered_map<uint32_t, Bucket> registry_;
};

// Pairs entries one to one: if outer holds two equal entries and inner one, the first is matched
// and the second is reported with mark.
void PassWithNames(ObjectList* outer, ObjectList* inner, ObjectList* out, uint16_t mark, RegNames& names) {
    std::vector<JournalEntry*> xs;
    {
        ListCursor cursor = ListFirst(outer);
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, nullptr, &e)) xs.push_back(e);
    }
    InnerIndex index(inner);
    for (JournalEntry* x : xs) {
        if (x->flags & JF_MATCHED) continue;
        if (JournalEntry* y = index.FindSame(*x, names)) {
            // Marking both sides keeps y from being used twice and lets the pass in the other
            // direction skip the pair.
            x->flags |= JF_MATCHED;
            y->flags |= JF_MATCHED;
        } else {
            AddDifference(out, *x, mark);
        }
    }
}

// Replays sessions from the oldest up to the given one: later additions are put over the state,
// deletions taken out of it. The entries in out are copies, so the journal isn't changed.
void BuildState(ObjectList* out, ObjectList* journal, uint16_t session) {
    if (!out || !journal) return;
    const uint16_t firstSession = MinSession(journal);
    // A session older than the whole journal leaves the state empty; the check also keeps the size
    // computed below from going negative.
    if (firstSession > session) return;
    // The journal grouped by session once; each group keeps the journal's order.
    std::vector<std::vector<const JournalEntry*>> bySession(static_cast<size_t>(session - firstSession) + 1);
    {
        ListCursor cursor = ListFirst(journal);
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, nullptr, &e))
            if (e->session >= firstSession && e->session <= session) bySession[e->session - firstSession].push_back(e);
    }
    for (size_t s = 0; s < bySession.size(); ++s) {
        const bool last = s + 1 == bySession.size();
        for (const JournalEntry* e : bySession[s]) {
            // Of the titles, only those of the requested session belong in its state.
            if (e->kind == OBJ_TITLE && !last) continue;
            ObjectKey key = KeyOfEntry(*e);
            // The session is left out of the key, so an entry can meet what an earlier session put
            // in the list.
            key.session = 0;
            if (e->flags & (JF_ADD | 0x0010 | 0x0020)) {
                JournalEntry* copy = DupEntry(*e);
                if (!copy) continue;
                // The copy starts without marks; a leftover JF_MATCHED would hide it from the
                // comparison.
                copy->flags = 0;
                JournalEntry* existing = nullptr;
                // Here a database's count is added to the one already in the state instead of
                // replacing it: 10 and then 3 give 13, kept to 16 bits.
                if (e->kind == OBJ_DATABASE && (e->flags & 0x0020) && FindInList(out, key, &existing))
                    copy->dataCRC = static_cast<uint16_t>(copy->dataCRC + existing->dataCRC);
                // The list takes over the copy when the call succeeds; otherwise it has to be
                // freed here.
                if (!PutInList(out, key, copy)) FreeEntry(copy);
            } else if (e->flags & JF_DELETE) {
                // A deletion is a copy of the version it records as gone, so it removes exactly that
                // version. Matching registry items by name instead would let a session that stores a
                // value's new version beside the deletion of an old one sharing its KestOID remove
                // whichever the journal's order puts first.
                RemoveFromList(out, key);
            }
        }
    }
}

void CloseFile(DevHandle file) {
    if (file != DEV_INVALID_HANDLE) DevCloseHandle(file);
}

} // namespace

// Returns the previous box so that a caller can put it back. The pointer is not owned, and null
// turns messages off.
ScanMessageBox* SetScanMessageBox(ScanMessageBox* box) {
    ScanMessageBox* previous = g_messageBox;
    g_messageBox = box;
    return previous;
}

// Opens an existing file and never creates one; the caller closes the handle.
DevHandle OpenStorageFileShared() {
    const std::u16string& path = DerivedStorageNames().storageFilePath;
    if (path.empty()) return DEV_INVALID_HANDLE;
    return DevCreateFile(path.c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING,
                         DEV_FILE_ATTRIBUTE_NORMAL);
}

int IsEqualRegs(const JournalEntry& x, const JournalEntry& y, DevHandle storageFile) {
    RegNames names(storageFile);
    return names.Equal(x, y) ? 1 : 0;
}

bool IsSameObject(const JournalEntry& outer, const JournalEntry& inner, DevHandle storageFile) {
    RegNames names(storageFile);
    return SameObject(outer, inner, names);
}

void AddDifference(ObjectList* out, const JournalEntry& entry, uint16_t mark) {
    if (!out || entry.kind == OBJ_TITLE) return;
    ObjectKey key = KeyOfEntry(entry);
    key.session = 0;
    // An equal key is only logged; the copy is still offered to the list.
    if (FindInList(out, key)) WriteLog(u"Key is equal", u"CmpLists", true);
    JournalEntry* copy = DupEntry(entry);
    if (!copy) return;
    // Drops the marks of scanning and matching, which mean nothing in the result, and adds the
    // direction of the difference.
    copy->flags = static_cast<uint16_t>((entry.flags & ~(JF_SCANNED | JF_MATCHED)) | mark);
    if (!PutInList(out, key, copy)) FreeEntry(copy);
}

void CmpListsPass(ObjectList* outer, ObjectList* inner, ObjectList* out, uint16_t mark, DevHandle storageFile) {
    RegNames names(storageFile);
    PassWithNames(outer, inner, out, mark, names);
}

// What only second has is marked JF_ADD, what only first has JF_DELETE. A changed item gives both:
// a value whose dataCRC went from 5 to 7 is added in its new version and deleted in its old one.
// Both lists must arrive without JF_MATCHED.
void CmpLists(ObjectList* first, ObjectList* second, ObjectList* out, DevHandle storageFile) {
    if (!first && !second) return;
    RegNames names(storageFile);
    PassWithNames(second, first, out, JF_ADD, names);
    PassWithNames(first, second, out, JF_DELETE, names);
}

void BuildSessionState(ObjectList* out, ObjectList* journal, uint16_t session, DevHandle) {
    BuildState(out, journal, session);
}

// Returns 1 with the result in DiffList, or 0 on failure. The session is the first list and the
// device the second, so JF_ADD means present now but not in the session.
int FindDifference(uint16_t session, bool forBackup) {
    const DevHandle file = OpenStorageFileShared();
    if (file == DEV_INVALID_HANDLE) return 0;
    SetRegItemsClearer(ClearRegItems);
    // The steps below are four plus one per registry root, so 8 fits four roots; a change in the
    // roots calls for a new number.
    SetProgressRange(8);
    StepProgress(u"Подготовка списка объектов...");
    FirstList = RecreateList(&FirstList);
    if (!FirstList) {
        CloseFile(file);
        WriteLog(u"Could't create journal", u"FindDifference", true);
        return 0;
    }
    BuildSessionState(FirstList, JournalList, session, file);
    ScanList = RecreateList(&ScanList);
    if (!ScanList) {
        CloseFile(file);
        WriteLog(u"Could't create journal", u"FindDifference", true);
        return 0;
    }
    StepProgress(u"Просмотр файлов...");
    // Filled from the rebuilt state, so it has to come after BuildSessionState. It takes the dwOID
    // of entries of every kind, not just files.
    std::unordered_set<uint32_t> compared;
    if (forBackup) {
        ListCursor cursor = ListFirst(FirstList);
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, nullptr, &e)) compared.insert(e->dwOID);
    }
    ScanFiles(ScanList, forBackup ? &compared : nullptr);
    // Starts the registry walk with no items from an earlier scan. The new ones are kept after the
    // comparison, until FreeScanLists or the next run.
    ClearRegItems();
    for (const RegistryRoot& root : RegistryRoots) {
        StepProgress(root.progressText);
        WalkRegistry(ScanList, root.root, u"", OnRegistryItem);
    }
    StepProgress(u"Просмотр баз данных...");
    WalkDatabases(ScanList, OnDatabaseItem);
    DiffList = RecreateList(&DiffList);
    if (!DiffList) {
        CloseFile(file);
        if (g_messageBox) g_messageBox->ShowMessage(u"Could't create journal", u"FindDifference");
        return 0;
    }
    StepProgress(u"Поиск различий...");
    CmpLists(FirstList, ScanList, DiffList, file);
    ApplyDiffFilters(DiffList, DifferenceFilters, file);
    CloseFile(file);
    return 1;
}

// Compares two stored states without scanning the device. Session 0 stands for an empty state:
// with first 0 and second 3, all of session 3 comes out as JF_ADD, before filtering.
int FindDifferenceEx(uint16_t first, uint16_t second) {
    SetProgressRange(4);
    StepProgress(u"Подготовка списка объектов...");
    const DevHandle file = OpenStorageFileShared();
    if (file == DEV_INVALID_HANDLE) return 0;
    const auto fail = [&] {
        CloseFile(file);
        WriteLog(u"Can't create journal", u"FindDifferenceEx", true);
        return 0;
    };
    FirstList = RecreateList(&FirstList);
    if (!FirstList) return fail();
    StepProgress(u"Подготовка 1-го списка...");
    if (first != 0) BuildSessionState(FirstList, JournalList, first, file);
    SecondList = RecreateList(&SecondList);
    if (!SecondList) return fail();
    StepProgress(u"Подготовка 2-го списка...");
    if (second != 0) BuildSessionState(SecondList, JournalList, second, file);
    DiffList = RecreateList(&DiffList);
    if (!DiffList) return fail();
    StepProgress(u"Поиск различий...");
    CmpLists(FirstList, SecondList, DiffList, file);
    ApplyDiffFilters(DiffList, DifferenceFilters, file);
    CloseFile(file);
    return 1;
}

// Drops the journal as well, so it must be loaded again before another comparison.
void FreeScanLists() {
    DestroyList(&JournalList);
    ForgetSetAsideEntries();
    DestroyList(&FirstList);
    DestroyList(&SecondList);
    DestroyList(&ScanList);
    DestroyList(&DiffList);
    ClearRegItems();
}

} // namespace kv
