// Kestovar's interactive program driven from outside through its windows.
#include "tests/e2e/kestovar_ui.h"

#include <commctrl.h>

#include <cstring>

#include "resources/resource.h"

namespace kv::e2e {

namespace {

// Drives the program's windows from another process by finding them on the desktop and sending or
// posting messages to them. State is read and set through Ask, which waits a limited time for the
// answer. Tab changes, commands, keystrokes and mouse buttons are posted, so a caller has to wait
// for their effect. The page methods walk the children of the main dialog, so WaitForMainDialog,
// directly or through Start, must have found it first. Tree view messages carry pointers, so their
// data goes through memory allocated inside the program's process.
constexpr UINT kAnswerMs = 20000;
constexpr UINT kSelectTabMessage = WM_APP + 0x67; // the main dialog's own "select this tab"

} // namespace

// A time-out, a hung receiver, a null window and a real answer of 0 all come back as 0, so callers
// can't tell them apart.
LRESULT Ask(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kAnswerMs, &answer)) return 0;
    return static_cast<LRESULT>(answer);
}

// The size passed counts the terminator, so at most 1023 characters come back. The zeroed buffer
// makes an unanswered request an empty string.
std::wstring Text(HWND window) {
    wchar_t text[1024] = {};
    Ask(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
    return text;
}

void SetText(HWND control, const std::wstring& text) { Ask(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())); }

// A count of 0 or LB_ERR (-1) skips the loop and gives an empty list. Each item is a message of
// its own, so a list refilled meanwhile can give a mixture, which Sessions smooths out by reading
// again.
std::vector<std::wstring> ListItems(HWND list) {
    std::vector<std::wstring> items;
    const LRESULT count = Ask(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        Ask(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        items.push_back(text);
    }
    return items;
}

// Unlike IsWindowVisible this ignores the parents: a control on a hidden page can still count as
// visible. Null is accepted, so the result of a failed lookup can be passed straight in.
bool Visible(HWND window) { return window != nullptr && (GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE) != 0; }

// Pass a description only when the storage doesn't exist yet: with one given, a description dialog
// that doesn't come makes the start fail.
HWND KestovarUi::Start(const wchar_t* description) {
    if (!program_.Start(kKestovarExe, u"")) return nullptr;
    if (description != nullptr) {
        const HWND prompt = WaitForDescriptionDialog();
        if (prompt == nullptr) return nullptr;
        Describe(prompt, description);
        // The journal is made when the new storage is first loaded, after the dialog has gone.
        for (int i = 0; i < 1200 && !device_.StorageExists(); ++i) Sleep(50);
    }
    const HWND dialog = WaitForMainDialog();
    // The storage made, the program goes on to its first tab by itself: a tab chosen before that
    // would be taken away again.
    if (dialog != nullptr && description != nullptr && !WaitForPage(IDC_SAVE)) return nullptr;
    return dialog;
}

HWND KestovarUi::WaitForDescriptionDialog() const { return WaitForDialog(L"Описание файла-хранилища"); }

void KestovarUi::Describe(HWND prompt, const wchar_t* description) const {
    // Fetched before OK is pressed, because a destroyed window can no longer be asked for its
    // owner.
    const HWND owner = GetWindow(prompt, GW_OWNER);
    const HWND edit = GetDlgItem(prompt, IDC_DESCRIPTION_EDIT);
    // Appended, so the lines already in the edit stay. An empty description keeps what the caller
    // has typed there itself, as the screenshot walk does.
    SetText(edit, Text(edit) + description);
    PressButton(prompt, IDOK);
    for (int i = 0; i < 1200 && IsWindow(prompt); ++i) Sleep(50);
    // Its owner, the main dialog, answers once the storage is made and its journal loaded.
    if (owner != nullptr) Ask(owner, WM_NULL, 0, 0);
}

HWND KestovarUi::WaitForMainDialog() {
    // The only place that sets the handle the page, tab and command methods work on.
    dialog_ = desktop_.WaitFor(L"Dialog", L"Kestovar", kUiWindowTimeoutMs, &program_);
    return dialog_;
}

// Takes the first direct child that holds the control, shown or hidden, so `id` should belong to
// one page only. WaitForPage adds the test for being shown.
HWND KestovarUi::PageWith(int id) const {
    for (HWND child = GetWindow(dialog_, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        if (GetDlgItem(child, id) != nullptr) return child;
    return nullptr;
}

bool KestovarUi::WaitForPage(int id) const {
    // Up to 600 rounds of 50 ms, about 30 seconds. The page is looked up anew each round, so one
    // created late is found too.
    for (int i = 0; i < 600; ++i) {
        if (Visible(PageWith(id))) return true;
        Sleep(50);
    }
    return false;
}

void KestovarUi::Command(int id) const { PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

// Posted because choosing a tab can open a message box, as the backup tab does without a usable
// storage. A sent message could then wait for a box that only the caller is going to answer.
void KestovarUi::SelectTab(int tab) const { PostMessageW(dialog_, kSelectTabMessage, static_cast<WPARAM>(tab), 0); }

int KestovarUi::FirstTabInView() const {
    // The row's arrows are an up-down control whose position is the first tab in view.
    const HWND arrows = FindWindowExW(GetDlgItem(dialog_, IDC_MAIN_TABS), nullptr, L"msctls_updown32", nullptr);
    // Without arrows the row isn't scrolled, so the first tab is 0. The position is in the low
    // word; the high word only tells of an error.
    return arrows == nullptr ? 0 : LOWORD(Ask(arrows, UDM_GETPOS, 0, 0));
}

void KestovarUi::Click(int id) const { Ask(GetDlgItem(PageWith(id), id), BM_CLICK, 0, 0); }

HWND KestovarUi::WaitForDialog(const wchar_t* caption, uint32_t timeoutMs) const {
    return desktop_.WaitFor(L"#32770", caption, timeoutMs, &program_);
}

bool KestovarUi::AnswerReminder(bool ok, bool hideNextTime) const {
    const HWND reminder = WaitForDialog(L"Напоминание");
    if (reminder == nullptr) return false;
    // The box has to be checked before the button is pressed, since the press ends the dialog.
    if (hideNextTime) Ask(GetDlgItem(reminder, IDC_REMINDER_HIDE), BM_SETCHECK, BST_CHECKED, 0);
    PressButton(reminder, ok ? IDOK : IDCANCEL);
    for (int i = 0; i < 1200 && IsWindow(reminder) && Visible(reminder); ++i) Sleep(50);
    // A reminder that is merely hidden counts as gone, whereas Answer insists on the window being
    // destroyed.
    return !IsWindow(reminder) || !Visible(reminder);
}

bool KestovarUi::AnswerSaveFirst(int id, DialogView* view) const {
    static const std::wstring question = L"Сохранить текущее состояние";
    DialogView seen;
    const std::wstring text = WaitForMessage(&seen, kUiWindowTimeoutMs);
    // Only the beginning is compared, so the rest of the question may vary. A time-out gives an
    // empty text and fails here too. Some other message box is left open and `view` untouched.
    if (text.compare(0, question.size(), question) != 0) return false;
    if (view != nullptr) *view = seen;
    return Answer(seen.window, id);
}

// The box stays open for the caller to answer. On a time-out `view` is left as it was.
std::wstring KestovarUi::WaitForMessage(DialogView* view, uint32_t timeoutMs) const {
    DialogView seen;
    if (!desktop_.WaitForMessageBox(program_, timeoutMs, &seen)) return std::wstring();
    if (view != nullptr) *view = seen;
    return seen.text;
}

bool KestovarUi::WaitForSessions(size_t count, std::wstring* message) const {
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < kUiRunTimeoutMs) {
        // Checked before looking for a box, so reaching the count wins even when a box is up, and
        // that box is then left open. The count must match exactly.
        if (device_.Sessions().size() == count) return true;
        // The caption alone isn't enough: a window without control 0xFFFF is passed over. A box
        // that has it ends the wait with false, whatever it says.
        if (HWND box = desktop_.Find(L"#32770", L"Kestovar", program_.ProcessId());
            box != nullptr && GetDlgItem(box, 0xFFFF) != nullptr) {
            if (message != nullptr) *message = ReadDialog(box).text;
            PressButton(box, IDOK);
            return false;
        }
        // A program that has ended can add no more sessions, so the rest of the time isn't waited
        // out.
        if (program_.Wait(0)) return false;
        Sleep(200);
    }
    return false;
}

bool KestovarUi::Answer(HWND dialog, int id, uint32_t timeoutMs) const {
    if (dialog == nullptr || !PressButton(dialog, id)) return false;
    const ULONGLONG start = GetTickCount64();
    while (IsWindow(dialog)) {
        if (GetTickCount64() - start >= timeoutMs) return false;
        Sleep(50);
    }
    return true;
}

// On a time-out the list as last read is returned, so a caller that depends on the count must
// check the size itself.
std::vector<std::wstring> KestovarUi::Sessions(size_t count) const {
    const HWND list = GetDlgItem(PageWith(IDC_SESSION_LIST), IDC_SESSION_LIST);
    // The list may be refilled a while after what changed it (a card's coming back is announced by the
    // shell's next look at the cards), so a loaded machine gets the windows' own time.
    std::vector<std::wstring> items = ListItems(list);
    const ULONGLONG start = GetTickCount64();
    while (items.size() != count && GetTickCount64() - start < kUiWindowTimeoutMs) {
        Sleep(50);
        items = ListItems(list);
    }
    return items;
}

bool KestovarUi::OpenSessionDifferences(int index) const {
    const HWND page = PageWith(IDC_SESSION_LIST);
    const HWND list = GetDlgItem(page, IDC_SESSION_LIST);
    // LB_SETCURSEL doesn't notify the parent, which is why the selection change is sent by hand
    // below.
    Ask(list, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
    // The list tells its page of the selection and then of the double-click, as after two clicks. Sent,
    // not posted: with a tree shown already, the buttons are enabled before the page has seen them.
    Ask(page, WM_COMMAND, MAKEWPARAM(IDC_SESSION_LIST, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
    Ask(page, WM_COMMAND, MAKEWPARAM(IDC_SESSION_LIST, LBN_DBLCLK), reinterpret_cast<LPARAM>(list));
    const auto built = [&] {
        return IsWindowEnabled(GetDlgItem(page, IDC_SPECIAL_ADD)) && IsWindowEnabled(GetDlgItem(page, IDC_SPECIAL_REMOVE)) &&
               desktop_.Find(L"#32770", L"Построение дерева...", program_.ProcessId()) == nullptr;
    };
    for (uint32_t waited = 0; waited < kUiWindowTimeoutMs && !built(); waited += 50) Sleep(50);
    return built();
}

namespace {

// A block of memory in another process, for the tree view's messages whose arguments point.
class RemoteMemory {
public:
    // If opening the process or allocating fails, the address stays null and Write and Read return
    // false, so callers need no separate check.
    RemoteMemory(DWORD pid, size_t size)
        : process_(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid)) {
        if (process_ != nullptr)
            at_ = VirtualAllocEx(process_, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~RemoteMemory() {
        // The block is released while the process handle is still open. MEM_RELEASE requires a
        // size of 0 and frees the whole block.
        if (at_ != nullptr) VirtualFreeEx(process_, at_, 0, MEM_RELEASE);
        if (process_ != nullptr) CloseHandle(process_);
    }
    // A copy would release the same block and close the same handle twice.
    RemoteMemory(const RemoteMemory&) = delete;
    RemoteMemory& operator=(const RemoteMemory&) = delete;
    // The address is valid only in the other process: pass it in messages, but don't dereference
    // it here.
    char* At() const { return static_cast<char*>(at_); }
    bool Write(size_t offset, const void* bytes, size_t size) const {
        SIZE_T done = 0;
        return at_ != nullptr && WriteProcessMemory(process_, At() + offset, bytes, size, &done) &&
               done == size;
    }
    bool Read(size_t offset, void* bytes, size_t size) const {
        SIZE_T done = 0;
        return at_ != nullptr && ReadProcessMemory(process_, At() + offset, bytes, size, &done) &&
               done == size;
    }

private:
    HANDLE process_ = nullptr;
    void* at_ = nullptr;
};

HTREEITEM NextItem(HWND tree, UINT relation, HTREEITEM item) {
    return reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_GETNEXTITEM, relation, reinterpret_cast<LPARAM>(item)));
}

std::wstring ItemText(HWND tree, DWORD pid, HTREEITEM item) {
    constexpr int kChars = 300;
    // One block holds the TVITEMW followed by room for 300 characters, and pszText is the other
    // process's address of that second part. The structure has this process's layout, so both
    // programs need the same pointer size.
    RemoteMemory memory(pid, sizeof(TVITEMW) + kChars * sizeof(wchar_t));
    TVITEMW data{};
    data.mask = TVIF_TEXT | TVIF_HANDLE;
    data.hItem = item;
    data.pszText = reinterpret_cast<wchar_t*>(memory.At() + sizeof(TVITEMW));
    data.cchTextMax = kChars;
    wchar_t text[kChars] = {};
    if (!memory.Write(0, &data, sizeof data) ||
        !SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(memory.At())) ||
        !memory.Read(sizeof(TVITEMW), text, sizeof text))
        return std::wstring();
    // Ends the text even if all 300 characters were filled, so at most 299 are returned.
    text[kChars - 1] = 0;
    return text;
}

// The tree view of the page's tree window.
HWND TreeViewOf(HWND page) {
    const HWND treeWindow = FindWindowExW(page, nullptr, L"#32770", nullptr);
    const HWND host = treeWindow != nullptr ? GetDlgItem(treeWindow, IDC_TREE_HOST) : nullptr;
    return host != nullptr ? FindWindowExW(host, nullptr, WC_TREEVIEWW, nullptr) : nullptr;
}

// The item at `path` below the root, or null.
HTREEITEM FindTreeItem(HWND tree, DWORD pid, const std::vector<std::wstring>& path) {
    // An empty path gives the root itself. For {A, B} the root's children are compared until A
    // matches, then A's children until B does. Among equal texts the first wins, and a step
    // without a match turns the item null, which the remaining steps carry through to the result.
    HTREEITEM item = NextItem(tree, TVGN_ROOT, nullptr);
    for (const std::wstring& text : path) {
        HTREEITEM child = item != nullptr ? NextItem(tree, TVGN_CHILD, item) : nullptr;
        while (child != nullptr && ItemText(tree, pid, child) != text)
            child = NextItem(tree, TVGN_NEXT, child);
        item = child;
    }
    return item;
}

} // namespace

std::vector<std::wstring> KestovarUi::TreeChildren(const std::vector<std::wstring>& path) const {
    std::vector<std::wstring> texts;
    const HWND tree = TreeViewOf(PageWith(IDC_SPECIAL_ADD));
    if (tree == nullptr) return texts;
    const DWORD pid = program_.ProcessId();
    // A missing tree, a missing item and an item without children all give the same empty list.
    const HTREEITEM item = FindTreeItem(tree, pid, path);
    for (HTREEITEM child = item != nullptr ? NextItem(tree, TVGN_CHILD, item) : nullptr; child != nullptr;
         child = NextItem(tree, TVGN_NEXT, child))
        texts.push_back(ItemText(tree, pid, child));
    return texts;
}

bool KestovarUi::ChooseFromTreeItemMenu(const std::vector<std::wstring>& path, int index, bool rightButton,
                                        const std::function<void()>& whileOpen) const {
    const HWND tree = TreeViewOf(PageWith(IDC_SPECIAL_ADD));
    if (tree == nullptr) return false;
    const DWORD pid = program_.ProcessId();
    const HTREEITEM item = FindTreeItem(tree, pid, path);
    if (item == nullptr) return false;
    // Must come before the rectangle is asked for: scrolling moves the item, and one out of view
    // has no rectangle.
    Ask(tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(item));
    RemoteMemory memory(pid, sizeof(RECT));
    RECT rect{};
    std::memcpy(&rect, &item, sizeof item); // the item goes in, its text's rectangle comes out
    if (!memory.Write(0, &rect, sizeof rect) ||
        !SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(memory.At())) ||
        !memory.Read(0, &rect, sizeof rect))
        return false;
    // A point just inside the text at half its height, in the tree's client coordinates as mouse
    // messages expect. A rectangle with left 40, top 32 and bottom 48 gives (44, 40).
    const LPARAM at = MAKELPARAM(rect.left + 4, (rect.top + rect.bottom) / 2);
    // The button goes down and stays down until the menu is done, as under a finger.
    PostMessageW(tree, rightButton ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, rightButton ? MK_RBUTTON : MK_LBUTTON,
                 at);
    const HWND menu = desktop_.WaitFor(L"#32768", nullptr, kUiWindowTimeoutMs, &program_);
    if (menu != nullptr) {
        if (whileOpen) whileOpen();
        // The menu opens with nothing selected, so the first Down reaches item 0: `index` 2 takes
        // three presses. A negative `index` sends none, nor Return, and the Escape below closes
        // the menu.
        for (int i = 0; i <= index; ++i)
            PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        if (index >= 0) PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
        // Gives the choice up to 2 seconds (80 times 25 ms) to close the menu before Escape is
        // tried.
        for (int i = 0; index >= 0 && i < 80 && IsWindow(menu) && Visible(menu); ++i)
            Sleep(25);
        // A greyed item stays: the menu is left as a person leaves it.
        if (IsWindow(menu) && Visible(menu)) PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
        for (int i = 0; i < 400 && IsWindow(menu) && Visible(menu); ++i)
            Sleep(25);
    }
    // Posted even when no menu came, so that the tree isn't left with its button down.
    PostMessageW(tree, rightButton ? WM_RBUTTONUP : WM_LBUTTONUP, 0, at);
    // Tells only that the menu came, not that the item could be chosen: a greyed one gives true as
    // well.
    return menu != nullptr;
}

std::string KestovarUi::Seen() const {
    // A wait of 0 merely asks whether the program has ended; the exit code is read only then.
    const std::string state = program_.Wait(0) ? "Kestovar.exe ended with " + std::to_string(program_.ExitCode())
                                               : std::string("Kestovar.exe still runs");
    return state + "; the desktop shows " + Utf8(desktop_.Describe());
}

bool PatchStorageHeader(DeviceImage& device, uint32_t offset, uint32_t value) {
    const std::u16string path = device.StorageBase() + u".sav";
    const DevHandle file = DevCreateFile(path.c_str(), DEV_GENERIC_WRITE, 0, DEV_OPEN_EXISTING, 0);
    if (file == DEV_INVALID_HANDLE) return false;
    // Lowest byte first: 4000 is 0x0FA0 and is written as A0 0F 00 00.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    uint32_t written = 0;
    const bool ok = DevSetFilePointer(file, static_cast<int32_t>(offset), nullptr, DEV_FILE_BEGIN) == offset &&
                    DevWriteFile(file, bytes, 4, &written) && written == 4;
    // The close stands first so that it runs even after a failed write; a failed close also makes
    // the result false.
    return DevCloseHandle(file) && ok;
}

} // namespace kv::e2e
