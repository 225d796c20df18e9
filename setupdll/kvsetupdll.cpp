// KVSetupDll.dll: the four hooks the device's package installer calls, with their message boxes and
// the success dialog. The work itself is in hooks.cpp.
#include "setupdll/hooks.h"

#include "resources/kvsetupdll_res.h"

#include <windows.h>

#include <kv/devshell.h>

#include <string>

namespace {

HINSTANCE g_instance = nullptr;

// The library has its own link to the device; the installer that loads it names the device in the
// environment, as the platform does for every program it starts.
bool EnsureDevice() {
    if (kv::DevIsAttached()) return true;
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(g_instance, module, MAX_PATH);
    std::string path;
    for (const wchar_t* p = module; *p; ++p) path += static_cast<char>(*p < 0x80 ? *p : '?');
    std::string error;
    return kv::DevAttachFromEnvironment(path, &error);
}

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
std::u16string_view Narrow(const wchar_t* text) {
    return text ? std::u16string_view(reinterpret_cast<const char16_t*>(text)) : std::u16string_view();
}

// The installer's command line as the device gives it, without the program's own name. The device's
// core library is asked first; on a desktop system the same function lives in kernel32.
std::u16string InstallerCommandLine() {
    using GetCommandLineFn = LPWSTR(WINAPI*)();
    std::wstring line;
    for (const wchar_t* library : {L"coredll.dll", L"kernel32.dll"}) {
        HMODULE module = LoadLibraryW(library);
        if (!module) continue;
        auto get = reinterpret_cast<GetCommandLineFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetCommandLineW")));
        if (get) line = get();
        FreeLibrary(module);
        if (get) break;
    }
    size_t at = 0;
    if (!line.empty() && line[0] == L'"') {
        at = line.find(L'"', 1);
        at = at == std::wstring::npos ? line.size() : at + 1;
    } else {
        while (at < line.size() && line[at] != L' ' && line[at] != L'\t') ++at;
    }
    while (at < line.size() && (line[at] == L' ' || line[at] == L'\t')) ++at;
    return std::u16string(line.begin() + static_cast<std::ptrdiff_t>(at), line.end());
}

INT_PTR CALLBACK SuccessDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        const std::wstring caption = Wide(kv::kSetupCaption);
        SetWindowTextW(dialog, caption.c_str());
        SetDlgItemTextW(dialog, IDC_SETUP_TITLE, caption.c_str());
        SetForegroundWindow(dialog);
        ShowWindow(dialog, SW_SHOW);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        break;
    }
    return FALSE;
}

class WindowsUi : public kv::SetupUi {
public:
    explicit WindowsUi(HWND owner) : owner_(owner) {}
    void Message(const std::u16string& text) override {
        kv::DevSHMessageBox(owner_, Wide(text).c_str(), Wide(kv::kSetupCaption).c_str(), MB_OK | MB_SETFOREGROUND);
    }
    void SuccessDialog() override {
        DialogBoxParamW(g_instance, MAKEINTRESOURCEW(IDD_SETUP_SUCCESS), owner_, SuccessDialogProc, 0);
    }

private:
    HWND owner_;
};

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_instance = instance;
    else if (reason == DLL_PROCESS_DETACH) Sleep(1000);
    return TRUE;
}

int Install_Init(HWND owner, BOOL firstCall, BOOL previouslyInstalled, LPCWSTR installDir) {
    EnsureDevice();
    WindowsUi ui(owner);
    return kv::SetupInstallInit(ui, firstCall != FALSE, previouslyInstalled != FALSE, Narrow(installDir));
}

int Install_Exit(HWND owner, LPCWSTR installDir, WORD failedDirs, WORD failedFiles, WORD failedKeys,
                 WORD failedValues, WORD failedShortcuts) {
    EnsureDevice();
    WindowsUi ui(owner);
    const kv::InstallFailures failed{failedDirs, failedFiles, failedKeys, failedValues, failedShortcuts};
    return kv::SetupInstallExit(ui, Narrow(installDir), failed, InstallerCommandLine());
}

int Uninstall_Init(HWND, LPCWSTR installDir) {
    EnsureDevice();
    return kv::SetupUninstallInit(Narrow(installDir));
}

int Uninstall_Exit(HWND) { return kv::UNINSTALL_EXIT_DONE; }

} // extern "C"
