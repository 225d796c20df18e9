// The run procedures: one backup or restore with its memory check, the suspension of the automatic
// starts around it and the message for its outcome. The automatic modes of the program entry call
// them on their own thread; the interactive shell calls them from its operation window. Portable: the
// messages and the wait cursor go through OperationUi, which the Win32 shell implements.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// Message box styles and answers, with the platform's values.
enum : uint32_t {
    MSG_OK = 0x0,
    MSG_YES_NO_CANCEL = 0x3,
    MSG_YES_NO = 0x4,
    MSG_ICON_ERROR = 0x10,
    MSG_ICON_QUESTION = 0x20,
    MSG_ICON_WARNING = 0x30,
    MSG_ICON_INFORMATION = 0x40,
    MSG_FOREGROUND = 0x10000,
};
enum : int { MSG_ANSWER_OK = 1, MSG_ANSWER_CANCEL = 2, MSG_ANSWER_YES = 6, MSG_ANSWER_NO = 7 };

inline constexpr char16_t kMessageCaption[] = u"Kestovar";
// What a storage that can't be reached because its card was taken out says instead of its failure.
inline constexpr char16_t kCardRemovedMessage[] =
    u"Карта памяти с хранилищем извлечена. Вставьте ее и повторите операцию.";

// What the run procedures show the user.
class OperationUi {
public:
    virtual ~OperationUi() = default;
    // A box with the caption "Kestovar", owned by the main dialog when there is one; `style` holds
    // the MSG_ bits. Returns the answer.
    virtual int ShowMessage(const std::u16string& text, uint32_t style) = 0;
    // The wait cursor on (true) and back to the previous one (false).
    virtual void SetWaitCursor(bool on) = 0;
};
OperationUi* SetOperationUi(OperationUi* ui); // returns the previous one

inline constexpr uint64_t kRequiredProgramMemory = 8388608;

// True when three quarters of the free object store plus the free program memory come to at least
// 8 MiB; the estimate goes to `*estimate` when given.
bool CheckFreeMemory(uint64_t* estimate);

// Loads the journal of the open storage: with `progress` under the progress window without its
// total bar, otherwise under the wait cursor. The result of OpenJournal.
int LoadJournalWithFeedback(const char16_t* caption, bool progress);

// The message for a damaged storage (state 10) after the last backup or restore: a backup names the
// damaged journal entries it refused to build on, a restore the objects it left as they were.
std::u16string DamageMessage(bool backup);

// Shows the message for a backup state (none in the automatic mode; the card-full message only when
// not `firstPass`). 1 for the states that need no message, 0 for the others.
int ReportBackupState(int state, bool automatic, bool firstPass, uint64_t number);

// One backup as session `session`: 1 when it ended without a reported problem, else 0. On a full
// card, the old storage may be replaced by a new one ("MayDeleteOldStorage").
// `*finalState`, when given, gets the state of the last pass.
int RunBackup(uint16_t session, const char16_t* description, bool automatic, int* finalState = nullptr);

// Before a restore a person asked for: offers to save the device's state first as a new session
// ("Перед восстановлением" and the date and time), so that the restore can be undone by restoring
// it. 1 to go on with the restore; 0 when the person cancelled, or the state couldn't be saved (its
// message was shown). A full card never replaces the storage here: it holds what is to be restored.
int OfferBackupBeforeRestore();

// Restores the device to `session`; the state goes to `*state`. Shows nothing.
int RunRestore(uint16_t session, int* state);

// Shows the message for a restore state: 1 for states 1, 2 and 6 (done, or nothing to do), else 0.
int ReportRestoreState(int state);

// RunRestore under the progress window, then the message for its state: 1 for states 1, 2 and 6.
int RunRestoreAndReport(uint16_t session);

// Forgets all but the `keep` newest sessions of the open storage under the progress window, then
// says how it went. 1 when they were forgotten.
int RunForget(uint32_t keep);

// Checks every journal entry and stored object of the open storage against its checksum under the
// progress window, then says whether the storage is sound or names what is damaged (each damaged
// object also goes to the operation log). 1 when it is sound.
int RunStorageCheck();

} // namespace kv
