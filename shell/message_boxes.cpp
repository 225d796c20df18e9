// The message boxes behind OperationUi and ScanMessageBox.
#include "shell/message_boxes.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace kv {

namespace {

std::atomic<HWND> g_owner{nullptr};

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

constexpr int kMessageTextId = 0xFFFF; // the text of a system message box
constexpr int kMargin = 4;

thread_local HHOOK t_hook = nullptr;

bool IsClass(HWND window, const wchar_t* name) {
    wchar_t found[32] = {};
    GetClassNameW(window, found, 32);
    return lstrcmpiW(found, name) == 0;
}

RECT ChildRect(HWND parent, HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

void FitToScreen(HWND box) {
    const HWND text = GetDlgItem(box, kMessageTextId);
    if (text == nullptr) return;
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
    RECT outer{}, client{};
    GetWindowRect(box, &outer);
    GetClientRect(box, &client);
    const int outerWidth = outer.right - outer.left;
    if (outerWidth <= screenWidth) return;
    const int shrink = outerWidth - screenWidth;

    // The text: narrower by what is too much, and as tall as it now wraps.
    RECT textRect = ChildRect(box, text);
    const int textWidth = std::max(40L, textRect.right - textRect.left - shrink);
    wchar_t buffer[1024] = {};
    GetWindowTextW(text, buffer, 1024);
    RECT measure{0, 0, textWidth, 0};
    const HDC dc = GetDC(text);
    const HGDIOBJ font = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(text, WM_GETFONT, 0, 0)));
    DrawTextW(dc, buffer, -1, &measure, DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK | DT_CALCRECT | DT_NOPREFIX);
    SelectObject(dc, font);
    ReleaseDC(text, dc);
    const int grow = std::max(0L, measure.bottom - (textRect.bottom - textRect.top));
    MoveWindow(text, textRect.left, textRect.top, textWidth, textRect.bottom - textRect.top + grow, TRUE);

    // The buttons: one row, centred, below the text.
    std::vector<HWND> buttons;
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        if (IsClass(child, L"Button") && (GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE) != 0)
            buttons.push_back(child);
    const int clientWidth = client.right - shrink;
    int rowWidth = 0;
    for (HWND button : buttons) {
        const RECT r = ChildRect(box, button);
        rowWidth += (r.right - r.left) + (rowWidth > 0 ? kMargin : 0);
    }
    int x = std::max(kMargin, (clientWidth - rowWidth) / 2);
    for (HWND button : buttons) {
        const RECT r = ChildRect(box, button);
        MoveWindow(button, x, r.top + grow, r.right - r.left, r.bottom - r.top, TRUE);
        x += (r.right - r.left) + kMargin;
    }
    const int height = outer.bottom - outer.top + grow;
    MoveWindow(box, 0, std::max(0, (screenHeight - height) / 2), screenWidth, height, TRUE);
}

// Once the box has laid itself out (its WM_INITDIALOG has returned), before it is shown.
LRESULT CALLBACK MessageBoxHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        if (call->message == WM_INITDIALOG && IsClass(call->hwnd, L"#32770")) FitToScreen(call->hwnd);
    }
    return CallNextHookEx(t_hook, code, wParam, lParam);
}

} // namespace

void SetMessageOwner(HWND owner) { g_owner = owner; }

void FitMessageBoxesToScreen() {
    if (t_hook == nullptr) t_hook = SetWindowsHookExW(WH_CALLWNDPROCRET, MessageBoxHook, nullptr, GetCurrentThreadId());
}

int Win32OperationUi::ShowMessage(const std::u16string& text, uint32_t style) {
    return MessageBoxW(g_owner, Wide(text.c_str()), Wide(kMessageCaption), style);
}

void Win32OperationUi::SetWaitCursor(bool on) {
    if (on) {
        previous_ = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    } else {
        SetCursor(previous_);
        previous_ = nullptr;
    }
}

void Win32ScanMessageBox::ShowMessage(const char16_t* text, const char16_t* caption) {
    MessageBoxW(nullptr, Wide(text), Wide(caption), MB_OK | MB_SETFOREGROUND);
}

} // namespace kv
