// The grouping of a difference list into the differences tree.
#include "tree/difference_tree.h"

#include <algorithm>
#include <map>

#include <kv/platform.h>

#include "engine/engine.h"
#include "model/journal_entry.h"
#include "model/le_bytes.h"
#include "model/reg_items.h"

namespace kv {

namespace {

constexpr uint32_t kNameChars = 260; // a stored name: at most 259 characters and the terminator
constexpr size_t kFolderChars = 259; // an application's install folder
constexpr size_t kPropertySize = 16; // one stored property value
constexpr uint32_t kStringType = 31; // the object store's code for a UTF-16 string
// PlaceRegistry drops a root outside this range, which keeps its index into kRootNames valid:
// 0x80000000 gives index 0, HKCR, and 0x80000003 gives index 3, HKUS. Range and names must change
// together.
constexpr uint32_t kFirstRoot = 0x80000000, kLastRoot = 0x80000003;
constexpr const char16_t* kRootNames[] = {u"HKCR", u"HKCU", u"HKLM", u"HKUS"};
constexpr std::u16string_view kAppsKey = u"Software\\Apps";

struct KnownDatabase {
    TreeStringId name, shownAs;
    uint16_t titleProperty; // high 16 bits of the title's property identifier
    TreeStringId emptyTitle;
};
constexpr KnownDatabase kKnownDatabases[] = {
    {TS_CONTACTS_DB, TS_CONTACTS, 0x4013, TS_UNKNOWN},
    {TS_TASKS_DB, TS_TASKS, 0x0037, TS_UNKNOWN},
    {TS_APPOINTMENTS_DB, TS_APPOINTMENTS, 0x0037, TS_UNKNOWN},
    {TS_MAIL_DB, TS_MAIL, 0x0007, TS_NO_SUBJECT},
};

// An application seen under Software\Apps during one build.
struct AppRecord {
    // Spelled as in the entry that first named the application; later spellings that differ in
    // case join the same record through appIndex.
    std::u16string keyName;
    std::u16string installFolder; // without a trailing backslash
    std::u16string vendorPart, productPart;
    // The marks of all entries seen below the application's key, joined by OR, so a change to one
    // value marks the whole application.
    uint32_t itemFlags = 0;
    // Set once a value named Instl is met below the key. AddApplications leaves out records
    // without it.
    bool installed = false;
    std::vector<intptr_t> entries; // its registry items
};

// A file seen during one build, for the application whose folder holds it.
struct SeenFile {
    std::u16string name;
    intptr_t entry;
};

// One build's state: nothing of it outlives BuildTreeModel.
struct Build {
    const TreeBuildParams& params;
    const TreeTexts& texts;
    DifferenceTree* tree;
    // Must stay at the object being placed until PlaceObject returns: Note stores it as the
    // object's identity and RequestData reads the object again from it.
    intptr_t cursorBefore = kTreeCursorStart; // where the object being placed was read from
    // The enumerator's own state. The main loop and RequestData pass the same variable, and a
    // nonzero value when the build is abandoned calls for one closing call.
    uintptr_t context = 0;
    std::vector<AppRecord> apps;                         // in order of first sight; the newest is shown first
    // Holds positions, not pointers, because apps may move its records when it grows.
    std::unordered_map<std::u16string, size_t> appIndex; // key name folded to upper case -> apps
    std::map<std::pair<const TreeItemInfo*, uint32_t>, TreeItemInfo*> records; // (database item, dwOID)
    std::vector<SeenFile> files;
};

// The item stands for the object being placed.
void Note(Build& b, TreeItemInfo* item) {
    if (item) item->entries.push_back(b.cursorBefore);
}

// Hashes the parent's address with the case-folded text, so equal names under different parents
// rarely meet. Keys can still collide, which is why AddChildItem compares parent and text as well.
// FoldCase has to agree with EqualNoCase, or an existing child would not be found.
uint64_t ChildKey(const TreeItemInfo* parent, std::u16string_view text) {
    uint64_t h = 1469598103934665603ull ^
                 (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(parent)) * 0x9E3779B97F4A7C15ull);
    for (char16_t c : text) {
        h ^= FoldCase(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::u16string Folded(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out)
        c = FoldCase(c);
    return out;
}

// A failed size query becomes 0, so TextInBlock and RecordTitle find no bytes to read instead of
// taking -1 for a huge size.
size_t BlockSize(const uint8_t* block) {
    const size_t size = DevHeapSize(EngineHeap(), 0, block);
    return size == static_cast<size_t>(-1) ? 0 : size;
}
void FreeBlock(uint8_t* block) {
    if (block) DevHeapFree(EngineHeap(), 0, block);
}

// The zero-terminated UTF-16 text at byte `offset` of the block, or false when it doesn't end inside.
bool TextInBlock(const uint8_t* block, size_t size, size_t offset, size_t maxUnits, std::u16string* text) {
    text->clear();
    // Testing at < size first keeps size - at from wrapping when the offset lies beyond the block.
    // A single odd byte at the end is not read.
    for (size_t at = offset; at < size && size - at >= 2; at += 2) {
        const char16_t c = static_cast<char16_t>(GetLe16(block + at));
        if (c == 0) return true;
        if (text->size() == maxUnits) return true; // long texts end at the limit
        text->push_back(c);
    }
    return false;
}

// Asks the enumerator once more for the object being placed, with its data: the block (from the
// private heap) or null. `extra` receives a record's number of properties.
uint8_t* RequestData(Build& b, uint32_t* extra) {
    // A copy, so that reading the object a second time doesn't move the main loop's cursor.
    intptr_t cursor = b.cursorBefore;
    uint8_t* data = nullptr;
    const int result = b.params.enumerator(nullptr, nullptr, nullptr, 0, extra, &data, &cursor, &b.context);
    // Results from TREE_ENUM_GIVE_UP to TREE_ENUM_END mean there is no data to use; a block handed
    // out all the same is freed here. Otherwise the caller owns the block and must pass it to
    // FreeBlock.
    if (result >= TREE_ENUM_GIVE_UP && result <= TREE_ENUM_END) {
        FreeBlock(data);
        return nullptr;
    }
    return data;
}

TreeItemInfo* NewItem(DifferenceTree* tree, TreeItemInfo* parent, std::u16string_view text, uint32_t category,
                      uint32_t itemFlags, bool expandable) {
    // The address of the new element is kept in children, index, root and the parent links, so
    // tree->items must be a container that doesn't move its elements when it grows.
    TreeItemInfo& info = tree->items.emplace_back();
    info.text.assign(text);
    info.category = category;
    info.itemFlags = itemFlags;
    info.depth = parent ? parent->depth + 1 : 0;
    info.noChildren = !expandable;
    info.parent = parent;
    if (parent) {
        parent->children.push_back(&info);
        // Indexed under the text as it is now. SumMarks may later append a sign to the text, after
        // which AddChildItem no longer finds the item by its plain name.
        tree->index.emplace(ChildKey(parent, text), &info);
    } else if (!tree->root) {
        tree->root = &info;
    }
    return &info;
}

TreeItemInfo* CreateCategory(Build& b, uint32_t code) {
    const uint32_t mask = b.params.categoryMask;
    TreeStringId text = TS_OTHER;
    bool expandable = true, repeats = false;
    switch (code) {
    case CAT_OTHER:
        expandable = mask & TREE_EXPAND_OTHER;
        break;
    case CAT_REGISTRY:
        text = TS_REGISTRY, expandable = mask & TREE_EXPAND_REGISTRY;
        break;
    case CAT_DATABASES:
        text = b.params.detailed ? TS_DATABASES : TS_OUTLOOK_DATA;
        expandable = mask & TREE_EXPAND_DATABASES;
        break;
    case CAT_FILES:
        text = TS_FILES, expandable = mask & TREE_EXPAND_FILES;
        break;
    case CAT_APPLICATIONS:
        // Applications and documents show objects that are also placed in other categories.
        // ITEM_REPEATS makes SumMarks leave them out of the root's totals, so that an object isn't
        // counted twice.
        text = TS_APPLICATIONS, repeats = true;
        break;
    case CAT_DOCUMENTS:
        text = TS_DOCUMENTS, repeats = true;
        break;
    default:
        return nullptr;
    }
    return NewItem(b.tree, b.tree->root, b.texts[text], code, ITEM_SUMMARY | (repeats ? ITEM_REPEATS : 0), expandable);
}

TreeItemInfo* GetCategory(Build& b, uint32_t code) {
    // Categories are found by code, not by text, so this still works after SumMarks and with any
    // set of texts.
    for (TreeItemInfo* child : b.tree->root->children)
        if (child->category == code) return child;
    return CreateCategory(b, code);
}

const KnownDatabase* FindKnownDatabase(const Build& b, std::u16string_view name) {
    for (const KnownDatabase& known : kKnownDatabases)
        if (EqualNoCase(name, b.texts[known.name])) return &known;
    return nullptr;
}

// The part of a file name inside the documents folder ("Letters\a.doc" for
// "\My Documents\Letters\a.doc"), or false when the name lies elsewhere.
bool DocumentPart(const Build& b, std::u16string_view name, std::u16string_view* part) {
    // The folder text to compare with, such as "My Documents\", has no leading backslash.
    if (!name.empty() && name[0] == u'\\') name.remove_prefix(1);
    const std::u16string_view folder = b.texts[TS_DOCUMENTS_FOLDER];
    const size_t slash = name.find(u'\\');
    const std::u16string_view first = slash == std::u16string_view::npos ? name : name.substr(0, slash + 1);
    if (first.size() > folder.size() || !EqualNoCase(first, folder.substr(0, first.size()))) return false;
    *part = slash == std::u16string_view::npos ? std::u16string_view() : name.substr(slash + 1);
    return true;
}

TreeItemInfo* PlaceDatabase(Build& b, std::u16string_view name, uint32_t flags) {
    DifferenceTree* tree = b.tree;
    const KnownDatabase* known = FindKnownDatabase(b, name);
    if (!b.params.detailed) {
        if (known)
            return AddChildItem(tree, GetCategory(b, CAT_DATABASES), b.texts[known->shownAs], CAT_DATABASES,
                                flags | ITEM_SUMMARY, true);
        return AddChildItem(tree, GetCategory(b, CAT_OTHER), name, CAT_OTHER, flags, true);
    }
    TreeItemInfo* databases = GetCategory(b, CAT_DATABASES);
    // The group takes over the database's marks but is itself not counted, or one changed database
    // would add two to the totals: once for itself and once for its group.
    const uint32_t groupFlags = flags | ITEM_SUMMARY | ITEM_NOT_COUNTED;
    if (known) {
        TreeItemInfo* group =
            AddChildItem(tree, databases, b.texts[TS_OUTLOOK_DATA], CAT_DATABASES, groupFlags, true);
        return AddChildItem(tree, group, b.texts[known->shownAs], CAT_DATABASES, flags | ITEM_SUMMARY, true);
    }
    TreeItemInfo* group = AddChildItem(tree, databases, b.texts[TS_OTHER_DATABASES], CAT_DATABASES,
                                       groupFlags, b.params.categoryMask & TREE_EXPAND_OTHER_DATABASES);
    return AddChildItem(tree, group, name, CAT_DATABASES, flags | ITEM_SUMMARY, false);
}

// The title property's text in a record's stored properties (16 bytes each, a string as its offset
// from the block's start); false when the property is missing or its text lies outside the block.
bool RecordTitle(const uint8_t* block, size_t size, uint32_t count, uint32_t propid, std::u16string* title) {
    // The first property with this identifier decides. Property 2, for example, starts at byte 32,
    // with its identifier at 32 and its text offset at 40. A count larger than the block can hold
    // ends in false at the first property that doesn't fit.
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(i) * kPropertySize;
        if (at >= size || size - at < kPropertySize) return false;
        if (GetLe32(block + at) != propid) continue;
        return TextInBlock(block, size, GetLe32(block + at + 8), SIZE_MAX, title);
    }
    return false;
}

// A record's item: its own, even beside another record of the same title; the same record met
// again (deleted and added) is the same item.
TreeItemInfo* AddRecordItem(Build& b, TreeItemInfo* database, std::u16string_view text, uint32_t flags, uint32_t dwOID) {
    // The null is a placeholder, replaced below before anything reads it. New items go straight to
    // NewItem because AddChildItem would merge two records that share a title.
    const auto [at, added] = b.records.try_emplace({database, dwOID}, nullptr);
    if (!added) {
        at->second->itemFlags |= flags;
        return at->second;
    }
    return at->second = NewItem(b.tree, database, text, database->category, flags, true);
}

void PlaceRecord(Build& b, std::u16string_view name, uint32_t flags, uint32_t dwOID) {
    // Flags of 0: a changed record puts no mark on its database, whose item is created here if the
    // database itself hasn't been met.
    TreeItemInfo* database = PlaceDatabase(b, name, 0);
    if (!database) return;
    if (const KnownDatabase* known = FindKnownDatabase(b, name)) {
        uint32_t count = 0;
        if (uint8_t* data = RequestData(b, &count)) {
            std::u16string title;
            // The identifier has the property in its high half and the type in its low half:
            // 0x4013 with type 31 (0x1F) gives 0x4013001F.
            const uint32_t propid = static_cast<uint32_t>(known->titleProperty) << 16 | kStringType;
            const bool found = RecordTitle(data, BlockSize(data), count, propid, &title);
            FreeBlock(data);
            if (found) {
                if (title.empty()) title = b.texts[known->emptyTitle];
                if (TreeItemInfo* item = AddRecordItem(b, database, title, flags, dwOID)) return Note(b, item);
            }
        }
    }
    Note(b, AddRecordItem(b, database, Decimal(dwOID), flags, dwOID));
}

// Keeps what a registry entry under Software\Apps\NAME says about the application NAME.
void NoteApplication(Build& b, std::u16string_view keyPath, const std::u16string_view* valueName,
                     uint32_t mark) {
    if (!keyPath.empty() && keyPath[0] == u'\\') keyPath.remove_prefix(1);
    // The length test comes first, so the index after it is in range. The backslash must follow
    // directly: "Software\Apps\Vendor Notes\Sub" names the application "Vendor Notes", while
    // "Software\AppsOld\X" is passed over.
    if (keyPath.size() <= kAppsKey.size() || keyPath[kAppsKey.size()] != u'\\' ||
        !EqualNoCase(keyPath.substr(0, kAppsKey.size()), kAppsKey))
        return;
    const std::u16string_view rest = keyPath.substr(kAppsKey.size() + 1);
    const std::u16string_view keyName = rest.substr(0, rest.find(u'\\'));
    if (keyName.empty()) return;
    const auto [at, added] = b.appIndex.try_emplace(Folded(keyName), b.apps.size());
    if (added) b.apps.push_back(AppRecord{std::u16string(keyName)});
    // Taken after the push_back above, which may move the records and would leave an earlier
    // reference dangling.
    AppRecord& app = b.apps[at->second];
    app.itemFlags |= mark | ITEM_OBJECT;
    app.entries.push_back(b.cursorBefore);
    if (!valueName) return;
    if (EqualNoCase(*valueName, u"InstlDir")) {
        if (uint8_t* data = RequestData(b, nullptr)) {
            std::u16string folder;
            // The result is ignored on purpose of the flow: a text without a terminator still
            // yields the characters that were read, up to 259.
            TextInBlock(data, BlockSize(data), 0, kFolderChars, &folder);
            FreeBlock(data);
            // AddApplications takes the text after the last backslash as the product and adds its
            // own backslash to match files, so the stored folder must not end in one.
            if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
            app.installFolder = std::move(folder);
        }
    } else if (EqualNoCase(*valueName, u"Instl")) {
        app.installed = true;
    }
}

void PlaceRegistry(Build& b, std::u16string_view name, uint32_t kind, uint32_t mark, uint32_t root) {
    if (root < kFirstRoot || root > kLastRoot) return;
    const uint32_t flags = mark | ITEM_OBJECT;
    std::u16string_view keyPath = name, valueName;
    const bool isValue = kind == OBJ_REG_VALUE && SplitRegValueName(name, &keyPath, &valueName);
    DifferenceTree* tree = b.tree;
    if (b.params.detailed) {
        TreeItemInfo* rootItem = AddChildItem(tree, GetCategory(b, CAT_REGISTRY),
                                              kRootNames[root - kFirstRoot], CAT_REGISTRY, 0, true);
        // A key, or a value with an empty name, marks the key's own item. A named value marks a
        // child of the key, and the keys on the way get no flags, so they aren't counted as
        // changed.
        if (rootItem && valueName.empty()) {
            Note(b, AddPath(tree, rootItem, keyPath, flags));
        } else if (rootItem) {
            if (TreeItemInfo* key = AddPath(tree, rootItem, keyPath, 0))
                Note(b, AddChildItem(tree, key, valueName, key->category, flags, true));
        }
    }
    NoteApplication(b, keyPath, isValue ? &valueName : nullptr, mark);
    // Without details a changed key has no item of its own; it shows up at most through its
    // application.
    if (!b.params.detailed && isValue)
        Note(b, AddChildItem(tree, GetCategory(b, CAT_OTHER), name, CAT_OTHER, flags, true));
}

void PlaceObject(Build& b, std::u16string_view name, uint32_t kind, uint32_t mark, uint32_t extra) {
    const uint32_t flags = mark | ITEM_OBJECT;
    DifferenceTree* tree = b.tree;
    switch (kind) {
    case 0:
        if (!b.params.detailed)
            Note(b, AddChildItem(tree, GetCategory(b, CAT_OTHER), name, CAT_OTHER, flags, true));
        break;
    case OBJ_REG_VALUE:
    case OBJ_REG_KEY:
        PlaceRegistry(b, name, kind, mark, extra);
        break;
    case OBJ_DATABASE:
        Note(b, PlaceDatabase(b, name, flags));
        break;
    case OBJ_RECORD:
        PlaceRecord(b, name, flags, extra);
        break;
    case OBJ_FILE:
        // The name is copied because it points into BuildTreeModel's buffer, which the next object
        // overwrites. Files are kept in both modes, since the folders they may belong to are fully
        // known only after the loop.
        b.files.push_back({std::u16string(name), b.cursorBefore});
        if (b.params.detailed) {
            Note(b, AddPath(tree, GetCategory(b, CAT_FILES), name, flags));
        } else {
            std::u16string_view document;
            if (DocumentPart(b, name, &document))
                Note(b, AddPath(tree, GetCategory(b, CAT_DOCUMENTS), document, flags));
            Note(b, AddChildItem(tree, GetCategory(b, CAT_OTHER), name, CAT_OTHER, flags, true));
        }
        break;
    default:
        break; // session titles and anything unknown are not shown
    }
}

// The installed applications, newest first: "Vendor " holding "Notes" when the install folder's
// last component names the product inside the key name, else the key name; the folder below.
void AddApplications(Build& b) {
    DifferenceTree* tree = b.tree;
    for (auto app = b.apps.rbegin(); app != b.apps.rend(); ++app) {
        if (!app->installed) continue;
        if (!app->installFolder.empty()) {
            const size_t slash = app->installFolder.rfind(u'\\');
            const std::u16string_view product =
                std::u16string_view(app->installFolder).substr(slash == std::u16string::npos ? 0 : slash + 1);
            // With the key name "Vendor Notes" and the folder "\Program Files\Notes", the product
            // "Notes" is found at 7, giving "Vendor " and "Notes". Found at 0, it leaves the
            // vendor part empty and the whole key name is used below.
            const size_t at = app->keyName.find(product);
            if (at != std::u16string::npos) {
                app->vendorPart = app->keyName.substr(0, at);
                app->productPart = app->keyName.substr(at);
            }
        }
        TreeItemInfo* applications = GetCategory(b, CAT_APPLICATIONS);
        TreeItemInfo* item = nullptr;
        if (!app->vendorPart.empty()) {
            // Products of one vendor share this item. It carries their marks but isn't counted, so
            // each application counts once, through its product item.
            item =
                AddPath(tree, applications, app->vendorPart, app->itemFlags | ITEM_NOT_COUNTED | ITEM_OBJECT);
            if (item && !app->productPart.empty())
                item = AddChildItem(tree, item, app->productPart, item->category, app->itemFlags, true);
        } else {
            item = AddPath(tree, applications, app->keyName, app->itemFlags | ITEM_OBJECT);
        }
        if (item && item != applications && !app->installFolder.empty())
            AddChildItem(tree, item, u"InstallDir=\"" + app->installFolder + u"\"", item->category,
                         app->itemFlags | ITEM_NOT_COUNTED, true);
        if (!item || item == applications) continue;
        // The application is its registry items and the files in its folder.
        item->entries.insert(item->entries.end(), app->entries.begin(), app->entries.end());
        if (app->installFolder.empty()) continue;
        // The added backslash keeps files of "\Program Files\Notes2" out of "\Program
        // Files\Notes". The folder's own entry has no such backslash and is matched by the second
        // comparison.
        const std::u16string folder = app->installFolder + u"\\";
        for (const SeenFile& file : b.files)
            if (EqualNoCase(std::u16string_view(file.name).substr(0, folder.size()), folder) ||
                EqualNoCase(file.name, app->installFolder))
                item->entries.push_back(file.entry);
    }
}

// Folders before files at every level; items of one kind keep their order.
void SortFolderFirst(TreeItemInfo* item) {
    // An item counts as a folder when it has children, so a folder shown without contents stays
    // among the files.
    std::stable_sort(item->children.begin(), item->children.end(),
                     [](const TreeItemInfo* a, const TreeItemInfo* b) {
                         return !a->children.empty() && b->children.empty();
                     });
    for (TreeItemInfo* child : item->children)
        SortFolderFirst(child);
}

} // namespace

// The first five texts are compared with object names (FindKnownDatabase, DocumentPart), so
// changing them changes where objects are placed; the others are for display. The table is built
// at the first call and lives until the program ends, so a build can hold a reference to it.
const TreeTexts& DefaultTreeTexts() {
    static const TreeTexts texts = [] {
        TreeTexts t;
        t.byId[TS_CONTACTS_DB] = u"Contacts Database";
        t.byId[TS_TASKS_DB] = u"Tasks Database";
        t.byId[TS_APPOINTMENTS_DB] = u"Appointments Database";
        t.byId[TS_MAIL_DB] = u"\\PMAILDB";
        t.byId[TS_DOCUMENTS_FOLDER] = u"My Documents\\";
        t.byId[TS_DIFFERENCES] = u"Различия";
        t.byId[TS_APPLICATIONS] = u"Приложения";
        t.byId[TS_DOCUMENTS] = u"Документы";
        t.byId[TS_DATABASES] = u"Базы данных";
        t.byId[TS_REGISTRY] = u"Реестр";
        t.byId[TS_FILES] = u"Файлы";
        t.byId[TS_OTHER] = u"Другое";
        t.byId[TS_OUTLOOK_DATA] = u"Данные Outlook";
        t.byId[TS_OTHER_DATABASES] = u"Другое";
        t.byId[TS_CONTACTS] = u"Контакты";
        t.byId[TS_TASKS] = u"Задачи";
        t.byId[TS_APPOINTMENTS] = u"Встречи";
        t.byId[TS_MAIL] = u"Почта";
        t.byId[TS_NO_SUBJECT] = u"Без темы";
        t.byId[TS_UNKNOWN] = u"Неизвестное";
        return t;
    }();
    return texts;
}

// Walks the subtree with a stack of its own instead of recursion. One object can be noted at
// several items, for example under its registry key and its application, so the cursors are sorted
// and repeats dropped: 7, 3, 7 gives 3, 7.
std::vector<intptr_t> EntriesUnder(const TreeItemInfo& item) {
    std::vector<intptr_t> out;
    std::vector<const TreeItemInfo*> pending{&item};
    while (!pending.empty()) {
        const TreeItemInfo* at = pending.back();
        pending.pop_back();
        out.insert(out.end(), at->entries.begin(), at->entries.end());
        pending.insert(pending.end(), at->children.begin(), at->children.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Flags outside markMask are ignored, and the order of the tests settles combinations: an object
// with both JF_ADD and JF_DELETE in the mask is MARK_ADDED. MARK_NONE makes BuildTreeModel leave
// the object out.
uint32_t MarkFromFlags(uint32_t flags, uint32_t markMask) {
    const uint32_t marked = flags & markMask;
    if (marked & JF_ADD) return MARK_ADDED;
    if (marked & JF_DELETE) return MARK_DELETED;
    if (marked & JF_CHANGED) return MARK_BOTH;
    return MARK_NONE;
}

TreeItemInfo* AddChildItem(DifferenceTree* tree, TreeItemInfo* parent, std::u16string_view text,
                           uint32_t category, uint32_t itemFlags, bool expandable) {
    if (parent) {
        const auto [first, last] = tree->index.equal_range(ChildKey(parent, text));
        for (auto it = first; it != last; ++it) {
            TreeItemInfo* child = it->second;
            if (child->parent == parent && EqualNoCase(child->text, text)) {
                // Meeting a child again merges the flags; its spelling, category and expandable
                // state stay as first set.
                child->itemFlags |= itemFlags;
                return child;
            }
        }
    }
    return NewItem(tree, parent, text, category, itemFlags, expandable);
}

TreeItemInfo* AddPath(DifferenceTree* tree, TreeItemInfo* parent, std::u16string_view path,
                      uint32_t itemFlags) {
    TreeItemInfo* item = parent;
    bool added = false;
    for (size_t start = 0;;) {
        const size_t end = path.find(u'\\', start);
        const bool last = end == std::u16string_view::npos;
        const std::u16string_view component =
            path.substr(start, last ? std::u16string_view::npos : end - start);
        if (!component.empty()) {
            if (!item) return nullptr;
            // The last component alone gets the flags; folders on the way are created, or reused,
            // without a mark.
            item = AddChildItem(tree, item, component, item->category, last ? itemFlags : 0, true);
            added = true;
        } else if (last && added) {
            // Reached when the path ends in a backslash: for "a\b\" the flags go to "b". A path
            // without components returns the parent unmarked.
            item->itemFlags |= itemFlags;
        }
        if (last) return item;
        start = end + 1;
    }
}

void SumMarks(TreeItemInfo* item, uint32_t options) {
    int plus = 0, minus = 0, both = 0;
    for (TreeItemInfo* child : item->children) {
        SumMarks(child, options);
        // The child has its own counts by now, but they don't go up to this item.
        if (child->itemFlags & ITEM_REPEATS) continue;
        plus += child->plusCount;
        minus += child->minusCount;
        both += child->bothCount;
        // The counts from below were already added; this skips the child itself. A vendor item
        // over one added product thus passes on 1, not 2.
        if (child->itemFlags & ITEM_NOT_COUNTED) continue;
        switch (MarkOfItem(*child)) {
        case MARK_ADDED:
            ++plus;
            break;
        case MARK_DELETED:
            ++minus;
            break;
        case MARK_BOTH:
            ++both;
            break;
        default:
            break;
        }
    }
    item->plusCount = plus;
    item->minusCount = minus;
    item->bothCount = both;
    if (item->itemFlags & ITEM_SUMMARY) {
        item->showCounts = 1;
    } else if ((options & TREE_MARK_SUFFIX) && (item->itemFlags & ITEM_OBJECT) && MarkOfItem(*item)) {
        // Indexed by the mark, so the order of the signs must follow the MARK_ values. The sign is
        // appended to the text itself, so a second SumMarks over the same tree would append it
        // again.
        static constexpr char16_t kSigns[] = {0, u'+', u'-', u'\u00B1'};
        item->text += u" (";
        item->text += kSigns[MarkOfItem(*item)];
        item->text += u')';
    }
}

int BuildTreeModel(const TreeBuildParams& params, DifferenceTree* tree) {
    tree->items.clear();
    tree->index.clear();
    tree->root = nullptr;
    if (!params.enumerator) return 0;
    Build b{params, params.texts ? *params.texts : DefaultTreeTexts(), tree};

    const bool titled = params.title && params.title[0];
    NewItem(tree, nullptr, titled ? std::u16string_view(params.title) : b.texts[TS_DIFFERENCES], 0,
            ITEM_SUMMARY, true);
    // Creating the categories up front fixes their order on screen and shows them even when they
    // stay empty.
    const uint32_t detailedOrder[] = {CAT_APPLICATIONS, CAT_DATABASES, CAT_REGISTRY, CAT_FILES};
    const uint32_t simpleOrder[] = {CAT_APPLICATIONS, CAT_DOCUMENTS, CAT_DATABASES, CAT_OTHER};
    for (uint32_t code : params.detailed ? detailedOrder : simpleOrder)
        CreateCategory(b, code);

    char16_t name[kNameChars];
    intptr_t cursor = kTreeCursorStart;
    for (;;) {
        uint32_t kind = 0, flags = 0, extra = 0;
        name[0] = 0;
        b.cursorBefore = cursor;
        const int result =
            params.enumerator(&kind, &flags, name, kNameChars, &extra, nullptr, &cursor, &b.context);
        if (result == TREE_ENUM_GIVE_UP) {
            // The build is abandoned: let the enumerator release what it holds (an open storage file).
            if (b.context != 0) {
                intptr_t end = kTreeCursorEnd;
                params.enumerator(nullptr, nullptr, nullptr, 0, nullptr, nullptr, &end, &b.context);
            }
            // The tree keeps the items placed so far, without applications or counts; the 0 tells
            // the caller that it isn't complete.
            return 0;
        }
        if (result == TREE_ENUM_SKIP) continue;
        if (result == TREE_ENUM_END || result == TREE_ENUM_END_TOO) break;
        // The view made below finds its length by looking for the terminator, so the buffer must
        // have one whatever the enumerator wrote.
        name[kNameChars - 1] = 0;
        const uint32_t mark = MarkFromFlags(flags, params.markMask);
        if (mark) PlaceObject(b, std::u16string_view(name), kind, mark, extra);
    }

    // Has to wait for the whole list, because an application's folder, its Instl value and its
    // files may come in any order. SumMarks follows, since it counts these items too and changes
    // the texts that lookups depend on.
    AddApplications(b);
    SumMarks(tree->root, params.options);
    // Nothing counted means that the root is shown as having nothing to expand, although its
    // category items exist.
    if (tree->root->plusCount == 0 && tree->root->minusCount == 0 && tree->root->bothCount == 0)
        tree->root->noChildren = true;
    if (params.detailed) SortFolderFirst(GetCategory(b, CAT_FILES));
    return 1;
}

} // namespace kv
