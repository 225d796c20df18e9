// Registry-file import of the installation hooks: line parsing, the merge rule, finding the file.
#include "setupdll/reg_import.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

// 0x80..0xBF of code pages 1251 and 1252; the upper quarter is computed.
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};
constexpr char16_t kCp1252Controls[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

char16_t AnsiChar(unsigned char c, uint32_t codePage) {
    if (c < 0x80) return c;
    if (codePage == 1251) return c < 0xC0 ? kCp1251High[c - 0x80] : static_cast<char16_t>(0x0410 + (c - 0xC0));
    if (codePage == 1252) return c < 0xA0 ? kCp1252Controls[c - 0x80] : static_cast<char16_t>(c);
    return 0xFFFD;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool TakeLiteral(std::string_view line, size_t* pos, std::string_view literal) {
    if (line.substr(*pos, literal.size()) != literal) return false;
    *pos += literal.size();
    return true;
}

void SkipBlanks(std::string_view line, size_t* pos) {
    while (*pos < line.size() && IsBlank(line[*pos])) ++*pos;
}

// Only blanks from `pos` to the end of the line.
bool AtEnd(std::string_view line, size_t pos) {
    SkipBlanks(line, &pos);
    return pos == line.size();
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

enum class Header { None, Valid, Invalid };

// "<HKEY_root\path>" (merge) or "[HKEY_root\path]". The path runs to the closing bracket that ends
// the line, so every character a key name may hold stays in it; a header that doesn't close, has an
// empty component or names another root opens no section.
Header ParseHeader(std::string_view line, uint32_t codePage, RegImportSection* section) {
    const char open = line.empty() ? '\0' : line[0];
    if (open != '<' && open != '[') return Header::None;
    if (line.back() != (open == '<' ? '>' : ']')) return Header::Invalid;
    std::string_view inner = line.substr(1, line.size() - 2);
    size_t pos = 0;
    if (!TakeLiteral(inner, &pos, "HKEY_")) return Header::Invalid;
    inner.remove_prefix(pos);
    const size_t cut = inner.find('\\');
    if (cut == std::string_view::npos) return Header::Invalid;
    const std::string_view root = inner.substr(0, cut), path = inner.substr(cut + 1);
    static const struct {
        std::string_view name;
        DevHKey root;
    } roots[] = {{"CLASSES_ROOT", DEV_HKEY_CLASSES_ROOT},
                 {"CURRENT_USER", DEV_HKEY_CURRENT_USER},
                 {"LOCAL_MACHINE", DEV_HKEY_LOCAL_MACHINE},
                 {"USERS", DEV_HKEY_USERS}};
    const auto found = std::find_if(std::begin(roots), std::end(roots), [&](const auto& r) { return r.name == root; });
    if (found == std::end(roots) || path.empty() || path.size() > kRegNameMaxChars || HasControl(path) ||
        path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string_view::npos)
        return Header::Invalid;
    section->valid = true;
    section->root = found->root;
    section->keyPath = AnsiToUtf16(path, codePage);
    section->merge = open == '<';
    return Header::Valid;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void PutUtf16(std::vector<uint8_t>* out, const std::u16string& text) {
    for (char16_t c : text) {
        out->push_back(static_cast<uint8_t>(c));
        out->push_back(static_cast<uint8_t>(c >> 8));
    }
    out->push_back(0);
    out->push_back(0);
}

// A quoted text from the opening quote at `*pos` to its closing quote; "\\" and "\"" stand for a
// backslash and a quote, any other backslash stays as it is. False when the quote never closes.
bool TakeQuoted(std::string_view line, size_t* pos, std::string* text) {
    if (!TakeLiteral(line, pos, "\"")) return false;
    text->clear();
    for (size_t at = *pos; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            *pos = at + 1;
            return true;
        }
        if (c == '\\' && at + 1 < line.size() && (line[at + 1] == '\\' || line[at + 1] == '"')) ++at;
        text->push_back(line[at]);
    }
    return false;
}

// "01,a2,ff": bytes of one or two hex digits, separated by commas with blanks allowed around them.
bool ParseHexBytes(std::string_view data, std::vector<uint8_t>* bytes) {
    data = TrimBlanks(data);
    if (data.empty()) return true;
    size_t pos = 0;
    for (;;) {
        SkipBlanks(data, &pos);
        int number = 0, digits = 0;
        for (; digits < 2 && pos < data.size() && HexDigit(data[pos]) >= 0; ++digits, ++pos)
            number = number << 4 | HexDigit(data[pos]);
        if (digits == 0) return false;
        bytes->push_back(static_cast<uint8_t>(number));
        SkipBlanks(data, &pos);
        if (pos == data.size()) return true;
        if (data[pos++] != ',') return false;
    }
}

// "name"="text", "name"=dword:1 to 8 hex digits, "name"=hex(3): or hex: and bytes; @ names the
// default value. `more` hands out the next line, for binary data continued by a backslash at a line's
// end. False for any other line, which is then skipped whole.
bool ParseValue(std::string_view line, uint32_t codePage, const std::function<bool(std::string_view*)>& more,
                RegImportValue* value) {
    size_t pos = 0;
    std::string text;
    if (TakeLiteral(line, &pos, "@")) {
        text.clear();
    } else if (!TakeQuoted(line, &pos, &text) || text.empty() || HasControl(text)) {
        return false;
    }
    SkipBlanks(line, &pos);
    if (!TakeLiteral(line, &pos, "=")) return false;
    SkipBlanks(line, &pos);
    value->name = AnsiToUtf16(text, codePage);
    if (value->name.size() > kRegNameMaxChars) return false;
    value->bytes.clear();
    if (line.substr(pos, 1) == "\"") {
        if (!TakeQuoted(line, &pos, &text) || !AtEnd(line, pos)) return false;
        value->kind = REG_IMPORT_STRING;
        PutUtf16(&value->bytes, AnsiToUtf16(text, codePage));
        return true;
    }
    if (TakeLiteral(line, &pos, "dword:")) {
        // Exactly what fits 32 bits: a ninth digit, a sign or a "0x" makes the line unreadable.
        uint32_t number = 0;
        size_t digits = 0;
        for (; pos < line.size() && HexDigit(line[pos]) >= 0; ++digits, ++pos)
            number = number << 4 | static_cast<uint32_t>(HexDigit(line[pos]));
        if (digits == 0 || digits > 8 || !AtEnd(line, pos)) return false;
        value->kind = REG_IMPORT_NUMBER;
        for (int shift = 0; shift < 32; shift += 8) value->bytes.push_back(static_cast<uint8_t>(number >> shift));
        return true;
    }
    if (TakeLiteral(line, &pos, "hex(3):") || TakeLiteral(line, &pos, "hex:")) {
        std::string data(line.substr(pos));
        std::string_view next;
        for (;;) {
            const std::string_view trimmed = TrimBlanks(data);
            if (trimmed.empty() || trimmed.back() != '\\') break;
            data.resize(static_cast<size_t>(trimmed.data() - data.data()) + trimmed.size() - 1);
            if (!more(&next) || data.size() + next.size() > kRegLineMaxBytes) return false;
            data += next;
        }
        if (!ParseHexBytes(data, &value->bytes)) return false;
        value->kind = REG_IMPORT_BINARY;
        return true;
    }
    return false;
}

// The merge rule: an existing value at least as long as the new data gets the new bytes over its
// beginning and keeps its length; a shorter or missing one stays as it was.
bool MergeInto(DevHKey key, const RegImportValue& value) {
    uint32_t type = 0, size = 0;
    if (DevRegQueryValueEx(key, value.name.c_str(), &type, nullptr, &size) != 0 || size < value.bytes.size())
        return false;
    std::vector<uint8_t> stored(size);
    if (DevRegQueryValueEx(key, value.name.c_str(), &type, stored.data(), &size) != 0 || size < value.bytes.size())
        return false;
    stored.resize(size);
    std::copy(value.bytes.begin(), value.bytes.end(), stored.begin());
    return DevRegSetValueEx(key, value.name.c_str(), value.kind, stored.data(), size) == 0;
}

bool ReadWholeDeviceFile(const std::u16string& path, std::string* text) {
    const DevHandle file = DevCreateFile(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING, 0);
    if (file == DEV_INVALID_HANDLE) return false;
    uint32_t high = 0;
    const uint32_t size = DevGetFileSize(file, &high);
    bool ok = size != 0xFFFFFFFF && high == 0 && size != 0 && size <= kRegFileMaxBytes;
    if (ok) {
        text->assign(size, '\0');
        uint32_t read = 0;
        ok = DevReadFile(file, text->data(), size, &read) && read == size;
    }
    DevCloseHandle(file);
    return ok;
}

// The first "*.reg" in `folder` (which ends with a backslash), read whole.
bool ReadFirstRegFile(const std::u16string& folder, std::string* text) {
    if (folder.size() + 5 >= DEV_MAX_PATH) return false;
    DevFindData data{};
    const DevHandle find = DevFindFirstFile((folder + u"*.reg").c_str(), &data);
    if (find == DEV_INVALID_HANDLE) return false;
    DevFindClose(find);
    return ReadWholeDeviceFile(folder + data.name, text);
}

} // namespace

std::u16string AnsiToUtf16(std::string_view text, uint32_t codePage) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) out.push_back(AnsiChar(static_cast<unsigned char>(c), codePage));
    return out;
}

uint32_t DeviceAnsiCodePage() {
    char16_t digits[8] = {};
    if (DevGetLocaleInfo(DevGetUserDefaultLCID(), 0x1004, digits, 8) <= 0) return 1252;
    uint32_t codePage = 0;
    for (const char16_t* p = digits; *p >= u'0' && *p <= u'9'; ++p) codePage = codePage * 10 + (*p - u'0');
    return codePage;
}

void ParseRegFile(std::string_view text, uint32_t codePage,
                  const std::function<void(const RegImportSection&, const RegImportValue&)>& onValue) {
    // The file is read as a C string: it ends at its first NUL.
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    size_t start = 0;
    // The next line without its line end ("\r\n", or "\n" as other editors write) and outer blanks.
    const std::function<bool(std::string_view*)> nextLine = [&](std::string_view* line) {
        if (start >= text.size()) return false;
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(start, end - start);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        start = end + 1;
        *line = TrimBlanks(raw);
        return true;
    };
    RegImportSection section;
    RegImportValue value;
    std::string_view line;
    while (nextLine(&line)) {
        if (line.empty()) continue;
        if (line.size() > kRegLineMaxBytes) {
            if (line[0] == '<' || line[0] == '[') section = RegImportSection{};
            continue;
        }
        RegImportSection header;
        switch (ParseHeader(line, codePage, &header)) {
        case Header::Valid: section = header; continue;
        case Header::Invalid: section = RegImportSection{}; continue;
        case Header::None: break;
        }
        // A continuation is only a line of hex bytes: anything else (a header above all) is read
        // as a line of its own, and the value that wanted more is skipped.
        const std::function<bool(std::string_view*)> continuation = [&](std::string_view* more) {
            const size_t at = start;
            if (!nextLine(more)) return false;
            const bool hex = std::all_of(more->begin(), more->end(), [](char c) {
                return HexDigit(c) >= 0 || c == ',' || c == '\\' || IsBlank(c);
            });
            if (!hex) start = at;
            return hex;
        };
        if (ParseValue(line, codePage, continuation, &value)) onValue(section, value);
    }
}

bool ApplyRegValue(const RegImportSection& section, const RegImportValue& value) {
    if (!section.valid) return false;
    DevHKey key = 0;
    uint32_t disposition = 0;
    if (DevRegCreateKeyEx(section.root, section.keyPath.c_str(), &key, &disposition) != 0) return false;
    bool written;
    if (!section.merge || value.kind == REG_IMPORT_NUMBER || disposition == DEV_REG_CREATED_NEW_KEY)
        written = DevRegSetValueEx(key, value.name.c_str(), value.kind, value.bytes.data(),
                                   static_cast<uint32_t>(value.bytes.size())) == 0;
    else
        written = MergeInto(key, value);
    DevRegCloseKey(key);
    return written;
}

int ImportRegText(std::string_view text, uint32_t codePage) {
    int written = 0;
    ParseRegFile(text, codePage, [&](const RegImportSection& section, const RegImportValue& value) {
        if (ApplyRegValue(section, value)) ++written;
    });
    return written;
}

bool ReadRegistryFile(std::u16string_view commandLine, std::string* text) {
    if (ReadFirstRegFile(u"\\", text)) return true;
    // The package's folder: the command line after one leading quote, up to its last backslash.
    if (!commandLine.empty() && commandLine[0] == u'"') commandLine.remove_prefix(1);
    const size_t cut = commandLine.rfind(u'\\');
    if (cut == std::u16string_view::npos) return false;
    return ReadFirstRegFile(std::u16string(commandLine.substr(0, cut + 1)), text);
}

int ImportRegistryFile(std::u16string_view commandLine) {
    std::string text;
    if (!ReadRegistryFile(commandLine, &text)) return 0;
    return ImportRegText(text, DeviceAnsiCodePage());
}

} // namespace kv
