// A fresh, bare device image per test (what DevCreateImage makes: no storage, no settings), in a
// folder of its own.
#pragma once

#include <kv/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
extern char** environ;
#endif

namespace kvtest {

namespace fs = std::filesystem;

// Gives each test a device of its own: SetUp creates an image in a new folder under the host's
// temp directory, and TearDown detaches before deleting that folder. Tests reach the device from
// two sides, through host files under root_ (Drop, ReadHost) or through the device calls (PutFile,
// GetFile, OidOf). The folder name joins a clock stamp with a per-process counter, so two calls in
// one process differ even within one clock tick.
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
        // The image is one level below the new folder, so a test can look beside it for stray
        // files, and TearDown removes the parent.
        root_ = NewTempFolder() / "device";
        std::string error;
        ASSERT_TRUE(kv::DevCreateImage(Utf8(root_), &error)) << error;
    }
    void TearDown() override {
        kv::DevDetach();
        std::error_code ec;
        // With the error code overload, a failed removal doesn't throw out of TearDown.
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
    // A short write counts as failure too.
    return ok && written == content.size();
}

inline std::string GetFile(const char16_t* path) {
    kv::DevHandle h = kv::DevCreateFile(path, kv::DEV_GENERIC_READ, kv::DEV_FILE_SHARE_READ, kv::DEV_OPEN_EXISTING, 0);
    // Tells a missing file from an empty one, which gives "".
    if (h == kv::DEV_INVALID_HANDLE) return "<missing>";
    std::string out;
    char buf[4096];
    uint32_t got = 0;
    while (kv::DevReadFile(h, buf, sizeof buf, &got) && got) out.append(buf, got);
    kv::DevCloseHandle(h);
    return out;
}

// Starts the device program `path` with `args`; under Wine with `otherPath`, on the other file path
// than this program's (the Win32 calls from the direct path, the direct path from the Win32 calls),
// so that programs on both paths work on one device. Elsewhere there is one path: `otherPath` changes
// nothing.
inline bool StartOnPath(const char16_t* path, const char16_t* args, bool otherPath, kv::DevProcessInfo* pi) {
#ifdef _WIN32
    const char* given = std::getenv("KESTOVAR_HOST");
    const std::string before = given ? given : "";
    if (otherPath) _putenv_s("KESTOVAR_HOST", std::strcmp(kv::DevHostCalls(), "direct") == 0 ? "win32" : "");
    const bool started = kv::DevCreateProcess(path, args, pi);
    _putenv_s("KESTOVAR_HOST", before.c_str());
    return started;
#else
    (void)otherPath;
    return kv::DevCreateProcess(path, args, pi);
#endif
}
// The paths to start programs on: under Wine this program's and the other.
inline std::vector<bool> OtherPaths() {
#ifdef _WIN32
    return {false, true};
#else
    return {false};
#endif
}
// Waits for a program StartOnPath started and closes it: its exit code, or 98 when it didn't end.
inline uint32_t Finish(kv::DevProcessInfo* pi) {
    uint32_t code = 98;
    if (kv::DevWaitForProcess(pi->process, 120000) != 0 || !kv::DevGetExitCodeProcess(pi->process, &code)) code = 98;
    kv::DevCloseHandle(pi->process);
    return code;
}

inline uint32_t OidOf(const char16_t* path) {
    kv::DevFindData fd;
    kv::DevHandle f = kv::DevFindFirstFile(path, &fd);
    if (f == kv::DEV_INVALID_HANDLE) return 0;
    kv::DevFindClose(f);
    return fd.oid;
}

#ifndef _WIN32
// The Win32 build's helper, from the build folder beside this one (build/win32 beside build/native).
inline std::string Win32Helper() {
    if (const char* given = std::getenv("KESTOVAR_WIN32_HELPER")) return given;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : Utf8(self.parent_path() / ".." / ".." / ".." / "win32" / "platform" / "tests" / "helper.exe");
}
// Wine's loader, when Wine and its prefix are there; empty otherwise.
inline std::string WineLoader() {
    const std::string loader = "/usr/lib/wine/wine64";
    return std::getenv("WINEPREFIX") && fs::exists(loader) ? loader : std::string();
}

// Starts `argv` with KESTOVAR_DEVICE set (and `extra`, NAME=VALUE, when given); the child's pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& device, const std::string& extra = {}) {
    std::vector<std::string> env{"KESTOVAR_DEVICE=" + device};
    if (!extra.empty()) env.push_back(extra);
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KESTOVAR_DEVICE=", 16) != 0) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) == 0 ? pid : -1;
}
#endif

} // namespace kvtest
