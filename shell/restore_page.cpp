// The restore page: its controls in each mode, the session list, the differences tree and the errors
// view; the operation thread reaches it by messages.
#include "shell/restore_page.h"

#include <atomic>
#include <mutex>
#include <string>

#include <kv/devshell.h>

#include "engine/engine.h"
#include "resources/resource.h"
#include "scan/difference.h"
#include "scan/sessions.h"
#include "shell/interactive.h"
#include "shell/window_messages.h"
#include "storage/progress.h"
#include "storage/settings.h"
#include "tree/tree_window.h"

namespace kv {

namespace {

// The session list's controls over window messages, so the operation thread can refill them too.
class PageControls final : public RestorePageControls {
public:
    explicit PageControls(HWND page) : page_(page), list_(GetDlgItem(page, IDC_SESSION_LIST)) {}
    void ClearSessions() override { SendMessageW(list_, LB_RESETCONTENT, 0, 0); }
    // Position -1 appends at the end. The row keeps only the pointer `title` as its item data, so
    // the entry must outlive the row. A negative answer covers both LB_ERR and LB_ERRSPACE, and
    // then no item data is set.
    int InsertSession(int position, const std::u16string& text, const JournalEntry* title) override {
        const LRESULT index = SendMessageW(list_, LB_INSERTSTRING, static_cast<WPARAM>(position),
                                           reinterpret_cast<LPARAM>(text.c_str()));
        if (index < 0) return -1;
        SendMessageW(list_, LB_SETITEMDATA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(title));
        return static_cast<int>(index);
    }
    int SessionCount() override {
        const LRESULT count = SendMessageW(list_, LB_GETCOUNT, 0, 0);
        return count == LB_ERR ? -1 : static_cast<int>(count);
    }
    // Index -1 clears the selection. The list box sends no LBN_SELCHANGE for a selection made by
    // message; NotifySessionSelected makes up for that.
    void SelectSession(int index) override { SendMessageW(list_, LB_SETCURSEL, static_cast<WPARAM>(index), 0); }
    int SelectedIndex() override {
        const LRESULT index = SendMessageW(list_, LB_GETCURSEL, 0, 0);
        return index == LB_ERR ? -1 : static_cast<int>(index);
    }
    // Hands back the pointer InsertSession stored. Null means either a bad index or a row inserted
    // without an entry.
    const JournalEntry* SessionTitle(int index) override {
        const LRESULT data = SendMessageW(list_, LB_GETITEMDATA, static_cast<WPARAM>(index), 0);
        return data == LB_ERR ? nullptr : reinterpret_cast<const JournalEntry*>(data);
    }
    // Sends the page the same WM_COMMAND a user's click would cause, so RestorePageProc runs
    // ShowSessionInfo on the page's own thread and has finished when this returns.
    void NotifySessionSelected() override {
        SendMessageW(page_, WM_COMMAND, MAKEWPARAM(IDC_SESSION_LIST, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list_));
    }
    void SetDateText(const std::u16string& text) override { SetText(IDC_SESSION_DATE, text); }
    void SetDescriptionText(const std::u16string& text) override { SetText(IDC_SESSION_INFO, text); }
    void SetDifferenceCaption(const std::u16string& text) override { SetText(IDC_DIFFERENCE_CAPTION, text); }

private:
    void SetText(int id, const std::u16string& text) {
        SetDlgItemTextW(page_, id, reinterpret_cast<const wchar_t*>(text.c_str()));
    }
    HWND page_;
    HWND list_;
};

// The view modes of both tabs, every one but the errors view.
constexpr unsigned kEveryTabView = VIEW_NORMAL | VIEW_SPECIAL_WITH_TREE | VIEW_SPECIAL;

// One row of the control table: a control id (below 2000) or a window, the view modes it applies
// to, and what it then is.
struct ControlRow {
    UINT_PTR control;
    // A mask of VIEW_ values; the row applies when it shares a bit with the current mode.
    // 0x0000000B is 1 + 2 + 8, every view but the errors view.
    unsigned modes;
    int show;
    bool enabled;
};

// A control's top as the resource places it.
struct PlacedRow {
    int id;
    int top;
};

struct RestorePageState {
    HWND page = nullptr;
    HWND tree = nullptr;
    // While the special view shows its tree, the date and description rows are hidden and what lies
    // below them (the difference caption, "+" and "--", the tree) moves up by `lift` into their room:
    // on a 320-pixel screen the tree would otherwise keep three rows.
    PlacedRow moving[3] = {{IDC_DIFFERENCE_CAPTION, 0}, {IDC_SPECIAL_ADD, 0}, {IDC_SPECIAL_REMOVE, 0}};
    int treeTop = 0;
    int errorsTreeTop = 0; // in the errors view the tree begins below the explanation and its OK
    int lift = 0;
    std::atomic<int> lifted{0};
    std::atomic<bool> errorsPlaced{false};
    std::atomic<bool> treeBuilt{false};
    std::atomic<bool> errorsView{false};
    ControlRow table[30] = {
        {IDC_DIFFERENCE_CAPTION, VIEW_ERRORS | VIEW_SPECIAL_WITH_TREE, SW_SHOW, true}, // the tree, once it exists
        {IDC_DIFFERENCE_CAPTION, VIEW_NORMAL | VIEW_SPECIAL, SW_HIDE, true}, // the tree, once it exists
        {IDC_SESSION_LIST, kEveryTabView, SW_SHOW, true},
        {IDC_SESSION_LIST, VIEW_ERRORS, SW_HIDE, true},
        {IDC_SESSION_DATE, VIEW_NORMAL | VIEW_SPECIAL, SW_SHOW, true},
        {IDC_SESSION_DATE, VIEW_ERRORS | VIEW_SPECIAL_WITH_TREE, SW_HIDE, true},
        {IDC_SESSION_INFO, VIEW_NORMAL | VIEW_SPECIAL, SW_SHOW, true},
        {IDC_SESSION_INFO, VIEW_ERRORS | VIEW_SPECIAL_WITH_TREE, SW_HIDE, true},
        {IDC_SESSION_LIST_LABEL, kEveryTabView, SW_SHOW, true},
        {IDC_SESSION_LIST_LABEL, VIEW_ERRORS, SW_HIDE, true},
        {IDC_SESSION_DATE_LABEL, VIEW_NORMAL | VIEW_SPECIAL, SW_SHOW, true},
        {IDC_SESSION_DATE_LABEL, VIEW_ERRORS | VIEW_SPECIAL_WITH_TREE, SW_HIDE, true},
        {IDC_SESSION_INFO_LABEL, VIEW_NORMAL | VIEW_SPECIAL, SW_SHOW, true},
        {IDC_SESSION_INFO_LABEL, VIEW_ERRORS | VIEW_SPECIAL_WITH_TREE, SW_HIDE, true},
        {IDC_TREE_HINT, VIEW_SPECIAL, SW_SHOW, true},
        {IDC_TREE_HINT, VIEW_ERRORS | VIEW_NORMAL | VIEW_SPECIAL_WITH_TREE, SW_HIDE, true},
        {IDC_DIFFERENCE_CAPTION, VIEW_SPECIAL_WITH_TREE, SW_SHOW, true},
        {IDC_DIFFERENCE_CAPTION, VIEW_ERRORS | VIEW_NORMAL | VIEW_SPECIAL, SW_HIDE, true},
        {IDC_RESTORE, VIEW_NORMAL, SW_SHOW, true},
        {IDC_RESTORE, VIEW_ERRORS | VIEW_SPECIAL_WITH_TREE | VIEW_SPECIAL, SW_HIDE, true},
        {IDC_ERRORS_OK, VIEW_ERRORS, SW_SHOW, true},
        {IDC_ERRORS_OK, kEveryTabView, SW_HIDE, true},
        {IDC_ERRORS_TEXT, VIEW_ERRORS, SW_SHOW, true},
        {IDC_ERRORS_TEXT, kEveryTabView, SW_HIDE, true},
        {IDC_SPECIAL_ADD, VIEW_SPECIAL_WITH_TREE, SW_SHOW, true},
        {IDC_SPECIAL_ADD, VIEW_SPECIAL, SW_SHOW, false},
        {IDC_SPECIAL_ADD, VIEW_ERRORS | VIEW_NORMAL, SW_HIDE, true},
        {IDC_SPECIAL_REMOVE, VIEW_SPECIAL_WITH_TREE, SW_SHOW, true},
        {IDC_SPECIAL_REMOVE, VIEW_SPECIAL, SW_SHOW, false},
        {IDC_SPECIAL_REMOVE, VIEW_ERRORS | VIEW_NORMAL, SW_HIDE, true},
    };
};

// The page's state, for the operation thread and the main dialog; null until the page exists.
std::atomic<RestorePageState*> current{nullptr};

// What the tree's menu chose, until the operation thread takes it.
std::mutex chosenLock;
std::vector<ObjectKey> chosenEntries;
bool chosenPending = false;

void SetChosenDifferences(std::vector<ObjectKey> chosen, bool pending) {
    std::lock_guard<std::mutex> hold(chosenLock);
    chosenEntries = std::move(chosen);
    chosenPending = pending;
}

// The tab numbers double as view modes: 1 is VIEW_NORMAL and 2 is VIEW_SPECIAL_WITH_TREE. The
// special tab without a built tree becomes VIEW_SPECIAL (8), where the hint stands in the tree's
// place and "+" and "--" are shown disabled.
unsigned EffectiveMode(const RestorePageState& state, unsigned tabOrMode) {
    if (state.errorsView || tabOrMode == VIEW_ERRORS) return VIEW_ERRORS;
    if (tabOrMode == TAB_SPECIAL && !state.treeBuilt) return VIEW_SPECIAL;
    return tabOrMode;
}

// A control's rectangle in the page's client coordinates, which SetWindowPos and MoveWindow expect
// for a child window. The RECT is converted as two points, its top left and bottom right corners.
RECT ChildRect(HWND page, HWND control) {
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The tree takes the page's free height: from below the rows shown above it down to 3 pixels above
// the page's bottom.
void SizeTreeWindow(RestorePageState& state) {
    if (state.tree == nullptr) return;
    RECT client{};
    GetClientRect(state.page, &client);
    const RECT tree = ChildRect(state.page, state.tree);
    const int top = state.errorsPlaced ? state.errorsTreeTop : state.treeTop - state.lifted;
    const int height = client.bottom - top - 3;
    MoveWindow(state.tree, tree.left, top, tree.right - tree.left, height > 0 ? height : 0, TRUE);
}

// The errors view's explanation as tall as its text wraps, its OK right below it, and the tree below
// that: the failed objects are what the person looks for.
void PlaceErrorsView(RestorePageState& state) {
    const HWND text = GetDlgItem(state.page, IDC_ERRORS_TEXT), ok = GetDlgItem(state.page, IDC_ERRORS_OK);
    RECT place = ChildRect(state.page, text);
    const RECT button = ChildRect(state.page, ok);
    const int length = GetWindowTextLengthW(text);
    std::wstring words(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(text, words.data(), length + 1);
    RECT measure{0, 0, place.right - place.left, 0};
    const HDC dc = GetDC(text);
    const HGDIOBJ font = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(text, WM_GETFONT, 0, 0)));
    DrawTextW(dc, words.c_str(), -1, &measure, DT_LEFT | DT_WORDBREAK | DT_CALCRECT | DT_NOPREFIX);
    SelectObject(dc, font);
    ReleaseDC(text, dc);
    if (measure.bottom > 0 && measure.bottom < place.bottom - place.top) place.bottom = place.top + measure.bottom;
    MoveWindow(text, place.left, place.top, place.right - place.left, place.bottom - place.top, FALSE);
    constexpr int kGap = 4;
    MoveWindow(ok, button.left, place.bottom + kGap, button.right - button.left, button.bottom - button.top, FALSE);
    state.errorsTreeTop = place.bottom + kGap + (button.bottom - button.top) + kGap;
}

void PlaceDifferenceRows(RestorePageState& state, unsigned mode) {
    const bool errors = mode == VIEW_ERRORS;
    if (state.errorsPlaced.exchange(errors) != errors) SizeTreeWindow(state);
    const int lift = mode == VIEW_SPECIAL_WITH_TREE ? state.lift : 0;
    if (state.lifted.exchange(lift) == lift) return;
    for (const PlacedRow& row : state.moving) {
        const HWND control = GetDlgItem(state.page, row.id);
        SetWindowPos(control, nullptr, ChildRect(state.page, control).left, row.top - lift, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SizeTreeWindow(state);
    // The page paints over the rows' old and new places; the moved controls paint again after it.
    RedrawWindow(state.page, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// Applies every row that matches the effective mode, then moves the difference rows. The moving
// comes last, so the date and description rows are already hidden when the caption takes their
// room.
void ApplyControlTable(RestorePageState& state, unsigned tabOrMode) {
    const unsigned mode = EffectiveMode(state, tabOrMode);
    for (const ControlRow& row : state.table) {
        if ((row.modes & mode) == 0) continue;
        const HWND control = row.control < 2000 ? GetDlgItem(state.page, static_cast<int>(row.control))
                                                : reinterpret_cast<HWND>(row.control);
        ShowWindow(control, row.show);
        // A running operation keeps the session list disabled, whatever its row says.
        EnableWindow(control, row.enabled && !(Shell().busy && row.control == IDC_SESSION_LIST));
    }
    PlaceDifferenceRows(state, mode);
}

void FillTree(RestorePageState& state, const wchar_t* title) {
    if (state.tree == nullptr) return;
    // The wait cursor is set only on the page's own thread; the operation thread comes here too
    // and leaves the cursor alone.
    const bool uiThread = GetWindowThreadProcessId(state.page, nullptr) == GetCurrentThreadId();
    const HCURSOR previous = uiThread ? SetCursor(LoadCursorW(nullptr, IDC_WAIT)) : nullptr;
    BuildDifferenceTree(state.tree, EnumDifferences, kRestoreTreeOptions, kRestoreTreeCategoryMask, kRestoreTreeMarkMask,
                        Settings.advancedTreeView != 0, title, nullptr);
    if (uiThread) SetCursor(previous);
}

void SetErrorsView(RestorePageState& state, bool on) {
    if (on) {
        ApplyControlTable(state, VIEW_ERRORS);
        FillTree(state, L"Ошибки");
        // The failed objects are what the person looks for: the first is shown, whole, at once.
        ShowFirstObject(state.tree);
    } else {
        ApplyControlTable(state, static_cast<unsigned>(Shell().selectedTab.load()));
    }
}

void ShowDifferences(RestorePageState& state) {
    if (state.errorsView)
        SetErrorsView(state, true);
    else
        FillTree(state, L"Различия");
}

void OnSessionDoubleClick(RestorePageState& state) {
    if (Shell().busy) return; // the lists belong to the running operation
    // Drops the old tree's view first, so the special tab shows the hint while the new differences
    // are worked out. On the restore tab nothing more happens than this reset.
    state.treeBuilt = false;
    const int tab = Shell().selectedTab;
    ApplyControlTable(state, static_cast<unsigned>(tab));
    if (tab != TAB_SPECIAL) return;
    ShowProgress(u"Построение дерева...", 0);
    PageControls controls(state.page);
    ShowSessionDifference(&controls);
    StepProgress(u"Подготовка дерева...");
    if (!HasNoDifferences()) {
        // The flag must be set before the table is applied, or EffectiveMode would turn
        // TAB_SPECIAL back into VIEW_SPECIAL. Without differences it stays clear and the hint
        // remains.
        state.treeBuilt = true;
        ApplyControlTable(state, TAB_SPECIAL);
    }
    ShowDifferences(state);
    CloseProgress();
}

// The menu of a tree item: its changes alone applied ("+") or taken back ("--"), through the same
// confirmation and operation as the buttons.
enum : UINT { MENU_APPLY_ONLY = 1, MENU_TAKE_BACK_ONLY = 2 };

void OfferChosenRestore(RestorePageState& state, const TreeItemInfo& item, POINT at) {
    if (Shell().busy || state.errorsView || !state.treeBuilt) return;
    std::vector<ObjectKey> chosen = DifferencesAt(EntriesUnder(item));
    if (chosen.empty()) return;
    // A special restore leaves databases alone unless the setting allows them: nothing would happen.
    const bool refused = !Settings.advancedDBRestoring && OnlyDatabaseDifferences(chosen);
    const HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    const UINT flags = MF_STRING | (refused ? MF_GRAYED : 0);
    AppendMenuW(menu, flags, MENU_APPLY_ONLY, L"Применить только это");
    AppendMenuW(menu, flags, MENU_TAKE_BACK_ONLY, L"Отменить только это");
    if (refused) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, L"Выключено в настройках:");
        AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, L"«Восстанавливать базы данных»");
    }
    const UINT command =
        static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_LEFTALIGN | TPM_TOPALIGN,
                                         at.x, at.y, 0, state.page, nullptr));
    DestroyMenu(menu);
    if (command != MENU_APPLY_ONLY && command != MENU_TAKE_BACK_ONLY) return;
    if (RefuseIfNotInstalled()) return;
    SetChosenDifferences(std::move(chosen), true);
    CurrentRestoreCommand = command == MENU_APPLY_ONLY ? kCmdSpecialAdd : kCmdSpecialRemove;
    ShowReminder(REMINDER_RESTORE);
}

void OnInit(HWND page, RestorePageState& state) {
    state.page = page;
    PlacePage(page);
    DevSHScaleDialog(page);
    for (PlacedRow& row : state.moving) row.top = ChildRect(page, GetDlgItem(page, row.id)).top;
    state.lift = state.moving[0].top - ChildRect(page, GetDlgItem(page, IDC_SESSION_DATE_LABEL)).top;
    if (TreeInit(Shell().instance)) {
        RECT hint = ChildRect(page, GetDlgItem(page, IDC_TREE_HINT));
        state.treeTop = hint.top;
        PlaceErrorsView(state);
        state.tree = CreateTreeWindow(page, &hint);
        if (state.tree != nullptr) {
            state.table[0].control = reinterpret_cast<UINT_PTR>(state.tree);
            state.table[1].control = reinterpret_cast<UINT_PTR>(state.tree);
            SizeTreeWindow(state);
        }
    } else {
        Shell().selectedTab = TAB_RESTORE;
    }
    state.treeBuilt = false; // no tree until a session is double-clicked on the special tab
    ApplyControlTable(state, static_cast<unsigned>(Shell().selectedTab.load()));
    ShowOnlyPage(page);
    current = &state;
}

INT_PTR CALLBACK RestorePageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* state = reinterpret_cast<RestorePageState*>(GetWindowLongPtrW(page, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(page, DWLP_USER, lParam);
        OnInit(page, *reinterpret_cast<RestorePageState*>(lParam));
        return TRUE;
    case WM_COMMAND:
        if (state == nullptr) return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_RESTORE:
            CurrentRestoreCommand = kCmdRestore;
            ShowReminder(REMINDER_RESTORE);
            return TRUE;
        case IDC_SPECIAL_ADD:
        case IDC_SPECIAL_REMOVE:
            SetChosenDifferences({}, false); // the buttons ask for the whole session
            if (RefuseIfNotInstalled()) return TRUE;
            CurrentRestoreCommand = LOWORD(wParam);
            ShowReminder(REMINDER_RESTORE);
            return TRUE;
        case IDC_ERRORS_OK:
            EndOperation(true);
            state->errorsView = false;
            SetErrorsView(*state, false);
            ShowDifferences(*state);
            return TRUE;
        case IDC_SESSION_LIST:
            if (HIWORD(wParam) == LBN_SELCHANGE) {
                PageControls controls(page);
                ShowSessionInfo(&controls);
            } else if (HIWORD(wParam) == LBN_DBLCLK) {
                OnSessionDoubleClick(*state);
            }
            return TRUE;
        }
        return FALSE;
    case WM_TREE_ITEM_MENU:
        if (state != nullptr && wParam != 0)
            OfferChosenRestore(*state, *reinterpret_cast<const TreeItemInfo*>(wParam),
                               POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        return TRUE;
    case WM_PAGE_RELAYOUT:
        if (state == nullptr) return TRUE;
        PlacePage(page);
        SizeTreeWindow(*state);
        return TRUE;
    case WM_CLOSE: DestroyWindow(page); return TRUE;
    case WM_DESTROY:
        current = nullptr;
        TreeDone();
        delete state;
        SetWindowLongPtrW(page, DWLP_USER, 0);
        return TRUE;
    }
    return FALSE;
}

} // namespace

// The state travels to WM_INITDIALOG as the creation parameter, and OnInit has run by the time the
// page's handle is returned.
HWND CreateRestorePage(HWND dialog) {
    auto* state = new RestorePageState;
    const HWND page = CreateDialogParamW(Shell().instance, MAKEINTRESOURCEW(IDD_RESTORE_PAGE), dialog,
                                         RestorePageProc, reinterpret_cast<LPARAM>(state));
    if (page == nullptr) delete state;
    return page;
}

void ApplyRestoreLayout(unsigned tabOrMode) {
    if (RestorePageState* state = current) ApplyControlTable(*state, tabOrMode);
}

void ResetRestoreView() {
    RestorePageState* state = current;
    if (state == nullptr) return;
    state->errorsView = false;
    state->treeBuilt = false;
    ApplyControlTable(*state, static_cast<unsigned>(Shell().selectedTab.load()));
}

void RefillSessionList() {
    RestorePageState* state = current;
    if (state == nullptr) return;
    PageControls controls(state->page);
    FillSessionList(&controls);
}

int SelectedRestoreSession() {
    RestorePageState* state = current;
    if (state == nullptr) return -1;
    PageControls controls(state->page);
    return SelectedSession(&controls);
}

void ShowRestoreErrors() {
    RestorePageState* state = current;
    if (state == nullptr) return;
    // Set before ShowDifferences, which chooses the errors view by it. It stays set across tab
    // changes until the errors view's OK button or ResetRestoreView clears it.
    state->errorsView = true;
    ShowDifferences(*state);
}

void ShowDifferencesAgain() {
    if (RestorePageState* state = current) ShowDifferences(*state);
}

bool TakeChosenDifferences(std::vector<ObjectKey>* chosen) {
    std::lock_guard<std::mutex> hold(chosenLock);
    const bool pending = chosenPending;
    *chosen = std::move(chosenEntries);
    chosenEntries.clear();
    chosenPending = false;
    return pending;
}

void EnableSessionDifferences(bool enable) {
    RestorePageState* state = current;
    if (state == nullptr) return;
    EnableWindow(GetDlgItem(state->page, IDC_SESSION_LIST), enable);
    // Enabling goes through the table, so "+" and "--" come back only if the current view allows
    // them. The table also disables the session list again while Shell().busy is set, so that flag
    // has to be cleared before this call.
    if (enable) {
        ApplyControlTable(*state, static_cast<unsigned>(Shell().selectedTab.load()));
    } else {
        EnableWindow(GetDlgItem(state->page, IDC_SPECIAL_ADD), FALSE);
        EnableWindow(GetDlgItem(state->page, IDC_SPECIAL_REMOVE), FALSE);
    }
}

} // namespace kv
