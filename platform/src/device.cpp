// Attaching to a device image, device.ini, the trace, handles and the last error.
#include "core.h"
#include "paths.h"
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kv {

namespace core {

// Ties a program to a device image, a host folder holding device.ini, the store and the emulated
// file trees, and keeps the single Device and the handle table that go with it. DevAttach builds a
// Device aside, loads its configuration, opens the store, and only then makes it the current one.
// From then on Ready refreshes the store and reloads device.ini when the store's change counter
// has moved, while SaveConfig rewrites the file and moves that counter for other processes. Public
// entry points that touch this state take the recursive lock and may call one another while
// holding it; the core functions leave locking to their callers.
std::recursive_mutex& Mutex() {
    static std::recursive_mutex m;
    return m;
}

namespace {
// A program that ends by exiting says so to whoever started it (a killed one never can).
[[maybe_unused]] const bool kNotesItsEnd = std::atexit(host::NoteNormalEnd) == 0;
} // namespace

namespace {
// A function-local static is built on first use, so code running during static initialization can
// ask for the device too. Replacing or resetting the pointer destroys the Device along with its
// store.
std::unique_ptr<Device>& DevPtr() {
    static std::unique_ptr<Device> d;
    return d;
}
// One value per thread: a failure on another thread can't replace the code a caller is about to
// read, even though the platform lock has been released by then.
thread_local uint32_t t_lastError = 0;
} // namespace

Device* Dev() { return DevPtr().get(); }

// The constant false lets callers write `return Fail(code)` or `ok || Fail(code)`. Nothing here
// resets the code on success, so it means something only after a call has failed.
bool Fail(uint32_t code) {
    t_lastError = code;
    return false;
}

// An empty first part gives the second unchanged, and a first part that ends in a separator gets
// no other: "/" and "fs" make "/fs", not "//fs".
std::string HostJoin(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    char sep = host::Separator();
    if (a.back() == sep || a.back() == '/') return a + b;
    return a + sep + b;
}

// ---------------------------------------------------------------------------------------------
// device.ini

namespace {
// The '\r' matters for files with CRLF line ends, since getline strips only the '\n'. A string of
// nothing but blanks comes back empty.
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}
// Changes ASCII letters only, whatever the C locale, so the bytes of UTF-8 text pass through
// untouched.
std::string Lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
// Reads decimal, or hex after "0x": "0x0409" gives 1033, while "010" is ten, not octal. The whole
// string must be used up, so "12a" fails, and so does a value above max. On failure *v keeps its
// old value.
bool ParseU64(const std::string& s, uint64_t* v, uint64_t max) {
    if (s.empty()) return false;
    // strtoull sets errno on overflow but never clears it, so an older error would otherwise look
    // like a bad number.
    errno = 0;
    char* end = nullptr;
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // strtoull accepts a minus sign and wraps the result, so "-1" would come out as the largest
    // 64-bit value.
    if (s[0] == '-' || s[0] == '+') return false;
    unsigned long long x = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
    if (errno || !end || *end || x > max) return false;
    *v = x;
    return true;
}
// The signed counterpart, for values such as a time zone bias of -180. It is decimal only: "0x10"
// stops at the 'x' and is refused.
bool ParseI64(const std::string& s, int64_t* v) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(s.c_str(), &end, 10);
    if (errno || !end || *end) return false;
    *v = x;
    return true;
}
bool ParseBool(const std::string& s, bool* v) {
    std::string l = Lower(s);
    if (l == "yes" || l == "true" || l == "1" || l == "on") *v = true;
    else if (l == "no" || l == "false" || l == "0" || l == "off") *v = false;
    else return false;
    return true;
}
// Items are separated by blanks, and commas at the end of an item are dropped: "437, 866" and "437
// 866" give the same list. "437,866" is one word and fails at the comma. An empty value gives an
// empty list. A failure can leave *out partly filled, which is harmless to ParseDeviceIni because
// it drops its whole working copy.
bool ParseList(const std::string& s, std::vector<uint32_t>* out) {
    out->clear();
    std::string item;
    std::istringstream in(s);
    std::string word;
    while (in >> word) {
        while (!word.empty() && word.back() == ',') word.pop_back();
        if (word.empty()) continue;
        uint64_t v = 0;
        if (!ParseU64(word, &v, 0xFFFFFFFF)) return false;
        out->push_back(static_cast<uint32_t>(v));
    }
    return true;
}
// %n stores how many characters were read and isn't counted in sscanf's result, hence 6 and not 7.
// Comparing it with the length refuses trailing text: "2004-05-06 07:08:09" has 19 characters and
// passes, while the same with an 'x' after it reads 19 of 20 and fails.
bool ParseDateTime(const std::string& s, uint64_t* ft) {
    util::Civil c{};
    int n = 0;
    if (std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d%n", &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second,
                    &n) != 6 ||
        static_cast<size_t>(n) != s.size())
        return false;
    return util::CivilToFileTime(c, ft);
}
std::string FormatDateTime(uint64_t ft) {
    util::Civil c{};
    util::FileTimeToCivil(ft, &c);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return buf;
}
// Pads to at least four digits, so 0x419 is written as 0x0419. ParseU64 reads the prefix back as
// hex.
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}
} // namespace

// Works on a fresh DeviceConfig and moves it into *cfg only at the very end, so a malformed file
// leaves the caller's settings as they were. Keys that the file omits get the defaults of
// DeviceConfig, not the values *cfg had before. When a key is repeated within a section, the later
// one wins.
bool ParseDeviceIni(const std::string& text, DeviceConfig* cfg, std::string* error) {
    DeviceConfig c;
    // The default configuration has one card, which must not be added to those the file lists. A
    // file with no [card] section therefore describes a device without cards.
    c.cards.clear();
    std::string section;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    // False from a [card] header until its name key has been read. It starts true because no card
    // is open yet, and it is tested at the next section header and again at the end of the text.
    bool cardHasName = true;
    auto fail = [&](const std::string& why) {
        *error = "device.ini line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return fail("a section header must end with ']'");
            if (!cardHasName) return fail("the card section before this line has no name");
            section = Lower(Trim(line.substr(1, line.size() - 2)));
            if (section == "card") {
                // Each [card] header starts another card, and the keys below it apply to the last
                // one in the list. Other sections may appear more than once and simply go on
                // setting the same fields.
                c.cards.push_back(Card{});
                cardHasName = false;
            } else if (section != "device" && section != "clock" && section != "power" && section != "memory" &&
                       section != "display") {
                return fail("unknown section [" + section + "]");
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected 'key = value'");
        std::string key = Lower(Trim(line.substr(0, eq)));
        std::string value = Trim(line.substr(eq + 1));
        // A comment after a value needs a blank before the semicolon: "240 ; portrait" gives
        // "240", while "a;b" stays whole.
        size_t comment = value.find(" ;");
        if (comment != std::string::npos) value = Trim(value.substr(0, comment));
        uint64_t u = 0;
        int64_t i = 0;
        bool b = false;
        auto bad = [&]() { return fail("bad value for " + key + ": '" + value + "'"); };
        if (section.empty()) return fail("a key outside any section");
        if (section == "device") {
            if (key == "processor") {
                if (!ParseU64(value, &u, 0xFFFFFFFF)) return bad();
                c.processor = static_cast<uint32_t>(u);
            } else if (key == "os_version") {
                unsigned ma = 0, mi = 0, bu = 0;
                int n = 0;
                // Two parts are required and a third is optional. For "4.20.5" the first scan
                // stops at n = 4, and the second reads ".5" with n2 = 2, which makes the full 6
                // characters. "4.20" ends after the first scan and leaves the build at 0.
                int got = std::sscanf(value.c_str(), "%u.%u%n", &ma, &mi, &n);
                if (got != 2) return bad();
                if (static_cast<size_t>(n) < value.size()) {
                    int n2 = 0;
                    if (std::sscanf(value.c_str() + n, ".%u%n", &bu, &n2) != 1 ||
                        static_cast<size_t>(n + n2) != value.size())
                        return bad();
                }
                c.osMajor = ma;
                c.osMinor = mi;
                c.osBuild = bu;
            } else if (key == "locale") {
                if (!ParseU64(value, &u, 0xFFFF)) return bad();
                c.lcid = static_cast<uint32_t>(u);
            } else if (key == "locales") {
                if (!ParseList(value, &c.locales)) return bad();
            } else if (key == "code_pages") {
                if (!ParseList(value, &c.codePages)) return bad();
            } else {
                return fail("unknown key " + key + " in [device]");
            }
        } else if (section == "clock") {
            if (key == "mode") {
                std::string l = Lower(value);
                if (l == "host") c.clockMode = DevClockMode::Host;
                else if (l == "offset") c.clockMode = DevClockMode::Offset;
                else if (l == "fixed") c.clockMode = DevClockMode::Fixed;
                else return bad();
            } else if (key == "offset_seconds") {
                if (!ParseI64(value, &i)) return bad();
                c.clockOffsetSeconds = i;
            } else if (key == "fixed") {
                if (!ParseDateTime(value, &c.clockFixedLocal)) return bad();
            } else if (key == "time_zone_bias") {
                // The bias is in minutes and may be at most one day either way, -1440 to 1440, so
                // the cast to 32 bits can't lose anything.
                if (!ParseI64(value, &i) || i < -24 * 60 || i > 24 * 60) return bad();
                c.timeZoneBias = static_cast<int32_t>(i);
            } else if (key == "time_zone_name") {
                c.timeZoneName = value;
            } else {
                return fail("unknown key " + key + " in [clock]");
            }
        } else if (section == "power") {
            if (key == "ac") {
                std::string l = Lower(value);
                if (l == "online" || l == "on") c.acLine = DEV_AC_ONLINE;
                else if (l == "offline" || l == "off") c.acLine = DEV_AC_OFFLINE;
                else if (l == "unknown") c.acLine = DEV_AC_UNKNOWN;
                else return bad();
            } else if (key == "battery_percent") {
                // Takes 0 to 100 and, apart from those, exactly 255; 150 fits the byte but is
                // refused.
                if (!ParseU64(value, &u, 255) || (u > 100 && u != 255)) return bad();
                c.batteryPercent = static_cast<uint8_t>(u);
            } else if (key == "battery_flag") {
                if (!ParseU64(value, &u, 255)) return bad();
                c.batteryFlag = static_cast<uint8_t>(u);
            } else {
                return fail("unknown key " + key + " in [power]");
            }
        } else if (section == "memory") {
            bool isAuto = Lower(value) == "auto";
            if (key == "total_physical" || key == "available_physical" || key == "store_size") {
                if (!ParseU64(value, &u, 0xFFFFFFFF)) return bad();
                (key == "total_physical" ? c.totalPhys : key == "available_physical" ? c.availPhys : c.storeSize) =
                    static_cast<uint32_t>(u);
            } else if (key == "store_free") {
                // A negative storeFree marks "auto". Numbers from the file are unsigned, so none
                // of them can be mistaken for that mark.
                if (isAuto) c.storeFree = -1;
                else if (!ParseU64(value, &u, 0xFFFFFFFF)) return bad();
                else c.storeFree = static_cast<int64_t>(u);
            } else {
                return fail("unknown key " + key + " in [memory]");
            }
        } else if (section == "display") {
            if (key == "width" || key == "height") {
                if (!ParseU64(value, &u, DEV_DISPLAY_MAX) || u < DEV_DISPLAY_MIN) return bad();
                (key == "width" ? c.displayWidth : c.displayHeight) = static_cast<uint32_t>(u);
            } else {
                return fail("unknown key " + key + " in [display]");
            }
        } else if (section == "card") {
            Card& card = c.cards.back();
            bool isAuto = Lower(value) == "auto";
            if (key == "name") {
                // The name becomes a folder in "\" and under cards/: it must be a plain name.
                std::u16string n16 = Utf8ToUtf16(value);
                // The 64 limit counts UTF-8 bytes, not characters: a name in Cyrillic letters, two
                // bytes each, can have 32 of them. Names made only of dots are refused because "."
                // and ".." already mean something in a path.
                bool ok = !value.empty() && value.size() <= 64 && value.find_first_of("\\/:*?\"<>|") == std::string::npos &&
                          value.find_first_not_of('.') != std::string::npos && value.back() != '.' &&
                          value.back() != ' ';
                for (char16_t ch : n16)
                    if (ch < 0x20) ok = false;
                if (!ok) return bad();
                // Stops before the last entry, which is the card being named; otherwise a repeated
                // name key would clash with itself. The comparison ignores case, so "CARD" and
                // "Card" can't both become folders.
                for (size_t k = 0; k + 1 < c.cards.size(); ++k)
                    if (util::EqualNoCase(Utf8ToUtf16(c.cards[k].name), n16))
                        return fail("a second card named '" + value + "'");
                card.name = value;
                cardHasName = true;
            } else if (key == "inserted") {
                if (!ParseBool(value, &b)) return bad();
                card.inserted = b;
            } else if (key == "total_bytes" || key == "free_bytes") {
                int64_t v = -1;
                if (!isAuto) {
                    if (!ParseU64(value, &u, uint64_t{1} << 50)) return bad();
                    v = static_cast<int64_t>(u);
                }
                (key == "total_bytes" ? card.totalBytes : card.freeBytes) = v;
            } else {
                return fail("unknown key " + key + " in [card]");
            }
        }
    }
    if (!cardHasName) {
        // Moves the number past the last line read, so the message points to the end of the file,
        // where the name was still missing.
        ++lineNo;
        return fail("the last card section has no name");
    }
    *cfg = std::move(c);
    return true;
}

// Writes text that ParseDeviceIni reads back. A new setting has to be added in both places: the
// parser refuses keys it doesn't know, and a key left out here is lost at the next SaveConfig,
// which replaces the whole file. Comments added to the file by hand don't survive that either.
std::string FormatDeviceIni(const DeviceConfig& c) {
    std::ostringstream o;
    o << "; A Kestovar device image: the handheld's identity and hardware.\n";
    o << "[device]\n";
    o << "processor = " << c.processor << "\n";
    o << "os_version = " << c.osMajor << "." << c.osMinor;
    if (c.osBuild) o << "." << c.osBuild;
    o << "\n";
    o << "locale = " << Hex(c.lcid) << "\n";
    o << "locales =";
    for (auto l : c.locales) o << " " << Hex(l);
    o << "\ncode_pages =";
    for (auto cp : c.codePages) o << " " << cp;
    o << "\n\n[clock]\n";
    o << "mode = " << (c.clockMode == DevClockMode::Host ? "host" : c.clockMode == DevClockMode::Offset ? "offset" : "fixed")
      << "\n";
    o << "offset_seconds = " << c.clockOffsetSeconds << "\n";
    // Zero means that no fixed time is set, so the key is left out and reads back as zero. The
    // text holds whole seconds; any smaller part is dropped.
    if (c.clockFixedLocal) o << "fixed = " << FormatDateTime(c.clockFixedLocal) << "\n";
    o << "time_zone_bias = " << c.timeZoneBias << "\n";
    o << "time_zone_name = " << c.timeZoneName << "\n";
    o << "\n[power]\n";
    o << "ac = " << (c.acLine == DEV_AC_ONLINE ? "online" : c.acLine == DEV_AC_OFFLINE ? "offline" : "unknown") << "\n";
    o << "battery_percent = " << static_cast<unsigned>(c.batteryPercent) << "\n";
    o << "battery_flag = " << static_cast<unsigned>(c.batteryFlag) << "\n";
    o << "\n[memory]\n";
    o << "total_physical = " << c.totalPhys << "\n";
    o << "available_physical = " << c.availPhys << "\n";
    o << "store_size = " << c.storeSize << "\n";
    o << "store_free = ";
    if (c.storeFree < 0) o << "auto\n";
    else o << c.storeFree << "\n";
    o << "\n[display]\n";
    o << "width = " << c.displayWidth << "\n";
    o << "height = " << c.displayHeight << "\n";
    for (auto& card : c.cards) {
        o << "\n[card]\nname = " << card.name << "\ninserted = " << (card.inserted ? "yes" : "no") << "\n";
        o << "total_bytes = ";
        if (card.totalBytes < 0) o << "auto\n";
        else o << card.totalBytes << "\n";
        o << "free_bytes = ";
        if (card.freeBytes < 0) o << "auto\n";
        else o << card.freeBytes << "\n";
    }
    return o.str();
}

namespace {
bool ReadWholeFile(const std::string& path, std::string* out, uint32_t* err) {
    // Shared for everything: a program that changes the settings replaces the file while others read it.
    host::File f = host::Open(path, true, false, host::kShareRead | host::kShareWrite | host::kShareDelete,
                              host::Disposition::OpenExisting, err);
    if (f == host::kNoFile) return false;
    uint64_t size = 0;
    // Files of 16 MiB or more are refused before any memory is set aside for them.
    bool ok = host::Size(f, &size) && size < (16u << 20);
    if (ok) {
        out->assign(static_cast<size_t>(size), '\0');
        size_t got = 0;
        // A short read counts as a failure, so a file that shrank after its size was taken isn't
        // handed on with zero bytes at its end.
        ok = host::ReadAt(f, 0, out->data(), out->size(), &got) && got == out->size();
    }
    host::Close(f);
    return ok;
}
// Writes a temporary file beside the target and renames it over the old one, so a reader opening
// the path finds the old text or the new, not a half-written file. The process id keeps two
// writers apart: process 1234 uses "device.ini.tmp1234".
bool WriteFileAtomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp" + std::to_string(host::ProcessId());
    uint32_t err = 0;
    host::File f = host::Open(tmp, false, true, 0, host::Disposition::CreateAlways, &err);
    if (f == host::kNoFile) return false;
    bool ok = host::WriteAt(f, 0, text.data(), text.size());
    // The close has to come before the rename: the file was opened without sharing, and Windows
    // won't rename a file held open that way.
    host::Close(f);
    if (ok) ok = host::Rename(tmp, path, true, &err);
    // Reached after a failed write or a failed rename; either way the target was not replaced and
    // only the temporary file has to go.
    if (!ok) host::RemoveFile(tmp, &err);
    return ok;
}
bool LoadConfig(Device* d, std::string* error) {
    std::string text;
    uint32_t err = 0;
    std::string path = HostJoin(d->root, "device.ini");
    if (!ReadWholeFile(path, &text, &err)) {
        *error = "can't read " + path + " (error " + std::to_string(err) + ")";
        return false;
    }
    std::string why;
    if (!ParseDeviceIni(text, &d->cfg, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}
} // namespace

// Entry points call this before using the device, with the lock held. On false the last error is
// already set, so they can return at once.
bool Ready() {
    Device* d = Dev();
    if (!d) return Fail(DEV_ERROR_INVALID_HANDLE);
    if (!d->store.Refresh()) return Fail(DEV_ERROR_READ_FAULT);
    if (d->store.state.deviceChanges != d->deviceChangesSeen) {
        std::string error;
        DeviceConfig old = d->cfg;
        if (!LoadConfig(d, &error)) d->cfg = old; // keep what we had; the writer saw a good file
        // Noted even when the load failed, so a bad file isn't read again on each call, only after
        // the next recorded change.
        d->deviceChangesSeen = d->store.state.deviceChanges;
    }
    return true;
}

// Needs an attached device, as it uses Dev() without a check. The file is replaced before the
// change is recorded: a process that sees the counter move reloads at once, and in the other order
// it could read the old file and take it for the new one.
bool SaveConfig() {
    Device* d = Dev();
    if (!WriteFileAtomically(HostJoin(d->root, "device.ini"), FormatDeviceIni(d->cfg))) return Fail(DEV_ERROR_WRITE_FAULT);
    if (!d->store.BeginWrite()) return Fail(DEV_ERROR_WRITE_FAULT);
    bool ok = d->store.Append(store::EncDeviceChanged());
    d->store.EndWrite();
    // Counts this process's own change as seen; otherwise the next Ready would reload the file
    // just written.
    d->deviceChangesSeen = d->store.state.deviceChanges;
    return ok || Fail(DEV_ERROR_WRITE_FAULT);
}

// ---------------------------------------------------------------------------------------------
// Handles.

std::map<DevHandle, std::unique_ptr<Object>>& HandleTable() {
    static std::map<DevHandle, std::unique_ptr<Object>> table;
    return table;
}
DevHandle AddHandle(std::unique_ptr<Object> obj) {
    // The first handle is 0x1004, the next 0x1008. The counter isn't reset on detach, so a handle
    // kept from an earlier device doesn't match an object of the next one.
    static DevHandle next = 0x1000;
    next += 4;
    HandleTable()[next] = std::move(obj);
    return next;
}
bool RemoveHandle(DevHandle h) { return HandleTable().erase(h) != 0; }

void Trace(const std::string& line) {
    Device* d = Dev();
    if (!d) return;
    util::Civil c{};
    util::FileTimeToCivil(DeviceNowUtc(), &c);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, c.ms);
    // Only the time stamp goes through the fixed buffer, so the line itself can have any length.
    // Line breaks inside it become blanks to keep one call on one line of trace.log.
    std::string text = stamp + line;
    for (auto& ch : text)
        if (ch == '\n' || ch == '\r') ch = ' ';
    host::AppendToFile(HostJoin(d->root, "trace.log"), text + "\n");
}

} // namespace core

using namespace core;

uint32_t DevGetLastError() { return core::t_lastError; }
void DevSetLastError(uint32_t code) { core::t_lastError = code; }

// Lets go of the current device first, so after a failure no device is attached, not even the
// former one. The new Device stays local until all steps have succeeded, and an early return
// destroys it.
bool DevAttach(const std::string& hostDir, std::string* error) {
    std::lock_guard lock(Mutex());
    DevDetach();
    auto d = std::make_unique<Device>();
    d->root = host::AbsolutePath(host::NormalizeEnvPath(hostDir));
    while (d->root.size() > 1 && (d->root.back() == '/' || d->root.back() == '\\')) d->root.pop_back();
    d->fsRoot = HostJoin(d->root, "fs");
    std::string why;
    if (!LoadConfig(d.get(), &why)) {
        if (error) *error = why;
        return Fail(DEV_ERROR_BAD_FORMAT);
    }
    uint32_t err = 0;
    // The results of these calls are ignored, since the folders normally exist already.
    host::MakeDir(d->fsRoot, &err);
    host::MakeDir(HostJoin(d->root, "cards"), &err);
    for (auto& card : d->cfg.cards) host::MakeDir(HostJoin(HostJoin(d->root, "cards"), card.name), &err);
    if (!d->store.Open(HostJoin(d->root, "store"), &why)) {
        if (error) *error = why;
        return Fail(DEV_ERROR_READ_FAULT);
    }
    d->deviceChangesSeen = d->store.state.deviceChanges;
    DevPtr() = std::move(d);
    return true;
}

// KESTOVAR_DEVICE decides alone when it is set: if that image can't be attached, there is no
// search. Otherwise the folders above the program are tried, nearest first, and the first one with
// a device.ini is used. For /opt/app/bin/tool these are /opt/app/bin, /opt/app, /opt and /.
bool DevAttachFromEnvironment(const std::string& exeHostPath, std::string* error) {
    std::string dir;
    if (host::GetEnv("KESTOVAR_DEVICE", &dir)) return DevAttach(host::NormalizeEnvPath(dir), error);
    std::string exe = exeHostPath.empty() ? host::ExecutablePath() : exeHostPath;
    std::string folder = host::AbsolutePath(host::NormalizeEnvPath(exe));
    for (int depth = 0; depth < 64; ++depth) {
        size_t cut = folder.find_last_of("/\\");
        if (cut == std::string::npos) break;
        folder = folder.substr(0, cut);
        // Cutting "/opt" at its only slash leaves an empty string, which stands for the root
        // folder; joined as it is, it would give a relative "device.ini".
        std::string probe = folder.empty() ? std::string(1, host::Separator()) : folder;
        host::Stat st;
        if (host::StatPath(HostJoin(probe, "device.ini"), &st) && !st.isDir) return DevAttach(probe, error);
        // Nothing lies above the root or a bare drive such as "C:".
        if (folder.empty() || (folder.size() == 2 && folder[1] == ':')) break;
    }
    if (error) *error = "no device: KESTOVAR_DEVICE is not set and no device.ini lies above " + exe;
    return Fail(DEV_ERROR_PATH_NOT_FOUND);
}

void DevBeginBatch() {
    std::lock_guard lock(Mutex());
    if (!Dev()) return;
    // The test comes before the store enters the batch, so paths::BeginBatch runs for the
    // outermost batch only. DevEndBatch mirrors this: it leaves the store's batch first and ends
    // the one in paths once the store reports none open.
    if (!Dev()->store.InBatch()) paths::BeginBatch();
    Dev()->store.BeginBatch();
}

void DevEndBatch() {
    std::lock_guard lock(Mutex());
    if (!Dev()) return;
    Dev()->store.EndBatch();
    if (!Dev()->store.InBatch()) paths::EndBatch();
}

bool DevSyncBatch() {
    std::lock_guard lock(Mutex());
    return host::SyncOwed() || Fail(DEV_ERROR_WRITE_FAULT);
}

bool DevCheckStore(std::string* error) {
    std::lock_guard lock(Mutex());
    if (!Dev()) {
        if (error) *error = "no device is attached";
        return Fail(DEV_ERROR_INVALID_HANDLE);
    }
    auto& s = Dev()->store;
    // Refresh goes first so that the check covers the current state, and the check is skipped when
    // it fails. Both failures are reported through the store's Damage text.
    if (s.Refresh() && s.state.CheckAll()) return true;
    if (error) *error = s.Damage();
    return Fail(DEV_ERROR_READ_FAULT);
}

// The order matters: handle objects are destroyed while the device still exists, so their
// destructors can still reach it, and the Device with its store goes last.
void DevDetach() {
    std::lock_guard lock(Mutex());
    HandleTable().clear();
    DropStaleRegistryHandles();
    DevPtr().reset();
}

bool DevIsAttached() {
    std::lock_guard lock(Mutex());
    return Dev() != nullptr;
}

// The reference points into the Device and holds only until the next detach or attach; copy the
// string to keep it longer. With no device it refers to a lasting empty string.
const std::string& DevHostRoot() {
    static const std::string none;
    std::lock_guard lock(Mutex());
    return Dev() ? Dev()->root : none;
}

const char* DevHostCalls() { return host::StartBackend().name; }

// Turns the program's host path into a device path by finding the emulated tree it lies in. With
// the image at /img, /img/fs/Windows/a.exe becomes \Windows\a.exe, and /img/cards/Storage
// Card/a.exe becomes \Storage Card\a.exe. Cards that aren't inserted are passed over, and
// *devicePath is left alone on failure.
bool DevGetModuleFileName(std::u16string* devicePath) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    const std::u16string exe = Utf8ToUtf16(host::AbsolutePath(host::ExecutablePath()));
    // Compares without case but cuts the rest from the original path, so its spelling is kept. A
    // separator must follow the folder: otherwise "/img/fs2/a.exe" would pass as lying under
    // "/img/fs".
    const auto under = [&](const std::string& folder, std::u16string* rest) {
        const std::u16string prefix = util::UpperCopy(Utf8ToUtf16(folder));
        if (exe.size() <= prefix.size() + 1 || util::UpperCopy(exe.substr(0, prefix.size())) != prefix) return false;
        if (exe[prefix.size()] != u'/' && exe[prefix.size()] != u'\\') return false;
        *rest = exe.substr(prefix.size());
        for (auto& c : *rest)
            if (c == u'/') c = u'\\';
        return true;
    };
    std::u16string rest;
    if (under(Dev()->fsRoot, &rest)) {
        *devicePath = rest;
        return true;
    }
    for (const auto& card : Dev()->cfg.cards) {
        if (card.inserted && under(HostJoin(HostJoin(Dev()->root, "cards"), card.name), &rest)) {
            std::u16string path(1, u'\\');
            path.append(Utf8ToUtf16(card.name)).append(rest);
            *devicePath = path;
            return true;
        }
    }
    return Fail(DEV_ERROR_FILE_NOT_FOUND);
}

// Gives processes attached to the same image the same name and sets those of other images apart:
// "Lock" becomes "Lock-" and eight hex digits. With no device the name comes back bare, so a name
// made before attaching won't match one made after. A null name counts as empty.
std::u16string DevQualifiedName(const char16_t* name) {
    std::lock_guard lock(Mutex());
    std::u16string out = name ? name : u"";
    if (!Dev()) return out;
    // FNV-1a over the image folder, compared without case (hosts that ignore case name it many ways).
    std::u16string root = util::UpperCopy(Utf8ToUtf16(Dev()->root));
    uint32_t h = 2166136261u;
    // Mixes in a whole UTF-16 unit per step, with the product wrapping at 32 bits. Programs that
    // share names must compute this identically, so any change to it keeps old and new builds from
    // meeting.
    for (char16_t c : root) {
        h ^= c;
        h *= 16777619u;
    }
    char tag[16];
    std::snprintf(tag, sizeof tag, "-%08x", h);
    return out + Utf8ToUtf16(tag);
}

void DevTrace(const std::string& line) {
    std::lock_guard lock(Mutex());
    Trace(line);
}

bool DevCreateImage(const std::string& hostDir, std::string* error) {
    std::lock_guard lock(Mutex());
    std::string root = host::AbsolutePath(host::NormalizeEnvPath(hostDir));
    uint32_t err = 0;
    // The folders above it too, as `mkdir -p` would: "devices/default" in a fresh checkout.
    for (size_t cut = root.find_first_of("/\\", 1); cut != std::string::npos; cut = root.find_first_of("/\\", cut + 1))
        host::MakeDir(root.substr(0, cut), &err);
    host::MakeDir(root, &err);
    host::Stat st;
    if (!host::StatPath(root, &st) || !st.isDir) {
        if (error) *error = "can't create the folder " + root;
        return Fail(DEV_ERROR_PATH_NOT_FOUND);
    }
    // An existing device.ini ends the call before anything is written, so an image's settings
    // can't be replaced by the defaults. The device attached before stays attached, as it does on
    // the other failures up to DevAttach.
    if (host::StatPath(HostJoin(root, "device.ini"), &st)) {
        if (error) *error = root + " already holds a device image";
        return Fail(DEV_ERROR_ALREADY_EXISTS);
    }
    DeviceConfig cfg;
    if (!WriteFileAtomically(HostJoin(root, "device.ini"), FormatDeviceIni(cfg))) {
        if (error) *error = "can't write " + HostJoin(root, "device.ini");
        return Fail(DEV_ERROR_WRITE_FAULT);
    }
    for (const char* sub : {"fs", "store", "cards"}) host::MakeDir(HostJoin(root, sub), &err);
    host::MakeDir(HostJoin(HostJoin(root, "fs"), "Windows"), &err);
    // Success leaves the new image attached in place of any earlier one. DevAttach reads back the
    // file just written and makes the folder for its default card.
    return DevAttach(root, error);
}

} // namespace kv
