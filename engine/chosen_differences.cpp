// Narrowing a session's difference list to the objects a person chose in the tree. The special
// restore of the narrowed list then puts back just those objects, with what each needs in order to
// exist: the folders of a file, the keys of a value, the database of a record.
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/engine.h"

namespace kv {

namespace {

constexpr char16_t kValueSeparator = u'\u00FF';

// A container's identity: its kind, (for the registry) its root, and its folded path or name.
std::u16string ContainerId(uint8_t kind, uint32_t root, std::u16string_view path) {
    while (!path.empty() && path.back() == u'\\')
        path.remove_suffix(1);
    if (kind == OBJ_REG_KEY) {
        while (!path.empty() && path.front() == u'\\')
            path.remove_prefix(1);
        return u"K" + HexDigits(root, 8) + u'\\' + FoldCase(path);
    }
    return (kind == OBJ_FILE ? u"F" : u"D") + FoldCase(path);
}

// Every folder (or key) that holds `path`, innermost first.
void AddEnclosing(uint8_t kind, uint32_t root, std::u16string_view path,
                  std::unordered_set<std::u16string>* into) {
    while (!path.empty() && path.back() == u'\\')
        path.remove_suffix(1);
    for (size_t at = path.rfind(u'\\'); at != std::u16string_view::npos && at > 0;
         at = path.rfind(u'\\', at - 1)) {
        into->insert(ContainerId(kind, root, path.substr(0, at)));
    }
}

struct KeyHash {
    size_t operator()(const ObjectKey& k) const {
        return std::hash<uint64_t>()((uint64_t{k.dwOID} << 32 | k.KestOID) ^
                                     (uint64_t{k.session} << 40 | uint64_t{k.propCRC} << 16 | k.dataCRC));
    }
};

struct EntryView {
    ObjectKey key;
    uint16_t flags;
    bool chosen;
    bool container;    // a folder, a registry key or a database
    std::u16string id; // a container's identity
};

} // namespace

std::vector<ObjectKey> DifferencesAt(const std::vector<intptr_t>& positions) {
    std::vector<ObjectKey> keys;
    if (!DiffList || positions.empty()) return keys;
    const std::unordered_set<intptr_t> wanted(positions.begin(), positions.end());
    ListCursor cursor = ListFirst(DiffList);
    bool first = true;
    for (;;) {
        const intptr_t at = ListPosition(cursor);
        ObjectKey key{};
        if (!ListNext(&cursor, &key)) break;
        if (wanted.contains(at) || (first && wanted.contains(kEnumStart))) keys.push_back(key);
        first = false;
    }
    return keys;
}

bool OnlyDatabaseDifferences(const std::vector<ObjectKey>& chosen) {
    if (!DiffList || chosen.empty()) return false;
    for (const ObjectKey& key : chosen) {
        JournalEntry* e = nullptr;
        if (!FindInList(DiffList, key, &e)) continue;
        if (e->kind != OBJ_DATABASE && e->kind != OBJ_RECORD) return false;
    }
    return true;
}

void KeepChosenDifferences(ObjectList* list, const std::vector<ObjectKey>& chosen, DevHandle storage) {
    if (!list) return;
    const std::unordered_set<ObjectKey, KeyHash> chosenSet(chosen.begin(), chosen.end());
    std::vector<EntryView> views;
    std::unordered_set<std::u16string> needed, removed;
    ListCursor cursor = ListFirst(list);
    ObjectKey key{};
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, &key, &e)) {
        EntryView v{key, e->flags, chosenSet.contains(key), false, {}};
        const bool isChosen = v.chosen;
        ObjectInfo info{};
        const bool known = e->propOffset ? GetInfoFromStorage(e->propOffset, &info, storage) != 0
                                         : GetOIDInfo(e->KestOID, e->dwOID, &info) != 0;
        const std::u16string_view name(info.name, known ? info.nameLength / 2 : 0);
        if (known) {
            switch (e->kind) {
            case OBJ_FILE:
                v.container = (info.attr & DEV_FILE_ATTRIBUTE_DIRECTORY) != 0;
                if (v.container) v.id = ContainerId(OBJ_FILE, 0, name);
                if (isChosen && (e->flags & JF_DELETE)) AddEnclosing(OBJ_FILE, 0, name, &needed);
                break;
            case OBJ_REG_KEY:
                v.container = true;
                v.id = ContainerId(OBJ_REG_KEY, info.attr, name);
                if (isChosen && (e->flags & JF_DELETE)) AddEnclosing(OBJ_REG_KEY, info.attr, name, &needed);
                break;
            case OBJ_REG_VALUE:
                if (isChosen && (e->flags & JF_DELETE)) {
                    const std::u16string_view keyPath = name.substr(0, name.rfind(kValueSeparator));
                    needed.insert(ContainerId(OBJ_REG_KEY, info.attr, keyPath));
                    AddEnclosing(OBJ_REG_KEY, info.attr, keyPath, &needed);
                }
                break;
            case OBJ_DATABASE:
                v.container = true;
                v.id = ContainerId(OBJ_DATABASE, 0, name);
                break;
            case OBJ_RECORD:
                if (isChosen && (e->flags & JF_DELETE)) needed.insert(ContainerId(OBJ_DATABASE, 0, name));
                break;
            default:
                break;
            }
        }
        if (v.container && (e->flags & JF_ADD)) removed.insert(v.id);
        views.push_back(std::move(v));
    }

    // A container comes along only as a write-back the same session made necessary: one it made or
    // removed. One it merely changed has a removal beside it and exists on the device already.
    for (const EntryView& v : views) {
        const bool keep = v.chosen || (v.container && (v.flags & JF_DELETE) && needed.contains(v.id) &&
                                       !removed.contains(v.id));
        if (!keep) RemoveFromList(list, v.key);
    }
}

} // namespace kv
