// shell32.exe: the device's shell, started when the device starts. Its windows frame the screen: the
// title bar at the top (the Start button, the caption of the window in front, the notification
// icons that programs add, the clock and, for a full-screen dialog that asked for it, "ok"), the
// desktop window "DesktopExplorerWindow" over the work area, and an empty menu bar at the bottom.
// One shell runs per device; it ends when its device image goes away or when asked to shut down.
#include <windows.h>

#include <dbt.h>

#include <kv/devshell.h>
#include <kv/platform.h>
#include <kv/utf.h>

#include "platform/devshell/core/shell_core.h"
#include "platform/devshell/src/devshell_private.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kv::devshell::NotifyIconRequest;

constexpr UINT_PTR kTickTimer = 1;
constexpr UINT kTickMs = 500;
constexpr size_t kMaxIcons = 16;
constexpr UINT kFirstProgramCommand = 100;
// A program that doesn't answer a card's announcement in this time is passed over.
constexpr UINT kAnnounceTimeoutMs = 2000;
const wchar_t kStartText[] = L"Пуск";

struct TrayIcon {
    HWND window = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0; // 0: no callback
    uint32_t side = 0;
    std::vector<uint8_t> pixels; // B G R A
    std::wstring tip;
};

struct Shortcut {
    std::wstring name;
    std::u16string target; // the .lnk file on the device
};

struct Shell {
    HINSTANCE instance = nullptr;
    int width = 0, height = 0, bar = 0;
    HWND taskbar = nullptr, desktop = nullptr;
    std::wstring deviceName;
    std::string deviceIni; // its host path: the shell ends when the image is gone
    std::vector<TrayIcon> icons;
    // What the title bar shows, to repaint only when it changes.
    HWND front = nullptr;
    std::wstring frontTitle;
    bool frontWantsOk = false;
    std::wstring clock;
    // Where the last paint put things, for clicks.
    RECT startKey{}, okKey{};
    std::vector<RECT> iconKeys;
    int pressedIcon = -1;
    std::vector<std::u16string> cards; // the memory cards inserted at the last look
};

Shell g_shell; // the one shell of this process, reached by its window procedures

std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
std::u16string U16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

// Host texts (device.ini, paths) are UTF-8; the platform's converter serves the windows too.
std::wstring Widen(const std::string& utf8) {
    const std::u16string text = kv::Utf8ToUtf16(utf8);
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& wide) { return kv::Utf16ToUtf8(std::u16string(wide.begin(), wide.end())); }

// The device's name as the device keeps it (HKLM\Ident\Name), else its image folder's name.
std::wstring DeviceName() {
    kv::DevHKey key = 0;
    if (kv::DevRegOpenKeyEx(kv::DEV_HKEY_LOCAL_MACHINE, u"Ident", 0, 0, &key) == 0) {
        char16_t name[64] = {};
        uint32_t bytes = sizeof name - sizeof(char16_t);
        uint32_t type = 0;
        const bool ok = kv::DevRegQueryValueEx(key, u"Name", &type, reinterpret_cast<uint8_t*>(name), &bytes) == 0 &&
                        type == kv::DEV_REG_SZ && name[0] != 0;
        kv::DevRegCloseKey(key);
        if (ok) return Wide(name);
    }
    std::string root = kv::DevHostRoot();
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    return Widen(root.substr(root.find_last_of("\\/") + 1));
}

bool ImageExists() {
    std::wstring path = Widen(g_shell.deviceIni);
    // Under Wine the image may be named by its Linux path, which is drive Z:.
    if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring Clock() {
    kv::DevSystemTime now{};
    kv::DevGetLocalTime(&now);
    wchar_t text[16];
    wsprintfW(text, L"%u:%02u", now.hour, now.minute);
    return text;
}

bool IsShellWindow(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return wcscmp(name, kv::DEV_SHELL_DESKTOP_CLASS) == 0 || wcscmp(name, kv::DEV_SHELL_TASKBAR_CLASS) == 0 ||
           (wcscmp(name, kv::DEV_SHELL_MENUBAR_CLASS) == 0 && GetWindow(window, GW_OWNER) == g_shell.desktop);
}

// The window in front, as the title bar names it; none for the shell's own windows, nor for a hidden
// one (a resident program takes the foreground with its hidden window while its icon's menu is open).
HWND FrontWindow() {
    HWND front = GetForegroundWindow();
    return front == nullptr || IsShellWindow(front) || !IsWindowVisible(front) ? nullptr : front;
}

// ---------------------------------------------------------------------------------------------
// Notification icons.

bool IsOwnTopLevelWindow(HWND window) {
    // A top-level window of this desktop: its parent is this desktop's own desktop window, which a
    // window of another device never has.
    return IsWindow(window) && GetAncestor(window, GA_PARENT) == GetDesktopWindow();
}

std::vector<TrayIcon>::iterator FindIcon(HWND window, UINT id) {
    return std::find_if(g_shell.icons.begin(), g_shell.icons.end(),
                        [&](const TrayIcon& icon) { return icon.window == window && icon.id == id; });
}

// The answer to a program's data-copy message: 1 when the request was carried out.
LRESULT NotifyIcon(const COPYDATASTRUCT* copy) {
    NotifyIconRequest request;
    if (copy == nullptr ||
        !kv::devshell::DecodeNotifyIcon(copy->dwData, static_cast<const uint8_t*>(copy->lpData), copy->cbData,
                                        &request, nullptr))
        return 0;
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(request.window));
    if (!IsOwnTopLevelWindow(window)) return 0;
    auto found = FindIcon(window, request.id);
    if (request.message == kv::devshell::kNotifyDelete) {
        if (found == g_shell.icons.end()) return 0;
        g_shell.icons.erase(found);
    } else {
        if (request.message == kv::devshell::kNotifyAdd) {
            if (found != g_shell.icons.end() || g_shell.icons.size() >= kMaxIcons) return 0;
            g_shell.icons.push_back(TrayIcon{window, request.id});
            found = g_shell.icons.end() - 1;
        } else if (found == g_shell.icons.end()) {
            return 0;
        }
        if (request.flags & kv::devshell::kNotifyHasMessage) found->callbackMessage = request.callbackMessage;
        if (request.flags & kv::devshell::kNotifyHasIcon) {
            found->side = request.iconSide;
            found->pixels = std::move(request.pixels);
        }
        if (request.flags & kv::devshell::kNotifyHasTip) found->tip = Wide(request.tip);
    }
    InvalidateRect(g_shell.taskbar, nullptr, FALSE);
    return 1;
}

// Icons of programs that ended without removing them go, as on a handheld, at the next look.
bool DropOrphanIcons() {
    const size_t before = g_shell.icons.size();
    std::erase_if(g_shell.icons, [](const TrayIcon& icon) { return !IsWindow(icon.window); });
    return g_shell.icons.size() != before;
}

// ---------------------------------------------------------------------------------------------
// The title bar.

// Draws into a bitmap of our own, so the icons' pixels can be blended in and nothing flickers.
void PaintTaskbar(HWND window) {
    PAINTSTRUCT ps;
    HDC screen = BeginPaint(window, &ps);
    const int w = g_shell.width, h = g_shell.bar;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dc || !bitmap) {
        if (bitmap) DeleteObject(bitmap);
        if (dc) DeleteDC(dc);
        EndPaint(window, &ps);
        return;
    }
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    const COLORREF background = RGB(0, 0, 0x80);
    RECT all{0, 0, w, h};
    HBRUSH brush = CreateSolidBrush(background);
    FillRect(dc, &all, brush);
    DeleteObject(brush);

    // The Start key: a four-pane flag.
    const int unit = h / 2 - 3;
    g_shell.startKey = RECT{0, 0, h, h};
    const COLORREF panes[4] = {RGB(0xE0, 0x30, 0x20), RGB(0x30, 0xB0, 0x30), RGB(0x20, 0x60, 0xE0),
                               RGB(0xF0, 0xC0, 0x10)};
    for (int i = 0; i < 4; ++i) {
        const int x = 4 + (i % 2) * (unit + 1), y = 4 + (i / 2) * (unit + 1);
        RECT pane{x, y, x + unit, y + unit};
        HBRUSH p = CreateSolidBrush(panes[i]);
        FillRect(dc, &pane, p);
        DeleteObject(p);
    }

    HFONT font = CreateFontW(-(h * 12 / 26), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                             CLEARTYPE_QUALITY, 0, L"Tahoma");
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));

    int right = w;
    g_shell.okKey = RECT{};
    if (g_shell.frontWantsOk) {
        g_shell.okKey = RECT{w - h - 4, 0, w, h};
        RECT frame{g_shell.okKey.left + 2, 3, g_shell.okKey.right - 3, h - 3};
        FrameRect(dc, &frame, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        DrawTextW(dc, L"ok", -1, &frame, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        right = g_shell.okKey.left;
    }
    SIZE clockSize{};
    GetTextExtentPoint32W(dc, g_shell.clock.c_str(), static_cast<int>(g_shell.clock.size()), &clockSize);
    RECT clock{right - clockSize.cx - 6, 0, right - 3, h};
    DrawTextW(dc, g_shell.clock.c_str(), -1, &clock, DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
    right = clock.left;

    // Icons right to left, the first added nearest the clock.
    g_shell.iconKeys.assign(g_shell.icons.size(), RECT{});
    GdiFlush();
    auto* pixels = static_cast<uint32_t*>(bits);
    for (size_t i = 0; i < g_shell.icons.size(); ++i) {
        const TrayIcon& icon = g_shell.icons[i];
        const int side = static_cast<int>(icon.side ? icon.side : kv::devshell::IconSide(w, g_shell.height));
        const int left = right - side - 4;
        if (left < h * 3) break; // no room left beside the title
        g_shell.iconKeys[i] = RECT{left - 2, 0, right, h};
        const int top = (h - side) / 2;
        for (int y = 0; y < static_cast<int>(icon.side); ++y) {
            for (int x = 0; x < static_cast<int>(icon.side); ++x) {
                const uint8_t* p = &icon.pixels[(static_cast<size_t>(y) * icon.side + x) * 4];
                uint32_t& out = pixels[static_cast<size_t>(top + y) * w + left + x];
                uint32_t mixed = 0;
                for (int c = 0; c < 3; ++c) {
                    const uint32_t under = out >> (8 * c) & 0xFF;
                    mixed |= ((p[c] * p[3] + under * (255 - p[3])) / 255) << (8 * c);
                }
                out = mixed;
            }
        }
        right = left - 2;
    }

    RECT title{h + 2, 0, right - 2, h};
    const std::wstring caption = g_shell.front ? g_shell.frontTitle : kStartText;
    DrawTextW(dc, caption.c_str(), -1, &title, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);

    BitBlt(screen, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    SelectObject(dc, oldFont);
    DeleteObject(font);
    SelectObject(dc, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(dc);
    EndPaint(window, &ps);
}

// ---------------------------------------------------------------------------------------------
// Memory cards: their coming and going is announced to the device's programs, as a handheld's
// system does, with WM_DEVICECHANGE to every top-level window.

std::vector<std::u16string> InsertedCards() {
    std::vector<std::u16string> names;
    kv::DevFindData data{};
    const kv::DevHandle find = kv::DevFindFirstFlashCard(&data);
    if (find == kv::DEV_INVALID_HANDLE) return names;
    do {
        names.emplace_back(data.name);
    } while (kv::DevFindNextFlashCard(find, &data));
    kv::DevFindClose(find);
    return names;
}

BOOL CALLBACK AnnounceTo(HWND window, LPARAM event) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == GetCurrentProcessId()) return TRUE;
    DEV_BROADCAST_VOLUME volume{};
    volume.dbcv_size = sizeof volume;
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_DEVICECHANGE, static_cast<WPARAM>(event), reinterpret_cast<LPARAM>(&volume),
                        SMTO_ABORTIFHUNG, kAnnounceTimeoutMs, &answer);
    return TRUE;
}

void AnnounceCardChanges() {
    std::vector<std::u16string> now = InsertedCards();
    const auto missingFrom = [](const std::vector<std::u16string>& list, const std::u16string& name) {
        return std::find(list.begin(), list.end(), name) == list.end();
    };
    // Traced once told, so that whoever changed the card knows the device has seen it (a card out for
    // less than one look is not seen at all).
    for (const std::u16string& name : g_shell.cards) {
        if (!missingFrom(now, name)) continue;
        EnumWindows(AnnounceTo, DBT_DEVICEREMOVECOMPLETE);
        kv::DevTrace("shell: announced the removal of " + kv::Utf16ToUtf8(name));
    }
    for (const std::u16string& name : now) {
        if (!missingFrom(g_shell.cards, name)) continue;
        EnumWindows(AnnounceTo, DBT_DEVICEARRIVAL);
        kv::DevTrace("shell: announced the arrival of " + kv::Utf16ToUtf8(name));
    }
    g_shell.cards = std::move(now);
}

// Repaints the title bar when something it shows has changed.
void Tick() {
    bool changed = DropOrphanIcons();
    const std::wstring clock = Clock();
    HWND front = FrontWindow();
    wchar_t title[128] = {};
    if (front) InternalGetWindowText(front, title, 128);
    const bool wantsOk = front != nullptr && GetPropW(front, kv::devshell::kDoneButtonProperty) != nullptr;
    if (clock != g_shell.clock || front != g_shell.front || title != g_shell.frontTitle ||
        wantsOk != g_shell.frontWantsOk) {
        g_shell.clock = clock;
        g_shell.front = front;
        g_shell.frontTitle = title;
        g_shell.frontWantsOk = wantsOk;
        changed = true;
    }
    if (changed) InvalidateRect(g_shell.taskbar, nullptr, FALSE);
    AnnounceCardChanges();
    if (!ImageExists()) PostMessageW(g_shell.desktop, kv::devshell::kShutdownMessage, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// The Start menu: the shortcuts (".lnk") in "\Windows\Start Menu" and its "Programs".

std::vector<Shortcut> Shortcuts() {
    std::vector<Shortcut> found;
    for (const char16_t* folder : {u"\\Windows\\Start Menu\\Programs", u"\\Windows\\Start Menu"}) {
        kv::DevFindData data{};
        const std::u16string pattern = std::u16string(folder) + u"\\*.lnk";
        kv::DevHandle find = kv::DevFindFirstFile(pattern.c_str(), &data);
        if (find == kv::DEV_INVALID_HANDLE) continue;
        do {
            if (data.attributes & kv::DEV_FILE_ATTRIBUTE_DIRECTORY) continue;
            std::wstring name = Wide(data.name);
            name.resize(name.size() - 4);
            found.push_back(Shortcut{name, std::u16string(folder) + u"\\" + data.name});
        } while (kv::DevFindNextFile(find, &data));
        kv::DevFindClose(find);
    }
    std::sort(found.begin(), found.end(), [](const Shortcut& a, const Shortcut& b) {
        return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.name.c_str(), -1, b.name.c_str(), -1) ==
               CSTR_LESS_THAN;
    });
    return found;
}

// A device shortcut is text: a number, '#', then the program (quoted when it has spaces) and its
// arguments. The program is started by the device as any other.
bool StartShortcut(const Shortcut& shortcut) {
    kv::DevHandle file = kv::DevCreateFile(shortcut.target.c_str(), kv::DEV_GENERIC_READ, kv::DEV_FILE_SHARE_READ,
                                           kv::DEV_OPEN_EXISTING, 0);
    if (file == kv::DEV_INVALID_HANDLE) return false;
    char bytes[1024] = {};
    uint32_t read = 0;
    const bool ok = kv::DevReadFile(file, bytes, sizeof bytes - 1, &read);
    kv::DevCloseHandle(file);
    if (!ok) return false;
    std::wstring text = Widen(std::string(bytes, read));
    const size_t hash = text.find(L'#');
    if (hash == std::wstring::npos) return false;
    text = text.substr(hash + 1);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    std::wstring program, arguments;
    if (!text.empty() && text[0] == L'"') {
        const size_t close = text.find(L'"', 1);
        if (close == std::wstring::npos) return false;
        program = text.substr(1, close - 1);
        arguments = text.substr(close + 1);
    } else {
        const size_t space = text.find(L' ');
        program = text.substr(0, space);
        if (space != std::wstring::npos) arguments = text.substr(space + 1);
    }
    while (!arguments.empty() && arguments[0] == L' ') arguments.erase(arguments.begin());
    return !program.empty() && kv::DevCreateProcess(U16(program).c_str(), U16(arguments).c_str(), nullptr);
}

void ShowStartMenu(HWND window) {
    const std::vector<Shortcut> shortcuts = Shortcuts();
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (size_t i = 0; i < shortcuts.size(); ++i)
        AppendMenuW(menu, MF_STRING, kFirstProgramCommand + i, shortcuts[i].name.c_str());
    if (shortcuts.empty()) AppendMenuW(menu, MF_STRING | MF_GRAYED, 1, L"(нет программ)");
    SetForegroundWindow(window);
    const UINT chosen = TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RETURNCMD | TPM_NONOTIFY, 0,
                                       g_shell.bar, 0, window, nullptr);
    DestroyMenu(menu);
    if (chosen >= kFirstProgramCommand && chosen - kFirstProgramCommand < shortcuts.size()) {
        const Shortcut& shortcut = shortcuts[chosen - kFirstProgramCommand];
        if (!StartShortcut(shortcut))
            kv::DevSHMessageBox(nullptr, (L"Не удаётся запустить «" + shortcut.name + L"».").c_str(), kStartText,
                                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }
}

void PressTaskbar(HWND window, POINT at, bool down) {
    if (!down) {
        // The release goes to the icon that was pressed, as a click has both.
        if (g_shell.pressedIcon >= 0 && static_cast<size_t>(g_shell.pressedIcon) < g_shell.icons.size()) {
            const TrayIcon& icon = g_shell.icons[g_shell.pressedIcon];
            if (icon.callbackMessage) PostMessageW(icon.window, icon.callbackMessage, icon.id, WM_LBUTTONUP);
        }
        g_shell.pressedIcon = -1;
        return;
    }
    if (PtInRect(&g_shell.startKey, at)) {
        ShowStartMenu(window);
        return;
    }
    if (g_shell.frontWantsOk && PtInRect(&g_shell.okKey, at) && IsWindow(g_shell.front)) {
        PostMessageW(g_shell.front, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return;
    }
    for (size_t i = 0; i < g_shell.iconKeys.size() && i < g_shell.icons.size(); ++i) {
        if (!PtInRect(&g_shell.iconKeys[i], at)) continue;
        const TrayIcon& icon = g_shell.icons[i];
        g_shell.pressedIcon = static_cast<int>(i);
        // The pointer is where the stylus tapped, as on the handheld: the icon's program opens its
        // menu there (the callback message's position).
        POINT tap = at;
        ClientToScreen(window, &tap);
        SetCursorPos(tap.x, tap.y);
        if (icon.callbackMessage) PostMessageW(icon.window, icon.callbackMessage, icon.id, WM_LBUTTONDOWN);
        return;
    }
}

LRESULT CALLBACK TaskbarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT:
        PaintTaskbar(window);
        return 0;
    case WM_TIMER:
        if (wParam == kTickTimer) Tick();
        return 0;
    case WM_COPYDATA:
        return NotifyIcon(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
        PressTaskbar(window, POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))},
                     message == WM_LBUTTONDOWN);
        return 0;
    case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
    case WM_CLOSE:
        return 0; // the shell stays while the device runs
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---------------------------------------------------------------------------------------------
// The desktop window: the work area under every program, with the day's date and the device.

void PaintDesktop(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT client{};
    GetClientRect(window, &client);
    FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    const int line = g_shell.bar;
    RECT band{0, 0, client.right, line};
    HBRUSH blue = CreateSolidBrush(RGB(0x20, 0x50, 0xA0));
    FillRect(dc, &band, blue);
    DeleteObject(blue);

    kv::DevSystemTime now{};
    kv::DevGetLocalTime(&now);
    char16_t date[80] = {};
    kv::DevGetDateFormat(kv::DevGetUserDefaultLCID(), 0, &now, nullptr, date, 80);
    kv::DevSystemTime day = now;
    char16_t longDate[80] = {};
    char16_t format[80] = {};
    if (kv::DevGetLocaleInfo(kv::DevGetUserDefaultLCID(), kv::DEV_LOCALE_SLONGDATE, format, 80) > 0)
        kv::DevGetDateFormat(kv::DevGetUserDefaultLCID(), 0, &day, format, longDate, 80);

    HFONT font = CreateFontW(-(line * 12 / 26), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                             CLEARTYPE_QUALITY, 0, L"Tahoma");
    HFONT bold = CreateFontW(-(line * 12 / 26), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                             CLEARTYPE_QUALITY, 0, L"Tahoma");
    HGDIOBJ old = SelectObject(dc, bold);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
    RECT text{6, 0, client.right - 6, line};
    DrawTextW(dc, Wide(longDate[0] ? longDate : date).c_str(), -1, &text,
              DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    SelectObject(dc, font);
    SetTextColor(dc, RGB(0, 0, 0));
    RECT name{6, line + 6, client.right - 6, 2 * line + 6};
    DrawTextW(dc, g_shell.deviceName.c_str(), -1, &name, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS |
                                                             DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteObject(bold);
    EndPaint(window, &ps);
}

LRESULT CALLBACK DesktopProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT:
        PaintDesktop(window);
        return 0;
    case WM_WINDOWPOSCHANGING: {
        // The desktop stays under every program's window.
        auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
        if (!(pos->flags & SWP_NOZORDER)) pos->hwndInsertAfter = HWND_BOTTOM;
        return 0;
    }
    case WM_CLOSE:
        return 0; // the shell stays while the device runs
    case kv::devshell::kShutdownMessage:
        DestroyWindow(g_shell.taskbar);
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterClasses() {
    WNDCLASSW wc{};
    wc.hInstance = g_shell.instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpfnWndProc = TaskbarProc;
    wc.lpszClassName = kv::DEV_SHELL_TASKBAR_CLASS;
    if (!RegisterClassW(&wc)) return false;
    wc.lpfnWndProc = DesktopProc;
    wc.lpszClassName = kv::DEV_SHELL_DESKTOP_CLASS;
    return RegisterClassW(&wc) != 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    wchar_t exe[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    std::string error;
    if (!kv::DevAttachFromEnvironment(Narrow(exe), &error)) return 1;
    // One shell per device.
    const std::u16string mutexName = kv::DevQualifiedName(u"DesktopExplorerWindow");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Wide(mutexName).c_str());
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 0;

    g_shell.instance = instance;
    RECT screen{};
    GetWindowRect(GetDesktopWindow(), &screen);
    g_shell.width = screen.right - screen.left;
    g_shell.height = screen.bottom - screen.top;
    g_shell.bar = kv::devshell::BarHeight(g_shell.width, g_shell.height);
    g_shell.deviceName = DeviceName();
    g_shell.deviceIni = kv::DevHostRoot() + "\\device.ini";
    g_shell.clock = Clock();
    g_shell.cards = InsertedCards(); // the cards in at the start are the programs' to find
    // The screen's window on the host's display carries the device's name.
    SetWindowTextW(GetDesktopWindow(), g_shell.deviceName.c_str());

    if (!RegisterClasses()) return 1;
    RECT area{};
    kv::DevSHGetWorkArea(&area);
    g_shell.desktop = CreateWindowExW(WS_EX_TOOLWINDOW, kv::DEV_SHELL_DESKTOP_CLASS, L"Desktop",
                                      WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, area.left, area.top,
                                      area.right - area.left, area.bottom - area.top, nullptr, nullptr, instance,
                                      nullptr);
    g_shell.taskbar = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kv::DEV_SHELL_TASKBAR_CLASS,
                                      L"", WS_POPUP | WS_VISIBLE, 0, 0, g_shell.width, g_shell.bar, nullptr, nullptr,
                                      instance, nullptr);
    if (!g_shell.desktop || !g_shell.taskbar) return 1;
    kv::DevShMenuBarInfo menuBar{};
    menuBar.cbSize = sizeof menuBar;
    menuBar.hwndParent = g_shell.desktop;
    menuBar.dwFlags = kv::DEV_SHCMBF_EMPTYBAR;
    kv::DevSHCreateMenuBar(&menuBar);
    SetWindowPos(g_shell.desktop, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SetTimer(g_shell.taskbar, kTickTimer, kTickMs, nullptr);
    kv::DevTrace("shell: the screen is on (" + std::to_string(g_shell.width) + "x" + std::to_string(g_shell.height) +
                 ")");

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    kv::DevDetach();
    CloseHandle(mutex);
    return 0;
}
