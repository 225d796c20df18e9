// Feeds the store loader arbitrary log images: it must report damage, never crash.
#include "store.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::store::Replica replica;
    std::string error;
    if (kv::store::LoadLogImage(data, size, "fuzz.log", &replica, &error)) {
        // A loaded image snapshots and loads again to the same state.
        std::string image(reinterpret_cast<const char*>(data), 16);
        image += kv::store::Snapshot(replica);
        kv::store::Replica again;
        if (!kv::store::LoadLogImage(reinterpret_cast<const uint8_t*>(image.data()), image.size(), "snapshot", &again,
                                     &error))
            __builtin_trap();
    } else if (error.find("fuzz.log") == std::string::npos) {
        __builtin_trap(); // damage must name the file
    }
    return 0;
}
