// A device program for CloseOther's test. Command line: KIND READY_EVENT QUIT_EVENT. It shows one
// window of the class KIND (or "KvTestWindow" beside a dialog captioned "Kestovar" for KIND "Dialog",
// or a hidden one for "Hidden"), signals READY_EVENT, and ends with 1 when that window is closed,
// with 2 when QUIT_EVENT is set.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        PostQuitMessage(1);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
    char kind[64] = {}, ready[128] = {}, quit[128] = {};
    if (std::sscanf(commandLine, "%63s %127s %127s", kind, ready, quit) != 3) return 3;
    const bool dialog = std::strcmp(kind, "Dialog") == 0;
    const bool hidden = std::strcmp(kind, "Hidden") == 0;
    const char* className = dialog || hidden ? "KvTestWindow" : kind;
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className;
    if (!RegisterClassA(&windowClass)) return 3;
    if (!CreateWindowExA(0, className, "test window", WS_OVERLAPPEDWINDOW | (hidden ? 0 : WS_VISIBLE), 10, 10, 200,
                         100, nullptr, nullptr, instance, nullptr))
        return 3;
    if (dialog && !CreateWindowExA(0, reinterpret_cast<LPCSTR>(0x8002), "Kestovar", WS_POPUP | WS_CAPTION | WS_VISIBLE, 50, 50,
                                   200, 100, nullptr, nullptr, instance, nullptr))
        return 3;
    HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    HANDLE quitEvent = OpenEventA(SYNCHRONIZE, FALSE, quit);
    if (readyEvent == nullptr || quitEvent == nullptr) return 3;
    SetEvent(readyEvent);
    for (;;) {
        const DWORD woke = MsgWaitForMultipleObjects(1, &quitEvent, FALSE, 30000, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) return 2;
        if (woke != WAIT_OBJECT_0 + 1) return 4; // forgotten by the test
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) return static_cast<int>(message.wParam);
            DispatchMessageA(&message);
        }
    }
}
