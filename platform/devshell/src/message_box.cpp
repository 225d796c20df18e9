// Message boxes on the device's screen. The system lays a message box out for a desktop screen
// (its text wrapped at a width of its own); on the device's narrow screen the box then runs off both
// sides. The box is laid out by the system as usual and narrowed to the screen right after, before
// it is shown: same text, icon, buttons and answers, the buttons named in the device's language.
#include <kv/devshell.h>
#include <kv/platform.h>

#include <algorithm>
#include <vector>

namespace kv {

namespace {

constexpr int kMessageTextId = 0xFFFF; // the text of a system message box
constexpr int kMargin = 4;

// One hook per DevSHMessageBox call, removed when the box has gone: a hook left on the thread
// would outlive a library that is unloaded (the installer's hooks are such a library).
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

// The box's icon: a shown picture control (a box without an icon may keep an empty one).
HWND IconOf(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        if (IsClass(child, L"Static") && (style & WS_VISIBLE) != 0 && (style & SS_TYPEMASK) == SS_ICON &&
            SendMessageW(child, STM_GETICON, 0, 0) != 0)
            return child;
    }
    return nullptr;
}

// The size the text takes when wrapped at `width` in the text control's own font: wider than `width`
// when a word (a file name, say) is longer than a line.
SIZE WrappedSize(HWND text, int width) {
    const int length = GetWindowTextLengthW(text);
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
    GetWindowTextW(text, buffer.data(), length + 1);
    RECT measure{0, 0, width, 0};
    const HDC dc = GetDC(text);
    const HGDIOBJ font = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(text, WM_GETFONT, 0, 0)));
    DrawTextW(dc, buffer.data(), -1, &measure, DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK | DT_CALCRECT | DT_NOPREFIX);
    SelectObject(dc, font);
    ReleaseDC(text, dc);
    return SIZE{measure.right, measure.bottom};
}

// A box wider than the screen: the box across the screen, the text narrower by the excess and as tall
// as it now wraps (below the icon when a word of it doesn't fit beside it), the buttons in one row
// below the text, centred.
void FitToScreen(HWND box) {
    const HWND text = GetDlgItem(box, kMessageTextId);
    if (text == nullptr) return;
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
    RECT outer{}, client{};
    GetWindowRect(box, &outer);
    GetClientRect(box, &client);
    const int outerWidth = outer.right - outer.left;
    if (outerWidth <= screenWidth) return;
    const int clientWidth = client.right - (outerWidth - screenWidth);

    const RECT old = ChildRect(box, text);
    const int rightMargin = client.right - old.right;
    RECT place = old;
    place.right = std::max<LONG>(place.left + 40, clientWidth - rightMargin);
    SIZE wrapped = WrappedSize(text, place.right - place.left);
    const HWND icon = IconOf(box);
    if (wrapped.cx > place.right - place.left && icon != nullptr) {
        const RECT iconRect = ChildRect(box, icon);
        place.left = iconRect.left;
        place.top = iconRect.bottom + kMargin;
        place.right = std::max<LONG>(place.left + 40, clientWidth - rightMargin);
        wrapped = WrappedSize(text, place.right - place.left);
    }
    place.bottom = place.top + std::max(wrapped.cy, place.top == old.top ? old.bottom - old.top : 0L);
    MoveWindow(text, place.left, place.top, place.right - place.left, place.bottom - place.top, TRUE);
    const int grow = std::max(0L, place.bottom - old.bottom);

    std::vector<HWND> buttons;
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        if (IsClass(child, L"Button") && (GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE) != 0)
            buttons.push_back(child);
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

// The system writes its buttons in the host's language; a device speaks its own. Answers are
// unchanged: only the words on the buttons are the device's.
void SpeakDeviceLanguage(HWND box) {
    static const struct {
        int id;
        const wchar_t* english;
        const wchar_t* russian;
    } kButtons[] = {
        {IDCANCEL, L"Cancel", L"Отмена"},   {IDYES, L"Yes", L"Да"},           {IDNO, L"No", L"Нет"},
        {IDABORT, L"Abort", L"Прервать"},   {IDRETRY, L"Retry", L"Повторить"}, {IDIGNORE, L"Ignore", L"Пропустить"},
        {IDCLOSE, L"Close", L"Закрыть"},    {IDHELP, L"Help", L"Справка"},    {IDTRYAGAIN, L"Try Again", L"Повторить"},
        {IDCONTINUE, L"Continue", L"Продолжить"},
    };
    int widest = 0;
    for (const auto& button : kButtons) {
        const HWND control = GetDlgItem(box, button.id);
        if (control == nullptr || !IsClass(control, L"Button")) continue;
        SetWindowTextW(control, DevSHLocalText(button.english, button.russian));
        widest = std::max<int>(widest, WrappedSize(control, 1000).cx);
    }
    // A word longer than its button: every button of the row as wide as the longest, the row centred.
    std::vector<HWND> row;
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        if (IsClass(child, L"Button") && (GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE) != 0) row.push_back(child);
    if (row.empty()) return;
    const RECT first = ChildRect(box, row.front());
    const int width = widest + 4 * kMargin;
    if (width <= first.right - first.left) return;
    RECT client{};
    GetClientRect(box, &client);
    const int count = static_cast<int>(row.size());
    int x = std::max(kMargin, (static_cast<int>(client.right) - count * width - (count - 1) * kMargin) / 2);
    for (HWND button : row) {
        const RECT r = ChildRect(box, button);
        MoveWindow(button, x, r.top, width, r.bottom - r.top, TRUE);
        x += width + kMargin;
    }
}

// Once the box has laid itself out (its WM_INITDIALOG has returned), before it is shown.
LRESULT CALLBACK MessageBoxHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        if (call->message == WM_INITDIALOG && IsClass(call->hwnd, L"#32770")) {
            SpeakDeviceLanguage(call->hwnd);
            FitToScreen(call->hwnd);
        }
    }
    return CallNextHookEx(t_hook, code, wParam, lParam);
}

} // namespace

bool DevSHSpeaksRussian() { return (DevGetUserDefaultLCID() & 0x3FF) == 0x19; }

const wchar_t* DevSHLocalText(const wchar_t* english, const wchar_t* russian) {
    return DevSHSpeaksRussian() ? russian : english;
}

int DevSHMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    const HHOOK outer = t_hook; // a box shown while another one is up (from its owner's messages)
    t_hook = SetWindowsHookExW(WH_CALLWNDPROCRET, MessageBoxHook, nullptr, GetCurrentThreadId());
    const int answer = MessageBoxW(owner, text, caption, type);
    const DWORD error = GetLastError();
    if (t_hook != nullptr) UnhookWindowsHookEx(t_hook);
    t_hook = outer;
    SetLastError(error);
    return answer;
}

} // namespace kv
