// The private window messages of Kestovar (WM_APP-based) and the names other instances look for.
#pragma once

#include <windows.h>

namespace kv {

inline constexpr UINT WM_MAIN_LAYOUT = WM_APP + 0x65;
inline constexpr UINT WM_MAIN_SELECT_TAB = WM_APP + 0x67;
inline constexpr UINT WM_PAGE_RELAYOUT = WM_APP + 0x68;
inline constexpr UINT WM_OP_BASE = WM_APP + 0x78; // + the reminder kind 2, 4 or 8
inline constexpr UINT WM_OP_RESTORED = WM_OP_BASE + 2;
inline constexpr UINT WM_OP_BACKUP = WM_OP_BASE + 4;
inline constexpr UINT WM_OP_RESTORE = WM_OP_BASE + 8;
// The storage page's jobs: forget all but the lParam newest sessions; check the storage.
inline constexpr UINT WM_OP_FORGET = WM_APP + 0x90;
inline constexpr UINT WM_OP_CHECK = WM_APP + 0x91;
inline constexpr UINT WM_OP_QUERY_BUSY = WM_APP + 0xDC;
// The operation window to itself when a memory card came in: read the storage again after whatever
// operation runs.
inline constexpr UINT WM_OP_RELOAD = WM_APP + 0xDD;
inline constexpr UINT WM_SETTINGS_REFRESH = WM_APP + 0x12C;

inline constexpr wchar_t kMainWindowClass[] = L"KestovarClass";
inline constexpr wchar_t kOperationWindowClass[] = L"KestovarOperationClass";
inline constexpr wchar_t kProgramTitle[] = L"Kestovar";
// The main dialog has a class of its own, registered by the program.
inline constexpr wchar_t kMainDialogClass[] = L"Dialog";

} // namespace kv
