// CEAppMgr.exe, the desktop's application manager: installs a program described by a package
// description (an .ini beside its packages) onto the connected device.
//
//   CEAppMgr.exe "C:\...\Kestovar.ini"     install the package for the device
//   CEAppMgr.exe /register [DEVICE_FOLDER]  record this program under the App Paths key (and the
//                                           device used when KESTOVAR_DEVICE isn't set), then end
//
// Installing: the package whose name carries the device's family ("ppc" on the Pocket PCs the platform
// emulates) is copied into the device's \Windows\AppMgr\Install and handed to the device's own
// package installer, \Windows\wceload.exe; the person answers its questions on the device's screen.
// Exit code: 0 installed, 1 nothing installed (cancelled here or on the device), 2 a failure.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include <kv/platform.h>

namespace {

// Setup.exe watches for a window of this class and ends once FindWindowA finds none, so the name
// must stay equal to kAppManagerClass in setup.cpp.
constexpr wchar_t kWindowClass[] = L"CEAppMgr";
constexpr wchar_t kTitle[] = L"Application Manager";
// Register writes this key's default value and Setup.exe reads it under the same path to find the
// manager; a change here needs the same change there.
constexpr wchar_t kAppPathsKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE";
constexpr wchar_t kSettingsKey[] = L"Software\\Norvane\\Application Manager";
constexpr char16_t kInstallFolder[] = u"\\Windows\\AppMgr\\Install";
constexpr char16_t kDeviceInstaller[] = u"\\Windows\\wceload.exe";
// Looked for in a lower-cased copy of the package name, so it must be lower case itself or no
// package would match.
constexpr wchar_t kDeviceFamily[] = L"ppc";

enum : int { EXIT_INSTALLED = 0, EXIT_NOTHING_DONE = 1, EXIT_FAILED = 2 };
enum : UINT { WM_RUN_INSTALL = WM_APP + 1 };

// Each UTF-16 unit is copied as it stands: wchar_t has 16 bits on Windows, so surrogate pairs come
// through whole.
std::u16string U(const std::wstring& text) {
    return std::u16string(text.begin(), text.end());
}

// The manager's one state object.
struct Manager {
    HINSTANCE instance = nullptr;
    // WM_CREATE fills in the three window handles before it posts WM_RUN_INSTALL, so they are set
    // by the time Install runs.
    HWND window = nullptr;
    HWND status = nullptr;
    HWND bar = nullptr;
    std::wstring description; // the package description file
    // Starts as a failure and is replaced by what Install returns, so an end before that point
    // reports 2.
    int exitCode = EXIT_FAILED;
};

std::wstring ModulePath() {
    // The zeroed buffer turns a failed call into an empty string.
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Records the program first and the device second; a failure at the first step returns before the
// device is touched. An empty deviceFolder leaves a device recorded earlier as it was. Writing
// under HKEY_LOCAL_MACHINE normally takes administrator rights, so false is an ordinary answer for
// a plain user.
bool Register(const std::wstring& deviceFolder) {
    const std::wstring self = ModulePath();
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // A null value name sets the key's default value, the one Setup.exe queries. The size is in
    // bytes and counts the terminator: a path of 20 characters is stored as (20 + 1) * 2 = 42
    // bytes.
    bool ok = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(self.c_str()),
                             static_cast<DWORD>((self.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (ok && !deviceFolder.empty()) {
        ok = RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                             nullptr) == ERROR_SUCCESS;
        if (ok) {
            ok = RegSetValueExW(
                     key, L"Device", 0, REG_SZ, reinterpret_cast<const BYTE*>(deviceFolder.c_str()),
                     static_cast<DWORD>((deviceFolder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    return ok;
}

// The first run on a desktop makes the manager known where installers look for it.
void RegisterIfUnknown() {
    HKEY key;
    // The key's presence is enough: its value isn't compared with this program's path, so an
    // earlier registration is kept even if it names another folder.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return;
    }
    // The result isn't used: without the right to write the key the installation still goes on,
    // and the next run tries again.
    Register(L"");
}

// KESTOVAR_DEVICE when set, else the device recorded at registration.
bool AttachDevice(std::string* error) {
    wchar_t named[MAX_PATH] = {};
    // Zero comes back for a variable that isn't set, and then the registry is asked; a variable
    // that is set wins over the recorded device.
    if (!GetEnvironmentVariableW(L"KESTOVAR_DEVICE", named, MAX_PATH)) {
        // In bytes, one wchar_t short of the buffer: (260 - 1) * 2 = 518, so the last element
        // stays zero.
        DWORD size = sizeof named - sizeof(wchar_t);
        if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"Device", RRF_RT_REG_SZ, nullptr, named, &size) !=
            ERROR_SUCCESS) {
            *error = "no device is connected";
            return false;
        }
        // The attach call below is given no device folder, so the recorded one is handed on
        // through this process's environment.
        SetEnvironmentVariableW(L"KESTOVAR_DEVICE", named);
    }
    const std::wstring self = ModulePath();
    return kv::DevAttachFromEnvironment(std::string(self.begin(), self.end()), error);
}

struct Package {
    std::wstring name; // shown to the person ("Norvane Kestovar")
    std::wstring cab;  // the package file for the device, beside the description
    std::wstring cabName;
};

std::wstring ProfileString(const std::wstring& file, const wchar_t* section, const wchar_t* key) {
    // A missing section or key gives the empty default, so callers need to test for an empty
    // string and nothing else. Values are cut at 1023 characters.
    wchar_t value[1024] = {};
    GetPrivateProfileStringW(section, key, L"", value, 1024, file.c_str());
    return value;
}

// Reads the description: [CEAppManager] Component names the section that gives the Description and
// the CabFiles (comma-separated names beside the description).
bool ReadPackage(const std::wstring& description, Package* package, std::wstring* error) {
    // Tested apart from the contents: reading a missing file would give empty values, and the
    // message would wrongly be that it names no package.
    if (GetFileAttributesW(description.c_str()) == INVALID_FILE_ATTRIBUTES) {
        *error = L"The package description \"" + description + L"\" can't be found.";
        return false;
    }
    const std::wstring component = ProfileString(description, L"CEAppManager", L"Component");
    const std::wstring cabs =
        component.empty() ? L"" : ProfileString(description, component.c_str(), L"CabFiles");
    if (cabs.empty()) {
        *error = L"The package description \"" + description + L"\" names no package.";
        return false;
    }
    package->name = ProfileString(description, component.c_str(), L"Description");
    if (package->name.empty()) package->name = component;
    // The last separator is kept, so a file name can be appended directly: "C:\Kit\Kestovar.ini"
    // gives "C:\Kit\". Without a separator npos + 1 wraps to 0 and the folder is empty, which
    // makes the package name relative to the current directory, like the description itself.
    const std::wstring folder = description.substr(0, description.find_last_of(L"\\/") + 1);
    size_t start = 0;
    // `<=` together with `start = end + 1` ends the loop after the last name: for "a.cab,b.cab"
    // (11 characters) start goes 0, 6, 12. A trailing comma yields one more, empty name, which is
    // passed over below.
    while (start <= cabs.size()) {
        size_t end = cabs.find(L',', start);
        if (end == std::wstring::npos) end = cabs.size();
        std::wstring name = cabs.substr(start, end - start);
        name.erase(0, name.find_first_not_of(L" \t"));
        // For an empty name npos + 1 wraps to 0, so a piece made of blanks is left empty rather
        // than causing an error.
        name.erase(name.find_last_not_of(L" \t") + 1);
        // A package name is a file beside the description, never a path elsewhere.
        if (!name.empty() && name.find_first_of(L"\\/:") == std::wstring::npos) {
            // Only the copy is lower-cased; cabName keeps the description's spelling, which is
            // also the file's name on the device.
            std::wstring lower = name;
            CharLowerW(lower.data());
            if (lower.find(kDeviceFamily) != std::wstring::npos) {
                package->cabName = name;
                package->cab = folder + name;
                // The first name of the family decides. If its file is missing the search ends
                // with an error, and later names in the list aren't tried.
                if (GetFileAttributesW(package->cab.c_str()) == INVALID_FILE_ATTRIBUTES) {
                    *error = L"The package \"" + package->cab + L"\" can't be found.";
                    return false;
                }
                return true;
            }
        }
        start = end + 1;
    }
    *error = L"\"" + package->name + L"\" has no package for this device (a Pocket PC).";
    return false;
}

// Keeps the window alive while the installation runs on the device.
void Pump() {
    // Handles what is waiting and returns without blocking. It runs nested inside the
    // WM_RUN_INSTALL handler; since ManagerProc ignores WM_CLOSE, a click on the close box
    // dispatched here doesn't destroy the window under the running installation.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// The pump lets the label repaint before the caller goes on to work that handles no messages.
void SetStatus(Manager& m, const std::wstring& text) {
    SetWindowTextW(m.status, text.c_str());
    Pump();
}

// Copies the package into the device's install folder; the bar follows the bytes.
bool CopyToDevice(Manager& m, const Package& package, std::u16string* devicePath, std::wstring* error) {
    // Parent first, then the folder inside it. The results aren't checked, because both may exist
    // already; a folder that is really missing shows up when the target file can't be created.
    kv::DevCreateDirectory(u"\\Windows\\AppMgr");
    kv::DevCreateDirectory(kInstallFolder);
    *devicePath = std::u16string(kInstallFolder) + u"\\" + U(package.cabName);
    HANDLE source =
        CreateFileW(package.cab.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (source == INVALID_HANDLE_VALUE) {
        *error = L"The package \"" + package.cab + L"\" can't be read.";
        return false;
    }
    // Used for the bar alone: if the size can't be had it stays 0, the bar doesn't move and the
    // copy still runs to the end of the file.
    LARGE_INTEGER size{};
    GetFileSizeEx(source, &size);
    const kv::DevHandle target =
        kv::DevCreateFile(devicePath->c_str(), kv::DEV_GENERIC_WRITE, 0, kv::DEV_CREATE_ALWAYS, 0);
    bool ok = target != kv::DEV_INVALID_HANDLE;
    std::vector<char> buffer(64 * 1024);
    long long copied = 0;
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) ok = false;
        // A successful read of 0 bytes is the end of the file, and leaves `ok` true.
        if (!ok || got == 0) break;
        uint32_t written = 0;
        // A write that takes fewer bytes than were read counts as a failure, as on a full device.
        ok = kv::DevWriteFile(target, buffer.data(), got, &written) && written == got;
        copied += got;
        // Guards the division. The bar keeps its default range of 0 to 100: for a package of
        // 150,000 bytes the first 65,536 give 43, the second block 87, the rest 100.
        if (size.QuadPart > 0)
            SendMessageW(m.bar, PBM_SETPOS, static_cast<WPARAM>(copied * 100 / size.QuadPart), 0);
    }
    // Taken before the close and delete calls below, which could replace the device's last error.
    const uint32_t deviceError = ok ? 0 : kv::DevGetLastError();
    CloseHandle(source);
    // The close stands before `&& ok` so that it is made after a failed copy too; a close that
    // fails makes the whole copy fail.
    if (target != kv::DEV_INVALID_HANDLE) ok = kv::DevCloseHandle(target) && ok;
    if (!ok) {
        // Removes the partial package, after its handle has been closed.
        if (target != kv::DEV_INVALID_HANDLE) kv::DevDeleteFile(devicePath->c_str());
        *error = L"The package could not be copied to the device (error " + std::to_wstring(deviceError) +
                 L"). Check the free space in the device's main memory.";
    }
    return ok;
}

// Returns the exit code as well, so that Install can report and leave in one statement.
int Fail(Manager& m, const std::wstring& text) {
    MessageBoxW(m.window, text.c_str(), kTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return EXIT_FAILED;
}

// The order matters: the description is read and the device attached before the person is asked,
// and nothing is copied until they have answered. Every path returns the process's exit code,
// which ManagerProc stores.
int Install(Manager& m) {
    Package package;
    std::wstring error;
    if (!ReadPackage(m.description, &package, &error)) return Fail(m, error);
    std::string attachError;
    if (!AttachDevice(&attachError))
        return Fail(m, L"No device is connected (" + std::wstring(attachError.begin(), attachError.end()) +
                           L"). Connect the device and start the installation again.");

    SetStatus(m, L"Ready to install \"" + package.name + L"\" on the connected device.");
    const int answer = MessageBoxW(
        m.window,
        (L"Install \"" + package.name + L"\" using the default application install directory?").c_str(),
        kTitle, MB_YESNOCANCEL | MB_ICONQUESTION | MB_SETFOREGROUND);
    // Yes and No both go on; they differ in the command line given to the device's installer
    // below.
    if (answer == IDCANCEL) return EXIT_NOTHING_DONE;

    SetStatus(m, L"Copying \"" + package.name + L"\" to the device...");
    std::u16string devicePackage;
    if (!CopyToDevice(m, package, &devicePackage, &error)) return Fail(m, error);

    // Yes: the default folder in main memory; No: the device asks where to put the program.
    std::u16string commandLine = u"\"" + devicePackage + u"\"";
    if (answer == IDYES) commandLine += u" /dest main";
    kv::DevProcessInfo process{};
    if (!kv::DevCreateProcess(kDeviceInstaller, commandLine.c_str(), &process)) {
        kv::DevDeleteFile(devicePackage.c_str());
        return Fail(m, L"The device's installer (\\Windows\\wceload.exe) could not be started (error " +
                           std::to_wstring(kv::DevGetLastError()) + L").");
    }
    SetStatus(m, L"Installing \"" + package.name +
                     L"\" on the device. Follow the instructions on the device's screen.");
    // Waits in short turns rather than once, so that the window still repaints while the person
    // answers on the device. Zero from the wait ends the loop.
    while (kv::DevWaitForProcess(process.process, 100) != 0)
        Pump();
    // Preset to a value that is neither 0 nor 1, so an exit code that can't be read ends in the
    // failure message.
    uint32_t code = 0xFFFFFFFF;
    kv::DevGetExitCodeProcess(process.process, &code);
    kv::DevCloseHandle(process.process);
    // The device's installer removes the package when done; one left over is of no further use.
    if (kv::DevGetFileAttributes(devicePackage.c_str()) != 0xFFFFFFFF)
        kv::DevDeleteFile(devicePackage.c_str());

    if (code == 0) {
        SetStatus(m, L"\"" + package.name + L"\" is installed.");
        MessageBoxW(m.window, (L"\"" + package.name + L"\" has been installed on the device.").c_str(),
                    kTitle, MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
        return EXIT_INSTALLED;
    }
    if (code == 1) {
        SetStatus(m, L"Nothing was installed.");
        MessageBoxW(m.window,
                    (L"The installation of \"" + package.name +
                     L"\" was cancelled on the device. Nothing was installed.")
                        .c_str(),
                    kTitle, MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
        return EXIT_NOTHING_DONE;
    }
    return Fail(m, L"The device could not install \"" + package.name + L"\" (its installer ended with code " +
                       std::to_wstring(code) + L"). See the messages on the device.");
}

LRESULT CALLBACK ManagerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_CREATE has stored the pointer; messages that arrive earlier fall to
    // DefWindowProcW, which doesn't need it.
    auto* m = reinterpret_cast<Manager*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_CREATE: {
        // The `&m` given to CreateWindowExW. It lives on wWinMain's stack and outlasts the window,
        // so nothing here frees it.
        m = static_cast<Manager*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(m));
        m->window = window;
        auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
        m->status =
            CreateWindowExW(0, L"STATIC", L"Reading the package description...", WS_CHILD | WS_VISIBLE, 16,
                            16, 400, 40, window, nullptr, m->instance, nullptr);
        SendMessageW(m->status, WM_SETFONT, font, 0);
        m->bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 16, 64, 400, 16, window,
                                 nullptr, m->instance, nullptr);
        // Posted, not called: Install must start after CreateWindowExW has returned and the
        // message loop runs, or the window would still be under construction while message boxes
        // use it as owner.
        PostMessageW(window, WM_RUN_INSTALL, 0, 0);
        return 0;
    }
    case WM_RUN_INSTALL:
        // The whole installation runs inside this one message; meanwhile the window is served by
        // Pump and by the message boxes' own loops.
        m->exitCode = Install(*m);
        // Destroys the window directly, because WM_CLOSE is ignored below. WM_DESTROY then ends
        // the message loop.
        DestroyWindow(window);
        return 0;
    case WM_CLOSE:
        return 0; // the installation ends the window itself
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The arguments after the program name: quoted or bare words.
std::vector<std::wstring> Arguments() {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 1; i < count; ++i)
        arguments.emplace_back(words[i]);
    // The words are one block owned by the system call; the strings were copied before it is
    // freed.
    LocalFree(words);
    return arguments;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    const std::vector<std::wstring> arguments = Arguments();
    if (!arguments.empty() && lstrcmpiW(arguments[0].c_str(), L"/register") == 0)
        return Register(arguments.size() > 1 ? arguments[1] : L"") ? 0 : EXIT_FAILED;

    Manager m;
    m.instance = instance;
    // Comes before the argument check, so that even a start without arguments records the program
    // before showing the usage.
    RegisterIfUnknown();
    // A path with spaces must arrive quoted, as Setup.exe passes it; unquoted it splits into
    // several words and ends here.
    if (arguments.size() != 1) {
        MessageBoxW(nullptr, L"Usage: CEAppMgr.exe \"PACKAGE.ini\"", kTitle, MB_OK | MB_ICONINFORMATION);
        return EXIT_FAILED;
    }
    m.description = arguments[0];
    // The progress bar's class has to be registered before WM_CREATE makes the bar.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    WNDCLASSW type{};
    type.lpfnWndProc = ManagerProc;
    type.hInstance = instance;
    type.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    type.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    type.lpszClassName = kWindowClass;
    RegisterClassW(&type);
    // The client area the controls need: 16 + 400 + 16 = 432 across, and 64 + 16 + 16 = 96 down to
    // below the bar. AdjustWindowRect adds the border and title.
    RECT frame{0, 0, 432, 96};
    AdjustWindowRect(&frame, WS_OVERLAPPED | WS_CAPTION, FALSE);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    HWND window = CreateWindowExW(0, kWindowClass, kTitle, WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE,
                                  (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                                  (GetSystemMetrics(SM_CYSCREEN) - height) / 3, width, height, nullptr,
                                  nullptr, instance, &m);
    if (!window) return EXIT_FAILED;
    MSG message;
    // Ends on WM_QUIT (0) and on an error (-1) alike.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return m.exitCode;
}
