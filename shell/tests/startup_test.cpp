// What a start is asked to do, and the two automatic modes on a real device image.
#include "shell/startup.h"

#include "autobackup/autorun.h"
#include "scan/sessions.h"
#include "shell/run_procedures.h"
#include "shell/tests/shell_fixture.h"

namespace {

using kv::RunRequest;

class StartupTest : public kvtest::ShellTest {
protected:
    static void SetDword(const char16_t* name, uint32_t value) {
        ASSERT_TRUE(kv::WriteSettingDword(kv::DEV_HKEY_CURRENT_USER, kv::kSettingsKey, name, value));
    }
    static void SetLocalTime(uint16_t hour, uint16_t minute) {
        kv::DevSystemTime t{2026, 12, 0, 16, hour, minute, 0, 0};
        ASSERT_TRUE(kv::DevAdminSetClock(kv::DevClockMode::Fixed, 0, &t));
    }
    // The battery flag as the system derives it from the charge.
    static void SetPower(bool external, uint8_t percent) {
        const uint8_t flag = percent > 66 ? kv::DEV_BATTERY_HIGH : percent < 33 ? kv::DEV_BATTERY_LOW : 0;
        ASSERT_TRUE(kv::DevAdminSetPower(external ? kv::DEV_AC_ONLINE : kv::DEV_AC_OFFLINE, percent, flag));
    }
    // The storage the automatic modes use, closed as a new process finds it.
    static void CloseStorage() {
        kv::ReleaseAll();
        kv::CloseJournal(&kv::JournalList, false, false);
    }
    static uint16_t LastSessionOnCard() {
        int result = 0;
        if (!kv::OpenStorage(kv::DerivedStorageNames().journalPath, &result) || !kv::OpenJournal()) return 0xFFFF;
        const uint16_t last = kv::LastSessionNumber();
        CloseStorage();
        return last;
    }
};

TEST_F(StartupTest, ClassifiesEveryCommandLine) {
    constexpr uint32_t kUnset = 0xFFFFFFFF;
    struct Case {
        const char16_t* line;
        bool external;
        uint8_t percent;
        uint32_t onTime;
        uint16_t hour; // the device's local hour; "WakeUpTime" is 3:00
        RunRequest expected;
    };
    const Case cases[] = {
        {u"", false, 90, 1, 3, kv::NoCommand},
        {u"AutoBackup: Time", false, 20, 1, 3, kv::CommandText}, // typed: no prompt, no mutex
        {u"autobackup: time", false, 20, 1, 3, kv::CommandText}, // compared exactly
        {u"AutoRestore: Last State", false, 20, 1, 3, kv::CommandText},
        {u"KestoVarRunAfterTimeChange", false, 20, 1, 3, kv::Quit},
        {u"KestoVarRunAfterTzChange", false, 20, 1, 3, kv::Quit},
        // A battery counts as low above 5 % and below 30 %, and never on external power.
        {u"KestoVarRunAtAcPowerOff", false, 5, 1, 3, kv::Quit},
        {u"KestoVarRunAtAcPowerOff", false, 6, 1, 3, kv::LowBatteryBackup},
        {u"KestoVarRunAtAcPowerOff", false, 29, 1, 3, kv::LowBatteryBackup},
        {u"KestoVarRunAtAcPowerOff", false, 30, 1, 3, kv::Quit},
        {u"KestoVarRunAfterWakeup", true, 20, 1, 3, kv::Quit},
        {u"KestoVarRunAfterWakeup", false, 20, 1, 3, kv::LowBatteryBackup},
        // The daily start: in its own hour a scheduled backup; in another hour nothing.
        {u"KestoVarRunAtTime", false, 90, 1, 3, kv::ScheduledBackup},
        {u"KestoVarRunAtTime", false, 20, 1, 14, kv::Quit},
        // With the daily backup off it stands for a low-battery check.
        {u"KestoVarRunAtTime", false, 20, 0, 3, kv::LowBatteryBackup},
        {u"KestoVarRunAtTime", false, 20, kUnset, 3, kv::LowBatteryBackup},
        {u"KestoVarRunAtTime", false, 90, 0, 3, kv::Quit},
    };
    SetDword(u"WakeUpTime", 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line)) + " " +
                     std::to_string(c.percent) + "% hour " + std::to_string(c.hour));
        SetPower(c.external, c.percent);
        SetLocalTime(c.hour, 5);
        if (c.onTime == kUnset) {
            kv::DevHKey key = 0;
            ASSERT_EQ(kv::DevRegOpenKeyEx(kv::DEV_HKEY_CURRENT_USER, kv::kSettingsKey, 0, 0, &key), 0);
            kv::DevRegDeleteValue(key, u"onTime");
            kv::DevRegCloseKey(key);
        } else {
            SetDword(u"onTime", c.onTime);
        }
        EXPECT_EQ(kv::ClassifyCommandLine(c.line), c.expected);
    }
    EXPECT_EQ(kv::ClassifyCommandLine(nullptr), kv::NoCommand);
}

// The daily notification that fired in another hour is moved on to the next 3:00.
TEST_F(StartupTest, DailyStartInAnotherHourRearmsTheNotification) {
    SetDword(u"onTime", 1);
    SetDword(u"WakeUpTime", 3);
    SetLocalTime(14, 5);
    kv::RegisterAutoRun();
    EXPECT_EQ(kv::ClassifyCommandLine(kv::kRunAtTime), kv::Quit);
    uint32_t handles[8] = {};
    uint32_t count = 0;
    ASSERT_TRUE(kv::DevGetUserNotificationHandles(handles, 8, &count));
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t buffer[2048];
        uint32_t needed = 0;
        ASSERT_TRUE(kv::DevGetUserNotification(handles[i], sizeof buffer, &needed, buffer));
        const auto* trigger = reinterpret_cast<const kv::DevNotificationTrigger*>(buffer);
        if (trigger->type != kv::DEV_CNT_TIME) continue;
        found = true;
        EXPECT_EQ(std::u16string(trigger->arguments), kv::kRunAtTime);
        EXPECT_EQ(trigger->startTime.day, 17); // tomorrow
        EXPECT_EQ(trigger->startTime.hour, 3);
        EXPECT_EQ(trigger->startTime.minute, 0);
    }
    EXPECT_TRUE(found);
}

TEST_F(StartupTest, AutomaticBackupCreatesAMissingStorageAndBacksUpIncrementally) {
    CloseStorage();
    // No storage yet, and not even its folder.
    ASSERT_TRUE(kv::WriteSettingString(u"StoragePath", u"\\Storage Card\\Fresh\\"));
    WriteText(u"\\My Documents\\a.txt", "first");

    EXPECT_EQ(kv::RunAutomaticBackup(kv::kAutoBackupExternal), 0);
    EXPECT_TRUE(Exists(u"\\Storage Card\\Fresh\\storage0.sav"));
    EXPECT_EQ(LastSessionOnCard(), 1);

    EXPECT_EQ(kv::RunAutomaticBackup(kv::kAutoBackupExternal), 0); // no differences: no session
    EXPECT_EQ(LastSessionOnCard(), 1);

    WriteText(u"\\My Documents\\a.txt", "second");
    EXPECT_EQ(kv::RunAutomaticBackup(kv::kAutoBackupTime), 0);
    EXPECT_EQ(LastSessionOnCard(), 2);
    EXPECT_TRUE(ui.shown.empty()); // the automatic mode shows nothing

    // Damaged device, brought back to the last session.
    ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\a.txt"));
    EXPECT_EQ(kv::RunAutomaticRestore(), 0);
    EXPECT_EQ(ReadFile(u"\\My Documents\\a.txt"), Bytes("second"));
    EXPECT_TRUE(ui.shown.empty());
}

// A program that asked for a backup or a restore on the command line learns from the exit code
// whether it was made.
TEST_F(StartupTest, AutomaticRunsTellAFailureByTheirExitCode) {
    CloseStorage();
    WriteText(u"\\My Documents\\a.txt", "first");
    EXPECT_EQ(kv::RunAutomaticBackup(kv::kAutoBackupExternal), kv::kExitDone);

    // A storage whose journal has garbage behind it is damaged: no backup goes into it.
    const std::u16string journal = kv::DerivedStorageNames().journalPath;
    std::vector<uint8_t> bytes = ReadFile(journal);
    const size_t sound = bytes.size();
    bytes.resize(sound + 64, 0xA5);
    WriteFile(journal, bytes);
    WriteText(u"\\My Documents\\a.txt", "second");
    EXPECT_EQ(kv::RunAutomaticBackup(kv::kAutoBackupExternal), kv::kExitFailed);
    EXPECT_EQ(ReadFile(journal).size(), sound + 64);
    EXPECT_TRUE(ui.shown.empty());
    bytes.resize(sound);
    WriteFile(journal, bytes);

    // A restore that can't put everything back: its message, and a failure.
    const kv::DevHandle held = kv::DevCreateFile(u"\\My Documents\\a.txt", kv::DEV_GENERIC_READ, 0,
                                                 kv::DEV_OPEN_EXISTING, 0);
    ASSERT_NE(held, kv::DEV_INVALID_HANDLE);
    EXPECT_EQ(kv::RunAutomaticRestore(), kv::kExitFailed);
    kv::DevCloseHandle(held);
    EXPECT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(kv::RunAutomaticRestore(), kv::kExitDone);
    EXPECT_EQ(ReadFile(u"\\My Documents\\a.txt"), Bytes("first"));
}

TEST_F(StartupTest, AutomaticModesWithoutAStorage) {
    CloseStorage();
    ASSERT_TRUE(kv::WriteSettingString(u"StoragePath", u"\\Storage Card\\Empty\\"));
    EXPECT_EQ(kv::RunAutomaticRestore(), 1); // nothing is created for a restore
    EXPECT_FALSE(Exists(u"\\Storage Card\\Empty\\storage0.jrn"));

    // An empty storage: nothing to restore and nothing to say.
    ASSERT_TRUE(kv::CreateEmptyStorage());
    EXPECT_EQ(kv::RunAutomaticRestore(), 0);
    EXPECT_TRUE(ui.shown.empty());

    // No folder at all: the start goes on as an interactive one.
    kv::DevHKey key = 0;
    ASSERT_EQ(kv::DevRegOpenKeyEx(kv::DEV_HKEY_CURRENT_USER, kv::kSettingsKey, 0, 0, &key), 0);
    kv::DevRegDeleteValue(key, u"StoragePath");
    kv::DevRegCloseKey(key);
    kv::SetProgramFileName(u"");
    EXPECT_EQ(kv::RunAutomaticBackup(kv::kAutoBackupExternal), kv::kStartInteractive);
}

} // namespace
