// Any bytes as a notification-icon request: decoded or refused, never read past, and a decoded one
// encodes back to the same bytes.
#include "platform/devshell/core/shell_core.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::devshell::NotifyIconRequest request;
    if (!kv::devshell::DecodeNotifyIcon(kv::devshell::kNotifyIconTag, data, size, &request, nullptr)) return 0;
    const std::vector<uint8_t> again = kv::devshell::EncodeNotifyIcon(request);
    // The tip's units after its terminator are not kept; the rest is.
    const size_t tipEnd = 28 + (request.tip.size() + 1) * 2;
    if (again.size() != size || std::memcmp(again.data(), data, tipEnd) != 0 ||
        std::memcmp(again.data() + kv::devshell::kNotifyHeaderBytes, data + kv::devshell::kNotifyHeaderBytes,
                    size - kv::devshell::kNotifyHeaderBytes) != 0)
        std::abort();
    return 0;
}
