#include "shell/progress_window.h"

#include <commctrl.h>

#include <gtest/gtest.h>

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
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(window); }));
    progress.SetProgressRange(10); // no window: nothing happens, nothing fails
    progress.StepProgress(u"Сохранение журнала");
    progress.CloseProgress();
}

TEST(ProgressWindow, ReopensAtOnceAfterClosing) {
    WindowProgress progress;
    progress.ShowProgress(u"Загрузка журнала", 0);
    const HWND first = FindProgress(L"Загрузка журнала");
    ASSERT_NE(first, nullptr);
    progress.CloseProgress();
    progress.ShowProgress(u"Идет восстановление...", 11);
    const HWND second = FindProgress(L"Идет восстановление...");
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(IsWindow(first));
    progress.StepProgress(u"Восстановление файлов");
    EXPECT_EQ(Text(GetDlgItem(second, IDC_PROGRESS_STATUS)), L"Восстановление файлов");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(second, IDC_PROGRESS_TOTAL)));
    progress.CloseProgress();
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(second); }));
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
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(window); }));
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
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(window); }));
    EXPECT_TRUE(PumpUntil([&] { return IsWindowEnabled(owner) != FALSE; }));
    SetProgressOwner(nullptr);
    DestroyWindow(owner);
}

} // namespace
} // namespace kv
