// Registry files: REGEDIT4 and version 5 text read into operations, and keys written out as text.
#include "formats/regfile.h"

#include <kv/platform.h>

#include "formats/text.h"

#include <cstdio>

namespace kvtool {

namespace {

// One registry root with the two spellings a file may use for it. The same rows serve reading,
// where either spelling matches, and writing, where the number is turned back into a name.
struct RootName {
    uint32_t root;
    const char* shortName;
    const char* longName;
};
constexpr RootName ROOTS[] = {
    {ROOT_HKCR, "HKCR", "HKEY_CLASSES_ROOT"},
    {ROOT_HKCU, "HKCU", "HKEY_CURRENT_USER"},
    {ROOT_HKLM, "HKLM", "HKEY_LOCAL_MACHINE"},
    {ROOT_HKU, "HKU", "HKEY_USERS"},
};

// The walk is led by b, so the last check on the length is what rejects a longer a: "HKCUX"
// against "HKCU" leaves the loop at 4 with a size of 5. The bytes of b go through unsigned char so
// that a high byte is not sign-extended into another UTF-16 unit.
bool AsciiEqualsNoCase(std::u16string_view a, const char* b) {
    size_t i = 0;
    for (; b[i]; ++i) {
        if (i >= a.size()) return false;
        if (FoldCase(a[i]) != FoldCase(static_cast<char16_t>(static_cast<unsigned char>(b[i])))) return false;
    }
    return i == a.size();
}

// Copies byte for byte without decoding, so it suits ASCII such as the root names and the snprintf
// results below, not UTF-8 text.
std::u16string Widen(const char* text) {
    std::u16string out;
    for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return out;
}

// The byte order mark picks the encoding: FF FE is little-endian UTF-16, FE FF big-endian, and EF
// BB BF or no mark at all is read as UTF-8. The mark itself is dropped, since otherwise the header
// line would not compare equal. In UTF-16 an odd last byte is ignored.
std::u16string DecodeFile(std::string_view bytes) {
    auto utf16 = [&](size_t start, bool bigEndian) {
        std::u16string out;
        out.reserve((bytes.size() - start) / 2);
        for (size_t i = start; i + 1 < bytes.size(); i += 2) {
            const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
            out.push_back(static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a)));
        }
        return out;
    };
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
        return utf16(2, false);
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF)
        return utf16(2, true);
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return Utf8ToUtf16(bytes.substr(3));
    return Utf8ToUtf16(bytes);
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

// Returns a narrower view of the same characters, so the result is valid only while the caller's
// text is.
std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && (IsSpace(s.front()) || s.front() == u'\r')) s.remove_prefix(1);
    while (!s.empty() && (IsSpace(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
    return s;
}

void AppendLe16(std::vector<uint8_t>& out, char16_t c) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
}

std::string LineError(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

// A quoted text at `s[*pos]` (which is the opening quote); regedit's only escapes are \\ and \".
bool ParseQuoted(std::u16string_view s, size_t* pos, std::u16string* out, std::string* why) {
    // On success *pos moves just past the closing quote, where the caller goes on reading. On
    // failure *pos stays as it was and *out may hold the part read so far.
    out->clear();
    size_t i = *pos + 1;
    while (i < s.size()) {
        const char16_t c = s[i];
        if (c == u'"') {
            *pos = i + 1;
            return true;
        }
        if (c == u'\\') {
            // A backslash as the last character has nothing to escape, so it leaves the loop and
            // is reported as an unterminated text.
            if (i + 1 >= s.size()) break;
            const char16_t e = s[i + 1];
            // Other escapes are refused instead of being kept literally: "C:\\Temp" reads as
            // C:\Temp, while "C:\Temp" fails at \T.
            if (e != u'\\' && e != u'"') {
                *why = "bad escape \\" + Utf16ToUtf8(std::u16string(1, e)) + " in a quoted text";
                return false;
            }
            out->push_back(e);
            i += 2;
            continue;
        }
        out->push_back(c);
        ++i;
    }
    *why = "unterminated quoted text";
    return false;
}

// Reads the part after "hex:" once continuation lines are joined: "01, 2" gives the bytes 01 02.
// An empty or blank list succeeds with no bytes, which is how an empty value is written. On
// failure *bytes may hold the bytes read before the error.
bool ParseHexList(std::u16string_view s, std::vector<uint8_t>* bytes, std::string* why) {
    bytes->clear();
    std::string ascii;
    ascii.reserve(s.size());
    for (char16_t c : s) {
        // Checked before the cast to char, which would cut U+0131 down to 0x31 and let it pass as
        // the digit 1.
        if (c > 0x7F) {
            *why = "bad character in hex data";
            return false;
        }
        ascii.push_back(static_cast<char>(c));
    }
    // Each byte is one or two hex digits between commas (regedit writes two).
    size_t i = 0;
    while (i < ascii.size()) {
        while (i < ascii.size() && (ascii[i] == ' ' || ascii[i] == '\t')) ++i;
        // Reached when the whole list is blank; blanks after a comma are caught at the end of the
        // loop body.
        if (i >= ascii.size()) break;
        size_t start = i;
        while (i < ascii.size() && ascii[i] != ',') ++i;
        std::string_view item(ascii.data() + start, i - start);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        uint32_t v = 0;
        // The limit of two characters keeps v within a byte, so the later cast loses nothing. An
        // empty item, as between the commas of "01,,02", is an error and not a zero.
        if (item.empty() || item.size() > 2 || !ParseU32("0x" + std::string(item), &v)) {
            *why = "bad hex byte \"" + std::string(item) + "\"";
            return false;
        }
        // Tested before the byte is added, so a value of exactly REG_MAX_VALUE_BYTES is still
        // accepted.
        if (bytes->size() >= REG_MAX_VALUE_BYTES) {
            *why = "value data larger than " + std::to_string(REG_MAX_VALUE_BYTES) + " bytes";
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(v));
        if (i < ascii.size()) {
            ++i; // the comma
            // Looks past the comma for another item. Without this, "01," would end the loop as if
            // the list were complete, and data cut off after a comma would be taken as whole.
            size_t j = i;
            while (j < ascii.size() && (ascii[j] == ' ' || ascii[j] == '\t')) ++j;
            if (j >= ascii.size()) {
                *why = "hex data ends with a comma";
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Matches the whole name without regard to case; *root is written only on a match.
bool ParseRootName(std::u16string_view name, uint32_t* root) {
    for (const auto& r : ROOTS) {
        if (AsciiEqualsNoCase(name, r.shortName) || AsciiEqualsNoCase(name, r.longName)) {
            *root = r.root;
            return true;
        }
    }
    // An extra spelling accepted on input. It is not in ROOTS, so the name functions give HKU or
    // HKEY_USERS for this root.
    if (AsciiEqualsNoCase(name, "HKUS")) {
        *root = ROOT_HKU;
        return true;
    }
    return false;
}

const char* RootShortName(uint32_t root) {
    for (const auto& r : ROOTS)
        if (r.root == root) return r.shortName;
    return "?";
}

const char* RootLongName(uint32_t root) {
    for (const auto& r : ROOTS)
        if (r.root == root) return r.longName;
    return "?";
}

// Trailing backslashes are dropped first, so "HKLM\Software\" gives HKLM and "Software". A root
// alone succeeds with an empty path, and callers that need a subkey must test for that. *root may
// already be set when false is returned for an empty component.
bool SplitRegistryPath(std::u16string_view full, uint32_t* root, std::u16string* path) {
    while (!full.empty() && full.back() == u'\\') full.remove_suffix(1);
    const size_t slash = full.find(u'\\');
    if (!ParseRootName(full.substr(0, slash), root)) return false;
    path->clear();
    if (slash == std::u16string_view::npos) return true;
    std::u16string_view rest = full.substr(slash + 1);
    // Empty components ("a\\b") would name a different key than the one written.
    size_t start = 0;
    // For "HKLM\a\\b" the rest is a\\b: the first component is 1 long, then start and end are both
    // 2, the length is 0 and the path is refused.
    while (start <= rest.size()) {
        const size_t end = rest.find(u'\\', start);
        const size_t len = (end == std::u16string_view::npos ? rest.size() : end) - start;
        if (len == 0) return false;
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    path->assign(rest);
    return true;
}

// Splits the text into physical lines, then turns key and value lines into operations in file
// order. They collect in a local list that is handed over at the very end, so a failure leaves
// *ops empty and the reason in *error, never a partial list.
bool ParseRegFile(std::string_view bytes, std::vector<RegOp>* ops, std::string* error) {
    ops->clear();
    // The line views below point into this string, so it has to outlive them.
    const std::u16string text = DecodeFile(bytes);
    // Physical lines.
    std::vector<std::u16string_view> lines;
    {
        std::u16string_view rest(text);
        while (true) {
            const size_t nl = rest.find_first_of(u"\r\n");
            if (nl == std::u16string_view::npos) {
                lines.push_back(rest);
                break;
            }
            lines.push_back(rest.substr(0, nl));
            size_t skip = 1;
            // CR LF counts as one break; taken as two it would add an empty line after each real
            // one and spoil the line numbers in the errors. A lone CR or LF also ends a line.
            if (rest[nl] == u'\r' && nl + 1 < rest.size() && rest[nl + 1] == u'\n') skip = 2;
            rest.remove_prefix(nl + skip);
        }
    }
    std::vector<RegOp> result;
    int version = 0; // 4 or 5 once the header is seen
    // The current key carries over from its line to the value lines below it, together with root
    // and path.
    bool haveKey = false, keyDeleted = false;
    uint32_t root = 0;
    std::u16string path;
    for (size_t li = 0; li < lines.size(); ++li) {
        // Taken before continuation lines advance li, so an error in a long hex value names the
        // line where the value starts.
        const int lineNo = static_cast<int>(li) + 1;
        std::u16string_view line = Trim(lines[li]);
        if (line.empty() || line.front() == u';') continue;
        // Blank lines and ; comments may come before the header, but the first other line must
        // match one of the two headers exactly, case included.
        if (version == 0) {
            if (line == u"REGEDIT4") {
                version = 4;
            } else if (line == u"Windows Registry Editor Version 5.00") {
                version = 5;
            } else {
                *error = LineError(lineNo, "not a registry file (the first line must be REGEDIT4 or "
                                           "\"Windows Registry Editor Version 5.00\")");
                return false;
            }
            continue;
        }
        if (line.front() == u'[') {
            // This also refuses a line that is just "[", so the line has at least two characters
            // below and size() - 2 can't wrap around.
            if (line.back() != u']') {
                *error = LineError(lineNo, "key line without a closing ]");
                return false;
            }
            std::u16string_view name = line.substr(1, line.size() - 2);
            const bool remove = !name.empty() && name.front() == u'-';
            if (remove) name.remove_prefix(1);
            if (!SplitRegistryPath(name, &root, &path)) {
                *error = LineError(lineNo, "unknown root or empty name in key \"" + Utf16ToUtf8(name) + "\"");
                return false;
            }
            if (remove && path.empty()) {
                *error = LineError(lineNo, "a root key can't be deleted");
                return false;
            }
            haveKey = true;
            keyDeleted = remove;
            // A key gets its operation even when no values follow, so empty keys are kept. The
            // values come after it in the list.
            result.push_back({remove ? RegOpKind::DeleteKey : RegOpKind::CreateKey, root, path, {}, 0, {}, lineNo});
            continue;
        }
        if (line.front() != u'"' && line.front() != u'@') {
            *error = LineError(lineNo, "unrecognised line");
            return false;
        }
        // A value line; hex data may continue over lines that end with a backslash.
        std::u16string joined(line);
        // Trimming the next line removes its indent, so "hex:01,\" followed by "  02" joins to
        // "hex:01,02". A backslash on the last line of the file has nothing to join and stays in
        // the text. A complete quoted text ends in a quote, so its own backslashes don't trigger
        // this.
        while (!joined.empty() && joined.back() == u'\\' && li + 1 < lines.size()) {
            joined.pop_back();
            ++li;
            joined += Trim(lines[li]);
        }
        if (!haveKey) {
            *error = LineError(lineNo, "value before any key");
            return false;
        }
        if (keyDeleted) {
            *error = LineError(lineNo, "value under a deleted key");
            return false;
        }
        std::u16string_view s(joined);
        RegOp op{RegOpKind::SetValue, root, path, {}, 0, {}, lineNo};
        size_t pos = 0;
        std::string why;
        // For @ the name stays empty, which stands for the key's default value; WriteRegText turns
        // an empty name back into @.
        if (s.front() == u'@') {
            pos = 1;
        } else if (!ParseQuoted(s, &pos, &op.name, &why)) {
            *error = LineError(lineNo, why);
            return false;
        }
        while (pos < s.size() && IsSpace(s[pos])) ++pos;
        if (pos >= s.size() || s[pos] != u'=') {
            *error = LineError(lineNo, "expected = after the value name");
            return false;
        }
        ++pos;
        while (pos < s.size() && IsSpace(s[pos])) ++pos;
        std::u16string_view data = s.substr(pos);
        // Only a bare - deletes the value; "-" in quotes is a text.
        if (data == u"-") {
            op.kind = RegOpKind::DeleteValue;
        } else if (!data.empty() && data.front() == u'"') {
            std::u16string value;
            size_t end = 0;
            if (!ParseQuoted(data, &end, &value, &why)) {
                *error = LineError(lineNo, why);
                return false;
            }
            if (!Trim(data.substr(end)).empty()) {
                *error = LineError(lineNo, "text after the closing quote");
                return false;
            }
            // Two bytes for each UTF-16 unit and two for the terminating NUL: "AB" needs 6 bytes.
            if (value.size() * 2 + 2 > REG_MAX_VALUE_BYTES) {
                *error = LineError(lineNo, "value data too large");
                return false;
            }
            op.type = 1;
            for (char16_t c : value) AppendLe16(op.data, c);
            AppendLe16(op.data, 0);
        } else if (data.size() >= 6 && AsciiEqualsNoCase(data.substr(0, 6), "dword:")) {
            std::u16string_view digits = data.substr(6);
            uint32_t v = 0;
            std::string ascii;
            // A character outside ASCII becomes ?, so that narrowing can't turn it into a valid
            // digit.
            for (char16_t c : digits) ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
            // At most eight digits, so the number fits 32 bits. Fewer are accepted: dword:10 is
            // 0x10, stored low byte first as 10 00 00 00.
            if (digits.empty() || digits.size() > 8 || !ParseU32("0x" + ascii, &v)) {
                *error = LineError(lineNo, "bad dword \"" + Utf16ToUtf8(digits) + "\"");
                return false;
            }
            op.type = 4;
            for (int k = 0; k < 4; ++k) op.data.push_back(static_cast<uint8_t>(v >> (8 * k)));
        } else if (data.size() >= 3 && AsciiEqualsNoCase(data.substr(0, 3), "hex")) {
            std::u16string_view rest = data.substr(3);
            op.type = 3;
            // The type in brackets is hexadecimal: hex(7) is type 7 and hex(b) is type 11. Plain
            // hex keeps type 3.
            if (!rest.empty() && rest.front() == u'(') {
                const size_t close = rest.find(u')');
                std::string ascii;
                if (close != std::u16string_view::npos)
                    for (char16_t c : rest.substr(1, close - 1)) ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
                if (close == std::u16string_view::npos || ascii.empty() || ascii.size() > 8 ||
                    !ParseU32("0x" + ascii, &op.type)) {
                    *error = LineError(lineNo, "bad hex(type)");
                    return false;
                }
                rest.remove_prefix(close + 1);
            }
            if (rest.empty() || rest.front() != u':') {
                *error = LineError(lineNo, "expected : after hex");
                return false;
            }
            if (!ParseHexList(rest.substr(1), &op.data, &why)) {
                *error = LineError(lineNo, why);
                return false;
            }
            // REGEDIT4 writes the text types as bytes of the ANSI code page; the device keeps UTF-16.
            if (version == 4 && (op.type == 1 || op.type == 2 || op.type == 7)) {
                std::vector<uint8_t> wide;
                for (uint8_t b : op.data) AppendLe16(wide, b);
                // ParseHexList checked the bytes as written, but widening doubles them (41 00
                // becomes 41 00 00 00), so the limit is tested again.
                if (wide.size() > REG_MAX_VALUE_BYTES) {
                    *error = LineError(lineNo, "value data too large");
                    return false;
                }
                op.data.swap(wide);
            }
        } else {
            *error = LineError(lineNo, "unrecognised value data");
            return false;
        }
        result.push_back(std::move(op));
    }
    if (version == 0) {
        *error = "not a registry file (empty)";
        return false;
    }
    ops->swap(result);
    return true;
}

namespace {

// True when the data is a text the quoted form carries exactly: even length, one terminating NUL,
// no other NUL or control character, no unpaired surrogate.
bool IsPlainText(const std::vector<uint8_t>& data) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    const size_t n = data.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
        // The last unit decides: it must be the NUL. An earlier NUL fails the control character
        // test below.
        if (i + 1 == n) return c == 0;
        if (c < 0x20) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The low half must come before the terminator. With D83D DE00 0000, n is 3 and the
            // pair passes; with D83D 0000, n is 2 and the text is refused.
            if (i + 2 >= n) return false;
            const char16_t d = static_cast<char16_t>(data[2 * i + 2] | data[2 * i + 3] << 8);
            if (d < 0xDC00 || d > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return false;
}

// Names with line breaks or other controls can't be written on one line of a .reg file.
bool LineSafe(std::u16string_view name) {
    for (char16_t c : name)
        if (c < 0x20) return false;
    return true;
}

// The inverse of ParseQuoted: it escapes the same two characters that ParseQuoted accepts after a
// backslash. Control characters pass through, so callers check with LineSafe or IsPlainText first.
std::u16string RegQuote(std::u16string_view text) {
    std::u16string out = u"\"";
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    out.push_back(u'"');
    return out;
}

void AppendHex(std::u16string& out, const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    size_t column = 0;
    {
        // Counts from the start of the current line, so the value name and the "hex:" already
        // written take up part of the width.
        const size_t lineStart = out.rfind(u'\n');
        column = out.size() - (lineStart == std::u16string::npos ? 0 : lineStart + 1);
    }
    for (size_t i = 0; i < data.size(); ++i) {
        out.push_back(static_cast<char16_t>(digits[data[i] >> 4]));
        out.push_back(static_cast<char16_t>(digits[data[i] & 15]));
        column += 2;
        if (i + 1 < data.size()) {
            out.push_back(u',');
            ++column;
            // Breaks come just after a comma with more bytes to follow, which is the form
            // ParseRegFile joins again. A continuation line starts at column 2 and a byte with its
            // comma takes 3, so after 25 bytes the column is 77 and the line wraps.
            if (column > 75) {
                out += u"\\\r\n  ";
                column = 2;
            }
        }
    }
}

} // namespace

// Returns text without a byte order mark; EncodeUtf16Le or EncodeUtf8 makes the file's bytes.
// Names that don't fit on one line are left out and counted in *skipped, which may be null.
std::u16string WriteRegText(const std::vector<RegFileKey>& keys, size_t* skipped) {
    std::u16string out = u"Windows Registry Editor Version 5.00\r\n";
    size_t left = 0;
    for (const auto& key : keys) {
        if (!LineSafe(key.path)) {
            // The values go with their key, as they would otherwise land under the key before it.
            // A key with 3 values counts as 4.
            left += 1 + key.values.size();
            continue;
        }
        out += u"\r\n[";
        out += Widen(RootLongName(key.root));
        if (!key.path.empty()) {
            out += u'\\';
            out += key.path;
        }
        out += u"]\r\n";
        for (const auto& v : key.values) {
            if (!LineSafe(v.name)) {
                ++left;
                continue;
            }
            out += v.name.empty() ? std::u16string(u"@") : RegQuote(v.name);
            out += u'=';
            // A text the quoted form can't carry exactly goes out as hex(1) instead, so data such
            // as 41 00 without a NUL reads back with the same bytes.
            if (v.type == 1 && IsPlainText(v.data)) {
                std::u16string text;
                // Stops before the last unit, because ParseRegFile adds the NUL again.
                for (size_t i = 0; i + 2 < v.data.size(); i += 2)
                    text.push_back(static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8));
                out += RegQuote(text);
            } else if (v.type == 4 && v.data.size() == 4) {
                char buf[16];
                // The top byte is cast before its shift, since shifting a value of 0x80 or more by
                // 24 as an int would reach the sign bit.
                std::snprintf(buf, sizeof buf, "dword:%08x",
                              static_cast<unsigned>(v.data[0] | v.data[1] << 8 | v.data[2] << 16) |
                                  static_cast<unsigned>(v.data[3]) << 24);
                out += Widen(buf);
            } else {
                if (v.type == 3) {
                    out += u"hex:";
                } else {
                    char buf[24];
                    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
                    out += Widen(buf);
                }
                AppendHex(out, v.data);
            }
            out += u"\r\n";
        }
    }
    if (skipped) *skipped = left;
    return out;
}

// Starts with the mark FF FE, by which DecodeFile recognises little-endian UTF-16.
std::string EncodeUtf16Le(std::u16string_view text) {
    std::string out = "\xFF\xFE";
    out.reserve(2 + text.size() * 2);
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::string EncodeUtf8(std::u16string_view text) { return Utf16ToUtf8(text); }

// Returns null for a type without a name here, so the result must be tested before it is used as
// text; FormatRegValue prints such a type by number.
const char* RegTypeName(uint32_t type) {
    switch (type) {
    case kv::DEV_REG_NONE: return "none";
    case kv::DEV_REG_SZ: return "sz";
    case kv::DEV_REG_EXPAND_SZ: return "expand_sz";
    case kv::DEV_REG_BINARY: return "binary";
    case kv::DEV_REG_DWORD: return "dword";
    case kv::DEV_REG_MULTI_SZ: return "multi_sz";
    default: return nullptr;
    }
}

static std::u16string Units(const std::vector<uint8_t>& data) {
    std::u16string units;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    return units;
}

// Uses a readable form only when the data has exactly the shape of its type and falls back to hex
// otherwise, so missing terminators, embedded NULs and odd lengths stay visible.
std::string FormatRegValue(uint32_t type, const std::vector<uint8_t>& data) {
    const char* name = RegTypeName(type);
    std::string out = name ? name : "type(" + std::to_string(type) + ")";
    out += ' ';
    // Also false for empty data, which makes the calls to back() below valid.
    const bool even = data.size() % 2 == 0 && !data.empty();
    if ((type == kv::DEV_REG_SZ || type == kv::DEV_REG_EXPAND_SZ) && even) {
        const std::u16string u = Units(data);
        // The first NUL must be the last unit; a text with a NUL inside it or none at the end is
        // shown as hex.
        if (u.back() == 0 && u.find(char16_t(0)) == u.size() - 1) return out + Quote(u.substr(0, u.size() - 1));
    }
    if (type == kv::DEV_REG_MULTI_SZ && even) {
        std::u16string u = Units(data);
        // A list ends with one NUL for its last text and one for the list. For a, NUL, b, NUL, NUL
        // both are removed and the rest splits into a and b. A single NUL is the empty list and
        // prints as [].
        bool ok = u.back() == 0;
        std::vector<std::u16string> parts;
        if (ok) {
            u.pop_back();
            if (!u.empty()) {
                ok = u.back() == 0;
                if (ok) u.pop_back();
                size_t start = 0;
                while (ok) {
                    const size_t end = u.find(char16_t(0), start);
                    parts.push_back(u.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
                    // An empty text inside the list sends the value to hex. Two NULs alone end up
                    // here too, as their one part is empty.
                    if (parts.back().empty()) ok = false;
                    if (end == std::u16string::npos) break;
                    start = end + 1;
                }
            }
        }
        if (ok) {
            out += '[';
            for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + Quote(parts[i]);
            return out + ']';
        }
    }
    if (type == kv::DEV_REG_DWORD && data.size() == 4) {
        return out + Hex32(static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16) |
                           static_cast<uint32_t>(data[3]) << 24);
    }
    return out + "hex:" + Hex(data.data(), data.size());
}

} // namespace kvtool
