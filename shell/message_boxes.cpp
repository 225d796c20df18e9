// The message boxes behind OperationUi and ScanMessageBox, fitted to the device's screen.
#include "shell/message_boxes.h"

#include <kv/devshell.h>

#include <atomic>

namespace kv {

namespace {

// Atomic because the owner may be set on one thread while the operation thread shows a message.
std::atomic<HWND> g_owner{nullptr};

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

} // namespace

void SetMessageOwner(HWND owner) { g_owner = owner; }

// Returns the button chosen, so a style with several buttons can ask a question.
int Win32OperationUi::ShowMessage(const std::u16string& text, uint32_t style) {
    return DevSHMessageBox(g_owner, Wide(text.c_str()), Wide(kMessageCaption), style);
}

void Win32OperationUi::SetWaitCursor(bool on) {
    if (on) {
        // Calls must come in pairs: a second "on" would save the wait cursor itself as the one to
        // restore.
        previous_ = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    } else {
        SetCursor(previous_);
        previous_ = nullptr;
    }
}

void Win32ScanMessageBox::ShowMessage(const char16_t* text, const char16_t* caption) {
    DevSHMessageBox(nullptr, Wide(text), Wide(caption), MB_OK | MB_SETFOREGROUND);
}

} // namespace kv
