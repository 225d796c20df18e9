// kv_start_time.exe: how long the interactive Kestovar takes from its start to its main dialog on the
// device's screen, for the benchmark (bench/compare.sh). On the device named by KESTOVAR_DEVICE it
// starts "\Storage Card\Kestovar\Kestovar.exe" without a command line, waits until the main dialog is
// shown, prints the seconds, and closes the program with Ctrl+Q as a person would. A second later
// than shown, so that a memory sampler beside it sees the program at rest with its journal loaded.
#include <windows.h>

#include <kv/platform.h>

#include <cstdio>
#include <string>

#include "resources/resource.h"
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"

int wmain() {
    using namespace kv;
    using namespace kv::e2e;
    std::string error;
    if (!DevAttachFromEnvironment(std::string(), &error)) {
        std::fprintf(stderr, "kv_start_time: no device: %s\n", error.c_str());
        return 1;
    }
    DeviceProgram program;
    DeviceDesktop desktop;
    LARGE_INTEGER frequency{}, start{}, shown{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (!program.Start(kKestovarExe, u"")) {
        std::fprintf(stderr, "kv_start_time: Kestovar doesn't start: error %u\n", DevGetLastError());
        return 1;
    }
    HWND dialog = nullptr;
    while ((dialog = desktop.Find(L"Dialog", L"Kestovar", program.ProcessId())) == nullptr) {
        if (program.Wait(0)) {
            std::fprintf(stderr, "kv_start_time: Kestovar ended with %u before its main dialog\n", program.ExitCode());
            return 1;
        }
        // A message, or the description of a storage not made yet: not a start to measure.
        const HWND box = desktop.Find(L"#32770", nullptr, program.ProcessId());
        if (box != nullptr && (GetDlgItem(box, 0xFFFF) != nullptr || GetDlgItem(box, IDC_DESCRIPTION_EDIT) != nullptr)) {
            std::fprintf(stderr, "kv_start_time: Kestovar asks something: %s\n", Utf8(desktop.Describe()).c_str());
            return 1;
        }
        Sleep(5);
    }
    QueryPerformanceCounter(&shown);
    Sleep(1000);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDM_QUIT, 0), 0);
    if (!program.Wait(60000)) {
        std::fprintf(stderr, "kv_start_time: Kestovar doesn't end after Ctrl+Q\n");
        return 1;
    }
    std::printf("%.3f\n", static_cast<double>(shown.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart));
    return 0;
}
