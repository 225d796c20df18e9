// The automatic starts' notifications: their table, registration from the settings, the next daily
// start, the suspension around Kestovar's own operations and the re-arming after the daily one fired.
#include "autobackup/autorun.h"

#include "storage/settings.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace kv {

const AutoRunRow AutoRunTable[6] = {
    {DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_TIME_CHANGE, kRunAfterTimeChange, 1, 1},
    // Never registered (both masks 0), but removed like the others and still recognised when it comes.
    {DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_TZ_CHANGE, kRunAfterTzChange, 0, 0},
    {DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_OFF_AC_POWER, kRunAtAcPowerOff, 0, 1},
    {DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_WAKEUP, kRunAfterWakeup, 0, 1},
    // The daily start serves "onBattery" too: Kestovar looks at the battery when it fires.
    {DEV_CNT_TIME, DEV_NOTIFICATION_EVENT_NONE, kRunAtTime, 1, 1},
    {0, 0, nullptr, 0, 0},
};

namespace {

constexpr char16_t kOnTime[] = u"onTime";
constexpr char16_t kOnBattery[] = u"onBattery";
constexpr char16_t kWakeUpTime[] = u"WakeUpTime";
constexpr char16_t kInstDir[] = u"InstDir";
constexpr char16_t kCloseOtherProgram[] = u"CloseOther.exe";

// The raw values saved by SuspendAutoRun for ResumeAutoRun; "missing" until a suspension.
uint32_t savedOnTime = kSettingMissing;
uint32_t savedOnBattery = kSettingMissing;
uint32_t savedWakeUpTime = kSettingMissing;
bool suspendedHere = false;

uint32_t ReadSetting(const char16_t* name) { return ReadSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, name); }
void WriteSetting(const char16_t* name, uint32_t value) {
    WriteSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, name, value);
}

// The same three raw values, kept in the registry while a suspension lasts (12 bytes, little-endian),
// so that a process that dies in the middle leaves them behind for the next start to put back.
constexpr const char16_t* kSuspended = kSuspendedAutoRun;

bool ReadSuspended(uint32_t values[3]) {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, 0, DEV_KEY_ALL_ACCESS, &key) != 0) return false;
    uint8_t bytes[12] = {};
    uint32_t type = 0, size = sizeof bytes;
    const bool ok = DevRegQueryValueEx(key, kSuspended, &type, bytes, &size) == 0 && type == DEV_REG_BINARY &&
                    size == sizeof bytes;
    DevRegCloseKey(key);
    if (!ok) return false;
    for (int i = 0; i < 3; ++i)
        values[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
                    uint32_t{bytes[4 * i + 3]} << 24;
    return true;
}

void WriteSuspended(const uint32_t values[3]) {
    DevHKey key = 0;
    uint32_t disposition = 0;
    if (DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, &key, &disposition) != 0) return;
    uint8_t bytes[12];
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(values[i] >> (8 * b));
    DevRegSetValueEx(key, kSuspended, DEV_REG_BINARY, bytes, sizeof bytes);
    DevRegCloseKey(key);
}

void ForgetSuspended() {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, 0, DEV_KEY_ALL_ACCESS, &key) != 0) return;
    DevRegDeleteValue(key, kSuspended);
    DevRegCloseKey(key);
}

// Writes saved raw values back as the settings: a missing one as 0.
void WriteBack(uint32_t onTime, uint32_t onBattery, uint32_t wakeUpTime) {
    WriteSetting(kOnTime, onTime == kSettingMissing ? 0 : onTime);
    WriteSetting(kOnBattery, onBattery == kSettingMissing ? 0 : onBattery);
    WriteSetting(kWakeUpTime, wakeUpTime == kSettingMissing ? 0 : wakeUpTime);
}

bool SameText(const char16_t* a, const char16_t* b) {
    if (a == nullptr || b == nullptr) return false;
    return std::char_traits<char16_t>::length(a) == std::char_traits<char16_t>::length(b) &&
           std::char_traits<char16_t>::compare(a, b, std::char_traits<char16_t>::length(a)) == 0;
}

// A malloc'd block: aligned for the trigger at its start, and its failure is a plain null, not a throw.
struct RecordBuffer {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    RecordBuffer() = default;
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
    ~RecordBuffer() { std::free(data); }
    // Makes room for `needed` bytes, keeping a buffer that is already big enough.
    bool Reserve(uint32_t needed) {
        if (needed <= size && data != nullptr) return true;
        std::free(data);
        size = 0;
        data = static_cast<uint8_t*>(std::malloc(needed));
        if (data == nullptr) return false;
        size = needed;
        return true;
    }
    const DevNotificationTrigger* Trigger() const { return reinterpret_cast<const DevNotificationTrigger*>(data); }
};

struct HandleList {
    uint32_t* handles = nullptr;
    uint32_t count = 0;
    HandleList() = default;
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() { std::free(handles); }
};

// How often a list or a record that keeps growing under us is asked for again before the walk gives up.
constexpr int kReadAttempts = 8;

// Fetches every notification handle; a list that grew between the count and the fetch is fetched
// again at its new size. No notifications at all is an empty list; false when no list could be had.
bool ReadHandles(HandleList* list) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        uint32_t needed = 0;
        if (!DevGetUserNotificationHandles(nullptr, 0, &needed)) return false;
        list->count = 0;
        if (needed == 0) return true;
        std::free(list->handles);
        list->handles = static_cast<uint32_t*>(std::malloc(size_t{needed} * sizeof(uint32_t)));
        if (list->handles == nullptr) return false;
        uint32_t filled = 0;
        if (DevGetUserNotificationHandles(list->handles, needed, &filled)) {
            list->count = filled < needed ? filled : needed;
            return true;
        }
        if (DevGetLastError() != DEV_ERROR_INSUFFICIENT_BUFFER) return false;
    }
    return false;
}

// Reads one notification into `buffer`, growing it when the record doesn't fit, also when the record
// grew after its size was asked. Sets `*allocFailed` when a buffer couldn't be had; false when the
// record can't be read (it was cleared meanwhile, say).
bool ReadRecord(uint32_t handle, RecordBuffer* buffer, bool* allocFailed) {
    uint32_t needed = 0;
    DevGetUserNotification(handle, 0, &needed, nullptr);
    for (int attempt = 0; attempt < kReadAttempts && needed != 0; ++attempt) {
        if (!buffer->Reserve(needed)) {
            *allocFailed = true;
            return false;
        }
        if (DevGetUserNotification(handle, buffer->size, &needed, buffer->data)) return true;
        if (DevGetLastError() != DEV_ERROR_INSUFFICIENT_BUFFER) return false;
    }
    return false;
}

bool IsDailyRun(const DevNotificationTrigger* trigger) {
    return trigger->type == DEV_CNT_TIME && SameText(trigger->application, kAutoRunAgentProgram) &&
           SameText(trigger->arguments, kRunAtTime);
}

DevNotificationTrigger RowTrigger(const AutoRunRow& row) {
    DevNotificationTrigger trigger{};
    trigger.type = row.triggerKind;
    trigger.event = row.eventCode;
    trigger.application = kAutoRunAgentProgram;
    trigger.arguments = row.arguments;
    return trigger;
}

// "WakeUpTime" holds the hour in its low 16 bits and the minute in its high 16 bits.
int NextRunFromWakeUpTime(uint32_t wakeUpTime, DevSystemTime* start) {
    wakeUpTime &= ~kSettingMissing;
    return NextDailyRunTime(wakeUpTime & 0xFFFF, wakeUpTime >> 16, start);
}

} // namespace

int RemoveAutoRun() {
    HandleList list;
    if (!ReadHandles(&list)) return 0;
    RecordBuffer buffer;
    int result = 1;
    for (uint32_t i = 0; i < list.count; ++i) {
        bool allocFailed = false;
        if (!ReadRecord(list.handles[i], &buffer, &allocFailed)) {
            if (allocFailed) return 0;
            continue;
        }
        const DevNotificationTrigger* trigger = buffer.Trigger();
        for (const AutoRunRow* row = AutoRunTable; row->triggerKind != 0; ++row) {
            if (row->triggerKind == trigger->type && SameText(row->arguments, trigger->arguments)) {
                if (!DevClearUserNotification(list.handles[i])) result = 0;
                break;
            }
        }
    }
    return result;
}

uint32_t FindAutoRunNotification(const DevNotificationTrigger* wanted) {
    if (wanted == nullptr || wanted->application == nullptr || wanted->arguments == nullptr) return 0;
    HandleList list;
    if (!ReadHandles(&list) || list.count == 0) return 0;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < list.count; ++i) {
        uint32_t size = 0;
        DevGetUserNotification(list.handles[i], 0, &size, nullptr);
        if (size > largest) largest = size;
    }
    RecordBuffer buffer;
    if (largest == 0 || !buffer.Reserve(largest)) return 0;
    for (uint32_t i = 0; i < list.count; ++i) {
        bool allocFailed = false;
        if (!ReadRecord(list.handles[i], &buffer, &allocFailed)) {
            if (allocFailed) return 0;
            continue;
        }
        const DevNotificationTrigger* trigger = buffer.Trigger();
        if (trigger->type == wanted->type && trigger->event == wanted->event &&
            SameText(trigger->application, wanted->application) && SameText(trigger->arguments, wanted->arguments))
            return list.handles[i];
    }
    return 0;
}

int NextDailyRunTime(uint32_t hour, uint32_t minute, DevSystemTime* start) {
    // A stored time outside the clock's range would make a notification that can never fire.
    if (start == nullptr || hour > 23 || minute > 59) return 0;
    DevSystemTime now{};
    DevGetLocalTime(&now);
    now.second = 0;
    if (now.hour > hour || (now.hour == hour && now.minute >= minute)) {
        uint64_t ticks = 0;
        if (!DevSystemTimeToFileTime(&now, &ticks)) return 0;
        constexpr uint64_t kTicksPerSecond = 10'000'000;
        ticks = (ticks / kTicksPerSecond + 86400) * kTicksPerSecond;
        if (!DevFileTimeToSystemTime(ticks, &now)) return 0;
    }
    now.hour = static_cast<uint16_t>(hour);
    now.minute = static_cast<uint16_t>(minute);
    *start = now;
    return 1;
}

void RegisterAutoRun() {
    const uint32_t onTime = ReadSetting(kOnTime) & ~kSettingMissing;
    const uint32_t onBattery = ReadSetting(kOnBattery) & ~kSettingMissing;
    const uint32_t wakeUpTime = ReadSetting(kWakeUpTime) & ~kSettingMissing;
    if (onTime == 0 && onBattery == 0) return;
    for (const AutoRunRow* row = AutoRunTable; row->triggerKind != 0; ++row) {
        if ((row->onTimeMask & onTime) == 0 && (row->onBatteryMask & onBattery) == 0) continue;
        DevNotificationTrigger trigger = RowTrigger(*row);
        if (row->triggerKind == DEV_CNT_TIME && !NextRunFromWakeUpTime(wakeUpTime, &trigger.startTime)) continue;
        // A failed set changes nothing; the next row follows.
        DevSetUserNotification(FindAutoRunNotification(&trigger), &trigger);
    }
}

void RearmDailyRun() {
    uint32_t found = 0;
    {
        HandleList list;
        if (!ReadHandles(&list)) return;
        RecordBuffer buffer;
        for (uint32_t i = 0; i < list.count && found == 0; ++i) {
            bool allocFailed = false;
            if (ReadRecord(list.handles[i], &buffer, &allocFailed) && IsDailyRun(buffer.Trigger()))
                found = list.handles[i];
        }
    }
    if (found != 0) {
        // Re-read the record: it is set again with its own trigger, only the start time moves on,
        // computed from its own hour and minute.
        RecordBuffer buffer;
        bool allocFailed = false;
        if (!ReadRecord(found, &buffer, &allocFailed)) return;
        DevNotificationTrigger trigger = *buffer.Trigger();
        DevSystemTime start{};
        if (!NextDailyRunTime(trigger.startTime.hour, trigger.startTime.minute, &start)) return;
        trigger.startTime = start;
        DevSetUserNotification(found, &trigger);
        return;
    }
    const uint32_t onTime = ReadSetting(kOnTime);
    const uint32_t wakeUpTime = ReadSetting(kWakeUpTime);
    if (onTime == kSettingMissing || wakeUpTime == kSettingMissing) return;
    const AutoRunRow* daily = AutoRunTable;
    while (daily->triggerKind != DEV_CNT_TIME) ++daily;
    DevNotificationTrigger trigger = RowTrigger(*daily);
    if (!NextRunFromWakeUpTime(wakeUpTime, &trigger.startTime)) return;
    DevSetUserNotification(0, &trigger);
}

int SuspendAutoRun() {
    // Other programs are asked to close before the device is backed up or restored; Kestovar doesn't
    // wait for that and goes on whatever happens.
    std::u16string path;
    if (ReadSettingString(kInstDir, &path)) {
        path += u'\\';
        path += kCloseOtherProgram;
        DevProcessInfo info{};
        if (path.size() < DEV_MAX_PATH && DevCreateProcess(path.c_str(), u"", &info))
            DevCloseHandle(info.process);
    }
    // A suspension a dead process left behind holds the settings as they were; the ones in place now
    // are its zeros.
    uint32_t kept[3];
    if (ReadSuspended(kept)) {
        savedOnTime = kept[0];
        savedOnBattery = kept[1];
        savedWakeUpTime = kept[2];
    } else {
        savedOnTime = ReadSetting(kOnTime);
        savedOnBattery = ReadSetting(kOnBattery);
        savedWakeUpTime = ReadSetting(kWakeUpTime);
        const uint32_t values[3] = {savedOnTime, savedOnBattery, savedWakeUpTime};
        WriteSuspended(values);
    }
    suspendedHere = true;
    WriteSetting(kOnTime, 0);
    WriteSetting(kOnBattery, 0);
    WriteSetting(kWakeUpTime, 0);
    return RemoveAutoRun();
}

void ResumeAutoRun() {
    WriteBack(savedOnTime, savedOnBattery, savedWakeUpTime);
    if (suspendedHere) ForgetSuspended();
    suspendedHere = false;
    RegisterAutoRun();
}

bool ResumeAbandonedAutoRun() {
    uint32_t kept[3];
    if (!ReadSuspended(kept)) return false;
    WriteBack(kept[0], kept[1], kept[2]);
    ForgetSuspended();
    RegisterAutoRun();
    return true;
}

void RefreshAutoRun() {
    RemoveAutoRun();
    RegisterAutoRun();
}

} // namespace kv
