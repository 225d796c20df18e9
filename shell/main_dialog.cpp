// The main dialog (107): six tabs across its top and the page of the selected tab below them, its
// keyboard commands, its size on the device's screen, the help, and the reminders (110) that confirm
// a backup or a restore before the request goes to the operation thread; and two of its pages, the
// backup page (106) and the about page (105) with its animation.
#include <windows.h>

#include <commctrl.h>

#include <kv/devshell.h>
#include <kv/platform.h>

#include <cwchar>
#include <iterator>

#include "anim/kestanim.h"
#include "engine/engine.h"
#include "resources/resource.h"
#include "scan/sessions.h"
#include "shell/interactive.h"
#include "shell/restore_page.h"
#include "shell/window_messages.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

constexpr int kMaxDialogWidth = 700;
constexpr int kPageOverlap = 7;   // a page covers the lowest pixels of the tab control
constexpr int kPageBottomGap = 2; // and ends this far above the dialog's bottom

// The order is that of Tab, because FillTabs uses one index for the text, the tab's position and
// its lParam. A text may have at most 25 characters, since FillTabs formats it into a 26-character
// buffer with the terminator.
const wchar_t* const kTabTexts[TAB_COUNT] = {L"Сохранение", L"Восстановление", L"Спец.восстановление",
                                             L"Хранилище",  L"Настройки",      L"?"};


void Warn(const wchar_t* text) {
    DevSHMessageBox(nullptr, text, L"Kestovar", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

// Null until the page's first visit. The handles are atomic because the operation thread reads the
// backup page's one to fetch the description.
HWND PageOf(int page) { return Shell().pages[page]; }

// Sizes the dialog to the shell's desktop area, at most 700 pixels wide and centred.
void FitToDesktop(HWND dialog) {
    const HWND desktop = DevSHFindDesktopWindow();
    RECT area{};
    if (desktop == nullptr || !GetClientRect(desktop, &area)) return;
    RECT place{};
    GetWindowRect(desktop, &place); // the area's top-left on the screen, below the shell's title bar
    const int desktopWidth = area.right - area.left, height = area.bottom - area.top;
    const int width = desktopWidth < kMaxDialogWidth ? desktopWidth : kMaxDialogWidth;
    InteractiveShell& shell = Shell();
    // MoveWindow below sends WM_SIZE, which calls this function again. The new size is stored
    // before the move, so that nested call finds it unchanged and returns here.
    if (width == shell.fitWidth && height == shell.fitHeight) return;
    shell.fitWidth = width;
    shell.fitHeight = height;
    // A desktop 800 wide at x 0 gives width 700 and x = (800 - 700) / 2 = 50; one 480 wide is
    // filled from x 0.
    MoveWindow(dialog, place.left + (desktopWidth - width) / 2, place.top, width, height, TRUE);
    // Posted rather than sent, so the pages measure the dialog after its move is complete. Pages
    // not yet created are passed over; they place themselves when they are.
    for (int page = 0; page < PAGE_COUNT; ++page)
        if (HWND window = PageOf(page)) PostMessageW(window, WM_PAGE_RELAYOUT, 0, 0);
}

void FillTabs(HWND tabs, int selected) {
    TabCtrl_DeleteAllItems(tabs);
    for (int tab = 0; tab < TAB_COUNT; ++tab) {
        wchar_t text[26];
        std::swprintf(text, 26, L"%ls", kTabTexts[tab]);
        TCITEMW item{};
        item.mask = TCIF_TEXT | TCIF_PARAM;
        item.pszText = text;
        item.lParam = tab;
        TabCtrl_InsertItem(tabs, tab, &item);
    }
    // Setting the selection from code sends no TCN_SELCHANGE, so no page appears yet; OnLayout
    // shows it later.
    TabCtrl_SetCurSel(tabs, selected);
}

// When no storage is open: the storage tab instead, with the request to choose one.
bool CheckStorageReady(bool ready) {
    // On false, both the stored tab and the control have moved to the storage tab without a
    // notification, so the caller has to show the storage page itself.
    if (ready) return true;
    Shell().selectedTab = TAB_STORAGE;
    TabCtrl_SetCurSel(Shell().tabs, TAB_STORAGE);
    Warn(L"Перед выполнением операций сохранения/восстановления выберите файл-хранилище.");
    return false;
}

// Creates a page once and hands out the same window afterwards. When creation fails the slot stays
// null, so the next visit tries again.
HWND EnsurePage(int page, HWND (*create)(HWND)) {
    HWND window = PageOf(page);
    if (window == nullptr) {
        window = create(Shell().mainDialog);
        Shell().pages[page] = window;
    }
    return window;
}

HWND ShowStoragePage() {
    // A page that exists already may show an outdated storage name, so the name is renewed on each
    // visit.
    if (HWND page = PageOf(PAGE_STORAGE)) {
        ShowStoragePageName(page);
        return page;
    }
    return EnsurePage(PAGE_STORAGE, CreateStoragePage);
}

// Every tab change ends here, by the user or by SelectTab. The control's selection is taken as the
// truth and copied to selectedTab, then the page is created or refreshed and shown alone.
void ShowSelectedPage() {
    InteractiveShell& shell = Shell();
    // Read before it is overwritten: the restore case needs to know which tab was shown before.
    const int replaced = shell.selectedTab;
    const int tab = TabCtrl_GetCurSel(shell.tabs);
    shell.selectedTab = tab;
    // The header is asked for only once the storage names could be derived. Without a storage, the
    // backup and restore tabs lead to the storage page, while the other tabs still open.
    const bool ready = DeriveStorageNames() && CurrentStorageHeader() != nullptr;
    HWND page = nullptr;
    switch (tab) {
    case TAB_BACKUP:
        if (!CheckStorageReady(ready)) {
            page = ShowStoragePage();
            break;
        }
        page = EnsurePage(PAGE_BACKUP, CreateBackupPage);
        // Runs on each visit, so the session number is current again, but a description typed
        // earlier is replaced by the default one.
        FillBackupPage();
        break;
    case TAB_RESTORE:
    case TAB_SPECIAL:
        if (!CheckStorageReady(ready)) {
            page = ShowStoragePage();
            break;
        }
        page = EnsurePage(PAGE_RESTORE, CreateRestorePage);
        ApplyRestoreLayout(static_cast<unsigned>(shell.selectedTab.load()));
        // Going from tab 1 to tab 2 or back keeps the list as it is; arriving from any other tab,
        // such as 0, fills it again.
        if (replaced != TAB_RESTORE && replaced != TAB_SPECIAL) RefillSessionList();
        // The flag stays set while other tabs are shown, so a change of the tree mode takes effect
        // at the next visit to the special tab, and only once.
        if (TreeModeChanged && shell.selectedTab == TAB_SPECIAL) {
            ShowDifferencesAgain();
            TreeModeChanged = false;
        }
        break;
    case TAB_STORAGE: page = ShowStoragePage(); break;
    case TAB_SETTINGS: page = EnsurePage(PAGE_SETTINGS, CreateSettingsPage); break;
    case TAB_ABOUT:
        page = EnsurePage(PAGE_ABOUT, CreateAboutPage);
        // The page starts the animation itself when it is created. This call serves later visits,
        // after another tab has stopped it. The case returns early because the code after the
        // switch would stop it again.
        if (shell.animation == nullptr && page != nullptr) StartAnimation(page);
        shell.currentPage = page;
        ShowOnlyPage(page);
        return;
    default: break;
    }
    StopAnimation();
    shell.currentPage = page;
    ShowOnlyPage(page);
}

// Steps round the ends: with six tabs, forward from 5 gives 6 % 6 = 0, and back from 0 gives (0 +
// 6 - 1) % 6 = 5. Adding the count keeps the backward step from going negative.
void StepTab(HWND tabs, bool forward) {
    const int selected = TabCtrl_GetCurSel(tabs);
    const int count = TabCtrl_GetItemCount(tabs);
    // The control reports -1 when no tab is selected, and a count of 0 can't be divided by.
    if (selected < 0 || count <= 0) return;
    SelectTab(forward ? (selected + 1) % count : (selected + count - 1) % count);
}

void ShowHelp(int tab) {
    if (RefuseIfNotInstalled()) return;
    static const char16_t* const kTopics[TAB_COUNT] = {
        u"kestovar_all.htp#kestovar_manual_backup",   u"kestovar_all.htp#kestovar_normal_restore",
        u"kestovar_all.htp#kestovar_advanced_restore", u"kestovar_all.htp#kestovar_option_storage",
        u"kestovar_all.htp#kestovar_options_content",  u"kestovar.htc"};
    // With no tab selected (-1) the help opens at the topic of the last tab; any other number
    // outside the range opens nothing.
    const char16_t* topic = tab == -1 ? kTopics[TAB_ABOUT] : (tab >= 0 && tab < TAB_COUNT ? kTopics[tab] : nullptr);
    if (topic == nullptr) return;
    DevProcessInfo info{};
    if (DevCreateProcess(u"\\Windows\\peghelp.exe", topic, &info)) DevCloseHandle(info.process);
}

// Every way of closing the program ends at the hidden main window; never while an operation runs.
void CloseProgram() {
    if (Shell().busy) return;
    // Posted before the main window's WM_CLOSE, so the settings page gets its own first.
    if (HWND settings = PageOf(PAGE_SETTINGS)) PostMessageW(settings, WM_CLOSE, 0, 0);
    PostMessageW(Shell().mainWindow, WM_CLOSE, 0, 0);
}

// Runs from a message posted by WM_INITDIALOG, once the dialog is created. The tab control must be
// widened before ShowSelectedPage, because PlacePage measures it, and the dialog is shown last,
// with its page already in place.
void OnLayout(HWND dialog) {
    InteractiveShell& shell = Shell();
    shell.tabs = GetDlgItem(dialog, IDC_MAIN_TABS);
    RECT client{}, tabs{};
    GetClientRect(dialog, &client);
    GetWindowRect(shell.tabs, &tabs);
    MoveWindow(shell.tabs, 0, 0, client.right + 2, tabs.bottom - tabs.top, TRUE);
    ShowSelectedPage();
    const HANDLE icon = LoadImageW(shell.instance, MAKEINTRESOURCEW(IDI_KESTOVAR), IMAGE_ICON, 16, 16, 0);
    PostMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    ShowWindow(dialog, SW_SHOW);
    UpdateWindow(dialog);
}

// Brought in front by a second start, the dialog takes its menu bar along: the bar of the program it
// covers would stay on top of it otherwise. Only when nothing but bars lies above the dialog: raising
// the bar raises its owner too, and another program's window in front stays in front.
bool RaiseMenuBarOverOthers(HWND dialog) {
    const HWND bar = Shell().menuBar;
    if (bar == nullptr) return true;
    for (HWND above = GetWindow(dialog, GW_HWNDPREV); above != nullptr; above = GetWindow(above, GW_HWNDPREV)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(above, &owner);
        if (owner == GetCurrentProcessId() || !IsWindowVisible(above)) continue; // ours: its bar, its popups
        wchar_t name[32] = {};
        GetClassNameW(above, name, 32);
        if (lstrcmpW(name, DEV_SHELL_MENUBAR_CLASS) != 0 && lstrcmpW(name, DEV_SHELL_TASKBAR_CLASS) != 0) return false;
    }
    SetWindowPos(bar, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return true;
}

// The foreground another process asks for arrives in its own time: the bar is looked at for 5 s.
constexpr UINT_PTR kRaiseBarTimer = 0x4B42;
constexpr int kRaiseBarLooks = 50; // every 100 ms
int raiseBarLooks = 0;

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    InteractiveShell& shell = Shell();
    switch (message) {
    case WM_INITDIALOG: {
        shell.mainDialog = dialog;
        shell.tabs = GetDlgItem(dialog, IDC_MAIN_TABS);
        // The whole work area, its caption and "ok" in the shell's title bar; a menu bar below whose
        // one key opens the help, which the title bar has no button for.
        DevShInitDlgInfo init{DEV_SHIDIM_FLAGS, dialog,
                              DEV_SHIDIF_DONEBUTTON | DEV_SHIDIF_SIZEDLGFULLSCREEN | DEV_SHIDIF_SIPDOWN};
        DevSHInitDialog(&init);
        DevShMenuBarInfo bar{};
        bar.cbSize = sizeof bar;
        bar.hwndParent = dialog;
        bar.dwFlags = DEV_SHCMBF_HMENU;
        bar.nToolBarId = IDR_MAIN_MENUBAR;
        bar.hInstRes = shell.instance;
        if (DevSHCreateMenuBar(&bar)) shell.menuBar = bar.hwndMB;
        FitToDesktop(dialog);
        DevSHScaleDialog(dialog);
        FillTabs(shell.tabs, shell.selectedTab);
        PostMessageW(dialog, WM_MAIN_LAYOUT, 0, 0);
        return TRUE;
    }
    case WM_MAIN_LAYOUT: OnLayout(dialog); return TRUE;
    case WM_SIZE: FitToDesktop(dialog); return FALSE;
    case WM_ACTIVATE:
        if (HWND settings = PageOf(PAGE_SETTINGS)) PostMessageW(settings, WM_SETTINGS_REFRESH, wParam, lParam);
        return FALSE;
    case WM_MAIN_RAISE_MENUBAR:
        raiseBarLooks = kRaiseBarLooks;
        SetTimer(dialog, kRaiseBarTimer, 100, nullptr);
        return TRUE;
    case WM_TIMER:
        if (wParam != kRaiseBarTimer) return FALSE;
        if (RaiseMenuBarOverOthers(dialog) || --raiseBarLooks <= 0) KillTimer(dialog, kRaiseBarTimer);
        return TRUE;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == IDC_MAIN_TABS && header->code == TCN_SELCHANGE) ShowSelectedPage();
        return TRUE;
    }
    case WM_HELP: ShowHelp(TabCtrl_GetCurSel(shell.tabs)); return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDM_HELP: ShowHelp(TabCtrl_GetCurSel(shell.tabs)); return TRUE;
        case IDM_NEXT_TAB: StepTab(shell.tabs, true); return TRUE;
        case IDM_PREVIOUS_TAB: StepTab(shell.tabs, false); return TRUE;
        case IDM_CLOSE:
        case IDM_QUIT:
        case IDOK: // the shell's "ok" on the title bar
            CloseProgram();
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        // Alt+F4 and the like: the program ends as from its close commands, and the dialog goes with
        // it. Destroyed here, a close the hidden main window then refuses would leave no window.
        CloseProgram();
        return TRUE;
    case WM_MAIN_SELECT_TAB: SelectTab(static_cast<int>(wParam)); return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Reminders.

const wchar_t* ReminderText(uint32_t kind) {
    switch (kind) {
    case REMINDER_RESTORED: return L"Данные успешно восстановлены.\nПерезагрузите устройство для завершения операции.";
    case REMINDER_BACKUP: return L"Перед началом сохранения закройте все приложения кроме Kestovar\n\nВЫ УВЕРЕНЫ?";
    default: return L"Перед началом восстановления закройте все приложения кроме Kestovar\n\nВЫ УВЕРЕНЫ?";
    }
}

void PostRequest(uint32_t kind, bool goOn) {
    const HWND operations = Shell().operationWindow;
    if (operations == nullptr) return;
    // A backup or restore counts as running from the moment it is asked for: a close arriving before
    // the operation thread takes the request must not end the program under it.
    const bool operation = goOn && kind != REMINDER_RESTORED;
    if (operation) Shell().busy = 1;
    if (!PostMessageW(operations, WM_OP_BASE + kind, goOn ? 1 : 0, CurrentRestoreCommand) && operation)
        Shell().busy = 0;
}

INT_PTR CALLBACK ReminderProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto kind = static_cast<uint32_t>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        DevSHScaleDialog(dialog);
        SetDlgItemTextW(dialog, IDC_REMINDER_TEXT, ReminderText(kind));
        if (kind == REMINDER_RESTORED) ShowWindow(GetDlgItem(dialog, IDC_REMINDER_HIDE), SW_HIDE);
        ShowWindow(dialog, SW_SHOW);
        UpdateWindow(dialog);
        if (kind == REMINDER_RESTORE) {
            SetFocus(GetDlgItem(dialog, IDCANCEL));
            return FALSE; // the focus is set
        }
        return TRUE;
    }
    case WM_COMMAND: {
        const auto kind = static_cast<uint32_t>(GetWindowLongPtrW(dialog, DWLP_USER));
        if (LOWORD(wParam) == IDOK) {
            ResetRestoreView();
            uint32_t reminders = ReadReminders();
            if (IsDlgButtonChecked(dialog, IDC_REMINDER_HIDE) == BST_CHECKED)
                reminders &= ~kind;
            else
                reminders |= kind;
            WriteSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"Reminders", reminders);
            PostRequest(kind, true);
            EndDialog(dialog, 1);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            PostRequest(kind, false);
            EndDialog(dialog, 0);
            return TRUE;
        }
        return FALSE;
    }
    }
    return FALSE;
}

} // namespace

HWND CreateMainDialog() {
    return CreateDialogParamW(Shell().instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainDialogProc, 0);
}

// The control doesn't notify a selection made by code, so the page is shown by a direct call.
void SelectTab(int tab) {
    TabCtrl_SetCurSel(Shell().tabs, tab);
    ShowSelectedPage();
}

void PlacePage(HWND page) {
    const HWND dialog = Shell().mainDialog;
    RECT tabs{}, client{};
    GetWindowRect(Shell().tabs, &tabs);
    GetClientRect(dialog, &client);
    // The tab control's rectangle is in screen coordinates, but a child window is placed in those
    // of its parent's client area.
    POINT corner{tabs.left, tabs.bottom};
    ScreenToClient(dialog, &corner);
    // With the tabs ending at 30 in a client area 600 high, the page starts at 30 - 7 = 23 and is
    // 600 - 30 + 7 - 2 = 575 high, so it ends at 598.
    MoveWindow(page, corner.x, corner.y - kPageOverlap, client.right,
               client.bottom - corner.y + kPageOverlap - kPageBottomGap, TRUE);
}

// Null hides every page.
void ShowOnlyPage(HWND page) {
    for (int i = 0; i < PAGE_COUNT; ++i)
        if (HWND window = PageOf(i); window != nullptr && window != page) ShowWindow(window, SW_HIDE);
    if (page != nullptr) ShowWindow(page, SW_SHOW);
}

int RefuseIfNotInstalled() {
    // Set at the interactive start, when the setting "onTime" is missing.
    if (!NotInstalled) return 0;
    Warn(L"Установка Kestovar на устройстве необнаружена, необходимо восстановить Kestovar.");
    return 1;
}

void ShowReminder(uint32_t kind) {
    // The dialog blocks the calling thread until it is answered, and posts the request itself.
    // With the kind's bit cleared, the request is posted at once as confirmed.
    if (ReadReminders() & kind) {
        DialogBoxParamW(Shell().instance, MAKEINTRESOURCEW(IDD_REMINDER), Shell().mainDialog, ReminderProc, kind);
        return;
    }
    ResetRestoreView();
    PostRequest(kind, true);
}

// ---------------------------------------------------------------------------------------------
// Backup page (106).

namespace {

constexpr int kDescriptionLimit = 199; // what a session's description holds

WNDPROC descriptionBoxProc = nullptr;

// The first tap into the description selects it whole, as the focus from the keyboard does: what
// the person types then replaces "Без описания". Taps into the box that has the focus place the caret.
LRESULT CALLBACK DescriptionBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LBUTTONDOWN && GetFocus() != box) {
        SetFocus(box);
        SendMessageW(box, EM_SETSEL, 0, -1);
        return 0;
    }
    return CallWindowProcW(descriptionBoxProc, box, message, wParam, lParam);
}

INT_PTR CALLBACK BackupPageProc(HWND page, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        Shell().pages[PAGE_BACKUP] = page;
        PlacePage(page);
        DevSHScaleDialog(page);
        EnableWindow(GetDlgItem(page, IDC_SESSION_NUMBER), FALSE);
        SendDlgItemMessageW(page, IDC_SESSION_DESCRIPTION, EM_LIMITTEXT, kDescriptionLimit, 0);
        descriptionBoxProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
            GetDlgItem(page, IDC_SESSION_DESCRIPTION), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DescriptionBoxProc)));
        FillBackupPage();
        ShowOnlyPage(page);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_SAVE) {
            if (!RefuseIfNotInstalled()) ShowReminder(REMINDER_BACKUP);
            return TRUE;
        }
        return FALSE;
    case WM_PAGE_RELAYOUT: PlacePage(page); return TRUE;
    case WM_CLOSE: DestroyWindow(page); return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// About page (105) and its animation.

constexpr int kBuildNumber = 1701;

INT_PTR CALLBACK AboutPageProc(HWND page, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        Shell().pages[PAGE_ABOUT] = page;
        PlacePage(page);
        DevSHScaleDialog(page);
        ShowOnlyPage(page);
        wchar_t version[64];
        std::swprintf(version, 64, L"Kestovar v%i.%i\nBuild #%04i", kBuildNumber / 1000, kBuildNumber % 1000 / 100,
                      kBuildNumber);
        SetDlgItemTextW(page, IDC_VERSION, version);
        StartAnimation(page);
        return TRUE;
    }
    case WM_PAGE_RELAYOUT: PlacePage(page); return TRUE;
    case WM_CLOSE: DestroyWindow(page); return TRUE;
    }
    return FALSE;
}

} // namespace

HWND CreateBackupPage(HWND dialog) {
    return CreateDialogParamW(Shell().instance, MAKEINTRESOURCEW(IDD_BACKUP_PAGE), dialog, BackupPageProc, 0);
}

void FillBackupPage() {
    const HWND page = PageOf(PAGE_BACKUP);
    if (page == nullptr) return;
    const uint16_t session = NextSessionNumber();
    // Kept for the operation thread, which raises it if the journal has gained sessions by then.
    Shell().currentSession = session;
    wchar_t number[16];
    // Padded to three digits: session 7 shows as 007.
    std::swprintf(number, 16, L"%03i", static_cast<int>(session));
    SetDlgItemTextW(page, IDC_SESSION_NUMBER, number);
    SetDlgItemTextW(page, IDC_SESSION_DESCRIPTION, L"Без описания");
    // Selects the whole default text, so that typing replaces it.
    PostMessageW(GetDlgItem(page, IDC_SESSION_DESCRIPTION), EM_SETSEL, 0, -1);
}

HWND CreateAboutPage(HWND dialog) {
    return CreateDialogParamW(Shell().instance, MAKEINTRESOURCEW(IDD_ABOUT_PAGE), dialog, AboutPageProc, 0);
}

// The library is looked for beside the program file, as the system sees that file.
void StartAnimation(HWND aboutPage) {
    StopAnimation();
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    wchar_t* slash = std::wcsrchr(path, L'\\');
    if (slash == nullptr || (slash - path) + 1 + std::size(anim::kLibraryName) >= MAX_PATH) return;
    std::wcscpy(slash + 1, anim::kLibraryName);
    const HMODULE library = LoadLibraryW(path);
    if (library == nullptr) return;
    const auto init = anim::Bind<anim::InitProc>(library, anim::kInitName);
    const auto play = anim::Bind<anim::PlayProc>(library, anim::kPlayName);
    if (init == nullptr || play == nullptr) {
        FreeLibrary(library);
        return;
    }
    Shell().animation = library;
    RECT area{};
    GetWindowRect(GetDlgItem(aboutPage, IDC_ANIMATION_AREA), &area);
    MapWindowPoints(nullptr, aboutPage, reinterpret_cast<POINT*>(&area), 2);
    Shell().animationWindow = init(nullptr, aboutPage, &area);
    play(2);
}

void StopAnimation() {
    InteractiveShell& shell = Shell();
    // Makes repeated calls harmless, as each change to another tab comes through here.
    if (shell.animation == nullptr) return;
    FreeLibrary(shell.animation);
    shell.animation = nullptr;
    shell.animationWindow = nullptr;
}

} // namespace kv
