// Settings: raw reads, loading and saving the DWORD settings, defaults and overlong strings.
#include "storage/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/tests/device_fixture.h"

namespace {

using kv::DEV_HKEY_CURRENT_USER;
using kv::kSettingsKey;

// Checks the settings code from both ends of the registry key kv::kSettingsKey under the current
// user. Loading tests write raw values, call the reader and look at the result or at the global
// kv::Settings; saving tests fill kv::Settings, call kv::SaveSettings and read the raw values
// back. The globals kv::Settings, kv::NotInstalled and kv::TreeModeChanged carry state from one
// call to the next, so the order of steps within a test matters. The first load test and the
// not-installed test also need kv::Settings to start at its initial values.
class SettingsTest : public kvtest::StorageDeviceTest {
protected:
    static void SetRaw(const char16_t* name, uint32_t type, std::vector<uint8_t> data) {
        kv::DevHKey key = 0;
        uint32_t disposition = 0;
        // A failed ASSERT leaves only this helper, which is why it returns void; the calling test
        // carries on.
        ASSERT_EQ(kv::DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, &key, &disposition), 0);
        ASSERT_EQ(kv::DevRegSetValueEx(key, name, type, data.data(), static_cast<uint32_t>(data.size())), 0);
        kv::DevRegCloseKey(key);
    }
    static void SetDword(const char16_t* name, uint32_t value) {
        ASSERT_TRUE(kv::WriteSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, name, value));
    }
    static uint32_t Raw(const char16_t* name) {
        return kv::ReadSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, name);
    }
    static void DeleteKey() { kv::DevRegDeleteKey(DEV_HKEY_CURRENT_USER, kSettingsKey); }
};

TEST_F(SettingsTest, RawReadsMarkWhatCannotBeRead) {
    SetDword(u"onTime", 0);
    SetRaw(u"Binary4", kv::DEV_REG_BINARY, {1, 2, 3, 4});
    SetRaw(u"Binary8", kv::DEV_REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(Raw(u"onTime"), 0u);                       // stored 0: the program counts as installed
    // The bytes are read as a little-endian number, so the first one, 1, is the lowest.
    EXPECT_EQ(Raw(u"Binary4"), 0x04030201u);             // the type is not checked
    EXPECT_EQ(Raw(u"Binary8"), kv::kSettingMissing);     // longer than 4 bytes
    EXPECT_EQ(Raw(u"WakeUpTime"), kv::kSettingMissing);  // missing value
    EXPECT_EQ(kv::ReadSettingDword(DEV_HKEY_CURRENT_USER, u"Software\\Nowhere", u"onTime"), kv::kSettingMissing);

    // A DWORD is written with its type and 4 bytes.
    SetDword(u"Reminders", 0x0A0B0C0D);
    kv::DevHKey key = 0;
    ASSERT_EQ(kv::DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, 0, 0, &key), 0);
    // The buffer is larger than a DWORD, so a value written too long would show in the size.
    uint8_t data[8] = {};
    uint32_t size = sizeof data, type = 0;
    ASSERT_EQ(kv::DevRegQueryValueEx(key, u"Reminders", &type, data, &size), 0);
    kv::DevRegCloseKey(key);
    EXPECT_EQ(type, kv::DEV_REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data[0], 0x0D);
}

TEST_F(SettingsTest, LoadSettingsClearsBit31AndTurnsMissingValuesIntoZero) {
    EXPECT_EQ(kv::Settings.wakeUpTime, 3u); // before any load
    SetDword(u"onTime", 1);
    // Bit 31 is dropped on loading, which leaves 1.
    SetDword(u"onBattery", 0x80000001);
    SetDword(u"AdvancedTreeView", 1);
    SetDword(u"MayDeleteOldStorage", 1);
    kv::LoadSettings();
    EXPECT_EQ(kv::Settings.onTime, 1u);
    EXPECT_EQ(kv::Settings.onBattery, 1u);
    EXPECT_EQ(kv::Settings.wakeUpTime, 0u); // key present, value missing: 0:00, not 3:00
    EXPECT_EQ(kv::Settings.advancedTreeView, 1u);
    EXPECT_EQ(kv::Settings.advancedDBRestoring, 0u);
    EXPECT_EQ(kv::Settings.mayDeleteOldStorage, 1u);

    // Targets can be left out.
    uint32_t wake = 77;
    // The shift binds tighter than the bitwise or: 7 goes into the low half and 30 into the high
    // half, 0x001E0007.
    SetDword(u"WakeUpTime", 7 | 30 << 16);
    // A null target is skipped. The value goes to the local variable alone, so the global still
    // has the 0 from the load above.
    kv::LoadSettings(nullptr, nullptr, &wake, nullptr, nullptr, nullptr);
    EXPECT_EQ(wake, 7u | 30u << 16);
    EXPECT_EQ(kv::Settings.wakeUpTime, 0u);
}

TEST_F(SettingsTest, NotInstalledKeepsTheInitialValues) {
    DeleteKey();
    // The start-up's rule: "onTime" unreadable means not installed.
    kv::NotInstalled = Raw(u"onTime") == kv::kSettingMissing;
    ASSERT_TRUE(kv::NotInstalled);
    EXPECT_EQ(kv::LoadSettings(), 1);
    EXPECT_EQ(kv::Settings.wakeUpTime, 3u);
    EXPECT_EQ(kv::Settings.onTime, 0u);
}

TEST_F(SettingsTest, RemindersDefaultToAllNotices) {
    struct Case { bool present; uint32_t stored; uint32_t expected; };
    // A missing value and one with bit 31 set both give the default 14; the latter is not reduced
    // to 2. A stored 0 stays 0, so switching all notices off differs from never having chosen.
    for (Case c : {Case{false, 0, 14}, Case{true, 0x80000002, 14}, Case{true, 6, 6}, Case{true, 0, 0}}) {
        kv::DevHKey key = 0;
        ASSERT_EQ(kv::DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, 0, 0, &key), 0);
        // Removes what the previous round stored. The result is ignored because the value may not
        // exist.
        kv::DevRegDeleteValue(key, u"Reminders");
        kv::DevRegCloseKey(key);
        if (c.present) SetDword(u"Reminders", c.stored);
        EXPECT_EQ(kv::ReadReminders(), c.expected) << c.present << " " << c.stored;
    }
}

TEST_F(SettingsTest, StringsLongerThan259CharactersReadAsMissing) {
    const std::u16string fits(259, u'a');
    ASSERT_TRUE(kv::WriteSettingString(u"StorageFile", fits));
    std::u16string read;
    EXPECT_TRUE(kv::ReadSettingString(u"StorageFile", &read));
    EXPECT_EQ(read, fits);
    // Writing 260 characters succeeds; it is the read that refuses them, and the base name then
    // falls back to its default.
    ASSERT_TRUE(kv::WriteSettingString(u"StorageFile", fits + u"a"));
    EXPECT_FALSE(kv::ReadSettingString(u"StorageFile", &read));
    kv::GetStorageBaseName(&read);
    EXPECT_EQ(read, u"storage0");
}

struct RecordingPage : kv::SettingsPageView {
    std::vector<bool> calls;
    void EnableTimePicker(bool enable) override { calls.push_back(enable); }
};

TEST_F(SettingsTest, SaveSettingsWritesWhatTheBitsNameAndEnablesThePicker) {
    RecordingPage page;
    kv::Settings.onBattery = 1;
    kv::Settings.onTime = 0;
    kv::Settings.advancedDBRestoring = 1;
    kv::Settings.mayDeleteOldStorage = 1;
    kv::SaveSettings(kv::SAVE_ON_BATTERY, &page);
    EXPECT_EQ(Raw(u"onBattery"), 1u);
    EXPECT_EQ(Raw(u"onTime"), kv::kSettingMissing); // not named, not written
    kv::Settings.onBattery = 0;
    kv::SaveSettings(kv::SAVE_ON_BATTERY | kv::SAVE_ON_TIME, &page);
    EXPECT_EQ(Raw(u"onBattery"), 0u);
    EXPECT_EQ(Raw(u"onTime"), 0u);
    // Two saves make three calls, one for each bit named: the first save names one bit while
    // onBattery is 1, the second names two while both settings are 0.
    EXPECT_EQ(page.calls, (std::vector<bool>{false, true, true})); // enabled only while both are off

    kv::SaveSettings(kv::SAVE_DB_RESTORING, nullptr);
    EXPECT_EQ(Raw(u"AdvancedDBRestoring"), 1u);
    // The field has been 1 since the start of the test, so its absence shows that a bit writes its
    // own value only.
    EXPECT_EQ(Raw(u"MayDeleteOldStorage"), kv::kSettingMissing);
    kv::SaveSettings(kv::SAVE_MAY_DELETE_OLD, nullptr);
    EXPECT_EQ(Raw(u"MayDeleteOldStorage"), 1u);

    // Tree mode: the changed flag tells whether the view really changed.
    struct Step { uint32_t bits; uint32_t view; bool changed; };
    // Each step starts from the view the one before left. In the last, the view is 0 before and
    // after, yet the flag is set: the advanced bit switches it to 1 and the simple bit back to 0.
    for (Step s : {Step{kv::SAVE_TREE_ADVANCED, 1, true}, Step{kv::SAVE_TREE_ADVANCED, 1, false},
                   Step{kv::SAVE_TREE_SIMPLE, 0, true}, Step{kv::SAVE_TREE_SIMPLE, 0, false},
                   Step{kv::SAVE_TREE_ADVANCED | kv::SAVE_TREE_SIMPLE, 0, true}}) {
        kv::SaveSettings(s.bits, nullptr);
        EXPECT_EQ(kv::Settings.advancedTreeView, s.view) << s.bits;
        EXPECT_EQ(Raw(u"AdvancedTreeView"), s.view) << s.bits;
        EXPECT_EQ(kv::TreeModeChanged, s.changed) << s.bits;
    }
}

} // namespace
