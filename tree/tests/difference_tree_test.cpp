// The grouping of difference lists into the differences tree, with a scripted enumerator, and once on
// a real device through EnumDifferences.
#include <gtest/gtest.h>

#include <kv/platform.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/tests/engine_fixture.h"
#include "model/journal_entry.h"
#include "scan/difference.h"
#include "tree/difference_tree.h"

namespace {

using namespace kv;

// The three registry roots that the trees show by name. The placement table also uses 0x80000004,
// which is none of them, to check that values under another root are left out.
constexpr uint32_t HKCR = 0x80000000, HKCU = 0x80000001, HKLM = 0x80000002;
constexpr uint16_t ADD = JF_ADD, DEL = JF_DELETE;
constexpr char16_t FF = u'\u00FF';

// One object the scripted enumerator delivers; `result` other than 0 makes it deliver that result
// instead (for -3 and -4).
struct Obj {
    // The builders below fill the members by position, so their order matters: kind, flags, name,
    // extra.
    uint32_t kind = 0;
    uint16_t flags = 0;
    // What it holds depends on the kind: a file path, a registry key path, a key path and value
    // name joined by FF, or a database name. A record carries the name of its database here, not a
    // name of its own.
    std::u16string name;
    // The registry root for keys and values, the dwOID for records, 0 for the rest. A record
    // delivered with its data reports `properties` in its place.
    uint32_t extra = 0;
    std::vector<uint8_t> data; // delivered on a data request; empty: the data can't be had
    uint32_t properties = 0;   // a record's number of properties, with its data
    // Any value but 0 is returned before an out argument is written, so the other members of such
    // an object don't reach the builder.
    int result = 0;
};

// The scripted enumerator: the cursor is the index of the next object plus one.
struct Script {
    std::vector<Obj> objects;
    // Counts the requests as they arrive, including those answered with TREE_ENUM_SKIP because the
    // object has no data.
    int dataRequests = 0;
    // Stays 0 when the list runs out by itself: Scripted has then cleared the context already. It
    // rises when the caller stops early and asks once more at kTreeCursorEnd.
    int released = 0; // calls at the end that released the context
};
// TreeEnumerator is a plain function pointer without an argument for the test's own state, so
// Scripted finds its objects here. BuildFrom sets it for the length of one build; with null here
// Scripted can't be called past the start.
Script* script = nullptr;

// Keeps the contract of TreeEnumerator over script->objects. The cursor runs -1, 2, 3 and so on as
// seen by the caller before each read: the start marker is turned into 1 first, then moved on.
// Thus object 0 is read at -1, object 1 at 2 and object 4 at 5. ItemsKnowTheirObjects relies on
// these positions.
int Scripted(uint32_t* kind, uint32_t* flags, char16_t* name, uint32_t nameChars, uint32_t* extra,
             uint8_t** data, intptr_t* cursor, uintptr_t* context) {
    if (*cursor == kTreeCursorEnd) {
        // The context is 1 while an enumeration is under way. Testing it makes a second call at
        // the end harmless to the count.
        if (*context) ++script->released;
        *context = 0;
        return TREE_ENUM_END;
    }
    if (*cursor == kTreeCursorStart) {
        *context = 1;
        *cursor = 1;
    }
    const size_t at = static_cast<size_t>(*cursor - 1);
    // Past the last object the context is dropped here and the cursor set to the end value, which
    // is 0 and therefore can't be mistaken for the position of an object.
    if (at >= script->objects.size()) {
        *context = 0;
        *cursor = kTreeCursorEnd;
        return TREE_ENUM_END;
    }
    // Moved on before `result` is looked at: an object reported as TREE_ENUM_SKIP must not be
    // delivered again, or a builder that goes on after -3 would loop on it.
    ++*cursor;
    const Obj& o = script->objects[at];
    if (o.result) return o.result;
    if (kind) *kind = o.kind;
    if (flags) *flags = o.flags;
    if (name && nameChars) {
        // Cuts the name to nameChars - 1 units, which leaves room for the terminator written
        // below. With nameChars 0 the subtraction would wrap, hence the test above.
        const size_t n = std::min<size_t>(nameChars - 1, o.name.size());
        std::copy(o.name.begin(), o.name.begin() + n, name);
        name[n] = 0;
    }
    // Written before the data is looked for, so a record whose data can't be had has still
    // reported its dwOID.
    if (extra) *extra = o.extra;
    if (data) {
        // Counted ahead of the check for empty data, so that a failed request shows up too.
        ++script->dataRequests;
        if (o.data.empty()) return TREE_ENUM_SKIP;
        *data = static_cast<uint8_t*>(DevHeapAlloc(EngineHeap(), 0, o.data.size()));
        // Copies the object's bytes into a block from EngineHeap(), as the contract says for a
        // null *data. The script keeps no pointer to that block and its own bytes stay unchanged.
        std::memcpy(*data, o.data.data(), o.data.size());
        // A record's data can't be read without the number of entries in its table, so that number
        // replaces the dwOID written above. A caller that needs both has to take the dwOID from a
        // call without data.
        if (extra && o.kind == OBJ_RECORD) *extra = o.properties;
    }
    return 0;
}

// A record's stored properties: each (propid, text) a string property.
Obj Record(uint16_t flags, const std::u16string& database, uint32_t oid,
           const std::vector<std::pair<uint32_t, std::u16string>>& props) {
    // The block starts with a table of 16 bytes a property, the propid at byte 0 and the string's
    // offset at byte 8, both little-endian, and the zero-terminated strings follow. One property
    // with the text "x" gives a table of 16 bytes, offset 16, and a block of 16 + 2 + 2 = 20
    // bytes. No properties give an empty block, which Scripted reports as data that can't be had.
    Obj o{OBJ_RECORD, flags, database, oid};
    o.properties = static_cast<uint32_t>(props.size());
    o.data.resize(16 * props.size());
    for (size_t i = 0; i < props.size(); ++i) {
        // Taken before the text is appended: the string begins where the block ends now. Offsets
        // count from the start of the block, table included.
        const uint32_t offset = static_cast<uint32_t>(o.data.size());
        for (char16_t c : props[i].second)
            o.data.insert(o.data.end(), {uint8_t(c), uint8_t(c >> 8)});
        o.data.insert(o.data.end(), {0, 0});
        for (int k = 0; k < 4; ++k)
            o.data[16 * i + k] = uint8_t(props[i].first >> (8 * k));
        for (int k = 0; k < 4; ++k)
            o.data[16 * i + 8 + k] = uint8_t(offset >> (8 * k));
    }
    return o;
}
Obj Value(uint16_t flags, uint32_t root, const std::u16string& key, const std::u16string& value,
          const std::u16string& text = u"") {
    // The name joins key and value with FF; an empty `value` leaves FF as the last unit, which is
    // how the key's default value is written.
    Obj o{OBJ_REG_VALUE, flags, key + FF + value, root};
    for (char16_t c : text)
        o.data.insert(o.data.end(), {uint8_t(c), uint8_t(c >> 8)});
    // Fills up with zeros to 520 bytes, that is 260 UTF-16 units, so a text of up to 259 units is
    // terminated. A longer one would be cut and lose its terminator.
    o.data.resize(520);
    return o;
}
Obj Key(uint16_t flags, uint32_t root, const std::u16string& key) {
    return Obj{OBJ_REG_KEY, flags, key, root};
}
Obj File(uint16_t flags, const std::u16string& path) {
    return Obj{OBJ_FILE, flags, path};
}
Obj Database(uint16_t flags, const std::u16string& name) {
    return Obj{OBJ_DATABASE, flags, name};
}

// The properties that give a contact and a mail message their item text. A record that lacks its
// property is shown by its identifier, one that has it empty by a fixed text.
constexpr uint32_t kContactTitle = 0x4013001F, kMailSubject = 0x0007001F;

// A tree together with the script it was read from. The tree's items point at each other and the
// root pointer leads into its deque, so a copied Built would still point into the first one;
// BuildFrom therefore fills it in place.
struct Built {
    DifferenceTree tree;
    Script script;
    int result = 0;
};

// Runs one build over `objects` and leaves the outcome in *b. The default options include
// TREE_MARK_SUFFIX, which changes the texts of marked items to forms such as "new.txt (+)"; tests
// that look items up by bare text pass options 0.
void BuildFrom(Built* b, std::vector<Obj> objects, bool detailed, uint32_t options = kRestoreTreeOptions,
               uint32_t markMask = kRestoreTreeMarkMask, const char16_t* title = nullptr) {
    b->script.objects = std::move(objects);
    script = &b->script;
    TreeBuildParams params;
    params.enumerator = Scripted;
    params.options = options;
    params.categoryMask = kRestoreTreeCategoryMask;
    params.markMask = markMask;
    params.detailed = detailed;
    params.title = title;
    b->result = BuildTreeModel(params, &b->tree);
    // The script lives in *b, which may go out of scope before the next build, so the global
    // pointer is not left on it.
    script = nullptr;
}

// The item at `path` of texts below the root, or null.
const TreeItemInfo* Find(const DifferenceTree& tree, const std::vector<std::u16string>& path) {
    // An empty path gives the root itself. Texts are compared exactly, case and mark suffix
    // included, unlike the lookup in AddChildItem. Of several children with the same text the last
    // one is taken.
    const TreeItemInfo* item = tree.root;
    for (const std::u16string& text : path) {
        const TreeItemInfo* next = nullptr;
        for (const TreeItemInfo* child : item->children)
            if (child->text == text) next = child;
        if (!next) return nullptr;
        item = next;
    }
    return item;
}

// Every marked item as "text/text/text=mark", depth first.
void Marked(const TreeItemInfo* item, const std::u16string& prefix, std::vector<std::u16string>* out) {
    // Goes below unmarked items as well, since marks may sit deeper: an unmarked folder Data with
    // an added a.txt gives the single line "Data/a.txt=1". The item passed in is not reported
    // itself, so a mark on the root would not show.
    for (const TreeItemInfo* child : item->children) {
        const std::u16string path = prefix.empty() ? child->text : prefix + u"/" + child->text;
        if (MarkOfItem(*child))
            out->push_back(path + u"=" + std::u16string(1, char16_t(u'0' + MarkOfItem(*child))));
        Marked(child, path, out);
    }
}
std::vector<std::u16string> Marked(const DifferenceTree& tree) {
    std::vector<std::u16string> out;
    Marked(tree.root, u"", &out);
    return out;
}

// Encodes as UTF-8, for readable failure messages and for comparison with plain literals, which
// must then be UTF-8 too. U+0414 is below 0x800 and gives the two bytes 0xD0 0x94.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
            out += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
        else
            out += {char(0xE0 | c >> 12), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    }
    return out;
}
// Ends each line with "\n", the last one too, so expected literals need the final "\n"; an empty
// list gives an empty string.
std::string Narrow(const std::vector<std::u16string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += Narrow(line) + "\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Where each object lands, in both views.

struct Placement {
    const char* what;
    bool detailed;
    std::vector<Obj> objects;
    // Order and repetition count, because the lines are compared as one joined text: depth first,
    // categories in the order of the view, siblings in the order they were added.
    std::vector<std::u16string> marked; // every marked item, "path=mark"; empty: nothing shown
};

// The last component is what an application is named by. With an install folder ending in "Notes",
// a word found in the key name, it splits into the vendor "Vendor ", trailing space kept, and the
// product "Notes". With another folder, or none found in the name, it stays "Vendor Notes".
const std::u16string Apps = u"Software\\Apps\\Vendor Notes";

// One row for each rule of placement, built with options 0 so the texts carry no suffix. Marks on
// one item are ORed: in the row where InstlDir is deleted (2) and Instl added (1), the application
// gets 2 | 1 = 3 while the two registry values keep 2 and 1. Records merge by identifier and not
// by title: number 7, deleted and added, is one item with mark 3, and number 8 with the same title
// is another with mark 1.
std::vector<Placement> Placements() {
    return {
        {"simple: object of no known kind under Другое", false, {Obj{0, ADD, u"thing"}}, {u"Другое/thing=1"}},
        {"detailed: object of no known kind not shown", true, {Obj{0, ADD, u"thing"}}, {}},
        {"simple: registry key not shown", false, {Key(ADD, HKLM, u"Software\\X")}, {}},
        {"detailed: registry key under its root",
         true,
         {Key(DEL, HKLM, u"Software\\X")},
         {u"Реестр/HKLM/Software/X=2"}},
        {"simple: registry value by its stored name",
         false,
         {Value(ADD, HKCU, u"Software\\X", u"v")},
         {u"Другое/Software\\X\u00FFv=1"}},
        {"detailed: registry value below its key",
         true,
         {Value(ADD, HKCR, u"Software\\X", u"v")},
         {u"Реестр/HKCR/Software/X/v=1"}},
        {"detailed: a value's name holding the separator",
         true,
         {Value(ADD, HKCU, u"Software\\X", u"a\u00FFb")},
         {u"Реестр/HKCU/Software/X/a\u00FFb=1"}},
        {"detailed: default value marks its key",
         true,
         {Value(DEL, HKCU, u"Software\\X", u"")},
         {u"Реестр/HKCU/Software/X=2"}},
        {"both: unknown root key left out", true, {Value(ADD, 0x80000004, u"Software\\X", u"v")}, {}},
        {"simple: known database",
         false,
         {Database(DEL, u"contacts database")},
         {u"Данные Outlook/Контакты=2"}},
        {"detailed: known database",
         true,
         {Database(ADD, u"Contacts Database")},
         {u"Базы данных/Данные Outlook=1", u"Базы данных/Данные Outlook/Контакты=1"}},
        {"simple: unlisted database under Другое",
         false,
         {Database(ADD, u"Notes DB")},
         {u"Другое/Notes DB=1"}},
        {"detailed: unlisted database",
         true,
         {Database(ADD, u"Notes DB")},
         {u"Базы данных/Другое=1", u"Базы данных/Другое/Notes DB=1"}},
        {"simple: contact by its title",
         false,
         {Record(ADD, u"Contacts Database", 7, {{0x4001001F, u"x"}, {kContactTitle, u"Иванов"}})},
         {u"Данные Outlook/Контакты/Иванов=1"}},
        {"detailed: contact by its title",
         true,
         {Record(DEL, u"Contacts Database", 7, {{kContactTitle, u"Иванов"}})},
         {u"Базы данных/Данные Outlook/Контакты/Иванов=2"}},
        {"contact with an empty title",
         false,
         {Record(ADD, u"Contacts Database", 7, {{kContactTitle, u""}})},
         {u"Данные Outlook/Контакты/Неизвестное=1"}},
        {"task with an empty title",
         false,
         {Record(ADD, u"Tasks Database", 7, {{0x0037001F, u""}})},
         {u"Данные Outlook/Задачи/Неизвестное=1"}},
        {"appointment by its subject",
         true,
         {Record(ADD, u"Appointments Database", 7, {{0x0037001F, u"Встреча"}})},
         {u"Базы данных/Данные Outlook/Встречи/Встреча=1"}},
        {"mail without subject",
         false,
         {Record(ADD, u"\\PMAILDB", 7, {{kMailSubject, u""}})},
         {u"Данные Outlook/Почта/Без темы=1"}},
        {"contact without a title property: its identifier",
         false,
         {Record(ADD, u"Contacts Database", 4000000000u, {{0x4001001F, u"x"}})},
         {u"Данные Outlook/Контакты/4000000000=1"}},
        {"two contacts of one title: an item each; one record deleted and added: one item",
         false,
         {Record(DEL, u"Contacts Database", 7, {{kContactTitle, u"Иванов"}}),
          Record(ADD, u"Contacts Database", 8, {{kContactTitle, u"Иванов"}}),
          Record(ADD, u"Contacts Database", 7, {{kContactTitle, u"Иванов"}})},
         {u"Данные Outlook/Контакты/Иванов=3", u"Данные Outlook/Контакты/Иванов=1"}},
        {"simple: record of an unlisted database",
         false,
         {Record(ADD, u"Notes DB", 77, {{kContactTitle, u"t"}})},
         {u"Другое/Notes DB/77=1"}},
        {"detailed: record of an unlisted database",
         true,
         {Record(DEL, u"Notes DB", 77, {})},
         {u"Базы данных/Другое/Notes DB/77=2"}},
        {"simple: document twice, below Документы and in Другое",
         false,
         {File(ADD, u"\\My Documents\\Letters\\a.doc")},
         {u"Документы/Letters/a.doc=1", u"Другое/\\My Documents\\Letters\\a.doc=1"}},
        {"simple: the documents folder itself only in Другое",
         false,
         {File(ADD, u"\\my documents")},
         {u"Другое/\\my documents=1"}},
        {"simple: file of another folder",
         false,
         {File(DEL, u"\\Windows\\x.dll")},
         {u"Другое/\\Windows\\x.dll=2"}},
        {"detailed: files by their folders",
         true,
         {File(ADD, u"\\My Documents\\Letters\\a.doc")},
         {u"Файлы/My Documents/Letters/a.doc=1"}},
        {"detailed: a folder's path ends in a backslash", true, {File(DEL, u"\\Temp\\")}, {u"Файлы/Temp=2"}},
        {"session title not shown", false, {Obj{OBJ_TITLE, ADD, u"Title"}}, {}},
        {"an unmarked object not shown", true, {File(0x0001, u"\\a.txt")}, {}},
        {"application: vendor and product, then the folder",
         false,
         {Value(ADD, HKLM, Apps, u"Instl", u"\x01"),
          Value(ADD, HKLM, Apps, u"InstlDir", u"\\Storage Card\\Program Files\\Notes\\")},
         {u"Приложения/Vendor =1", u"Приложения/Vendor /Notes=1",
          u"Приложения/Vendor /Notes/InstallDir=\"\\Storage Card\\Program Files\\Notes\"=1",
          u"Другое/" + Apps + FF + u"Instl=1", u"Другое/" + Apps + FF + u"InstlDir=1"}},
        {"application: a folder not named in the key keeps the key name",
         true,
         {Value(DEL, HKLM, Apps, u"InstlDir", u"\\Program Files\\Other"), Value(ADD, HKLM, Apps, u"Instl")},
         {u"Приложения/Vendor Notes=3", u"Приложения/Vendor Notes/InstallDir=\"\\Program Files\\Other\"=3",
          u"Реестр/HKLM/Software/Apps/Vendor Notes/InstlDir=2",
          u"Реестр/HKLM/Software/Apps/Vendor Notes/Instl=1"}},
        {"application without Instl not listed",
         true,
         {Value(ADD, HKLM, Apps, u"Version")},
         {u"Реестр/HKLM/Software/Apps/Vendor Notes/Version=1"}},
    };
}

TEST(TreePlacement, EachObjectLandsWhereItsKindAndViewSay) {
    for (const Placement& c : Placements()) {
        SCOPED_TRACE(c.what);
        Built b;
        BuildFrom(&b, c.objects, c.detailed, 0);
        // Ends the whole test on failure, as the tree can't be relied on then; the checks below
        // let the remaining rows run.
        ASSERT_EQ(b.result, 1);
        EXPECT_EQ(Narrow(Marked(b.tree)), Narrow(c.marked));
        // Nothing shown: no expand button on the root.
        EXPECT_EQ(b.tree.root->noChildren, c.marked.empty());
    }
}

// Every item knows the objects it stands for, by where the enumerator read them; a group stands for
// everything under it, an application for its registry items and the files in its folder.
TEST(TreePlacement, ItemsKnowTheirObjects) {
    // The cases refer to these by index, so a new object belongs at the end. Index 6 lies in the
    // folder that index 5 names, which ties the file to the application; index 1 is the folder of
    // index 0 as an object of its own.
    const std::vector<Obj> objects = {
        File(DEL, u"\\Old\\sub\\f.txt"),
        File(DEL, u"\\Old\\sub\\"),
        Value(ADD, HKCU, u"Software\\X", u"v", u"new"),
        Value(DEL, HKCU, u"Software\\X", u"v", u"old"),
        Value(ADD, HKLM, Apps, u"Instl", u"\x01"),
        Value(ADD, HKLM, Apps, u"InstlDir", u"\\Program Files\\Notes\\"),
        File(ADD, u"\\Program Files\\Notes\\notes.exe"),
        File(ADD, u"\\My Documents\\a.doc"),
    };
    // The scripted enumerator's cursor before object k: the start marker, then k + 1.
    auto at = [](std::initializer_list<int> indexes) {
        std::vector<intptr_t> positions;
        // Index 0 is read at the start marker -1 and any other k at k + 1, so at({4, 5, 6}) is 5,
        // 6, 7 and at({0, 1}) is -1, 2.
        for (int k : indexes)
            positions.push_back(k == 0 ? kTreeCursorStart : k + 1);
        // EntriesUnder is compared without sorting its result, so it has to return the positions
        // in ascending order.
        std::sort(positions.begin(), positions.end());
        return positions;
    };
    // The empty path is the root. The application repeats objects 4 to 6, which the registry and
    // the files hold as well, yet the root must list them once. In the simple view the two items
    // of the document lead to the same object.
    const struct {
        bool detailed;
        std::vector<std::u16string> path;
        std::vector<intptr_t> entries;
    } cases[] = {
        {true, {u"Файлы", u"Old", u"sub", u"f.txt"}, at({0})},
        {true, {u"Файлы", u"Old"}, at({0, 1})},
        {true, {u"Реестр", u"HKCU", u"Software", u"X", u"v"}, at({2, 3})},
        {true, {u"Приложения", u"Vendor ", u"Notes"}, at({4, 5, 6})},
        {true, {u"Приложения", u"Vendor "}, at({4, 5, 6})},
        {true, {}, at({0, 1, 2, 3, 4, 5, 6, 7})},
        {false, {u"Документы", u"a.doc"}, at({7})},
        {false, {u"Другое", u"\\My Documents\\a.doc"}, at({7})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        Built b;
        BuildFrom(&b, objects, c.detailed, 0);
        const TreeItemInfo* item = Find(b.tree, c.path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(EntriesUnder(*item), c.entries);
    }
}

TEST(TreePlacement, CategoriesOfEachViewInOrder) {
    for (bool detailed : {false, true}) {
        Built b;
        // No objects at all: the categories have to be there regardless.
        BuildFrom(&b, {}, detailed);
        std::vector<std::u16string> texts;
        std::vector<bool> expandable;
        for (const TreeItemInfo* c : b.tree.root->children)
            texts.push_back(c->text), expandable.push_back(!c->noChildren);
        if (detailed) {
            EXPECT_EQ(Narrow(texts), "Приложения\nБазы данных\nРеестр\nФайлы\n");
            EXPECT_EQ(expandable, (std::vector<bool>{true, true, true, true}));
        } else {
            EXPECT_EQ(Narrow(texts), "Приложения\nДокументы\nДанные Outlook\nДругое\n");
            // "Другое" can't be expanded because kRestoreTreeCategoryMask leaves out
            // TREE_EXPAND_OTHER. Its children are still in the model, as other tests look them up.
            EXPECT_EQ(expandable, (std::vector<bool>{true, true, true, false}));
        }
        // BuildFrom passed a null title here, which selects the default root text.
        EXPECT_EQ(Narrow(b.tree.root->text), "Различия");
    }
    Built titled;
    BuildFrom(&titled, {}, false, kRestoreTreeOptions, kRestoreTreeMarkMask, u"Ошибки");
    EXPECT_EQ(Narrow(titled.tree.root->text), "Ошибки");
}

// Marks from flags and the mask; several objects on one item OR their marks.
TEST(TreeMarks, FlagsMaskAndMerging) {
    // Shows the precedence and the mask. 0x000C has both the add and the delete bit, and add wins:
    // 1, not 3. The changed bit 0x0020 gives 3 when the mask lets it through and nothing under the
    // mask 0x000C. 0x8001 has none of the three bits, so even a full mask yields no mark.
    struct Case {
        uint32_t flags, mask, mark;
    } cases[] = {{0x0004, 0x000C, 1}, {0x000C, 0x000C, 1}, {0x0008, 0x000C, 2}, {0x0020, 0x002C, 3},
                 {0x0020, 0x000C, 0}, {0x0004, 0x0008, 0}, {0x8001, 0xFFFF, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(MarkFromFlags(c.flags, c.mask), c.mark) << c.flags << " " << c.mask;

    // Paths differing in case must meet in one item, which keeps the spelling that came first.
    // Deleted and added give 2 | 1 = 3; added twice gives 1 | 1 = 1, where a sum would read as
    // deleted. The Cyrillic pair includes ё, whose capital is not at the same distance as those of
    // the letters а to я, so a fold by one fixed offset would fail here.
    Built b;
    BuildFrom(&b,
              {File(DEL, u"\\Data\\report.txt"), File(ADD, u"\\data\\REPORT.TXT"),
               File(ADD, u"\\Данные\\Отчёт"), File(ADD, u"\\ДАННЫЕ\\ОТЧЁТ")},
              true, 0);
    EXPECT_EQ(Narrow(Marked(b.tree)), "Файлы/Data/report.txt=3\nФайлы/Данные/Отчёт=1\n");
}

// ---------------------------------------------------------------------------------------------
// Counts, suffixes and the order of files.

TEST(TreeCounts, SmallDifferenceSummedByHand) {
    // The root's 5 added objects are x.txt, y.txt, Instl, InstlDir and the contact Анна; its 3
    // deleted ones are z.txt, top.txt and Борис; w.txt, deleted and added, is the one with both.
    // Such an object counts in bothCount alone, not in the other two as well.
    Built b;
    BuildFrom(&b,
              {File(ADD, u"\\A\\x.txt"), File(ADD, u"\\A\\B\\y.txt"), File(DEL, u"\\A\\B\\z.txt"),
               File(DEL, u"\\A\\w.txt"), File(ADD, u"\\A\\w.txt"), File(DEL, u"\\top.txt"),
               Value(ADD, HKLM, Apps, u"Instl"),
               Value(ADD, HKLM, Apps, u"InstlDir", u"\\Program Files\\Notes"),
               Record(ADD, u"Contacts Database", 1, {{kContactTitle, u"Анна"}}),
               Record(DEL, u"Contacts Database", 2, {{kContactTitle, u"Борис"}})},
              true);
    ASSERT_EQ(b.result, 1);
    struct Expect {
        std::vector<std::u16string> path;
        int plus, minus, both;
    } expected[] = {
        // Files: x, y, A\B (unmarked folders don't count), w (±), z and top.txt.
        {{u"Файлы"}, 2, 2, 1},
        {{u"Файлы", u"A"}, 2, 1, 1},
        {{u"Файлы", u"A", u"B"}, 1, 1, 0},
        // Registry: Instl and InstlDir; the path items carry no mark.
        {{u"Реестр"}, 2, 0, 0},
        // The vendor item is not counted, its product is; the folder line is not.
        {{u"Приложения"}, 1, 0, 0},
        {{u"Приложения", u"Vendor  (+)"}, 1, 0, 0},
        // Two contacts; the Outlook grouping item has no mark of its own here.
        {{u"Базы данных"}, 1, 1, 0},
        {{u"Базы данных", u"Данные Outlook", u"Контакты"}, 1, 1, 0},
        // Every object once: the application repeats the registry's entries.
        {{}, 5, 3, 1},
    };
    for (const Expect& e : expected) {
        // The default options are in force, so a marked item on the path needs its suffix. "Vendor
        // (+)" has two spaces: one ends the vendor's name, the other begins the suffix.
        const TreeItemInfo* item = Find(b.tree, e.path);
        ASSERT_NE(item, nullptr) << Narrow(e.path);
        EXPECT_EQ(item->plusCount, e.plus) << Narrow(e.path);
        EXPECT_EQ(item->minusCount, e.minus) << Narrow(e.path);
        EXPECT_EQ(item->bothCount, e.both) << Narrow(e.path);
        // The sums are kept on items of every sort, but drawn for summary items alone: the folder
        // A has counts and showCounts 0.
        EXPECT_EQ(item->showCounts, (item->itemFlags & ITEM_SUMMARY) ? 1 : 0) << Narrow(e.path);
    }
    EXPECT_EQ(b.tree.root->depth, 0);
    // The root is 0, the category 1 and A 2, which makes B 3.
    EXPECT_EQ(Find(b.tree, {u"Файлы", u"A", u"B"})->depth, 3);
}

// The simple view shows a document twice and an application beside its registry values; each
// category counts what it shows, the root every object once.
TEST(TreeCounts, ObjectsShownTwiceCountOnceAtTheRoot) {
    // Adding up the three categories would give 3 added and 2 deleted. The root must show 2 and 1:
    // the application is not counted on top of its two values, nor the document a second time.
    Built b;
    BuildFrom(&b,
              {File(DEL, u"\\My Documents\\a.txt"), Value(ADD, HKLM, Apps, u"Instl"),
               Value(ADD, HKLM, Apps, u"InstlDir", u"\\Program Files\\Notes")},
              false);
    struct Expect {
        std::vector<std::u16string> path;
        int plus, minus;
    } expected[] = {
        {{u"Документы"}, 0, 1},
        {{u"Приложения"}, 1, 0},
        {{u"Другое"}, 2, 1},
        {{}, 2, 1},
    };
    for (const Expect& e : expected) {
        const TreeItemInfo* item = Find(b.tree, e.path);
        ASSERT_NE(item, nullptr) << Narrow(e.path);
        EXPECT_EQ(item->plusCount, e.plus) << Narrow(e.path);
        EXPECT_EQ(item->minusCount, e.minus) << Narrow(e.path);
    }
}

TEST(TreeCounts, MarkSuffixOnObjectsOnly) {
    // The suffix is written after the objects are placed. Were it added earlier, the second object
    // for "both" would not find the first one's item by its text, and there would be two items in
    // place of one with (±).
    Built b;
    BuildFrom(&b,
              {File(DEL, u"\\Folder\\gone.txt"), File(ADD, u"\\Folder\\both"), File(DEL, u"\\Folder\\both"),
               File(ADD, u"\\new.txt")},
              true);
    EXPECT_NE(Find(b.tree, {u"Файлы", u"Folder", u"gone.txt (-)"}), nullptr);
    EXPECT_NE(Find(b.tree, {u"Файлы", u"Folder", u"both (\u00B1)"}), nullptr);
    EXPECT_NE(Find(b.tree, {u"Файлы", u"new.txt (+)"}), nullptr);
    const TreeItemInfo* folder = Find(b.tree, {u"Файлы", u"Folder"});
    ASSERT_NE(folder, nullptr);
    // The folder is there just to hold its files and isn't an object of the list, so it has
    // neither mark nor suffix; nor is it a summary item, hence no counts drawn.
    EXPECT_EQ(MarkOfItem(*folder), 0u);
    EXPECT_EQ(folder->showCounts, 0);

    // Without TREE_MARK_SUFFIX the text stays as it was read, although the item is marked all the
    // same.
    Built plain;
    BuildFrom(&plain, {File(ADD, u"\\new.txt")}, true, TREE_COLOURS | TREE_COUNTS);
    EXPECT_NE(Find(plain.tree, {u"Файлы", u"new.txt"}), nullptr);
}

TEST(TreeCounts, FilesFolderFirstAtEveryLevel) {
    Built b;
    BuildFrom(&b,
              {File(ADD, u"\\b.txt"), File(ADD, u"\\Zeta\\z.txt"), File(ADD, u"\\a.txt"),
               File(ADD, u"\\Alpha\\k.txt"), File(ADD, u"\\Alpha\\Inner\\i.txt"),
               File(ADD, u"\\Alpha\\c.txt")},
              true, 0);
    auto texts = [](const TreeItemInfo* item) {
        std::vector<std::u16string> out;
        for (const TreeItemInfo* c : item->children)
            out.push_back(c->text);
        return Narrow(out);
    };
    // Folders move ahead of files but neither group is sorted by name: b.txt, Zeta, a.txt, Alpha
    // becomes Zeta, Alpha, b.txt, a.txt.
    EXPECT_EQ(texts(Find(b.tree, {u"Файлы"})), "Zeta\nAlpha\nb.txt\na.txt\n");
    // The same rule one level down: k.txt, Inner, c.txt becomes Inner, k.txt, c.txt.
    EXPECT_EQ(texts(Find(b.tree, {u"Файлы", u"Alpha"})), "Inner\nk.txt\nc.txt\n");
    // The simple view keeps the order of the list.
    Built simple;
    BuildFrom(&simple, {File(ADD, u"\\My Documents\\b.txt"), File(ADD, u"\\My Documents\\A\\a.txt")}, false,
              0);
    EXPECT_EQ(texts(Find(simple.tree, {u"Документы"})), "b.txt\nA\n");
}

// ---------------------------------------------------------------------------------------------
// What the enumerator says, and damaged data.

TEST(TreeEnumeration, SkipsUnreadableObjectsAndStopsAtEitherEnd) {
    Built b;
    Obj unreadable{OBJ_FILE, ADD, u"\\never.txt"};
    // The object has a usable path and mark, so never.txt would appear in the tree if the result
    // were ignored.
    unreadable.result = TREE_ENUM_SKIP;
    Obj end{};
    end.result = TREE_ENUM_END_TOO;
    BuildFrom(&b, {File(ADD, u"\\a.txt"), unreadable, File(ADD, u"\\b.txt"), end, File(ADD, u"\\after.txt")},
              true, 0);
    // Skipped objects don't make a build fail, and -2 ends it as normally as -1 does. after.txt is
    // not read.
    EXPECT_EQ(b.result, 1);
    EXPECT_EQ(Narrow(Marked(b.tree)), "Файлы/a.txt=1\nФайлы/b.txt=1\n");
}

// Unlike a skipped object, -4 ends the build at once: a.txt stays where it was placed, b.txt is
// not reached, and summing, suffixes and sorting don't take place.
TEST(TreeEnumeration, GivingUpLeavesThePartialTreeUncountedAndReleasesTheEnumerator) {
    Built b;
    Obj giveUp{};
    giveUp.result = TREE_ENUM_GIVE_UP;
    BuildFrom(&b, {File(ADD, u"\\a.txt"), giveUp, File(ADD, u"\\b.txt")}, true);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(Narrow(Marked(b.tree)), "Файлы/a.txt=1\n");
    EXPECT_EQ(b.tree.root->plusCount, 0);
    EXPECT_EQ(b.tree.root->showCounts, 0);
    EXPECT_NE(Find(b.tree, {u"Файлы", u"a.txt"}), nullptr); // no suffix either
    // Scripted returned -4 with its context still live, so 1 proves that the builder called it
    // again at kTreeCursorEnd, and that it did so once.
    EXPECT_EQ(b.script.released, 1);

    // A null enumerator is refused with 0 before anything could be read.
    TreeBuildParams none;
    DifferenceTree empty;
    EXPECT_EQ(BuildTreeModel(none, &empty), 0);
}

TEST(TreeEnumeration, DamagedOrMissingDataFallsBackToTheIdentifier) {
    Obj offsetOutside = Record(ADD, u"Contacts Database", 11, {{kContactTitle, u"Анна"}});
    // Byte 8 is the low byte of the first property's string offset. It goes from 16 to 240, while
    // the block has 16 + 8 + 2 = 26 bytes.
    offsetOutside.data[8] = 0xF0; // the string's offset points far past the block
    Obj unterminated = Record(ADD, u"Contacts Database", 12, {{kContactTitle, u"Борис"}});
    // Takes the two terminator bytes off, so the string runs up to the very end of the block.
    unterminated.data.resize(unterminated.data.size() - 2);
    Obj tooManyProperties = Record(ADD, u"Contacts Database", 13, {{0x4001001F, u"x"}});
    // A table of 1000 properties would take 16000 bytes; the block has 20.
    tooManyProperties.properties = 1000;
    Obj noData = Record(ADD, u"Contacts Database", 14, {});
    noData.data.clear();
    Built b;
    BuildFrom(&b, {offsetOutside, unterminated, tooManyProperties, noData}, false, 0);
    EXPECT_EQ(Narrow(Marked(b.tree)),
              "Данные Outlook/Контакты/11=1\nДанные Outlook/Контакты/12=1\nДанные Outlook/Контакты/13=1\n"
              "Данные Outlook/Контакты/14=1\n");
    // One request for each record, whether its data was usable, damaged or missing: a failure is
    // not tried again.
    EXPECT_EQ(b.script.dataRequests, 4);

    // An install folder without a terminator ends at 259 characters.
    Obj folder = Value(ADD, HKLM, Apps, u"InstlDir");
    // Overwrites the whole value, all 260 units, so no zero is left to end the text. The builder
    // has to stop by itself, at 259 units.
    for (size_t i = 0; i < 520; i += 2)
        folder.data[i] = 'f', folder.data[i + 1] = 0;
    Built app;
    BuildFrom(&app, {Value(ADD, HKLM, Apps, u"Instl"), folder}, true, 0);
    // The folder's name doesn't occur in the key name, so there is no split into vendor and
    // product.
    const TreeItemInfo* line = Find(app.tree, {u"Приложения", u"Vendor Notes"});
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->children.size(), 1u);
    EXPECT_EQ(line->children[0]->text, u"InstallDir=\"" + std::u16string(259, u'f') + u"\"");
}

TEST(TreeEnumeration, LongNamesKeepTheirWholeTextAndSuffix) {
    // The path has 241 units and the suffix adds 4, so the item's text is 245 units long. The
    // simple view puts the path into one item unsplit, which makes it the view where long texts
    // arise.
    const std::u16string longName = u"\\" + std::u16string(240, u'n');
    Built b;
    BuildFrom(&b, {File(DEL, longName)}, false);
    ASSERT_EQ(Find(b.tree, {u"Другое"})->children.size(), 1u);
    EXPECT_EQ(Find(b.tree, {u"Другое"})->children[0]->text, longName + u" (-)");
}

// ---------------------------------------------------------------------------------------------
// A session difference read from a storage through the engine's enumerator.

class TreeOnDevice : public kvtest::EngineTest {};

// The first backup holds Анна and old.txt, the second adds Борис, new.txt and the application's
// values and lacks old.txt. The order is fixed: both backups have to exist before FindDifferenceEx
// compares them, and that has to run before EnumDifferences has a list to read.
TEST_F(TreeOnDevice, SessionDifferenceThroughEnumDifferences) {
    const uint32_t contacts = DevCreateDatabase(u"Contacts Database", 0, 0, nullptr);
    ASSERT_NE(contacts, 0u);
    auto addContact = [&](const std::u16string& name) {
        DevPropVal p{};
        p.propid = kContactTitle;
        // The property takes a pointer to a writable string, so the text is copied; the copy
        // outlives the write below.
        std::u16string text = name;
        p.val.lpwstr = text.data();
        uint32_t oid = contacts;
        // Opened and closed again within each call, so no database handle of the test is open
        // while a backup runs.
        const DevHandle db = DevOpenDatabase(&oid, nullptr, 0, 0);
        const uint32_t record = DevWriteRecordProps(db, 0, 1, &p);
        DevCloseHandle(db);
        return record;
    };
    addContact(u"Анна");
    DevCreateDirectory(u"\\My Documents");
    WriteText(u"\\My Documents\\old.txt", "old");
    ASSERT_EQ(Backup(1), STATE_DONE);

    addContact(u"Борис");
    DevDeleteFile(u"\\My Documents\\old.txt");
    WriteText(u"\\My Documents\\new.txt", "new");
    SetValue(DEV_HKEY_LOCAL_MACHINE, Apps, u"Instl", DEV_REG_DWORD, Dword(1));
    SetValue(DEV_HKEY_LOCAL_MACHINE, Apps, u"InstlDir", DEV_REG_SZ, Sz(u"\\Storage Card\\Notes\\"));
    ASSERT_EQ(Backup(2), STATE_DONE);
    ASSERT_TRUE(FindDifferenceEx(1, 2));

    TreeBuildParams params;
    params.enumerator = EnumDifferences;
    params.options = kRestoreTreeOptions;
    params.categoryMask = kRestoreTreeCategoryMask;
    params.markMask = kRestoreTreeMarkMask;
    DifferenceTree simple, detailed;
    // Both trees are read from the same difference list: a build walks it from the start and
    // leaves it in place for the next one.
    ASSERT_EQ(BuildTreeModel(params, &simple), 1);
    params.detailed = true;
    ASSERT_EQ(BuildTreeModel(params, &detailed), 1);

    EXPECT_NE(Find(simple, {u"Данные Outlook", u"Контакты", u"Борис (+)"}), nullptr);
    EXPECT_NE(Find(simple, {u"Документы", u"new.txt (+)"}), nullptr);
    EXPECT_NE(Find(simple, {u"Документы", u"old.txt (-)"}), nullptr);
    // The value ends in a backslash, the shown folder doesn't.
    EXPECT_NE(Find(simple, {u"Приложения", u"Vendor  (+)", u"Notes (+)",
                            u"InstallDir=\"\\Storage Card\\Notes\" (+)"}),
              nullptr);
    EXPECT_NE(Find(detailed, {u"Базы данных", u"Данные Outlook", u"Контакты", u"Борис (+)"}), nullptr);
    // The path items carry marks here, unlike in the scripted lists, since the engine also reports
    // the keys that came with the values as added objects.
    EXPECT_NE(Find(detailed,
                   {u"Реестр", u"HKLM", u"Software (+)", u"Apps (+)", u"Vendor Notes (+)", u"InstlDir (+)"}),
              nullptr);
    EXPECT_NE(Find(detailed, {u"Файлы", u"My Documents", u"old.txt (-)"}), nullptr);
    // Борис alone: Анна was there at both backups and so is no difference.
    EXPECT_EQ(Find(detailed, {u"Базы данных", u"Данные Outlook", u"Контакты"})->plusCount, 1);
}

} // namespace
