// norvane_kestovar_agent.exe: the resident agent that the device's notifications start. It hands the
// notification's argument string to Kestovar on the memory card (waking the card first), keeps the
// daily start alive when the card is missing, and while automatic backups are configured stays
// resident: a hidden window with an icon in the notification area, whose menu tells when the next
// backup runs and closes the agent. A second start forwards its command line to the resident agent
// and ends.
#include <windows.h>

#include <kv/devshell.h>
#include <kv/platform.h>
#include <kv/utf.h>

#include "agent/agent_core.h"
#include "autobackup/autorun.h"

#include <deque>
#include <new>
#include <string>

namespace {

using namespace kv::agent;

constexpr wchar_t kScheduleCaption[] = L"Расписание…";
constexpr wchar_t kNotStarted[] =
    L"Kestovar не запущен, возможно не установлена карта памяти содержащая Kestovar.\n"
    L"Вставьте соответствующую карточку и запустите Kestovar.";
constexpr UINT kMenuSchedule = 1;
constexpr UINT kMenuExit = 2;
constexpr int kWindowTries = 20;
constexpr DWORD kWindowWaitMs = 1000;
// Kestovar's own names: its operation window while it runs, its mutex while an automatic run works.
constexpr wchar_t kKestovarOperationClass[] = L"KestovarOperationClass";
constexpr char16_t kKestovarMutex[] = u"KestovarMutexObject";

// The agent's process state: the command lines to act on, oldest first (its own at the start, then
// each one another agent forwards), whether the icon's menu is open, and the icon as given to the shell.
// Lines wait their turn instead of overwriting each other: two notifications that fire together (the
// clock set to the daily time, a wake-up at the daily time) forward two lines at once, and each must
// be acted on.
struct Agent {
    std::deque<std::u16string> commands;
    bool menuOpen = false;
    kv::DevNotifyIconData icon{};
};
Agent g_agent;
// Bounds what other programs can make the agent hold.
constexpr size_t kMaxWaitingCommands = 16;

const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

// Queues a command line; false when no memory could be had for it.
bool StoreCommandLine(const std::u16string& line) {
    try {
        g_agent.commands.push_back(line);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void ShowSchedule() {
    std::u16string text;
    if (ScheduleText(FindAgentNotification(Sort::DailyAnnounce), &text))
        kv::DevSHMessageBox(nullptr, W(text.c_str()), kScheduleCaption, MB_OK | MB_SETFOREGROUND);
}

void ShowIconMenu(HWND window) {
    g_agent.menuOpen = true;
    HMENU menu = CreatePopupMenu();
    if (menu != nullptr) {
        AppendMenuW(menu, MF_STRING, kMenuSchedule, kScheduleCaption);
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, kMenuExit, L"Выход");
        // At the icon: below the title bar, its right edge where the tap was when the shell passed it on.
        const DWORD tap = GetMessagePos();
        RECT area{};
        const int top = kv::DevSHGetWorkArea(&area) ? static_cast<int>(area.top) : static_cast<short>(HIWORD(tap));
        // A menu only closes when its owner is in front: take the foreground for that time.
        HWND previous = GetForegroundWindow();
        SetForegroundWindow(window);
        const UINT command = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_TOPALIGN | TPM_RIGHTALIGN,
                                            static_cast<short>(LOWORD(tap)), top, 0, window, nullptr);
        if (previous != nullptr) SetForegroundWindow(previous);
        DestroyMenu(menu);
        if (command == kMenuSchedule) ShowSchedule();
        else if (command == kMenuExit) PostMessageW(window, WM_CLOSE, 0, 0);
    }
    g_agent.menuOpen = false;
}

void RunStoredCommand() {
    if (g_agent.commands.empty()) return;
    const std::u16string line = std::move(g_agent.commands.front());
    g_agent.commands.pop_front();
    if (RunCommand(line) == RunResult::StartFailed)
        kv::DevSHMessageBox(nullptr, kNotStarted, kScheduleCaption, MB_OK | MB_SETFOREGROUND);
}

LRESULT CALLBACK AgentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        if (FindAgentNotification(Sort::DeviceChange) == 0) RegisterDeviceChangeNotification();
        if (!g_agent.commands.empty()) PostMessageW(window, kRunCommandMessage, 0, 0);
        return 0;
    case WM_COPYDATA: {
        // Outside input: taken only when it is a whole command line under the agent's tag.
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        std::u16string line;
        if (copy == nullptr || !TakeForwardedCommandLine(copy->dwData, copy->lpData, copy->cbData, &line)) return 0;
        if (g_agent.commands.size() >= kMaxWaitingCommands) return 0;
        if (StoreCommandLine(line)) PostMessageW(window, kRunCommandMessage, 0, 0);
        else PostMessageW(window, WM_CLOSE, 0, 0);
        return 1;
    }
    case WM_CLOSE: {
        const uint32_t own = FindAgentNotification(Sort::DeviceChange);
        if (own != 0 && FindAgentNotification(Sort::AnyButDeviceChange) == 0) kv::DevClearUserNotification(own);
        kv::DevShellNotifyIcon(kv::DEV_NIM_DELETE, &g_agent.icon);
        DestroyWindow(window);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        if (message == kRunCommandMessage) {
            RunStoredCommand();
            return 0;
        }
        if (message == kTrayMessage) {
            if (lParam == WM_LBUTTONDOWN && !g_agent.menuOpen) ShowIconMenu(window);
            return 0;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Whether a Kestovar is at work now. The mutex is only opened: creating it, even for a moment, would
// make a Kestovar starting then believe another run is under way.
bool KestovarAtWork() {
    if (FindWindowW(kKestovarOperationClass, nullptr) != nullptr) return true;
    const std::u16string name = kv::DevQualifiedName(kKestovarMutex);
    const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, W(name.c_str()));
    if (mutex == nullptr) return false;
    CloseHandle(mutex);
    return true;
}

int Run(HINSTANCE instance, const wchar_t* commandLine) {
    // 1. One resident agent per device.
    const std::u16string mutexName = kv::DevQualifiedName(kAgentMutex);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, W(mutexName.c_str()));
    const bool another = GetLastError() == ERROR_ALREADY_EXISTS;
    // 2. The notification that started us may have come with the device still waking up.
    kv::DevSleep(2000);
    // A Kestovar that died in the middle of a backup or a restore left the automatic starts off; unless
    // one is at work now (it puts them back itself), they come back before we look at them.
    if (!KestovarAtWork()) kv::ResumeAbandonedAutoRun();
    // 3. Is any automatic start configured?
    const bool registered = FindAgentNotification(Sort::AnyButDeviceChange) != 0;
    // 4. The command line.
    const std::u16string line(reinterpret_cast<const char16_t*>(commandLine));
    if (!line.empty() && !StoreCommandLine(line)) return 1;
    // 5. Full power.
    kv::DevSetSystemPowerState(nullptr, kv::DEV_POWER_STATE_ON, kv::DEV_POWER_FORCE);
    // 6. The resident agent's window; a second agent gives the first time to come up.
    HWND resident = FindWindowW(W(kAgentWindowClass), nullptr);
    for (int i = 1; another && resident == nullptr && i < kWindowTries; ++i) {
        Sleep(kWindowWaitMs);
        resident = FindWindowW(W(kAgentWindowClass), nullptr);
    }
    // 7. Forward and end.
    if (resident != nullptr) {
        if (!g_agent.commands.empty()) {
            std::u16string& own = g_agent.commands.front();
            COPYDATASTRUCT copy{kCopyDataTag, static_cast<DWORD>((own.size() + 1) * sizeof(char16_t)), own.data()};
            DWORD_PTR answer = 0;
            SendMessageTimeoutW(resident, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG, 30000,
                                &answer);
        }
        if (!registered) PostMessageW(resident, WM_CLOSE, 0, 0);
        if (mutex) CloseHandle(mutex);
        return 0;
    }
    // 8. Nothing to do while no automatic backup is configured.
    if (!registered) {
        if (const uint32_t own = FindAgentNotification(Sort::DeviceChange)) kv::DevClearUserNotification(own);
        if (mutex) CloseHandle(mutex);
        return 0;
    }
    // 9. Become resident.
    WNDCLASSW wc{};
    wc.lpfnWndProc = AgentProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = W(kAgentWindowClass);
    HWND window = RegisterClassW(&wc) ? CreateWindowExW(0, W(kAgentWindowClass), W(kAgentWindowTitle), WS_BORDER,
                                                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                                       nullptr, nullptr, instance, nullptr)
                                      : nullptr;
    if (window == nullptr) {
        if (mutex) CloseHandle(mutex);
        return 1;
    }
    ShowWindow(window, SW_HIDE);
    g_agent.icon.cbSize = sizeof g_agent.icon;
    g_agent.icon.hWnd = window;
    g_agent.icon.uID = kTrayIconId;
    g_agent.icon.uFlags = kv::DEV_NIF_MESSAGE | kv::DEV_NIF_ICON;
    g_agent.icon.uCallbackMessage = kTrayMessage;
    g_agent.icon.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 16, 16, 0));
    kv::DevShellNotifyIcon(kv::DEV_NIM_ADD, &g_agent.icon);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (mutex) CloseHandle(mutex);
    return 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
    wchar_t exe[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    std::string error;
    if (!kv::DevAttachFromEnvironment(kv::Utf16ToUtf8(reinterpret_cast<const char16_t*>(exe)), &error)) return 1;
    const int code = Run(instance, commandLine != nullptr ? commandLine : L"");
    kv::DevDetach();
    return code;
}
