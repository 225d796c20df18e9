// Registry reads and writes for the setup tests, on the attached device.
#pragma once

#include <kv/platform.h>

#include <optional>
#include <string>
#include <vector>

namespace kvtest {

// Puts registry values and files on the device for the setup tests and reads values back, through
// the device API and not through the setup code under test. Values travel as RegData, a type with
// raw bytes in stored layout, so a comparison also catches a wrong type or a lost terminator.
// Failures come back as false or nullopt for the test to judge.
struct RegData {
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const RegData&) const = default;
};

// Low byte first, with the terminator counted: "ab" gives 61 00 62 00 00 00.
inline std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

inline RegData Sz(const std::u16string& text) { return {kv::DEV_REG_SZ, Utf16Bytes(text)}; }
inline RegData Dword(uint32_t v) {
    return {kv::DEV_REG_DWORD, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}

inline std::optional<RegData> ReadValue(kv::DevHKey root, const char16_t* path, const char16_t* name) {
    kv::DevHKey key = 0;
    if (kv::DevRegOpenKeyEx(root, path, 0, 0, &key) != 0) return std::nullopt;
    RegData data;
    uint32_t size = 0;
    std::optional<RegData> result;
    // The first query, without a buffer, only fetches the size; the second fills the buffer.
    if (kv::DevRegQueryValueEx(key, name, &data.type, nullptr, &size) == 0) {
        data.bytes.resize(size);
        if (kv::DevRegQueryValueEx(key, name, &data.type, data.bytes.data(), &size) == 0) result = data;
    }
    kv::DevRegCloseKey(key);
    return result;
}

inline bool KeyExists(kv::DevHKey root, const char16_t* path) {
    kv::DevHKey key = 0;
    if (kv::DevRegOpenKeyEx(root, path, 0, 0, &key) != 0) return false;
    kv::DevRegCloseKey(key);
    return true;
}

// Creates the key if it is missing.
inline bool WriteValue(kv::DevHKey root, const char16_t* path, const char16_t* name, const RegData& data) {
    kv::DevHKey key = 0;
    uint32_t disposition = 0;
    if (kv::DevRegCreateKeyEx(root, path, &key, &disposition) != 0) return false;
    const bool ok = kv::DevRegSetValueEx(key, name, data.type, data.bytes.data(),
                                         static_cast<uint32_t>(data.bytes.size())) == 0;
    kv::DevRegCloseKey(key);
    return ok;
}

// Replaces an existing file, so empty `bytes` leave an empty one. A short write counts as failure.
inline bool WriteDeviceFile(const std::u16string& path, const std::string& bytes) {
    const kv::DevHandle file =
        kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_WRITE, 0, kv::DEV_CREATE_ALWAYS, 0);
    if (file == kv::DEV_INVALID_HANDLE) return false;
    uint32_t written = 0;
    const bool ok = kv::DevWriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    kv::DevCloseHandle(file);
    return ok && written == bytes.size();
}

} // namespace kvtest
