// Applying a restore list to the device: planned first, then carried out.
//
// The plan walks the list once and changes nothing on the device. Each pending entry becomes an item:
// its action (JF_ADD: remove the object; JF_DELETE: write it back), its record (the stored one, read
// through the storage file's mapping in the order of the file, or the live object's), and for the
// write-back of a registry value, database or record its stored data. Every stored record is checked
// against its entry, and such stored data against its checksum; a file's data is checked as it is
// copied, before it takes the live file's place. An item whose stored version disagrees, or whose
// object a journal entry set aside as damaged names, is damaged: it is left as it is, together with
// the other actions on the same object (the live version's removal too), and named in the operation
// log and in OperationDamage. A removal of an object that a write-back of the same name puts back is
// no action of its own: the write-back replaces the object in one step (a file through a copy beside
// it, a folder, key or database by setting it), so that a write-back that fails leaves the live object
// as it was. The items then fall into three phases, each in the order that needs the fewest passes:
// removals (records and values first, folders deepest first), folders and files to write back
// (folders from the top, files in the order of their data in the storage file), and after a pause of
// 100 ms everything else (keys from the top, then values, databases, records).
//
// Carrying out runs each phase's items once, then the failed ones again while a pass brings
// progress; a phase that stops without progress marks the restore failed. A written-back object's new
// identifier goes into the journal entries of its stored version through an index of the journal
// made once, not a walk of the journal per object.
//
// ApplyRestoreList is those steps in order: PlanItems, SetAsideDamaged, PlaceInPhases, a PhaseRunner
// for each phase, ReportDamage.
//
// Interrupted (the process killed), a restore leaves every object either as it was or as the session
// has it, except a file written in place (the store had no room for a copy beside it), which may be
// cut short; a copy may be left beside its file, and the next restore removes it. The journal file is
// as it was (it is saved once, at the end), so the same restore run again finishes the work.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/engine.h"
#include "engine/stored_check.h"
#include "model/crc16.h"
#include "scan/scans.h"
#include "storage/journal.h"
#include "storage/oplog.h"
#include "storage/progress.h"
#include "storage/settings.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

void LogRestore(const std::u16string& message) { WriteLog(message.c_str(), u"DoRestoreRecord", true); }

bool IsRegistry(uint8_t kind) { return kind == OBJ_REG_VALUE || kind == OBJ_REG_KEY; }

// What one planned action needs; the record is kept without the ObjectInfo's fixed name buffer.
struct Item {
    enum State : uint8_t { Pending, Applied, Failed, Damaged, Replaced };
    JournalEntry* entry;
    RestoreAction action;
    State state = Pending;
    uint8_t phase = 0;
    uint64_t order = 0;
    uint32_t attr = 0, aux = 0, dataSize = 0;
    uint64_t time = 0;
    std::u16string name;
    std::vector<uint8_t> data; // the checked stored data of a registry value, database or record
    size_t partner = SIZE_MAX; // a removal replaced by this write-back
    std::u16string why;        // what is damaged
    bool nameInDoubt = false;  // damaged, and its record can't be trusted to name it

    ObjectInfo Info() const {
        ObjectInfo info{};
        info.attr = attr;
        info.aux = aux;
        info.time = time;
        info.dataSize = dataSize;
        info.kind = entry->kind;
        SetObjectInfoName(&info, name.data(), name.size());
        return info;
    }
    bool Folder() const { return entry->kind == OBJ_FILE && (attr & DEV_FILE_ATTRIBUTE_DIRECTORY); }
    // The object's identity by name: its kind, a folder told from a file, a registry item's root.
    std::u16string NameKey() const {
        std::u16string key(1, static_cast<char16_t>(entry->kind));
        if (Folder()) key += u'/';
        if (IsRegistry(entry->kind))
            key += {static_cast<char16_t>(attr & 0xFFFF), static_cast<char16_t>(attr >> 16)};
        return key + u'|' + name;
    }
};

// An item's identity by name as NameKey gives it, viewing the item's own name rather than copying it:
// a map of every write-back's key held each name twice.
struct NameView {
    uint8_t kind;
    bool folder;
    uint32_t root;
    std::u16string_view name;
    explicit NameView(const Item& item)
        : kind(item.entry->kind), folder(item.Folder()), root(IsRegistry(item.entry->kind) ? item.attr : 0),
          name(item.name) {}
    friend bool operator==(const NameView&, const NameView&) = default;
};
struct NameViewHash {
    size_t operator()(const NameView& v) const noexcept {
        return std::hash<std::u16string_view>{}(v.name) ^ (size_t{v.kind} << 1 | size_t{v.folder}) * 0x9E3779B97F4A7C15ull ^
               size_t{v.root} * 0xBF58476D1CE4E5B9ull;
    }
};

size_t Depth(const std::u16string& name) { return static_cast<size_t>(std::count(name.begin(), name.end(), u'\\')); }

// The phase of an item and its place in it.
void Place(Item* item) {
    const uint8_t kind = item->entry->kind;
    const uint64_t depth = Depth(item->name);
    if (item->action == ACTION_REMOVE) {
        item->phase = 0;
        // What lies inside goes before what holds it.
        const uint64_t rank = kind == OBJ_RECORD ? 0 : kind == OBJ_REG_VALUE ? 1 : kind == OBJ_FILE && !item->Folder() ? 2
                              : kind == OBJ_DATABASE ? 5 : 3;
        item->order = rank << 48 | (0xFFFF - std::min<uint64_t>(depth, 0xFFFF)) << 32;
    } else if (kind == OBJ_FILE) {
        item->phase = 1;
        item->order = item->Folder() ? depth : uint64_t{1} << 48 | item->entry->dataOffset;
    } else {
        item->phase = 2;
        const uint64_t rank = kind == OBJ_REG_KEY ? 0 : kind == OBJ_REG_VALUE ? 1 : kind == OBJ_DATABASE ? 2 : 3;
        item->order = rank << 48 | (kind == OBJ_REG_KEY ? depth : item->entry->dataOffset);
    }
}

void TakeRecord(Item* item, const ObjectInfo& info) {
    item->attr = info.attr;
    item->aux = info.aux;
    item->time = info.time;
    item->dataSize = info.dataSize;
    item->name.assign(info.name, info.nameLength / 2);
}

// Reads the item's record and, for a write-back of a registry value, database or record, its data,
// and checks them against the entry. False with `item->why` when they disagree.
bool ReadStored(Item* item, StorageWindow& window) {
    const JournalEntry& e = *item->entry;
    ObjectInfo info;
    const uint8_t* bytes = ReadStoredRecord(e, window, &info);
    if (!bytes) {
        item->why = u"its record at " + Decimal(e.propOffset) + u" can't be read";
        item->nameInDoubt = true;
        return false;
    }
    // Even a record that disagrees may name the object: its action, and the removal of the live
    // version, are then left alone by that name.
    if (info.kind == e.kind) TakeRecord(item, info);
    item->why = StoredRecordProblem(e, info, Crc16(bytes, ObjectInfoSize(info)));
    if (!item->why.empty()) {
        item->nameInDoubt = true;
        return false;
    }
    if (e.dataOffset == kNoDataOffset) return true;
    if (uint64_t{e.dataOffset} + info.dataSize > window.Size()) {
        item->why = u"its data at " + Decimal(e.dataOffset) + u" runs past the end of the storage file";
        return false;
    }
    // A record's removal may need its contents too: a record written back since has another identifier.
    if ((item->action != ACTION_WRITE_BACK && e.kind != OBJ_RECORD) || e.kind == OBJ_FILE || info.dataSize == 0)
        return true;
    const uint8_t* data = window.Get(e.dataOffset, info.dataSize);
    if (!data) {
        item->why = u"its data at " + Decimal(e.dataOffset) + u" can't be read";
        return false;
    }
    item->data.assign(data, data + info.dataSize);
    if (!HasDataChecksum(info)) return true;
    uint16_t crc = 0;
    if (!StoredDataCrc(info, item->data.data(), item->data.size(), &crc, &item->why)) return false;
    if (crc != e.dataCRC) {
        item->why = DataCrcProblem(crc, e.dataCRC);
        return false;
    }
    return true;
}

// The objects that journal entries set aside as damaged name, up to the restored session: by name
// where their record could be read, else by identifier (a registry item by the part of its KestOID
// its name gives). A stored version whose record can't be read names no object at all, and the
// object may be any of its kind on the device (its identifier changes when a restore puts it back):
// no object of that kind is then removed, since the session may hold it.
struct SetAsideObjects {
    std::unordered_map<std::u16string, size_t> names;
    std::unordered_map<uint32_t, size_t> oids, registry;
    std::map<uint8_t, size_t> unknownOfKind; // kind (both registry kinds as keys) -> a set-aside entry
    std::vector<bool> matched;

    static constexpr uint8_t kAnyKind = 0;
    static uint8_t KindClass(uint8_t kind) { return IsRegistry(kind) ? OBJ_REG_KEY : kind; }

    explicit SetAsideObjects(uint16_t upToSession) {
        const std::vector<SetAsideEntry>& entries = SetAsideEntries();
        matched.assign(entries.size(), false);
        for (size_t i = 0; i < entries.size(); ++i) {
            const SetAsideEntry& aside = entries[i];
            // One whose session number may be what is damaged may belong to any session.
            if (aside.entry.session > upToSession && !aside.damage.sessionInDoubt) continue;
            if (IsRegistry(aside.entry.kind)) registry.emplace(aside.entry.KestOID & 0xFFFF, i);
            else if (aside.entry.dwOID != 0) oids.emplace(aside.entry.dwOID, i);
            if (aside.named && aside.entry.kind != OBJ_RECORD) {
                Item probe{const_cast<JournalEntry*>(&aside.entry), ACTION_WRITE_BACK};
                probe.attr = aside.root;
                probe.name = aside.name;
                names.emplace(probe.NameKey(), i);
            } else if (aside.entry.flags != JF_DELETE && aside.entry.kind != OBJ_TITLE) {
                // Perhaps a stored version (its flags may be what is damaged), of a kind that may be
                // damaged too.
                const uint8_t kind = aside.entry.kind;
                const bool known = kind == OBJ_REG_VALUE || kind == OBJ_REG_KEY || kind == OBJ_DATABASE ||
                                   kind == OBJ_RECORD || kind == OBJ_FILE;
                unknownOfKind.emplace(known ? KindClass(kind) : kAnyKind, i);
            }
        }
    }
    // A damaged stored version found by the plan that names no object for sure.
    void AddUnknown(uint8_t kind, const std::u16string& why) {
        unknownWhy.emplace(KindClass(kind), why);
    }
    // Why the item's object is in doubt: a set-aside entry names it, or may; empty when none does.
    std::u16string Find(const Item& item) {
        size_t at = SIZE_MAX;
        const JournalEntry& e = *item.entry;
        if (auto it = names.empty() ? names.end() : names.find(item.NameKey()); it != names.end()) at = it->second;
        else if (IsRegistry(e.kind) && registry.contains(e.KestOID & 0xFFFF)) at = registry[e.KestOID & 0xFFFF];
        else if (!IsRegistry(e.kind) && e.dwOID != 0 && oids.contains(e.dwOID)) at = oids[e.dwOID];
        else if (item.action == ACTION_REMOVE && unknownOfKind.contains(KindClass(e.kind)))
            at = unknownOfKind[KindClass(e.kind)];
        else if (item.action == ACTION_REMOVE && unknownOfKind.contains(kAnyKind))
            at = unknownOfKind[kAnyKind];
        if (at != SIZE_MAX) {
            matched[at] = true;
            return u"a damaged journal entry names it, or may (" + SetAsideEntries()[at].damage.why + u")";
        }
        if (item.action == ACTION_REMOVE)
            if (auto it = unknownWhy.find(KindClass(e.kind)); it != unknownWhy.end())
                return u"a damaged stored version of its kind may be it (" + it->second + u")";
        return {};
    }
    std::map<uint8_t, std::u16string> unknownWhy;
};

// The live object's record, for a removal of what the storage doesn't hold. False when it is gone.
bool ReadLive(Item* item) {
    ObjectInfo info;
    if (!GetOIDInfo(item->entry->KestOID, item->entry->dwOID, &info)) return false;
    TakeRecord(item, info);
    return true;
}

// The journal entries of each stored version of a file, folder, database or record, by the fields a
// restored object's entry shares with them, so that its new identifier goes in without a walk of the
// journal per object. One array sorted by those fields, each version's entries in the journal's order.
class RebindIndex {
public:
    void Rebind(const JournalEntry& applied, uint32_t newOid) {
        if (!built_) Build();
        const Key version = VersionOf(applied);
        const auto [first, last] = std::equal_range(refs_.begin(), refs_.end(), Ref{version},
                                                    [](const Ref& a, const Ref& b) { return a.version < b.version; });
        // Its own session's entries that store it, and the first later deletion of it.
        auto later = last;
        std::vector<Ref*> chosen;
        for (auto r = first; r != last; ++r) {
            if (r->rebound) continue;
            if (r->session == applied.session && r->add) chosen.push_back(&*r);
            if (r->session > applied.session && !r->add && (later == last || r->session <= later->session)) later = r;
        }
        if (later != last) chosen.push_back(&*later);
        for (Ref* r : chosen) {
            // Rebound entries no longer share these fields.
            r->rebound = true;
            JournalEntry* old = nullptr;
            if (!FindInList(JournalList, r->key, &old) || !old) continue;
            // The identifier is part of an entry's key: a rebound entry is put in under its new key.
            JournalEntry copy = *old;
            copy.dwOID = newOid;
            RemoveFromList(JournalList, r->key);
            AddEntry(JournalList, copy);
        }
    }

private:
    struct Key {
        uint32_t dwOID, propOffset, dataOffset;
        uint16_t propCRC, dataCRC;
        uint8_t kind;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    struct Ref {
        Key version;
        ObjectKey key{};
        uint16_t session = 0;
        bool add = false;
        bool rebound = false;
    };
    static Key VersionOf(const JournalEntry& e) {
        return {e.dwOID, e.propOffset, e.dataOffset, e.propCRC, e.dataCRC, e.kind};
    }
    void Build() {
        built_ = true;
        if (!JournalList) return;
        ListCursor cursor = ListFirst(JournalList);
        ObjectKey key{};
        JournalEntry* j = nullptr;
        while (ListNext(&cursor, &key, &j)) {
            if (j->kind != OBJ_DATABASE && j->kind != OBJ_RECORD && j->kind != OBJ_FILE) continue;
            if (!(j->flags & (JF_ADD | JF_DELETE))) continue;
            refs_.push_back({VersionOf(*j), key, j->session, (j->flags & JF_ADD) != 0});
        }
        std::stable_sort(refs_.begin(), refs_.end(), [](const Ref& a, const Ref& b) { return a.version < b.version; });
    }
    bool built_ = false;
    std::vector<Ref> refs_;
};

} // namespace

// Carries out one planned item.
RestoreOutcome DoRestoreRecord(const JournalEntry& entry, const ObjectInfo& info, const uint8_t* data,
                               uint32_t* newOid, DevHandle mapping) {
    *newOid = 0;
    const RestoreAction action = (entry.flags & JF_ADD) ? ACTION_REMOVE : ACTION_WRITE_BACK;
    switch (entry.kind) {
    case OBJ_REG_VALUE:
    case OBJ_REG_KEY: return RestoreRegistryItem(data, info, action);
    case OBJ_DATABASE:
    case OBJ_RECORD: return RestoreDatabaseItem(data, info, entry.dwOID, newOid, action);
    case OBJ_FILE: {
        const bool stored = entry.propOffset != 0 && entry.dataOffset != kNoDataOffset;
        return RestoreFile(mapping, entry.dataOffset, info, newOid, action, stored ? int32_t{entry.dataCRC} : -1);
    }
    default: return RestoreOutcome::Applied;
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

namespace {

// The storage file opened for the restore's reads, with its one read-only mapping.
struct StorageMapping {
    DevHandle file = DEV_INVALID_HANDLE, mapping = DEV_INVALID_HANDLE;
    uint64_t size = 0;
    ~StorageMapping() {
        if (mapping != DEV_INVALID_HANDLE) DevCloseHandle(mapping);
        if (file != DEV_INVALID_HANDLE) DevCloseHandle(file);
    }
    bool Open() {
        const std::u16string& path = DerivedStorageNames().storageFilePath;
        if (path.empty()) return false;
        file = DevCreateFileForMapping(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE,
                                       DEV_OPEN_EXISTING, DEV_FILE_FLAG_RANDOM_ACCESS);
        if (file == DEV_INVALID_HANDLE) return false;
        uint32_t high = 0;
        const uint32_t low = DevGetFileSize(file, &high);
        if (low == 0xFFFFFFFF && DevGetLastError() != 0) return false;
        size = (uint64_t{high} << 32) | low;
        mapping = DevCreateFileMapping(file, DEV_PAGE_READONLY, 0, 0);
        return mapping != DEV_INVALID_HANDLE;
    }
};

// Step 1, the plan: an item per pending entry with its record (stored ones read in the order of
// the storage file) and the data it needs. Nothing on the device changes.
std::vector<Item> PlanItems(ObjectList* list, StorageWindow& window) {
    std::vector<Item> items;
    items.reserve(CountList(list));
    ListCursor cursor = ListFirst(list);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e))
        if (e->flags & (JF_ADD | JF_DELETE)) items.push_back({e, (e->flags & JF_ADD) ? ACTION_REMOVE : ACTION_WRITE_BACK});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.entry->propOffset < b.entry->propOffset; });
    const bool leaveDatabases = IsSpecialRestore() && !Settings.advancedDBRestoring;
    uint32_t leftOut = 0;
    for (Item& item : items) {
        const JournalEntry& entry = *item.entry;
        if (leaveDatabases && (entry.kind == OBJ_DATABASE || entry.kind == OBJ_RECORD)) {
            item.state = Item::Applied; // a special restore leaves them alone unless asked
            ++leftOut;
        } else if (entry.propOffset != 0) {
            if (!ReadStored(&item, window)) item.state = Item::Damaged;
        } else if (!ReadLive(&item)) {
            // Gone already: nothing left to remove. Nothing was stored to write back from.
            if (item.action == ACTION_REMOVE) {
                item.state = Item::Applied;
            } else {
                LogRestore(u"Fail GetOIDInfo");
                item.state = Item::Failed;
            }
        } else if (item.action == ACTION_WRITE_BACK) {
            LogRestore(u"Fail GetInfoFromStorage");
            item.state = Item::Failed;
        }
        if (entry.kind == OBJ_TITLE) item.state = Item::Applied;
    }
    SetDatabaseActionsLeftOut(leftOut);
    return items;
}

// Step 2, the damaged set aside: objects a damaged journal entry names are left alone; so is every
// action on an object whose stored version is damaged; a removal that a write-back of the same
// object replaces goes with it.
void SetAsideDamaged(std::vector<Item>& items, SetAsideObjects& setAside) {
    // A damaged version that can't say for sure which object it is may be any of its kind.
    for (const Item& item : items)
        if (item.action == ACTION_WRITE_BACK && item.state == Item::Damaged && item.nameInDoubt)
            setAside.AddUnknown(item.entry->kind, item.why);
    std::unordered_map<NameView, size_t, NameViewHash> writeBacks;
    std::unordered_set<uint32_t> damagedRecords;
    for (size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        if (item.state == Item::Pending) {
            if (std::u16string why = setAside.Find(item); !why.empty()) {
                item.state = Item::Damaged;
                item.why = std::move(why);
            }
        }
        if (item.action != ACTION_WRITE_BACK || item.name.empty()) continue;
        if (item.entry->kind == OBJ_RECORD) {
            if (item.state == Item::Damaged) damagedRecords.insert(item.entry->dwOID);
        } else if (item.state == Item::Pending || item.state == Item::Damaged) {
            writeBacks.emplace(NameView(item), i);
        }
    }
    for (Item& item : items) {
        if (item.action != ACTION_REMOVE || item.state != Item::Pending) continue;
        if (item.entry->kind == OBJ_RECORD) {
            if (damagedRecords.contains(item.entry->dwOID)) {
                item.state = Item::Damaged;
                item.why = u"its stored version is damaged";
            }
            continue;
        }
        const auto it = writeBacks.find(NameView(item));
        if (it == writeBacks.end()) continue;
        Item& writeBack = items[it->second];
        if (writeBack.state == Item::Damaged) {
            item.state = Item::Damaged;
            item.why = writeBack.why;
        } else {
            item.state = Item::Replaced;
            writeBack.partner = static_cast<size_t>(&item - items.data());
        }
    }
}

// Step 3, the phases: removals, folders and files to write back, everything else; each in the order
// that needs the fewest passes.
struct Phases {
    std::vector<size_t> of[3];
    size_t Count() const { return of[0].size() + of[1].size() + of[2].size(); }
};
Phases PlaceInPhases(std::vector<Item>& items) {
    Phases phases;
    for (Item& item : items) Place(&item);
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].state == Item::Pending) phases.of[items[i].phase].push_back(i);
    for (std::vector<size_t>& phase : phases.of)
        std::stable_sort(phase.begin(), phase.end(), [&](size_t a, size_t b) { return items[a].order < items[b].order; });
    return phases;
}

// Step 4, carrying a phase out: its items once, then the failed ones again while a pass brings
// progress. False when a pass brought none: the restore failed. A batch's copies take their targets'
// names at its end, once the batch's data is on disk: no restored file stands under its name before
// then, and the host syncs them all at once.
class PhaseRunner {
public:
    PhaseRunner(std::vector<Item>& items, DevHandle mapping) : items_(items), mapping_(mapping) { HoldCopies(&held_); }
    ~PhaseRunner() { HoldCopies(nullptr); }
    PhaseRunner(const PhaseRunner&) = delete;
    PhaseRunner& operator=(const PhaseRunner&) = delete;

    bool Run(std::vector<size_t> pending, bool rebinds) {
        size_t lastFailures = 0;
        for (bool firstPass = true;; firstPass = false) {
            std::vector<size_t> failures;
            Batch batch;
            for (size_t i : pending) {
                if (batch.Over()) {
                    PlaceHeld(&failures, rebinds);
                    batch.Renew();
                }
                if (Carry(i, rebinds) == RestoreOutcome::Failed) failures.push_back(i);
                if (firstPass) StepProgress(firstStep_ ? u"Восстановление..." : nullptr);
                firstStep_ = false;
            }
            PlaceHeld(&failures, rebinds);
            batch.End();
            if (failures.empty()) return true;
            if (failures.size() == lastFailures) {
                for (size_t i : failures) items_[i].state = Item::Failed;
                return false;
            }
            lastFailures = failures.size();
            pending = std::move(failures);
        }
    }

private:
    // The objects go to the object store in batches, each with one lock and one commit (and, where
    // the host syncs a volume at once, one sync of the files written). A batch ends after about 50 ms
    // of work, so that the device's other programs never wait long for the store, however fast or
    // slow each object is.
    class Batch {
    public:
        Batch() { DevBeginBatch(); }
        bool Over() const { return Clock::now() - start_ >= kBatchTime; }
        void Renew() {
            DevEndBatch();
            DevBeginBatch();
            start_ = Clock::now();
        }
        void End() { DevEndBatch(); }

    private:
        using Clock = std::chrono::steady_clock;
        static constexpr auto kBatchTime = std::chrono::milliseconds(50);
        Clock::time_point start_ = Clock::now();
    };

    void Applied(Item& item, uint32_t newOid, bool rebinds) {
        item.state = Item::Applied;
        if (item.partner != SIZE_MAX) items_[item.partner].state = Item::Applied;
        if (rebinds && newOid != 0) rebind_.Rebind(*item.entry, newOid);
    }

    // The batch's held copies into place, after the sync; an item whose copy couldn't go is tried
    // again in the next pass.
    void PlaceHeld(std::vector<size_t>* failures, bool rebinds) {
        const bool synced = held_.empty() || DevSyncBatch();
        for (const HeldCopy& copy : held_) {
            uint32_t newOid = 0;
            if (synced && PlaceCopy(copy, &newOid)) {
                Applied(items_[copy.item], newOid, rebinds);
                continue;
            }
            if (!synced) DevDeleteFile(copy.temp.c_str());
            failures->push_back(copy.item);
        }
        held_.clear();
    }

    RestoreOutcome Carry(size_t i, bool rebinds) {
        Item& item = items_[i];
        const ObjectInfo info = item.Info();
        uint32_t newOid = 0;
        const size_t heldBefore = held_.size();
        const RestoreOutcome outcome =
            DoRestoreRecord(*item.entry, info, item.data.empty() ? nullptr : item.data.data(), &newOid, mapping_);
        if (outcome == RestoreOutcome::Applied && held_.size() > heldBefore) {
            held_.back().item = i; // applied once in place
        } else if (outcome == RestoreOutcome::Applied) {
            Applied(item, newOid, rebinds);
        } else if (outcome == RestoreOutcome::Damaged) {
            item.state = Item::Damaged;
            item.why = u"its stored data doesn't match its checksum";
            if (item.partner != SIZE_MAX) {
                items_[item.partner].state = Item::Damaged;
                items_[item.partner].why = item.why;
            }
        }
        return outcome;
    }

    std::vector<Item>& items_;
    DevHandle mapping_;
    RebindIndex rebind_;
    std::vector<HeldCopy> held_;
    bool firstStep_ = true;
};

// Step 5, the report: applied entries get flags 0, the others stay as they were; what was damaged
// is named in the log and in OperationDamage. True when something was damaged.
bool ReportDamage(std::vector<Item>& items, const SetAsideObjects& setAside, uint16_t damagedUpTo, bool* failed) {
    bool damaged = false;
    for (Item& item : items) {
        if (item.state == Item::Applied) {
            item.entry->flags = 0;
        } else if (item.state == Item::Damaged) {
            damaged = true;
            const JournalEntry& e = *item.entry;
            DamagedObject object{e.kind, IsRegistry(e.kind) ? item.attr : 0, e.dwOID, e.KestOID, item.name, item.why};
            WriteLog((u"Damaged, left as it is: " + DamagedObjectName(object) + u": " + item.why).c_str(), u"Restore", true);
            AddOperationDamage(std::move(object));
        } else if (item.state == Item::Failed) {
            *failed = true;
        }
    }
    // A damaged entry that names nothing the restore was to do still says the session isn't whole.
    for (size_t i = 0; i < setAside.matched.size(); ++i) {
        const SetAsideEntry& aside = SetAsideEntries()[i];
        if (setAside.matched[i] || (aside.entry.session > damagedUpTo && !aside.damage.sessionInDoubt)) continue;
        damaged = true;
        DamagedObject object{aside.entry.kind, aside.root, aside.entry.dwOID, aside.entry.KestOID, aside.name, aside.damage.why};
        WriteLog((u"Damaged journal entry: " + DamagedObjectName(object) + u": " + aside.damage.why).c_str(), u"Restore", true);
        AddOperationDamage(std::move(object));
    }
    return damaged;
}

} // namespace

int ApplyRestoreList(ObjectList* list, int* status, uint16_t damagedUpTo) {
    StorageMapping storage;
    if (!storage.Open()) {
        *status = RESTORE_NO_STORAGE_MAP;
        return 0;
    }
    std::vector<Item> items;
    {
        StorageWindow window(storage.mapping, storage.size);
        items = PlanItems(list, window);
    }
    SetAsideObjects setAside(damagedUpTo);
    SetAsideDamaged(items, setAside);
    Phases phases = PlaceInPhases(items);

    SetProgressRange(static_cast<uint32_t>(phases.Count()));
    ResetDbCache();
    PhaseRunner runner(items, storage.mapping);
    bool failed = !runner.Run(std::move(phases.of[0]), false);
    failed = !runner.Run(std::move(phases.of[1]), true) || failed;
    // The files are all in place before the registry and the databases: the short pause lets the
    // device's programs that watch their files (the shell, a running application) settle on the new
    // ones before their settings change under them.
    DevSleep(100);
    failed = !runner.Run(std::move(phases.of[2]), true) || failed;
    CloseAllDbCached();

    const bool damaged = ReportDamage(items, setAside, damagedUpTo, &failed);
    if (failed || damaged) {
        ReverseRestoreList(list);
        *status = damaged ? RESTORE_DAMAGED : RESTORE_SOME_FAILED;
        return 0;
    }
    return 1;
}

} // namespace kv
