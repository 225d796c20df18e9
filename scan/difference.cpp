// The difference computation: a session's state rebuilt from the journal, the device scanned, the two
// compared into DiffList and the result filtered.
#include "scan/difference.h"

#include <algorithm>
#include <numeric>
#include <string>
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

// Names of registry records compared during one comparison or rebuild: a stored record's from the
// storage by its offset, a live item's from the device by its identifier. Only the last name read for
// each side of a comparison is kept: a comparison meets an item's candidates one after another, and
// keeping every name read cost more than the lists compared. A failing read is logged each time.
class RegNames {
public:
    // The handle is borrowed: it must stay open while names are read, and the caller closes it.
    explicit RegNames(DevHandle storageFile) : file_(storageFile) {}

    bool Equal(const JournalEntry& x, const JournalEntry& y) {
        const std::u16string* a = Get(x, x_);
        if (!a) return false;
        const std::u16string* b = Get(y, y_);
        return b && *a == *b;
    }

private:
    struct Memo {
        bool valid = false;
        bool stored = false;
        uint64_t id = 0;
        std::u16string name;
    };

    const std::u16string* Get(const JournalEntry& e, Memo& memo) {
        const bool stored = e.propOffset != 0;
        const uint64_t id = stored ? e.propOffset : (static_cast<uint64_t>(e.dwOID) << 32 | e.KestOID);
        if (memo.valid && memo.stored == stored && memo.id == id) return &memo.name;
        memo.valid = false;
        ObjectInfo info;
        if (stored ? !GetInfoFromStorage(e.propOffset, &info, file_) : !GetOIDInfo(e.KestOID, e.dwOID, &info)) {
            WriteLog(stored ? u"Fail GetInfoFromStorage" : u"Fail GetOIDInfo", u"IsEqualRegs", true);
            return nullptr;
        }
        memo.name.assign(info.name, info.nameLength / 2);
        memo.stored = stored;
        memo.id = id;
        memo.valid = true;
        return &memo.name;
    }

    DevHandle file_;
    Memo x_; // the entry whose match is sought
    Memo y_; // the candidate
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
    friend auto operator<=>(const GeneralKey&, const GeneralKey&) = default;
};

// Positions of inner entries by key: one sorted array instead of a hash map of small vectors, which
// cost several times the entries themselves on a large device.
template <typename Key>
class Runs {
public:
    void Add(const Key& key, uint32_t at) { items_.push_back({key, at}); }
    // Room for `n` positions at once: grown by doubling, the arrays' copies would double the index's
    // peak. What isn't used is never touched.
    void Reserve(size_t n) { items_.reserve(n); }

    // Called once every position is added: sorts by key, each key's positions in list order.
    void Seal() {
        std::sort(items_.begin(), items_.end(),
                  [](const Item& a, const Item& b) { return a.key < b.key || (a.key == b.key && a.at < b.at); });
        front_.resize(items_.size());
        std::iota(front_.begin(), front_.end(), uint32_t{0});
    }

    // The first position under `key` before `limit` that is not matched and passes `test`; `limit` when
    // none. The matched positions at the front of a key's run are skipped once and for all.
    template <typename Matched, typename Test>
    uint32_t First(const Key& key, uint32_t limit, Matched matched, Test test) {
        const auto lo = std::lower_bound(items_.begin(), items_.end(), key,
                                         [](const Item& item, const Key& k) { return item.key < k; });
        if (lo == items_.end() || !(lo->key == key)) return limit;
        uint32_t& front = front_[static_cast<size_t>(lo - items_.begin())];
        while (front < items_.size() && items_[front].key == key && matched(items_[front].at)) ++front;
        for (size_t i = front; i < items_.size() && items_[i].key == key; ++i) {
            const uint32_t at = items_[i].at;
            if (at >= limit) break;
            if (!matched(at) && test(at)) return at;
        }
        return limit;
    }

private:
    struct Item {
        Key key;
        uint32_t at;
    };
    std::vector<Item> items_;
    std::vector<uint32_t> front_; // per run, at its first item: where its unmatched positions begin
};

// The inner list of a pass, indexed by what the "same object" rules compare.
class InnerIndex {
public:
    explicit InnerIndex(ObjectList* inner) {
        const size_t count = CountList(inner);
        entries_.reserve(count);
        full_.Reserve(count);
        registry_.Reserve(count);
        ListCursor cursor = ListFirst(inner);
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, nullptr, &e)) {
            const uint32_t at = static_cast<uint32_t>(entries_.size());
            entries_.push_back(e);
            if (e->kind != OBJ_REG_VALUE) full_.Add({e->dwOID, e->KestOID, e->propCRC, e->dataCRC}, at);
            if (e->kind == OBJ_DATABASE) databases_.Add({e->dwOID, e->KestOID, e->propCRC, 0}, at);
            if (IsRegKind(e->kind)) registry_.Add(e->KestOID & kLow24, at);
        }
        full_.Seal();
        databases_.Seal();
        registry_.Seal();
    }

    // The first unmatched inner entry, from the head, that is the same object as `x`; null when none.
    JournalEntry* FindSame(const JournalEntry& x, RegNames& names) {
        const bool xReg = IsRegKind(x.kind);
        auto matched = [&](uint32_t at) { return (entries_[at]->flags & JF_MATCHED) != 0; };
        auto generalOk = [&](uint32_t at) {
            const JournalEntry& y = *entries_[at];
            return !UsesRegistryRule(x, y) && SameByGeneralRule(x, y);
        };
        uint32_t best = full_.First({x.dwOID, x.KestOID, x.propCRC, x.dataCRC}, kNone, matched, [&](uint32_t at) {
            // A database met by a database is found below, whatever its dataCRC.
            return !(x.kind == OBJ_DATABASE && entries_[at]->kind == OBJ_DATABASE) && generalOk(at);
        });
        if (x.kind == OBJ_DATABASE) best = databases_.First({x.dwOID, x.KestOID, x.propCRC, 0}, best, matched, generalOk);
        best = registry_.First(x.KestOID & kLow24, best, matched, [&](uint32_t at) {
            const JournalEntry& y = *entries_[at];
            return (y.kind == OBJ_REG_VALUE || xReg) && SameRegistryVersion(x, y) && names.Equal(x, y);
        });
        return best == kNone ? nullptr : entries_[best];
    }

private:
    // Greater than any position, so it also serves as "no limit" for the first lookup.
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    std::vector<JournalEntry*> entries_;
    Runs<GeneralKey> full_;
    Runs<GeneralKey> databases_;
    Runs<uint32_t> registry_;
};

void PassWithNames(ObjectList* outer, ObjectList* inner, ObjectList* out, uint16_t mark, RegNames& names) {
    std::vector<JournalEntry*> xs;
    xs.reserve(CountList(outer));
    {
        ListCursor cursor = ListFirst(outer);
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, nullptr, &e)) xs.push_back(e);
    }
    InnerIndex index(inner);
    for (JournalEntry* x : xs) {
        if (x->flags & JF_MATCHED) continue;
        if (JournalEntry* y = index.FindSame(*x, names)) {
            x->flags |= JF_MATCHED;
            y->flags |= JF_MATCHED;
        } else {
            AddDifference(out, *x, mark);
        }
    }
}

void BuildState(ObjectList* out, ObjectList* journal, uint16_t session) {
    if (!out || !journal) return;
    const uint16_t firstSession = MinSession(journal);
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
            if (e->kind == OBJ_TITLE && !last) continue;
            ObjectKey key = KeyOfEntry(*e);
            key.session = 0;
            if (e->flags & (JF_ADD | JF_STORED | JF_CHANGED)) {
                JournalEntry copy = *e;
                copy.flags = 0;
                JournalEntry* existing = nullptr;
                if (e->kind == OBJ_DATABASE && (e->flags & JF_CHANGED) && FindInList(out, key, &existing))
                    copy.dataCRC = static_cast<uint16_t>(copy.dataCRC + existing->dataCRC);
                PutInList(out, key, copy);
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
    if (FindInList(out, key)) WriteLog(u"Key is equal", u"CmpLists", true);
    JournalEntry copy = entry;
    copy.flags = static_cast<uint16_t>((entry.flags & ~(JF_SCANNED | JF_MATCHED)) | mark);
    PutInList(out, key, copy);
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
