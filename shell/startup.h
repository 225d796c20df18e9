// What a start of Kestovar is asked to do, and the two automatic modes that run one operation and
// end. Portable: the Win32 program entry adds the heap, the mutex, the lookups of a running instance
// and the prompt around these.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// Command lines the program recognises (compared exactly, whole string).
inline constexpr char16_t kAutoBackupTime[] = u"AutoBackup: Time";
inline constexpr char16_t kAutoBackupBatteryLow[] = u"AutoBackup: Battery Low";
inline constexpr char16_t kAutoBackupExternal[] = u"AutoBackup: External";
inline constexpr char16_t kAutoRestoreLastState[] = u"AutoRestore: Last State";

enum RunRequest : int {
    CommandText = 0,      // any other non-empty command line
    ScheduledBackup = 1,  // the daily automatic backup
    LowBatteryBackup = 2, // the low-battery automatic backup
    Quit = 3,             // nothing to do
    NoCommand = 4,        // no command line
};

RunRequest ClassifyCommandLine(const char16_t* commandLine);

// 0 when the power status can't be read, 2 when the battery counts as low (above 5 % and below 30 %,
// on battery), 1 otherwise.
int CheckBatteryLow();

// Whether the hour of "WakeUpTime" (its low 16 bits) differs from the device's local hour.
bool IsOtherHour(uint32_t wakeUpTime);

bool IsAutoBackupCommand(const std::u16string& commandText);

// Frees the lists of the storage work and the current storage header.
void ReleaseAll();

// Exit codes of a start with an automatic command, so that a program that asked for a backup or a
// restore on the command line learns what became of it. A notification's start that ends on purpose
// without a backup (another one is under way, the prompt was declined, another hour) ends with
// kExitDone, as the notifications have always had it.
enum : int {
    kExitDone = 0,    // done, or nothing to do
    kExitFailed = 1,  // it ran and failed (or the storage can't be opened, or is damaged)
    kExitRefused = 2, // it didn't run: another Kestovar holds the storage or is busy
};

// The automatic modes. Each returns the program's exit code, or kStartInteractive when the start is to
// go on as an interactive one (the automatic backup when no storage folder can be had).
inline constexpr int kStartInteractive = -1;
int RunAutomaticBackup(const std::u16string& commandText);
int RunAutomaticRestore();

} // namespace kv
