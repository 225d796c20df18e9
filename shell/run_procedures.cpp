// One backup or restore as the user or an automatic start asks for it: the memory check, the automatic
// starts held off around it, and the message for its outcome.
#include "shell/run_procedures.h"

#include <kv/platform.h>

#include "autobackup/autorun.h"
#include "engine/engine.h"
#include "engine/forget.h"
#include "engine/storage_check.h"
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
constexpr char16_t kForgetHint[] = u" Старые сессии можно удалить на вкладке \"Хранилище\".";
constexpr char16_t kMayForgetQuestion[] =
    u"Недостаточно места для сохранения. Старые сессии хранилища, по %i-ю включительно, могут быть удалены, "
    u"более новые останутся.\r\nПродолжить?";
constexpr char16_t kForgetCaption[] = u"Идет удаление старых сессий...";
constexpr uint32_t kForgetPhases = 3; // the layout, the new storage written, its check
constexpr char16_t kForgetDone[] = u"Старые сессии удалены. Освобождено %i байт.";
constexpr char16_t kForgetNoSpace[] =
    u"Недостаточно места для нового хранилища. Необходимо освободить %i байт на карте памяти.";
constexpr char16_t kForgetDamaged[] = u"Хранилище повреждено, удалять из него сессии нельзя. Проверьте хранилище.";
constexpr char16_t kForgetFailed[] = u"Сбой при удалении старых сессий. Хранилище оставлено как было.";
constexpr char16_t kCheckCaption[] = u"Идет проверка хранилища...";
constexpr char16_t kCheckSound[] = u"Хранилище в порядке: сессий - %i, все данные совпадают с контрольными суммами.";
constexpr char16_t kCheckDamaged[] = u"Хранилище повреждено. ";
constexpr char16_t kCheckMismatch[] = u"Файлы хранилища не соответствуют друг другу";
constexpr char16_t kCheckFailed[] = u"Сбой при чтении хранилища.";
constexpr char16_t kMayDeleteQuestion[] =
    u"Недостаточно места для сохранения. Старое хранилище может быть удалено для увеличения дискового "
    u"пространства, все его сессии будут потеряны.\r\nПродолжить?";

constexpr char16_t kDamagedBackup[] =
    u"Хранилище повреждено: записи журнала не соответствуют файлу-хранилищу (%i). Сохранять в него нельзя - "
    u"создайте новое хранилище.";
constexpr char16_t kDamagedRestore[] = u"Хранилище повреждено. Не восстановлены и оставлены как были: ";
constexpr char16_t kSaveFirstQuestion[] = u"Сохранить текущее состояние устройства перед восстановлением?\r\n"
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

// The card bytes a backup still lacks once `available` of them are free.
uint64_t Missing(uint64_t needed, uint64_t available) { return needed > available ? needed - available : 0; }

// The most sessions kept that leave room for the backup once the others are forgotten (the rewrite
// itself needs room beside the old storage); false when even one kept session leaves too little.
bool FindSessionsToKeep(uint64_t bytesNeeded, ForgetPlan* plan) {
    const uint32_t sessions = StorageSessionCount();
    const uint64_t freeBytes = CardFreeBytes();
    const int64_t journalBytes = JournalFileSize();
    if (journalBytes < 0) return false;
    for (uint32_t keep = sessions > 0 ? sessions - 1 : 0; keep >= 1; --keep) {
        if (!PlanForget(keep, plan)) return false;
        if (freeBytes < plan->RoomNeeded()) continue; // no room to write it beside the old storage
        const uint64_t needed = bytesNeeded - static_cast<uint64_t>(journalBytes) + plan->newJournalBytes;
        if (freeBytes + plan->Freed() >= needed) return true;
    }
    return false;
}

// The card is full: forgets the oldest sessions, as few as make room, and backs up again. Returns
// false when forgetting can't make room (nothing was changed), else true with the state for the report.
bool ForgetAndBackup(uint16_t session, const char16_t* description, bool automatic, uint64_t* bytesNeeded,
                     int* state) {
    ForgetPlan plan;
    if (!FindSessionsToKeep(*bytesNeeded, &plan)) return false;
    if (!automatic &&
        Show(WithNumber(kMayForgetQuestion, plan.lastForgotten), MSG_YES_NO | MSG_ICON_QUESTION) != MSG_ANSWER_YES) {
        *bytesNeeded = Missing(*bytesNeeded, CardFreeBytes());
        *state = STATE_NO_SPACE;
        return true;
    }
    ShowProgress(kForgetCaption, kForgetPhases);
    int forgotten = FORGET_FAILED;
    ForgetSessions(plan.keep, &forgotten);
    CloseProgress();
    if (forgotten != FORGET_DONE) {
        // The storage stays as it was, or (no journal) has to be opened again.
        *state = forgotten == FORGET_NO_JOURNAL ? STATE_NO_JOURNAL : STATE_NO_FILES;
        return true;
    }
    ShowProgress(kBackupCaption, kOperationPhases);
    BackupPass(session, description, automatic, state, bytesNeeded);
    CloseProgress();
    if (*state == STATE_NO_SPACE) *bytesNeeded = Missing(*bytesNeeded, CardFreeBytes());
    return true;
}

// The card is full: deletes the old storage, starts a new one and backs up into it as its first
// session. Only when the new storage would hold the backup: otherwise nothing is deleted, and
// `*bytesNeeded` says what is missing. Returns the state for the report.
int ReplaceStorageAndBackup(const char16_t* description, bool automatic, uint64_t* bytesNeeded) {
    uint64_t fresh = 0;
    ShowProgress(kBackupCaption, kOperationPhases);
    const bool estimated = EstimateFreshBackup(&fresh);
    CloseProgress();
    if (!estimated) return STATE_DIFF_FAILED;
    const uint64_t available = CardFreeBytes() + StorageBytes();
    if (available < fresh) {
        *bytesNeeded = Missing(fresh, available);
        return STATE_NO_SPACE;
    }
    if (!automatic && Show(kMayDeleteQuestion, MSG_YES_NO | MSG_ICON_QUESTION) != MSG_ANSWER_YES) {
        *bytesNeeded = Missing(*bytesNeeded, CardFreeBytes());
        return STATE_NO_SPACE;
    }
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
    if (state == STATE_NO_SPACE) *bytesNeeded = Missing(*bytesNeeded, CardFreeBytes());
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
        if (!firstPass) text = WithNumber(kCardFull, number) + (Settings.mayDeleteOldStorage ? u"" : kForgetHint);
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
    if (Settings.mayDeleteOldStorage != 0) {
        if (!ForgetAndBackup(session, description, automatic, &bytesNeeded, &state))
            state = ReplaceStorageAndBackup(description, automatic, &bytesNeeded);
    } else {
        bytesNeeded = Missing(bytesNeeded, CardFreeBytes());
    }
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
    const uint64_t number =
        state == STATE_NO_PROGRAM_MEMORY ? kRequiredProgramMemory - estimate : bytesNeeded;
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

int RunForget(uint32_t keep) {
    ShowProgress(kForgetCaption, kForgetPhases);
    const uint64_t before = StorageBytes();
    int state = FORGET_FAILED;
    uint64_t missing = 0;
    ForgetSessions(keep, &state, &missing);
    CloseProgress();
    switch (state) {
    case FORGET_DONE: {
        const uint64_t after = StorageBytes();
        Show(WithNumber(kForgetDone, before > after ? before - after : 0), MSG_OK | MSG_ICON_INFORMATION);
        return 1;
    }
    case FORGET_NOTHING: Show(u"Старых сессий нет. Удалять - нечего.", MSG_OK | MSG_ICON_INFORMATION); return 0;
    case FORGET_NO_SPACE: Show(WithNumber(kForgetNoSpace, missing), MSG_OK | MSG_ICON_ERROR); return 0;
    case FORGET_DAMAGED: Show(kForgetDamaged, MSG_OK | MSG_ICON_WARNING); return 0;
    case FORGET_NO_JOURNAL: Show(kJournalReadFailed, MSG_OK | MSG_ICON_ERROR); return 0;
    default: Show(kForgetFailed, MSG_OK | MSG_ICON_ERROR); return 0;
    }
}

int RunStorageCheck() {
    const StorageNames& names = DerivedStorageNames();
    StorageCheck check;
    std::u16string error;
    ShowProgress(kCheckCaption, 1);
    const bool read = CheckStorageFiles(names.journalPath, names.storageFilePath, &check, &error);
    CloseProgress();
    if (!read) {
        WriteLog(error.c_str(), u"CheckStorage", true);
        Show(kCheckFailed, MSG_OK | MSG_ICON_ERROR);
        return 0;
    }
    if (check.Sound()) {
        Show(WithNumber(kCheckSound, check.sessions), MSG_OK | MSG_ICON_INFORMATION);
        return 1;
    }
    // Every damage goes to the log; the message names the first few by session and name.
    std::u16string named;
    for (size_t i = 0; i < check.damages.size(); ++i) {
        const StoredDamage& d = check.damages[i];
        std::u16string name = DamagedObjectName({d.kind, d.root, d.dwOID, d.KestOID, d.named ? d.name : u"", d.what});
        WriteLog((u"session " + Decimal(d.session) + u": " + name + u": " + d.what).c_str(), u"CheckStorage", true);
        if (i >= kNamesShown) continue;
        if (name.size() > kNameChars) name = u"..." + name.substr(name.size() - (kNameChars - 3));
        named += (i == 0 ? u"" : u", ") + WithNumber(u"сессия %i - ", d.session) + name;
    }
    for (const std::u16string& problem : check.problems) WriteLog(problem.c_str(), u"CheckStorage", true);
    std::u16string text = kCheckDamaged;
    if (!named.empty()) {
        text += u"Повреждены: " + named;
        if (check.damages.size() > kNamesShown) text += WithNumber(u" и еще %i", check.damages.size() - kNamesShown);
    } else {
        text += kCheckMismatch;
    }
    Show(text + u". Подробности - в журнале операций.", MSG_OK | MSG_ICON_WARNING);
    return 0;
}

} // namespace kv
