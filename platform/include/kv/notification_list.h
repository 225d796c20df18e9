// Reading the device's notifications whole while other programs change them: a list or a record that
// grew between its size query and its fetch is asked for again at its new size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <kv/platform.h>

namespace kv {

// How often a list or a record that keeps growing under us is asked for again before giving up.
inline constexpr int kNotificationReadAttempts = 8;

// Every notification handle; empty when there are none or the list can't be had.
inline std::vector<uint32_t> ReadNotificationHandles() {
    std::vector<uint32_t> handles;
    for (int attempt = 0; attempt < kNotificationReadAttempts; ++attempt) {
        uint32_t count = 0;
        if (!DevGetUserNotificationHandles(nullptr, 0, &count) || count == 0) return {};
        handles.assign(count, 0);
        if (DevGetUserNotificationHandles(handles.data(), count, &count)) {
            handles.resize(std::min<size_t>(count, handles.size()));
            return handles;
        }
        if (DevGetLastError() != DEV_ERROR_INSUFFICIENT_BUFFER) return {};
    }
    return {};
}

// One notification into `words` (8-byte aligned for the trigger at its start, whose strings point
// into the rest). False, with `words` empty, when it can't be read.
inline bool ReadNotification(uint32_t handle, std::vector<uint64_t>* words) {
    uint32_t needed = 0;
    DevGetUserNotification(handle, 0, &needed, nullptr);
    for (int attempt = 0; attempt < kNotificationReadAttempts && needed >= sizeof(DevNotificationTrigger);
         ++attempt) {
        words->assign((needed + 7) / 8, 0);
        if (DevGetUserNotification(handle, needed, &needed, reinterpret_cast<uint8_t*>(words->data()))) return true;
        if (DevGetLastError() != DEV_ERROR_INSUFFICIENT_BUFFER) break;
    }
    words->clear();
    return false;
}

} // namespace kv
