// A device program that shows what Kestovar shows, for the driver's own test:
//   box FLAGS TEXT   a message box captioned "Kestovar" with MessageBox FLAGS (decimal) and TEXT,
//                    fitted to the device's screen as every device program's
//   prompt REASON    the automatic-backup prompt
// The exit code is the box's or the prompt's result.
#include <windows.h>

#include <kv/devshell.h>

#include <cwchar>
#include <cwctype>

#include "autobackup/prompt.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    wchar_t* rest = nullptr;
    if (std::wcsncmp(commandLine, L"box ", 4) == 0) {
        const unsigned long flags = std::wcstoul(commandLine + 4, &rest, 10);
        while (*rest == L' ') ++rest;
        return kv::DevSHMessageBox(nullptr, rest, L"Kestovar", static_cast<UINT>(flags) | MB_SETFOREGROUND);
    }
    if (std::wcsncmp(commandLine, L"prompt ", 7) == 0)
        return kv::ShowAutoBackupPrompt(static_cast<int>(std::wcstol(commandLine + 7, &rest, 10)));
    return 100;
}
