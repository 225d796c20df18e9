// The storage tests' device (storage/tests/device_fixture.h) with an open, empty storage in
// "\Storage Card\Kestovar\Storage\", and the small helpers the engine tests change the device with.
#pragma once
#include <kv/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "scan/difference.h"
#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"
#include "storage/tests/device_fixture.h"

namespace kvtest {

namespace fs = std::filesystem;

// The copy through iterators works whether u8string() returns std::string or, as from C++20 on,
// std::u8string.
inline std::string Utf8(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

class EngineTest : public StorageDeviceTest {
protected:
    // The base class prepares the device first, as the storage is created on it. The restore
    // command is a global, so it is set for each test and a value left by an earlier one doesn't
    // carry over. A fatal failure here keeps the test body from running.
    void SetUp() override {
        StorageDeviceTest::SetUp();
        kv::CurrentRestoreCommand = kv::kCmdRestore;
        ASSERT_TRUE(kv::CreateStorage(kv::DerivedStorageNames().journalPath, true));
        OpenCurrentStorage();
    }

    // Runs after a failed test too. The scan lists and the journal are released before the base
    // class takes down its part.
    void TearDown() override {
        kv::FreeScanLists();
        kv::CloseJournal(&kv::JournalList, false, false);
        StorageDeviceTest::TearDown();
    }

    // The storage file is opened before its journal. A failed ASSERT leaves only this function, so
    // a caller goes on unless it checks for the failure.
    void OpenCurrentStorage() {
        int result = 0;
        ASSERT_TRUE(kv::OpenStorage(kv::DerivedStorageNames().storageFilePath, &result)) << result;
        ASSERT_TRUE(kv::OpenJournal());
    }

    // Sets the memory card's free bytes as device.ini gives them, and attaches again to take it.
    void SetCardFreeBytes(uint64_t bytes) {
        const fs::path ini = image / "device.ini";
        std::ifstream in(ini);
        std::string text((std::istreambuf_iterator<char>(in)), {}), out, line;
        std::istringstream lines(text);
        // Only lines that begin with "free_bytes" are replaced: with 4096 such a line becomes
        // "free_bytes = 4096". The rest is copied, and a file without such a line gets no new one.
        while (std::getline(lines, line))
            out += (line.rfind("free_bytes", 0) == 0 ? "free_bytes = " + std::to_string(bytes) : line) + "\n";
        in.close();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before DevAttach reads it.
        std::ofstream(ini, std::ios::trunc) << out;
        std::string error;
        kv::DevDetach();
        ASSERT_TRUE(kv::DevAttach(Utf8(image), &error)) << error;
    }

    static std::vector<uint8_t> ReadFile(const std::u16string& path) { return ReadDeviceFile(path); }

    // An existing file is replaced as a whole, so a shorter content leaves no old tail behind; the
    // tests that cut files short rely on this. Empty `bytes` give an empty file without a write
    // call.
    static void WriteFile(const std::u16string& path, const std::vector<uint8_t>& bytes) {
        const kv::DevHandle f = kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_WRITE, 0, kv::DEV_CREATE_ALWAYS, 0);
        ASSERT_NE(f, kv::DEV_INVALID_HANDLE);
        uint32_t written = 0;
        if (!bytes.empty()) {
            ASSERT_TRUE(kv::DevWriteFile(f, bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
        }
        kv::DevCloseHandle(f);
    }

    static void WriteText(const std::u16string& path, const std::string& text) {
        WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
    }

    static std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

    static void SetValue(kv::DevHKey root, const std::u16string& key, const std::u16string& name, uint32_t type,
                         const std::vector<uint8_t>& data) {
        kv::DevHKey h = 0;
        uint32_t disposition = 0;
        ASSERT_EQ(kv::DevRegCreateKeyEx(root, key.c_str(), &h, &disposition), 0);
        ASSERT_EQ(kv::DevRegSetValueEx(h, name.c_str(), type, data.data(), static_cast<uint32_t>(data.size())), 0);
        kv::DevRegCloseKey(h);
    }

    // Lowest byte first: 0x12345678 gives 78 56 34 12.
    static std::vector<uint8_t> Dword(uint32_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)};
    }

    // Each unit is stored low byte first, followed by a two-byte terminator: "hi" gives 68 00 69
    // 00 00 00.
    static std::vector<uint8_t> Sz(const std::u16string& s) {
        std::vector<uint8_t> out;
        for (char16_t c : s) out.push_back(static_cast<uint8_t>(c)), out.push_back(static_cast<uint8_t>(c >> 8));
        out.push_back(0), out.push_back(0);
        return out;
    }

    // The value's type and data; type 0xFFFFFFFF when it can't be read.
    static std::pair<uint32_t, std::vector<uint8_t>> GetValue(kv::DevHKey root, const std::u16string& key,
                                                              const std::u16string& name) {
        kv::DevHKey h = 0;
        if (kv::DevRegOpenKeyEx(root, key.c_str(), 0, kv::DEV_KEY_ALL_ACCESS, &h) != 0) return {0xFFFFFFFF, {}};
        std::vector<uint8_t> data(4096);
        // The size goes in as the buffer's capacity and comes back as the length of the data, to
        // which the buffer is then cut.
        uint32_t type = 0, size = static_cast<uint32_t>(data.size());
        const int32_t e = kv::DevRegQueryValueEx(h, name.c_str(), &type, data.data(), &size);
        // The key is closed before the result is looked at, so both returns below leave it closed.
        kv::DevRegCloseKey(h);
        if (e != 0) return {0xFFFFFFFF, {}};
        data.resize(size);
        return {type, data};
    }

    // Returns the state the engine reports through its out parameter, so a test can compare it in
    // one expression; `needed` is passed on as it is.
    static int Backup(uint16_t session, uint64_t* needed = nullptr) {
        int state = 0;
        kv::BackupSession(session, u"test session", false, &state, needed);
        return state;
    }

    static int Restore(uint16_t session) {
        int state = 0;
        kv::RestoreToSession(session, &state);
        return state;
    }
};

// A property value for record tests.
inline kv::DevPropVal Prop(uint16_t number, uint16_t type) {
    kv::DevPropVal p{};
    // The number takes the high 16 bits and the type the low ones: number 2 with type 0x41 gives
    // 0x00020041. The cast comes before the shift because a uint16_t would be promoted to a signed
    // int, which a number from 0x8000 on would overflow. The value stays zero until the caller
    // fills it in.
    p.propid = (static_cast<uint32_t>(number) << 16) | type;
    return p;
}

} // namespace kvtest
