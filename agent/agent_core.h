// The agent's work without its window: which notifications are its own, whether the card that holds
// Kestovar is in, starting Kestovar from it, keeping the daily start alive without it, and taking a
// command line another agent forwards. Portable; the program around it (agent_main.cpp) adds the
// window, the notification-area icon, the menu and the message boxes.
#pragma once

#include <kv/platform.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::agent {

inline constexpr char16_t kAgentWindowClass[] = u"KestAgentClass";
inline constexpr char16_t kAgentWindowTitle[] = u"KestAgent";
inline constexpr char16_t kAgentMutex[] = u"KestAgentMutexObject";
inline constexpr char16_t kAgentProgram[] = u"norvane_kestovar_agent.exe";
inline constexpr char16_t kMainProgram[] = u"Kestovar.exe";
inline constexpr char16_t kDeviceChangeArguments[] = u"AgentInternalRunDeviceChange";
inline constexpr char16_t kCardDevice[] = u"DSK1:";
inline constexpr uint32_t kCopyDataTag = 0x00E5D1A1;
inline constexpr uint32_t kRunCommandMessage = 0x8066;
inline constexpr uint32_t kTrayMessage = 0x8068;
inline constexpr uint32_t kTrayIconId = 102;
inline constexpr uint32_t kIconResource = 101;
// A forwarded command line is at most a command line's length with its terminator.
inline constexpr size_t kMaxForwardedBytes = 32768 * 2;

enum class Sort { Daily, DailyAnnounce, AnyButDeviceChange, DeviceChange };

// The first of the device's notifications whose application is exactly the agent's and that fits the
// sort, or 0. DailyAnnounce finds what Daily finds; the caller then shows ScheduleText for it.
uint32_t FindAgentNotification(Sort sort);

// Registers the agent's own device-change notification (a new one). Non-zero on success.
uint32_t RegisterDeviceChangeNotification();

// The schedule message for a daily notification: the text, or false when nothing is to be shown
// ("onTime" 0, the notification unreadable, a formatting that gives nothing).
bool ScheduleText(uint32_t handle, std::u16string* text);

// "InstDir": false when it can't be read or is longer than 259 characters.
bool ReadInstallFolder(std::u16string* folder);

// Whether the card named by the first component of the install folder is inserted (the name
// compared exactly, case included). An empty folder never matches.
bool IsProgramCardPresent(const std::u16string& installFolder);

// Wakes the card ("DSK1:" kept powered), waits up to five seconds for it and starts Kestovar from the
// install folder with `commandLine`, without waiting for it. True when Kestovar started.
bool StartMainProgram(const std::u16string& commandLine);

// Moves the daily notification to its next day, or creates it from "WakeUpTime" when there is none
// and "onTime" is set; used when Kestovar can't be reached.
void RearmDaily();

// What a stored command line made the agent do.
enum class RunResult {
    DeviceChange, // a device-change start: nothing is started
    Started,      // Kestovar started
    StartFailed,  // the card is there but Kestovar didn't start: the caller tells the user
    Rearmed,      // the card is missing: the daily start moved on
    Dropped,      // the card is missing and the line needs nothing
};
RunResult RunCommand(const std::u16string& commandLine);

// A data-copy message from another program. False (answer 0, nothing changes) unless it carries
// the agent's tag and a whole command line: an even number of bytes, at most kMaxForwardedBytes, with
// a terminator among them. The line is what comes before the terminator.
bool TakeForwardedCommandLine(uint64_t tag, const void* data, size_t bytes, std::u16string* line);

} // namespace kv::agent
