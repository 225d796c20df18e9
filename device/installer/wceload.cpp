// \Windows\wceload.exe, the device's package installer.
//
//   wceload.exe "\path\package.cab" [/noui] [/dest main|CARD] [/delete 0|1] [/nodelete]
//                                                 /dest: the place, without asking
//   wceload.exe /remove "Provider Name" [/noui]
//   wceload.exe                                   the Remove Programs list
//
// An installation reads and checks the whole package before it touches the device, asks where to
// put the program (main memory or a card), calls the package's hooks (Install_Init with the first-call
// and previously-installed flags, again with first-call off when the place chosen lacks room), puts
// the files and the registry section in place with a log of what it replaced, and calls Install_Exit
// with the failure counts; an "undo" takes everything back. Then the program is listed under
// HKLM\Software\Apps with its removal record. With /noui nothing is asked: the place is /dest (or the
// first card), every message goes to the device's trace, and the hooks' dialogs are answered with
// their default button. Exit code: 0 done, 1 cancelled or undone (the device is as it was), 2 a
// usage error, 3 the package can't be installed or the program removed.
#include "device/installer/cabinet.h"
#include "device/installer/installer_res.h"
#include "device/installer/package.h"

#include <windows.h>

#include <commctrl.h>
#include <kv/devshell.h>
#include <kv/utf.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace kv;

namespace {

enum : int { EXIT_DONE = 0, EXIT_CANCELLED = 1, EXIT_USAGE = 2, EXIT_FAILED = 3 };

// On Windows wchar_t and char16_t are both 16 bits wide, so W and U copy unit for unit; surrogate
// pairs pass through unchanged and nothing is re-encoded.
std::wstring W(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
std::u16string U(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

// Declared ahead of its definition because the choice of language below depends on it, while g,
// which it reads, comes only after the Options and Installer types.
bool OnScreen();

// What the installer shows speaks the device's language; without a person (/noui) its words go to
// the device's trace, which is read on the host, in English.
bool Russian() { return OnScreen() && DevSHSpeaksRussian(); }
// Both texts are built before the choice is made, so arguments must have no side effects. The
// char16_t overload serves Say and Ask, the wchar_t one window texts and Status.
std::u16string L10n(std::u16string english, std::u16string russian) { return Russian() ? russian : english; }
std::wstring L10n(std::wstring english, std::wstring russian) { return Russian() ? russian : english; }
const wchar_t* Caption() { return DevSHLocalText(L"Installation", L"Установка"); }

// Filled once by ParseOptions, before the window exists, and only read from then on. The defaults
// describe an attended installation that deletes its package after success.
struct Options {
    std::u16string cab;
    std::u16string remove;
    // An empty name is a real answer (/dest main) as well as the default, so destGiven has to be
    // looked at before this is taken as a choice.
    std::u16string volume; // "" main memory; set when /dest was given
    bool destGiven = false;
    bool noUi = false;
    bool deleteCab = true;
    bool removeMode = false;
};

// The installer's one state object.
struct Installer {
    HINSTANCE instance = nullptr;
    HWND window = nullptr; // owns every message box and the hooks' dialogs
    HWND status = nullptr;
    Options options;
};
Installer g;
bool OnScreen() { return !g.options.noUi; }

// Installing and removing run on the thread that owns the window, with no message loop around
// them. Draining the queue here is what lets the new text and any pending repaint appear before
// the next long step.
void Status(const std::wstring& text) {
    // The label may be missing if its creation failed; progress is then simply not shown.
    if (g.status) SetWindowTextW(g.status, text.c_str());
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// Only informs, and has no result: callers decide on the exit code themselves. Unattended, the
// icon is dropped and the text alone goes to the trace.
void Say(const std::u16string& text, UINT icon = MB_ICONINFORMATION) {
    if (g.options.noUi) {
        DevTrace("wceload: " + Utf16ToUtf8(text));
        return;
    }
    DevSHMessageBox(g.window, W(text).c_str(), Caption(), MB_OK | icon | MB_SETFOREGROUND);
}

// Unattended this is always a yes, so a question must be worded so that yes means going on with
// what the command line asked for.
bool Ask(const std::u16string& text) {
    if (g.options.noUi) {
        DevTrace("wceload: " + Utf16ToUtf8(text) + " (answered yes)");
        return true;
    }
    return DevSHMessageBox(g.window, W(text).c_str(), Caption(),
                           MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) == IDYES;
}

// Without a person, every dialog of this thread (the hooks' message boxes and dialogs) is answered
// with its default button, and its texts go to the trace.
BOOL CALLBACK CollectText(HWND child, LPARAM param) {
    // The buffers bound what reaches the trace: a text longer than 1023 characters is cut there,
    // which doesn't affect how the dialog is answered.
    wchar_t cls[32] = {}, text[1024] = {};
    GetClassNameW(child, cls, 32);
    // An icon control has the class Static too, so only its style tells it from a line of text.
    const bool picture = (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON;
    if (lstrcmpiW(cls, L"Static") == 0 && !picture && GetWindowTextW(child, text, 1024) > 0) {
        auto* all = reinterpret_cast<std::wstring*>(param);
        if (!all->empty()) *all += L" / ";
        *all += text;
    }
    // TRUE keeps the enumeration going; FALSE would stop it at this child and lose the texts after
    // it.
    return TRUE;
}
// Answers one dialog: its texts to the trace, then its default button. Done right after its
// WM_INITDIALOG, so that a dialog which doesn't show itself is never shown at all.
void AnswerDialog(HWND window) {
    wchar_t caption[256] = {};
    GetWindowTextW(window, caption, 256);
    std::wstring text;
    EnumChildWindows(window, CollectText, reinterpret_cast<LPARAM>(&text));
    std::wstring line = std::wstring(caption) + L": " + text;
    // One dialog makes one line in the trace, so line breaks inside its texts become blanks.
    for (wchar_t& c : line)
        if (c == L'\r' || c == L'\n') c = L' ';
    DevTrace("wceload: answered \"" + Utf16ToUtf8(U(line)) + "\"");
    // The low word of the answer is the default button's id, valid only when the high word is
    // DC_HASDEFID. A Yes/No box whose second button is the default thus gets IDNO, not IDYES; a
    // dialog that names no default gets IDOK.
    const LRESULT def = SendMessageW(window, DM_GETDEFID, 0, 0);
    const int id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
    // Sends what a click on the button would send, so the dialog's own procedure handles it and
    // closes with its usual result.
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
}

// This kind of hook runs after the window procedure has handled the message. By then the dialog
// procedure has filled in its controls, so AnswerDialog reads the final texts and default button.
LRESULT CALLBACK AfterWindowProc(int code, WPARAM wParam, LPARAM lParam) {
    const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    if (code == HC_ACTION && call->message == WM_INITDIALOG) {
        wchar_t cls[32] = {};
        GetClassNameW(call->hwnd, cls, 32);
        // #32770 is the system's class for dialogs, message boxes included; WM_INITDIALOG sent to
        // a window of another class is left alone.
        if (lstrcmpW(cls, L"#32770") == 0) AnswerDialog(call->hwnd);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// A window of the installer as the device shows a program: over the work area, between the shell's
// title bar (which shows the window's caption) and its menu bar. Without a screen size to go by, the
// whole of the smallest screen.
void ShowInWorkArea(HWND window) {
    DevShInitDlgInfo init{DEV_SHIDIM_FLAGS, window, DEV_SHIDIF_SIZEDLGFULLSCREEN | DEV_SHIDIF_SIPDOWN};
    if (!DevSHInitDialog(&init)) SetWindowPos(window, nullptr, 0, 0, 240, 320, SWP_NOZORDER);
}

// The status label asks its parent for a background brush; white matches the window's own
// background, so the label doesn't stand out as a grey block.
LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CTLCOLORSTATIC) return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    return DefWindowProcW(window, message, wParam, lParam);
}

// Needs g.instance and the parsed options. It must run before the first hook library is called or
// dialog opened, since both take g.window as owner and, unattended, rely on the message hook set
// at its end.
bool CreateMainWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = g.instance;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = L"wceload";
    RegisterClassW(&wc);
    g.window = CreateWindowExW(0, L"wceload", Caption(), WS_POPUP, 0, 0, 240, 320, nullptr,
                               nullptr, g.instance, nullptr);
    if (!g.window) return false;
    ShowInWorkArea(g.window);
    // Measured after ShowInWorkArea has resized the window, so the label's width follows the real
    // work area and not the 240 by 320 given at creation.
    RECT client{};
    GetClientRect(g.window, &client);
    g.status = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT, 8, 8, client.right - 16, 80,
                               g.window, nullptr, g.instance, nullptr);
    SendMessageW(g.status, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    ShowWindow(g.window, SW_SHOW);
    UpdateWindow(g.window);
    // The hook covers this thread only, which is why it needs no module handle. Dialogs that a
    // hook library opened on a thread of its own would not be answered.
    if (g.options.noUi) SetWindowsHookExW(WH_CALLWNDPROCRET, AfterWindowProc, nullptr, GetCurrentThreadId());
    return true;
}

// ---------------------------------------------------------------------------------------------
// The package's hooks, loaded from a copy of the hook library on the host.

struct Hooks {
    using InstallInitFn = int (*)(HWND, BOOL, BOOL, LPCWSTR);
    using InstallExitFn = int (*)(HWND, LPCWSTR, WORD, WORD, WORD, WORD, WORD);
    using UninstallInitFn = int (*)(HWND, LPCWSTR);
    using UninstallExitFn = int (*)(HWND);
    HMODULE module = nullptr;
    std::wstring file;
    InstallInitFn installInit = nullptr;
    InstallExitFn installExit = nullptr;
    UninstallInitFn uninstallInit = nullptr;
    UninstallExitFn uninstallExit = nullptr;

    // Returns true only when all four exports are found. Install and Remove count on this: after
    // success none of the pointers is null, and in Install a null pointer means the package has no
    // hook library.
    bool Load(const std::string& bytes) {
        wchar_t folder[MAX_PATH] = {}, name[MAX_PATH] = {};
        // With 0 as its number, GetTempFileNameW picks an unused name and creates the empty file
        // itself.
        if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"kvs", 0, name)) return false;
        // Remembered before anything is written, so the destructor deletes the file even when
        // writing or loading fails. CREATE_ALWAYS below is needed because the file already exists.
        file = name;
        HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        const bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                        written == bytes.size();
        // The handle is open for writing and shared with no one, so it must be closed before
        // LoadLibraryW can open the same file.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (!ok || !(module = LoadLibraryW(name))) return false;
        auto get = [&](const char* export_) { return reinterpret_cast<void*>(GetProcAddress(module, export_)); };
        installInit = reinterpret_cast<InstallInitFn>(get("Install_Init"));
        installExit = reinterpret_cast<InstallExitFn>(get("Install_Exit"));
        uninstallInit = reinterpret_cast<UninstallInitFn>(get("Uninstall_Init"));
        uninstallExit = reinterpret_cast<UninstallExitFn>(get("Uninstall_Exit"));
        return installInit && installExit && uninstallInit && uninstallExit;
    }
    ~Hooks() {
        // The module goes first: Windows refuses to delete a library file that is still loaded.
        if (module) FreeLibrary(module);
        if (!file.empty()) DeleteFileW(file.c_str());
    }
};

// Cabinet names compare without regard to case, as the description's check does.
std::map<std::string, std::string>::const_iterator FindContent(const std::map<std::string, std::string>& contents,
                                                               const std::string& name) {
    // The map orders its keys by exact bytes, so its own find would miss SETUP.DLL when asked for
    // setup.dll; hence the walk over all entries. No match gives end(), which callers must test.
    return std::find_if(contents.begin(), contents.end(),
                        [&](const auto& c) { return lstrcmpiA(c.first.c_str(), name.c_str()) == 0; });
}

// ---------------------------------------------------------------------------------------------
// Choosing where the program goes.

struct Volume {
    std::u16string name; // "" main memory
    uint64_t freeBytes = 0;
};

// Main memory is always entry 0, followed by the cards in the order the search finds them.
// ChooseVolume and its preselection depend on that order.
std::vector<Volume> Volumes() {
    std::vector<Volume> volumes;
    DevStoreInformation store{};
    DevGetStoreInformation(&store);
    volumes.push_back({u"", store.freeSize});
    DevFindData data{};
    const DevHandle find = DevFindFirstFlashCard(&data);
    if (find != DEV_INVALID_HANDLE) {
        // The first call has already filled data with a card, so the body runs before the next one
        // is asked for.
        do {
            Volume v{data.name};
            uint64_t total = 0, totalFree = 0;
            // Free space starts at 0 in Volume, so a card whose size is never filled in counts as
            // full and not as some random amount.
            DevGetDiskFreeSpaceEx((u"\\" + v.name).c_str(), &v.freeBytes, &total, &totalFree);
            volumes.push_back(v);
        } while (DevFindNextFlashCard(find, &data));
        DevCloseHandle(find);
    }
    return volumes;
}

std::u16string VolumeLabel(const std::u16string& volume) {
    return volume.empty() ? L10n(u"Main memory", u"Основная память") : volume;
}

// Below 10 MB the size is rounded up to whole kilobytes, so 1 byte shows as 1 KB and 1025 bytes as
// 2 KB. From 10 MB on it is cut to whole megabytes: 10.9 MB shows as 10 MB. For display only;
// FitsOn compares exact bytes.
std::wstring Kilobytes(uint64_t bytes) {
    wchar_t text[32];
    if (bytes < (10u << 20))
        wsprintfW(text, DevSHLocalText(L"%u KB", L"%u КБ"), static_cast<unsigned>((bytes + 1023) / 1024));
    else wsprintfW(text, DevSHLocalText(L"%u MB", L"%u МБ"), static_cast<unsigned>(bytes >> 20));
    return text;
}

// A dialog as the device shows it: the work area, its controls in full-width rows from the top
// (`rows`: control and lines of text; 0 lines takes the room that is left), buttons side by side at
// the bottom. Laid out from the dialog font's height, so no text is cut whatever the font.
void FitToWorkArea(HWND dialog, std::initializer_list<std::pair<int, int>> rows, std::initializer_list<int> buttons) {
    ShowInWorkArea(dialog);
    RECT client{};
    GetClientRect(dialog, &client);
    TEXTMETRICW metrics{};
    const HDC dc = GetDC(dialog);
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(dialog, WM_GETFONT, 0, 0)));
    GetTextMetricsW(dc, &metrics);
    // The dialog's font still belongs to the dialog, so the old one is put back before the device
    // context is released.
    SelectObject(dc, old);
    ReleaseDC(dialog, dc);
    // All sizes derive from one line of text. With a line of 16 in a 240 by 320 client area:
    // margin 10, inner width 220, button height 28, button top 282.
    const int line = metrics.tmHeight + metrics.tmExternalLeading, margin = line / 2 + 2;
    const int inner = client.right - 2 * margin, buttonHeight = line * 7 / 4;
    const int buttonTop = client.bottom - margin - buttonHeight;
    const int count = static_cast<int>(buttons.size());
    int x = margin;
    for (int id : buttons) {
        // The gaps between buttons come off first, then the rest is shared equally. With the
        // numbers above two buttons are 105 wide, at 10 and 125, and the second ends at 230, one
        // margin from the edge.
        const int w = (inner - margin * (count - 1)) / count;
        MoveWindow(GetDlgItem(dialog, id), x, buttonTop, w, buttonHeight, TRUE);
        x += w + margin;
    }
    // Rows above the stretching one from the top, the rest from the buttons up.
    const auto* stretch = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.second == 0; });
    int top = margin;
    for (const auto* r = rows.begin(); r != stretch; ++r) {
        MoveWindow(GetDlgItem(dialog, r->first), margin, top, inner, r->second * line, TRUE);
        top += r->second * line + margin / 2;
    }
    // Without a stretching row all rows have been placed from the top by now. The lines below
    // would otherwise read past the list.
    if (stretch == rows.end()) return;
    int bottom = buttonTop - margin;
    // Walks backwards, so that the last row sits just above the buttons. In the destination
    // dialog, with a line of 16, the space row goes to 256 and the two top rows end at 68 with
    // their gap, which leaves the list 68 to 251.
    for (const auto* r = rows.end() - 1; r != stretch; --r) {
        bottom -= r->second * line;
        MoveWindow(GetDlgItem(dialog, r->first), margin, bottom, inner, r->second * line, TRUE);
        bottom -= margin / 2;
    }
    MoveWindow(GetDlgItem(dialog, stretch->first), margin, top, inner, bottom - top, TRUE);
}

// Bytes the package needs on each volume: the program's folder on the chosen one, \Windows on main memory.
bool FitsOn(const Package& package, const std::map<std::string, std::string>& contents, const std::u16string& volume,
            const std::vector<Volume>& volumes, uint64_t* needed) {
    // Kept apart because a package may need room in two places. With 3 MB for the program and 1 MB
    // for \Windows, a card must have 3 MB free and main memory 1 MB; if main memory is chosen, it
    // must have all 4 MB.
    uint64_t onVolume = 0, onMain = 0;
    for (const PackageFile& f : package.files) {
        const auto data = FindContent(contents, f.cabName);
        // A listed file with no content in the cabinet counts as 0 bytes; the check in Install has
        // already run by the time this is called.
        const uint64_t size = data == contents.end() ? 0 : data->second.size();
        (f.destination.rfind(u"%Windows%", 0) == 0 ? onMain : onVolume) += size;
    }
    *needed = onVolume + onMain;
    // The total is stored before this loop, so it is valid even when the answer is false. With an
    // empty list of volumes nothing is compared and the result is true, which Install uses to get
    // the total alone.
    for (const Volume& v : volumes) {
        const uint64_t want = (v.name == volume ? onVolume : 0) + (v.name.empty() ? onMain : 0);
        if (want > v.freeBytes) return false;
    }
    return true;
}

// Lives on ChooseVolume's stack while the modal dialog runs. The caller fills it all in; the
// dialog writes back only chosen, an index into volumes, and only when it ends with IDOK.
struct DestinationDialog {
    std::u16string appName;
    uint64_t needed = 0;
    std::vector<Volume> volumes;
    size_t chosen = 0;
};

INT_PTR CALLBACK DestinationProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages that arrive before WM_INITDIALOG has stored the pointer, so only the cases
    // that come after it may use state.
    auto* state = reinterpret_cast<DestinationDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        state = reinterpret_cast<DestinationDialog*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SetWindowTextW(dialog, DevSHLocalText(L"Install", L"Куда установить"));
        SetDlgItemTextW(dialog, IDC_PACKAGE_TEXT,
                        L10n(L"Install \"" + W(state->appName) + L"\" on this device.",
                             L"Установка «" + W(state->appName) + L"» на это устройство.")
                            .c_str());
        SetDlgItemTextW(dialog, IDC_VOLUMES_LABEL, DevSHLocalText(L"Install into:", L"Установить в:"));
        SetDlgItemTextW(dialog, IDC_NEEDED,
                        (DevSHLocalText(L"Space needed: ", L"Нужно места: ") + Kilobytes(state->needed)).c_str());
        SetDlgItemTextW(dialog, IDOK, DevSHLocalText(L"Install", L"Установить"));
        SetDlgItemTextW(dialog, IDCANCEL, DevSHLocalText(L"Cancel", L"Отмена"));
        FitToWorkArea(dialog, {{IDC_PACKAGE_TEXT, 2}, {IDC_VOLUMES_LABEL, 1}, {IDC_VOLUMES, 0}, {IDC_NEEDED, 1}},
                    {IDOK, IDCANCEL});
        const HWND list = GetDlgItem(dialog, IDC_VOLUMES);
        // Rows are added in the order of volumes, since the picked row is later used as the index.
        // A sorting list box would break that match and install to the wrong place.
        for (const Volume& v : state->volumes)
            SendMessageW(list, LB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>((W(VolumeLabel(v.name)) + L" (" + Kilobytes(v.freeBytes) +
                                                   DevSHLocalText(L" free)", L" свободно)"))
                                                      .c_str()));
        SendMessageW(list, LB_SETCURSEL, state->chosen, 0);
        return TRUE;
    }
    case WM_COMMAND:
        // A double click on a place counts as choosing it and pressing the Install button.
        if (LOWORD(wParam) == IDOK || (LOWORD(wParam) == IDC_VOLUMES && HIWORD(wParam) == LBN_DBLCLK)) {
            const LRESULT pick = SendDlgItemMessageW(dialog, IDC_VOLUMES, LB_GETCURSEL, 0, 0);
            // With nothing selected the dialog stays open, as there is no index to return.
            if (pick == LB_ERR) return TRUE;
            state->chosen = static_cast<size_t>(pick);
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    }
    return FALSE;
}

// The place the user picks (or /dest, or the first card without a person); false when cancelled.
bool ChooseVolume(const Package& package, uint64_t needed, const std::vector<Volume>& volumes,
                  const std::set<std::u16string>& tried, std::u16string* volume) {
    // /dest is the first answer, with or without a person; a person is asked after that.
    const bool known = std::any_of(volumes.begin(), volumes.end(), [](const Volume& v) { return v.name == g.options.volume; });
    if (g.options.destGiven && known && !tried.count(g.options.volume)) {
        *volume = g.options.volume;
        return true;
    }
    if (g.options.noUi) {
        // Unattended, /dest is binding: if that place is absent or already tried, no other is used
        // in its stead.
        if (g.options.destGiven) return false;
        // The cards first, then main memory.
        for (size_t i = 1; i <= volumes.size(); ++i) {
            const Volume& v = volumes[i % volumes.size()];
            if (!tried.count(v.name)) {
                *volume = v.name;
                return true;
            }
        }
        return false;
    }
    DestinationDialog state{package.AppName(), needed, volumes};
    // Picks the row selected at first. Since 0 also stands for nothing chosen yet, the first
    // untried card replaces main memory: with nothing tried and two cards, row 1 is selected. Main
    // memory stays selected when no untried card is left.
    for (size_t i = 0; i < volumes.size(); ++i)
        if (!tried.count(volumes[i].name) && (state.chosen == 0 || volumes[i].name == g.options.volume)) state.chosen = i;
    if (DialogBoxParamW(g.instance, MAKEINTRESOURCEW(IDD_DESTINATION), g.window, DestinationProc,
                        reinterpret_cast<LPARAM>(&state)) != IDOK)
        return false;
    *volume = volumes[state.chosen].name;
    return true;
}

// ---------------------------------------------------------------------------------------------

int Install() {
    const std::u16string& cab = g.options.cab;
    Status(L10n(L"Reading " + W(cab) + L"...", L"Чтение " + W(cab) + L"..."));
    std::string bytes, error;
    std::map<std::string, std::string> contents;
    Package package;
    if (!ReadDeviceFileBytes(cab, 256u << 20, &bytes)) {
        Say(L10n(u"The package " + cab + u" can't be read.", u"Не удаётся прочитать пакет " + cab + u"."), MB_ICONERROR);
        return EXIT_FAILED;
    }
    std::vector<std::string> names;
    bool sound = ReadCabinet(bytes, &contents, &error);
    if (sound) {
        // The contents check wants the plain list of names in the cabinet, whose keys these are.
        for (const auto& c : contents) names.push_back(c.first);
        const auto description = contents.find(kPackageDescriptionName);
        // Stops at the first failure, so error holds the reason for that one. A missing
        // description has no function to report it, so the comma expression sets the text and
        // yields false.
        sound = description != contents.end() ? ParsePackageDescription(description->second, &package, &error) &&
                                                     CheckPackageContents(package, names, &error)
                                               : (error = "it has no package description", false);
    }
    if (!sound) {
        Say(L10n(u"The package " + cab + u" can't be installed: " + Utf8ToUtf16(error) + u". Nothing was changed.",
                 u"Пакет " + cab + u" не может быть установлен (" + Utf8ToUtf16(error) + u"). Ничего не изменено."),
            MB_ICONERROR);
        return EXIT_FAILED;
    }
    const std::u16string app = package.AppName();
    // Declared at this level so the library stays loaded up to Install_Exit and the undo calls;
    // every return below unloads it and deletes its temporary copy.
    Hooks hooks;
    if (!package.setupDll.empty()) {
        const auto dll = FindContent(contents, package.setupDll);
        if (dll == contents.end() || !hooks.Load(dll->second)) {
            Say(L10n(u"The package " + cab + u" can't be installed: its hook library can't be loaded. Nothing was changed.",
                     u"Пакет " + cab + u" не может быть установлен: не загружается его библиотека установки. "
                                       u"Ничего не изменено."),
                MB_ICONERROR);
            return EXIT_FAILED;
        }
    }
    InstalledProgram before;
    // Taken before anything is written, so the hook learns about an earlier installation and not
    // about this one.
    const bool previouslyInstalled = FindInstalledProgram(app, &before);

    // Where to; the hooks may refuse, and a place without room is chosen again.
    const std::vector<Volume> volumes = Volumes();
    std::set<std::u16string> tried;
    std::u16string volume, installDir;
    uint64_t needed = 0;
    // Called for the total only, which the dialog shows before any place is chosen.
    FitsOn(package, contents, u"", {}, &needed);
    // Left towards the installation only when the chosen place has room. Each further round calls
    // Install_Init again with the new folder and with its first-call flag off.
    for (bool firstCall = true;; firstCall = false) {
        Status(L10n(L"Choose where to install " + W(app) + L".", L"Выберите, куда установить " + W(app) + L"."));
        if (!ChooseVolume(package, needed, volumes, tried, &volume)) {
            // A message is due only when an unattended run has used up the places it may try; a
            // person who pressed Cancel knows already.
            if (g.options.noUi && !tried.empty()) Say(L10n(u"There is no room for " + app + u" on the device.", u"На устройстве нет места для " + app + u"."),
                MB_ICONERROR);
            return EXIT_CANCELLED;
        }
        // Noted before the hook and the room check, so that the next round moves on to another
        // place.
        tried.insert(volume);
        installDir = InstallDirOnVolume(package, volume);
        if (hooks.installInit &&
            hooks.installInit(g.window, firstCall, previouslyInstalled, W(installDir).c_str()) != 0) {
            Say(L10n(u"The installation of " + app + u" was cancelled. Nothing was changed.",
                     u"Установка " + app + u" отменена. Ничего не изменено."));
            return EXIT_CANCELLED;
        }
        // Checked for both the chosen volume and main memory, so a card with plenty of room is
        // still turned down when the files for \Windows don't fit.
        if (FitsOn(package, contents, volume, volumes, &needed)) break;
        Say(L10n(u"There is not enough room for " + app + u" in " + VolumeLabel(volume) + u" (" + U(Kilobytes(needed)) +
                     u" needed). Choose another place.",
                 u"Для " + app + u" недостаточно места: " + VolumeLabel(volume) + u" (нужно " + U(Kilobytes(needed)) +
                     u"). Выберите другое место."),
            MB_ICONWARNING);
    }

    Status(L10n(L"Installing " + W(app) + L" into " + W(installDir) + L"...",
                L"Установка " + W(app) + L" в " + W(installDir) + L"..."));
    // Holds what is needed to undo the installation. It must be kept until either TakeBack or
    // DiscardBackups has been called with it.
    InstallLog log;
    const InstallCounts counts = InstallPackageContents(package, contents, installDir, &log);
    if (hooks.installExit &&
        hooks.installExit(g.window, W(installDir).c_str(), counts.directories, counts.files, counts.registryKeys,
                          counts.registryValues, counts.shortcuts) != 0) {
        // Here the library itself asked for the undo, so its uninstall hooks are not called,
        // unlike in the failures further down.
        TakeBack(log);
        Say(L10n(u"The installation of " + app + u" was undone.", u"Установка " + app + u" отменена."), MB_ICONWARNING);
        return EXIT_CANCELLED;
    }
    // A program without some of its files or settings is not installed, whatever the hooks accepted.
    // (A shortcut left out is someone else's of that name, left alone.)
    // Past this point the hooks have accepted and done their own part; undoing the installation tells
    // them, as a removal does, so that nothing of theirs outlives the program.
    const auto takeBackAccepted = [&] {
        if (hooks.uninstallInit) hooks.uninstallInit(g.window, W(installDir).c_str());
        TakeBack(log);
        if (hooks.uninstallExit) hooks.uninstallExit(g.window);
    };
    // Shortcuts are deliberately not in the sum, although Install_Exit was told about them.
    const int failures = counts.directories + counts.files + counts.registryKeys + counts.registryValues;
    if (failures != 0) {
        takeBackAccepted();
        const std::u16string count = Utf8ToUtf16(std::to_string(failures));
        Say(L10n(u"The installation of " + app + u" failed: " + count +
                     u" of its files, folders or settings could not be written in " + installDir + u". Nothing was changed.",
                 u"Установка " + app + u" не удалась: в " + installDir + u" не записано файлов, папок или настроек: " +
                     count + u". Ничего не изменено."),
            MB_ICONERROR);
        return EXIT_FAILED;
    }
    const auto dll = package.setupDll.empty() ? contents.end() : FindContent(contents, package.setupDll);
    // The hook library's bytes are handed over with the record, or null when the package has none.
    // Remove later reads a library from StoredSetupDllPath to call its uninstall hooks.
    if (!RecordInstallation(package, installDir, cab, log, dll == contents.end() ? nullptr : &dll->second, &error)) {
        takeBackAccepted();
        Say(L10n(u"The installation of " + app + u" was undone: " + Utf8ToUtf16(error) + u".",
                 u"Установка " + app + u" отменена (" + Utf8ToUtf16(error) + u")."),
            MB_ICONERROR);
        return EXIT_FAILED;
    }
    // Only now is there no way back: each undo above needs the backups, so they may go no earlier
    // than after the record is made. The package is deleted last for the same reason, so a failed
    // installation can be repeated.
    DiscardBackups(log);
    if (g.options.deleteCab) DevDeleteFile(cab.c_str());
    Say(L10n(app + u" was installed in " + installDir + u".", app + u" установлен в " + installDir + u"."));
    return EXIT_DONE;
}

// Serves both /remove and the list dialog. The name must be one that FindInstalledProgram knows.
int Remove(const std::u16string& app, bool confirm) {
    InstalledProgram program;
    if (!FindInstalledProgram(app, &program)) {
        Say(L10n(app + u" is not installed.", app + u" не установлен."), MB_ICONERROR);
        return EXIT_FAILED;
    }
    if (!program.removable) {
        Say(L10n(app + u" can't be removed: the device has no record of what it installed.",
                 app + u" не может быть удалён: на устройстве нет записи о том, что он установил."),
            MB_ICONERROR);
        return EXIT_FAILED;
    }
    if (confirm && !Ask(L10n(u"\"" + app + u"\" will be permanently removed. If you want to use it later, you must "
                                            u"install it again. Remove it?",
                             u"«" + app + u"» будет удалён безвозвратно. Чтобы снова им пользоваться, его нужно "
                                          u"установить заново. Удалить?")))
        return EXIT_CANCELLED;
    Status(L10n(L"Removing " + W(app) + L"...", L"Удаление " + W(app) + L"..."));
    Hooks hooks;
    std::string dll, error;
    // The hooks are optional here: with no stored library, or one that won't load, the program is
    // removed without them. The library is loaded from a temporary copy before the removal starts,
    // so it can still be called afterwards.
    const bool haveHooks = ReadDeviceFileBytes(StoredSetupDllPath(app), 64u << 20, &dll) && hooks.Load(dll);
    if (haveHooks) hooks.uninstallInit(g.window, W(program.installDir).c_str());
    const bool removed = RemoveInstalledProgram(app, &error);
    // Called whether or not the removal succeeded, so that a library which saw Uninstall_Init also
    // sees the end.
    if (haveHooks) hooks.uninstallExit(g.window);
    if (!removed) {
        Say(Utf8ToUtf16(error) + u".", MB_ICONERROR);
        return EXIT_FAILED;
    }
    Say(L10n(app + u" was removed.", app + u" удалён."));
    return EXIT_DONE;
}

// The programs behind the rows of the list, in the same order; FillPrograms replaces both
// together.
struct RemoveDialog {
    std::vector<InstalledProgram> programs;
};

void FillPrograms(HWND dialog, RemoveDialog* state) {
    state->programs = ListInstalledPrograms();
    const HWND list = GetDlgItem(dialog, IDC_PROGRAMS);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const InstalledProgram& p : state->programs)
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(W(p.appName).c_str()));
    // Emptying the list drops the selection without sending LBN_SELCHANGE, so the button has to be
    // disabled by hand until a row is picked again.
    EnableWindow(GetDlgItem(dialog, IDC_REMOVE), FALSE);
}

INT_PTR CALLBACK RemoveProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* state = reinterpret_cast<RemoveDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SetWindowTextW(dialog, DevSHLocalText(L"Remove Programs", L"Удаление программ"));
        SetDlgItemTextW(dialog, IDC_PROGRAMS_LABEL,
                        DevSHLocalText(L"Programs installed on the device:", L"Программы на устройстве:"));
        SetDlgItemTextW(dialog, IDC_REMOVE, DevSHLocalText(L"Remove", L"Удалить"));
        SetDlgItemTextW(dialog, IDCANCEL, DevSHLocalText(L"Close", L"Закрыть"));
        FitToWorkArea(dialog, {{IDC_PROGRAMS_LABEL, 1}, {IDC_PROGRAMS, 0}}, {IDC_REMOVE, IDCANCEL});
        // Takes lParam, because state was read at the top before the pointer was stored and is
        // still null here.
        FillPrograms(dialog, reinterpret_cast<RemoveDialog*>(lParam));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_PROGRAMS && HIWORD(wParam) == LBN_SELCHANGE) {
            EnableWindow(GetDlgItem(dialog, IDC_REMOVE), SendDlgItemMessageW(dialog, IDC_PROGRAMS, LB_GETCURSEL, 0, 0) != LB_ERR);
            return TRUE;
        }
        if (LOWORD(wParam) == IDC_REMOVE) {
            const LRESULT pick = SendDlgItemMessageW(dialog, IDC_PROGRAMS, LB_GETCURSEL, 0, 0);
            // The row number is the index into programs, so this list too must keep the order in
            // which rows were added. The range check covers a row with no program behind it.
            if (pick != LB_ERR && static_cast<size_t>(pick) < state->programs.size()) {
                Remove(state->programs[static_cast<size_t>(pick)].appName, true);
                // Read afresh whatever Remove returned, so the list shows what is installed now.
                // It must come after Remove, which works on a reference into the vector replaced
                // here.
                FillPrograms(dialog, state);
            }
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    }
    return FALSE;
}

// Arguments as the device gives them: blank-separated, double quotes group.
std::vector<std::wstring> SplitCommandLine(const wchar_t* line) {
    std::vector<std::wstring> args;
    std::wstring current;
    // The flag any records that an argument has begun, even if it is still empty: a pair of quotes
    // with nothing between them counts as an argument, while a run of blanks makes none.
    bool quoted = false, any = false;
    for (const wchar_t* p = line; *p; ++p) {
        if (*p == L'"') quoted = !quoted, any = true;
        else if ((*p == L' ' || *p == L'\t') && !quoted) {
            if (any) args.push_back(current);
            current.clear();
            any = false;
        } else {
            current += *p;
            any = true;
        }
    }
    if (any) args.push_back(current);
    return args;
}

// Option names are compared without regard to case. False means a usage error, and o may then be
// partly filled. When options contradict each other the later one wins: /nodelete /delete 1
// deletes the package.
bool ParseOptions(const std::vector<std::wstring>& args, Options* o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        // Takes the next argument as the option's value and moves i past it, so the loop doesn't
        // read it again as an option. False when the line ends first.
        auto value = [&](std::wstring* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        std::wstring v;
        if (lstrcmpiW(a.c_str(), L"/noui") == 0 || lstrcmpiW(a.c_str(), L"/silent") == 0) o->noUi = true;
        else if (lstrcmpiW(a.c_str(), L"/nodelete") == 0) o->deleteCab = false;
        else if (lstrcmpiW(a.c_str(), L"/askdest") == 0 || lstrcmpiW(a.c_str(), L"/noaskdest") == 0) continue;
        else if (lstrcmpiW(a.c_str(), L"/delete") == 0) {
            if (!value(&v) || (v != L"0" && v != L"1")) return false;
            o->deleteCab = v == L"1";
        } else if (lstrcmpiW(a.c_str(), L"/dest") == 0) {
            if (!value(&v)) return false;
            o->destGiven = true;
            // Only the word main is translated, to the empty name that Volume uses for main
            // memory; a card's name is kept as typed and compared exactly in ChooseVolume.
            o->volume = lstrcmpiW(v.c_str(), L"main") == 0 ? u"" : U(v);
        } else if (lstrcmpiW(a.c_str(), L"/remove") == 0) {
            if (!value(&v)) return false;
            o->removeMode = true;
            o->remove = U(v);
        } else if (!a.empty() && a[0] == L'/') {
            return false;
        } else if (o->cab.empty()) {
            o->cab = U(a);
        } else {
            return false;
        }
    }
    // Removing and installing exclude each other, whichever was named first. Neither of them is
    // valid too and leads to the list of programs.
    return !(o->removeMode && !o->cab.empty());
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    g.instance = instance;
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    // Comes before attaching and before the window, because both the error handling and
    // CreateMainWindow look at the noUi option.
    if (!ParseOptions(SplitCommandLine(commandLine), &g.options)) {
        DevSHMessageBox(nullptr,
                        L"usage: wceload \"PACKAGE.cab\" [/noui] [/dest main|CARD] [/delete 0|1] [/nodelete]\n"
                        L"       wceload /remove \"PROVIDER NAME\" [/noui]",
                        Caption(), MB_OK | MB_ICONERROR);
        return EXIT_USAGE;
    }
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string error;
    if (!DevAttachFromEnvironment(Utf16ToUtf8(U(self)), &error)) {
        // With no device attached there is no device trace to write to, so the reason goes to the
        // standard error stream, and to a message box if a person is there.
        std::fprintf(stderr, "wceload: no device: %s\n", error.c_str());
        if (!g.options.noUi)
            DevSHMessageBox(nullptr, W(Utf8ToUtf16("No device: " + error)).c_str(), Caption(),
                            MB_OK | MB_ICONERROR);
        return EXIT_FAILED;
    }
    if (!CreateMainWindow()) {
        DevTrace("wceload: can't create its window (error " + std::to_string(GetLastError()) + ")");
        return EXIT_FAILED;
    }
    int code = EXIT_DONE;
    if (g.options.removeMode) code = Remove(g.options.remove, true);
    else if (!g.options.cab.empty()) code = Install();
    else {
        RemoveDialog state;
        // In this mode the exit code stays 0 whatever is removed or refused in the list; each
        // result has already been shown there by Remove.
        DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_REMOVE), g.window, RemoveProc, reinterpret_cast<LPARAM>(&state));
    }
    DevTrace("wceload: exit code " + std::to_string(code));
    // The window, and the status label with it, goes before the device is detached; the trace line
    // above likewise needs the device still attached.
    DestroyWindow(g.window);
    DevDetach();
    return code;
}
