// The prompt before a scheduled or low-battery automatic backup: dialog 132 with a 20-second
// countdown. Win32 only; the program links the resource script that holds the dialog.
#pragma once

namespace kv {

enum : int { AUTOBACKUP_REASON_SCHEDULE = 1, AUTOBACKUP_REASON_BATTERY_LOW = 2 };

// Shows the prompt with no owner and returns 1 when the backup is to run (OK, the countdown ran out,
// the dialog was closed, or its timer couldn't be started) and 2 on Cancel. `reason` 2 announces a low
// battery; any other reason, the schedule.
int ShowAutoBackupPrompt(int reason);

// The countdown timer's identifier and the seconds it counts down from.
inline constexpr unsigned kAutoBackupPromptTimerId = 0xA038;
inline constexpr int kAutoBackupPromptSeconds = 20;

} // namespace kv
