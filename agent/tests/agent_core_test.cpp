// The agent's work on a device: its notifications, the card, what a command line makes it do, and the
// checks of a forwarded command line.
#include "agent/agent_core.h"

#include "autobackup/autorun.h"
#include "platform/tests/fixture.h"
#include "platform/tests/notification_race.h"
#include "storage/settings.h"

#include <cstdio>
#include <vector>

using namespace kv;
using namespace kv::agent;

namespace {

// Drives the agent's functions against a device whose settings, clock and card each test controls.
// SetUp gives every test the same start: an install folder on "Storage Card" and a clock standing
// still, so the next daily run is a fixed date. Tests then register notifications through Notify,
// call the agent, and read back through Start what became of the trigger.
class Agent : public kvtest::BareDeviceTest {
protected:
    void SetUp() override {
        BareDeviceTest::SetUp();
        SetString(u"InstDir", u"\\Storage Card\\Kestovar");
        // Noon on the 10th: the early-morning daily times used below have passed for that day, so
        // a rearmed start falls on the 11th.
        DevSystemTime now{2026, 3, 0, 10, 12, 0, 0, 0};
        ASSERT_TRUE(DevAdminSetClock(DevClockMode::Fixed, 0, &now));
    }
    void SetString(const char16_t* name, const std::u16string& value) {
        DevHKey key = 0;
        uint32_t disposition = 0;
        ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, &key, &disposition), 0);
        // The size is in bytes and includes the terminator: the 22 characters of the default
        // folder give (22 + 1) * 2 = 46.
        ASSERT_EQ(DevRegSetValueEx(key, name, DEV_REG_SZ, reinterpret_cast<const uint8_t*>(value.c_str()),
                                   static_cast<uint32_t>((value.size() + 1) * 2)),
                  0);
        DevRegCloseKey(key);
    }
    // Returns the new notification's handle, which the tests compare with what the agent finds.
    // Event triggers get a start time too, but Fits looks only at type and event.
    uint32_t Notify(uint32_t type, uint32_t event, const char16_t* application, const char16_t* arguments,
                    uint16_t hour = 0, uint16_t minute = 0) {
        DevNotificationTrigger t{};
        t.type = type;
        t.event = event;
        t.application = application;
        t.arguments = arguments;
        t.startTime = DevSystemTime{2026, 3, 0, 10, hour, minute, 0, 0};
        return DevSetUserNotification(0, &t);
    }
    // The start of a notification as "day hh:mm".
    std::string Start(uint32_t handle) {
        // 8-byte words keep the trigger aligned for the cast below; 64 of them are the 512 bytes
        // passed as the buffer size.
        std::vector<uint64_t> words(64);
        uint32_t needed = 0;
        if (!DevGetUserNotification(handle, 512, &needed, reinterpret_cast<uint8_t*>(words.data()))) return "none";
        const auto* t = reinterpret_cast<const DevNotificationTrigger*>(words.data());
        char text[32];
        std::snprintf(text, sizeof text, "%u %02u:%02u", t->startTime.day, t->startTime.hour, t->startTime.minute);
        return text;
    }
};

TEST_F(Agent, FindsItsOwnNotificationsBySort) {
    Notify(DEV_CNT_TIME, 0, u"other.exe", kRunAtTime);
    Notify(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_DEVICE_CHANGE, u"\\Windows\\norvane_kestovar_agent.exe",
           kDeviceChangeArguments); // not exactly the agent's application
    const uint32_t deviceChange =
        Notify(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_DEVICE_CHANGE, kAgentProgram, kDeviceChangeArguments);
    // Only the device-change notification is the agent's so far; the other program's time trigger
    // must not count as a daily start.
    EXPECT_EQ(FindAgentNotification(Sort::AnyButDeviceChange), 0u);
    EXPECT_EQ(FindAgentNotification(Sort::Daily), 0u);
    const uint32_t power = Notify(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_OFF_AC_POWER, kAgentProgram, kRunAtAcPowerOff);
    const uint32_t daily = Notify(DEV_CNT_TIME, 0, kAgentProgram, kRunAtTime, 2, 30);
    // Two notifications fit AnyButDeviceChange, the power one and the daily one; the first in the
    // list wins. Daily skips the power one because its type is an event.
    struct Case {
        Sort sort;
        uint32_t handle;
    } cases[] = {{Sort::Daily, daily},
                 {Sort::DailyAnnounce, daily},
                 {Sort::AnyButDeviceChange, power},
                 {Sort::DeviceChange, deviceChange}};
    for (const Case& c : cases) EXPECT_EQ(FindAgentNotification(c.sort), c.handle);
}

// A read that gave up when the size changed would make the daily start look absent, and RearmDaily
// could then create a second one.
TEST_F(Agent, FindsItsNotificationWhenTheStoreChangesMeanwhile) {
    const uint32_t daily = Notify(DEV_CNT_TIME, 0, kAgentProgram, kRunAtTime, 2, 30);
    kvtest::GrowListBeforeNextFetch(2);
    EXPECT_EQ(FindAgentNotification(Sort::Daily), daily);
    kvtest::GrowRecordBeforeNextFetch(true); // its record is now longer than the size just asked
    // A second match at 3:00: if the first record were skipped as unreadable, the search would
    // return this handle and the comparison would fail.
    Notify(DEV_CNT_TIME, 0, kAgentProgram, kRunAtTime, 3, 0);
    EXPECT_EQ(FindAgentNotification(Sort::Daily), daily);
}

TEST_F(Agent, CardCountsWhenItsNameIsTheFolderExactly) {
    struct Case {
        std::u16string folder;
        bool present;
    } cases[] = {{u"\\Storage Card\\Kestovar", true},
                 {u"\\Storage Card", true},
                 {u"Storage Card\\Kestovar", true},
                 {u"\\storage card\\Kestovar", false},
                 {u"\\Storage\\Kestovar", false},
                 {u"\\", false},
                 {u"", false}};
    for (const Case& c : cases) EXPECT_EQ(IsProgramCardPresent(c.folder), c.present) << std::string(c.folder.begin(), c.folder.end());
    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", false));
    EXPECT_FALSE(IsProgramCardPresent(u"\\Storage Card\\Kestovar"));
}

// Without the card: the daily start moves to the next day for the time-related lines only, a
// device-change line does nothing, and with the card but no Kestovar on it the caller must tell.
TEST_F(Agent, CommandLinesWithoutKestovar) {
    const uint32_t daily = Notify(DEV_CNT_TIME, 0, kAgentProgram, kRunAtTime, 2, 30);
    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", false));
    // The argument is searched for inside the line, so the trailing " 7" doesn't matter, and this
    // is decided before the card is looked at.
    EXPECT_EQ(RunCommand(u"AgentInternalRunDeviceChange 7"), RunResult::DeviceChange);
    EXPECT_EQ(RunCommand(kRunAtAcPowerOff), RunResult::Dropped);
    EXPECT_EQ(Start(daily), "10 02:30");
    EXPECT_EQ(RunCommand(kRunAtTime), RunResult::Rearmed);
    EXPECT_EQ(Start(daily), "11 02:30");

    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", true));
    EXPECT_EQ(RunCommand(kRunAtTime), RunResult::StartFailed); // no Kestovar.exe on the card
    // With the card in, a failed start doesn't rearm, so the date stays.
    EXPECT_EQ(Start(daily), "11 02:30");

    // An install folder too long for its buffer isn't cut down to another folder: it counts as unreadable.
    SetString(u"InstDir", u"\\Storage Card\\" + std::u16string(250, u'k') + u"\\Kestovar");
    // The value has 273 characters, over the limit of 259. The card is in, so a shortened folder
    // would still name it and give StartFailed instead.
    EXPECT_EQ(RunCommand(kRunAtAcPowerOff), RunResult::Dropped);
}

TEST_F(Agent, RearmCreatesTheDailyStartFromTheSettings) {
    RearmDaily(); // "onTime" missing: nothing
    EXPECT_EQ(FindAgentNotification(Sort::Daily), 0u);
    WriteSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"onTime", 1);
    // Hour in the low 16 bits, minute in the high ones.
    WriteSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"WakeUpTime", 5 | (45u << 16)); // 5:45
    RearmDaily();
    const uint32_t daily = FindAgentNotification(Sort::Daily);
    ASSERT_NE(daily, 0u);
    EXPECT_EQ(Start(daily), "11 05:45");

    std::u16string text;
    EXPECT_TRUE(ScheduleText(daily, &text));
    EXPECT_EQ(text.substr(0, 22), u"Резервное копирование\r");
    // Matches whether or not the locale pads the hour to "05:45".
    EXPECT_NE(text.find(u"5:45"), std::u16string::npos);
    WriteSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"onTime", 0);
    EXPECT_FALSE(ScheduleText(daily, &text)); // only "onBattery": nothing to announce
}

TEST(ForwardedCommandLine, OnlyAWholeLineUnderTheTagIsTaken) {
    const std::u16string good = std::u16string(kRunAtTime) + u'\0';
    std::u16string padded = good + std::u16string(10, u'\0'); // a buffer bigger than its line
    std::u16string unterminated = kRunAtTime;
    // 32769 units are 65538 bytes, one unit over the limit; the terminator set below leaves the
    // size as the only reason to refuse.
    std::u16string huge(kMaxForwardedBytes / 2 + 1, u'x');
    huge.back() = u'\0';
    struct Case {
        const char* what;
        uint64_t tag;
        const void* data;
        size_t bytes;
        bool taken;
    } cases[] = {
        {"the line", kCopyDataTag, good.data(), good.size() * 2, true},
        {"in a bigger buffer", kCopyDataTag, padded.data(), padded.size() * 2, true},
        {"another tag", 0x00E5D1A2, good.data(), good.size() * 2, false},
        {"no terminator", kCopyDataTag, unterminated.data(), unterminated.size() * 2, false},
        {"odd size", kCopyDataTag, good.data(), good.size() * 2 - 1, false},
        {"oversized", kCopyDataTag, huge.data(), huge.size() * 2, false},
        {"no data", kCopyDataTag, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string line = u"unchanged";
        EXPECT_EQ(TakeForwardedCommandLine(c.tag, c.data, c.bytes, &line), c.taken);
        // A refused message must leave the caller's string untouched; a padded one is cut at its
        // first terminator.
        EXPECT_EQ(line, c.taken ? std::u16string(kRunAtTime) : u"unchanged");
    }
}

} // namespace
