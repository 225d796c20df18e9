// Dialog 132, the prompt before an automatic backup, with its 20-second countdown.
#include "autobackup/prompt.h"

#include <windows.h>

#include <cwchar>

#include "resources/resource.h"

namespace kv {
namespace {

// Only one prompt exists at a time.
int remainingSeconds = 0;
UINT_PTR countdownTimer = 0;

void ShowRemaining(HWND dialog) {
    wchar_t text[64];
    std::swprintf(text, 64, L"Запуск через %02i секунд.", remainingSeconds);
    SetDlgItemTextW(dialog, IDC_PROMPT_COUNTDOWN, text);
}

// The template's dialog units of the system font can come out wider than a handheld's screen: the
// dialog is then narrowed to the screen, each control in proportion, before it is shown.
void FitToScreenWidth(HWND dialog) {
    RECT outer{}, client{};
    GetWindowRect(dialog, &outer);
    GetClientRect(dialog, &client);
    const int screen = GetSystemMetrics(SM_CXSCREEN);
    const int width = outer.right - outer.left;
    if (width <= screen || client.right <= 0) return;
    const int clientWidth = screen - (width - client.right);
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        const int left = MulDiv(r.left, clientWidth, client.right), right = MulDiv(r.right, clientWidth, client.right);
        MoveWindow(child, left, r.top, right - left, r.bottom - r.top, FALSE);
    }
    MoveWindow(dialog, 0, outer.top, screen, outer.bottom - outer.top, FALSE);
}

void EndPrompt(HWND dialog, INT_PTR result) {
    if (countdownTimer != 0) {
        KillTimer(dialog, kAutoBackupPromptTimerId);
        countdownTimer = 0;
    }
    EndDialog(dialog, result);
}

INT_PTR CALLBACK PromptProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowTextW(dialog, L"Автосохранение");
        countdownTimer = SetTimer(dialog, kAutoBackupPromptTimerId, 1000, nullptr);
        // Without a countdown the backup runs at once.
        if (countdownTimer == 0) PostMessageW(dialog, WM_CLOSE, 0, 0);
        SetDlgItemTextW(dialog, IDC_PROMPT_ANNOUNCEMENT,
                        L"Агент собирается запустить Kestovar для автосохранения данных.");
        wchar_t reason[128];
        std::swprintf(reason, 128, L"Причина: %ls",
                      lParam == AUTOBACKUP_REASON_BATTERY_LOW ? L"Низкий уровень батареи" : L"Расписание");
        SetDlgItemTextW(dialog, IDC_PROMPT_REASON, reason);
        remainingSeconds = kAutoBackupPromptSeconds;
        ShowRemaining(dialog);
        FitToScreenWidth(dialog);
        SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        return FALSE; // the focus stays where the system put it
    }
    case WM_TIMER:
        if (wParam != kAutoBackupPromptTimerId) return FALSE;
        if (--remainingSeconds > 0) {
            ShowRemaining(dialog);
        } else {
            EndPrompt(dialog, 1);
        }
        return TRUE;
    case WM_COMMAND:
        if (HIWORD(wParam) != 0) return FALSE;
        if (LOWORD(wParam) == IDOK) {
            EndPrompt(dialog, 1);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndPrompt(dialog, 2);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        EndPrompt(dialog, 1);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

int ShowAutoBackupPrompt(int reason) {
    const INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_AUTOBACKUP_PROMPT),
                                           nullptr, PromptProc, reason);
    // A dialog that couldn't even be shown doesn't hold the backup back, as when its timer fails.
    return result == 2 ? 2 : 1;
}

} // namespace kv
