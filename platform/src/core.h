// The platform's process-wide state: the attached device, its configuration and the handle table.
#pragma once

#include <kv/platform.h>

#include "host.h"
#include "store.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::core {

struct Card {
    std::string name; // folder name under cards/ and in "\"
    bool inserted = true;
    int64_t totalBytes = -1; // overrides; -1: the host's figures
    int64_t freeBytes = -1;
};

struct DeviceConfig {
    uint32_t processor = DEV_PROCESSOR_STRONGARM;
    uint32_t osMajor = 4, osMinor = 20, osBuild = 0;
    uint32_t lcid = 0x0419;
    std::vector<uint32_t> locales{0x0409, 0x0419};
    std::vector<uint32_t> codePages{437, 866, 1251, 1252, 20866, 65001};
    int32_t timeZoneBias = -180;
    std::string timeZoneName = "Russian Standard Time";
    DevClockMode clockMode = DevClockMode::Host;
    int64_t clockOffsetSeconds = 0;
    uint64_t clockFixedLocal = 0; // local FILETIME for the fixed clock
    uint8_t acLine = DEV_AC_ONLINE;
    uint8_t batteryFlag = DEV_BATTERY_HIGH;
    uint8_t batteryPercent = 100;
    uint32_t totalPhys = 64u << 20;
    uint32_t availPhys = 32u << 20;
    uint32_t storeSize = 32u << 20;
    int64_t storeFree = -1; // -1: store size minus what the object store holds
    std::vector<Card> cards{Card{"Storage Card", true, -1, -1}};
    uint32_t displayWidth = 240; // the screen, portrait as a Pocket PC's
    uint32_t displayHeight = 320;
};

// device.ini as text and back. A malformed file gives an error naming its line.
bool ParseDeviceIni(const std::string& text, DeviceConfig* cfg, std::string* error);
std::string FormatDeviceIni(const DeviceConfig& cfg);

struct Device {
    std::string root;   // host folder of the image
    std::string fsRoot; // root/fs
    DeviceConfig cfg;
    store::Store store;
    uint64_t deviceChangesSeen = 0;
};

// Every entry point holds this lock: one thread at a time works on the platform's state.
std::recursive_mutex& Mutex();
Device* Dev(); // null when not attached

// Sets the last error and returns false / a value.
bool Fail(uint32_t code);
// Checks attachment and brings the store up to date (reloading device.ini when it changed).
bool Ready();
// Rewrites device.ini from the configuration and tells the other processes.
bool SaveConfig();

std::string HostJoin(const std::string& a, const std::string& b);
uint64_t DeviceNowUtc(); // FILETIME of the device clock

// Handles.
struct Object {
    virtual ~Object() = default;
};
DevHandle AddHandle(std::unique_ptr<Object> obj);
template <class T> T* GetHandle(DevHandle h) {
    extern std::map<DevHandle, std::unique_ptr<Object>>& HandleTable();
    auto& t = HandleTable();
    auto it = t.find(h);
    return it == t.end() ? nullptr : dynamic_cast<T*>(it->second.get());
}
bool RemoveHandle(DevHandle h);
std::map<DevHandle, std::unique_ptr<Object>>& HandleTable();

void Trace(const std::string& line);

// Launches a device program (used by the notification firing as well).
bool StartDeviceProgram(const std::u16string& path, const std::u16string& commandLine, const std::string& by,
                        DevProcessInfo* info);
void RaiseEventLocked(uint32_t event);
void DropStaleRegistryHandles();

} // namespace kv::core
