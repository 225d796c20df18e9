// The driver reads and answers real message boxes and the real prompt of a program running on a
// device's own desktop.
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"

#include <gtest/gtest.h>

#include "resources/resource.h"

namespace kv::e2e {
namespace {

constexpr char16_t kBoxes[] = u"\\Windows\\kv_e2e_boxes.exe";

// GoogleTest builds a new fixture for each test, so no test sees another's device. The programs
// are locals of the test bodies and are destroyed, and killed if still running, before the device
// they run on.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure here makes GoogleTest skip the test body, so no program is started on a
        // half-made device.
        ASSERT_TRUE(device_.Create("driver", "empty", &error)) << error;
        ASSERT_TRUE(device_.CopyProgram(KV_E2E_BOXES_EXE, kBoxes));
    }
    DeviceImage device_;
    DeviceDesktop desktop_;
};

TEST_F(DriverTest, ReadsAMessageBoxAndPressesItsButton) {
    struct Case {
        unsigned flags;
        const wchar_t* text;
        bool icon;
        std::vector<int> buttons;
        int press;
    } cases[] = {
        {MB_OK | MB_ICONWARNING, L"Сбой при запуске. Повторите еще раз.", true, {IDOK}, IDOK},
        {MB_YESNO | MB_ICONQUESTION, L"Старое хранилище может быть удалено.\r\nПродолжить?", true, {IDYES, IDNO}, IDNO},
        {MB_OK, L"Хранилище несовместимо с вашим устройством.", false, {IDOK}, IDOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.text));
        // The first case gives "box 48 ..." (MB_OK is 0, MB_ICONWARNING 0x30). The program reads
        // the flags as decimal, skips the spaces and shows the rest as it stands, line breaks
        // included.
        const std::wstring line = L"box " + std::to_wstring(c.flags) + L" " + c.text;
        // A new object for each case, because Start refuses one that has already been started.
        DeviceProgram program;
        ASSERT_TRUE(program.Start(kBoxes, std::u16string(line.begin(), line.end())));
        DialogView box;
        ASSERT_TRUE(desktop_.WaitForMessageBox(program, 20000, &box)) << Utf8(desktop_.Describe());
        EXPECT_EQ(box.caption, L"Kestovar");
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.hasIcon, c.icon);
        EXPECT_FALSE(box.hasOwner);
        EXPECT_EQ(box.buttons, c.buttons);
        ASSERT_TRUE(PressButton(box.window, c.press));
        ASSERT_TRUE(program.Wait(10000));
        // The program returns the box's result, so pressing IDNO must give exit code 7.
        EXPECT_EQ(program.ExitCode(), static_cast<uint32_t>(c.press));
    }
}

TEST_F(DriverTest, ReadsThePromptAndPressesItsButtons) {
    struct Case {
        const char16_t* reason;
        const wchar_t* reasonText;
        int press;
        uint32_t result;
    } cases[] = {
        {u"2", L"Причина: Низкий уровень батареи", IDCANCEL, 2},
        {u"1", L"Причина: Расписание", IDOK, 1},
    };
    for (const Case& c : cases) {
        DeviceProgram program;
        ASSERT_TRUE(program.Start(kBoxes, std::u16string(u"prompt ") + c.reason));
        // WaitForMessageBox looks for the caption "Kestovar" only, so the prompt is sought by its
        // own caption.
        const HWND prompt = desktop_.WaitFor(L"#32770", L"Автосохранение", 20000, &program);
        ASSERT_NE(prompt, nullptr) << Utf8(desktop_.Describe());
        EXPECT_EQ(ControlText(prompt, IDC_PROMPT_REASON), c.reasonText);
        EXPECT_EQ(ControlText(prompt, IDC_PROMPT_ANNOUNCEMENT),
                  L"Агент собирается запустить Kestovar для автосохранения данных.");
        ASSERT_TRUE(PressButton(prompt, c.press));
        ASSERT_TRUE(program.Wait(10000));
        EXPECT_EQ(program.ExitCode(), c.result);
    }
}

// When the device's last program has ended, the system drops its desktop; the next program gets a
// new one of the same name, and its windows are found there.
TEST_F(DriverTest, FindsTheWindowsOfAProgramOnANewDesktop) {
    const std::u16string name = DevQualifiedName(u"Kestovar");
    const std::wstring desktopName(name.begin(), name.end());
    for (int round = 0; round < 2; ++round) {
        DeviceProgram program;
        // Flags 0 are MB_OK, hence the single IDOK button pressed below.
        ASSERT_TRUE(program.Start(kBoxes, u"box 0 hello"));
        DialogView box;
        ASSERT_TRUE(desktop_.WaitForMessageBox(program, 20000, &box)) << "round " << round;
        ASSERT_TRUE(PressButton(box.window, IDOK));
        ASSERT_TRUE(program.Wait(10000));
        // Until the desktop is gone.
        for (int i = 0; i < 300; ++i) {
            // Looks for up to 300 x 50 ms, about 15 seconds. A desktop that is still there then
            // fails nothing here; the next round simply starts.
            HDESK desktop = OpenDesktopW(desktopName.c_str(), 0, FALSE, DESKTOP_READOBJECTS);
            if (desktop == nullptr) break;
            // Closed before the sleep, since an open handle would itself keep the desktop alive.
            CloseDesktop(desktop);
            Sleep(50);
        }
    }
}

// A program that ends without a window is seen to end, not waited for.
TEST_F(DriverTest, StopsWaitingWhenTheProgramEnds) {
    DeviceProgram program;
    // The command line matches neither "box " nor "prompt ", so the program returns 100 without
    // opening a window.
    ASSERT_TRUE(program.Start(kBoxes, u"nothing"));
    DialogView box;
    EXPECT_FALSE(desktop_.WaitForMessageBox(program, 20000, &box));
    // With no time to wait, this holds only if the program has already ended, which tells an early
    // stop from a time-out with the program still running.
    ASSERT_TRUE(program.Wait(0));
    EXPECT_EQ(program.ExitCode(), 100u);
}

} // namespace
} // namespace kv::e2e
