// Feeds the device.ini parser arbitrary text: it must accept or name a line, never crash, and what it
// accepts must format and parse back to the same.
#include "core.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::core::DeviceConfig cfg;
    std::string error;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (kv::core::ParseDeviceIni(text, &cfg, &error)) {
        std::string formatted = kv::core::FormatDeviceIni(cfg);
        kv::core::DeviceConfig again;
        if (!kv::core::ParseDeviceIni(formatted, &again, &error) || kv::core::FormatDeviceIni(again) != formatted)
            __builtin_trap();
    } else if (error.rfind("device.ini line ", 0) != 0) {
        __builtin_trap();
    }
    return 0;
}
