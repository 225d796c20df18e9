// The notifications of the automatic starts: registration from the settings, re-arming, suspension.
#include "autobackup/autorun.h"

#include "platform/tests/notification_race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kv {
namespace {

// Holds its own copies of both strings, so an entry stays valid after the buffer its record was
// read into is gone.
struct Notification {
    uint32_t handle;
    uint32_t type;
    uint32_t event;
    std::u16string application;
    std::u16string arguments;
    DevSystemTime start;
};

// Takes a snapshot of the whole store in two steps, the count and then the handles, and does the
// same for each record: its size, then its data. It doesn't ask again when something grew in
// between, unlike ReadHandles and ReadRecord, so nothing may change the store while it runs.
std::vector<Notification> ListNotifications() {
    uint32_t count = 0;
    DevGetUserNotificationHandles(nullptr, 0, &count);
    std::vector<uint32_t> handles(count);
    if (count != 0) {
        EXPECT_TRUE(DevGetUserNotificationHandles(handles.data(), count, &count));
    }
    std::vector<Notification> all;
    for (uint32_t handle : handles) {
        uint32_t needed = 0;
        DevGetUserNotification(handle, 0, &needed, nullptr);
        // Eight-byte elements give the block the alignment the trigger at its start needs; the
        // size is rounded up to whole elements, so 61 bytes take (61 + 7) / 8 = 8 of them, 64
        // bytes.
        std::vector<uint64_t> buffer((needed + 7) / 8);
        EXPECT_TRUE(DevGetUserNotification(handle, needed, &needed, reinterpret_cast<uint8_t*>(buffer.data())));
        const auto* trigger = reinterpret_cast<const DevNotificationTrigger*>(buffer.data());
        // A null pointer can't initialise a u16string, so an absent application or argument string
        // becomes an empty one; the two cases look the same to the tests.
        all.push_back({handle, trigger->type, trigger->event, trigger->application ? trigger->application : u"",
                       trigger->arguments ? trigger->arguments : u"", trigger->startTime});
    }
    return all;
}

// Sorting makes comparisons independent of the order in which the store lists its handles.
// Duplicates are kept, so a row registered twice shows up as a longer list.
std::vector<std::u16string> SortedArguments(const std::vector<Notification>& all) {
    std::vector<std::u16string> arguments;
    for (const Notification& n : all) arguments.push_back(n.arguments);
    std::sort(arguments.begin(), arguments.end());
    return arguments;
}

// Handle 0 asks for a new notification, where a non-zero one replaces that notification. The check
// is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
uint32_t AddNotification(uint32_t type, uint32_t event, const char16_t* application, const char16_t* arguments,
                         DevSystemTime start = {}) {
    DevNotificationTrigger trigger{};
    trigger.type = type;
    trigger.event = event;
    trigger.application = application;
    trigger.arguments = arguments;
    trigger.startTime = start;
    const uint32_t handle = DevSetUserNotification(0, &trigger);
    EXPECT_NE(handle, 0u);
    return handle;
}

// The third member is filled with 0, and Text leaves it out, so comparisons made through Text
// don't depend on it.
DevSystemTime Time(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                   uint16_t second = 0, uint16_t ms = 0) {
    return DevSystemTime{year, month, 0, day, hour, minute, second, ms};
}

// Milliseconds are part of the text on purpose of precision: NextDailyRunTime keeps the clock's
// milliseconds for a start today and drops them for one tomorrow, and the expected strings tell
// the two apart.
std::string Text(const DevSystemTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.milliseconds);
    return text;
}

// Spelled out here, not taken from kSettingsKey: settings written by the tests reach the code
// under test only while both name the same key.
constexpr char16_t kKestovarSettingsKey[] = u"Software\\Norvane2\\Kestovar";
// Serves in both directions: SetSetting deletes the value when given it, and Setting returns it
// when the value can't be read. It therefore can't be used as an ordinary stored value here.
constexpr uint32_t kMissing = 0x80000000; // a setting that isn't there

// A fresh device image with Kestovar's settings key and a fixed clock.
class AutoRunTest : public ::testing::Test {
protected:
    // Builds the image, then the settings key, then the clock. The clock stands at 14:05:37.250,
    // with seconds and milliseconds that aren't zero, so that what happens to them in a computed
    // start time is visible.
    void SetUp() override {
        // A folder of its own, also when several of these tests run at once.
        std::random_device random;
        std::filesystem::path dir;
        // create_directory returns false when the folder already exists, and another number is
        // then tried; the folder is thus claimed by the same call that tests for it.
        do {
            dir = std::filesystem::temp_directory_path() / ("kv-autorun-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(dir));
        dir_ = dir.string();
        std::string error;
        ASSERT_TRUE(DevCreateImage(dir_, &error)) << error;
        DevHKey key = 0;
        uint32_t disposition = 0;
        // The key has to exist before a test body runs: SetSetting and SetInstallFolder only open
        // it and would fail without it.
        ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, kKestovarSettingsKey, &key, &disposition), 0);
        DevRegCloseKey(key);
        SetClock(Time(2026, 12, 16, 14, 5, 37, 250));
    }
    // The image is detached before its folder is deleted. The error_code overload keeps a failed
    // deletion from throwing out of the teardown.
    void TearDown() override {
        DevDetach();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A failing ASSERT in these static helpers leaves only the helper; the calling test is marked
    // as failed but goes on.
    static void SetClock(const DevSystemTime& local) {
        ASSERT_TRUE(DevAdminSetClock(DevClockMode::Fixed, 0, &local));
    }
    // kMissing deletes the value.
    static void SetSetting(const char16_t* name, uint32_t value) {
        DevHKey key = 0;
        ASSERT_EQ(DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kKestovarSettingsKey, 0, 0, &key), 0);
        if (value == kMissing) {
            // The result is ignored, so asking for a missing setting also works when the value was
            // never there.
            DevRegDeleteValue(key, name);
        } else {
            // Little-endian, whatever the host: WakeUp(3, 30) is 0x001E0003 and is stored as 03 00
            // 1E 00.
            const uint8_t data[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
            EXPECT_EQ(DevRegSetValueEx(key, name, DEV_REG_DWORD, data, 4), 0);
        }
        DevRegCloseKey(key);
    }
    // Reads the registry directly, not through ReadSettingDword, so the tests see the stored value
    // without the code under test in between.
    static uint32_t Setting(const char16_t* name) {
        DevHKey key = 0;
        if (DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kKestovarSettingsKey, 0, 0, &key) != 0) return kMissing;
        uint8_t data[4] = {};
        uint32_t size = 4, type = 0;
        const int32_t status = DevRegQueryValueEx(key, name, &type, data, &size);
        DevRegCloseKey(key);
        if (status != 0) return kMissing;
        EXPECT_EQ(type, DEV_REG_DWORD);
        // Only the top byte needs the cast: the others, promoted to int, stay within its range
        // after their shifts, while a top byte of 0x80 or more would reach the sign bit.
        return data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
    }
    static void SetInstallFolder(const std::u16string& folder) {
        DevHKey key = 0;
        ASSERT_EQ(DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kKestovarSettingsKey, 0, 0, &key), 0);
        // The size is in bytes and includes the terminating zero: the 22 characters of "\Storage
        // Card\Kestovar" give (22 + 1) * 2 = 46.
        EXPECT_EQ(DevRegSetValueEx(key, u"InstDir", DEV_REG_SZ, reinterpret_cast<const uint8_t*>(folder.c_str()),
                                   static_cast<uint32_t>((folder.size() + 1) * 2)),
                  0);
        DevRegCloseKey(key);
    }
    // Reads the whole log in the image folder; a file that can't be opened gives an empty string.
    std::string Trace() const {
        std::ifstream file(std::filesystem::path(dir_) / "trace.log");
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    // Packs the time as NextRunFromWakeUpTime unpacks it, the hour in the low half and the minute
    // in the high half. The shift binds tighter than the OR: WakeUp(22, 15) is 22 + 15 * 65536 =
    // 983062.
    static uint32_t WakeUp(uint32_t hour, uint32_t minute) { return hour | minute << 16; }

    std::string dir_;
};

// The expected lists follow from the table's masks: onTime selects the time change and the daily
// start, onBattery selects those two and also wakeup and power off. A value of 2 passes
// RegisterAutoRun's early zero check but matches no mask, since 2 & 1 is 0.
TEST_F(AutoRunTest, RefreshRegistersExactlyWhatTheSettingsCallFor) {
    const std::vector<std::u16string> none;
    const std::vector<std::u16string> timeOnly = {kRunAfterTimeChange, kRunAtTime};
    const std::vector<std::u16string> battery = {kRunAfterTimeChange, kRunAfterWakeup, kRunAtAcPowerOff, kRunAtTime};
    struct Case {
        uint32_t onTime, onBattery;
        // Refers to one of the lists above, which must outlive the table of cases.
        const std::vector<std::u16string>& expected;
    } cases[] = {
        {kMissing, kMissing, none}, {0, 0, none},         {1, 0, timeOnly}, {0, 1, battery},
        {1, 1, battery},            {1, kMissing, timeOnly}, {2, 0, none},   // only bit 0 counts
    };
    SetSetting(u"WakeUpTime", WakeUp(3, 30));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "onTime " << c.onTime << ", onBattery " << c.onBattery);
        // Start from everything registered, so that the refresh must also take away.
        SetSetting(u"onTime", 1);
        SetSetting(u"onBattery", 1);
        RefreshAutoRun();
        ASSERT_EQ(ListNotifications().size(), battery.size());

        SetSetting(u"onTime", c.onTime);
        SetSetting(u"onBattery", c.onBattery);
        RefreshAutoRun();
        std::vector<std::u16string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        const std::vector<Notification> all = ListNotifications();
        EXPECT_EQ(SortedArguments(all), expected);
        for (const Notification& n : all) {
            EXPECT_EQ(n.application, kAutoRunAgentProgram);
            // The kind is tested before the arguments because the closing row's arguments are
            // null. Arguments found in no row end the search at that row, whose kind 0 then fails
            // the type check below.
            const AutoRunRow* row = AutoRunTable;
            while (row->triggerKind != 0 && n.arguments != row->arguments) ++row;
            EXPECT_EQ(n.type, row->triggerKind);
            EXPECT_EQ(n.event, row->eventCode);
            if (n.type == DEV_CNT_TIME) {
                EXPECT_EQ(Text(n.start), "2026-12-17 03:30:00.000"); // it is 14:05 now
            }
        }
    }
}

// The start time isn't part of what FindAutoRunNotification compares, so a changed WakeUpTime
// still finds the old notification and its handle is used again.
TEST_F(AutoRunTest, RegisteringAgainReplacesInsteadOfAdding) {
    SetSetting(u"onTime", 1);
    SetSetting(u"onBattery", 1);
    SetSetting(u"WakeUpTime", WakeUp(3, 0));
    RegisterAutoRun();
    const std::vector<Notification> first = ListNotifications();
    ASSERT_EQ(first.size(), 4u);

    SetSetting(u"WakeUpTime", WakeUp(22, 15));
    RegisterAutoRun();
    const std::vector<Notification> second = ListNotifications();
    ASSERT_EQ(second.size(), 4u);
    // Pairs the two snapshots by position, which relies on the store listing replaced
    // notifications in the same order.
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(second[i].handle, first[i].handle);
        if (second[i].type == DEV_CNT_TIME) {
            // 22:15 is still ahead of 14:05, so the date stays; only the seconds are cleared and
            // the clock's 250 ms remain.
            EXPECT_EQ(Text(second[i].start), "2026-12-16 22:15:00.250");
        }
    }
}

TEST_F(AutoRunTest, RemoveClearsTableRowsByKindAndArgumentsWhateverTheApplication) {
    EXPECT_EQ(RemoveAutoRun(), 1); // nothing registered at all

    // RegisterAutoRun never creates this row, as both its masks are 0, so it is added by hand to
    // show that removal covers it.
    AddNotification(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_TZ_CHANGE, kAutoRunAgentProgram, kRunAfterTzChange);
    AddNotification(DEV_CNT_TIME, 0, u"other.exe", kRunAtTime, Time(2026, 12, 17, 3, 0));
    AddNotification(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_WAKEUP, u"\\Windows\\x.exe", kRunAfterWakeup);
    // These stay: the kind differs from the row with these arguments, arguments that no row has, none,
    // and arguments that differ only in case.
    const uint32_t wrongKind = AddNotification(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_TIME_CHANGE,
                                               kAutoRunAgentProgram, kRunAtTime);
    const uint32_t foreign = AddNotification(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_TIME_CHANGE, u"other.exe", u"x");
    // SameText treats a null string as equal to nothing, so a notification without arguments
    // matches no row.
    const uint32_t noArguments =
        AddNotification(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_TIME_CHANGE, kAutoRunAgentProgram, nullptr);
    const uint32_t otherCase = AddNotification(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_TIME_CHANGE,
                                               kAutoRunAgentProgram, u"kestovarrunaftertimechange");

    EXPECT_EQ(RemoveAutoRun(), 1);
    std::vector<uint32_t> left;
    for (const Notification& n : ListNotifications()) left.push_back(n.handle);
    std::sort(left.begin(), left.end());
    std::vector<uint32_t> expected = {wrongKind, foreign, noArguments, otherCase};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// Another program's registration between the walk's count and its fetch, or a notification replaced
// by a longer one between its size query and its read: the walk still sees every notification.
TEST_F(AutoRunTest, WalksSeeEveryNotificationWhenTheStoreChangesMeanwhile) {
    SetSetting(u"onTime", 1);
    SetSetting(u"onBattery", 1);
    SetSetting(u"WakeUpTime", 22 | 15 << 16);
    auto tableRows = [] {
        size_t rows = 0;
        // With position 0, rfind tests only the start of the string, so this counts the arguments
        // that begin with the table's common prefix.
        for (const Notification& n : ListNotifications()) rows += n.arguments.rfind(u"KestoVar", 0) == 0;
        return rows;
    };
    RegisterAutoRun();
    ASSERT_EQ(tableRows(), 4u);
    kvtest::GrowListBeforeNextFetch(2);
    RegisterAutoRun(); // the lookup replaces each row instead of adding a second one
    EXPECT_EQ(tableRows(), 4u);

    kvtest::GrowListBeforeNextFetch(3);
    EXPECT_EQ(RemoveAutoRun(), 1);
    EXPECT_EQ(tableRows(), 0u);
    // Two added during the registration and three during the removal.
    EXPECT_EQ(ListNotifications().size(), 5u); // the other program's stay

    // Iterates over a snapshot, so clearing handles doesn't disturb the loop. The emptied store
    // then holds just the four table rows when the record grows.
    for (const Notification& n : ListNotifications()) DevClearUserNotification(n.handle);
    RegisterAutoRun();
    kvtest::GrowRecordBeforeNextFetch(); // the first row's record
    EXPECT_EQ(RemoveAutoRun(), 1);
    // This count is the decisive check: RemoveAutoRun skips a record it can't read and still
    // returns 1, so a missed row would show only here.
    EXPECT_EQ(tableRows(), 0u);
}

// For 14:04 at 14:05:37.250 the seconds are cleared, a day is added in whole seconds, which drops
// the 250 ms, and the hour and minute are then set: 14:04:00.000 tomorrow. The day is added
// through file time, so the conversion carries it over a month's or year's end and into a leap
// day.
TEST_F(AutoRunTest, NextDailyRunTimeIsTodayOnlyWhileTheMinuteIsAhead) {
    struct Case {
        DevSystemTime now;
        uint32_t hour, minute;
        const char* expected; // nullptr: fails
    } cases[] = {
        {Time(2026, 12, 16, 14, 5, 37, 250), 14, 5, "2026-12-17 14:05:00.000"}, // this very minute: tomorrow
        {Time(2026, 12, 16, 14, 5, 37, 250), 14, 6, "2026-12-16 14:06:00.250"}, // a minute ahead: today
        {Time(2026, 12, 16, 14, 5, 37, 250), 14, 4, "2026-12-17 14:04:00.000"},
        {Time(2026, 12, 16, 14, 5, 37, 250), 13, 59, "2026-12-17 13:59:00.000"},
        {Time(2026, 12, 16, 14, 5, 37, 250), 15, 0, "2026-12-16 15:00:00.250"},
        {Time(2026, 12, 16, 0, 0, 0, 0), 0, 0, "2026-12-17 00:00:00.000"},
        {Time(2026, 12, 31, 23, 59, 10), 23, 59, "2027-01-01 23:59:00.000"}, // over the year's end
        {Time(2028, 2, 28, 6, 0), 5, 0, "2028-02-29 05:00:00.000"},          // leap day
        {Time(2026, 12, 16, 14, 5), 24, 0, nullptr},                         // not a time of day
        {Time(2026, 12, 16, 14, 5), 3, 60, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.now) + " for " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
        SetClock(c.now);
        DevSystemTime start{};
        const int ok = NextDailyRunTime(c.hour, c.minute, &start);
        if (c.expected == nullptr) {
            EXPECT_EQ(ok, 0);
        } else {
            ASSERT_NE(ok, 0);
            EXPECT_EQ(Text(start), c.expected);
        }
    }
}

// RearmDailyRun also compares the application, so the foreign start is passed over. The new time
// comes from the notification's own 3:00; a result at 5:30 would mean the setting had been used
// instead.
TEST_F(AutoRunTest, RearmMovesTheFiredDailyRunOnFromItsOwnTime) {
    SetSetting(u"onTime", 1);
    SetSetting(u"WakeUpTime", WakeUp(5, 30)); // not what the notification holds
    // Another program's daily start with the same arguments is not Kestovar's and stays as it is.
    const uint32_t foreign = AddNotification(DEV_CNT_TIME, 0, u"other.exe", kRunAtTime, Time(2026, 12, 16, 1, 0));
    const uint32_t daily =
        AddNotification(DEV_CNT_TIME, 0, kAutoRunAgentProgram, kRunAtTime, Time(2026, 12, 16, 3, 0));

    RearmDailyRun();
    const std::vector<Notification> all = ListNotifications();
    // Still two: the daily start was replaced under its handle, not joined by a new one.
    ASSERT_EQ(all.size(), 2u);
    for (const Notification& n : all) {
        if (n.handle == daily) {
            EXPECT_EQ(Text(n.start), "2026-12-17 03:00:00.000");
            EXPECT_EQ(n.arguments, kRunAtTime);
            EXPECT_EQ(n.application, kAutoRunAgentProgram);
        } else {
            EXPECT_EQ(n.handle, foreign);
            EXPECT_EQ(Text(n.start), "2026-12-16 01:00:00.000");
        }
    }
}

// This path tests only whether both values are present, not whether onTime switches anything on;
// RegisterAutoRun, by contrast, registers nothing for 0.
TEST_F(AutoRunTest, RearmCreatesTheDailyRunOnlyWhenTheSettingsExist) {
    struct Case {
        uint32_t onTime, wakeUpTime;
        bool created;
    } cases[] = {
        {0, WakeUp(2, 30), true}, // present, even though 0
        {1, WakeUp(2, 30), true},
        {kMissing, WakeUp(2, 30), false},
        {1, kMissing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "onTime " << c.onTime << ", WakeUpTime " << c.wakeUpTime);
        // Without this, the daily start from an earlier case would be found and moved on, and the
        // settings would never be consulted.
        ASSERT_EQ(RemoveAutoRun(), 1);
        SetSetting(u"onTime", c.onTime);
        SetSetting(u"WakeUpTime", c.wakeUpTime);
        RearmDailyRun();
        const std::vector<Notification> all = ListNotifications();
        ASSERT_EQ(all.size(), c.created ? 1u : 0u);
        if (c.created) {
            EXPECT_EQ(all[0].type, DEV_CNT_TIME);
            EXPECT_EQ(all[0].application, kAutoRunAgentProgram);
            EXPECT_EQ(all[0].arguments, kRunAtTime);
            EXPECT_EQ(Text(all[0].start), "2026-12-17 02:30:00.000");
        }
    }
}

TEST_F(AutoRunTest, SuspendAndResumeLeaveSettingsAndNotificationsAsBefore) {
    SetSetting(u"onTime", 1);
    SetSetting(u"onBattery", 0);
    SetSetting(u"WakeUpTime", WakeUp(2, 45));
    SetInstallFolder(u"\\Storage Card\\Kestovar");
    RefreshAutoRun();
    // Shares the wakeup row's kind and event, but its arguments are in no row, so the suspension
    // must leave it alone.
    const uint32_t unrelated = AddNotification(DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_WAKEUP, u"other.exe", u"x");
    const std::vector<std::u16string> before = SortedArguments(ListNotifications());
    // The time change, the daily start and the unrelated one.
    ASSERT_EQ(before.size(), 3u);

    ASSERT_EQ(SuspendAutoRun(), 1);
    // The install folder has no CloseOther.exe: its start was tried all the same, and that didn't matter.
    EXPECT_NE(Trace().find("\\Storage Card\\Kestovar\\CloseOther.exe"), std::string::npos) << Trace();
    EXPECT_EQ(Setting(u"onTime"), 0u);
    EXPECT_EQ(Setting(u"onBattery"), 0u);
    EXPECT_EQ(Setting(u"WakeUpTime"), 0u);
    const std::vector<Notification> during = ListNotifications();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].handle, unrelated);

    ResumeAutoRun();
    EXPECT_EQ(Setting(u"onTime"), 1u);
    EXPECT_EQ(Setting(u"onBattery"), 0u);
    EXPECT_EQ(Setting(u"WakeUpTime"), WakeUp(2, 45));
    const std::vector<Notification> after = ListNotifications();
    // Compares arguments, not handles: the table's notifications were cleared and registered anew,
    // so their handles may differ.
    EXPECT_EQ(SortedArguments(after), before);
    for (const Notification& n : after) {
        if (n.type == DEV_CNT_TIME) {
            EXPECT_EQ(Text(n.start), "2026-12-17 02:45:00.000");
        }
    }
}

TEST_F(AutoRunTest, ResumeWritesZeroForSettingsThatWereMissing) {
    // A device without the installation's values: afterwards the automatic backups are off at 0:00.
    SetSetting(u"onTime", kMissing);
    SetSetting(u"onBattery", kMissing);
    SetSetting(u"WakeUpTime", kMissing);
    ASSERT_EQ(SuspendAutoRun(), 1); // nor is there an install folder to start CloseOther.exe from
    EXPECT_EQ(Trace().find("CloseOther.exe"), std::string::npos) << Trace();
    // The saved "missing" marks are written back as 0, and with onTime and onBattery both 0
    // RegisterAutoRun returns before it touches the table.
    ResumeAutoRun();
    EXPECT_EQ(Setting(u"onTime"), 0u);
    EXPECT_EQ(Setting(u"onBattery"), 0u);
    EXPECT_EQ(Setting(u"WakeUpTime"), 0u);
    EXPECT_TRUE(ListNotifications().empty());
}

// A process that dies between suspending and resuming leaves the automatic starts off: the next start
// puts them back, and a suspension in between keeps them as they were instead of taking the zeros.
TEST_F(AutoRunTest, AnAbandonedSuspensionIsPutBack) {
    SetSetting(u"onTime", 1);
    SetSetting(u"onBattery", 1);
    SetSetting(u"WakeUpTime", WakeUp(2, 45));
    RefreshAutoRun();
    const std::vector<std::u16string> before = SortedArguments(ListNotifications());
    ASSERT_EQ(before.size(), 4u);
    EXPECT_FALSE(ResumeAbandonedAutoRun()); // nothing was suspended

    // Each round ends with the settings and notifications restored, which is the state the next
    // one starts from.
    for (const bool suspendAgainFirst : {false, true}) {
        SCOPED_TRACE(suspendAgainFirst ? "suspended again before the start" : "the next start");
        // The death is imitated by not calling ResumeAutoRun. The saved variables survive in this
        // process, but both ways back take their values from the registry copy.
        ASSERT_EQ(SuspendAutoRun(), 1); // ... and the process dies here
        ASSERT_TRUE(ListNotifications().empty());
        if (suspendAgainFirst) {
            // Finds the registry copy and loads the saved values from it; reading the settings
            // here would save the zeros of the first suspension, and the resume would then leave
            // the automatic starts off.
            ASSERT_EQ(SuspendAutoRun(), 1);
            ResumeAutoRun();
        } else {
            EXPECT_TRUE(ResumeAbandonedAutoRun());
        }
        EXPECT_EQ(Setting(u"onTime"), 1u);
        EXPECT_EQ(Setting(u"onBattery"), 1u);
        EXPECT_EQ(Setting(u"WakeUpTime"), WakeUp(2, 45));
        EXPECT_EQ(SortedArguments(ListNotifications()), before);
        EXPECT_FALSE(ResumeAbandonedAutoRun()); // once put back, nothing is left behind
    }
}

} // namespace
} // namespace kv
