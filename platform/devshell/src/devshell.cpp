// The programs' side of the device's shell. Everything here runs in the calling program: the dialog
// sizing and the menu bar are its own windows; only the notification icons go to the shell program,
// as one checked data-copy message each.
#include <kv/devshell.h>

#include <commctrl.h>

#include "platform/devshell/core/shell_core.h"
#include "platform/devshell/src/devshell_private.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace kv {

namespace {

// The whole desktop in pixels. A failed GetWindowRect leaves the zeroed rectangle, so the size
// comes out as 0 by 0; DevSHGetWorkArea refuses that.
SIZE ScreenSize() {
    RECT screen{};
    GetWindowRect(GetDesktopWindow(), &screen);
    return SIZE{screen.right - screen.left, screen.bottom - screen.top};
}

RECT ToRect(const devshell::Rect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }

// Lets a failing call set its error and return in one statement. Where clean-up comes first, the
// callers read GetLastError before it, since the clean-up calls may change the error.
BOOL Refuse(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// The menu bar: one window per bar, its state in the window's user data.

struct MenuBar {
    // Receives the WM_COMMAND of a pressed key and owns the pop-up menus.
    HWND owner = nullptr;
    HMENU menu = nullptr; // null for an empty bar
    COLORREF background = 0;
    // False means `background` is ignored and the system's button face colour is used.
    bool ownBackground = false;
};

// GetMenuItemCount gives -1 on failure; the callers' loops then run zero times, just as for an
// empty bar.
int KeyCount(const MenuBar* bar) { return bar->menu ? GetMenuItemCount(bar->menu) : 0; }

// Keys share the width equally, and the last one takes what the division leaves over: 240 pixels
// for 7 keys gives 34 each, with the last running from 204 to 240. Painting and hit testing both
// use this, so a press lands on the key that is drawn there.
RECT KeyRect(HWND window, const MenuBar* bar, int index) {
    RECT client{};
    GetClientRect(window, &client);
    const int count = KeyCount(bar);
    const int width = count > 0 ? client.right / count : client.right;
    return RECT{index * width, 0, index + 1 == count ? client.right : (index + 1) * width, client.bottom};
}

void PaintMenuBar(HWND window, const MenuBar* bar) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT client{};
    GetClientRect(window, &client);
    HBRUSH background = CreateSolidBrush(bar->ownBackground ? bar->background : GetSysColor(COLOR_BTNFACE));
    FillRect(dc, &client, background);
    DeleteObject(background);
    RECT line{0, 0, client.right, 1};
    // A system brush, shared by everyone, so it isn't deleted like the background brush above.
    FillRect(dc, &line, GetSysColorBrush(COLOR_BTNSHADOW));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    // The font belongs to DevSHScaledFont's cache or to the system: it is selected out again below
    // but must not be deleted.
    HGDIOBJ oldFont = SelectObject(dc, DevSHScaledFont(nullptr));
    for (int i = 0; i < KeyCount(bar); ++i) {
        // Longer captions are cut to 63 characters and the terminator.
        wchar_t text[64] = {};
        GetMenuStringW(bar->menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
        RECT key = KeyRect(window, bar, i);
        DrawTextW(dc, text, -1, &key, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_HIDEPREFIX | DT_END_ELLIPSIS);
    }
    SelectObject(dc, oldFont);
    EndPaint(window, &ps);
}

void PressKey(HWND window, MenuBar* bar, POINT at) {
    for (int i = 0; i < KeyCount(bar); ++i) {
        RECT key = KeyRect(window, bar, i);
        // PtInRect leaves out the right and bottom edges, so a point on the border of two keys
        // belongs to the right-hand one only.
        if (!PtInRect(&key, at)) continue;
        if (HMENU sub = GetSubMenu(bar->menu, i)) {
            // The top left corner of the key: with TPM_BOTTOMALIGN the menu opens upwards from the
            // bar, which sits at the bottom of the screen.
            POINT corner{key.left, 0};
            ClientToScreen(window, &corner);
            // A pop-up menu closes on a click elsewhere only if its owner is in the foreground.
            SetForegroundWindow(bar->owner);
            TrackPopupMenu(sub, TPM_LEFTALIGN | TPM_BOTTOMALIGN, corner.x, corner.y, 0, bar->owner, nullptr);
        } else {
            const UINT id = GetMenuItemID(bar->menu, i);
            // Posted rather than sent, so the command runs after this click has been handled. The
            // zero high word marks it as coming from a menu. An id of -1 means the item has none.
            if (id != static_cast<UINT>(-1)) PostMessageW(bar->owner, WM_COMMAND, MAKEWPARAM(id, 0), 0);
        }
        // The menu's own message loop may have destroyed the bar by now, so `bar` must not be
        // touched after the key has been served.
        return;
    }
}

// The bar's state travels through CreateWindowExW's last parameter into the user data. Until
// WM_NCCREATE has stored it, and after WM_NCDESTROY, `bar` is null, hence the checks.
LRESULT CALLBACK MenuBarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* bar = reinterpret_cast<MenuBar*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE:
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
        break;
    case WM_PAINT:
        if (bar) {
            PaintMenuBar(window, bar);
            return 0;
        }
        break;
    case WM_LBUTTONDOWN:
        // The casts to short keep the sign of the coordinates, which can be negative.
        if (bar) PressKey(window, bar, POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        return 0;
    case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE; // the program's window keeps the focus
    case WM_NCDESTROY:
        if (bar) {
            // The menu was never attached to the window, so the system doesn't free it along with
            // the window.
            if (bar->menu) DestroyMenu(bar->menu);
            delete bar;
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        }
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Runs for every bar, so a class that already exists counts as success. The class has no
// background brush: PaintMenuBar has to fill the whole client area.
bool RegisterMenuBarClass() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = MenuBarProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = DEV_SHELL_MENUBAR_CLASS;
    return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// ---------------------------------------------------------------------------------------------
// Icons: drawn at the shell's size over black and over white, which gives colour and coverage
// alike for icons with a mask and for icons with an alpha channel.

bool IconPixels(HICON icon, uint32_t side, std::vector<uint8_t>* pixels) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = static_cast<LONG>(side);
    // A negative height makes the bitmap top-down, so the first row in memory is the top one.
    info.bmiHeader.biHeight = -static_cast<LONG>(side);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return false;
    bool ok = true;
    std::vector<uint32_t> over[2];
    for (int pass = 0; pass < 2 && ok; ++pass) {
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bitmap) {
            ok = false;
            break;
        }
        HGDIOBJ old = SelectObject(dc, bitmap);
        RECT all{0, 0, static_cast<LONG>(side), static_cast<LONG>(side)};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(pass == 0 ? BLACK_BRUSH : WHITE_BRUSH)));
        ok = DrawIconEx(dc, 0, 0, icon, static_cast<int>(side), static_cast<int>(side), 0, nullptr, DI_NORMAL) != 0;
        // GDI may batch its drawing; the bitmap's memory can only be read directly once the batch
        // is flushed.
        GdiFlush();
        const auto* p = static_cast<const uint32_t*>(bits);
        // Copied out now, because the memory goes with the bitmap, which has to be deselected
        // before it is deleted.
        over[pass].assign(p, p + size_t{side} * side);
        SelectObject(dc, old);
        DeleteObject(bitmap);
    }
    DeleteDC(dc);
    if (!ok) return false;
    pixels->clear();
    for (size_t i = 0; i < over[0].size(); ++i) {
        uint8_t out[4];
        // Over white a pixel is lighter by what shows through: 255 - that difference is its alpha.
        const int alpha = 255 - (static_cast<int>(over[1][i] >> 8 & 0xFF) - static_cast<int>(over[0][i] >> 8 & 0xFF));
        // Divides the coverage back out of the colour. A grey of 200 at half coverage shows as 100
        // over black and 227 over white: alpha is 255 - 127 = 128, and 100 * 255 / 128 gives 199,
        // the original less rounding. Alpha 0 has no colour to recover and would divide by zero.
        for (int c = 0; c < 3; ++c) {
            const int black = static_cast<int>(over[0][i] >> (8 * c) & 0xFF);
            out[c] = static_cast<uint8_t>(alpha > 0 ? std::min(255, black * 255 / alpha) : 0);
        }
        // A pixel that inverts what is under it is 255 over black and 0 over white, making alpha
        // 510; it is clamped to opaque, with a colour of 127.
        out[3] = static_cast<uint8_t>(std::clamp(alpha, 0, 255));
        pixels->insert(pixels->end(), out, out + 4);
    }
    return true;
}

} // namespace

HWND DevSHFindDesktopWindow() { return FindWindowW(DEV_SHELL_DESKTOP_CLASS, nullptr); }

BOOL DevSHGetWorkArea(RECT* area) {
    if (!area) return Refuse(ERROR_INVALID_PARAMETER);
    const SIZE screen = ScreenSize();
    if (screen.cx <= 0 || screen.cy <= 0) return Refuse(ERROR_INVALID_WINDOW_HANDLE);
    *area = ToRect(devshell::WorkArea(static_cast<uint32_t>(screen.cx), static_cast<uint32_t>(screen.cy)));
    return TRUE;
}

// Whole steps of 240 pixels of the shell's desktop window: 480 wide gives 2, 320 gives 1. Without
// a shell running the scale is 1 and nothing is enlarged.
int DevSHScreenScale() {
    const HWND desktop = DevSHFindDesktopWindow();
    RECT area{};
    if (!desktop || !GetClientRect(desktop, &area)) return 1;
    return std::max<int>(1, static_cast<int>(area.right - area.left) / 240);
}

// Null stands for the default GUI font. At scale 1 the source itself comes back, otherwise a font
// kept in `made` for the life of the process, so callers must not delete the result. Passing in a
// scaled font scales it again.
HFONT DevSHScaledFont(HFONT font) {
    const int scale = DevSHScreenScale();
    LOGFONTW want{};
    const HGDIOBJ source = font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT);
    if (scale == 1 || !GetObjectW(source, sizeof want, &want)) return static_cast<HFONT>(source);
    // Works for either sign of the height: -11 at scale 2 becomes -22. A zero width stays zero,
    // which lets the system choose it.
    want.lfHeight *= scale;
    want.lfWidth *= scale;
    static std::mutex lock;
    static std::vector<std::pair<LOGFONTW, HFONT>> made;
    std::lock_guard hold(lock);
    // Fonts are looked up by their scaled description, so dialogs with the same font share one
    // handle instead of making one per control.
    for (const auto& [log, scaled] : made)
        if (std::memcmp(&log, &want, sizeof want) == 0) return scaled;
    const HFONT scaled = CreateFontIndirectW(&want);
    if (!scaled) return font;
    made.emplace_back(want, scaled);
    return scaled;
}

// Multiplies the place, size and font of each direct child, then enlarges the dialog to match. It
// works from the current layout, so a second call would scale everything once more.
void DevSHScaleDialog(HWND dialog) {
    const int scale = DevSHScreenScale();
    if (scale == 1 || !dialog) return;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT place{};
        GetWindowRect(child, &place);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&place), 2);
        // A drop-down list's window is as tall as it is dropped down.
        wchar_t kind[16] = {};
        GetClassNameW(child, kind, 16);
        RECT dropped{};
        // SetWindowPos takes the dropped-down height for such a list. Closed at 20 and dropped at
        // 100, it must become 200 at scale 2; 40 would leave the list hardly any room.
        if (lstrcmpiW(kind, WC_COMBOBOXW) == 0 &&
            SendMessageW(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped)) &&
            dropped.bottom - dropped.top > place.bottom - place.top)
            place.bottom = place.top + (dropped.bottom - dropped.top);
        const auto font = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
        // The control doesn't take ownership of the font, which suits the shared cache.
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(DevSHScaledFont(font)), FALSE);
        SetWindowPos(child, nullptr, place.left * scale, place.top * scale, (place.right - place.left) * scale,
                     (place.bottom - place.top) * scale, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // A dialog inside another window has only its controls scaled; its own size is left alone.
    if (GetWindowLongW(dialog, GWL_STYLE) & WS_CHILD) return;
    // A dialog of its own grows around its children, centred in the work area.
    RECT client{}, outer{}, area{};
    GetClientRect(dialog, &client);
    GetWindowRect(dialog, &outer);
    // A full-screen dialog keeps the work area it was given.
    if (!DevSHGetWorkArea(&area) || outer.right - outer.left >= area.right - area.left) return;
    // Only the client part grows, the frame keeps its thickness: 200 outside and 194 inside at
    // scale 2 gives 394, at most the width of the work area.
    const int width = std::min<int>((outer.right - outer.left) + (scale - 1) * client.right, area.right - area.left);
    const int height = std::min<int>((outer.bottom - outer.top) + (scale - 1) * client.bottom, area.bottom - area.top);
    SetWindowPos(dialog, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL DevInitCommonControls(DWORD classes) {
    using Init = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    // Looked up once, on the first call, and the outcome is kept, a failure included. The library
    // is never released, as the pointer leads into it.
    static const Init init = [] {
        const HMODULE library = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return library ? reinterpret_cast<Init>(reinterpret_cast<void*>(GetProcAddress(library, "InitCommonControlsEx")))
                       : nullptr;
    }();
    if (!init) return FALSE; // the load or the look-up left its error
    const INITCOMMONCONTROLSEX controls{sizeof controls, classes};
    return init(&controls);
}

BOOL DevSHInitDialog(DevShInitDlgInfo* info) {
    if (!info || !(info->dwMask & DEV_SHIDIM_FLAGS) || !IsWindow(info->hDlg)) return Refuse(ERROR_INVALID_PARAMETER);
    HWND dialog = info->hDlg;
    const DWORD flags = info->dwFlags;
    // Only the property's presence matters, the 1 is just a non-null value. A later call without
    // the flag takes the button away again.
    if (flags & DEV_SHIDIF_DONEBUTTON) SetPropW(dialog, devshell::kDoneButtonProperty, reinterpret_cast<HANDLE>(1));
    else RemovePropW(dialog, devshell::kDoneButtonProperty);
    if (!(flags & (DEV_SHIDIF_SIZEDLG | DEV_SHIDIF_SIZEDLGFULLSCREEN | DEV_SHIDIF_FULLSCREENNOMENUBAR))) return TRUE;
    RECT area{};
    if (!DevSHGetWorkArea(&area)) return FALSE;
    // Extends the area over the menu bar's strip to the screen's bottom edge; the top stays below
    // the title bar.
    if (flags & DEV_SHIDIF_FULLSCREENNOMENUBAR) area.bottom = ScreenSize().cy;
    // The caption moves to the shell's title bar: a frame of its own would only take room.
    SetWindowLongW(dialog, GWL_STYLE,
                   GetWindowLongW(dialog, GWL_STYLE) & ~(WS_CAPTION | WS_THICKFRAME | WS_BORDER | WS_DLGFRAME));
    SetWindowLongW(dialog, GWL_EXSTYLE,
                   GetWindowLongW(dialog, GWL_EXSTYLE) &
                       ~(WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE | WS_EX_STATICEDGE));
    // SWP_FRAMECHANGED makes the system work out the frame anew; without it the style changes
    // above wouldn't show.
    SetWindowPos(dialog, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return TRUE;
}

BOOL DevSHCreateMenuBar(DevShMenuBarInfo* info) {
    if (!info || info->cbSize != sizeof *info || !IsWindow(info->hwndParent)) return Refuse(ERROR_INVALID_PARAMETER);
    // Cleared first, so that each failure below leaves no stale handle with the caller.
    info->hwndMB = nullptr;
    auto* bar = new MenuBar;
    bar->owner = info->hwndParent;
    bar->ownBackground = (info->dwFlags & DEV_SHCMBF_COLORBK) != 0;
    bar->background = info->clrBk;
    // An empty bar, or one with resource id 0, has no menu and paints only its background.
    if (!(info->dwFlags & DEV_SHCMBF_EMPTYBAR) && info->nToolBarId != 0) {
        bar->menu = LoadMenuW(info->hInstRes, MAKEINTRESOURCEW(info->nToolBarId));
        if (!bar->menu) {
            const DWORD error = GetLastError();
            delete bar;
            return Refuse(error ? error : ERROR_RESOURCE_NAME_NOT_FOUND);
        }
    }
    if (!RegisterMenuBarClass()) {
        const DWORD error = GetLastError();
        if (bar->menu) DestroyMenu(bar->menu);
        delete bar;
        return Refuse(error);
    }
    const SIZE screen = ScreenSize();
    const int height = devshell::BarHeight(static_cast<uint32_t>(screen.cx), static_cast<uint32_t>(screen.cy));
    // A pop-up window is placed in screen coordinates, and the parent passed below becomes its
    // owner: the bar is destroyed along with the owner, which also frees its state.
    const DWORD style = WS_POPUP | WS_CLIPSIBLINGS | ((info->dwFlags & DEV_SHCMBF_HIDDEN) ? 0 : WS_VISIBLE);
    // From here on the window owns the bar's state and frees it when it goes.
    HWND window = CreateWindowExW(WS_EX_NOACTIVATE, DEV_SHELL_MENUBAR_CLASS, L"", style, 0, screen.cy - height,
                                  screen.cx, height, info->hwndParent, nullptr, GetModuleHandleW(nullptr), bar);
    if (!window) {
        const DWORD error = GetLastError();
        if (bar->menu) DestroyMenu(bar->menu);
        delete bar;
        return Refuse(error);
    }
    info->hwndMB = window;
    return TRUE;
}

// Checks the request, packs it into bytes and waits for the shell's answer, so TRUE means the
// shell accepted it.
BOOL DevShellNotifyIcon(DWORD message, const DevNotifyIconData* data) {
    if (!data || data->cbSize != sizeof *data || message > DEV_NIM_DELETE || !IsWindow(data->hWnd))
        return Refuse(ERROR_INVALID_PARAMETER);
    HWND taskbar = FindWindowW(DEV_SHELL_TASKBAR_CLASS, nullptr);
    if (!taskbar) return Refuse(ERROR_FILE_NOT_FOUND);
    devshell::NotifyIconRequest request;
    request.message = message;
    request.flags = data->uFlags & (DEV_NIF_MESSAGE | DEV_NIF_ICON | DEV_NIF_TIP);
    request.id = data->uID;
    request.window = reinterpret_cast<uintptr_t>(data->hWnd);
    request.callbackMessage = data->uCallbackMessage;
    // Deleting needs no picture. For the other messages an icon is drawn here, in the calling
    // program, and travels as pixels.
    if (message != DEV_NIM_DELETE && (request.flags & DEV_NIF_ICON)) {
        const SIZE screen = ScreenSize();
        request.iconSide = devshell::IconSide(static_cast<uint32_t>(screen.cx), static_cast<uint32_t>(screen.cy));
        if (!data->hIcon || !IconPixels(data->hIcon, request.iconSide, &request.pixels))
            return Refuse(ERROR_INVALID_PARAMETER);
    } else {
        // Keeps the flags true to the contents: no icon flag without pixels.
        request.flags &= ~DEV_NIF_ICON;
    }
    if (request.flags & DEV_NIF_TIP) {
        // Takes at most kTipChars - 1 characters, so a tip without a terminator in that length is
        // cut there.
        for (size_t i = 0; i + 1 < devshell::kTipChars && data->szTip[i]; ++i)
            request.tip.push_back(static_cast<char16_t>(data->szTip[i]));
    }
    // Must outlive the send below, since the message only points to these bytes.
    const std::vector<uint8_t> bytes = devshell::EncodeNotifyIcon(request);
    COPYDATASTRUCT copy{};
    copy.dwData = static_cast<ULONG_PTR>(devshell::kNotifyIconTag);
    copy.cbData = static_cast<DWORD>(bytes.size());
    copy.lpData = const_cast<uint8_t*>(bytes.data());
    DWORD_PTR answer = 0;
    // Waits up to five seconds, less if the shell hangs, so that a stuck shell doesn't block the
    // program for good. Each failure to deliver is reported as a timeout.
    if (!SendMessageTimeoutW(taskbar, WM_COPYDATA, reinterpret_cast<WPARAM>(data->hWnd), reinterpret_cast<LPARAM>(&copy),
                             SMTO_ABORTIFHUNG, 5000, &answer))
        return Refuse(ERROR_TIMEOUT);
    // Only 1 means accepted; 0, which a window gives for a message it doesn't handle, counts as a
    // refusal.
    return answer == 1 ? TRUE : Refuse(ERROR_INVALID_PARAMETER);
}

} // namespace kv
