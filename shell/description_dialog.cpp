// Dialog 109, which asks for a new storage's description, behind the core's DescriptionPrompt.
#include "shell/description_dialog.h"

#include <kv/devshell.h>

#include "resources/resource.h"

namespace kv {

namespace {

// Runs the modal description dialog and brings its text back through a DialogState on
// AskDescription's stack, which stays valid because DialogBoxParamW returns only after the dialog
// has ended. WM_INITDIALOG keeps the pointer in DWLP_USER, and OK fetches it there to store the
// text before ending with 1. Any other result, 0 from Cancel or -1 when the dialog can't be
// created, leaves the caller's text untouched.
constexpr int kDescriptionUnits = 200; // the 400-byte result buffer: 199 characters and the terminator

struct DialogState {
    const StorageHeader* header;
    std::u16string text;
};

} // namespace

INT_PTR CALLBACK DescriptionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* state = reinterpret_cast<DialogState*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        DevSHScaleDialog(dialog);
        const std::u16string block = FormatDeviceBlock(*state->header);
        HWND edit = GetDlgItem(dialog, IDC_DESCRIPTION_EDIT);
        SetWindowTextW(edit, reinterpret_cast<const wchar_t*>(block.c_str()));
        // The user types below the device block.
        SendMessageW(edit, EM_SETSEL, 1000, 1000);
        SetFocus(edit);
        ShowWindow(dialog, SW_SHOW);
        return FALSE; // the focus is set
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            auto* state = reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
            wchar_t buffer[kDescriptionUnits] = {};
            GetDlgItemTextW(dialog, IDC_DESCRIPTION_EDIT, buffer, kDescriptionUnits);
            state->text.assign(reinterpret_cast<const char16_t*>(buffer));
            EndDialog(dialog, 1);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        break;
    }
    return FALSE;
}

bool Win32DescriptionPrompt::AskDescription(const StorageHeader& header, std::u16string* text) {
    DialogState state{&header, {}};
    const INT_PTR result = DialogBoxParamW(resources_, MAKEINTRESOURCEW(IDD_DESCRIPTION), owner_,
                                           DescriptionDialogProc, reinterpret_cast<LPARAM>(&state));
    if (result != 1) return false;
    *text = std::move(state.text);
    return true;
}

} // namespace kv
