// Stands where the application manager is registered, for Setup's tests: writes the command line it
// was given into "started.txt" beside itself, shows a window of the manager's class, and ends once a
// file "release.txt" appears there (or after a minute).
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    folder.resize(folder.rfind(L'\\') + 1);
    const std::wstring commandLine = GetCommandLineW();
    HANDLE record =
        CreateFileW((folder + L"started.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (record != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(record, commandLine.data(), static_cast<DWORD>(commandLine.size() * sizeof(wchar_t)),
                  &written, nullptr);
        CloseHandle(record);
    }
    WNDCLASSW type{};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = instance;
    type.lpszClassName = L"CEAppMgr";
    RegisterClassW(&type);
    HWND window = CreateWindowExW(0, type.lpszClassName, L"probe", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                  instance, nullptr);
    for (int i = 0;
         i < 600 && GetFileAttributesW((folder + L"release.txt").c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        Sleep(100);
    }
    DestroyWindow(window);
    return 0;
}
