// The tree window on a real session difference: its items read back through the tree view's
// messages, and the colours of marks and counts read from the pixels the window shows.
#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <kv/platform.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/tests/engine_fixture.h"
#include "model/journal_entry.h"
#include "resources/resource.h"
#include "scan/difference.h"
#include "tree/tree_window.h"

namespace {

using namespace kv;

// Runs the tree window against real sessions and scripted lists, and checks what the tree view
// then holds and paints. The fixture opens one tree window per test. KnownDifference makes two
// backups and compares them, and Build turns the result into a tree. DumpAll then reads that tree
// back as indented text, while Screenshot, TextRect and CountPixels look for the colours of its
// rows. DumpAll opens items as it goes, so expansion has to be checked before it runs. The last
// test builds from two other threads while this one pumps messages, because a build waits for the
// window's thread to take its tree.
constexpr wchar_t kParentClass[] = L"KvTreeTestParent";
const std::u16string Apps = u"Software\\Apps\\Vendor Notes";
constexpr uint32_t kContactTitle = 0x4013001F;

// Handles what is queued and returns without waiting when the queue is empty. PeekMessageW also
// lets messages sent from other threads be handled, which the test with builder threads relies on.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Turns UTF-16 into UTF-8, one unit at a time, so that item texts can be compared with the
// literals and printed in failures. ± (U+00B1) takes the two-byte branch: 0xC0 | 0x02 and 0x80 |
// 0x31 give C2 B1.
std::string Narrow(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
            out += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
        else
            out += {char(0xE0 | c >> 12), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    }
    return out;
}

// One item as the tree view has it.
struct Shown {
    HTREEITEM item;
    std::wstring text;
    UINT state;
    // Points into the window's model, not to a copy, so it goes stale once another build or a
    // clear replaces that model.
    const TreeItemInfo* info;
};
Shown Read(HWND tree, HTREEITEM item) {
    wchar_t text[600] = {};
    TVITEMW tv{};
    // The param brings back the TreeItemInfo pointer that was stored in the item when it was
    // inserted.
    tv.mask = TVIF_TEXT | TVIF_STATE | TVIF_PARAM | TVIF_HANDLE;
    tv.hItem = item;
    tv.pszText = text;
    tv.cchTextMax = 600;
    tv.stateMask = 0xFFFF;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
    return {item, text, tv.state, reinterpret_cast<const TreeItemInfo*>(tv.lParam)};
}
// `how` is a TVGN_ code. The root and caret queries need no item and pass null; the result is null
// where nothing follows, which ends the walk in Dump.
HTREEITEM Next(HWND tree, HTREEITEM item, UINT how) {
    return reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

// The whole tree, expanded, one line per item: indent, text, and for summary items their counts.
void Dump(HWND tree, HTREEITEM item, int depth, std::string* out, std::vector<Shown>* items) {
    for (; item; item = Next(tree, item, TVGN_NEXT)) {
        // Opened before it is read, so the state recorded in `items` is the one after expansion.
        // An item without children stays unexpanded.
        SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
        const Shown shown = Read(tree, item);
        // A parent is stored before its children, so `items` has the same order as the lines of
        // the text.
        items->push_back(shown);
        *out += std::string(2 * depth, ' ') + Narrow(shown.text);
        if (shown.info && shown.info->showCounts)
            *out += " [+" + std::to_string(shown.info->plusCount) + " ±" +
                    std::to_string(shown.info->bothCount) + " -" + std::to_string(shown.info->minusCount) +
                    "]";
        *out += "\n";
        // A leaf gives a null child here, and the loop of the inner call then ends at once.
        Dump(tree, Next(tree, item, TVGN_CHILD), depth + 1, out, items);
    }
}

class TreeWindowTest : public kvtest::EngineTest {
  protected:
    HWND parent = nullptr, window = nullptr, tree = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = instance;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = kParentClass;
        // The result isn't checked: the class is never unregistered, so for a later test in the
        // same process this call fails and the first registration serves.
        RegisterClassW(&wc);
        // Has to come before CreateTreeWindow, which returns null until the host class is
        // registered.
        ASSERT_EQ(TreeInit(instance), 1);
        // The device's screen, away from the windows other tests open at the middle of the display.
        parent = CreateWindowExW(WS_EX_TOPMOST, kParentClass, L"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN,
                                 1000, 600, 240, 320, nullptr, nullptr, instance, nullptr);
        ASSERT_NE(parent, nullptr);
        // A margin of 2 pixels inside the 240 by 320 parent, which leaves 236 by 316 for the tree
        // window.
        const RECT place{2, 2, 238, 318};
        window = CreateTreeWindow(parent, &place);
        ASSERT_NE(window, nullptr);
        tree = TreeControlOf(window);
        ASSERT_NE(tree, nullptr);
        Pump();
    }

    void TearDown() override {
        // The tree window goes with its parent. It must be gone before TreeDone, since a window
        // class can't be unregistered while a window of it exists.
        if (parent) DestroyWindow(parent);
        Pump();
        TreeDone();
        EngineTest::TearDown();
    }

    void AddContact(uint32_t database, const std::u16string& name) {
        // The property takes a pointer to writable text, so the name is copied; the copy lives
        // until the record is written.
        std::u16string text = name;
        DevPropVal p{};
        p.propid = kContactTitle;
        p.val.lpwstr = text.data();
        // The database is opened by its id, with no name given.
        uint32_t oid = database;
        const DevHandle db = DevOpenDatabase(&oid, nullptr, 0, 0);
        // ASSERT_ leaves just this helper, not the test that called it; the same holds for
        // KnownDifference below.
        ASSERT_NE(db, DEV_INVALID_HANDLE);
        EXPECT_NE(DevWriteRecordProps(db, 0, 1, &p), 0u);
        DevCloseHandle(db);
    }

    // Session 1, then session 2 with a contact added, a document added, one deleted, a program
    // changed and an application installed; DiffList holds what session 2 changed.
    void KnownDifference() {
        const uint32_t contacts = DevCreateDatabase(u"Contacts Database", 0, 0, nullptr);
        AddContact(contacts, u"Анна");
        DevCreateDirectory(u"\\My Documents");
        DevCreateDirectory(u"\\Windows");
        // Both files have to exist before the first backup: one is there to be deleted, the other
        // to be changed.
        WriteText(u"\\My Documents\\gone.txt", "to be deleted");
        WriteText(u"\\Windows\\changed.dll", "version 1");
        ASSERT_EQ(Backup(1), STATE_DONE);
        AddContact(contacts, u"Борис");
        DevDeleteFile(u"\\My Documents\\gone.txt");
        WriteText(u"\\My Documents\\new.txt", "new");
        // The new content is as long as the old, 9 characters, so the size alone doesn't tell the
        // two versions apart.
        WriteText(u"\\Windows\\changed.dll", "version 2");
        // The key is new in session 2 as well, so the registry part of the tree shows its path as
        // added along with the two values.
        SetValue(DEV_HKEY_LOCAL_MACHINE, Apps, u"Instl", DEV_REG_DWORD, Dword(1));
        SetValue(DEV_HKEY_LOCAL_MACHINE, Apps, u"InstlDir", DEV_REG_SZ, Sz(u"\\Storage Card\\Notes\\"));
        ASSERT_EQ(Backup(2), STATE_DONE);
        ASSERT_TRUE(FindDifferenceEx(1, 2));
    }

    // Runs on the window's own thread, so the tree is already in place when the call returns; the
    // pump after it lets the window paint. Passing null for the styles selects the default colours
    // that the colour test expects.
    int Build(bool detailed, const wchar_t* title = L"Различия") {
        const int built =
            BuildDifferenceTree(window, EnumDifferences, kRestoreTreeOptions, kRestoreTreeCategoryMask,
                                kRestoreTreeMarkMask, detailed, title, nullptr);
        Pump();
        return built;
    }

    // The rectangle of the item's text alone, in the tree's client coordinates. It is empty when
    // the control has none to give, as for an item under a closed parent.
    RECT TextRect(HTREEITEM item) {
        RECT rect{};
        // TVM_GETITEMRECT takes the item's handle in the first bytes of the rectangle it then
        // fills.
        std::memcpy(&rect, &item, sizeof item);
        if (!SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&rect))) return RECT{};
        return rect;
    }

    // Leaves the whole tree open. Items are appended to `items`, so a caller that reuses its
    // vector has to clear it first.
    std::string DumpAll(std::vector<Shown>* items = nullptr) {
        std::string out;
        std::vector<Shown> ignored;
        Dump(tree, Next(tree, nullptr, TVGN_ROOT), 0, &out, items ? items : &ignored);
        return out;
    }

    // The tree control's pixels as it paints them for the screen, top-down, 0x00RRGGBB. It paints
    // into a bitmap of its own (WM_PRINT), so that windows of other programs on the same screen,
    // such as tests that run beside this one, can't cover what is looked at.
    std::vector<uint32_t> Screenshot(int* width, int* height) {
        RedrawWindow(parent, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        Pump();
        RECT client{};
        GetClientRect(tree, &client);
        *width = client.right;
        *height = client.bottom;
        HDC memory = CreateCompatibleDC(nullptr);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = *width;
        // A negative height makes the rows run top-down, so pixel (x, y) is at y * width + x. Rows
        // of 32-bit pixels have no padding.
        bi.bmiHeader.biHeight = -*height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(memory, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        HGDIOBJ old = SelectObject(memory, bitmap);
        SendMessageW(tree, WM_PRINT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT | PRF_ERASEBKGND);
        // Copied out while the bitmap exists; its bits go with DeleteObject.
        std::vector<uint32_t> pixels(static_cast<uint32_t*>(bits),
                                     static_cast<uint32_t*>(bits) + *width * *height);
        SaveForPeople(bi, pixels);
        // A bitmap can't be deleted while it is selected into a context, so the old one goes back
        // first.
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        // The top byte isn't part of the colour; clearing it lets pixels be compared with plain
        // 0x00RRGGBB values.
        for (uint32_t& p : pixels)
            p &= 0x00FFFFFF;
        return pixels;
    }

    // With KV_TREE_SCREENSHOT set, the picture is kept there as a BMP for a person to look at.
    static void SaveForPeople(const BITMAPINFO& bi, const std::vector<uint32_t>& pixels) {
        wchar_t path[MAX_PATH] = {};
        // The length is 0 when the variable isn't set, and nothing is written then.
        if (!GetEnvironmentVariableW(L"KV_TREE_SCREENSHOT", path, MAX_PATH)) return;
        const DWORD bytes = static_cast<DWORD>(pixels.size() * 4);
        BITMAPFILEHEADER fh{};
        fh.bfType = 0x4D42;
        // The pixels follow the two headers directly, at 14 + 40 = 54 bytes. A picture of 200 by
        // 300 has 240000 bytes of pixels and makes a file of 240054.
        fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
        fh.bfSize = fh.bfOffBits + bytes;
        // Each screenshot replaces the one before it, so the last one taken remains.
        HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        ::WriteFile(f, &fh, sizeof fh, &written, nullptr);
        ::WriteFile(f, &bi.bmiHeader, sizeof bi.bmiHeader, &written, nullptr);
        ::WriteFile(f, pixels.data(), bytes, &written, nullptr);
        CloseHandle(f);
    }
};

// Colours as a DIB holds them (0x00RRGGBB) for the style table's 0x00BBGGRR.
uint32_t Pixel(uint32_t colorref) {
    return ((colorref & 0xFF) << 16) | (colorref & 0xFF00) | ((colorref >> 16) & 0xFF);
}

// How many pixels of `colour` lie in `area`.
size_t CountPixels(const std::vector<uint32_t>& pixels, int width, const RECT& area, uint32_t colour) {
    size_t n = 0;
    for (int y = std::max<LONG>(area.top, 0); y < area.bottom; ++y)
        for (int x = std::max<LONG>(area.left, 0); x < std::min<LONG>(area.right, width); ++x)
            if (pixels[static_cast<size_t>(y) * width + x] == colour) ++n;
    return n;
}

TEST_F(TreeWindowTest, DetailedTreeOfASessionReadBackThroughTheTreeView) {
    KnownDifference();
    ASSERT_EQ(Build(true), 1);
    // The root comes expanded and selected.
    const HTREEITEM root = Next(tree, nullptr, TVGN_ROOT);
    EXPECT_EQ(Next(tree, nullptr, TVGN_CARET), root);
    EXPECT_TRUE(Read(tree, root).state & TVIS_EXPANDED);

    std::vector<Shown> items;
    // The root counts every object once: the application is made of the registry's entries.
    EXPECT_EQ(DumpAll(&items), "Различия [+7 ±1 -1]\n"
                               "  Приложения [+1 ±0 -0]\n"
                               "    Vendor  (+)\n"
                               "      Notes (+)\n"
                               "        InstallDir=\"\\Storage Card\\Notes\" (+)\n"
                               "  Базы данных [+1 ±0 -0]\n"
                               "    Данные Outlook [+1 ±0 -0]\n"
                               "      Контакты [+1 ±0 -0]\n"
                               "        Борис (+)\n"
                               "  Реестр [+5 ±0 -0]\n"
                               "    HKLM\n"
                               "      Software (+)\n"
                               "        Apps (+)\n"
                               "          Vendor Notes (+)\n"
                               "            Instl (+)\n"
                               "            InstlDir (+)\n"
                               "  Файлы [+1 ±1 -1]\n"
                               "    Windows\n"
                               "      changed.dll (±)\n"
                               "    My Documents\n"
                               "      gone.txt (-)\n"
                               "      new.txt (+)\n");
    // Marked items are bold, the others not.
    for (const Shown& s : items)
        EXPECT_EQ((s.state & TVIS_BOLD) != 0, MarkOfItem(*s.info) != 0) << Narrow(s.text);
}

TEST_F(TreeWindowTest, SimpleTreeKeepsOtherClosed) {
    KnownDifference();
    ASSERT_EQ(Build(false), 1);
    // The whole dump is needed, not just its start: the checks below look for pieces of it, and
    // each prints it on failure.
    const std::string dump = DumpAll();
    EXPECT_NE(dump.find("  Документы [+1 ±0 -1]\n    gone.txt (-)\n    new.txt (+)\n"), std::string::npos)
        << dump;
    // "Другое" shows its counts but no contents and no expand button.
    EXPECT_NE(dump.find("  Другое [+3 ±1 -1]\n"), std::string::npos) << dump;
    // The changed program is the ±1 in the counts above, yet its name must not appear, even after
    // DumpAll has tried to open every item.
    EXPECT_EQ(dump.find("changed.dll"), std::string::npos) << dump;
}

TEST_F(TreeWindowTest, ColoursOfMarksAndCountsOnTheScreen) {
    KnownDifference();
    ASSERT_EQ(Build(true), 1);
    std::vector<Shown> items;
    // Opens everything and collects the handles. The collapsing below keeps the closed items in
    // the control, so the handles and records stay valid.
    DumpAll(&items);
    // Only the files stay open, so that every row fits the device's screen; nothing is selected but
    // the root, so the other items show their own colours.
    for (const Shown& s : items)
        if (s.info && s.info->depth == 1 && s.text != L"Файлы")
            SendMessageW(tree, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(s.item));
    // After the collapsing 10 rows are left: the root, four categories and the five items under
    // the files.
    int width = 0, height = 0;
    const std::vector<uint32_t> pixels = Screenshot(&width, &height);
    const uint32_t blue = Pixel(0x00FF0000), grey = Pixel(0x00808080), red = Pixel(0x000000FF), black = 0;
    struct Expect {
        const wchar_t* text;
        uint32_t colour;
    } expected[] = {
        {L"new.txt (+)", blue}, {L"changed.dll (±)", grey}, {L"gone.txt (-)", red}, {L"My Documents", black}};
    for (const Expect& e : expected) {
        // Points into `items`, which doesn't change from here on. Texts are compared with their
        // marks included, as the control holds them.
        const Shown* shown = nullptr;
        for (const Shown& s : items)
            if (s.text == e.text) shown = &s;
        ASSERT_NE(shown, nullptr) << Narrow(e.text);
        const RECT area = TextRect(shown->item);
        ASSERT_GT(area.right, area.left) << Narrow(e.text);
        // A row must show its own colour and none of the other three, so a wrong mark colour fails
        // twice.
        for (uint32_t colour : {blue, grey, red, black}) {
            if (colour == e.colour)
                EXPECT_GT(CountPixels(pixels, width, area, colour), 10u) << Narrow(e.text);
            else
                EXPECT_EQ(CountPixels(pixels, width, area, colour), 0u)
                    << Narrow(e.text) << " " << std::hex << colour;
        }
    }
    // The counts after "Файлы": one piece in each colour, right of its text.
    const Shown* files = nullptr;
    for (const Shown& s : items)
        if (s.text == L"Файлы") files = &s;
    ASSERT_NE(files, nullptr);
    const RECT text = TextRect(files->item);
    // The area starts inside the word and runs to the right edge of the tree. The word's own black
    // does no harm, since black isn't looked for here.
    const RECT counts{text.left + 10, text.top, width, text.bottom};
    for (uint32_t colour : {blue, grey, red})
        EXPECT_GT(CountPixels(pixels, width, counts, colour), 5u) << std::hex << colour;
}

// A name wider than the device's screen: no horizontal scrollbar takes a row's room, and selecting the
// row (a tap, or the errors view pointing at the first failed object) shows its whole text in a tip
// beside the row, inside the tree; a row that fits shows none.
TEST_F(TreeWindowTest, LongNamesFitTheScreenWidthAndReadWholeInTheTip) {
    const std::u16string longName = u"Отчёт о командировке в Санкт-Петербург, март и апрель.txt";
    DevCreateDirectory(u"\\My Documents");
    ASSERT_EQ(Backup(1), STATE_DONE);
    WriteText(u"\\My Documents\\" + longName, "long");
    ASSERT_EQ(Backup(2), STATE_DONE);
    ASSERT_TRUE(FindDifferenceEx(1, 2));
    const std::wstring wide = std::wstring(reinterpret_cast<const wchar_t*>(longName.c_str())) + L" (+)";
    const HWND tip = FindWindowExW(GetParent(tree), nullptr, kTreeTipClass, nullptr);
    ASSERT_NE(tip, nullptr);
    const auto tipText = [&] {
        wchar_t text[200] = {};
        GetWindowTextW(tip, text, 200);
        return std::wstring(text);
    };
    const auto screenRect = [](HWND window) {
        RECT rect{};
        GetWindowRect(window, &rect);
        return rect;
    };
    for (bool detailed : {true, false}) {
        SCOPED_TRACE(detailed ? "detailed" : "simple");
        ASSERT_EQ(Build(detailed), 1);
        EXPECT_FALSE(IsWindowVisible(tip)) << "the root fits";

        // The errors view's way in: the first object selected and in view, its tip shown.
        ShowFirstObject(window);
        Pump();
        const HTREEITEM first = Next(tree, nullptr, TVGN_CARET);
        const Shown selected = Read(tree, first);
        ASSERT_NE(selected.info, nullptr);
        EXPECT_TRUE(selected.info->itemFlags & ITEM_OBJECT) << Narrow(selected.text);
        EXPECT_EQ(selected.text, wide);
        RECT row{}, client{};
        std::memcpy(&row, &first, sizeof first);
        ASSERT_TRUE(SendMessageW(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&row)));
        GetClientRect(tree, &client);
        EXPECT_GE(row.top, 0);
        EXPECT_LE(row.bottom, client.bottom);

        ASSERT_TRUE(IsWindowVisible(tip));
        EXPECT_EQ(tipText(), wide);
        const RECT tipPlace = screenRect(tip), control = screenRect(tree);
        EXPECT_GE(tipPlace.left, control.left);
        EXPECT_LE(tipPlace.right, control.right) << "wrapped to the tree's width";
        EXPECT_LE(tipPlace.bottom, control.bottom);
        POINT rowTop{0, row.top}, rowBottom{0, row.bottom};
        ClientToScreen(tree, &rowTop);
        ClientToScreen(tree, &rowBottom);
        EXPECT_TRUE(tipPlace.top >= rowBottom.y || tipPlace.bottom <= rowTop.y) << "the row stays readable";
        // A tap on the tip goes to the row beneath it.
        const POINT middle{(tipPlace.left + tipPlace.right) / 2, (tipPlace.top + tipPlace.bottom) / 2};
        EXPECT_EQ(SendMessageW(tip, WM_NCHITTEST, 0, MAKELPARAM(middle.x, middle.y)), HTTRANSPARENT);

        const LONG style = GetWindowLongW(tree, GWL_STYLE);
        EXPECT_TRUE(style & TVS_NOHSCROLL);
        EXPECT_FALSE(style & WS_HSCROLL);
        const RECT screen = screenRect(parent);
        EXPECT_GE(control.left, screen.left);
        EXPECT_LE(control.right, screen.right);

        // A row that fits takes the tip away.
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(Next(tree, nullptr, TVGN_ROOT)));
        Pump();
        EXPECT_FALSE(IsWindowVisible(tip));
    }
}

TEST_F(TreeWindowTest, EmptyDifferenceRebuildsAndClearing) {
    KnownDifference();
    ASSERT_EQ(Build(true), 1);
    // Another title replaces the whole tree, root included.
    DestroyList(&DiffList);
    // The list is emptied but still valid, so the enumerator finds no entries and the build
    // succeeds with the root alone.
    DiffList = CreateList();
    ASSERT_EQ(Build(false, L"Ошибки"), 1);
    EXPECT_EQ(DumpAll(), "Ошибки [+0 ±0 -0]\n");
    const Shown root = Read(tree, Next(tree, nullptr, TVGN_ROOT));
    // The build asked for the root to be expanded, but an item without children doesn't take that
    // state.
    EXPECT_FALSE(root.state & TVIS_EXPANDED); // no expand button, nothing to open

    ClearDifferenceTree(window);
    EXPECT_EQ(Next(tree, nullptr, TVGN_ROOT), nullptr);
    // Refused builds answer 0: the first has no enumerator, the second names a window that has no
    // tree host in it.
    EXPECT_EQ(BuildDifferenceTree(window, nullptr, kRestoreTreeOptions, 0, 0, false, nullptr, nullptr), 0);
    EXPECT_EQ(
        BuildDifferenceTree(parent, EnumDifferences, kRestoreTreeOptions, 0, 0, false, nullptr, nullptr), 0);
}

// A scripted list for the builds from other threads: `count` files, then the end or giving up.
std::atomic<int> scriptedCount{0};
// Chooses how the list ends once its files are used up: as a complete list, or as one given up
// halfway.
std::atomic<bool> scriptedGiveUp{false};
// Keeps its place in the caller's cursor alone, so two threads can go through the list at once.
// Returns 0 for each file delivered.
int ScriptedFiles(uint32_t* kind, uint32_t* flags, char16_t* name, uint32_t nameChars, uint32_t*, uint8_t**,
                  intptr_t* cursor, uintptr_t* context) {
    if (*cursor == kTreeCursorStart) *cursor = 1;
    if (*cursor == kTreeCursorEnd || *cursor > scriptedCount) {
        *context = 0;
        return scriptedGiveUp ? TREE_ENUM_GIVE_UP : TREE_ENUM_END;
    }
    *context = 1;
    // The remainder picks the letter and the quotient the number of x's, so no two names are
    // alike: 1 gives fileB, 27 gives fileBx, and 300 gives fileO with eleven x's. All lie in one
    // folder.
    const std::u16string text = u"\\Folder\\file" +
                                std::u16string(1, static_cast<char16_t>(u'A' + *cursor % 26)) +
                                std::u16string(static_cast<size_t>(*cursor / 26), u'x');
    ++*cursor;
    *kind = OBJ_FILE;
    *flags = JF_ADD;
    // Cuts the name to the caller's buffer and keeps one character for the terminating zero.
    const size_t n = std::min<size_t>(nameChars - 1, text.size());
    std::memcpy(name, text.data(), n * 2);
    name[n] = 0;
    return 0;
}

TEST_F(TreeWindowTest, BuildsFromOtherThreadsEachReplaceTheTreeWhole) {
    scriptedCount = 300;
    scriptedGiveUp = false;
    std::atomic<int> done{0}, built{0};
    std::vector<std::thread> builders;
    for (const wchar_t* title : {L"Различия", L"Ошибки"})
        builders.emplace_back([&, title] {
            // The model is built on this thread; the call then blocks until the window's thread
            // has taken it.
            built += BuildDifferenceTree(window, ScriptedFiles, kRestoreTreeOptions, kRestoreTreeCategoryMask,
                                         kRestoreTreeMarkMask, true, title, nullptr);
            ++done;
        });
    // The window's thread keeps serving the builders' hand-overs.
    while (done < 2) {
        // Joining the builders without pumping would hang: they wait for this thread to answer
        // their message while it waits for them.
        Pump();
        Sleep(1);
    }
    for (std::thread& t : builders)
        t.join();
    // Both builds report success, although the tree of the one that arrived first has been
    // replaced.
    EXPECT_EQ(built, 2);
    std::vector<Shown> items;
    const std::string dump = DumpAll(&items);
    // Either title may win, depending on which build handed over last, but the count must be of
    // one whole list, not of a mixture.
    EXPECT_TRUE(dump.rfind("Различия [+300 ±0 -0]\n", 0) == 0 || dump.rfind("Ошибки [+300 ±0 -0]\n", 0) == 0)
        << dump;
    // The root, four categories, one folder and 300 files: 306 items.
    EXPECT_EQ(items.size(), 1u + 4u + 1u + 300u);

    // A build that gives up shows what it placed, neither counted nor expanded.
    scriptedCount = 5;
    scriptedGiveUp = true;
    EXPECT_EQ(BuildDifferenceTree(window, ScriptedFiles, kRestoreTreeOptions, kRestoreTreeCategoryMask,
                                  kRestoreTreeMarkMask, true, nullptr, nullptr),
              0);
    // Checked before the dump, which would open the root.
    const HTREEITEM root = Next(tree, nullptr, TVGN_ROOT);
    EXPECT_FALSE(Read(tree, root).state & TVIS_EXPANDED);
    items.clear();
    // The line break right after the title shows that no counts follow it. The title argument was
    // null, so this is the default one.
    EXPECT_EQ(DumpAll(&items).rfind("Различия\n", 0), 0u);
    // The five files delivered before giving up are all there: 1 + 4 + 1 + 5 = 11 items.
    EXPECT_EQ(items.size(), 1u + 4u + 1u + 5u);
}

// A tap held on an item, or the right button, selects it and asks the parent for its menu; a plain
// tap selects it and asks for nothing.
std::vector<const TreeItemInfo*> askedFor;
LRESULT CALLBACK RecordingParent(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TREE_ITEM_MENU) {
        askedFor.push_back(reinterpret_cast<const TreeItemInfo*>(wParam));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(TreeWindowTest, AHeldTapOrTheRightButtonAsksForTheItemsMenu) {
    SetWindowLongPtrW(parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordingParent));
    scriptedCount = 3;
    scriptedGiveUp = false;
    ASSERT_EQ(BuildDifferenceTree(window, ScriptedFiles, kRestoreTreeOptions, kRestoreTreeCategoryMask,
                                  kRestoreTreeMarkMask, true, nullptr, nullptr),
              1);
    std::vector<Shown> items;
    DumpAll(&items);
    const auto file = std::find_if(items.begin(), items.end(), [](const Shown& s) { return s.text.rfind(L"file", 0) == 0; });
    ASSERT_NE(file, items.end());
    const HTREEITEM root = Next(tree, nullptr, TVGN_ROOT);
    RECT rect{};
    std::memcpy(&rect, &file->item, sizeof file->item);
    ASSERT_TRUE(SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&rect)));
    const LPARAM at = MAKELPARAM(rect.left + 4, (rect.top + rect.bottom) / 2);

    const struct {
        const char* what;
        UINT down, up;
        bool held, asks;
    } cases[] = {
        {"tap", WM_LBUTTONDOWN, WM_LBUTTONUP, false, false},
        {"held tap", WM_LBUTTONDOWN, WM_LBUTTONUP, true, true},
        {"right button", WM_RBUTTONDOWN, WM_RBUTTONUP, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        askedFor.clear();
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(root));
        PostMessageW(tree, c.down, c.down == WM_LBUTTONDOWN ? MK_LBUTTON : MK_RBUTTON, at);
        if (!c.held) PostMessageW(tree, c.up, 0, at);
        Pump(); // a held tap is told inside its press
        if (c.held) PostMessageW(tree, c.up, 0, at);
        Pump();
        EXPECT_EQ(askedFor, c.asks ? std::vector<const TreeItemInfo*>{file->info} : std::vector<const TreeItemInfo*>{});
        EXPECT_EQ(Next(tree, nullptr, TVGN_CARET), file->item);
    }
}

} // namespace
