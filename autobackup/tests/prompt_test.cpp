// The automatic-backup prompt: its texts, its countdown and each way out of it.
#include "autobackup/prompt.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// The thread the prompts run on, as the start-up thread would run them: one for the whole test
// program. A thread of its own for each prompt would end and close its X connection, whose window
// numbers the X server then gives to the next client to connect; a request of Wine's X driver still on
// its way for an old window can then meet another client's window: the likely cause of the BadMatch in
// X_CreateGC that ended this test now and then under load.
class PromptThread {
public:
    static PromptThread& Get() {
        static PromptThread* thread = new PromptThread; // never ended: its connection stays open
        return *thread;
    }
    DWORD Id() const { return id_; }
    // What a prompt came to; shared, as a prompt that never ends outlives its run.
    struct Outcome {
        std::atomic<bool> done{false};
        std::atomic<int> result{0};
    };
    void Run(int reason, bool realTimer, std::shared_ptr<Outcome> outcome) {
        std::lock_guard<std::mutex> hold(lock_);
        job_ = Job{reason, realTimer, std::move(outcome)};
        wake_.notify_one();
    }

private:
    struct Job {
        int reason = 0;
        bool realTimer = false;
        std::shared_ptr<Outcome> outcome;
    };
    PromptThread() {
        std::thread([this] {
            id_ = GetCurrentThreadId();
            for (;;) {
                Job job;
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    wake_.wait(hold, [this] { return job_.outcome != nullptr; });
                    job = std::move(job_);
                    job_ = Job{};
                }
                const DWORD self = GetCurrentThreadId();
                HHOOK hook = nullptr;
                if (!job.realTimer) hook = SetWindowsHookExW(WH_GETMESSAGE, DropTimerTicks, nullptr, self);
                job.outcome->result = ShowAutoBackupPrompt(job.reason);
                if (hook != nullptr) UnhookWindowsHookEx(hook);
                job.outcome->done = true;
            }
        }).detach();
        while (id_ == 0) Sleep(1);
    }
    std::mutex lock_;
    std::condition_variable wake_;
    Job job_;
    std::atomic<DWORD> id_{0};
};

// One prompt on that thread, and its window.
class PromptRun {
public:
    PromptRun(int reason, bool realTimer) {
        PromptThread::Get().Run(reason, realTimer, outcome_);
        dialog_ = Find(3000);
    }
    ~PromptRun() {
        if (outcome_->done) return;
        // A prompt found late is ended all the same, so the next one finds the thread free.
        if (dialog_ == nullptr) dialog_ = Find(3000);
        if (dialog_ != nullptr) PostMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
        for (int i = 0; i < 3000 && !outcome_->done; ++i) Sleep(10);
    }
    HWND Dialog() const { return dialog_; }
    std::wstring Countdown() const { return Text(GetDlgItem(dialog_, IDC_PROMPT_COUNTDOWN)); }
    void Tick(WPARAM timer = kAutoBackupPromptTimerId) const { SendMessageW(dialog_, WM_TIMER, timer, 0); }
    // The prompt's result once it has ended; 0 when it is still open after thirty seconds (a loaded
    // machine can take seconds to end a dialog).
    int Result() {
        for (int i = 0; i < 3000 && !outcome_->done; ++i) Sleep(10);
        return outcome_->done ? outcome_->result.load() : 0;
    }

private:
    // The prompt of the test's own thread (another program's prompt on the same display is not it),
    // once its initialisation has filled it in and shown it.
    HWND Find(int looks) const {
        for (int i = 0; i < looks && !outcome_->done; ++i) {
            HWND found = nullptr;
            EnumThreadWindows(PromptThread::Get().Id(), FindPrompt, reinterpret_cast<LPARAM>(&found));
            if (found != nullptr && IsWindowVisible(found)) return found;
            Sleep(10);
        }
        return nullptr;
    }
    HWND dialog_ = nullptr;
    std::shared_ptr<PromptThread::Outcome> outcome_ = std::make_shared<PromptThread::Outcome>();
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
