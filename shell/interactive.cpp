// The interactive start: the hidden main window that owns the orderly end, the storage opened and its
// journal loaded, the operation thread, the main dialog and the message loop.
#include "shell/interactive.h"

#include <dbt.h>

#include <kv/devshell.h>
#include <kv/platform.h>

#include "autobackup/autorun.h"
#include "resources/resource.h"
#include "shell/description_dialog.h"
#include "shell/message_boxes.h"
#include "shell/progress_window.h"
#include "shell/run_procedures.h"
#include "shell/startup.h"
#include "shell/window_messages.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

constexpr char16_t kLoadingCaption[] = u"Загрузка дерева";

InteractiveShell shell;

void StartAgent() {
    DevProcessInfo info{};
    if (DevCreateProcess(kAutoRunAgentProgram, u"", &info)) DevCloseHandle(info.process);
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE:
        // The lists belong to the operation that runs; the program ends only between operations.
        if (shell.busy) return 0;
        if (HWND settings = shell.pages[PAGE_SETTINGS]) PostMessageW(settings, WM_CLOSE, 0, 0);
        if (HWND operations = shell.operationWindow) PostMessageW(operations, WM_CLOSE, 0, 0);
        StartAgent();
        ReleaseAll();
        if (shell.menuBar != nullptr) DestroyWindow(shell.menuBar);
        shell.menuBar = nullptr;
        if (HWND dialog = shell.mainDialog.exchange(nullptr)) DestroyWindow(dialog);
        break;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_DEVICECHANGE:
        // A card came in: perhaps the storage's own, put back; it is read again once no operation runs.
        if (wParam == DBT_DEVICEARRIVAL)
            if (HWND operations = shell.operationWindow) PostMessageW(operations, WM_OP_RELOAD, 0, 0);
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The storage at start: opened with its journal, or the storage page to choose one. False when the
// journal can't be loaded.
bool OpenStartStorage() {
    if (!DeriveStorageNames()) {
        shell.selectedTab = TAB_STORAGE;
        return true;
    }
    int code = 0;
    if (OpenStorage(DerivedStorageNames().journalPath, &code)) {
        if (!LoadJournalWithFeedback(kLoadingCaption, true)) return false;
        shell.selectedTab = TAB_BACKUP;
        return true;
    }
    shell.selectedTab = TAB_STORAGE;
    const wchar_t* text = nullptr;
    if (code == OPEN_INCOMPATIBLE) text = L"Хранилище несовместимо с вашим устройством.";
    if (code == OPEN_OLD_FORMAT) text = L"Этот файл-хранилище Вы можете использовать только с Kestovar версии младше чем v1.3";
    if (text) DevSHMessageBox(nullptr, text, L"Kestovar", MB_OK | MB_SETFOREGROUND);
    return true;
}

} // namespace

InteractiveShell& Shell() { return shell; }

HWND CreateMainWindow(HINSTANCE instance) {
    shell.instance = instance;
    WNDCLASSW windowClass{};
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_KESTOVAR));
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpfnWndProc = MainWindowProc;
    windowClass.lpszClassName = kMainWindowClass;
    if (!RegisterClassW(&windowClass)) return nullptr;
    windowClass.lpfnWndProc = OperationWindowProc;
    windowClass.lpszClassName = kOperationWindowClass;
    if (!RegisterClassW(&windowClass)) return nullptr;
    // The main dialog's own class, by which other instances find it.
    windowClass.lpfnWndProc = DefDlgProcW;
    windowClass.cbWndExtra = DLGWINDOWEXTRA;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kMainDialogClass;
    if (!RegisterClassW(&windowClass)) return nullptr;
    return CreateWindowExW(0, kMainWindowClass, kProgramTitle, WS_BORDER, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
}

int RunInteractive(HINSTANCE instance, HWND mainWindow, HACCEL accelerators) {
    shell.instance = instance;
    shell.mainWindow = mainWindow;
    ShowWindow(mainWindow, SW_HIDE);
    UpdateWindow(mainWindow);

    if (!OpenStartStorage()) return 1;
    NoteJournalLoaded();
    // The flag only kept a newer instance from taking this one for idle while it starts.
    shell.busy = 0;
    if (!StartOperationThread()) return 1;
    const HWND dialog = CreateMainDialog();
    if (dialog == nullptr) return 1;
    // The operations' messages, progress windows and the description of a new storage belong to it.
    SetMessageOwner(dialog);
    SetProgressOwner(dialog);
    Win32DescriptionPrompt descriptionPrompt(instance, dialog);
    SetDescriptionPrompt(&descriptionPrompt);
    LoadSettings();

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        const HWND dialog = shell.mainDialog;
        if (dialog != nullptr && TranslateAcceleratorW(dialog, accelerators, &message)) continue;
        if (dialog != nullptr && IsDialogMessageW(dialog, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    SetDescriptionPrompt(nullptr);
    SetProgressOwner(nullptr);
    SetMessageOwner(nullptr);
    return 0;
}

} // namespace kv
