// kestanim.dll as its callers use it: loaded by file name, its exports bound by name, the animation
// played in a small window on the screen.
#include "anim/kestanim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "anim/kestanim_resource.h"

namespace {

using Pixels = std::vector<uint32_t>; // 0x00RRGGBB, top row first

Pixels ReadPixels(HBITMAP bitmap, int* width = nullptr, int* height = nullptr) {
    BITMAP info{};
    if (!bitmap || !GetObjectW(bitmap, sizeof info, &info)) return {};
    BITMAPINFO request{};
    request.bmiHeader = {sizeof(BITMAPINFOHEADER), info.bmWidth, -info.bmHeight, 1, 32, BI_RGB};
    Pixels pixels(static_cast<size_t>(info.bmWidth) * info.bmHeight);
    HDC screen = GetDC(nullptr);
    const int rows = GetDIBits(screen, bitmap, 0, info.bmHeight, pixels.data(), &request, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    if (rows != info.bmHeight) return {};
    for (uint32_t& p : pixels)
        p &= 0xFFFFFF;
    if (width) *width = info.bmWidth;
    if (height) *height = info.bmHeight;
    return pixels;
}

std::wstring LibraryPath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    return folder.substr(0, folder.rfind(L'\\') + 1) + kv::anim::kLibraryName;
}

LRESULT CALLBACK ParentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// What a frame's id looks like: the pixels of each bitmap resource, as the caller's own copy.
std::map<int, Pixels> FramePictures(HMODULE library) {
    std::map<int, Pixels> pictures;
    for (int id = IDB_FIRST_FRAME; id <= IDB_LAST_FRAME; ++id) {
        auto bitmap = static_cast<HBITMAP>(
            LoadImageW(library, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
        pictures[id] = ReadPixels(bitmap);
        DeleteObject(bitmap);
    }
    return pictures;
}

class AnimationTest : public ::testing::Test {
  protected:
    // One top-level window for the suite (Wine takes seconds to take one off the screen); each test's
    // parent is a page inside it, as the about page is inside Kestovar's main dialog.
    static inline HWND frame = nullptr;
    HMODULE library = nullptr;
    kv::anim::InitProc init = nullptr;
    kv::anim::PlayProc play = nullptr;
    kv::anim::StopProc stop = nullptr;
    kv::anim::CloseProc close = nullptr;
    HWND parent = nullptr;
    std::map<int, Pixels> pictures;

    static void SetUpTestSuite() {
        // A desktop of our own, so that windows of tests running beside us never cover what we read
        // back from the screen.
        if (HDESK desktop = CreateDesktopW(L"KestanimTests", nullptr, nullptr, 0, GENERIC_ALL, nullptr))
            SetThreadDesktop(desktop);
        WNDCLASSW type{};
        type.lpfnWndProc = ParentProc;
        type.hInstance = GetModuleHandleW(nullptr);
        type.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        type.lpszClassName = L"KestanimTestWindow";
        RegisterClassW(&type);
        frame = CreateWindowExW(0, type.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 0, 0, 240, 240, nullptr,
                                nullptr, type.hInstance, nullptr);
    }
    static void TearDownTestSuite() { DestroyWindow(frame); }

    void SetUp() override {
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(Load());
        pictures = FramePictures(library);
        parent = CreateWindowExW(0, L"KestanimTestWindow", L"", WS_CHILD | WS_VISIBLE, 0, 0, 240, 240, frame,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(parent, nullptr);
    }
    void TearDown() override {
        if (library) FreeLibrary(library);
        if (parent) DestroyWindow(parent);
    }

    bool Load() {
        library = LoadLibraryW(LibraryPath().c_str());
        if (!library) return false;
        init = kv::anim::Bind<kv::anim::InitProc>(library, kv::anim::kInitName);
        play = kv::anim::Bind<kv::anim::PlayProc>(library, kv::anim::kPlayName);
        stop = kv::anim::Bind<kv::anim::StopProc>(library, kv::anim::kStopName);
        close = kv::anim::Bind<kv::anim::CloseProc>(library, kv::anim::kCloseName);
        return init && play && stop && close;
    }

    static HBITMAP Shown(HWND window) {
        return reinterpret_cast<HBITMAP>(
            SendDlgItemMessageW(window, IDC_ANIMATION_PICTURE, STM_GETIMAGE, IMAGE_BITMAP, 0));
    }
    // The id of the frame picture the window shows, 0 when none matches.
    int ShownId(HWND window) const {
        const Pixels shown = ReadPixels(Shown(window));
        for (const auto& [id, pixels] : pictures)
            if (!pixels.empty() && pixels == shown) return id;
        return 0;
    }
    static void Tick(HWND window, UINT_PTR timer = kv::anim::kFrameTimerId) {
        SendMessageW(window, WM_TIMER, timer, 0);
    }
    static void Pump(DWORD milliseconds) {
        const DWORD end = GetTickCount() + milliseconds;
        MSG msg;
        while (static_cast<LONG>(end - GetTickCount()) > 0) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            Sleep(10);
        }
    }
    // Lets the real timer run until the shown frame changes; false if it never does.
    bool PumpUntilFrameChanges(HWND window, DWORD limitMs = 10000) {
        const int before = ShownId(window);
        const DWORD end = GetTickCount() + limitMs;
        MSG msg;
        while (static_cast<LONG>(end - GetTickCount()) > 0) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            if (ShownId(window) != before) return true;
            Sleep(10);
        }
        return false;
    }
};

TEST_F(AnimationTest, FramesAreTwelveDistinctSixteenColourPictures) {
    for (int id = IDB_FIRST_FRAME; id <= IDB_LAST_FRAME; ++id) {
        SCOPED_TRACE(id);
        HRSRC found = FindResourceW(library, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(2) /* RT_BITMAP */);
        ASSERT_NE(found, nullptr);
        ASSERT_GE(SizeofResource(library, found), sizeof(BITMAPINFOHEADER));
        const auto* header = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(library, found)));
        EXPECT_EQ(header->biWidth, 64);
        EXPECT_EQ(header->biHeight, 64);
        EXPECT_EQ(header->biBitCount, 4);
        EXPECT_EQ(header->biCompression, static_cast<DWORD>(BI_RGB));
        for (int other = IDB_FIRST_FRAME; other < id; ++other)
            EXPECT_NE(pictures[id], pictures[other]) << other;
    }
}

TEST_F(AnimationTest, FramesFollowTheTableAndLoop) {
    HWND window = init(nullptr, parent, nullptr);
    ASSERT_NE(window, nullptr);
    // Bitmap and ticks of each frame, in playing order.
    const std::pair<int, int> table[] = {{107, 4}, {103, 4}, {106, 4}, {105, 4}, {104, 4}, {103, 4},
                                         {107, 4}, {102, 1}, {108, 1}, {113, 3}, {109, 4}, {110, 4},
                                         {111, 4}, {112, 4}, {103, 4}, {107, 4}};
    std::vector<int> expected{107}, seen{ShownId(window)}; // frame 0 from the start, then tick by tick
    for (int cycle = 0; cycle < 2; ++cycle)
        for (auto [id, ticks] : table)
            expected.insert(expected.end(), ticks, id);
    for (size_t tick = 1; tick < expected.size(); ++tick) {
        Tick(window);
        seen.push_back(ShownId(window));
    }
    EXPECT_EQ(seen, expected);

    // Another timer's ticks are not the animation's.
    Tick(window);
    Tick(window, 7);
    Tick(window, 7);
    Tick(window, 7);
    Tick(window, 7);
    EXPECT_EQ(ShownId(window), 107);
    Tick(window);
    Tick(window);
    Tick(window);
    EXPECT_EQ(ShownId(window), 107);
    Tick(window);
    EXPECT_EQ(ShownId(window), 103);
}

TEST_F(AnimationTest, WindowCoversTheGivenRectangleOrTheWholeClientArea) {
    const RECT area{10, 20, 110, 120};
    HWND placed = init(nullptr, parent, &area);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(GetParent(placed), parent);
    EXPECT_TRUE(GetWindowLongW(placed, GWL_STYLE) & WS_VISIBLE);
    RECT got;
    GetWindowRect(placed, &got);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&got), 2);
    EXPECT_EQ(got.left, 10);
    EXPECT_EQ(got.top, 20);
    EXPECT_EQ(got.right, 110);
    EXPECT_EQ(got.bottom, 120);
    RECT picture, client;
    GetWindowRect(GetDlgItem(placed, IDC_ANIMATION_PICTURE), &picture);
    GetClientRect(placed, &client);
    EXPECT_EQ(picture.right - picture.left, client.right);
    EXPECT_EQ(picture.bottom - picture.top, client.bottom);

    HWND whole = init(nullptr, parent, nullptr);
    ASSERT_NE(whole, nullptr);
    GetWindowRect(whole, &got);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&got), 2);
    GetClientRect(parent, &client);
    EXPECT_EQ(got.left, 0);
    EXPECT_EQ(got.top, 0);
    EXPECT_EQ(got.right, client.right);
    EXPECT_EQ(got.bottom, client.bottom);
}

TEST_F(AnimationTest, PlayStartsTheTimerStopPausesItAndANewSpeedKeepsTheFrame) {
    EXPECT_FALSE(play(2)); // nothing to play yet
    EXPECT_FALSE(stop());
    HWND window = init(nullptr, parent, nullptr);
    ASSERT_NE(window, nullptr);

    EXPECT_TRUE(play(1));
    EXPECT_TRUE(PumpUntilFrameChanges(window));
    EXPECT_TRUE(stop());
    EXPECT_FALSE(KillTimer(window, kv::anim::kFrameTimerId)); // no timer runs any more

    for (int i = 0; i < 4 * 4; ++i)
        Tick(window);
    const int shown = ShownId(window);
    EXPECT_TRUE(play(1));
    EXPECT_TRUE(play(50)); // slower: the sequence goes on where it was
    EXPECT_EQ(ShownId(window), shown);
    EXPECT_TRUE(KillTimer(window, kv::anim::kFrameTimerId));
}

TEST_F(AnimationTest, CloseAndSecondInitFreeWhatTheWindowHeld) {
    HWND first = init(nullptr, parent, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(play(2));
    std::vector<HBITMAP> held;
    for (int tick = 0; tick < 53; ++tick, Tick(first))
        held.push_back(Shown(first));

    // A second Init replaces the first animation: it starts at frame 0 and waits for Play.
    for (int i = 0; i < 9; ++i)
        Tick(first);
    HWND second = init(nullptr, parent, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(IsWindow(first));
    for (HBITMAP bitmap : held)
        EXPECT_EQ(GetObjectType(bitmap), 0u) << "still allocated";
    EXPECT_EQ(ShownId(second), 107);
    EXPECT_FALSE(KillTimer(second, kv::anim::kFrameTimerId));
    EXPECT_TRUE(play(2));

    HBITMAP shown = Shown(second);
    close();
    EXPECT_FALSE(IsWindow(second));
    EXPECT_EQ(GetObjectType(shown), 0u);
    EXPECT_FALSE(play(2));
    EXPECT_FALSE(stop());

    // A parent that goes takes the animation with it; the library forgets the window.
    HWND third = init(nullptr, parent, nullptr);
    ASSERT_NE(third, nullptr);
    DestroyWindow(parent);
    parent = nullptr;
    EXPECT_FALSE(play(2));
    EXPECT_EQ(close(), 0);
}

TEST_F(AnimationTest, UnloadingWhilePlayingEndsTheAnimation) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HWND window = init(nullptr, parent, nullptr);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(play(1));
        ASSERT_TRUE(PumpUntilFrameChanges(window));
        HBITMAP shown = Shown(window);
        ASSERT_TRUE(FreeLibrary(library));
        library = nullptr;
        EXPECT_FALSE(IsWindow(window));
        EXPECT_EQ(GetObjectType(shown), 0u);
        Pump(300);           // no tick may reach code that is gone
        ASSERT_TRUE(Load()); // and the library loads and plays again
    }
}

// The window as a person sees it: the frame in the middle on white, inside the control's border.
TEST_F(AnimationTest, ScreenShowsTheFrameOnWhite) {
    const RECT area{20, 20, 20 + 100, 20 + 100};
    HWND window = init(nullptr, parent, &area);
    ASSERT_NE(window, nullptr);
    for (int i = 0; i < 42; ++i)
        Tick(window); // frame 12, bitmap 111, begins at tick 42
    ASSERT_EQ(ShownId(window), 111);
    RedrawWindow(parent, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Pump(100);

    RECT client;
    GetClientRect(parent, &client);
    HDC source = GetDC(parent);
    HDC memory = CreateCompatibleDC(source);
    HBITMAP shot = CreateCompatibleBitmap(source, client.right, client.bottom);
    HGDIOBJ old = SelectObject(memory, shot);
    BitBlt(memory, 0, 0, client.right, client.bottom, source, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    DeleteDC(memory);
    ReleaseDC(parent, source);
    int width = 0, height = 0;
    const Pixels screen = ReadPixels(shot, &width, &height);
    ASSERT_EQ(width, 240);
    if (const char* keep = std::getenv("KESTANIM_SHOT")) { // for a person to look at
        BITMAPINFO header{};
        header.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB};
        BITMAPFILEHEADER file{0x4D42, static_cast<DWORD>(54 + screen.size() * 4), 0, 0, 54};
        if (FILE* out = std::fopen(keep, "wb")) {
            std::fwrite(&file, sizeof file, 1, out);
            std::fwrite(&header.bmiHeader, sizeof header.bmiHeader, 1, out);
            std::fwrite(screen.data(), 4, screen.size(), out);
            std::fclose(out);
        }
    }
    DeleteObject(shot);

    auto at = [&](int x, int y) { return screen[static_cast<size_t>(y) * width + x]; };
    const Pixels& frame = pictures[111];
    const int left = 20 + (100 - 64) / 2, top = 20 + (100 - 64) / 2;
    int differing = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            differing += at(left + x, top + y) != frame[static_cast<size_t>(y) * 64 + x];
    EXPECT_EQ(differing, 0);
    for (int x = 22; x < 118; ++x) { // between the border and the picture
        EXPECT_EQ(at(x, 24), 0xFFFFFFu) << x;
        EXPECT_EQ(at(x, 115), 0xFFFFFFu) << x;
    }
    EXPECT_NE(at(10, 10), 0xFFFFFFu); // the parent's own background outside
}

} // namespace
