// The description dialog (resource 109) that asks for the description of a new storage.
#pragma once
#include <windows.h>

#include "storage/storage_file.h"

namespace kv {

class Win32DescriptionPrompt : public DescriptionPrompt {
public:
    // `resources` holds dialog 109; `owner` may be null.
    Win32DescriptionPrompt(HINSTANCE resources, HWND owner) : resources_(resources), owner_(owner) {}
    bool AskDescription(const StorageHeader& header, std::u16string* text) override;

private:
    HINSTANCE resources_;
    HWND owner_;
};

INT_PTR CALLBACK DescriptionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace kv
