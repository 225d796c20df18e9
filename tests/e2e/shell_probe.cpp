// A device program for the tests of the device's screen: a full-screen dialog ("Проба") with an
// empty menu bar, painted in one known colour. With the argument "icon" it adds notification icon 7
// (one solid colour) and shows in text 1001 what the icon's clicks bring ("click 7 0x0201"); its
// button 1002 removes the icon. OK (from the shell's title bar) ends it with 1.
#include <windows.h>

#include <kv/devshell.h>

#include <cwchar>

namespace {

// Used both for the background brush and as the text background in ProbeProc, so static controls
// blend into the dialog and leave one even colour.
constexpr COLORREF kDialogColour = RGB(0x12, 0x80, 0x34);
constexpr COLORREF kIconColour = RGB(0xFF, 0x00, 0xFF);
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 7;

// Lives on wWinMain's stack and is reached by ProbeProc through a pointer; this holds because the
// dialog is modal and ends before wWinMain returns. wWinMain frees the brush and the icon,
// ProbeProc the menu bar.
struct Probe {
    bool withIcon = false;
    HBRUSH background = nullptr;
    HICON icon = nullptr;
    HWND menuBar = nullptr;
};

// Fills a 16x16 bitmap through a memory DC, then joins it with a mask into an icon that the caller
// must destroy.
HICON SolidIcon() {
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateCompatibleBitmap(screen, 16, 16);
    HDC dc = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(dc, colour);
    RECT all{0, 0, 16, 16};
    HBRUSH brush = CreateSolidBrush(kIconColour);
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    // The bitmap has to leave the DC before CreateIconIndirect reads it and DeleteObject frees it.
    SelectObject(dc, old);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    // One bit per pixel: 16 pixels make 2 bytes a row, and 16 rows make 32 bytes.
    const BYTE opaque[32] = {}; // a mask of zeros: every pixel shows
    HBITMAP mask = CreateBitmap(16, 16, 1, 1, opaque);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies both bitmaps, so they are still ours to delete.
    DeleteObject(mask);
    DeleteObject(colour);
    return icon;
}

// Adding and deleting share this data because the window and the id together identify the icon.
kv::DevNotifyIconData IconData(HWND dialog, const Probe* probe) {
    kv::DevNotifyIconData data{};
    data.cbSize = sizeof data;
    data.hWnd = dialog;
    data.uID = kIconId;
    data.uFlags = kv::DEV_NIF_MESSAGE | kv::DEV_NIF_ICON;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = probe->icon;
    return data;
}

INT_PTR CALLBACK ProbeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG stores the pointer, so messages sent earlier must not use it.
    auto* probe = reinterpret_cast<Probe*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        probe = reinterpret_cast<Probe*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        kv::DevShInitDlgInfo init{kv::DEV_SHIDIM_FLAGS, dialog,
                                  kv::DEV_SHIDIF_DONEBUTTON | kv::DEV_SHIDIF_SIZEDLGFULLSCREEN | kv::DEV_SHIDIF_SIPDOWN};
        kv::DevSHInitDialog(&init);
        kv::DevSHScaleDialog(dialog);
        kv::DevShMenuBarInfo bar{};
        bar.cbSize = sizeof bar;
        bar.hwndParent = dialog;
        bar.dwFlags = kv::DEV_SHCMBF_EMPTYBAR;
        if (kv::DevSHCreateMenuBar(&bar)) probe->menuBar = bar.hwndMB;
        if (probe->withIcon) {
            const kv::DevNotifyIconData data = IconData(dialog, probe);
            SetDlgItemTextW(dialog, 1001, kv::DevShellNotifyIcon(kv::DEV_NIM_ADD, &data) ? L"icon" : L"no icon");
        }
        return TRUE;
    }
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
        SetBkColor(reinterpret_cast<HDC>(wParam), kDialogColour);
        // For the colour messages a dialog procedure returns the brush itself, not TRUE.
        return reinterpret_cast<INT_PTR>(probe->background);
    case kIconMessage: {
        wchar_t text[64];
        swprintf(text, 64, L"click %u 0x%04x", static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
        // Just the press is shown; the release that follows would otherwise overwrite it.
        if (lParam == WM_LBUTTONDOWN) SetDlgItemTextW(dialog, 1001, text);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == 1002) {
            const kv::DevNotifyIconData data = IconData(dialog, probe);
            SetDlgItemTextW(dialog, 1001, kv::DevShellNotifyIcon(kv::DEV_NIM_DELETE, &data) ? L"removed" : L"not removed");
        } else if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            if (probe->menuBar) DestroyWindow(probe->menuBar);
            // DialogBoxParamW returns this value and wWinMain makes it the exit code: 1 for OK, 2
            // for Cancel.
            EndDialog(dialog, LOWORD(wParam) == IDOK ? 1 : 2);
        }
        return TRUE;
    }
    return FALSE;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    Probe probe;
    // A case-sensitive substring search, so "icon" counts anywhere in the command line.
    probe.withIcon = std::wcsstr(commandLine, L"icon") != nullptr;
    probe.background = CreateSolidBrush(kDialogColour);
    probe.icon = SolidIcon();
    const INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(100), nullptr, ProbeProc,
                                           reinterpret_cast<LPARAM>(&probe));
    DestroyIcon(probe.icon);
    DeleteObject(probe.background);
    return static_cast<int>(result);
}
