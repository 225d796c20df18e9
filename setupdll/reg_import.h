// The registry file that the installation imports: an 8-bit text in the device's ANSI code page,
// shipped beside the package (or left in the device's root folder), in a registry editor's format:
//
//   [HKEY_CURRENT_USER\Software\Norvane2\Kestovar]     a normal section: values are written
//   <HKEY_LOCAL_MACHINE\Software\Shared>               a merge section: see MergeInto below
//   "Name"="text"   "Count"=dword:0000001e   "Blob"=hex(3):01,02,ff   @="the default value"
//
// A header's key path is everything up to the bracket that closes the line. Names and texts are
// quoted, with \\ and \" for a backslash and a quote; a number is 1 to 8 hex digits; binary data
// ("hex:" or "hex(3):") may go on over lines that end with a backslash. Lines end with "\r\n" or
// "\n". A line that is none of these forms is skipped whole, never read in part: a header that doesn't
// close, names another root or a key path that doesn't fit makes what follows it fail until the next
// valid header, so no value is ever written into a key other than the one the file names.
#pragma once

#include <kv/platform.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr size_t kRegFileMaxBytes = 1u << 20;  // a larger file is not read at all
inline constexpr size_t kRegLineMaxBytes = 8192;      // a longer line counts as malformed
inline constexpr size_t kRegNameMaxChars = 259;       // key paths and value names, terminator excluded

enum : uint32_t { REG_IMPORT_STRING = 1, REG_IMPORT_BINARY = 3, REG_IMPORT_NUMBER = 4 };

struct RegImportSection {
    bool valid = false; // false before the first header and after a bad one
    DevHKey root = 0;
    std::u16string keyPath;
    bool merge = false;
};

struct RegImportValue {
    std::u16string name;
    uint32_t kind = 0;          // REG_IMPORT_*, which is also the registry type written
    std::vector<uint8_t> bytes; // a string as UTF-16LE with its terminator; a number as 4 bytes LE
};

// Splits `text` into lines and hands every value line to `onValue` with the section it stands in
// (also when that section is not valid: the caller decides). `codePage` converts string data.
void ParseRegFile(std::string_view text, uint32_t codePage,
                  const std::function<void(const RegImportSection&, const RegImportValue&)>& onValue);

// Writes one parsed value into the registry as the import does; true when it was written.
bool ApplyRegValue(const RegImportSection& section, const RegImportValue& value);

// Parses and applies `text`; returns the number of values written.
int ImportRegText(std::string_view text, uint32_t codePage);

// Finds the registry file the way the installation does: the first "*.reg" in the device's root
// folder, else the first "*.reg" in the folder of the package named by the installer's command line.
// False when neither gives data.
bool ReadRegistryFile(std::u16string_view installerCommandLine, std::string* text);

// ReadRegistryFile, then ImportRegText with the device's ANSI code page. Failures are silent.
int ImportRegistryFile(std::u16string_view installerCommandLine);

// The device's ANSI code page (from its locale), and 8-bit text in a code page as UTF-16. Code pages
// 1251 and 1252 are converted by table; ASCII passes through any code page; other bytes of an
// unknown code page become U+FFFD.
uint32_t DeviceAnsiCodePage();
std::u16string AnsiToUtf16(std::string_view text, uint32_t codePage);

} // namespace kv
