// The notifications that start automatic backups: their table, registration from the settings,
// removal, the next daily start, suspension around Kestovar's own backups and restores, and the
// re-arming of the daily notification after it fired. Portable; reaches the device through kv_platform.
// Compiled into Kestovar and into its agent.
#pragma once

#include <kv/platform.h>

#include <cstdint>

namespace kv {

// The program every notification of the table starts, by bare file name (it lives in \Windows).
inline constexpr char16_t kAutoRunAgentProgram[] = u"norvane_kestovar_agent.exe";

// Argument strings of the table's rows: the agent passes them on to Kestovar as its command line.
inline constexpr char16_t kRunAfterTimeChange[] = u"KestoVarRunAfterTimeChange";
inline constexpr char16_t kRunAfterTzChange[] = u"KestoVarRunAfterTzChange";
inline constexpr char16_t kRunAtAcPowerOff[] = u"KestoVarRunAtAcPowerOff";
inline constexpr char16_t kRunAfterWakeup[] = u"KestoVarRunAfterWakeup";
inline constexpr char16_t kRunAtTime[] = u"KestoVarRunAtTime";

struct AutoRunRow {
    uint32_t triggerKind; // DEV_CNT_EVENT or DEV_CNT_TIME; 0 closes the table
    uint32_t eventCode;
    const char16_t* arguments;
    uint32_t onTimeMask;
    uint32_t onBatteryMask;
};

// Five rows in registration (and removal-matching) order, closed by a row of kind 0.
extern const AutoRunRow AutoRunTable[6];

// Clears every notification of the device that matches a row of the table (kind and arguments,
// whatever the application). Non-zero on success; 0 when a buffer couldn't be had or a clear failed.
int RemoveAutoRun();

// Registers, or replaces, the notifications that "onTime" and "onBattery" call for.
void RegisterAutoRun();

// The handle of the first notification whose kind, event code, application and arguments equal the
// trigger's, or 0.
uint32_t FindAutoRunNotification(const DevNotificationTrigger* trigger);

// The next local occurrence of hour:minute: today when it is still ahead, else tomorrow (a time equal
// to the current hour and minute is tomorrow). Non-zero on success.
int NextDailyRunTime(uint32_t hour, uint32_t minute, DevSystemTime* start);

// Moves the daily notification on to its next occurrence, or creates it from "WakeUpTime" when there
// is none and the settings exist.
void RearmDailyRun();

// Brackets one of Kestovar's own backups or restores: starts "CloseOther.exe" from the install folder,
// saves "onTime", "onBattery" and "WakeUpTime" and sets them to 0, and removes the table's
// notifications (the result of RemoveAutoRun). ResumeAutoRun writes the saved values back (0 for a
// missing one, also when no suspension came first) and registers again.
// While a suspension lasts, the saved values are also kept in the registry ("SuspendedAutoRun"), so a
// process that dies in between leaves them behind: a later suspension takes them as the settings to
// put back, and ResumeAbandonedAutoRun puts them back at once.
int SuspendAutoRun();
void ResumeAutoRun();

// Puts back the automatic starts a process that died between SuspendAutoRun and ResumeAutoRun left
// off: writes the kept settings back and registers again. True when there was such a suspension.
// Kestovar and its agent call it when they start and no other Kestovar is at work (one that is would
// put them back itself; calling it then only lets the notifications come back a little early).
bool ResumeAbandonedAutoRun();

// After the automatic-backup settings changed: RemoveAutoRun, then RegisterAutoRun.
void RefreshAutoRun();

} // namespace kv
