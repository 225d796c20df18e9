// kvdevice.exe: the Win32 console front of the device tool. The command line arrives in UTF-16 and
// is handed on in UTF-8; output goes out as UTF-8 bytes, untranslated. It also gives the commands
// the device's screen, which only a Win32 program can reach.
#include "formats/text.h"
#include "platform/devshell/src/devshell_private.h"
#include "tools/kvdevice/devicetool.h"
#include "tools/kvdevice/screen/device_screen.h"

#include <kv/devshell.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

// Copies unit by unit, which loses nothing because wchar_t is 16 bits wide on Windows; a surrogate
// pair stays two units.
std::wstring Wide(const std::string& utf8) {
    const std::u16string text = kvtool::Utf8ToUtf16(utf8);
    return std::wstring(text.begin(), text.end());
}

// The cast only relabels the UTF-16 units, and the length comes from size(), so text needs no
// terminator and may be empty.
std::string Utf8(const std::wstring& text) {
    return kvtool::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

class Win32Screen : public kvtool::ScreenAccess {
public:
    bool ShellRunning() override { return kvtool::ShellRunning(); }

    bool Screenshot(const std::string& pngFile, std::string* error) override {
        kvtool::ScreenImage image;
        if (!kvtool::CaptureDeviceScreen(&image, error)) return false;
        // Under Wine a Linux path names drive Z:.
        std::wstring file = Wide(pngFile);
        // "/tmp/a.png" becomes "Z:/tmp/a.png"; a path that starts with a drive letter or is
        // relative passes unchanged.
        if (!file.empty() && file[0] == L'/') file = L"Z:" + file;
        return kvtool::WritePng(image, file, error);
    }

    void ListWindows(std::ostream& out) override {
        for (const kvtool::ScreenWindow& w : kvtool::DeviceWindows()) {
            char line[96];
            // Only fields of bounded width go through the buffer. The class name and caption can
            // be of any length, so they are streamed after it. The size is derived from the edges:
            // left 10 and right 250 print as 240.
            std::snprintf(line, sizeof line, "0x%08llx %-7s %d,%d %dx%d ",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(w.window)),
                          w.visible ? "visible" : "hidden", static_cast<int>(w.rect.left), static_cast<int>(w.rect.top),
                          static_cast<int>(w.rect.right - w.rect.left), static_cast<int>(w.rect.bottom - w.rect.top));
            out << line << Utf8(w.className) << " \"" << Utf8(w.caption) << "\" process " << w.processId << "\n";
        }
    }

    bool SwitchOff(std::string* error) override {
        // As a handheld's power button does, off asks the programs to close and waits for them to end,
        // the shell last. It waits for their processes, not their windows: a program started on the way
        // out (Kestovar starts its agent as it closes) runs before its starter ends, but may take
        // seconds to put up a window.
        DWORD shell = 0;
        for (const kvtool::ScreenWindow& w : kvtool::DeviceWindows())
            if (w.className == kv::DEV_SHELL_DESKTOP_CLASS) shell = w.processId;
        const auto running = [&](bool shellToo) {
            std::vector<DWORD> programs = kvtool::DeviceProcesses();
            if (!shellToo) programs.erase(std::remove(programs.begin(), programs.end(), shell), programs.end());
            return programs;
        };
        std::set<HWND> asked;
        for (int i = 0; i < 300; ++i) {
            const std::vector<DWORD> programs = running(false);
            if (programs.empty()) break;
            for (const kvtool::ScreenWindow& w : kvtool::DeviceWindows())
                if (std::find(programs.begin(), programs.end(), w.processId) != programs.end() &&
                    GetWindow(w.window, GW_OWNER) == nullptr && asked.insert(w.window).second)
                    PostMessageW(w.window, WM_CLOSE, 0, 0);
            Sleep(100);
        }
        for (const kvtool::ScreenWindow& w : kvtool::DeviceWindows())
            if (w.className == kv::DEV_SHELL_DESKTOP_CLASS) PostMessageW(w.window, kv::devshell::kShutdownMessage, 0, 0);
        for (int i = 0; i < 100 && !running(true).empty(); ++i) Sleep(100);
        const size_t left = running(true).size();
        if (left > 0 && error) *error = std::to_string(left) + " programs of the device are still running";
        return left == 0;
    }
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    // In text mode the C runtime would write each "\n" as "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kvtool::Utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
    // 32768 units hold the longest extended Windows path with its terminator; the resize below
    // cuts the string to the length actually written.
    std::wstring exe(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    exe.resize(length);
    Win32Screen screen;
    kvtool::ToolStreams io{&std::cout, &std::cerr,
                           kvtool::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(exe.data()), exe.size())),
                           &screen};
    const int rc = kvtool::RunDeviceTool(args, io);
    std::cout.flush();
    std::cerr.flush();
    return rc;
}
