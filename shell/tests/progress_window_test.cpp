// The progress window on screen: caption, phases and items, reopening, the item bar's step, owner.
#include "shell/progress_window.h"

#include <commctrl.h>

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

HWND FindProgress(const wchar_t* caption) { return FindWindowW(L"#32770", caption); }

// Answers what is sent to this thread's windows while waiting for `done`, at most five seconds.
template <class Done> bool PumpUntil(Done done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(10);
    }
    return done();
}

// Waits until the window's thread has ended, answering what is sent to this thread meanwhile. A
// window's closing takes the system seconds of its own on a loaded machine, so the test waits for the
// end itself rather than for a time.
bool WaitUntilGone(HWND window) {
    const DWORD threadId = GetWindowThreadProcessId(window, nullptr);
    if (threadId == 0) return !IsWindow(window);
    const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, threadId);
    if (thread == nullptr) return !IsWindow(window);
    while (MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    CloseHandle(thread);
    return !IsWindow(window);
}

struct Bar {
    int low, high, position, step;
};
Bar ReadBar(HWND bar) {
    return {static_cast<int>(SendMessageW(bar, PBM_GETRANGE, TRUE, 0)),
            static_cast<int>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0)),
            static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)), static_cast<int>(SendMessageW(bar, PBM_GETSTEP, 0, 0))};
}

// Every call comes from a thread other than the window's, as from the operation thread.
TEST(ProgressWindow, ShowsCaptionPhasesAndItemsThenCloses) {
    WindowProgress progress;
    progress.ShowProgress(u"Идет сохранение...", 11);
    const HWND window = FindProgress(L"Идет сохранение...");
    ASSERT_NE(window, nullptr);
    EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    EXPECT_TRUE(IsWindowVisible(window));
    const HWND total = GetDlgItem(window, IDC_PROGRESS_TOTAL);
    const HWND step = GetDlgItem(window, IDC_PROGRESS_STEP);
    EXPECT_TRUE(IsWindowVisible(total));
    EXPECT_EQ(Text(GetDlgItem(window, IDC_PROGRESS_TOTAL_LABEL)), L"Выполнено всего");
    Bar bar = ReadBar(total);
    EXPECT_EQ(bar.low, 0);
    EXPECT_EQ(bar.high, 12);
    EXPECT_EQ(bar.position, 0);

    progress.SetProgressRange(100); // 101 -> 50 -> 25: steps of 4 items
    bar = ReadBar(step);
    EXPECT_EQ(bar.high, 101);
    EXPECT_EQ(bar.step, 4);
    progress.StepProgress(u"Сканирование файлов");
    EXPECT_EQ(Text(GetDlgItem(window, IDC_PROGRESS_STATUS)), L"Сканирование файлов");
    EXPECT_EQ(ReadBar(total).position, 1);
    EXPECT_EQ(ReadBar(step).position, 0);
    int moves = 0;
    int last = 0;
    for (int item = 2; item <= 100; ++item) {
        progress.StepProgress(nullptr);
        const int position = ReadBar(step).position;
        if (position != last) ++moves;
        last = position;
        ASSERT_EQ(position, item / 4 * 4) << "after item " << item;
    }
    EXPECT_EQ(moves, 25);
    EXPECT_EQ(ReadBar(total).position, 1); // items without a text don't start a phase

    // A second opening keeps the window and its caption; without phases the total bar goes.
    progress.ShowProgress(u"Другое", 0);
    EXPECT_EQ(FindProgress(L"Другое"), nullptr);
    EXPECT_EQ(FindProgress(L"Идет сохранение..."), window);
    EXPECT_FALSE(IsWindowVisible(total));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, IDC_PROGRESS_TOTAL_LABEL)));
    EXPECT_TRUE(IsWindowVisible(step));

    progress.CloseProgress();
    EXPECT_TRUE(WaitUntilGone(window));
    progress.SetProgressRange(10); // no window: nothing happens, nothing fails
    progress.StepProgress(u"Сохранение журнала");
    progress.CloseProgress();
}

// The next operation gets a window of its own at once, while the last one's may still be closing.
TEST(ProgressWindow, ReopensAtOnceAfterClosing) {
    WindowProgress progress;
    progress.ShowProgress(u"Загрузка журнала", 0);
    const HWND first = FindProgress(L"Загрузка журнала");
    ASSERT_NE(first, nullptr);
    progress.CloseProgress();
    progress.ShowProgress(u"Идет восстановление...", 11);
    const HWND second = FindProgress(L"Идет восстановление...");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    progress.StepProgress(u"Восстановление файлов");
    EXPECT_EQ(Text(GetDlgItem(second, IDC_PROGRESS_STATUS)), L"Восстановление файлов");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(second, IDC_PROGRESS_TOTAL)));
    EXPECT_TRUE(WaitUntilGone(first));
    EXPECT_TRUE(IsWindow(second));
    progress.CloseProgress();
    EXPECT_TRUE(WaitUntilGone(second));
}

// An owner that notes when a dialog disables it and enables it again, and which dialog that was.
struct LateOwner {
    std::atomic<bool> disabled{false};
    std::atomic<bool> enabledAgain{false};
    std::atomic<HWND> dialog{nullptr};
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_ENABLE) {
            auto* self = reinterpret_cast<LateOwner*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (wParam == FALSE) {
                self->disabled = true;
            } else if (self->disabled) {
                // The dialog that ends is still there, hidden.
                self->dialog = FindWindowW(L"#32770", L"Поздно");
                self->enabledAgain = true;
            }
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
};

// A window that comes only after its operation gave up waiting for it (here: its owner's thread
// answers nothing for a while) closes as soon as it is there, and is never taken for the next one's.
TEST(ProgressWindow, WindowThatComesLateClosesByItself) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = LateOwner::Proc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KvLateOwner";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    LateOwner state;
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<HWND> owner{nullptr};
    std::atomic<bool> giveUp{false};
    std::thread ownerThread([&] {
        const HWND window = CreateWindowExW(0, L"KvLateOwner", L"owner", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100,
                                            nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
        owner = window;
        WaitForSingleObject(release, INFINITE); // answers nothing meanwhile
        // What the dialog sends is answered inside the waits; the loop looks at the state between them.
        while (!state.enabledAgain && !giveUp) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        }
        DestroyWindow(window);
    });
    // A test that fails half way still lets the owner's thread go and waits for it.
    struct Release {
        HANDLE event;
        std::atomic<bool>& giveUp;
        std::thread& thread;
        ~Release() {
            giveUp = true;
            SetEvent(event);
            if (thread.joinable()) thread.join();
            CloseHandle(event);
        }
    } guard{release, giveUp, ownerThread};
    while (owner == nullptr) Sleep(10);
    SetProgressOwner(owner);
    WindowProgress progress;
    progress.ShowProgress(u"Поздно", 0); // gives up after about five seconds
    SetProgressOwner(nullptr);
    EXPECT_EQ(FindWindowW(L"#32770", L"Поздно"), nullptr);
    progress.StepProgress(u"ничего не видно"); // no window: nothing happens, nothing fails
    progress.CloseProgress();
    progress.ShowProgress(u"Следующее", 3);
    const HWND next = FindProgress(L"Следующее");
    ASSERT_NE(next, nullptr);

    SetEvent(release);
    ownerThread.join();
    ASSERT_NE(state.dialog.load(), nullptr);
    EXPECT_TRUE(WaitUntilGone(state.dialog));
    progress.StepProgress(u"Дальше");
    EXPECT_EQ(Text(GetDlgItem(next, IDC_PROGRESS_STATUS)), L"Дальше");
    EXPECT_TRUE(IsWindowVisible(next));
    progress.CloseProgress();
    EXPECT_TRUE(WaitUntilGone(next));
}

TEST(ProgressWindow, StepOfTheItemBarIsAPowerOfTwo) {
    struct Case {
        uint32_t items;
        int step;
    } cases[] = {{0, 1}, {31, 1}, {32, 2}, {100, 4}, {20000, 1024}};
    WindowProgress progress;
    progress.ShowProgress(u"Сканирование", 1);
    const HWND window = FindProgress(L"Сканирование");
    ASSERT_NE(window, nullptr);
    for (const Case& c : cases) {
        progress.SetProgressRange(c.items);
        const Bar bar = ReadBar(GetDlgItem(window, IDC_PROGRESS_STEP));
        EXPECT_EQ(bar.step, c.step) << c.items << " items";
        EXPECT_EQ(bar.high, static_cast<int>(c.items) + 1);
        EXPECT_EQ(bar.position, 0);
    }
    progress.CloseProgress();
    EXPECT_TRUE(WaitUntilGone(window));
}

// The owner lives on the calling thread, which waits for the window meanwhile: opening and closing a
// dialog owned by it must not stall either thread.
TEST(ProgressWindow, OwnedByAWindowOfTheCallingThread) {
    HWND owner = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(owner, nullptr);
    SetProgressOwner(owner);
    WindowProgress progress;
    progress.ShowProgress(u"Построение дерева...", 0);
    const HWND window = FindProgress(L"Построение дерева...");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetWindow(window, GW_OWNER), owner);
    // Had the opening stalled, the call would have given up waiting and the handles would be empty.
    progress.StepProgress(u"Подготовка дерева...");
    EXPECT_EQ(Text(GetDlgItem(window, IDC_PROGRESS_STATUS)), L"Подготовка дерева...");
    progress.CloseProgress();
    EXPECT_TRUE(WaitUntilGone(window));
    EXPECT_TRUE(PumpUntil([&] { return IsWindowEnabled(owner) != FALSE; }));
    SetProgressOwner(nullptr);
    DestroyWindow(owner);
}

} // namespace
} // namespace kv
