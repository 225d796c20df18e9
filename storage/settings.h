// Settings: named values under HKEY_CURRENT_USER\Software\Norvane2\Kestovar, shared with the agent
// and the installation hooks, and the main program's in-memory copy of the DWORD settings.
#pragma once
#include <cstdint>
#include <string>

#include <kv/platform.h>

namespace kv {

inline constexpr char16_t kSettingsKey[] = u"Software\\Norvane2\\Kestovar";
// What a raw DWORD read gives when the value can't be had.
inline constexpr uint32_t kSettingMissing = 0x80000000;
inline constexpr uint32_t kRemindersDefault = 14;
// The automatic-start settings kept aside while an operation has them suspended: the operation's own
// bookkeeping, never saved or restored with the device.
inline constexpr char16_t kSuspendedAutoRun[] = u"SuspendedAutoRun";

// Raw read: opens the key, queries up to 4 bytes, closes. kSettingMissing when the key or the value
// can't be read or the data is longer than 4 bytes. The value type is not checked.
uint32_t ReadSettingDword(DevHKey root, const char16_t* keyPath, const char16_t* valueName);
// Creates or opens the key and sets a 4-byte DWORD. Non-zero on success.
int WriteSettingDword(DevHKey root, const char16_t* keyPath, const char16_t* valueName, uint32_t value);

// String settings of the program's key, read into room for 260 characters: a value that doesn't
// fit, or can't be read, gives false.
bool ReadSettingString(const char16_t* valueName, std::u16string* value);
int WriteSettingString(const char16_t* valueName, const std::u16string& value);
bool SettingExists(const char16_t* valueName);

// "Reminders", read at each use: a missing value means every notice is still shown.
uint32_t ReadReminders();

// The in-memory copy. Until LoadSettings runs the daily time is 3:00 and everything else is off.
struct ProgramSettings {
    uint32_t onTime = 0;
    uint32_t onBattery = 0;
    uint32_t wakeUpTime = 3; // hour in the low 16 bits, minute in the high 16 bits
    uint32_t advancedTreeView = 0;
    uint32_t advancedDBRestoring = 0;
    uint32_t mayDeleteOldStorage = 0;
};
extern ProgramSettings Settings;
extern bool NotInstalled;    // set by the start-up when "onTime" can't be read
extern bool TreeModeChanged; // the differences tree must be rebuilt before it is shown again

// Reads the six DWORD settings with bit 31 cleared (a missing one becomes 0) into the targets given;
// a null target is skipped. Does nothing while NotInstalled is set. Always succeeds.
int LoadSettings(uint32_t* onTime, uint32_t* onBattery, uint32_t* wakeUpTime, uint32_t* advancedTreeView,
                 uint32_t* advancedDBRestoring, uint32_t* mayDeleteOldStorage);
int LoadSettings(); // into Settings

// The settings page, as SaveSettings needs it.
class SettingsPageView {
public:
    virtual ~SettingsPageView() = default;
    virtual void EnableTimePicker(bool enable) = 0;
};

enum : uint32_t {
    SAVE_ON_BATTERY = 1,
    SAVE_ON_TIME = 2,
    SAVE_TREE_ADVANCED = 4,
    SAVE_TREE_SIMPLE = 8,
    SAVE_DB_RESTORING = 16,
    SAVE_MAY_DELETE_OLD = 32,
};
// Writes the values the change bits name, in the order of the bits; `page` may be null.
void SaveSettings(uint32_t changeBits, SettingsPageView* page);

} // namespace kv
