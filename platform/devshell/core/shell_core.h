// What the device's shell and its programs agree on, without Win32: the layout of the screen's bars
// and the notification-icon request a program sends the shell in a data-copy message. Portable, so
// that the checks of a request, which is outside input to the shell, are tested natively and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::devshell {

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The title bar at the top and the menu bar at the bottom: 26 pixels on a 240-pixel screen, growing
// with the screen's smaller side.
int32_t BarHeight(uint32_t screenWidth, uint32_t screenHeight);
// The screen less both bars.
Rect WorkArea(uint32_t screenWidth, uint32_t screenHeight);
// Side of a notification icon: 16 pixels, 32 on a 480-pixel screen.
uint32_t IconSide(uint32_t screenWidth, uint32_t screenHeight);

// The data-copy message (dwData the tag) that adds, changes or removes a notification icon.
inline constexpr uint64_t kNotifyIconTag = 0x4B564E49;
inline constexpr size_t kTipChars = 64;
inline constexpr uint32_t kMaxIconSide = 64;
inline constexpr uint32_t kFirstCallbackMessage = 0x0400; // WM_USER
inline constexpr uint32_t kLastCallbackMessage = 0xBFFF;  // the last application message

enum : uint32_t { kNotifyAdd = 0, kNotifyModify = 1, kNotifyDelete = 2 };
enum : uint32_t { kNotifyHasMessage = 0x1, kNotifyHasIcon = 0x2, kNotifyHasTip = 0x4 };

struct NotifyIconRequest {
    uint32_t message = kNotifyAdd;
    uint32_t flags = 0;
    uint32_t id = 0;
    uint64_t window = 0; // the HWND that gets the callbacks
    uint32_t callbackMessage = 0;
    uint32_t iconSide = 0;       // 0 without an icon
    std::u16string tip;          // at most kTipChars - 1 units
    std::vector<uint8_t> pixels; // iconSide * iconSide pixels, B G R A, alpha not premultiplied
};

// Layout, little-endian: message, flags, id (u32 each), window (u64), callback message, icon side
// (u32 each), the tip as kTipChars UTF-16 units with a terminator among them, then the pixels.
inline constexpr size_t kNotifyHeaderBytes = 4 * 3 + 8 + 4 * 2 + kTipChars * 2;

std::vector<uint8_t> EncodeNotifyIcon(const NotifyIconRequest& request);
// Accepts only a whole, well-formed request: the tag, the exact size, a known message and flags, a
// callback message in the application range, an icon of a sane size when and only when it has one,
// a terminated tip. `why` (may be null) says what was wrong.
bool DecodeNotifyIcon(uint64_t tag, const uint8_t* data, size_t size, NotifyIconRequest* out, const char** why);

} // namespace kv::devshell
