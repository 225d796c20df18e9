// One backup or restore as the user or an automatic start asks for it: the memory check, the automatic
// starts held off around it, and the message for its outcome.
#include "shell/run_procedures.h"

#include <kv/platform.h>

#include "autobackup/autorun.h"
#include "engine/engine.h"
#include "scan/sessions.h"
#include "storage/journal.h"
#include "storage/oplog.h"
#include "storage/progress.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

constexpr char16_t kBackupCaption[] = u"Идет сохранение...";
constexpr char16_t kRestoreCaption[] = u"Идет восстановление...";
constexpr char16_t kLoadingCaption[] = u"Загрузка дерева";
constexpr uint32_t kOperationPhases = 11;

constexpr char16_t kNoProgramMemory[] =
    u"Недостаточно места для начала операции. Необходимо освободить как минимум %i Mb памяти программ.";
constexpr char16_t kJournalReadFailed[] = u"Сбой при чтении журнала.";
constexpr char16_t kDiffFailed[] = u"Сбой при поиске различий.";
constexpr char16_t kFailedStart[] = u"Сбой при запуске. Повторите еще раз.";
constexpr char16_t kCardFull[] =
    u"Недостаточно места для сохранения. Необходимо освободить %i байт на карте памяти.";
constexpr char16_t kMayDeleteQuestion[] =
    u"Недостаточно места для сохранения. Старое хранилище может быть удалено для увеличения дискового "
    u"пространства.\r\nПродолжить?";

constexpr char16_t kDamagedBackup[] =
    u"Хранилище повреждено: записи журнала не соответствуют файлу-хранилищу (%i). Сохранять в него нельзя - "
    u"создайте новое хранилище.";
constexpr char16_t kDamagedRestore[] = u"Хранилище повреждено. Не восстановлены и оставлены как были: ";
constexpr char16_t kSaveFirstQuestion[] =
    u"Сохранить текущее состояние устройства перед восстановлением?\r\n"
    u"Тогда восстановление можно будет отменить.";
constexpr char16_t kSaveFirstDescription[] = u"Перед восстановлением";
constexpr char16_t kNoSuchSession[] = u"Сессии %i в хранилище нет. Ничего не изменено.";
constexpr size_t kNamesShown = 3;
constexpr size_t kNameChars = 60;

OperationUi* g_ui = nullptr;

// The text with its "%i" replaced by the number. The number is written whole, also beyond 32 bits.
std::u16string WithNumber(const char16_t* text, uint64_t number) {
    std::u16string out = text;
    const size_t at = out.find(u"%i");
    if (at == std::u16string::npos) return out;
    return out.replace(at, 2, DecimalDigits(number));
}

int Show(const std::u16string& text, uint32_t style) {
    return g_ui ? g_ui->ShowMessage(text, style | MSG_FOREGROUND) : MSG_ANSWER_OK;
}

// A failure to read or write the storage whose cause is the card taken out: the person is told that,
// not that the journal or the storage failed.
bool CardTakenOut(int state) {
    switch (state) {
    case STATE_DIFF_FAILED:
    case STATE_NO_FILES:
    case STATE_NO_JOURNAL:
    case STATE_NO_MAPPING:
    case STATE_DAMAGED: return StorageCardMissing();
    default: return false;
    }
}

// One backup pass between SuspendAutoRun and ResumeAutoRun, under the progress window when asked.
void BackupPass(uint16_t session, const char16_t* description, bool automatic, int* state, uint64_t* bytesNeeded) {
    *state = STATE_FAILED_START;
    if (SuspendAutoRun()) BackupSession(session, description, automatic, state, bytesNeeded);
    ResumeAutoRun();
}

// The card is full: deletes the old storage, starts a new one and backs up into it as its first
// session. Returns the state for the report.
int ReplaceStorageAndBackup(const char16_t* description, bool automatic, uint64_t* bytesNeeded) {
    // The lists and the header belong to the storage about to go.
    CloseJournal(&JournalList, false, false);
    DropCurrentStorageHeader();
    // A journal that outlived its storage file would index a new, empty one: go on only when both went.
    if (!DeleteStorage()) {
        WriteLog(u"Couldn't delete the old storage", u"RunBackup", true);
        return STATE_NO_FILES;
    }
    CreateEmptyStorage();
    int code = 0;
    if (!OpenStorage(DerivedStorageNames().journalPath, &code)) {
        WriteLog(u"Couldn't open the new storage", u"RunBackup", true);
        return STATE_NO_FILES;
    }
    if (!LoadJournalWithFeedback(kLoadingCaption, false)) return STATE_NO_JOURNAL;
    const uint16_t session = NextSessionNumber();
    ShowProgress(kBackupCaption, kOperationPhases);
    int state = STATE_FAILED_START;
    BackupPass(session, description, automatic, &state, bytesNeeded);
    CloseProgress();
    return state;
}

} // namespace

OperationUi* SetOperationUi(OperationUi* ui) {
    OperationUi* previous = g_ui;
    g_ui = ui;
    return previous;
}

bool CheckFreeMemory(uint64_t* estimate) {
    DevMemoryStatus memory{};
    DevGlobalMemoryStatus(&memory);
    DevStoreInformation store{};
    if (!DevGetStoreInformation(&store)) store = {};
    // Three quarters of the free object store count as usable program memory. Summed in 64 bits, so
    // that a large store can't wrap the estimate round to a small number.
    const uint64_t usable = uint64_t{store.freeSize / 4} + store.freeSize / 2 + memory.availPhys;
    if (estimate) *estimate = usable;
    return usable >= kRequiredProgramMemory;
}

int LoadJournalWithFeedback(const char16_t* caption, bool progress) {
    if (progress) {
        ShowProgress(caption, 0);
        const int result = OpenJournal();
        CloseProgress();
        return result;
    }
    if (g_ui) g_ui->SetWaitCursor(true);
    const int result = OpenJournal();
    if (g_ui) g_ui->SetWaitCursor(false);
    return result;
}

int ReportBackupState(int state, bool automatic, bool firstPass, uint64_t number) {
    std::u16string text;
    uint32_t icon = MSG_ICON_ERROR;
    if (CardTakenOut(state)) {
        if (!automatic) Show(kCardRemovedMessage, MSG_OK | MSG_ICON_WARNING);
        return 0;
    }
    switch (state) {
    case STATE_NOTHING:
        text = u"Различия не найдены. Сохранять - нечего.";
        icon = MSG_ICON_INFORMATION;
        break;
    case STATE_DIFF_FAILED: text = kDiffFailed; break;
    case STATE_NO_FILES: text = u"Сбой при сохранении."; break;
    case STATE_NO_JOURNAL: text = kJournalReadFailed; break;
    case STATE_NO_SPACE:
        if (!firstPass) text = WithNumber(kCardFull, number);
        break;
    case STATE_FAILED_START:
        text = kFailedStart;
        icon = MSG_ICON_WARNING;
        break;
    case STATE_NO_PROGRAM_MEMORY: text = WithNumber(kNoProgramMemory, number / 1048576); break;
    case STATE_DAMAGED: text = DamageMessage(true); break;
    default: return 1;
    }
    if (!automatic && !text.empty()) Show(text, MSG_OK | icon);
    return 0;
}

std::u16string DamageMessage(bool backup) {
    const std::vector<DamagedObject>& damage = OperationDamage();
    if (backup) return WithNumber(kDamagedBackup, damage.size());
    std::u16string text = kDamagedRestore;
    for (size_t i = 0; i < damage.size() && i < kNamesShown; ++i) {
        std::u16string name = DamagedObjectName(damage[i]);
        // The end of a long path says most: its folder and name.
        if (name.size() > kNameChars) name = u"..." + name.substr(name.size() - (kNameChars - 3));
        if (i != 0) text += u", ";
        text += name;
    }
    if (damage.size() > kNamesShown) text += WithNumber(u" и еще %i", damage.size() - kNamesShown);
    return text + u". Подробности - в журнале операций.";
}

int RunBackup(uint16_t session, const char16_t* description, bool automatic, int* finalState) {
    ShowProgress(kBackupCaption, kOperationPhases);
    int state = STATE_FAILED_START;
    uint64_t estimate = 0, bytesNeeded = 0;
    if (CheckFreeMemory(&estimate))
        BackupPass(session, description, automatic, &state, &bytesNeeded);
    else
        state = STATE_NO_PROGRAM_MEMORY;
    CloseProgress();
    const uint64_t number = state == STATE_NO_PROGRAM_MEMORY ? kRequiredProgramMemory - estimate : bytesNeeded;
    const int reported = ReportBackupState(state, automatic, true, number);
    if (finalState) *finalState = state;
    if (state != STATE_NO_SPACE) return reported;

    // An automatic start never loaded the settings: it asks the registry.
    if (automatic)
        Settings.mayDeleteOldStorage =
            ReadSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"MayDeleteOldStorage") & ~kSettingMissing;
    if (Settings.mayDeleteOldStorage != 0 &&
        (automatic || Show(kMayDeleteQuestion, MSG_YES_NO | MSG_ICON_QUESTION) == MSG_ANSWER_YES))
        state = ReplaceStorageAndBackup(description, automatic, &bytesNeeded);
    if (finalState) *finalState = state;
    return ReportBackupState(state, automatic, false, bytesNeeded);
}

int OfferBackupBeforeRestore() {
    const int answer = Show(kSaveFirstQuestion, MSG_YES_NO_CANCEL | MSG_ICON_QUESTION);
    if (answer == MSG_ANSWER_NO) return 1;
    if (answer != MSG_ANSWER_YES) return 0;
    DevSystemTime now{};
    DevGetLocalTime(&now);
    std::u16string description = kSaveFirstDescription, when;
    if (FormatSystemTime(now, &when, DATE_SHORT)) description += u" " + when;
    ShowProgress(kBackupCaption, kOperationPhases);
    int state = STATE_FAILED_START;
    uint64_t estimate = 0, bytesNeeded = 0;
    if (CheckFreeMemory(&estimate))
        BackupPass(NextSessionNumber(), description.c_str(), false, &state, &bytesNeeded);
    else
        state = STATE_NO_PROGRAM_MEMORY;
    CloseProgress();
    // Nothing changed since the last session: that session is the way back already.
    if (state == STATE_DONE || state == STATE_NOTHING) return 1;
    const uint64_t number = state == STATE_NO_PROGRAM_MEMORY ? kRequiredProgramMemory - estimate : bytesNeeded;
    ReportBackupState(state, false, false, number);
    return 0;
}

int RunRestore(uint16_t session, int* state) {
    if (!CheckFreeMemory(nullptr)) {
        *state = STATE_NO_PROGRAM_MEMORY;
        return 0;
    }
    int result = 0;
    // A device without the installation has no automatic starts to suspend.
    if (NotInstalled || SuspendAutoRun()) {
        result = RestoreToSession(session, state);
    } else {
        *state = STATE_FAILED_START;
    }
    if (NotInstalled) {
        Settings.onTime = 0;
        Settings.onBattery = 0;
    }
    ResumeAutoRun();
    return result;
}

int ReportRestoreState(int state) {
    if (CardTakenOut(state)) {
        Show(kCardRemovedMessage, MSG_OK | MSG_ICON_WARNING);
        return 0;
    }
    switch (state) {
    case STATE_DONE: return 1;
    case STATE_NOTHING:
        Show(u"Различия не найдены. Восстанавливать - нечего.", MSG_OK | MSG_ICON_INFORMATION);
        return 1;
    // Unlike the backup, the restore has no message of its own when the differences can't be found
    // (the storage file is held by another program); without one, a restore that didn't happen
    // would pass for done.
    case STATE_DIFF_FAILED: Show(kDiffFailed, MSG_OK | MSG_ICON_ERROR); return 0;
    case STATE_NO_FILES:
        Show(u"Сбой при восстановлении. Возможно некоторые файлы заблокированны.", MSG_OK | MSG_ICON_WARNING);
        return 0;
    case STATE_NO_JOURNAL: Show(kJournalReadFailed, MSG_OK | MSG_ICON_ERROR); return 0;
    case STATE_NO_SUCH_SESSION:
        Show(u"Архивов нет. Восстанавливать - нечего.", MSG_OK | MSG_ICON_INFORMATION);
        return 1;
    case STATE_NO_MAPPING:
        Show(u"Сбой при восстановлении. Возможно, что драйвер карты памяти устарел.", MSG_OK | MSG_ICON_WARNING);
        return 0;
    case STATE_FAILED_START: Show(kFailedStart, MSG_OK | MSG_ICON_WARNING); return 0;
    case STATE_NO_PROGRAM_MEMORY: Show(WithNumber(kNoProgramMemory, 8), MSG_OK | MSG_ICON_ERROR); return 0;
    case STATE_DAMAGED: Show(DamageMessage(false), MSG_OK | MSG_ICON_WARNING); return 0;
    default: return 0;
    }
}

int RunRestoreAndReport(uint16_t session) {
    ShowProgress(kRestoreCaption, kOperationPhases);
    int state = STATE_NONE;
    RunRestore(session, &state);
    CloseProgress();
    // The one restore that names its session is the automatic one, which never picks it from a list.
    if (state == STATE_NO_SUCH_SESSION && session != 0) {
        Show(WithNumber(kNoSuchSession, session), MSG_OK | MSG_ICON_WARNING);
        return 0;
    }
    return ReportRestoreState(state);
}

} // namespace kv
