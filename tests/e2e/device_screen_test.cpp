// The device's screen and shell with real programs: the shell program, a probe program that makes
// the shell calls a handheld program makes, and the screen read back as a person sees it.
#include <kv/devshell.h>

#include "platform/devshell/core/shell_core.h"
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"
#include "tools/kvdevice/screen/device_screen.h"

#include <wincodec.h>

#include <gtest/gtest.h>

#include <optional>

namespace kv::e2e {
namespace {

constexpr uint32_t kDialogColour = 0x128034; // the probe's background, 0x00RRGGBB
constexpr uint32_t kIconColour = 0xFF00FF;
const std::u16string kProbe = u"\\Program Files\\probe.exe";

std::string Text(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}
std::string Text(const devshell::Rect& r) { return Text(RECT{r.left, r.top, r.right, r.bottom}); }

// A device of the given screen, on, with the probe program on it.
struct ScreenDevice {
    DeviceImage image;
    uint32_t width, height;
    ScreenDevice(const std::string& tag, uint32_t w, uint32_t h) : width(w), height(h) {
        std::string error;
        EXPECT_TRUE(image.Create(tag, "empty", &error)) << error;
        EXPECT_TRUE(DevAdminSetDisplay(w, h));
        EXPECT_TRUE(image.CopyProgram(KV_SHELL_PROBE_EXE, kProbe));
        EXPECT_TRUE(image.StartShell(&error)) << error;
    }
};

// The first point of `colour` within `area` of the screen, looked for until `timeoutMs`; nothing
// when it never shows. `present` false waits until the colour has gone instead.
std::optional<POINT> WaitForColour(uint32_t colour, RECT area, bool present, DWORD timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        kvtool::ScreenImage shot;
        std::string error;
        std::optional<POINT> found;
        if (kvtool::CaptureDeviceScreen(&shot, &error)) {
            for (int y = area.top; y < area.bottom && y < shot.height && !found; ++y)
                for (int x = area.left; x < area.right && x < shot.width && !found; ++x)
                    if (shot.At(x, y) == colour) found = POINT{x, y};
        }
        if (found.has_value() == present) return present ? found : std::optional<POINT>(POINT{});
        if (GetTickCount64() - start > timeoutMs) return std::nullopt;
        Sleep(100);
    }
}

HWND OwnedWindow(DeviceDesktop& desktop, const wchar_t* className, HWND owner) {
    for (HWND w : desktop.Windows()) {
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        if (wcscmp(name, className) == 0 && GetWindow(w, GW_OWNER) == owner) return w;
    }
    return nullptr;
}

// Every side of the full-screen dialog, its menu bar and the shell's desktop window follows the
// screen, the dialog's controls grow with it, and "ok" in the title bar ends the dialog.
TEST(DeviceScreen, FullScreenDialogAndMenuBarFitEitherScreen) {
    RECT small{};
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{240, 320}, {480, 640}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        ScreenDevice device("screen-" + std::to_string(w), w, h);
        const devshell::Rect area = devshell::WorkArea(w, h);
        const int bar = devshell::BarHeight(w, h);
        DeviceDesktop desktop;
        const HWND shellDesktop = desktop.Find(DEV_SHELL_DESKTOP_CLASS, nullptr);
        ASSERT_NE(shellDesktop, nullptr) << Utf8(desktop.Describe());
        RECT rect{};
        GetWindowRect(shellDesktop, &rect);
        EXPECT_EQ(Text(rect), Text(area));

        DeviceProgram probe;
        ASSERT_TRUE(probe.Start(kProbe, u""));
        const HWND dialog = desktop.WaitFor(L"#32770", L"Проба", 20000, &probe);
        ASSERT_NE(dialog, nullptr) << Utf8(desktop.Describe());
        GetWindowRect(dialog, &rect);
        EXPECT_EQ(Text(rect), Text(area));
        GetClientRect(dialog, &rect);
        EXPECT_EQ(rect.right, area.right - area.left) << "the dialog keeps a frame";
        // Laid out for 240 pixels: twice the size on a 480-pixel screen, as it was on the small one.
        RECT button{};
        GetWindowRect(GetDlgItem(dialog, 1002), &button);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&button), 2);
        if (w == 240) {
            small = button;
        } else {
            EXPECT_EQ(Text(button), Text(RECT{2 * small.left, 2 * small.top, 2 * small.right, 2 * small.bottom}));
        }
        const HWND menuBar = OwnedWindow(desktop, DEV_SHELL_MENUBAR_CLASS, dialog);
        ASSERT_NE(menuBar, nullptr);
        GetWindowRect(menuBar, &rect);
        EXPECT_EQ(Text(rect), Text(RECT{0, static_cast<LONG>(h) - bar, static_cast<LONG>(w), static_cast<LONG>(h)}));

        // The screenshot is the screen: the dialog's colour where the dialog is, not in the bars.
        const RECT below{area.left, area.bottom - bar, area.right, area.bottom};
        ASSERT_TRUE(WaitForColour(kDialogColour, below, true, 10000)) << "the dialog's colour is not on the screen";
        kvtool::ScreenImage shot;
        std::string error;
        ASSERT_TRUE(kvtool::CaptureDeviceScreen(&shot, &error)) << error;
        EXPECT_EQ(shot.width, static_cast<int>(w));
        EXPECT_EQ(shot.height, static_cast<int>(h));
        EXPECT_EQ(shot.At(w / 2, area.bottom - 2), kDialogColour);
        EXPECT_NE(shot.At(w / 2, bar / 2), kDialogColour);
        EXPECT_NE(shot.At(w / 2, h - 2), kDialogColour);

        // "ok" sits at the right end of the title bar while the dialog is in front.
        for (int i = 0; i < 50 && probe.Running(); ++i) {
            desktop.Click(POINT{static_cast<LONG>(w) - bar / 2, bar / 2});
            probe.Wait(200);
        }
        ASSERT_TRUE(probe.Wait(5000));
        EXPECT_EQ(probe.ExitCode(), 1u);
    }
}

RECT ChildRect(HWND parent, HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

bool Overlap(const RECT& a, const RECT& b) {
    RECT common{};
    return IntersectRect(&common, &a, &b) != FALSE;
}

// The size `text` takes wrapped at `width` in the font the system gives message boxes: wider than
// `width` when a word doesn't fit a line.
SIZE MessageTextSize(const std::wstring& text, int width) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    const HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
    const HDC dc = CreateCompatibleDC(nullptr);
    const HGDIOBJ old = SelectObject(dc, font);
    RECT measure{0, 0, width, 0};
    DrawTextW(dc, text.c_str(), -1, &measure, DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK | DT_CALCRECT | DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(font);
    return SIZE{measure.right, measure.bottom};
}

// A device program's message box with a long text lies on the screen whole: its text as tall as it
// wraps, its icon beside it, its buttons in a row below it, nothing over anything else.
TEST(DeviceScreen, MessageBoxFitsEitherScreen) {
    const std::wstring text = L"Программа установки не может скопировать \"norvane_kestovar_agent.exe\" в папку "
                              L"\"My Documents\", находящуюся на карте памяти.\r\n Пожалуйста найдите этот файл в "
                              L"директории \\Windows и скопируйте его в папку \"My Documents\" на \"Storage Card\" "
                              L"вручную.";
    const std::u16string boxes = u"\\Program Files\\boxes.exe";
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{240, 320}, {480, 640}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        ScreenDevice device("box-" + std::to_string(w), w, h);
        ASSERT_TRUE(device.image.CopyProgram(KV_E2E_BOXES_EXE, boxes));
        DeviceProgram program;
        const std::wstring line = L"box " + std::to_wstring(MB_YESNO | MB_ICONWARNING) + L" " + text;
        ASSERT_TRUE(program.Start(boxes, std::u16string(line.begin(), line.end())));
        DeviceDesktop desktop;
        DialogView box;
        ASSERT_TRUE(desktop.WaitForMessageBox(program, 20000, &box)) << Utf8(desktop.Describe());
        EXPECT_EQ(box.text, text);
        EXPECT_TRUE(box.hasIcon);
        EXPECT_EQ(box.buttons, (std::vector<int>{IDYES, IDNO}));
        // The device's language is Russian: so are the buttons.
        EXPECT_EQ(ControlText(box.window, IDYES), L"Да");
        EXPECT_EQ(ControlText(box.window, IDNO), L"Нет");

        RECT outer{}, client{};
        GetWindowRect(box.window, &outer);
        GetClientRect(box.window, &client);
        EXPECT_TRUE(outer.left >= 0 && outer.top >= 0 && outer.right <= static_cast<LONG>(w) &&
                    outer.bottom <= static_cast<LONG>(h))
            << "the box at " << Text(outer);
        RECT textRect = ChildRect(box.window, GetDlgItem(box.window, 0xFFFF)), common{};
        IntersectRect(&common, &textRect, &client);
        EXPECT_TRUE(EqualRect(&common, &textRect)) << "text " << Text(textRect) << " in " << Text(client);
        const SIZE needed = MessageTextSize(text, textRect.right - textRect.left);
        EXPECT_LE(needed.cx, textRect.right - textRect.left) << "the text is cut at the side";
        EXPECT_LE(needed.cy, textRect.bottom - textRect.top) << "the text is cut at the bottom";
        std::vector<RECT> placed{textRect};
        for (HWND child = GetWindow(box.window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
            if (!IsWindowVisible(child) || child == GetDlgItem(box.window, 0xFFFF)) continue;
            const RECT r = ChildRect(box.window, child);
            if (r.right <= r.left || r.bottom <= r.top) continue;
            IntersectRect(&common, &r, &client);
            EXPECT_TRUE(EqualRect(&common, &r)) << "control " << GetDlgCtrlID(child) << " at " << Text(r);
            for (const RECT& other : placed) EXPECT_FALSE(Overlap(r, other)) << "control " << GetDlgCtrlID(child);
            placed.push_back(r);
        }
        ASSERT_TRUE(PressButton(box.window, IDNO));
        ASSERT_TRUE(program.Wait(10000));
        EXPECT_EQ(program.ExitCode(), static_cast<uint32_t>(IDNO));
    }
}

// Reads a PNG back with the imaging component.
bool ReadPng(const std::wstring& file, kvtool::ScreenImage* image) {
    IWICImagingFactory* factory = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    UINT w = 0, h = 0;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr))
        hr = factory->CreateDecoderFromFilename(file.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                &decoder);
    if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, &frame);
    if (SUCCEEDED(hr)) hr = frame->GetSize(&w, &h);
    if (SUCCEEDED(hr)) hr = factory->CreateFormatConverter(&converter);
    if (SUCCEEDED(hr))
        hr = converter->Initialize(frame, GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr, 0,
                                   WICBitmapPaletteTypeCustom);
    if (SUCCEEDED(hr)) {
        image->width = static_cast<int>(w);
        image->height = static_cast<int>(h);
        image->pixels.assign(size_t{w} * h, 0);
        hr = converter->CopyPixels(nullptr, w * 4, w * h * 4, reinterpret_cast<BYTE*>(image->pixels.data()));
        for (uint32_t& p : image->pixels) p &= 0x00FFFFFF;
    }
    for (IUnknown* object : std::initializer_list<IUnknown*>{converter, frame, decoder, factory})
        if (object) object->Release();
    return SUCCEEDED(hr);
}

TEST(DeviceScreen, PngHoldsTheScreenPixelForPixel) {
    ScreenDevice device("png", 240, 320);
    DeviceProgram probe;
    ASSERT_TRUE(probe.Start(kProbe, u""));
    DeviceDesktop desktop;
    ASSERT_NE(desktop.WaitFor(L"#32770", L"Проба", 20000, &probe), nullptr);
    ASSERT_TRUE(WaitForColour(kDialogColour, RECT{0, 200, 240, 290}, true, 10000));
    kvtool::ScreenImage shot, read;
    std::string error;
    ASSERT_TRUE(kvtool::CaptureDeviceScreen(&shot, &error)) << error;
    const std::wstring file = (device.image.Dir() / "screen.png").wstring();
    ASSERT_TRUE(kvtool::WritePng(shot, file, &error)) << error;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_TRUE(ReadPng(file, &read));
    CoUninitialize();
    EXPECT_EQ(read.width, 240);
    EXPECT_EQ(read.height, 320);
    EXPECT_TRUE(read.pixels == shot.pixels);
    probe.Kill();
}

COPYDATASTRUCT CopyOf(const std::vector<uint8_t>& bytes, uint64_t tag) {
    COPYDATASTRUCT copy{};
    copy.dwData = static_cast<ULONG_PTR>(tag);
    copy.cbData = static_cast<DWORD>(bytes.size());
    copy.lpData = const_cast<uint8_t*>(bytes.data());
    return copy;
}

// An icon a program adds appears in the title bar, a click on it reaches the program, and it goes
// when the program removes it. A request for a window that isn't the device's is refused.
TEST(DeviceScreen, NotificationIconAppearsTakesAClickAndGoes) {
    ScreenDevice device("icon", 240, 320);
    const RECT titleBar{0, 0, 240, 26};
    DeviceProgram probe;
    ASSERT_TRUE(probe.Start(kProbe, u"icon"));
    DeviceDesktop desktop;
    const HWND dialog = desktop.WaitFor(L"#32770", L"Проба", 20000, &probe);
    ASSERT_NE(dialog, nullptr);
    const std::optional<POINT> icon = WaitForColour(kIconColour, titleBar, true, 10000);
    ASSERT_TRUE(icon.has_value()) << "no icon in the title bar; the probe says " << Utf8(ControlText(dialog, 1001));

    ASSERT_TRUE(desktop.Click(*icon));
    for (int i = 0; i < 100 && ControlText(dialog, 1001) != L"click 7 0x0201"; ++i) Sleep(50);
    EXPECT_EQ(Utf8(ControlText(dialog, 1001)), "click 7 0x0201");

    // This test's own window lives on another desktop: the shell must not call it back.
    const HWND taskbar = desktop.Find(DEV_SHELL_TASKBAR_CLASS, nullptr);
    ASSERT_NE(taskbar, nullptr);
    HWND foreign = CreateWindowExW(0, L"STATIC", L"foreign", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    devshell::NotifyIconRequest forged;
    forged.flags = devshell::kNotifyHasMessage;
    forged.id = 9;
    forged.window = reinterpret_cast<uintptr_t>(foreign);
    forged.callbackMessage = WM_APP + 1;
    const std::vector<uint8_t> bytes = devshell::EncodeNotifyIcon(forged);
    COPYDATASTRUCT copy = CopyOf(bytes, devshell::kNotifyIconTag);
    DWORD_PTR answer = 99;
    ASSERT_TRUE(SendMessageTimeoutW(taskbar, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG, 5000,
                                    &answer));
    EXPECT_EQ(answer, 0u);
    DestroyWindow(foreign);

    ASSERT_TRUE(PressButton(dialog, 1002));
    EXPECT_TRUE(WaitForColour(kIconColour, titleBar, false, 10000)) << "the icon stays after its removal";
    EXPECT_EQ(Utf8(ControlText(dialog, 1001)), "removed");
    probe.Kill();
}

} // namespace
} // namespace kv::e2e
