// Between the shell library in the programs and the shell program itself.
#pragma once

namespace kv::devshell {

// A window property: the window asked for "ok" in the title bar (a full-screen dialog's done button).
inline constexpr wchar_t kDoneButtonProperty[] = L"KvShellDoneButton";

// Posted to the shell's desktop window when the device is switched off: the shell ends.
inline constexpr unsigned kShutdownMessage = 0x8000 + 0x51; // WM_APP + 0x51

} // namespace kv::devshell
