// The screen's bars and work area from its size, and the notification-icon request packed and
// checked, as the shell and its programs both need them.
#include "platform/devshell/core/shell_core.h"

#include <algorithm>

namespace kv::devshell {

namespace {

// Derives the bars, work area and icon size from the screen's size, and turns a notification-icon
// request into bytes and back. The helpers fix the byte order whatever the machine's own is.
// EncodeNotifyIcon appends the fields in the order in which DecodeNotifyIcon reads them at fixed
// offsets, so the two must change together. The encoder reports no errors; the rules of a request
// are enforced in the decoder.
void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>* out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

// Adding 120, half the divisor, rounds to the nearest pixel: a side of 240 gives 26, 320 gives
// 8440 / 240 = 35 and 480 gives 52.
int32_t BarHeight(uint32_t screenWidth, uint32_t screenHeight) {
    const uint32_t side = std::min(screenWidth, screenHeight);
    return static_cast<int32_t>((side * 26 + 120) / 240);
}

// On a 240 by 320 screen the area runs from 26 to 294; right and bottom are edges, not sizes.
Rect WorkArea(uint32_t screenWidth, uint32_t screenHeight) {
    const int32_t bar = BarHeight(screenWidth, screenHeight);
    return Rect{0, bar, static_cast<int32_t>(screenWidth), static_cast<int32_t>(screenHeight) - bar};
}

uint32_t IconSide(uint32_t screenWidth, uint32_t screenHeight) {
    return std::min(screenWidth, screenHeight) >= 480 ? 32 : 16;
}

std::vector<uint8_t> EncodeNotifyIcon(const NotifyIconRequest& request) {
    std::vector<uint8_t> out;
    out.reserve(kNotifyHeaderBytes + request.pixels.size());
    Put32(&out, request.message);
    Put32(&out, request.flags);
    Put32(&out, request.id);
    Put64(&out, request.window);
    Put32(&out, request.callbackMessage);
    Put32(&out, request.iconSide);
    for (size_t i = 0; i < kTipChars; ++i) {
        // A short tip is padded with zeros and a long one cut after 63 units, so a terminator is
        // there and the pixels start at a fixed offset.
        const char16_t c = i + 1 < kTipChars && i < request.tip.size() ? request.tip[i] : u'\0';
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.insert(out.end(), request.pixels.begin(), request.pixels.end());
    return out;
}

// Fills a local request and moves it to *out only after the last check, so a refusal leaves *out
// as it was.
bool DecodeNotifyIcon(uint64_t tag, const uint8_t* data, size_t size, NotifyIconRequest* out, const char** why) {
    const auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (tag != kNotifyIconTag) return refuse("not a notification-icon request");
    // Must come before the reads below, which rely on a full header.
    if (data == nullptr || size < kNotifyHeaderBytes) return refuse("shorter than a request");
    NotifyIconRequest r;
    r.message = Get32(data);
    r.flags = Get32(data + 4);
    r.id = Get32(data + 8);
    r.window = static_cast<uint64_t>(Get32(data + 12)) | static_cast<uint64_t>(Get32(data + 16)) << 32;
    r.callbackMessage = Get32(data + 20);
    r.iconSide = Get32(data + 24);
    if (r.message > kNotifyDelete) return refuse("unknown message");
    if (r.flags & ~(kNotifyHasMessage | kNotifyHasIcon | kNotifyHasTip)) return refuse("unknown flags");
    if (r.window == 0) return refuse("no window");
    if ((r.flags & kNotifyHasMessage) &&
        (r.callbackMessage < kFirstCallbackMessage || r.callbackMessage > kLastCallbackMessage))
        return refuse("callback message outside the application range");
    const bool hasIcon = (r.flags & kNotifyHasIcon) != 0;
    if (hasIcon != (r.iconSide != 0)) return refuse("icon flag and icon size disagree");
    // Bounding the side before multiplying keeps the pixels to 64 * 64 * 4 = 16384 bytes.
    if (r.iconSide > kMaxIconSide) return refuse("icon too large");
    const size_t pixelBytes = size_t{r.iconSide} * r.iconSide * 4;
    if (size != kNotifyHeaderBytes + pixelBytes) return refuse("size doesn't match the icon");
    const uint8_t* tip = data + 28;
    // A unit ends the tip only if both its bytes are zero, so an "A", stored as 41 00, doesn't.
    size_t length = 0;
    while (length < kTipChars && (tip[2 * length] | tip[2 * length + 1]) != 0) ++length;
    if (length == kTipChars) return refuse("tip without a terminator");
    for (size_t i = 0; i < length; ++i)
        r.tip.push_back(static_cast<char16_t>(tip[2 * i] | tip[2 * i + 1] << 8));
    r.pixels.assign(data + kNotifyHeaderBytes, data + size);
    *out = std::move(r);
    return true;
}

} // namespace kv::devshell
