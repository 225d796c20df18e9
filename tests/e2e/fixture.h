// A device image for one test: made fresh in a temporary folder and attached in the test process,
// with helpers to install Kestovar, change the device's hardware and settings from outside, and read
// what Kestovar left: its storage's sessions, the notifications, the device's dump.
#pragma once

#include <kv/platform.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kv::e2e {

class DeviceProgram;

inline constexpr char16_t kSettingsKey[] = u"Software\\Norvane2\\Kestovar";
inline constexpr char16_t kInstallFolder[] = u"\\Storage Card\\Kestovar";
inline constexpr char16_t kKestovarExe[] = u"\\Storage Card\\Kestovar\\Kestovar.exe";
inline constexpr uint32_t kMissing = 0x80000000; // a setting that can't be read

struct Session {
    uint16_t number = 0;
    std::u16string description;
    uint32_t entries = 0; // journal entries of the session, its title included
};

class DeviceImage {
public:
    DeviceImage() = default;
    DeviceImage(const DeviceImage&) = delete;
    DeviceImage& operator=(const DeviceImage&) = delete;
    ~DeviceImage(); // detaches and deletes the image

    // A new image named after `tag`, filled from the device tool's template ("pocketpc" or "empty").
    bool Create(const std::string& tag, const std::string& templateName, std::string* error);
    const std::filesystem::path& Dir() const { return dir_; }
    // The host file of a device path on the object store or an inserted card.
    std::filesystem::path HostPath(const std::u16string& devicePath) const;

    // Kestovar from the build's package, through the device's installer as `kvdevice install` runs
    // it: onto the card (kInstallFolder), every setting at its default.
    bool InstallKestovar(std::string* error);
    bool CopyProgram(const std::filesystem::path& hostFile, const std::u16string& devicePath);

    bool SetSetting(const char16_t* name, uint32_t value);
    bool SetSetting(const char16_t* name, const std::u16string& value);
    uint32_t Setting(const char16_t* name); // kMissing when it can't be read

    bool SetPower(bool externalPower, uint8_t batteryPercent);
    // Stops the device clock at a local time of today.
    bool SetClock(uint16_t hour, uint16_t minute);
    // A memory card's size and free bytes (device.ini [card]; -1 is "auto"). A card with a set size
    // and free bytes "auto" has as much room as its files leave.
    bool SetCardSpace(const std::string& card, int64_t totalBytes, int64_t freeBytes);
    uint64_t CardUsedBytes() const; // the bytes of the files on "\Storage Card"

    // Switches the device on: its ROM programs from the build, then its shell, waited for until its
    // desktop window is there. The shell ends with the image.
    bool StartShell(std::string* error);
    void StopShell();

    // Writes a file of the device through the platform, as a program on it would.
    bool WriteFile(const std::u16string& devicePath, const std::string& bytes);
    // Runs a kvdevice command on this device ("reg", "set", ...); its output goes to `output`.
    int Tool(std::vector<std::string> args, std::string* output);

    // The device as canonical text, memory cards left out (the storage lives there).
    std::string Dump();
    // Every notification: kind, event, application, arguments and start, one line each, sorted.
    std::vector<std::string> Notifications();

    // The default storage of the installed Kestovar ("\Storage Card\Kestovar\Storage\storage0").
    std::u16string StorageBase() const;
    bool StorageExists() const;
    // The sessions of the storage's journal, read with the core's record decoders; empty without one.
    std::vector<Session> Sessions() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<DeviceProgram> shell_;
};

std::string Narrow(const std::u16string& text);

} // namespace kv::e2e
