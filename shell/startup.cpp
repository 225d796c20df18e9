// The start-up decisions: what a command line asks for, the battery and hour checks, and the two
// automatic modes.
#include "shell/startup.h"

#include <kv/platform.h>

#include <cstring>

#include "autobackup/autorun.h"
#include "engine/engine.h"
#include "scan/difference.h"
#include "scan/sessions.h"
#include "shell/run_procedures.h"
#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

constexpr char16_t kLoadingCaption[] = u"Загрузка дерева";
constexpr uint32_t kBatteryRetryMs = 3000;
// Together with the pause above, at most 5 * 3 = 15 seconds of waiting for a known battery state.
constexpr int kBatteryRetries = 5;

bool Is(const char16_t* text, const char16_t* command) { return std::u16string_view(text) == command; }

// Opens the storage at the journal path; the result code of the failure goes to `*code`.
bool OpenCurrentStorage(int* code) {
    *code = 0;
    // The names must have been derived before: both automatic modes call DeriveStorageNames first.
    return OpenStorage(DerivedStorageNames().journalPath, code) != 0;
}

} // namespace

RunRequest ClassifyCommandLine(const char16_t* commandLine) {
    if (commandLine == nullptr || commandLine[0] == 0) return NoCommand;
    if (Is(commandLine, kRunAfterTimeChange) || Is(commandLine, kRunAfterTzChange)) {
        RearmDailyRun();
        return Quit;
    }
    if (Is(commandLine, kRunAtTime)) {
        // Before the checks, so that the next daily run is set even when this start ends without a
        // backup.
        RearmDailyRun();
        const uint32_t wakeUpTime = ReadSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"WakeUpTime");
        // A missing time skips the hour check instead of ending the start.
        if (wakeUpTime != kSettingMissing && IsOtherHour(wakeUpTime)) return Quit;
        const uint32_t onTime = ReadSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"onTime");
        if (onTime != kSettingMissing && onTime != 0) return ScheduledBackup;
    } else if (!Is(commandLine, kRunAtAcPowerOff) && !Is(commandLine, kRunAfterWakeup)) {
        return CommandText;
    }
    // Reached after a power-off or wake-up start, and by the daily one when "onTime" is off or
    // missing: a low battery can still call for a backup then.
    return CheckBatteryLow() == 2 ? LowBatteryBackup : Quit;
}

int CheckBatteryLow() {
    DevPowerStatus status{};
    if (!DevGetSystemPowerStatusEx(&status, true)) return 0;
    if (status.acLineStatus == DEV_AC_ONLINE) return 1;
    // Started by a wake-up or by the external power going, the battery may not be measured yet: its
    // flag reads unknown for a while, and a decision on it would be a guess. Wait for a reading.
    for (int i = 0; i < kBatteryRetries && status.batteryFlag == DEV_BATTERY_UNKNOWN; ++i) {
        DevSleep(kBatteryRetryMs);
        if (!DevGetSystemPowerStatusEx(&status, false)) return 0;
    }
    if (status.batteryFlag & DEV_BATTERY_HIGH) return 1;
    // Both bounds are exclusive: 6 and 29 percent count as low, 5 and 30 don't.
    return status.batteryLifePercent > 5 && status.batteryLifePercent < 30 ? 2 : 1;
}

bool IsOtherHour(uint32_t wakeUpTime) {
    DevSystemTime now{};
    DevGetLocalTime(&now);
    // The minutes play no part: a time of 21:30 matches from 21:00 to 21:59.
    return (wakeUpTime & 0xFFFF) != now.hour;
}

bool IsAutoBackupCommand(const std::u16string& commandText) {
    return commandText == kAutoBackupTime || commandText == kAutoBackupBatteryLow ||
           commandText == kAutoBackupExternal;
}

void ReleaseAll() {
    FreeScanLists();
    DropCurrentStorageHeader();
}

int RunAutomaticBackup(const std::u16string& commandText) {
    std::u16string path;
    if (!GetStoragePath(&path)) return kStartInteractive;
    if (!DeriveStorageNames()) return kExitFailed;
    int code = 0;
    if (!OpenCurrentStorage(&code)) {
        if (code != OPEN_NO_STORAGE) return kExitFailed;
        CreateEmptyStorage();
        if (!OpenCurrentStorage(&code)) return kExitFailed;
    }
    if (!LoadJournalWithFeedback(kLoadingCaption, false)) {
        ReleaseAll();
        return kExitFailed;
    }
    int state = STATE_NONE;
    RunBackup(NextSessionNumber(), commandText.c_str(), true, &state);
    ReleaseAll();
    return state == STATE_DONE || state == STATE_NOTHING ? kExitDone : kExitFailed;
}

int RunAutomaticRestore() {
    std::u16string path;
    GetStoragePath(&path);
    if (!DeriveStorageNames()) return kExitFailed;
    int code = 0;
    if (!OpenCurrentStorage(&code)) return kExitFailed;
    if (!LoadJournalWithFeedback(kLoadingCaption, false)) {
        ReleaseAll();
        return kExitFailed;
    }
    int result = 1;
    // A storage whose journal lists no session may still be a damaged one: the restore then says so.
    const uint16_t last = LastSessionNumber();
    if (last != 0 || StorageDamaged() || StorageUnlistedTail().Unfit()) result = RunRestoreAndReport(last);
    ReleaseAll();
    return result ? kExitDone : kExitFailed;
}

} // namespace kv
