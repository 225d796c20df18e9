// The resource pipeline: Cyrillic strings survive into the binary, and a dialog builds under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include "resources/resource.h"

#include <string>

namespace {

// LoadStringW returns the count of characters copied, without the terminator, and 0 for an id that
// isn't in the string table, so a missing string comes back empty and the comparison fails.
std::wstring LoadText(UINT id) {
    wchar_t buf[100] = {};
    const int n = LoadStringW(GetModuleHandleW(nullptr), id, buf, 100);
    return std::wstring(buf, n > 0 ? n : 0);
}

std::wstring WindowText(HWND wnd) {
    wchar_t buf[200] = {};
    GetWindowTextW(wnd, buf, 200);
    return buf;
}

TEST(Resources, CyrillicStringsSurviveIntoTheBinary) {
    EXPECT_EQ(LoadText(IDS_FILES), L"Файлы");
    EXPECT_EQ(LoadText(IDS_OUTLOOK_DATA), L"Данные Outlook");
}

TEST(Resources, DescriptionDialogBuildsWithItsControls) {
    // The procedure returns FALSE to every message, which leaves them to the dialog manager's
    // defaults. The dialog is modeless, so the call returns at once and the test needs no message
    // loop.
    HWND dlg = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_DESCRIPTION), nullptr,
                                  [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    ASSERT_NE(dlg, nullptr) << GetLastError();
    EXPECT_EQ(WindowText(dlg), L"Описание файла-хранилища");
    EXPECT_EQ(WindowText(GetDlgItem(dlg, IDCANCEL)), L"Отмена");

    HWND edit = GetDlgItem(dlg, IDC_DESCRIPTION_EDIT);
    ASSERT_NE(edit, nullptr);
    SetWindowTextW(edit, L"Устройство: Pocket_PC");
    EXPECT_EQ(WindowText(edit), L"Устройство: Pocket_PC");
    DestroyWindow(dlg);
}

} // namespace
