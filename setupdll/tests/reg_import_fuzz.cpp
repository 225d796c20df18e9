// libFuzzer target: registry files of any shape. Nothing may crash, every field stays in its bounds,
// and a value is only ever handed on with the whole key path that the file itself spells out.
#include "setupdll/reg_import.h"

#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kv::ParseRegFile(text, 1251, [&](const kv::RegImportSection& section, const kv::RegImportValue& value) {
        if (value.name.size() > kv::kRegNameMaxChars) std::abort();
        switch (value.kind) {
        case kv::REG_IMPORT_NUMBER:
            if (value.bytes.size() != 4) std::abort();
            break;
        case kv::REG_IMPORT_STRING:
            if (value.bytes.size() < 2 || value.bytes.size() % 2 != 0 || value.bytes.end()[-1] != 0 ||
                value.bytes.end()[-2] != 0)
                std::abort();
            break;
        case kv::REG_IMPORT_BINARY: break;
        default: std::abort();
        }
        if (!section.valid) return;
        if (section.keyPath.empty() || section.keyPath.size() > kv::kRegNameMaxChars) std::abort();
        // A path of plain ASCII must stand in the file whole, up to the header's closing bracket.
        if (std::all_of(section.keyPath.begin(), section.keyPath.end(), [](char16_t c) { return c < 0x80; })) {
            const std::string path(section.keyPath.begin(), section.keyPath.end());
            const char close = section.merge ? '>' : ']';
            if (text.find("\\" + path + close) == std::string::npos) std::abort();
        }
    });
    return 0;
}
