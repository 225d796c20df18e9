// A fresh, bare device image per test (what DevCreateImage makes: no storage, no settings), in a
// folder of its own.
#pragma once

#include <kv/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvtest {

namespace fs = std::filesystem;

inline fs::path NewTempFolder() {
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path p = fs::temp_directory_path() /
                 ("kvtest-" + std::to_string(stamp % 100000000) + "-" + std::to_string(counter++));
    fs::create_directories(p);
    return p;
}

inline std::string Utf8(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

class BareDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = NewTempFolder() / "device";
        std::string error;
        ASSERT_TRUE(kv::DevCreateImage(Utf8(root_), &error)) << error;
    }
    void TearDown() override {
        kv::DevDetach();
        std::error_code ec;
        fs::remove_all(root_.parent_path(), ec);
    }
    // A host file inside the image, as a person would drop it.
    void Drop(const fs::path& rel, const std::string& content) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void Reattach() {
        std::string error;
        ASSERT_TRUE(kv::DevAttach(Utf8(root_), &error)) << error;
    }
    std::string ReadHost(const fs::path& rel) {
        std::ifstream in(root_ / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path root_;
};

// Device file helpers.
inline bool PutFile(const char16_t* path, const std::string& content) {
    kv::DevHandle h = kv::DevCreateFile(path, kv::DEV_GENERIC_WRITE, 0, kv::DEV_CREATE_ALWAYS, 0);
    if (h == kv::DEV_INVALID_HANDLE) return false;
    uint32_t written = 0;
    bool ok = kv::DevWriteFile(h, content.data(), static_cast<uint32_t>(content.size()), &written);
    kv::DevCloseHandle(h);
    return ok && written == content.size();
}

inline std::string GetFile(const char16_t* path) {
    kv::DevHandle h = kv::DevCreateFile(path, kv::DEV_GENERIC_READ, kv::DEV_FILE_SHARE_READ, kv::DEV_OPEN_EXISTING, 0);
    if (h == kv::DEV_INVALID_HANDLE) return "<missing>";
    std::string out;
    char buf[4096];
    uint32_t got = 0;
    while (kv::DevReadFile(h, buf, sizeof buf, &got) && got) out.append(buf, got);
    kv::DevCloseHandle(h);
    return out;
}

inline uint32_t OidOf(const char16_t* path) {
    kv::DevFindData fd;
    kv::DevHandle f = kv::DevFindFirstFile(path, &fd);
    if (f == kv::DEV_INVALID_HANDLE) return 0;
    kv::DevFindClose(f);
    return fd.oid;
}

} // namespace kvtest
