// Feeds the store loader arbitrary log images: it must report damage that names the file, never
// crash; and a log it reads gives the same contents once written anew as a base.
#include "store.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kv::store;
    MemoryLog log;
    log.bytes.assign(reinterpret_cast<const char*>(data), size);
    State state;
    if (!LoadLog(&log, size, "fuzz.log", &state) || !state.CheckAll()) {
        if (state.Damage().find("fuzz.log") == std::string::npos) __builtin_trap();
        return 0;
    }
    std::string contents = state.Canonical();
    MemoryLog copy;
    uint64_t dir = 0, end = 0;
    if (!state.WriteAll(&copy, kLogHeaderBytes, &dir, &end) || !WriteLogHeader(&copy, 1, dir)) __builtin_trap();
    State again;
    if (!LoadLog(&copy, copy.bytes.size(), "copy", &again) || again.Canonical() != contents) __builtin_trap();
    return 0;
}
