// Registry files (.reg): the REGEDIT4 and "Windows Registry Editor Version 5.00" text syntax, read
// into a list of operations and written from a list of keys. Portable; no platform calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

inline constexpr uint32_t ROOT_HKCR = 0x80000000;
inline constexpr uint32_t ROOT_HKCU = 0x80000001;
inline constexpr uint32_t ROOT_HKLM = 0x80000002;
inline constexpr uint32_t ROOT_HKU = 0x80000003;
// Larger values are refused on import: no device registry value comes near it.
inline constexpr size_t REG_MAX_VALUE_BYTES = 1 << 20;

// Root names: HKCR HKCU HKLM HKU (also HKUS) and the HKEY_ long names, without regard to case.
bool ParseRootName(std::u16string_view name, uint32_t* root);
const char* RootShortName(uint32_t root); // "HKLM"
const char* RootLongName(uint32_t root);  // "HKEY_LOCAL_MACHINE"
// "HKLM\Software\X" -> root and "Software\X" (no leading or trailing backslash; empty for the root).
// Refuses an unknown root and empty path components.
bool SplitRegistryPath(std::u16string_view full, uint32_t* root, std::u16string* path);

enum class RegOpKind { CreateKey, DeleteKey, SetValue, DeleteValue };
struct RegOp {
    RegOpKind kind;
    uint32_t root;
    std::u16string path;
    std::u16string name; // values only; empty is the default value
    uint32_t type;
    std::vector<uint8_t> data;
    int line;
};

// Parses a whole .reg file (UTF-8, or UTF-16 with a byte-order mark). Nothing is returned unless the
// whole file is sound; `error` then names the line.
bool ParseRegFile(std::string_view bytes, std::vector<RegOp>* ops, std::string* error);

struct RegFileValue {
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
};
struct RegFileKey {
    uint32_t root;
    std::u16string path;
    std::vector<RegFileValue> values;
};
// The "Windows Registry Editor Version 5.00" text of the keys, in the given order, with CR LF line
// ends. Data that the string and dword forms can't carry exactly is written in hex form. Keys and
// values whose names hold line breaks or other control characters can't be written; `skipped` (may be
// null) counts the items left out for that reason.
std::u16string WriteRegText(const std::vector<RegFileKey>& keys, size_t* skipped);
// Encodings for the file: UTF-16LE with a byte-order mark (as regedit writes), or UTF-8.
std::string EncodeUtf16Le(std::u16string_view text);
std::string EncodeUtf8(std::u16string_view text);

// The data of a value as one line of text: sz/expand_sz quoted, multi_sz a list, dword hex, others
// hex; with its type name first ("sz \"x\"").
std::string FormatRegValue(uint32_t type, const std::vector<uint8_t>& data);
const char* RegTypeName(uint32_t type);

} // namespace kvtool
