// The end-to-end driver: device programs started through the platform, and the windows of the
// device's desktop listed, read and answered.
#include "tests/e2e/driver.h"

#include <cwchar>

namespace kv::e2e {

namespace {

constexpr DWORD kPollMs = 50;

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

// IsWindowVisible also asks that the top window's parent be this thread's own desktop, which a window
// of the device's desktop never is: look at the style bits up to the top instead.
bool Shown(HWND window) {
    for (; window != nullptr; window = GetAncestor(window, GA_PARENT)) {
        if (!(GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE)) return false;
        if (!(GetWindowLongW(window, GWL_STYLE) & WS_CHILD)) return true;
    }
    return false;
}

std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> children;
    for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    return children;
}

} // namespace

std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// ---------------------------------------------------------------------------------------------

DeviceProgram::~DeviceProgram() {
    if (Running()) Kill();
    if (started_) DevCloseHandle(info_.process);
}

bool DeviceProgram::Start(const std::u16string& path, const std::u16string& commandLine) {
    if (started_) return false;
    started_ = DevCreateProcess(path.c_str(), commandLine.c_str(), &info_);
    return started_;
}

bool DeviceProgram::Wait(uint32_t timeoutMs) {
    if (!started_) return false;
    if (ended_) return true;
    if (DevWaitForProcess(info_.process, timeoutMs) != 0) return false;
    ended_ = true;
    DevGetExitCodeProcess(info_.process, &exitCode_);
    return true;
}

void DeviceProgram::Kill() {
    if (!Running()) return;
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, info_.processId)) {
        TerminateProcess(process, 99);
        CloseHandle(process);
    }
    Wait(10000);
}

// ---------------------------------------------------------------------------------------------

std::vector<HWND> DesktopWindows(const std::wstring& name) {
    // Opened by name each time: when a desktop's last program ends, the system soon drops it, and the
    // next program started there makes a new one of the same name.
    std::vector<HWND> windows;
    if (HDESK desktop = OpenDesktopW(name.c_str(), 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE)) {
        EnumDesktopWindows(desktop, CollectWindow, reinterpret_cast<LPARAM>(&windows));
        CloseDesktop(desktop);
    }
    return windows;
}

std::vector<HWND> DeviceDesktop::Windows() {
    if (!DevIsAttached()) return {};
    const std::u16string name = DevQualifiedName(u"Kestovar");
    return DesktopWindows(std::wstring(name.begin(), name.end()));
}

HWND DeviceDesktop::Find(const wchar_t* className, const wchar_t* caption, uint32_t pid) {
    for (HWND window : Windows()) {
        if (!Shown(window)) continue;
        if (className != nullptr && ClassOf(window) != className) continue;
        if (caption != nullptr && WindowText(window) != caption) continue;
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (pid != 0 && owner != pid) continue;
        return window;
    }
    return nullptr;
}

HWND DeviceDesktop::WaitFor(const wchar_t* className, const wchar_t* caption, uint32_t timeoutMs,
                            DeviceProgram* program) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (HWND found = Find(className, caption, program != nullptr ? program->ProcessId() : 0)) return found;
        if (program != nullptr && program->Wait(0)) return nullptr;
        if (GetTickCount64() - start >= timeoutMs) return nullptr;
        Sleep(kPollMs);
    }
}

bool DeviceDesktop::WaitForMessageBox(DeviceProgram& program, uint32_t timeoutMs, DialogView* view) {
    const HWND box = WaitFor(L"#32770", L"Kestovar", timeoutMs, &program);
    if (box == nullptr) return false;
    // The box is shown once its initialisation has filled it in; on a loaded machine give it, and its
    // text, a few seconds all the same.
    for (int i = 0; i < 100 && (!Shown(box) || ControlText(box, 0xFFFF).empty()); ++i) Sleep(kPollMs);
    // Its text comes before its icon: the box's thread answers a message only once its initialisation
    // is over, so after that answer the icon is there too.
    SendMessageTimeoutW(box, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
    *view = ReadDialog(box);
    return true;
}

std::wstring DeviceDesktop::Describe() {
    std::wstring out;
    for (HWND window : Windows()) {
        if (!Shown(window)) continue;
        out += L"[" + ClassOf(window) + L" \"" + WindowText(window) + L"\"";
        for (HWND child : Children(window)) {
            const std::wstring text = WindowText(child);
            if (!text.empty()) out += L" \"" + text + L"\"";
        }
        out += L"] ";
    }
    return out;
}

bool DeviceDesktop::Click(POINT at) {
    // The desktop lists its windows front to back.
    for (HWND window : Windows()) {
        RECT rect{};
        if (!Shown(window) || !GetWindowRect(window, &rect) || !PtInRect(&rect, at)) continue;
        POINT client = at;
        ScreenToClient(window, &client);
        const LPARAM where = MAKELPARAM(client.x, client.y);
        return PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, where) && PostMessageW(window, WM_LBUTTONUP, 0, where);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

std::wstring WindowText(HWND window) {
    // The system's copy of the text: no message goes to a window of another process that may be busy.
    wchar_t text[2048] = {};
    InternalGetWindowText(window, text, 2048);
    return text;
}

std::wstring ControlText(HWND dialog, int id) {
    const HWND control = GetDlgItem(dialog, id);
    return control != nullptr ? WindowText(control) : std::wstring();
}

DialogView ReadDialog(HWND window) {
    DialogView view;
    view.window = window;
    view.caption = WindowText(window);
    view.text = ControlText(window, 0xFFFF);
    view.hasOwner = GetWindow(window, GW_OWNER) != nullptr;
    for (HWND child : Children(window)) {
        if (!Shown(child)) continue;
        const std::wstring kind = ClassOf(child);
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        if (_wcsicmp(kind.c_str(), L"Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) {
            // A box without an icon may keep an empty icon control.
            DWORD_PTR icon = 0;
            if (SendMessageTimeoutW(child, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 10000, &icon) && icon != 0)
                view.hasIcon = true;
        }
        if (_wcsicmp(kind.c_str(), L"Button") == 0) view.buttons.push_back(GetDlgCtrlID(child));
    }
    return view;
}

bool PressButton(HWND dialog, int id) {
    const HWND button = GetDlgItem(dialog, id);
    if (button == nullptr) return false;
    return PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button)) != FALSE;
}

} // namespace kv::e2e
