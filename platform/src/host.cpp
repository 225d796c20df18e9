// The table of host calls in use (see host.h).
#include "host.h"

#include <atomic>

namespace kv::host {

namespace {
std::atomic<const Backend*> g_swapped{nullptr};
} // namespace

const Backend& CurrentBackend() {
    if (const Backend* b = g_swapped.load(std::memory_order_acquire)) return *b;
    static const Backend& chosen = StartBackend();
    return chosen;
}

void UseBackend(const Backend* backend) { g_swapped.store(backend, std::memory_order_release); }

} // namespace kv::host
