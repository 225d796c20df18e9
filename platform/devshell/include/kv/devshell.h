// The device's shell, as its programs call it: what a Pocket PC's shell library offers a program to
// show itself on the device's small screen. Full-screen dialogs, message boxes, the menu bar under
// them, the icons of the taskbar's notification area and the shell's desktop window. Win32 only
// (device programs run on the device's own desktop, the size of its screen); the portable core never
// includes this.
//
// The calls keep the shape, flags and values of the shell library they stand for, with the
// platform's Dev prefix; they return non-zero on success and set the thread's last error on failure.
#pragma once

#include <windows.h>

namespace kv {

// Window classes of the shell program, to find its windows on the device's desktop.
inline constexpr wchar_t DEV_SHELL_DESKTOP_CLASS[] = L"DesktopExplorerWindow"; // the work area
inline constexpr wchar_t DEV_SHELL_TASKBAR_CLASS[] = L"HHTaskBar";             // the top bar
inline constexpr wchar_t DEV_SHELL_MENUBAR_CLASS[] = L"menu_worker";           // a program's menu bar

// The shell's desktop window, whose client rectangle is the work area; null when the shell isn't
// running.
HWND DevSHFindDesktopWindow();

// The work area in screen coordinates: the screen less the title bar at the top and the menu bar at
// the bottom. Each bar is 26 pixels high on a 240-pixel screen and grows with it (52 at 480).
BOOL DevSHGetWorkArea(RECT* area);

// Registers the common controls' window classes (InitCommonControlsEx's ICC_ flags), loading their
// library from the system folder on first use: a program that ends before it shows a window doesn't
// pay for loading it (5 MiB under Wine).
BOOL DevInitCommonControls(DWORD classes);

// ---------------------------------------------------------------------------------------------
// Full-screen dialogs (SHInitDialog).

enum : DWORD { DEV_SHIDIM_FLAGS = 0x0001 };
enum : DWORD {
    DEV_SHIDIF_DONEBUTTON = 0x0001,          // "ok" in the title bar sends IDOK to the dialog
    DEV_SHIDIF_SIZEDLG = 0x0002,             // size to the work area
    DEV_SHIDIF_SIZEDLGFULLSCREEN = 0x0004,   // the same: the work area
    DEV_SHIDIF_SIPDOWN = 0x0008,             // the device has no input panel to lower
    DEV_SHIDIF_FULLSCREENNOMENUBAR = 0x0010, // down to the bottom of the screen, for a dialog without a menu bar
};
struct DevShInitDlgInfo {
    DWORD dwMask;  // DEV_SHIDIM_FLAGS
    HWND hDlg;
    DWORD dwFlags; // DEV_SHIDIF_*
};
// Sizes the dialog as asked. Its own frame goes (the shell's title bar shows its caption instead);
// with DEV_SHIDIF_DONEBUTTON the title bar shows "ok" while the dialog is in the foreground, and a
// click on it sends the dialog WM_COMMAND IDOK.
BOOL DevSHInitDialog(DevShInitDlgInfo* info);

// ---------------------------------------------------------------------------------------------
// Larger screens. A dialog laid out for a 240-pixel screen shows on a 480-pixel one at twice its
// size, its fonts too, as a high-resolution handheld shows the programs made for the small one.

// How many whole times the shell's work area is as wide as a 240-pixel screen's: 1 on a 240-pixel
// screen (and whenever the shell isn't running), 2 on a 480-pixel one.
int DevSHScreenScale();
// `font` (null: the default GUI font) DevSHScreenScale() times as tall; that font itself at scale 1.
// The shell keeps the fonts it makes for the life of the program.
HFONT DevSHScaledFont(HFONT font);
// Moves and sizes every child of `dialog` by DevSHScreenScale() and gives it its font scaled: called
// once, as the dialog is set up, before its own code places anything. Nothing at scale 1.
void DevSHScaleDialog(HWND dialog);

// ---------------------------------------------------------------------------------------------
// The device's language (its user locale in device.ini): what the device itself writes on the
// screen, its programs' own words and the buttons of message boxes, is in it. Russian or English.

bool DevSHSpeaksRussian();
// `russian` on a Russian device, `english` on any other.
const wchar_t* DevSHLocalText(const wchar_t* english, const wchar_t* russian);

// ---------------------------------------------------------------------------------------------
// Message boxes (MessageBox).

// MessageBoxW for the device's screen: the system lays a box out for a desktop screen, so one with a
// long text would run off the sides of a narrow one. A box wider than the screen is narrowed to it,
// its text wrapped anew and its buttons set in one row below the text; text, caption, icon, buttons
// and the answer are MessageBoxW's, the buttons' words the device's language. Every device program shows its message boxes through this call.
int DevSHMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// ---------------------------------------------------------------------------------------------
// The menu bar at the bottom of the screen (SHCreateMenuBar).

enum : DWORD {
    DEV_SHCMBF_EMPTYBAR = 0x0001,      // no menu, an empty bar
    DEV_SHCMBF_HIDDEN = 0x0002,        // created hidden
    DEV_SHCMBF_HIDESIPBUTTON = 0x0004, // accepted; there is no input panel button to hide
    DEV_SHCMBF_COLORBK = 0x0008,       // clrBk is the background
    DEV_SHCMBF_HMENU = 0x0010,         // nToolBarId names a menu resource
};
struct DevShMenuBarInfo {
    DWORD cbSize; // sizeof(DevShMenuBarInfo)
    HWND hwndParent;
    DWORD dwFlags;    // DEV_SHCMBF_*
    UINT nToolBarId;  // a menu resource in hInstRes, unless DEV_SHCMBF_EMPTYBAR
    HINSTANCE hInstRes;
    int nBmpId;       // unused
    int cBmpImages;   // unused
    HWND hwndMB;      // out: the menu bar
    COLORREF clrBk;
};
// Creates the bar as a window owned by hwndParent, at the bottom of the screen. A menu's top-level
// items are the bar's keys: a key with a submenu opens it above the bar, any other sends its
// command to hwndParent. The bar goes with its owner, or by DestroyWindow(hwndMB).
BOOL DevSHCreateMenuBar(DevShMenuBarInfo* info);

// ---------------------------------------------------------------------------------------------
// Icons of the taskbar's notification area (Shell_NotifyIcon).

enum : DWORD { DEV_NIM_ADD = 0, DEV_NIM_MODIFY = 1, DEV_NIM_DELETE = 2 };
enum : UINT { DEV_NIF_MESSAGE = 0x1, DEV_NIF_ICON = 0x2, DEV_NIF_TIP = 0x4 };
struct DevNotifyIconData {
    DWORD cbSize; // sizeof(DevNotifyIconData)
    HWND hWnd;    // a top-level window of the calling program: it gets the callback messages
    UINT uID;
    UINT uFlags;  // DEV_NIF_*
    UINT uCallbackMessage; // WM_USER..0xBFFF; wParam the icon's uID, lParam the mouse message
    HICON hIcon;  // drawn at 16 by 16 pixels (32 by 32 on a 480-pixel screen)
    WCHAR szTip[64];
};
// Adds, changes or removes an icon, identified by hWnd and uID. Fails when the shell isn't
// running or refuses the request (an unknown icon, a second icon of the same identity, a window
// that isn't a top-level window of this device).
BOOL DevShellNotifyIcon(DWORD message, const DevNotifyIconData* data);

} // namespace kv
