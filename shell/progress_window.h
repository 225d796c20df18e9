// The progress window (dialog 108) behind the core's Progress interface. It runs as a modal dialog on
// a thread of its own, so it stays painted while the calling thread works. There is one window per
// process: every WindowProgress drives the same one. Win32 only; the program links the resource
// script that holds the dialog.
#pragma once

#include <windows.h>

#include "storage/progress.h"

namespace kv {

class WindowProgress final : public Progress {
public:
    void ShowProgress(const char16_t* caption, uint32_t phases) override;
    void SetProgressRange(uint32_t items) override;
    void StepProgress(const char16_t* text) override;
    void CloseProgress() override;
};

// The window that owns the progress windows opened from now on (the main dialog, once it exists);
// none by default.
void SetProgressOwner(HWND owner);

} // namespace kv
