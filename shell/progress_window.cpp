// The progress window, dialog 108, on a thread of its own, behind the core's Progress interface.
#include "shell/progress_window.h"

#include <commctrl.h>
#include <kv/devshell.h>

#include <atomic>
#include <climits>
#include <cwchar>
#include <memory>

#include "resources/resource.h"

namespace kv {
namespace {

// One progress window's life, from ShowProgress to the end of its thread. The thread keeps its own
// reference, so a window that is still closing never shares state with the next one: closing a
// window can take seconds (the system waits for it to be withdrawn from the screen), and a new
// operation must neither wait for that nor be handed the closing window.
struct ProgressInstance {
    wchar_t caption[256] = {};
    HWND owner = nullptr;
    // The desktop of the thread that opened it: a new thread would put its window on the system's
    // default desktop, away from the program's other windows.
    HDESK desktop = nullptr;
    HANDLE ready = nullptr; // set once the window exists, or once its thread gave up
    std::atomic<HWND> window{nullptr};
    std::atomic<uint32_t> phases{0};
    std::atomic<bool> closeRequested{false};
    std::atomic<bool> ended{false}; // the window was closed, whoever closed it
    ~ProgressInstance() {
        if (ready != nullptr) CloseHandle(ready);
    }
};

// The open window, as the thread that runs the operation sees it; none once CloseProgress ran.
std::shared_ptr<ProgressInstance> current;
std::atomic<HWND> ownerWindow{nullptr};
std::atomic<HWND> statusText{nullptr};
std::atomic<HWND> stepBar{nullptr};
std::atomic<HWND> totalBar{nullptr};
uint32_t itemCounter = 1;
uint32_t stepMask = 0;

constexpr DWORD kWindowWaitMs = 5000; // 100 checks 50 ms apart

// A silent Shift press and release: to the device it is user activity, so it stays awake through a
// long operation.
void SignalUserActivity() {
    keybd_event(VK_SHIFT, 0, 0, 0);
    keybd_event(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
}

// The total bar for `phases` phases; without phases it and its label are hidden. Works from the
// window's own thread and from the operation's.
void ApplyPhases(HWND window, uint32_t phases) {
    const HWND total = GetDlgItem(window, IDC_PROGRESS_TOTAL);
    const HWND label = GetDlgItem(window, IDC_PROGRESS_TOTAL_LABEL);
    if (phases != 0) {
        SendMessageW(total, PBM_SETRANGE32, 0, phases < INT_MAX ? phases + 1 : INT_MAX);
        SendMessageW(total, PBM_SETPOS, 0, 0);
        SendMessageW(total, PBM_SETSTEP, 1, 0);
        // A window first opened without phases shows the total bar again once there are some.
        ShowWindow(total, SW_SHOWNA);
        ShowWindow(label, SW_SHOWNA);
    } else {
        ShowWindow(total, SW_HIDE);
        ShowWindow(label, SW_HIDE);
    }
}

INT_PTR CALLBACK ProgressProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* instance = reinterpret_cast<ProgressInstance*>(lParam);
        SetWindowTextW(dialog, instance->caption);
        DevSHScaleDialog(dialog);
        ApplyPhases(dialog, instance->phases);
        ShowWindow(dialog, SW_SHOW);
        UpdateWindow(dialog);
        instance->window = dialog;
        // A ShowProgress that stopped waiting for this window may have changed the phases, or closed
        // it, meanwhile.
        if (const uint32_t phases = instance->phases; phases != 0) ApplyPhases(dialog, phases);
        if (instance->closeRequested) PostMessageW(dialog, WM_CLOSE, 0, 0);
        SetEvent(instance->ready);
        return TRUE;
    }
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

DWORD WINAPI ProgressThread(void* parameter) {
    const std::unique_ptr<std::shared_ptr<ProgressInstance>> held(
        static_cast<std::shared_ptr<ProgressInstance>*>(parameter));
    ProgressInstance& instance = **held;
    if (instance.desktop != nullptr) SetThreadDesktop(instance.desktop);
    DevInitCommonControls(ICC_PROGRESS_CLASS);
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_PROGRESS), instance.owner, ProgressProc,
                    reinterpret_cast<LPARAM>(&instance));
    instance.ended = true;
    SetEvent(instance.ready); // a dialog that couldn't be made is not waited for
    return 0;
}

// Waits for the window of `instance`, at most about 5 seconds. Waiting here must still answer
// messages sent to this thread's windows: opening a dialog owned by one of them sends WM_ENABLE
// across, and a plain wait would stall both threads.
void WaitForWindow(const ProgressInstance& instance) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG waited = GetTickCount64() - start;
        if (waited >= kWindowWaitMs) return;
        const DWORD result = MsgWaitForMultipleObjects(1, &instance.ready, FALSE,
                                                       static_cast<DWORD>(kWindowWaitMs - waited), QS_SENDMESSAGE);
        if (result != WAIT_OBJECT_0 + 1) return;
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

// Starts a window on a thread of its own; null when the thread can't be started.
std::shared_ptr<ProgressInstance> StartWindow(const char16_t* caption, uint32_t phases) {
    auto instance = std::make_shared<ProgressInstance>();
    const wchar_t* text = caption != nullptr ? reinterpret_cast<const wchar_t*>(caption) : L"";
    std::swprintf(instance->caption, sizeof instance->caption / sizeof instance->caption[0], L"%ls", text);
    instance->owner = ownerWindow;
    instance->desktop = GetThreadDesktop(GetCurrentThreadId());
    instance->phases = phases;
    instance->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (instance->ready == nullptr) return nullptr;
    auto* held = new std::shared_ptr<ProgressInstance>(instance);
    const HANDLE thread = CreateThread(nullptr, 0, ProgressThread, held, 0, nullptr);
    if (thread == nullptr) {
        delete held;
        return nullptr;
    }
    CloseHandle(thread);
    return instance;
}

// The handles of the current window once it is there; a window that came late is taken up by the
// next call.
bool ResolveHandles() {
    if (stepBar != nullptr) return true;
    const HWND window = current != nullptr ? current->window.load() : nullptr;
    if (window == nullptr) return false;
    statusText = GetDlgItem(window, IDC_PROGRESS_STATUS);
    totalBar = GetDlgItem(window, IDC_PROGRESS_TOTAL);
    stepBar = GetDlgItem(window, IDC_PROGRESS_STEP);
    return true;
}

} // namespace

void SetProgressOwner(HWND owner) { ownerWindow = owner; }

void WindowProgress::ShowProgress(const char16_t* caption, uint32_t phases) {
    if (current == nullptr || current->ended) {
        statusText = stepBar = totalBar = nullptr;
        current = StartWindow(caption, phases);
        if (current == nullptr) return;
        WaitForWindow(*current);
    } else {
        // The open window keeps its caption; only the total bar is prepared again.
        current->phases = phases;
        if (const HWND window = current->window; window != nullptr) ApplyPhases(window, phases);
    }
    ResolveHandles();
}

void WindowProgress::CloseProgress() {
    if (current != nullptr) {
        // Either this call sees the window and closes it, or the window, once made, sees the flag.
        current->closeRequested = true;
        if (const HWND window = current->window; window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
        current.reset();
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
    if (!ResolveHandles()) return;
    const HWND bar = stepBar;
    SendMessageW(bar, PBM_SETRANGE32, 0, items < INT_MAX ? items + 1 : INT_MAX);
    SendMessageW(bar, PBM_SETPOS, 0, 0);
    SendMessageW(bar, PBM_SETSTEP, b, 0);
}

void WindowProgress::StepProgress(const char16_t* text) {
    const bool shown = ResolveHandles();
    if (text != nullptr) {
        SignalUserActivity();
        if (shown) {
            SetWindowTextW(statusText, reinterpret_cast<const wchar_t*>(text));
            SendMessageW(totalBar, PBM_STEPIT, 0, 0);
        }
    }
    if (shown && (itemCounter & stepMask) == 0) SendMessageW(stepBar, PBM_STEPIT, 0, 0);
    ++itemCounter;
}

} // namespace kv
