// A small device program for the tool's end-to-end test: appends the command line it was given to
// \Temp\testprog.log on its device and ends with the number its command line starts with (after two
// minutes when the line holds "sleep", so a test can kill it meanwhile).
#include <kv/platform.h>

#include <windows.h>

#include <cstdlib>
#include <string>

int wmain() {
    // The command line after the program's own name, as a device program receives it.
    const wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"') ++line;
        if (*line) ++line;
    } else {
        while (*line && *line != L' ') ++line;
    }
    if (*line == L' ') ++line;

    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::string exeUtf8(MAX_PATH * 4, '\0');
    exeUtf8.resize(static_cast<size_t>(
        WideCharToMultiByte(CP_UTF8, 0, exe, -1, exeUtf8.data(), static_cast<int>(exeUtf8.size()), nullptr, nullptr)));
    if (!exeUtf8.empty()) exeUtf8.pop_back();
    std::string error;
    if (!kv::DevAttachFromEnvironment(exeUtf8, &error)) return 200;
    const kv::DevHandle file = kv::DevCreateFile(u"\\Temp\\testprog.log", kv::DEV_GENERIC_WRITE, 0, kv::DEV_OPEN_ALWAYS, 0);
    if (file == kv::DEV_INVALID_HANDLE) return 201;
    kv::DevSetFilePointer(file, 0, nullptr, kv::DEV_FILE_END);
    const std::wstring text = L"[" + std::wstring(line) + L"]\r\n";
    std::string utf8(text.size() * 4 + 1, '\0');
    utf8.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                                        utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr)));
    uint32_t written = 0;
    kv::DevWriteFile(file, utf8.data(), static_cast<uint32_t>(utf8.size()), &written);
    kv::DevCloseHandle(file);
    if (std::wstring(line).find(L"sleep") != std::wstring::npos) Sleep(120000);
    kv::DevDetach();
    return std::wcstol(line, nullptr, 10);
}
