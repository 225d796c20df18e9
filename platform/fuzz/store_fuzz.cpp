// Feeds the store loader arbitrary log images: it must report damage that names the file, never
// crash; and a log it reads gives the same contents once its operations are folded into its base,
// and once written anew as a base. The fuzz build leaves the store's checksums unchecked, so changed
// bytes reach every decoder.
#include "store.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace kv::store;

// The contents of the base at `dir` of `log`, read whole.
std::string ContentsAt(MemoryLog* log, uint64_t dir) {
    State s;
    uint64_t end = 0;
    if (!s.LoadBase(log, "copy", dir, &end) || !s.CheckAll()) __builtin_trap();
    return s.Canonical();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryLog log;
    log.bytes.assign(reinterpret_cast<const char*>(data), size);
    State state;
    if (!LoadLog(&log, size, "fuzz.log", &state) || !state.CheckAll()) {
        if (state.Damage().find("fuzz.log") == std::string::npos) __builtin_trap();
        return 0;
    }
    const std::string contents = state.Canonical();
    uint64_t dir = 0, end = 0;
    MemoryLog folded = log;
    if (!state.WriteChanges(&folded, size, &dir, &end) || ContentsAt(&folded, dir) != contents) __builtin_trap();
    MemoryLog copy;
    if (!state.WriteAll(&copy, kLogHeaderBytes, &dir, &end) || !WriteLogHeader(&copy, 1, dir)) __builtin_trap();
    State again;
    if (!LoadLog(&copy, copy.bytes.size(), "copy", &again) || again.Canonical() != contents) __builtin_trap();
    return 0;
}
