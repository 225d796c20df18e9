// The device's screen seen from outside the device (kvdevice, the end-to-end tests): its pixels as
// they are now, a PNG of them, and its top-level windows. Win32: the device's programs run on a
// desktop of their own, which these calls open by the device's name. The device must be attached.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvtool {

struct ScreenImage {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels; // row by row from the top, 0x00RRGGBB
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// False with a reason when the screen is off: no program runs on the device, so it has no desktop.
bool CaptureDeviceScreen(ScreenImage* image, std::string* error);
// Written with the system's imaging component.
bool WritePng(const ScreenImage& image, const std::wstring& file, std::string* error);

struct ScreenWindow {
    HWND window = nullptr;
    std::wstring className, caption;
    RECT rect{}; // on the screen
    bool visible = false; // shown (WS_VISIBLE)
    DWORD processId = 0;
};
// The device's top-level windows, the front one first; empty while the screen is off.
std::vector<ScreenWindow> DeviceWindows();
// Whether the device's shell runs: its desktop window is on the device's screen.
bool ShellRunning();
// The processes of the device's programs that run now (their programs lie in the device's folder),
// this one left out. A program may run for a while before its first window, or with none.
std::vector<DWORD> DeviceProcesses();

} // namespace kvtool
