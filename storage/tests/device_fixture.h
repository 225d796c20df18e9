// A fresh device image per test, in a folder of its own under the host's temporary folder, with the
// storage folder "\Storage Card\Kestovar\Storage\" chosen in the settings.
#pragma once
#include <kv/platform.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kvtest {

// Gives every test a device image of its own and resets the settings, the program path and the
// current header, which would otherwise carry over from the test before. SetUp makes the image
// first, since the registry and file calls after it work on the device, and ends with UseFolder,
// which stores the folder, creates it and derives the names. TearDown detaches the image before
// deleting its folder. The static helpers use the same device calls as the program, so they belong
// between the two.
class StorageDeviceTest : public ::testing::Test {
protected:
    std::filesystem::path image;

    void SetUp() override {
        std::random_device rd;
        image = std::filesystem::temp_directory_path() /
                ("kv-storage-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::string error;
        ASSERT_TRUE(kv::DevCreateImage(image.string(), &error)) << error;
        kv::Settings = kv::ProgramSettings{};
        kv::NotInstalled = false;
        kv::TreeModeChanged = false;
        // With no program path GetStorageFolder has no default to fall back on, so the folder
        // comes from the settings alone.
        kv::SetProgramFileName(u"");
        kv::DropCurrentStorageHeader();
        UseFolder(u"\\Storage Card\\Kestovar\\Storage\\");
    }

    void TearDown() override {
        kv::DropCurrentStorageHeader();
        kv::DevDetach();
        std::error_code ignored;
        // The overload with an error code reports a failure there instead of throwing, so a file
        // left behind doesn't fail the test.
        std::filesystem::remove_all(image, ignored);
    }

    // Makes `folder` (ending in a backslash) the storage folder and creates it on the device.
    void UseFolder(const std::u16string& folder) {
        // Stored first, because DeriveStorageNames reads the folder back from the settings.
        ASSERT_TRUE(kv::WriteSettingString(u"StoragePath", folder));
        // Creates one level at a time: "\A\B\" makes "\A" and then "\A\B". Starting at 1 passes
        // over the leading backslash.
        for (size_t at = folder.find(u'\\', 1); at != std::u16string::npos; at = folder.find(u'\\', at + 1))
            kv::DevCreateDirectory(folder.substr(0, at).c_str());
        ASSERT_TRUE(kv::DeriveStorageNames());
    }

    static std::vector<uint8_t> ReadDeviceFile(const std::u16string& path) {
        std::vector<uint8_t> bytes;
        const kv::DevHandle f =
            kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_READ, kv::DEV_FILE_SHARE_READ | kv::DEV_FILE_SHARE_WRITE,
                              kv::DEV_OPEN_EXISTING, 0);
        // A file that can't be opened gives the same result as an empty one; Exists can tell a
        // missing file apart.
        if (f == kv::DEV_INVALID_HANDLE) return bytes;
        uint8_t buffer[4096];
        uint32_t n = 0;
        while (kv::DevReadFile(f, buffer, sizeof buffer, &n) && n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        kv::DevCloseHandle(f);
        return bytes;
    }

    static bool WriteDeviceFile(const std::u16string& path, const std::vector<uint8_t>& bytes) {
        const kv::DevHandle f = kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_WRITE, 0, kv::DEV_CREATE_ALWAYS, 0);
        if (f == kv::DEV_INVALID_HANDLE) return false;
        uint32_t written = 0;
        const bool ok =
            bytes.empty() || kv::DevWriteFile(f, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
        kv::DevCloseHandle(f);
        return ok && (bytes.empty() || written == bytes.size());
    }

    static bool Exists(const std::u16string& path) {
        return kv::DevGetFileAttributes(path.c_str()) != kv::DEV_INVALID_FILE_ATTRIBUTES;
    }

    // The log file's text, as UTF-16 units.
    static std::u16string LogText() {
        std::u16string folder;
        kv::GetStorageFolder(&folder);
        const std::vector<uint8_t> bytes = ReadDeviceFile(folder + u"kestovar_log.txt");
        std::u16string text;
        // Units are stored low byte first: 10 04 gives 0x0410. An odd last byte is left out.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        return text;
    }

    static size_t Count(const std::u16string& text, const std::u16string& needle) {
        size_t n = 0;
        // The search goes on one unit after each hit, so overlapping ones count: "aa" is found
        // twice in "aaa".
        for (size_t at = text.find(needle); at != std::u16string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
};

} // namespace kvtest
