// The differences tree's item model: the objects of a difference list grouped the way a person
// thinks of a handheld (applications, documents, Outlook data, databases, registry, files, the rest),
// each marked by what happened to it, with the marks of every item's descendants summed.
//
// A build reads the objects one at a time through a TreeEnumerator (EnumDifferences of the engine is
// the one over DiffList) and places each under the root's categories:
//
//   simple view                         detailed view
//   Приложения  vendor / product        Приложения  vendor / product
//   Документы   below "My Documents"    Базы данных Данные Outlook / Контакты / titles
//   Данные Outlook  Контакты / titles               Другое / unlisted database / records
//   Другое      files, values, the rest Реестр      HKLM / key path / value name
//                                       Файлы       folders (first) / files
//
// The model is plain data owned by one DifferenceTree; the tree window shows it item by item and
// keeps each shown item's TreeItemInfo in the item. Nothing here is shared between builds, so two
// builds may run on two threads at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/journal_entry.h"

namespace kv {

// Build options.
inline constexpr uint32_t TREE_COLOURS = 0x1;     // items drawn in the colours of their marks
inline constexpr uint32_t TREE_COUNTS = 0x2;      // the three counts drawn after summary items
inline constexpr uint32_t TREE_MARK_SUFFIX = 0x4; // object items get " (+)", " (-)" or " (±)"
inline constexpr uint32_t TREE_BOLD = 0x8;        // items whose mark is bold in the style table are bold

// itemFlags bits. The low two bits are the mark (several objects on one item OR their marks together).
inline constexpr uint32_t ITEM_MARK = 0x03;
inline constexpr uint32_t MARK_NONE = 0;
inline constexpr uint32_t MARK_ADDED = 1;
inline constexpr uint32_t MARK_DELETED = 2;
inline constexpr uint32_t MARK_BOTH = 3;
inline constexpr uint32_t ITEM_OBJECT = 0x04;      // stands for an object of the list or an application
inline constexpr uint32_t ITEM_SUMMARY = 0x08;     // root, category or grouping item: shows its counts
inline constexpr uint32_t ITEM_NOT_COUNTED = 0x10; // not counted in its ancestors (its descendants are)
// A second view of objects another category shows and counts (the documents among the files, the
// applications among the registry's entries): counted here, neither it nor its descendants above it.
inline constexpr uint32_t ITEM_REPEATS = 0x20;

// Category codes of the root's children.
inline constexpr uint32_t CAT_OTHER = 0;
inline constexpr uint32_t CAT_REGISTRY = 2;
inline constexpr uint32_t CAT_DATABASES = 4;
inline constexpr uint32_t CAT_FILES = 16;
inline constexpr uint32_t CAT_APPLICATIONS = 64;
inline constexpr uint32_t CAT_DOCUMENTS = 128;

// Category mask bits: which categories can be expanded. Applications and documents always can.
inline constexpr uint32_t TREE_EXPAND_REGISTRY = 0x00000002;
inline constexpr uint32_t TREE_EXPAND_DATABASES = 0x00000004;
inline constexpr uint32_t TREE_EXPAND_FILES = 0x00000010;
inline constexpr uint32_t TREE_EXPAND_OTHER_DATABASES = 0x40000000; // "Другое" under "Базы данных"
inline constexpr uint32_t TREE_EXPAND_OTHER = 0x80000000;

// What the restore page asks for: every option; registry, databases, files and unlisted databases
// expandable, "Другое" not; objects marked JF_ADD or JF_DELETE.
inline constexpr uint32_t kRestoreTreeOptions = TREE_COLOURS | TREE_COUNTS | TREE_MARK_SUFFIX | TREE_BOLD;
inline constexpr uint32_t kRestoreTreeCategoryMask =
    TREE_EXPAND_REGISTRY | TREE_EXPAND_DATABASES | TREE_EXPAND_FILES | TREE_EXPAND_OTHER_DATABASES;
inline constexpr uint32_t kRestoreTreeMarkMask = JF_ADD | JF_DELETE;

// The reader of a difference list, one object per call:
//   kind, flags, name (at most nameChars - 1 units, zero-terminated), extra (registry root key; a
//   record's dwOID, or its number of properties when data is asked for), data (null, or the address
//   of a buffer pointer: the object's data is delivered into *data, allocated from EngineHeap() when
//   *data is null), cursor (-1 before the first object; moved on by each call), context (0 at the
//   start; the enumerator's own, released when it reports the end).
// Every out argument may be null. Results: 0 (or any value >= 0) an object; -1 or -2 the end; -3 this
// object can't be read; -4 give up.
using TreeEnumerator = int (*)(uint32_t* kind, uint32_t* flags, char16_t* name, uint32_t nameChars,
                               uint32_t* extra, uint8_t** data, intptr_t* cursor, uintptr_t* context);
inline constexpr int TREE_ENUM_END = -1;
inline constexpr int TREE_ENUM_END_TOO = -2;
inline constexpr int TREE_ENUM_SKIP = -3;
inline constexpr int TREE_ENUM_GIVE_UP = -4;
inline constexpr intptr_t kTreeCursorStart = -1;
inline constexpr intptr_t kTreeCursorEnd = 0; // asking at the end makes the enumerator release its context

// The texts the tree shows, by their string-table ids. The window loads them from the program's
// string table; DefaultTreeTexts() holds the same texts for builds without resources.
enum TreeStringId : int {
    TS_CONTACTS_DB = 11,      // "Contacts Database"
    TS_TASKS_DB = 12,         // "Tasks Database"
    TS_APPOINTMENTS_DB = 13,  // "Appointments Database"
    TS_MAIL_DB = 14,          // "\PMAILDB"
    TS_DOCUMENTS_FOLDER = 19, // "My Documents\"
    TS_DIFFERENCES = 21,
    TS_APPLICATIONS = 22,
    TS_DOCUMENTS = 23,
    TS_DATABASES = 24,
    TS_REGISTRY = 25,
    TS_FILES = 26,
    TS_OTHER = 27,
    TS_OUTLOOK_DATA = 28,
    TS_OTHER_DATABASES = 29,
    TS_CONTACTS = 30,
    TS_TASKS = 31,
    TS_APPOINTMENTS = 32,
    TS_MAIL = 33,
    TS_NO_SUBJECT = 34,
    TS_UNKNOWN = 35,
    TS_COUNT = 36,
};
struct TreeTexts {
    std::u16string byId[TS_COUNT];
    const std::u16string& operator[](TreeStringId id) const { return byId[id]; }
};
const TreeTexts& DefaultTreeTexts();

struct TreeItemInfo {
    uintptr_t item = 0; // the shown item (the window fills it in)
    std::u16string text;
    int showCounts = 0; // 1: the counts are drawn after the text
    uint32_t itemFlags = 0;
    uint32_t category = 0;
    int depth = 0; // 0 the root, 1 a category
    int plusCount = 0, minusCount = 0, bothCount = 0;
    bool noChildren = false; // shown without an expand button (its children are counted, never shown)
    TreeItemInfo* parent = nullptr;
    std::vector<TreeItemInfo*> children;
    // The objects the item stands for: where the enumerator read each (the cursor before the read).
    std::vector<intptr_t> entries;
};

inline uint32_t MarkOfItem(const TreeItemInfo& info) {
    return info.itemFlags & ITEM_MARK;
}

struct DifferenceTree {
    std::deque<TreeItemInfo> items; // stable addresses; items[0] is the root once there is one
    TreeItemInfo* root = nullptr;
    // Children by (parent, text folded to upper case): the lookup of AddChildItem.
    std::unordered_multimap<uint64_t, TreeItemInfo*> index;
};

struct TreeBuildParams {
    TreeEnumerator enumerator = nullptr;
    uint32_t options = 0;
    uint32_t categoryMask = 0;
    uint32_t markMask = 0;
    bool detailed = false;            // the setting "AdvancedTreeView"
    const char16_t* title = nullptr;  // root text; null for "Различия"
    const TreeTexts* texts = nullptr; // null for DefaultTreeTexts()
};

// Builds `*tree` afresh from the enumerator: root and categories, every marked object placed, the
// applications, the counts summed (with the mark suffixes), files sorted folder-first in the detailed
// view. 1 when built; 0 when there is no enumerator or it gave up (-4), in which case the tree holds
// what was placed so far, neither counted nor sorted, and the enumerator has been asked to release
// its context.
int BuildTreeModel(const TreeBuildParams& params, DifferenceTree* tree);

// The objects of an item and of everything under it, each once: what putting back "only this" means.
std::vector<intptr_t> EntriesUnder(const TreeItemInfo& item);

// The mark of an object by the flags the mask lets through: JF_ADD added, else JF_DELETE deleted, else
// JF_CHANGED both, else none.
uint32_t MarkFromFlags(uint32_t flags, uint32_t markMask);

// The child of `parent` whose text equals `text` without regard to case, with `itemFlags` ORed in; or
// a new last child. A null parent makes a new root.
TreeItemInfo* AddChildItem(DifferenceTree* tree, TreeItemInfo* parent, std::u16string_view text,
                           uint32_t category, uint32_t itemFlags, bool expandable);
// Every non-empty component of a backslash path as a chain of children; the last component (or, for
// a path ending in "\", the last one added) gets `itemFlags`. Returns the last item, or `parent` for
// a path without components.
TreeItemInfo* AddPath(DifferenceTree* tree, TreeItemInfo* parent, std::u16string_view path,
                      uint32_t itemFlags);

// Sums the marks of every item's descendants depth first, turns on the counts of summary items and,
// with TREE_MARK_SUFFIX, writes the mark after the text of marked object items.
void SumMarks(TreeItemInfo* item, uint32_t options);

} // namespace kv
