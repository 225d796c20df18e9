// Drives device programs from a test: starts them on the device as the device would, finds their
// windows on the device's own desktop, reads message boxes and dialogs and presses their buttons.
// Win32 only; the device must be attached (DevAttach) in the test process.
#pragma once

#include <windows.h>

#include <kv/platform.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv::e2e {

// A program running on the device. Ends a program still running when it goes away, so a failed test
// leaves nothing behind.
class DeviceProgram {
public:
    DeviceProgram() = default;
    DeviceProgram(const DeviceProgram&) = delete;
    DeviceProgram& operator=(const DeviceProgram&) = delete;
    ~DeviceProgram();

    // `path` is a device path ("\Storage Card\Kestovar\Kestovar.exe"); the command line as given.
    bool Start(const std::u16string& path, const std::u16string& commandLine);
    // True when it ended within `timeoutMs`; its exit code then comes from ExitCode().
    bool Wait(uint32_t timeoutMs);
    uint32_t ExitCode() const { return exitCode_; }
    bool Running() const { return started_ && !ended_; }
    uint32_t ProcessId() const { return info_.processId; }
    void Kill();

private:
    DevProcessInfo info_{};
    bool started_ = false;
    bool ended_ = false;
    uint32_t exitCode_ = 0xFFFFFFFF;
};

// The top-level windows of the Wine desktop `name`, for programs started on a desktop of their own.
std::vector<HWND> DesktopWindows(const std::wstring& name);

// What a message box or dialog on the device's desktop shows.
struct DialogView {
    HWND window = nullptr;
    std::wstring caption;
    std::wstring text;     // a message box's text (the static control 0xFFFF)
    bool hasIcon = false;  // a message box's icon control is shown
    bool hasOwner = false; // owned by another window
    std::vector<int> buttons; // identifiers of the visible push buttons, in window order
};

// The top-level windows of the device's desktop (the Wine desktop the platform starts the device's
// programs on). A thread can't look across desktops with FindWindow; enumerating the desktop's
// windows works from any thread.
class DeviceDesktop {
public:
    std::vector<HWND> Windows(); // empty while no device program has created the desktop
    // The first visible window of `className` (and `caption` when given) belonging to `pid` (0: any).
    HWND Find(const wchar_t* className, const wchar_t* caption, uint32_t pid = 0);
    // Waits up to `timeoutMs` for Find to succeed; null on time-out. Stops early when `program` ends.
    HWND WaitFor(const wchar_t* className, const wchar_t* caption, uint32_t timeoutMs,
                 DeviceProgram* program = nullptr);
    // Waits for a message box (class #32770) with the caption "Kestovar" of `program`.
    bool WaitForMessageBox(DeviceProgram& program, uint32_t timeoutMs, DialogView* view);
    // Texts of every visible window of the desktop, for a failure message.
    std::wstring Describe();
    // A click at a point of the screen, as a person's: the front visible window there gets the
    // button's press and release (in its client coordinates; its child windows are not looked at).
    bool Click(POINT at);
};

DialogView ReadDialog(HWND window);
std::wstring WindowText(HWND window);
std::wstring ControlText(HWND dialog, int id);
// Presses a button of a dialog or message box the way a click does: the dialog gets the button's
// BN_CLICKED command. False when the dialog has no such button.
bool PressButton(HWND dialog, int id);

// UTF-8 of a wide text, for test messages.
std::string Utf8(const std::wstring& text);

} // namespace kv::e2e
