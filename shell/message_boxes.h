// The Win32 side of the core's user messages: platform message boxes with the caption "Kestovar".
#pragma once

#include <windows.h>

#include "scan/difference.h"
#include "shell/run_procedures.h"

namespace kv {

// The window that owns the operations' message boxes (the main dialog, once it exists); none by
// default, as in the automatic modes.
void SetMessageOwner(HWND owner);

class Win32OperationUi final : public OperationUi {
public:
    int ShowMessage(const std::u16string& text, uint32_t style) override;
    void SetWaitCursor(bool on) override;

private:
    HCURSOR previous_ = nullptr;
};

class Win32ScanMessageBox final : public ScanMessageBox {
public:
    void ShowMessage(const char16_t* text, const char16_t* caption) override;
};

} // namespace kv
