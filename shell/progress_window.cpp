#include "shell/progress_window.h"

#include <commctrl.h>

#include <atomic>
#include <climits>
#include <cwchar>

#include "resources/resource.h"

namespace kv {
namespace {

// Process-wide, like the window itself. The handles are written by the thread that runs the
// operation and by the progress thread as the window comes and goes, hence atomic.
wchar_t captionBuffer[256];
std::atomic<HWND> progressWindow{nullptr};
std::atomic<HWND> ownerWindow{nullptr};
HANDLE progressThread = nullptr;
bool closeRequested = false;
std::atomic<HWND> statusText{nullptr};
std::atomic<HWND> stepBar{nullptr};
std::atomic<HWND> totalBar{nullptr};
uint32_t itemCounter = 1;
uint32_t stepMask = 0;

constexpr DWORD kWindowWaitMs = 5000; // 100 checks 50 ms apart

// Waiting on this thread must still answer messages sent to its windows: opening and closing a
// dialog owned by one of them sends WM_ENABLE across, and a plain sleep would stall both threads.
void WaitAnsweringSentMessages(HANDLE object, DWORD ms) {
    const DWORD count = object != nullptr ? 1 : 0;
    MsgWaitForMultipleObjects(count, count != 0 ? &object : nullptr, FALSE, ms, QS_SENDMESSAGE);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

bool ThreadEnded(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// A silent Shift press and release: to the device it is user activity, so it stays awake through a
// long operation.
void SignalUserActivity() {
    keybd_event(VK_SHIFT, 0, 0, 0);
    keybd_event(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
}

INT_PTR CALLBACK ProgressProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        SetWindowTextW(dialog, captionBuffer);
        ShowWindow(dialog, SW_SHOW);
        UpdateWindow(dialog);
        progressWindow = dialog;
        return TRUE;
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

DWORD WINAPI ProgressThread(void*) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_PROGRESS), ownerWindow, ProgressProc, 0);
    progressWindow = nullptr;
    return 0;
}

// Starts the progress thread unless one runs that still serves an open window. A thread whose window
// is closing is waited for first, so that the new window isn't taken for the old one.
void StartThreadIfNeeded(const char16_t* caption) {
    if (progressThread != nullptr && closeRequested) {
        const ULONGLONG start = GetTickCount64();
        while (!ThreadEnded(progressThread) && GetTickCount64() - start < kWindowWaitMs)
            WaitAnsweringSentMessages(progressThread, 50);
    }
    if (progressThread != nullptr && ThreadEnded(progressThread)) {
        CloseHandle(progressThread);
        progressThread = nullptr;
    }
    if (progressThread != nullptr) return;
    const wchar_t* text = caption != nullptr ? reinterpret_cast<const wchar_t*>(caption) : L"";
    std::swprintf(captionBuffer, sizeof captionBuffer / sizeof captionBuffer[0], L"%ls", text);
    closeRequested = false;
    progressThread = CreateThread(nullptr, 0, ProgressThread, nullptr, 0, nullptr);
}

void WaitForWindow() {
    const ULONGLONG start = GetTickCount64();
    while (progressWindow == nullptr && progressThread != nullptr && !ThreadEnded(progressThread) &&
           GetTickCount64() - start < kWindowWaitMs)
        WaitAnsweringSentMessages(nullptr, 50);
}

} // namespace

void SetProgressOwner(HWND owner) { ownerWindow = owner; }

void WindowProgress::ShowProgress(const char16_t* caption, uint32_t phases) {
    StartThreadIfNeeded(caption);
    WaitForWindow();
    const HWND window = progressWindow;
    if (window == nullptr) {
        // The window didn't appear: the calls go on with empty handles and show nothing.
        statusText = stepBar = totalBar = nullptr;
        return;
    }
    statusText = GetDlgItem(window, IDC_PROGRESS_STATUS);
    stepBar = GetDlgItem(window, IDC_PROGRESS_STEP);
    totalBar = GetDlgItem(window, IDC_PROGRESS_TOTAL);
    const HWND label = GetDlgItem(window, IDC_PROGRESS_TOTAL_LABEL);
    if (phases != 0) {
        SendMessageW(totalBar, PBM_SETRANGE32, 0, phases < INT_MAX ? phases + 1 : INT_MAX);
        SendMessageW(totalBar, PBM_SETPOS, 0, 0);
        SendMessageW(totalBar, PBM_SETSTEP, 1, 0);
        // A window first opened without phases shows the total bar again once there are some.
        ShowWindow(totalBar, SW_SHOWNA);
        ShowWindow(label, SW_SHOWNA);
    } else {
        ShowWindow(totalBar, SW_HIDE);
        ShowWindow(label, SW_HIDE);
    }
}

void WindowProgress::CloseProgress() {
    const HWND window = progressWindow;
    if (window != nullptr) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        closeRequested = true;
    }
    statusText = stepBar = totalBar = nullptr;
}

void WindowProgress::SetProgressRange(uint32_t items) {
    SignalUserActivity();
    // The bar moves at most about 32 times per phase: one step of b items, b a power of two.
    uint32_t n = items < UINT32_MAX ? items + 1 : UINT32_MAX;
    uint32_t b = 1;
    while (n > 32) {
        n /= 2;
        b *= 2;
    }
    itemCounter = 1;
    stepMask = b - 1;
    const HWND bar = stepBar;
    SendMessageW(bar, PBM_SETRANGE32, 0, items < INT_MAX ? items + 1 : INT_MAX);
    SendMessageW(bar, PBM_SETPOS, 0, 0);
    SendMessageW(bar, PBM_SETSTEP, b, 0);
}

void WindowProgress::StepProgress(const char16_t* text) {
    if (text != nullptr) {
        SignalUserActivity();
        SetWindowTextW(statusText, reinterpret_cast<const wchar_t*>(text));
        SendMessageW(totalBar, PBM_STEPIT, 0, 0);
    }
    if ((itemCounter & stepMask) == 0) SendMessageW(stepBar, PBM_STEPIT, 0, 0);
    ++itemCounter;
}

} // namespace kv
