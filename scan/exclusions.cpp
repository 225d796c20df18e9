// The exclusion rules the scans apply as they go, and the filter tables applied to a difference list.
#include "scan/exclusions.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/reg_items.h"
#include "storage/oplog.h"
#include "storage/settings.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

using Text = std::u16string_view;

// A null pointer becomes an empty view, so null and "" compare as equal everywhere below.
Text View(const char16_t* text) { return text ? Text(text) : Text(); }

// An empty prefix matches nothing here, although in the usual sense each text starts with it; an
// unset folder root therefore excludes no files.
bool StartsWith(Text text, Text prefix) { return !prefix.empty() && text.substr(0, prefix.size()) == prefix; }
// Unlike StartsWith, an empty `part` is found in every text, so a MATCH_CONTAINS row with an empty
// path would accept any key path.
bool Contains(Text text, Text part) { return text.find(part) != Text::npos; }

// The two system files count only in their own folder, while the storage's files, the top folders,
// "Recycled" and the program file are recognised by bare name in whatever folder they lie.
bool IsExcludedFile(Text parent, Text name) {
    if (name == u"wince.nls" && parent == u"\\Windows") return true;
    if (name == u"SchedSync.dat" && parent == u"\\Windows\\Activesync") return true;
    const StorageNames& names = DerivedStorageNames();
    for (const std::u16string* own : {&names.storageFileName, &names.journalFileName, &names.tempJournalFileName})
        if (!own->empty() && name == *own) return true;
    // With no storage folder there is no top folder; an empty one would match every path.
    const bool haveTop = !names.topFolders[0].empty();
    if (haveTop)
        for (const std::u16string& top : names.topFolders)
            if (name == top) return true;
    if (name == u"Recycled") return true;
    if (name == u"Kestovar.exe") return true;
    // Matching the folder's name drops only its own entry: WalkFiles ignores the callback's result
    // and still descends, so the contents have to be dropped by their parent path. The same goes
    // for the Recycled test below.
    if (haveTop)
        for (const std::u16string& root : names.topFolderRoots)
            if (StartsWith(parent, root)) return true;
    return StartsWith(parent, u"\\Recycled");
}

// Reads the record of a difference entry: from the storage when it was stored, else from the device.
int ReadEntryInfo(const JournalEntry& e, ObjectInfo* info, DevHandle storageFile) {
    if (e.propOffset != 0) return GetInfoFromStorage(e.propOffset, info, storageFile);
    // Scanned entries carry one identifier and leave the other 0: KestOID for registry items,
    // dwOID for files.
    return GetOIDInfo(e.KestOID, e.dwOID, info);
}

// Removes database entries that have at least one bit of the row's mask and exactly the row's
// name. With the RestoreFilters row, an entry with only JF_DELETE stays even if its name matches.
void RemoveDatabaseOperations(ObjectList* list, const FilterRow& row, DevHandle storageFile) {
    ListCursor cursor = ListFirst(list);
    ObjectKey key;
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, &key, &e)) {
        // Kind and flags are tested first because they are in the entry itself, while the name
        // needs a read from storage or device.
        if (e->kind != OBJ_DATABASE || !(e->flags & row.flagMask)) continue;
        ObjectInfo info;
        if (!ReadEntryInfo(*e, &info, storageFile)) {
            WriteLog(u"Fail GetOIDInfo or GetInfoFromStorage", u"RemoveDBOperationFromJournal", true);
            continue;
        }
        // The entry just returned is removed while the cursor is in use, so this loop depends on
        // ListNext being able to go on after that.
        if (View(info.name) == View(row.path)) RemoveFromList(list, key);
    }
}

// Drops both halves of a changed registry value that the row names: a stored version recorded as gone
// (E) together with a value of the same name that is new on the other side (D). Each E takes the first
// D, in list order, that is still there; the result is that of restarting from the head after every
// pair, without the restarts.
void RemoveRegValuePairs(ObjectList* list, const FilterRow& row, DevHandle storageFile) {
    static constexpr char16_t kModule[] = u"RemoveNorvaneAddDeleteLQNRegValue";
    struct Item {
        ObjectKey key;
        JournalEntry* entry;
        bool removed;
    };
    std::vector<Item> items;
    {
        ListCursor cursor = ListFirst(list);
        ObjectKey key;
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, &key, &e)) items.push_back({key, e, false});
    }
    // Value name -> positions of the new values (D) that match the row, in list order; read on demand.
    bool addsRead = false;
    std::unordered_map<std::u16string, std::vector<size_t>> adds;
    std::unordered_map<std::u16string, size_t> nextAdd;
    auto readAdds = [&] {
        addsRead = true;
        for (size_t i = 0; i < items.size(); ++i) {
            const JournalEntry& d = *items[i].entry;
            if (d.kind != OBJ_REG_VALUE || !(d.flags & JF_ADD)) continue;
            ObjectInfo info;
            if (!GetOIDInfo(d.KestOID, d.dwOID, &info)) {
                WriteLog(u"Fail GetOIDInfo", kModule, true);
                continue;
            }
            if (const char16_t* name = MatchRegFilter(info, row.root, row.path, nullptr, row.match))
                adds[name].push_back(i);
        }
    };
    bool removedAny = false;
    for (size_t i = 0; i < items.size(); ++i) {
        Item& e = items[i];
        // Only a value can match a row: the record of anything else isn't read (a full restore would
        // read every file's record once per row). A value stored under another kind is damaged, and
        // the restore names it so.
        if (e.removed || e.entry->kind != OBJ_REG_VALUE || e.entry->propOffset == 0 || !(e.entry->flags & JF_DELETE))
            continue;
        ObjectInfo info;
        if (!GetInfoFromStorage(e.entry->propOffset, &info, storageFile)) {
            WriteLog(u"Fail GetInfoFromStorage", kModule, true);
            continue;
        }
        const char16_t* valueName = MatchRegFilter(info, row.root, row.path, row.valueName, row.match);
        if (!valueName) continue;
        if (!addsRead) readAdds();
        const auto bucket = adds.find(valueName);
        if (bucket == adds.end()) continue;
        const std::vector<size_t>& candidates = bucket->second;
        size_t& next = nextAdd[valueName];
        while (next < candidates.size() && items[candidates[next]].removed) ++next;
        size_t pick = next;
        while (pick < candidates.size() && (items[candidates[pick]].removed || candidates[pick] == i)) ++pick;
        if (pick == candidates.size()) continue;
        e.removed = true;
        items[candidates[pick]].removed = true;
        removedAny = true;
    }
    if (!removedAny) return;
    for (const Item& item : items)
        if (item.removed) RemoveFromList(list, item.key);
}

} // namespace

const ExcludedRegValue ExcludedRegValues[3] = {
    {DEV_HKEY_CURRENT_USER, u"Software\\Microsoft\\AirSync\\Connection", u"LastAutoSyncTime"},
    {DEV_HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Shell\\Rai\\:MSSHELL32", u"4"},
    // Written by the operation itself just before its scan: a restore would remove it mid-operation.
    {DEV_HKEY_CURRENT_USER, kSettingsKey, kSuspendedAutoRun},
};

// The FILTER_END row is required, since ApplyDiffFilters has no other end test. A null value name
// takes any value of the key, but each pair must still share one name.
const FilterRow DifferenceFilters[] = {
    {FILTER_REG_VALUE_PAIR, 0, DEV_HKEY_CURRENT_USER, u"Software\\Norvane", u"LQN", MATCH_CONTAINS},
    {FILTER_REG_VALUE_PAIR, 0, DEV_HKEY_CURRENT_USER, u"Software\\Norvane2\\Kestovar", nullptr, MATCH_EQUALS},
    {FILTER_REG_VALUE_PAIR, 0, DEV_HKEY_CLASSES_ROOT, u"{000214A1-0000-0000-C000-000000000046}", u"DefaultIcon",
     MATCH_EQUALS},
    {FILTER_REG_VALUE_PAIR, 0, DEV_HKEY_CURRENT_USER, u"Comm\\Security\\Crypto\\UserKeys\\Jornada", u"RandSeed",
     MATCH_CONTAINS},
    {FILTER_END, 0, 0, nullptr, nullptr, 0},
};

const FilterRow RestoreFilters[] = {
    {FILTER_DATABASE, JF_ADD, 0, u"\\URL Cache", nullptr, 0},
    {FILTER_END, 0, 0, nullptr, nullptr, 0},
};

std::u16string_view CopyTarget(std::u16string_view name) {
    const std::u16string_view tail(kCopyTail);
    if (!name.empty() && name.back() >= u'1' && name.back() <= u'9') name.remove_suffix(1);
    if (name.size() <= tail.size() || name.substr(name.size() - tail.size()) != tail) return {};
    return name.substr(0, name.size() - tail.size());
}

int IsExcludedObject(int rules, const char16_t* path, const char16_t* name) {
    const Text p = View(path);
    switch (rules) {
    case RULES_FILE:
        return IsExcludedFile(p, View(name));
    case RULES_KEY:
        // The path is searched for the text, so subkeys of these keys are excluded as well. `name`
        // is ignored, which lets the same rule drop the values in them.
        return Contains(p, u"Drivers\\Active") || Contains(p, u"Comm\\Tcpip\\Hosts\\ppp_peer");
    case RULES_VALUE:
        return p == u"Comm\\SecurityProviders\\SCHANNEL" && (View(name) == u"Seed" || View(name) == u"RNG");
    default:
        return 0;
    }
}

int IsExcludedRegValue(uint32_t root, const char16_t* keyPath, const char16_t* valueName) {
    // Without this test a key would be compared as if it had an empty value name.
    if (!valueName) return 0;
    for (const ExcludedRegValue& row : ExcludedRegValues)
        if (row.root == root && View(keyPath) == row.keyPath && View(valueName) == row.valueName) return 1;
    return 0;
}

const char16_t* MatchRegFilter(const ObjectInfo& info, uint32_t root, const char16_t* keyPath,
                               const char16_t* valueName, int match) {
    if (info.kind != OBJ_REG_VALUE || info.attr != root) return nullptr;
    const Text name(info.name, info.nameLength / 2);
    const size_t separator = name.find(kRegValueSeparator);
    if (separator == Text::npos) return nullptr;
    const Text path = name.substr(0, separator);
    if (match == MATCH_EQUALS ? path != View(keyPath) : !Contains(path, View(keyPath))) return nullptr;
    const char16_t* value = info.name + separator + 1;
    if (valueName && View(value) != View(valueName)) return nullptr;
    return value;
}

// Each row goes through the list anew and sees only what the rows before it left.
void ApplyDiffFilters(ObjectList* list, const FilterRow* table, DevHandle storageFile) {
    if (!list || !table) return;
    for (const FilterRow* row = table; row->rule != FILTER_END; ++row) {
        if (row->rule == FILTER_DATABASE)
            RemoveDatabaseOperations(list, *row, storageFile);
        else if (row->rule == FILTER_REG_VALUE_PAIR)
            RemoveRegValuePairs(list, *row, storageFile);
    }
}

} // namespace kv
