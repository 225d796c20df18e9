// Settings: the values under the program's registry key, and the in-memory copy of the DWORD settings.
#include "storage/settings.h"

#include <cstring>

namespace kv {

// Reads and writes the program's registry values; each call opens the key, does one thing and
// closes it again. LoadSettings copies the six DWORD values into Settings, and SaveSettings writes
// those its bits name back from there. Strings and Reminders have no copy in memory and go to the
// registry at each use. NotInstalled, once set, keeps LoadSettings from touching its targets but
// does not stop the writes.
ProgramSettings Settings;
bool NotInstalled = false;
bool TreeModeChanged = false;

namespace {
constexpr uint32_t kKeyRead = 0x20019;
constexpr size_t kStringRoom = DEV_MAX_PATH; // characters, terminator included
} // namespace

// The buffer starts zeroed and is joined low byte first, so a shorter value is extended with
// zeros: the single byte 05 gives 5. A stored 0x80000000 looks the same to the caller as a missing
// value.
uint32_t ReadSettingDword(DevHKey root, const char16_t* keyPath, const char16_t* valueName) {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(root, keyPath, 0, kKeyRead, &key) != DEV_ERROR_SUCCESS) return kSettingMissing;
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    uint32_t type = 0;
    const int32_t rc = DevRegQueryValueEx(key, valueName, &type, data, &size);
    DevRegCloseKey(key);
    if (rc != DEV_ERROR_SUCCESS) return kSettingMissing;
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

int WriteSettingDword(DevHKey root, const char16_t* keyPath, const char16_t* valueName, uint32_t value) {
    DevHKey key = 0;
    uint32_t disposition = 0;
    if (DevRegCreateKeyEx(root, keyPath, &key, &disposition) != DEV_ERROR_SUCCESS) return 0;
    // Low byte first, the order ReadSettingDword joins them in: 0x001E0003, the wake-up time 3:30,
    // is stored as 03 00 1E 00.
    const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    const int32_t rc = DevRegSetValueEx(key, valueName, DEV_REG_DWORD, data, sizeof data);
    DevRegCloseKey(key);
    return rc == DEV_ERROR_SUCCESS;
}

bool ReadSettingString(const char16_t* valueName, std::u16string* value) {
    value->clear();
    DevHKey key = 0;
    if (DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, 0, kKeyRead, &key) != DEV_ERROR_SUCCESS) return false;
    char16_t text[kStringRoom + 1] = {}; // one unit more, so a value stored without terminator still ends
    // Leaves out the spare unit, so the query can't overwrite the zero at the end of the buffer.
    uint32_t size = kStringRoom * sizeof(char16_t);
    uint32_t type = 0;
    const int32_t rc = DevRegQueryValueEx(key, valueName, &type, reinterpret_cast<uint8_t*>(text), &size);
    DevRegCloseKey(key);
    if (rc != DEV_ERROR_SUCCESS) return false;
    value->assign(text);
    return true;
}

int WriteSettingString(const char16_t* valueName, const std::u16string& value) {
    DevHKey key = 0;
    uint32_t disposition = 0;
    if (DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, &key, &disposition) != DEV_ERROR_SUCCESS) return 0;
    // The terminator is stored too: "storage0" takes 9 units, 18 bytes.
    const auto bytes = static_cast<uint32_t>((value.size() + 1) * sizeof(char16_t));
    const int32_t rc =
        DevRegSetValueEx(key, valueName, DEV_REG_SZ, reinterpret_cast<const uint8_t*>(value.c_str()), bytes);
    DevRegCloseKey(key);
    return rc == DEV_ERROR_SUCCESS;
}

bool SettingExists(const char16_t* valueName) {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, 0, kKeyRead, &key) != DEV_ERROR_SUCCESS) return false;
    uint32_t type = 0;
    uint32_t size = 0;
    // Without a buffer the query gives only the size, so a string too long for ReadSettingString
    // still counts as existing.
    const int32_t rc = DevRegQueryValueEx(key, valueName, &type, nullptr, &size);
    DevRegCloseKey(key);
    return rc == DEV_ERROR_SUCCESS;
}

uint32_t ReadReminders() {
    const uint32_t raw = ReadSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"Reminders");
    return (raw & 0x80000000u) ? kRemindersDefault : raw;
}

int LoadSettings(uint32_t* onTime, uint32_t* onBattery, uint32_t* wakeUpTime, uint32_t* advancedTreeView,
                 uint32_t* advancedDBRestoring, uint32_t* mayDeleteOldStorage) {
    if (NotInstalled) return 1;
    const struct {
        uint32_t* target;
        const char16_t* name;
    } values[] = {{onTime, u"onTime"},
                  {onBattery, u"onBattery"},
                  {wakeUpTime, u"WakeUpTime"},
                  {advancedTreeView, u"AdvancedTreeView"},
                  {advancedDBRestoring, u"AdvancedDBRestoring"},
                  {mayDeleteOldStorage, u"MayDeleteOldStorage"}};
    // Clearing bit 31 turns kSettingMissing into 0, so the marker never reaches a target. A
    // missing WakeUpTime therefore replaces the default 3:00 with 0:00.
    for (const auto& v : values)
        if (v.target) *v.target = ReadSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, v.name) & 0x7FFFFFFFu;
    return 1;
}

int LoadSettings() {
    return LoadSettings(&Settings.onTime, &Settings.onBattery, &Settings.wakeUpTime, &Settings.advancedTreeView,
                        &Settings.advancedDBRestoring, &Settings.mayDeleteOldStorage);
}

namespace {
void Write(const char16_t* name, uint32_t value) {
    WriteSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, name, value); // a failed write is ignored
}
// The picker is enabled only while both values are 0; with onTime 1 and onBattery 0 it is
// disabled.
void EnableTimePickerFromMemory(SettingsPageView* page) {
    if (page) page->EnableTimePicker(Settings.onTime == 0 && Settings.onBattery == 0);
}
} // namespace

// The plain bits write what Settings already holds, so the caller changes Settings first; the two
// tree bits set the new value themselves. With both tree bits given, the simple mode wins because
// it is handled last.
void SaveSettings(uint32_t changeBits, SettingsPageView* page) {
    if (changeBits & SAVE_ON_BATTERY) {
        Write(u"onBattery", Settings.onBattery);
        EnableTimePickerFromMemory(page);
    }
    if (changeBits & SAVE_ON_TIME) {
        Write(u"onTime", Settings.onTime);
        EnableTimePickerFromMemory(page);
    }
    if (changeBits & SAVE_TREE_ADVANCED) {
        // Compared before the new value is stored, or the change could no longer be seen. An old
        // value of 0 gives 0 ^ 1 = 1, changed; an old value of 1 gives 0, unchanged.
        TreeModeChanged = (Settings.advancedTreeView ^ 1u) != 0;
        Settings.advancedTreeView = 1;
        Write(u"AdvancedTreeView", 1);
    }
    if (changeBits & SAVE_TREE_SIMPLE) {
        TreeModeChanged = Settings.advancedTreeView != 0;
        Settings.advancedTreeView = 0;
        Write(u"AdvancedTreeView", 0);
    }
    if (changeBits & SAVE_DB_RESTORING) Write(u"AdvancedDBRestoring", Settings.advancedDBRestoring);
    if (changeBits & SAVE_MAY_DELETE_OLD) Write(u"MayDeleteOldStorage", Settings.mayDeleteOldStorage);
}

} // namespace kv
