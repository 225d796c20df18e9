// CloseOther.exe: Kestovar starts it before every backup and restore, so that the other programs of
// the device let go of their files and save what they hold. It asks the programs the device started
// to close (WM_CLOSE to their visible top-level windows), never Kestovar, its agent or the device's
// shell, waits a few seconds for them, and ends. Exit code: how many of the asked windows are still
// open.
#include <windows.h>

#include <kv/platform.h>
#include <kv/utf.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 3000;
constexpr DWORD kPollMs = 100;

// Kestovar's own windows, and the device's shell, which stays while the device runs.
const wchar_t* const kSparedClasses[] = {L"KestovarClass", L"KestovarOperationClass", L"KestAgentClass",
                                         L"DesktopExplorerWindow", L"HHTaskBar"};

std::wstring Lower(std::wstring text) {
    if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// Host texts (device.ini, paths) are UTF-8; the platform's converter serves the windows too.
std::wstring Widen(const std::string& utf8) {
    const std::u16string text = kv::Utf8ToUtf16(utf8);
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& wide) { return kv::Utf16ToUtf8(std::u16string(wide.begin(), wide.end())); }

std::wstring FullPath(const std::wstring& path) {
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
    return n > 0 && n < MAX_PATH * 4 ? std::wstring(full, n) : path;
}

// The device image's folder as a Windows path, lower case, ending in a backslash. Under Wine the
// image may be named by a Linux path, which Wine's own call maps to its drive.
std::wstring DeviceFolder() {
    std::wstring folder;
    const std::string& root = kv::DevHostRoot();
    using ToDos = WCHAR*(CDECL*)(const char*);
    const auto toDos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (!root.empty() && root[0] == '/' && toDos != nullptr) {
        if (WCHAR* dos = toDos(root.c_str())) {
            folder = dos;
            HeapFree(GetProcessHeap(), 0, dos);
        }
    } else {
        folder = Widen(root);
    }
    if (folder.empty()) return folder;
    std::replace(folder.begin(), folder.end(), L'/', L'\\');
    folder = Lower(FullPath(folder));
    if (folder.back() != L'\\') folder += L'\\';
    return folder;
}

std::wstring ProcessImage(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return {};
    wchar_t path[MAX_PATH * 4];
    DWORD size = MAX_PATH * 4;
    std::wstring image;
    if (QueryFullProcessImageNameW(process, 0, path, &size)) image = Lower(FullPath(std::wstring(path, size)));
    CloseHandle(process);
    return image;
}

bool IsKestovarProgram(const std::wstring& image) {
    const std::wstring name = image.substr(image.find_last_of(L'\\') + 1);
    return name == L"kestovar.exe" || name == L"norvane_kestovar_agent.exe";
}

struct TopWindow {
    HWND window;
    DWORD pid;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    reinterpret_cast<std::vector<TopWindow>*>(list)->push_back({window, pid});
    return TRUE;
}

bool IsKestovarWindow(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    for (const wchar_t* spared : kSparedClasses)
        if (std::wcscmp(name, spared) == 0) return true;
    // The main dialog of Kestovar.
    wchar_t caption[16] = {};
    return std::wcscmp(name, L"#32770") == 0 && GetWindowTextW(window, caption, 16) > 0 &&
           std::wcscmp(caption, L"Kestovar") == 0;
}

// The processes of Kestovar and its agent: none of their windows is touched, their message boxes
// included. Their hidden windows may also be message-only windows, which the enumeration doesn't see.
std::vector<DWORD> SparedProcesses(const std::vector<TopWindow>& windows) {
    std::vector<DWORD> spared = {GetCurrentProcessId()};
    for (const TopWindow& w : windows)
        if (IsKestovarWindow(w.window)) spared.push_back(w.pid);
    for (const wchar_t* name : kSparedClasses) {
        for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, name, nullptr); w != nullptr;
             w = FindWindowExW(HWND_MESSAGE, w, name, nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            spared.push_back(pid);
        }
    }
    return spared;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    wchar_t exe[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    std::string error;
    if (!kv::DevAttachFromEnvironment(Narrow(exe), &error)) return 0; // no device: nobody to ask
    const std::wstring device = DeviceFolder();

    std::vector<TopWindow> windows;
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
    const std::vector<DWORD> spared = SparedProcesses(windows);

    std::vector<HWND> asked;
    std::vector<DWORD> checked, ofDevice;
    for (const TopWindow& w : windows) {
        if (std::find(spared.begin(), spared.end(), w.pid) != spared.end()) continue;
        if (!IsWindowVisible(w.window) || GetWindow(w.window, GW_OWNER) != nullptr) continue;
        if (std::find(checked.begin(), checked.end(), w.pid) == checked.end()) {
            checked.push_back(w.pid);
            // Only the device's own programs: their files lie in the image. Kestovar and its agent are
            // known by their program files too, since an automatic run has no window of its own class
            // (its progress window is a plain dialog).
            const std::wstring image = ProcessImage(w.pid);
            if (!device.empty() && image.compare(0, device.size(), device) == 0 && !IsKestovarProgram(image))
                ofDevice.push_back(w.pid);
        }
        if (std::find(ofDevice.begin(), ofDevice.end(), w.pid) == ofDevice.end()) continue;
        if (PostMessageW(w.window, WM_CLOSE, 0, 0)) asked.push_back(w.window);
    }

    const ULONGLONG start = GetTickCount64();
    auto open = [&] { return std::count_if(asked.begin(), asked.end(), [](HWND w) { return IsWindow(w) != FALSE; }); };
    while (open() > 0 && GetTickCount64() - start < kWaitMs) Sleep(kPollMs);
    const int left = static_cast<int>(open());
    kv::DevTrace("CloseOther: asked " + std::to_string(asked.size()) + " windows to close, " +
                 std::to_string(left) + " still open");
    kv::DevDetach();
    return left;
}
