// The agent's work without its window: its notifications, the card, starting Kestovar, the daily
// start kept alive and the forwarded command lines.
#include "agent/agent_core.h"

#include "autobackup/autorun.h"
#include "storage/settings.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <kv/notification_list.h>

namespace kv::agent {

namespace {

// Decides what a command line leads to, and reads the agent's notifications, settings and card for
// that decision. RunCommand is the centre: it checks the install folder and its card, then goes on
// to StartMainProgram or RearmDaily. FindAgentNotification supplies handles, and ReadRecord turns
// a handle into a trigger whose strings live inside the record. Nothing is cached between calls,
// so each function sees the device as it is at that moment.
constexpr char16_t kOnTime[] = u"onTime";
constexpr char16_t kWakeUpTime[] = u"WakeUpTime";
constexpr char16_t kInstDir[] = u"InstDir";
constexpr uint32_t kTimeNoSeconds = 2; // the time-format flag
constexpr uint32_t kLongDate = 2;      // the date-format flag

// A setting as a flag or a time: one that can't be read counts as 0.
uint32_t Setting(const char16_t* name) {
    // Callers can't tell a missing value from a stored 0: a missing "onTime" reads as off, a
    // missing "WakeUpTime" as 0:00.
    const uint32_t value = ReadSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, name);
    return value == kSettingMissing ? 0 : value;
}

// One notification's record, read with its size asked first: the trigger at its start, its strings
// pointing into the rest. Kept in 8-byte words, so the trigger is aligned; moving the record keeps
// its storage, and so the strings. Empty when it can't be read.
struct Record {
    std::vector<uint64_t> words;
    bool Empty() const { return words.empty(); }
    // Call only when Empty() is false. The reference and the strings behind it are good only while
    // this record's storage lives.
    const DevNotificationTrigger& Trigger() const { return *reinterpret_cast<const DevNotificationTrigger*>(words.data()); }
};

Record ReadRecord(uint32_t handle) {
    Record record;
    ReadNotification(handle, &record.words);
    return record;
}

// Null matches nothing, not even another null, so a trigger without an application is never taken
// for the agent's.
bool SameText(const char16_t* a, const char16_t* b) {
    return a != nullptr && b != nullptr && std::u16string_view(a) == std::u16string_view(b);
}

// The daily sorts look at the type alone, the other two at the event alone. A time trigger with no
// event therefore fits both Daily and AnyButDeviceChange.
bool Fits(const DevNotificationTrigger& t, Sort sort) {
    switch (sort) {
    case Sort::Daily:
    case Sort::DailyAnnounce: return t.type == DEV_CNT_TIME;
    case Sort::AnyButDeviceChange: return t.event != DEV_NOTIFICATION_EVENT_DEVICE_CHANGE;
    case Sort::DeviceChange: return t.event == DEV_NOTIFICATION_EVENT_DEVICE_CHANGE;
    }
    return false;
}

} // namespace

uint32_t FindAgentNotification(Sort sort) {
    for (uint32_t handle : ReadNotificationHandles()) {
        const Record record = ReadRecord(handle);
        if (record.Empty()) continue;
        if (SameText(record.Trigger().application, kAgentProgram) && Fits(record.Trigger(), sort)) return handle;
    }
    return 0;
}

// Doesn't look for an existing one. The window procedure calls it only after
// FindAgentNotification(Sort::DeviceChange) has returned 0, which avoids duplicates.
uint32_t RegisterDeviceChangeNotification() {
    DevNotificationTrigger trigger{};
    trigger.type = DEV_CNT_EVENT;
    trigger.event = DEV_NOTIFICATION_EVENT_DEVICE_CHANGE;
    trigger.application = kAgentProgram;
    trigger.arguments = kDeviceChangeArguments;
    return DevSetUserNotification(0, &trigger);
}

bool ScheduleText(uint32_t handle, std::u16string* text) {
    // Handle 0 is FindAgentNotification's "none", so its result can be passed in unchecked.
    if (handle == 0 || Setting(kOnTime) == 0) return false;
    const Record record = ReadRecord(handle);
    if (record.Empty()) return false;
    const DevSystemTime start = record.Trigger().startTime;
    char16_t time[64] = {}, date[128] = {};
    const uint32_t lcid = DevGetUserDefaultLCID();
    // A result of 1 counts as nothing too: it would be the terminator alone.
    if (DevGetTimeFormat(lcid, kTimeNoSeconds, &start, nullptr, time, 64) <= 1) return false;
    if (DevGetDateFormat(lcid, kLongDate, &start, nullptr, date, 128) <= 1) return false;
    *text = std::u16string(u"Резервное копирование\r\nбудет выполнено в:\r\n") + time + u"\r\n" + date;
    return true;
}

bool ReadInstallFolder(std::u16string* folder) {
    std::u16string value;
    // A longer value doesn't fit the folder's buffer: cut, it would name another folder.
    if (!ReadSettingString(kInstDir, &value) || value.size() > DEV_MAX_PATH - 1) return false;
    *folder = value;
    return true;
}

bool IsProgramCardPresent(const std::u16string& installFolder) {
    std::u16string_view rest(installFolder);
    if (!rest.empty() && rest[0] == u'\\') rest.remove_prefix(1);
    // "\Storage Card\Kestovar" has lost its first backslash by now; the next one is at 12, which
    // leaves "Storage Card". Without a further backslash, find gives npos and the whole rest is
    // the name.
    const std::u16string component(rest.substr(0, rest.find(u'\\')));
    if (component.empty()) return false;
    DevFindData card{};
    const DevHandle find = DevFindFirstFlashCard(&card);
    if (find == DEV_INVALID_HANDLE) return false;
    bool present = false;
    // The first find has already filled the card, so it is compared before another is asked for.
    // The search ends at the first match.
    do present = component == card.name;
    while (!present && DevFindNextFlashCard(find, &card));
    DevCloseHandle(find);
    return present;
}

bool StartMainProgram(const std::u16string& commandLine) {
    std::u16string folder;
    if (!ReadInstallFolder(&folder)) return false;
    // The card may still be powered down: keep it up while Kestovar starts from it.
    const DevHandle power = DevSetPowerRequirement(kCardDevice, 1, 1, nullptr, 0);
    bool present = false;
    // Checks before it sleeps, so a card already in costs no wait. A missing one costs five checks
    // and five seconds.
    for (int i = 0; i < 5 && !(present = IsProgramCardPresent(folder)); ++i) DevSleep(1000);
    const bool started =
        present && DevCreateProcess((folder + u"\\" + kMainProgram).c_str(), commandLine.c_str(), nullptr);
    // Released after the start attempt, whether or not it worked; the card has to stay up until
    // then.
    if (power != 0 && power != DEV_INVALID_HANDLE) DevReleasePowerRequirement(power);
    return started;
}

void RearmDaily() {
    // An existing daily notification is moved whatever "onTime" says. The setting counts only when
    // one has to be created.
    if (const uint32_t handle = FindAgentNotification(Sort::Daily)) {
        const Record record = ReadRecord(handle);
        if (record.Empty()) return;
        DevNotificationTrigger trigger = record.Trigger(); // its strings still point into the record
        DevSystemTime next{};
        if (!NextDailyRunTime(trigger.startTime.hour, trigger.startTime.minute, &next)) return;
        trigger.startTime = next;
        // Passing the handle changes this notification in place, where 0 would add a second one.
        // The record must still be alive here, as the trigger's strings point into it.
        DevSetUserNotification(handle, &trigger);
        return;
    }
    if (Setting(kOnTime) == 0) return;
    // The low 16 bits are the hour, the bits above them the minute; the top bit is masked off so
    // that it can't end up in the minute. 5 | 45 << 16 gives 5:45.
    const uint32_t wakeUp = Setting(kWakeUpTime) & 0x7FFFFFFF;
    DevNotificationTrigger trigger{};
    trigger.type = DEV_CNT_TIME;
    trigger.event = DEV_NOTIFICATION_EVENT_NONE;
    trigger.application = kAgentProgram;
    trigger.arguments = kRunAtTime;
    if (!NextDailyRunTime(wakeUp & 0xFFFF, wakeUp >> 16, &trigger.startTime)) return;
    DevSetUserNotification(0, &trigger);
}

RunResult RunCommand(const std::u16string& commandLine) {
    // Matched anywhere in the line, so text after it does no harm. It comes first, so such a line
    // never touches the card or the daily start.
    if (commandLine.find(kDeviceChangeArguments) != std::u16string::npos) return RunResult::DeviceChange;
    std::u16string folder;
    // An unreadable folder is treated like a missing card. Once the card is seen, a failed start
    // is reported and the daily start isn't moved.
    if (ReadInstallFolder(&folder) && IsProgramCardPresent(folder))
        return StartMainProgram(commandLine) ? RunResult::Started : RunResult::StartFailed;
    // These must match the whole line; one with anything added is dropped.
    if (commandLine == kRunAfterTzChange || commandLine == kRunAfterTimeChange || commandLine == kRunAtTime) {
        RearmDaily();
        return RunResult::Rearmed;
    }
    return RunResult::Dropped;
}

bool TakeForwardedCommandLine(uint64_t tag, const void* data, size_t bytes, std::u16string* line) {
    // Two bytes are the least that can pass: a lone terminator, giving an empty line.
    if (tag != kCopyDataTag || data == nullptr || bytes < 2 || bytes % 2 != 0 || bytes > kMaxForwardedBytes)
        return false;
    const size_t units = bytes / 2;
    std::u16string text(units, u'\0');
    // Copied bytewise, so the sender's block needn't be aligned for char16_t.
    std::memcpy(text.data(), data, bytes);
    // Searches only the copied units, so a missing terminator can't lead past the block. On
    // refusal *line stays as it was.
    const size_t end = text.find(u'\0');
    if (end == std::u16string::npos) return false;
    text.resize(end);
    *line = std::move(text);
    return true;
}

} // namespace kv::agent
