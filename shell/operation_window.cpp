// The operation thread and its hidden window: the pages post their requests here, so that a backup or
// a restore runs while the pages stay responsive. One request runs at a time.
//
// Every request works on the storage under the mutex the automatic runs take, so an automatic run and
// an interactive operation never write one storage at once. An automatic run may have added a session
// since this program loaded the journal; the journal is then read again before the operation, since
// saving the old one would drop that session.
#include <kv/devshell.h>
#include <kv/platform.h>

#include "engine/engine.h"
#include "resources/resource.h"
#include "scan/difference.h"
#include "scan/sessions.h"
#include "shell/interactive.h"
#include "shell/message_boxes.h"
#include "shell/restore_page.h"
#include "shell/run_procedures.h"
#include "shell/window_messages.h"
#include "storage/journal.h"
#include "storage/progress.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

constexpr char16_t kRestoreCaption[] = u"Идет восстановление...";
constexpr uint32_t kOperationPhases = 11;
constexpr int kDescriptionChars = 259;

// What identifies one version of the journal file: it is replaced whole by every save.
struct JournalStamp {
    uint32_t oid = 0;
    uint64_t size = 0, written = 0;
    bool operator==(const JournalStamp&) const = default;
};
JournalStamp loadedJournal;

JournalStamp CurrentJournalStamp() {
    JournalStamp stamp;
    DevFindData data{};
    const DevHandle find = DevFindFirstFile(DerivedStorageNames().journalPath.c_str(), &data);
    if (find == DEV_INVALID_HANDLE) return stamp;
    DevFindClose(find);
    stamp.oid = data.oid;
    stamp.size = (uint64_t{data.sizeHigh} << 32) | data.sizeLow;
    stamp.written = data.lastWriteTime;
    return stamp;
}

// The mutex of the automatic runs, held for one operation.
class AutomaticRunLock {
public:
    AutomaticRunLock() {
        const std::u16string name = DevQualifiedName(u"KestovarMutexObject");
        mutex_ = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()));
        if (mutex_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(mutex_);
            mutex_ = nullptr;
        }
    }
    ~AutomaticRunLock() {
        if (mutex_ != nullptr) CloseHandle(mutex_);
    }
    bool Held() const { return mutex_ != nullptr; }

private:
    HANDLE mutex_ = nullptr;
};

const wchar_t kDatabasesLeftOut[] =
    L"Данные восстановлены, кроме баз данных: их восстановление выключено. Чтобы восстанавливать их, "
    L"отметьте \"Восстанавливать базы данных\" на вкладке \"Настройки\".\n"
    L"Перезагрузите устройство для завершения операции.";

bool TakeStorage(AutomaticRunLock& lock) {
    if (lock.Held()) return true;
    DevSHMessageBox(Shell().mainDialog,
                    L"Идет автоматическое сохранение или восстановление. Повторите операцию позже.", L"Kestovar",
                    MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    return false;
}

// Reads the journal again when another program saved it since it was loaded here. False when it
// can't be read.
bool RefreshJournal() {
    // With the card out there is nothing to read; the lists stay for when it is back.
    if (StorageCardMissing()) return false;
    if (CurrentJournalStamp() == loadedJournal && JournalList != nullptr) return true;
    if (JournalList != nullptr) CloseJournal(&JournalList, false, false);
    const bool loaded = OpenJournal() != 0;
    NoteJournalLoaded();
    RefillSessionList();
    return loaded;
}

// True when a session was written.
bool RunBackupRequest() {
    std::u16string path;
    if (!GetStoragePath(&path)) return false;
    wchar_t description[kDescriptionChars + 1] = {};
    if (HWND page = Shell().pages[PAGE_BACKUP])
        GetDlgItemTextW(page, IDC_SESSION_DESCRIPTION, description, kDescriptionChars + 1);
    AutomaticRunLock lock;
    if (!TakeStorage(lock)) return false;
    if (!RefreshJournal()) {
        ReportBackupState(STATE_NO_JOURNAL, false, true, 0);
        return false;
    }
    // The number the page showed, unless the journal just read holds newer sessions.
    uint16_t session = Shell().currentSession;
    if (session < NextSessionNumber()) session = NextSessionNumber();
    const int done = RunBackup(session, reinterpret_cast<const char16_t*>(description), false);
    NoteJournalLoaded();
    return done == 1;
}

// The question before a restore. The special restore's list is kept aside meanwhile: the backup
// builds a difference list of its own.
bool SaveStateFirst() {
    ObjectList* changes = DiffList;
    DiffList = nullptr;
    const bool goOn = OfferBackupBeforeRestore() == 1;
    DestroyList(&DiffList);
    DiffList = changes;
    return goOn;
}

void RunRestoreRequest(uint32_t button) {
    // The session is read from the list before the journal it points into may be read again.
    const int selected = button == kCmdRestore ? SelectedRestoreSession() : -1;
    const bool special = button == kCmdSpecialAdd || button == kCmdSpecialRemove;
    std::vector<ObjectKey> chosen;
    const bool chosenOnly = TakeChosenDifferences(&chosen) && special;
    AutomaticRunLock lock;
    if (!TakeStorage(lock)) return;
    int state = STATE_NONE;
    if (!RefreshJournal()) {
        state = STATE_NO_JOURNAL;
    } else if (button == kCmdRestore && selected < 0) {
        state = STATE_NO_SUCH_SESSION;
    } else if (special && HasNoDifferences()) {
        state = STATE_NOTHING;
    } else if (button == kCmdRestore || special) {
        // Every restore a person asks for can be undone: the state it replaces may be saved first.
        if (SaveStateFirst()) {
            ShowProgress(kRestoreCaption, kOperationPhases);
            if (button == kCmdRestore)
                RunRestore(static_cast<uint16_t>(selected), &state);
            else
                SpecialRestore(button == kCmdSpecialAdd, &state, chosenOnly ? &chosen : nullptr);
            CloseProgress();
        }
    }
    NoteJournalLoaded();
    if (state == STATE_NO_FILES && DiffList != nullptr && !StorageCardMissing()) {
        // Some objects failed: the page shows them in its errors view instead of a message.
        ShowRestoreErrors();
    } else if (state != STATE_DONE && state != STATE_NONE) {
        ReportRestoreState(state);
    }
    RefillSessionList();
    if (state == STATE_DONE && DatabaseActionsLeftOut() != 0) {
        // The tree offered them, so a bare success would say they came back.
        DevSHMessageBox(Shell().mainDialog, kDatabasesLeftOut, L"Kestovar", MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
    } else if (state == STATE_DONE) {
        ShowReminder(REMINDER_RESTORED);
    }
}

// A card came in: it may be the storage's card put back, changed elsewhere meanwhile, or another
// one. The storage is opened and its journal loaded again, as at the start, and the shown page is
// filled from what the card holds now.
void ReloadStorage() {
    if (!DeriveStorageNames()) return;
    int code = 0;
    const bool opened = OpenStorage(DerivedStorageNames().journalPath, &code) != 0;
    FreeScanLists();
    if (opened) LoadJournalWithFeedback(u"Загрузка дерева", false);
    NoteJournalLoaded();
    ResetRestoreView();
    RefillSessionList();
    if (HWND dialog = Shell().mainDialog) PostMessageW(dialog, WM_MAIN_SELECT_TAB, Shell().selectedTab, 0);
}

// The storage page's jobs: forgetting old sessions (`keep` of them stay) or the check.
void RunStorageRequest(bool forget, uint32_t keep) {
    AutomaticRunLock lock;
    if (!TakeStorage(lock)) return;
    if (!RefreshJournal()) {
        ReportBackupState(STATE_NO_JOURNAL, false, true, 0);
        return;
    }
    if (forget)
        RunForget(keep);
    else
        RunStorageCheck();
    NoteJournalLoaded();
    RefillSessionList();
}

// A new thread's windows would go to the system's default desktop; the operation's belong on the
// device's, with the rest of the program.
HDESK programDesktop = nullptr;

DWORD WINAPI OperationThread(void* started) {
    if (programDesktop != nullptr) SetThreadDesktop(programDesktop);
    const HWND window = CreateWindowExW(0, kOperationWindowClass, L"Operations", WS_BORDER, CW_USEDEFAULT,
                                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                        Shell().instance, nullptr);
    Shell().operationWindow = window;
    SetEvent(static_cast<HANDLE>(started));
    if (window == nullptr) return 0;
    // Only this thread's windows get messages here, never the main dialog (the user-interface
    // thread's), so none is offered to the dialog's message handling.
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}

} // namespace

void NoteJournalLoaded() { loadedJournal = CurrentJournalStamp(); }

void SetBusy(bool busy) {
    if (busy) {
        Shell().busy = 1;
    } else {
        ReleaseBusy();
    }
    EnableSessionDifferences(!busy);
}

bool TakeBusy() {
    int idle = 0;
    return Shell().busy.compare_exchange_strong(idle, 1);
}

void ReleaseBusy() {
    Shell().busy = 0;
    if (Shell().reloadWanted.exchange(false))
        if (HWND operations = Shell().operationWindow) PostMessageW(operations, WM_OP_RELOAD, 0, 0);
}

LRESULT CALLBACK OperationWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_OP_BACKUP: {
        if (wParam != 1) return 0;
        SetBusy(true);
        const bool written = RunBackupRequest();
        SetBusy(false);
        // The new session on the restore page, once the program is free again.
        if (written && Shell().mainDialog != nullptr)
            PostMessageW(Shell().mainDialog, WM_MAIN_SELECT_TAB, TAB_RESTORE, 0);
        return 0;
    }
    case WM_OP_RESTORE:
        if (wParam != 1) return 0;
        SetBusy(true);
        RunRestoreRequest(static_cast<uint32_t>(lParam));
        SetBusy(false);
        return 0;
    case WM_OP_FORGET:
    case WM_OP_CHECK:
        if (wParam != 1) return 0;
        SetBusy(true);
        RunStorageRequest(message == WM_OP_FORGET, static_cast<uint32_t>(lParam));
        SetBusy(false);
        return 0;
    case WM_OP_RESTORED:
        if (wParam == 1 || NotInstalled) PostMessageW(Shell().mainWindow, WM_CLOSE, 0, 0);
        return 0;
    case WM_OP_QUERY_BUSY: return Shell().busy;
    case WM_OP_RELOAD:
        // Never beside the storage page's opening, nor ahead of a request already asked for: the
        // holder of the flag runs the reload when it lets go. Looked at again after the wish is
        // left, in case the holder let go in between.
        while (!TakeBusy()) {
            Shell().reloadWanted = true;
            if (Shell().busy != 0) return 0;
        }
        Shell().reloadWanted = false;
        EnableSessionDifferences(false);
        ReloadStorage();
        SetBusy(false);
        return 0;
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_DESTROY:
        Shell().operationWindow = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool StartOperationThread() {
    // The window is there before any page can post to it, and before a newer instance looks for it.
    programDesktop = GetThreadDesktop(GetCurrentThreadId());
    const HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (started == nullptr) return false;
    const HANDLE thread = CreateThread(nullptr, 0, OperationThread, started, 0, nullptr);
    if (thread != nullptr) {
        const HANDLE both[] = {started, thread};
        WaitForMultipleObjects(2, both, FALSE, INFINITE);
        CloseHandle(thread);
    }
    CloseHandle(started);
    return Shell().operationWindow != nullptr;
}

} // namespace kv
