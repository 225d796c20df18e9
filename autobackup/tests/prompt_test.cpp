// The automatic-backup prompt: its texts, its countdown and each way out of it.
#include "autobackup/prompt.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "resources/resource.h"

namespace kv {
namespace {

std::wstring Text(HWND window) {
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

// Real ticks of the countdown timer never reach the dialog of a test that feeds it ticks itself,
// so the test decides when each second passes.
LRESULT CALLBACK DropTimerTicks(int code, WPARAM wParam, LPARAM lParam) {
    auto* message = reinterpret_cast<MSG*>(lParam);
    if (code == HC_ACTION && message->message == WM_TIMER) message->message = WM_NULL;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

BOOL CALLBACK FindPrompt(HWND window, LPARAM found) {
    wchar_t className[16] = {}, title[32] = {};
    GetClassNameW(window, className, 16);
    GetWindowTextW(window, title, 32);
    if (std::wstring(className) != L"#32770" || std::wstring(title) != L"Автосохранение") return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// Runs the prompt on a thread of its own, as the start-up thread would, and finds its window.
class PromptRun {
public:
    PromptRun(int reason, bool realTimer) {
        thread_ = std::thread([this, reason, realTimer] {
            threadId_ = GetCurrentThreadId();
            HHOOK hook = realTimer ? nullptr
                                   : SetWindowsHookExW(WH_GETMESSAGE, DropTimerTicks, nullptr, GetCurrentThreadId());
            result_ = ShowAutoBackupPrompt(reason);
            if (hook != nullptr) UnhookWindowsHookEx(hook);
            done_ = true;
        });
        // The prompt of this run's own thread: another program's prompt on the same display is not it.
        for (int i = 0; i < 3000 && dialog_ == nullptr; ++i) {
            HWND found = nullptr;
            if (const DWORD id = threadId_) EnumThreadWindows(id, FindPrompt, reinterpret_cast<LPARAM>(&found));
            // Visible only once its initialisation has filled it in.
            if (found != nullptr && IsWindowVisible(found)) {
                dialog_ = found;
            } else {
                Sleep(10);
            }
        }
    }
    ~PromptRun() {
        if (thread_.joinable()) {
            if (!done_ && dialog_ != nullptr) PostMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
            thread_.join();
        }
    }
    HWND Dialog() const { return dialog_; }
    std::wstring Countdown() const { return Text(GetDlgItem(dialog_, IDC_PROMPT_COUNTDOWN)); }
    void Tick(WPARAM timer = kAutoBackupPromptTimerId) const { SendMessageW(dialog_, WM_TIMER, timer, 0); }
    // The prompt's result once it has ended; 0 when it is still open after thirty seconds (a loaded
    // machine can take seconds to end a dialog's thread).
    int Result() {
        for (int i = 0; i < 3000 && !done_; ++i) Sleep(10);
        if (!done_) return 0;
        thread_.join();
        return result_;
    }

private:
    std::thread thread_;
    HWND dialog_ = nullptr;
    std::atomic<bool> done_{false};
    std::atomic<DWORD> threadId_{0};
    int result_ = 0;
};

std::wstring CountdownText(int seconds) {
    wchar_t text[64];
    swprintf(text, 64, L"Запуск через %02i секунд.", seconds);
    return text;
}

TEST(AutoBackupPrompt, ShowsItsTextsAndRunsTheBackupWhenTheCountdownEnds) {
    PromptRun prompt(AUTOBACKUP_REASON_SCHEDULE, false);
    ASSERT_NE(prompt.Dialog(), nullptr);
    EXPECT_EQ(Text(GetDlgItem(prompt.Dialog(), IDC_PROMPT_ANNOUNCEMENT)),
              L"Агент собирается запустить Kestovar для автосохранения данных.");
    EXPECT_EQ(Text(GetDlgItem(prompt.Dialog(), IDC_PROMPT_REASON)), L"Причина: Расписание");
    EXPECT_TRUE(GetWindowLongW(prompt.Dialog(), GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(GetWindow(prompt.Dialog(), GW_OWNER), nullptr);
    EXPECT_EQ(prompt.Countdown(), L"Запуск через 20 секунд.");

    prompt.Tick(0xA039); // another timer's tick counts nothing
    EXPECT_EQ(prompt.Countdown(), CountdownText(20));
    for (int second = 19; second >= 1; --second) {
        prompt.Tick();
        ASSERT_EQ(prompt.Countdown(), CountdownText(second));
    }
    EXPECT_EQ(prompt.Countdown(), L"Запуск через 01 секунд.");
    EXPECT_TRUE(IsWindow(prompt.Dialog()));
    prompt.Tick(); // the twentieth second
    EXPECT_EQ(prompt.Result(), 1);
}

TEST(AutoBackupPrompt, EndsByEachWayOut) {
    struct Case {
        const char* name;
        int reason;
        const wchar_t* reasonText;
        int result;
    } cases[] = {
        {"Cancel", AUTOBACKUP_REASON_BATTERY_LOW, L"Причина: Низкий уровень батареи", 2},
        {"OK", AUTOBACKUP_REASON_SCHEDULE, L"Причина: Расписание", 1},
        {"close", 7, L"Причина: Расписание", 1}, // closing is consent; an unknown reason reads as the schedule
        {"Cancel, notified", AUTOBACKUP_REASON_SCHEDULE, L"Причина: Расписание", 2}, // a notification first: ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PromptRun prompt(c.reason, false);
        ASSERT_NE(prompt.Dialog(), nullptr);
        EXPECT_EQ(Text(GetDlgItem(prompt.Dialog(), IDC_PROMPT_REASON)), c.reasonText);
        const std::string name = c.name;
        if (name == "Cancel") {
            SendMessageW(GetDlgItem(prompt.Dialog(), IDCANCEL), BM_CLICK, 0, 0);
        } else if (name == "OK") {
            SendMessageW(GetDlgItem(prompt.Dialog(), IDOK), BM_CLICK, 0, 0);
        } else if (name == "close") {
            PostMessageW(prompt.Dialog(), WM_CLOSE, 0, 0);
        } else {
            SendMessageW(prompt.Dialog(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_SETFOCUS), 0);
            EXPECT_TRUE(IsWindow(prompt.Dialog()));
            SendMessageW(GetDlgItem(prompt.Dialog(), IDCANCEL), BM_CLICK, 0, 0);
        }
        EXPECT_EQ(prompt.Result(), c.result);
    }
}

TEST(AutoBackupPrompt, CountsDownWithItsOwnTimer) {
    PromptRun prompt(AUTOBACKUP_REASON_SCHEDULE, true);
    ASSERT_NE(prompt.Dialog(), nullptr);
    std::wstring seen = prompt.Countdown();
    for (int i = 0; i < 300 && seen == CountdownText(20); ++i) {
        Sleep(10);
        seen = prompt.Countdown();
    }
    EXPECT_EQ(seen, CountdownText(19));
    SendMessageW(GetDlgItem(prompt.Dialog(), IDCANCEL), BM_CLICK, 0, 0);
    EXPECT_EQ(prompt.Result(), 2);
}

} // namespace
} // namespace kv
