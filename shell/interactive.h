// The interactive program: the hidden main window that owns the orderly end, the operation thread
// with its window, the main dialog with its six tabs and five pages, and what they share. Win32 only;
// everything here runs on the user-interface thread unless it says otherwise.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace kv {

// The tabs of the main dialog, in their order, and the pages behind them (both restore tabs share
// one page).
enum Tab : int { TAB_BACKUP, TAB_RESTORE, TAB_SPECIAL, TAB_STORAGE, TAB_SETTINGS, TAB_ABOUT, TAB_COUNT };
enum Page : int { PAGE_BACKUP, PAGE_RESTORE, PAGE_STORAGE, PAGE_SETTINGS, PAGE_ABOUT, PAGE_COUNT };

// Reminder kinds: the bits of the setting "Reminders".
enum Reminder : uint32_t { REMINDER_RESTORED = 2, REMINDER_BACKUP = 4, REMINDER_RESTORE = 8 };

// The windows and values the threads share; one per process.
struct InteractiveShell {
    HINSTANCE instance = nullptr;
    HWND mainWindow = nullptr; // hidden, class "KestovarClass"
    std::atomic<HWND> operationWindow{nullptr};
    std::atomic<HWND> mainDialog{nullptr};
    HWND tabs = nullptr;
    HWND menuBar = nullptr;
    std::atomic<HWND> pages[PAGE_COUNT] = {};
    HWND currentPage = nullptr;
    std::atomic<int> selectedTab{TAB_BACKUP};
    // Set while the operation thread runs a request; answers other instances and keeps the close
    // commands and the session differences away meanwhile.
    std::atomic<int> busy{1};
    std::atomic<bool> reloadWanted{false}; // a card came in while the flag was held
    std::atomic<uint16_t> currentSession{0}; // the new session's number the backup page shows
    int fitWidth = 0, fitHeight = 0;         // the last size FitToDesktop applied
    HMODULE animation = nullptr;
    HWND animationWindow = nullptr;
};
InteractiveShell& Shell();

// The interactive start once the window classes are registered and the hidden main window exists:
// opens the storage, starts the operation thread, shows the main dialog and runs the message loop.
// The program's exit code.
int RunInteractive(HINSTANCE instance, HWND mainWindow, HACCEL accelerators);
// Registers "KestovarClass", "KestovarOperationClass" and the main dialog's class and creates the
// hidden main window; null when any of that fails.
HWND CreateMainWindow(HINSTANCE instance);

// The operation thread (operation_window.cpp): started once; its window takes the requests.
bool StartOperationThread();
LRESULT CALLBACK OperationWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void SetBusy(bool busy); // from the operation thread: the flag and the controls it keeps away
// The flag for work on the storage outside the operation thread (the storage page's opening): false
// when something else holds it. Letting it go runs a reload that came meanwhile.
bool TakeBusy();
void ReleaseBusy();
// Remembers which version of the journal file the program has loaded.
void NoteJournalLoaded();

// Main dialog (main_dialog.cpp).
HWND CreateMainDialog();
void SelectTab(int tab);
// Places a page under the tab control, and shows one page with the others hidden.
void PlacePage(HWND page);
void ShowOnlyPage(HWND page);
// When the program isn't installed on this device: the refusal, and 1. Else 0.
int RefuseIfNotInstalled();
// Confirms a request of the given reminder kind, then hands it to the operation thread. May be
// called from the operation thread (the restored notice).
void ShowReminder(uint32_t kind);

// The pages, each created on its tab's first visit with the main dialog as parent.
HWND CreateBackupPage(HWND dialog);
void FillBackupPage();
HWND CreateRestorePage(HWND dialog);
HWND CreateStoragePage(HWND dialog);
void ShowStoragePageName(HWND page);
HWND CreateSettingsPage(HWND dialog);
HWND CreateAboutPage(HWND dialog);
void StartAnimation(HWND aboutPage);
void StopAnimation();

} // namespace kv
