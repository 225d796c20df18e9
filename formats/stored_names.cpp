// Stored objects' kinds and names in the host tools' words.
#include "formats/stored_names.h"

#include "formats/regfile.h"
#include "formats/text.h"
#include "model/journal_entry.h"
#include "model/reg_items.h"

using namespace kv;

namespace kvtool {

const char* KindName(uint8_t kind, bool folder) {
    switch (kind) {
    case OBJ_REG_VALUE: return "registry value";
    case OBJ_REG_KEY: return "registry key";
    case OBJ_DATABASE: return "database";
    case OBJ_RECORD: return "record";
    case OBJ_FILE: return folder ? "folder" : "file";
    case OBJ_TITLE: return "title";
    default: return "unknown kind";
    }
}

std::string DisplayName(uint8_t kind, uint32_t attr, const std::u16string& name) {
    if (kind != OBJ_REG_VALUE && kind != OBJ_REG_KEY) return Utf16ToUtf8(name);
    std::string text = RootShortName(attr);
    std::u16string_view keyPart = name, valuePart;
    if (kind == OBJ_REG_VALUE) SplitRegValueName(name, &keyPart, &valuePart);
    const std::u16string key(keyPart), value(valuePart);
    if (!key.empty()) {
        text += '\\';
        text += Utf16ToUtf8(key);
    }
    if (kind == OBJ_REG_VALUE) {
        text += ' ';
        text += Quote(value);
    }
    return text;
}

} // namespace kvtool
