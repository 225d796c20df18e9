// Kestovar.exe: the program entry. It prepares the process, reads its command line and runs one of
// the automatic modes (a backup, or a restore of the last session) on this thread, or the interactive
// program with its main dialog, keeping two instances from working at once.
#include <windows.h>

#include <commctrl.h>

#include <kv/devshell.h>
#include <kv/platform.h>

#include <string>

#include "autobackup/autorun.h"
#include "autobackup/prompt.h"
#include "engine/engine.h"
#include "resources/resource.h"
#include "shell/interactive.h"
#include "shell/message_boxes.h"
#include "shell/progress_window.h"
#include "shell/startup.h"
#include "shell/window_messages.h"
#include "storage/settings.h"
#include "storage/storage_location.h"

namespace kv {
namespace {

constexpr size_t kHeapInitialSize = 5000000;
constexpr int kPreviousInstanceLooks = 10;
constexpr DWORD kPreviousInstanceWaitMs = 200;
// A running instance answers the busy question from its operation thread; one that doesn't answer
// in this time is taken as busy.
constexpr UINT kBusyAnswerTimeoutMs = 5000;

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// What every way out of the program entry lets go of.
struct Process {
    DevHandle heap = 0;
    HANDLE mutex = nullptr;
    ~Process() {
        if (heap != 0) {
            SetEngineHeap(0);
            DevHeapDestroy(heap);
        }
        if (mutex != nullptr) CloseHandle(mutex);
    }
};

// Creates or opens the named mutex of the automatic runs; true when it existed already (another run
// is under way). The handle is kept in `*handle` either way.
bool AcquireAutoBackupMutex(HANDLE* handle) {
    const std::u16string name = DevQualifiedName(u"KestovarMutexObject");
    *handle = CreateMutexW(nullptr, FALSE, Wide(name.c_str()));
    return *handle != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

// Whether an automatic run holds the mutex now.
bool AutoBackupMutexHeld() {
    HANDLE handle = nullptr;
    const bool held = AcquireAutoBackupMutex(&handle);
    if (handle != nullptr) CloseHandle(handle);
    return held;
}

// Waits about two seconds for a closing instance's hidden main window to go.
bool WaitForPreviousInstance() {
    for (int look = 0; look < kPreviousInstanceLooks; ++look) {
        if (FindWindowW(kMainWindowClass, nullptr) == nullptr) return true;
        Sleep(kPreviousInstanceWaitMs);
    }
    return false;
}

void BringMainDialogToFront() {
    if (HWND dialog = FindWindowW(kMainDialogClass, kProgramTitle)) SetForegroundWindow(dialog);
}

// A running interactive instance: true when this start must end (it was brought to the front);
// false when it was idle and asked to close so that the automatic backup can run.
bool DeferToRunningInstance(HWND operationWindow, const std::u16string& commandText) {
    if (!IsAutoBackupCommand(commandText)) {
        BringMainDialogToFront();
        return true;
    }
    DWORD_PTR busy = 1;
    if (!SendMessageTimeoutW(operationWindow, WM_OP_QUERY_BUSY, 0, 0, SMTO_ABORTIFHUNG, kBusyAnswerTimeoutMs, &busy))
        busy = 1;
    if (busy != 0) {
        BringMainDialogToFront();
        return true;
    }
    if (HWND mainWindow = FindWindowW(kMainWindowClass, nullptr)) PostMessageW(mainWindow, WM_CLOSE, 0, 0);
    return false;
}

// The interactive program: the hidden main window, then the storage, the operation thread and the
// main dialog.
int RunInteractiveStart(HINSTANCE instance) {
    NotInstalled = ReadSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"onTime") == kSettingMissing;
    const HWND mainWindow = CreateMainWindow(instance);
    if (mainWindow == nullptr) return 1;
    const HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDR_MAIN_ACCELERATORS));
    return RunInteractive(instance, mainWindow, accelerators);
}

int ProgramEntry(HINSTANCE instance, const wchar_t* commandLine) {
    std::string error;
    if (!DevAttachFromEnvironment(std::string(), &error)) return 1;
    std::u16string programFile;
    if (DevGetModuleFileName(&programFile)) SetProgramFileName(programFile);

    Process process;
    process.heap = DevHeapCreate(0, kHeapInitialSize, 0);
    if (process.heap == 0) return 0;
    SetEngineHeap(process.heap);

    WindowProgress progress;
    SetProgressInterface(&progress);
    Win32OperationUi ui;
    SetOperationUi(&ui);
    Win32ScanMessageBox scanMessages;
    SetScanMessageBox(&scanMessages);

    // A Kestovar that died in the middle of an operation left the automatic starts off; unless one is
    // at work now (it puts them back itself), they come back.
    if (!FindWindowW(kOperationWindowClass, nullptr) && !AutoBackupMutexHeld()) ResumeAbandonedAutoRun();

    const char16_t* line = reinterpret_cast<const char16_t*>(commandLine);
    std::u16string commandText;
    const RunRequest request = ClassifyCommandLine(line);
    switch (request) {
    case CommandText: commandText = line; break;
    case ScheduledBackup: commandText = kAutoBackupTime; break;
    case LowBatteryBackup: commandText = kAutoBackupBatteryLow; break;
    case Quit: return 0;
    case NoCommand: break;
    }
    // Only now: a start that ends at once (a time-change notification, another hour) doesn't load the
    // controls' library, and nothing before this makes a window.
    DevInitCommonControls(ICC_DATE_CLASSES | ICC_PROGRESS_CLASS | ICC_TAB_CLASSES | ICC_BAR_CLASSES |
                          ICC_TREEVIEW_CLASSES);

    const bool backup = IsAutoBackupCommand(commandText);
    const bool automatic = backup || commandText == kAutoRestoreLastState;
    // Another Kestovar at work keeps off an automatic command, and says so by its exit code.
    const int refused = automatic ? kExitRefused : 1;

    if (request == ScheduledBackup || request == LowBatteryBackup) {
        // Two notifications that fire together must not both prompt and back up.
        if (AcquireAutoBackupMutex(&process.mutex)) return kExitDone;
        if (ShowAutoBackupPrompt(request) != 1) return kExitDone;
    }

    if (HWND operationWindow = FindWindowW(kOperationWindowClass, nullptr)) {
        if (DeferToRunningInstance(operationWindow, commandText)) return refused;
    }
    // An instance that doesn't go away can't be worked beside.
    if (!WaitForPreviousInstance()) return refused;

    if (automatic) {
        // Every automatic run works on the storage under the mutex, so that two of them (one from a
        // notification, one from the command line) never write the same storage at once.
        if (process.mutex == nullptr && AcquireAutoBackupMutex(&process.mutex)) return kExitRefused;
        const int exitCode = backup ? RunAutomaticBackup(commandText) : RunAutomaticRestore();
        if (exitCode != kStartInteractive) return exitCode;
        // The interactive program takes the mutex for each of its operations; held for the whole
        // session, it would refuse every one of them.
        if (process.mutex != nullptr) CloseHandle(process.mutex);
        process.mutex = nullptr;
    }
    return RunInteractiveStart(instance);
}

} // namespace
} // namespace kv

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
    return kv::ProgramEntry(instance, commandLine);
}
