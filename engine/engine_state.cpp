// What an operation shares across the engine: the private heap, the restore page's last command and
// the description of the session being backed up.
#include <algorithm>

#include "engine/engine.h"

namespace kv {

namespace {
DevHandle g_heap = 0;
} // namespace

uint32_t CurrentRestoreCommand = kCmdRestore;

DevHandle EngineHeap() {
    return g_heap ? g_heap : DevGetProcessHeap();
}

void SetEngineHeap(DevHandle heap) {
    g_heap = heap;
}

bool IsSpecialRestore() {
    return CurrentRestoreCommand == kCmdSpecialAdd || CurrentRestoreCommand == kCmdSpecialRemove;
}

void SetSessionDescription(const char16_t* text) {
    size_t n = 0;
    if (text)
        for (; n < kSessionDescriptionUnits - 1 && text[n]; ++n) SessionDescription[n] = text[n];
    std::fill(SessionDescription + n, SessionDescription + kSessionDescriptionUnits, u'\0');
}

} // namespace kv
