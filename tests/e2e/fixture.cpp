// The end-to-end device image: made and installed with the device tool, changed from outside, and
// read back (sessions, notifications, dump).
#include "tests/e2e/fixture.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "model/journal_entry.h"
#include "model/object_info.h"
#include "platform/devshell/src/devshell_private.h"
#include "tests/e2e/driver.h"
#include "tools/kvdevice/devicetool.h"

#include <kv/devshell.h>

namespace kv::e2e {

namespace {

// A file that can't be opened gives an empty vector rather than an error, which is how Sessions()
// comes to return nothing when there is no journal.
std::vector<uint8_t> ReadHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


} // namespace

// Copies unit by unit into wchar_t, which is 16 bits wide on Windows, so surrogate pairs pass
// through intact.
std::string Narrow(const std::u16string& text) { return Utf8(std::wstring(text.begin(), text.end())); }

// The order matters: the shell is stopped while the device is still attached, then the process
// lets the image go, and only then is the folder deleted. An empty dir_ means Create never ran, so
// there is nothing to delete.
DeviceImage::~DeviceImage() {
    StopShell();
    if (dir_.empty()) return;
    DevDetach();
    // A program the device started may still hold its files for a moment (CloseOther.exe waits a few
    // seconds for the windows it asked to close).
    std::error_code failed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The error_code overload puts a locked file into `failed` instead of throwing, which
        // would end the process from a destructor. With 100 attempts and 100 ms between them, the
        // folder is given up after about ten seconds.
        std::filesystem::remove_all(dir_, failed);
        if (!failed && !std::filesystem::exists(dir_)) return;
        Sleep(100);
    }
}

// The process id keeps test processes running side by side apart. The same tag used twice in one
// process names the same folder, so two live images need different tags. dir_ is set before
// anything can fail, so the destructor also clears away a half-made image.
bool DeviceImage::Create(const std::string& tag, const std::string& templateName, std::string* error) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::string name = "kv-e2e-" + tag + "-" + std::to_string(GetCurrentProcessId());
    // A parameterised test's name holds a slash, which would make a nested folder:
    // "RefusesAndLeavesTheDeviceAsItWas/Case0" becomes "RefusesAndLeavesTheDeviceAsItWas-Case0".
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '-');
    dir_ = std::filesystem::path(temp) / name;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    if (!DevCreateImage(dir_.string(), error)) return false;
    kvtool::TemplateOptions options;
    options.templateName = templateName;
    return kvtool::FillDevice(options, error);
}

// A mapping of text alone; whether the file exists isn't checked. "\Storage Card\Kestovar" gives
// cards\Storage Card\Kestovar under dir_, and "\Windows\shell32.exe" gives fs\Windows\shell32.exe.
std::filesystem::path DeviceImage::HostPath(const std::u16string& devicePath) const {
    // "\Storage Card\..." lies in the card's folder while the card is inserted; all else in fs\.
    std::u16string rest = devicePath;
    std::filesystem::path base = dir_ / "fs";
    const std::u16string card = u"\\Storage Card";
    // The character after the prefix must end the name, so "\Storage Card2\a" stays in fs. The
    // comparison is case-sensitive.
    if (rest.compare(0, card.size(), card) == 0 && (rest.size() == card.size() || rest[card.size()] == u'\\')) {
        base = dir_ / "cards" / "Storage Card";
        rest = rest.substr(card.size());
    }
    // Leading backslashes have to go: joining a rooted path with operator/ would drop the folders
    // of `base` and keep just its drive.
    std::wstring relative(rest.begin(), rest.end());
    while (!relative.empty() && relative.front() == L'\\') relative.erase(relative.begin());
    return relative.empty() ? base : base / relative;
}

bool DeviceImage::CopyProgram(const std::filesystem::path& hostFile, const std::u16string& devicePath) {
    std::error_code failed;
    const std::filesystem::path target = HostPath(devicePath);
    // The return value is also false when the folder already exists, so `failed` is what tells
    // success.
    std::filesystem::create_directories(target.parent_path(), failed);
    if (failed) return false;
    std::filesystem::copy_file(hostFile, target, std::filesystem::copy_options::overwrite_existing, failed);
    return !failed;
}

// Does nothing while the shell runs; one that has ended is replaced by a new start.
bool DeviceImage::StartShell(std::string* error) {
    if (shell_ && shell_->Running()) return true;
    if (!kvtool::InstallRomPrograms(KV_TOOLS_DIR, error)) return false;
    shell_ = std::make_unique<DeviceProgram>();
    if (!shell_->Start(u"\\Windows\\shell32.exe", u"")) {
        *error = "the shell doesn't start: error " + std::to_string(DevGetLastError());
        return false;
    }
    DeviceDesktop desktop;
    // A started process isn't enough: the desktop window is also what StopShell posts its request
    // to, so the start counts once that window is there, within 20 seconds.
    if (desktop.WaitFor(kv::DEV_SHELL_DESKTOP_CLASS, nullptr, 20000, shell_.get()) == nullptr) {
        *error = "the shell shows no desktop window";
        return false;
    }
    return true;
}

// May be called early or twice, since the reset at the end makes the next call return at once. The
// window is looked up by the shell's process id, so another device's shell on the same host isn't
// asked to end.
void DeviceImage::StopShell() {
    if (!shell_) return;
    // As `kvdevice off` does: the shell's desktop window is asked to end it.
    if (HWND desktop = DeviceDesktop().Find(kv::DEV_SHELL_DESKTOP_CLASS, nullptr, shell_->ProcessId()))
        PostMessageW(desktop, kv::devshell::kShutdownMessage, 0, 0);
    // The wait also runs when no desktop window was found; a shell that hasn't ended after ten
    // seconds is killed so that it can't hold the image's files.
    if (!shell_->Wait(10000)) shell_->Kill();
    shell_.reset();
}

// Goes through Tool(), so the device is detached and attached again on the way. Any code but 0 is
// a failure, with the tool's output as the reason.
bool DeviceImage::InstallKestovar(std::string* error) {
    std::string output;
    if (Tool({"install", KV_PACKAGE_CAB, "--installer", KV_INSTALLER_EXE}, &output) == 0) return true;
    *error = "kvdevice install failed: " + output;
    return false;
}

bool DeviceImage::SetSetting(const char16_t* name, uint32_t value) {
    DevHKey key = 0;
    uint32_t disposition = 0;
    if (DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, &key, &disposition) != 0) return false;
    // Least significant byte first, whatever the host: 300 (0x12C) is stored as 2C 01 00 00.
    // Setting() puts the bytes together in the same order.
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    const bool ok = DevRegSetValueEx(key, name, DEV_REG_DWORD, bytes, 4) == 0;
    DevRegCloseKey(key);
    return ok;
}

bool DeviceImage::SetSetting(const char16_t* name, const std::u16string& value) {
    DevHKey key = 0;
    uint32_t disposition = 0;
    if (DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, &key, &disposition) != 0) return false;
    std::vector<uint8_t> bytes;
    for (char16_t c : value) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The terminator is part of the stored size: "AB" becomes 41 00 42 00 00 00, six bytes, and an
    // empty string two.
    bytes.push_back(0);
    bytes.push_back(0);
    const bool ok = DevRegSetValueEx(key, name, DEV_REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
    DevRegCloseKey(key);
    return ok;
}

// Opens the key without creating it, so looking for a missing setting adds nothing to the registry
// that a later dump would show. A value that isn't four bytes long reads as kMissing too.
uint32_t DeviceImage::Setting(const char16_t* name) {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKey, 0, 0, &key) != 0) return kMissing;
    uint8_t bytes[4] = {};
    uint32_t type = 0, size = 4;
    const bool ok = DevRegQueryValueEx(key, name, &type, bytes, &size) == 0 && size == 4;
    DevRegCloseKey(key);
    if (!ok) return kMissing;
    // The top byte is widened to uint32_t first; as a promoted int, 0x80 or more would be shifted
    // into the sign bit.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool DeviceImage::SetPower(bool externalPower, uint8_t batteryPercent) {
    // The battery flag as Windows reports it: high above 66 %, low below 33 %, critical below 5 %.
    uint8_t flag = batteryPercent > 66 ? DEV_BATTERY_HIGH : batteryPercent < 33 ? DEV_BATTERY_LOW : 0;
    // Critical is added to low, not put in its place: 4 % on external power gives low, critical
    // and charging. From 33 to 66 % no level bit is set, and a full battery is never marked as
    // charging.
    if (batteryPercent < 5) flag |= DEV_BATTERY_CRITICAL;
    if (externalPower && batteryPercent < 100) flag |= DEV_BATTERY_CHARGING;
    return DevAdminSetPower(externalPower ? DEV_AC_ONLINE : DEV_AC_OFFLINE, batteryPercent, flag);
}

bool DeviceImage::SetClock(uint16_t hour, uint16_t minute) {
    DevSystemTime local{};
    // Supplies the date, so just the time of day changes. Asking for 8:00 when the device shows
    // 23:50 moves its clock back within the same day.
    DevGetLocalTime(&local);
    local.hour = hour;
    local.minute = minute;
    local.second = 0;
    local.milliseconds = 0;
    return DevAdminSetClock(DevClockMode::Fixed, 0, &local);
}

bool DeviceImage::SetCardSpace(const std::string& card, int64_t totalBytes, int64_t freeBytes) {
    // device.ini is the device's own description; the process reads it again when it attaches.
    DevDetach();
    const std::filesystem::path ini = dir_ / "device.ini";
    std::ifstream in(ini, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    auto value = [](int64_t bytes) { return bytes < 0 ? std::string("auto") : std::to_string(bytes); };
    // The name line must follow the section header directly, with bare line feeds; the file is
    // read and written in binary mode so that these stay as they are.
    const std::string section = "[card]\nname = " + card + "\n";
    const size_t at = text.find(section);
    std::string error;
    if (at == std::string::npos) {
        // Attached again even though the card wasn't found, so the caller still has a working
        // device after the false.
        DevAttach(dir_.string(), &error);
        return false;
    }
    // For the last section find() gives npos and min() picks the end of the text. Cutting the
    // section out keeps the replacements below away from the sizes of other cards.
    const size_t end = std::min(text.find("\n[", at + 1), text.size());
    std::string body = text.substr(at, end - at);
    // Replaces the rest of an existing line and adds none that is missing. 2000000 gives
    // "total_bytes = 2000000", a negative number "total_bytes = auto".
    body = std::regex_replace(body, std::regex("total_bytes = [^\n]*"), "total_bytes = " + value(totalBytes));
    body = std::regex_replace(body, std::regex("free_bytes = [^\n]*"), "free_bytes = " + value(freeBytes));
    text.replace(at, end - at, body);
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // DevAttach reads it.
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
    return DevAttach(dir_.string(), &error);
}

uint64_t DeviceImage::CardUsedBytes() const {
    uint64_t bytes = 0;
    // Without an error_code this iterator throws if the card's folder doesn't exist. File lengths
    // are summed, not the disk space they occupy.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "cards" / "Storage Card"))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

bool DeviceImage::WriteFile(const std::u16string& devicePath, const std::string& bytes) {
    const DevHandle file = DevCreateFile(devicePath.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, 0);
    if (file == DEV_INVALID_HANDLE) return false;
    uint32_t written = 0;
    const bool ok = DevWriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) &&
                    written == bytes.size();
    // The close comes first in the condition so that the handle is released even after a failed or
    // short write.
    return DevCloseHandle(file) && ok;
}

int DeviceImage::Tool(std::vector<std::string> args, std::string* output) {
    // The tool attaches to the device and lets it go when done; this process attaches again.
    DevDetach();
    args.insert(args.begin(), {"--device", dir_.string()});
    std::ostringstream out;
    // Both stream pointers name one buffer, so text written to either reaches `output` in the
    // order it was written.
    kvtool::ToolStreams streams{&out, &out, std::string()};
    const int code = kvtool::RunDeviceTool(args, streams);
    *output = out.str();
    std::string error;
    // A failed attach overrides the tool's own code, even 0, because the helpers that follow need
    // an attached device.
    if (!DevAttach(dir_.string(), &error)) {
        *output += "\ncan't attach again: " + error;
        return -1;
    }
    return code;
}

std::string DeviceImage::Dump() {
    kvtool::DumpOptions options;
    options.cards = false;
    std::string text, error;
    if (!kvtool::DumpDevice(options, &text, &error)) return "dump failed: " + error;
    return text;
}

std::vector<std::string> DeviceImage::Notifications() {
    std::vector<std::string> lines;
    uint32_t count = 0;
    DevGetUserNotificationHandles(nullptr, 0, &count);
    std::vector<uint32_t> handles(count);
    // The first call asked for the number alone; this one fetches the handles. With none there is
    // no buffer to pass, so count is tested first.
    if (count == 0 || !DevGetUserNotificationHandles(handles.data(), count, &count)) return lines;
    for (uint32_t handle : handles) {
        uint32_t needed = 0;
        DevGetUserNotification(handle, 0, &needed, nullptr);
        std::vector<uint8_t> buffer(needed);
        // A notification that can't be read is left out, and the rest are still listed.
        if (needed == 0 || !DevGetUserNotification(handle, needed, &needed, buffer.data())) continue;
        const auto* trigger = reinterpret_cast<const DevNotificationTrigger*>(buffer.data());
        const DevSystemTime& t = trigger->startTime;
        char start[64];
        std::snprintf(start, sizeof start, "%04u-%02u-%02u %02u:%02u", t.year, t.month, t.day, t.hour, t.minute);
        lines.push_back("kind " + std::to_string(trigger->type) + " event " + std::to_string(trigger->event) + " " +
                        (trigger->application ? Narrow(trigger->application) : "-") + " \"" +
                        (trigger->arguments ? Narrow(trigger->arguments) : "") + "\"" +
                        (trigger->type == DEV_CNT_TIME ? std::string(" at ") + start : std::string()));
    }
    // Sorting removes the order of the handles, so lists taken at different times can be compared
    // directly.
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::u16string DeviceImage::StorageBase() const { return std::u16string(kInstallFolder) + u"\\Storage\\storage0"; }

bool DeviceImage::StorageExists() const {
    return std::filesystem::exists(HostPath(StorageBase() + u".sav")) &&
           std::filesystem::exists(HostPath(StorageBase() + u".jrn"));
}

std::vector<Session> DeviceImage::Sessions() const {
    const std::vector<uint8_t> journal = ReadHostFile(HostPath(StorageBase() + u".jrn"));
    const std::vector<uint8_t> storage = ReadHostFile(HostPath(StorageBase() + u".sav"));
    std::map<uint16_t, Session> sessions;
    // A record cut off at the end of the journal is ignored: three and a half records count as
    // three.
    for (size_t at = 0; at + kJournalEntrySize <= journal.size(); at += kJournalEntrySize) {
        const JournalEntry entry = DecodeJournalEntry(&journal[at]);
        Session& session = sessions[entry.session];
        session.number = entry.session;
        ++session.entries;
        // Entries of other kinds are counted but carry no description. A title that can't be
        // decoded below still leaves its session in the result, with an empty description.
        if (entry.kind != OBJ_TITLE) continue;
        ObjectInfo info{};
        if (entry.propOffset >= storage.size() ||
            !GetInfoFromStorage(entry.propOffset, &info, storage.data(), storage.size()))
            continue;
        // Builds UTF-16 units from byte pairs, low byte first: 34 04 3E 04 becomes U+0434 U+043E,
        // "до". An odd last byte is dropped, and the loop stops at the end of the storage.
        for (uint32_t i = 0; i + 1 < info.dataSize && entry.dataOffset + i + 1 < storage.size(); i += 2)
            session.description.push_back(
                static_cast<char16_t>(storage[entry.dataOffset + i] | storage[entry.dataOffset + i + 1] << 8));
    }
    std::vector<Session> out;
    // The map is ordered by session number, so the lowest number comes first in the result.
    for (const auto& [number, session] : sessions) out.push_back(session);
    return out;
}

} // namespace kv::e2e
