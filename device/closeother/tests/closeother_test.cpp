// CloseOther.exe on a device: the other programs are asked to close, Kestovar and its agent are not.
#include <windows.h>

#include <kv/platform.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kv {
namespace {

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class CloseOtherTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        dir_ = std::filesystem::path(temp) / ("kv-closeother-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::remove_all(dir_);
        std::string error;
        ASSERT_TRUE(DevCreateImage(dir_.string(), &error)) << error;
        const std::filesystem::path windows = dir_ / "fs" / "Windows";
        std::filesystem::create_directories(windows);
        std::filesystem::copy_file(KV_CLOSEOTHER_EXE, windows / "CloseOther.exe");
        std::filesystem::copy_file(KV_TEST_WINDOW_EXE, windows / "kv_test_window.exe");
        // Kestovar's own program file, in an automatic run with nothing but a plain dialog showing.
        std::filesystem::copy_file(KV_TEST_WINDOW_EXE, windows / "Kestovar.exe");
    }
    void TearDown() override {
        DevDetach();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path dir_;
};

struct Program {
    const char* kind;
    uint32_t expectedExit; // 1: its window was closed; 2: it was left alone
    const char16_t* program = u"\\Windows\\kv_test_window.exe";
    HANDLE ready = nullptr, quit = nullptr;
    DevProcessInfo process{};
};

TEST_F(CloseOtherTest, ClosesTheDeviceProgramsButKestovarAndItsAgent) {
    Program programs[] = {
        {"KvPlainWindow", 1},  {"KestovarClass", 2}, {"KestAgentClass", 2},
        {"Dialog", 2}, // a process that shows Kestovar's main dialog keeps all its windows
        {"Hidden", 2}, // nothing for a person to see: not asked
        {"KvPlainWindow", 2, u"\\Windows\\Kestovar.exe"},
    };
    const std::string tag = std::to_string(GetCurrentProcessId());
    int index = 0;
    for (Program& p : programs) {
        const std::string name = tag + "-" + std::to_string(index++) + "-" + p.kind;
        const std::string ready = "kv-closeother-ready-" + name;
        const std::string quit = "kv-closeother-quit-" + name;
        p.ready = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
        p.quit = CreateEventA(nullptr, TRUE, FALSE, quit.c_str());
        const std::u16string arguments = U16(std::string(p.kind) + " " + ready + " " + quit);
        ASSERT_TRUE(DevCreateProcess(p.program, arguments.c_str(), &p.process)) << p.kind;
        ASSERT_EQ(WaitForSingleObject(p.ready, 20000), WAIT_OBJECT_0) << p.kind;
    }
    // A window of a program that the device didn't start.
    HWND own = CreateWindowExW(0, L"STATIC", L"not the device's", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(own, nullptr);

    DevProcessInfo closeOther{};
    ASSERT_TRUE(DevCreateProcess(u"\\Windows\\CloseOther.exe", u"", &closeOther));
    ASSERT_EQ(DevWaitForProcess(closeOther.process, 30000), 0u);
    uint32_t code = 99;
    EXPECT_TRUE(DevGetExitCodeProcess(closeOther.process, &code));
    EXPECT_EQ(code, 0u); // every window it asked has closed
    DevCloseHandle(closeOther.process);
    std::ifstream trace(dir_ / "trace.log");
    const std::string log((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("CloseOther: asked 1 windows to close, 0 still open"), std::string::npos) << log;

    for (Program& p : programs) {
        SetEvent(p.quit);
        ASSERT_EQ(DevWaitForProcess(p.process.process, 20000), 0u) << p.kind;
        uint32_t exit = 0;
        EXPECT_TRUE(DevGetExitCodeProcess(p.process.process, &exit));
        EXPECT_EQ(exit, p.expectedExit) << p.kind;
        DevCloseHandle(p.process.process);
        CloseHandle(p.ready);
        CloseHandle(p.quit);
    }
    MSG message;
    EXPECT_FALSE(PeekMessageW(&message, own, WM_CLOSE, WM_CLOSE, PM_REMOVE));
    EXPECT_TRUE(IsWindow(own));
    DestroyWindow(own);
}

} // namespace
} // namespace kv
