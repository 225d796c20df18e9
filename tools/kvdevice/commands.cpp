// kvdevice's commands: argument parsing and one function per command, over the platform.
#include "storage/settings.h"
#include "tools/kvdevice/devaccess.h"
#include "tools/kvdevice/devicetool.h"
#include "tools/kvdevice/regfile.h"
#include "tools/kvdevice/storage_check.h"
#include "tools/kvdevice/text.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

using namespace kv;

namespace kvtool {

const char* DeviceToolUsage() {
    return R"(usage: kvdevice [--device DIR] COMMAND [ARGS...]

The device is --device DIR, else $KESTOVAR_DEVICE, else the nearest folder with a device.ini above
this program. Device paths use backslashes ('/' is accepted too); registry paths start with a root
(HKCR HKCU HKLM HKU or the HKEY_ names). Times are device local time, "YYYY-MM-DD HH:MM:SS".

Images
  create DIR [--template pocketpc|empty] [--files N] [--registry N] [--records N] [--seed S]
              [--store-size BYTES]
  dump [--oids] [--no-data] [--no-cards]     the whole device as canonical text
  info                                       identity, clock, power, memory, cards
Files
  ls [PATH]   cat PATH   put HOSTFILE DEVICEPATH   get DEVICEPATH HOSTFILE|-
  rm [-r] PATH   mkdir PATH   attrib PATH [+|-r h s a rom module]...   touch PATH TIME
Registry
  reg query [ROOT\PATH] [-s]
  reg set ROOT\PATH NAME sz|expand_sz|multi_sz|dword|binary DATA... [--sep C]
  reg delete ROOT\PATH [NAME]
  reg export FILE|- [ROOT\PATH] [--utf8]     reg import FILE
Databases
  db list   db show NAME   db create NAME TYPE [--sort PROPID[:FLAGS]]...
  db put NAME [RECORD_OID] PROPID:TYPE=VALUE...   (PROPID:TYPE alone removes the property)
  db delete NAME [RECORD_OID]
Notifications and events
  notify list   notify clear HANDLE
  notify set time "YYYY-MM-DD HH:MM:SS" APP [ARGS...] [--handle H]
  notify set event time|tz|acpower-off|wakeup|device-change|CODE APP [ARGS...] [--handle H]
  event time|tz|acpower-off|wakeup|device-change|CODE
  due                                        fire the time notifications whose start has come
  serve [--for SECONDS]                      switch the device on and run it: its shell, the
                                             cards' arrival, notifications as the clock reaches them
Hardware
  power [--ac on|off] [--battery PCT] [--flag N]
  card insert|eject NAME
  clock [host | offset SECONDS | set "YYYY-MM-DD HH:MM:SS" | tz BIAS_MINUTES]
  memory [--available BYTES] [--store-free BYTES]
  display [WIDTHxHEIGHT]                     the screen's size (240x320; the next start takes it)
Screen
  screenshot FILE.png                        the device's screen as it is now
  windows                                    its top-level windows: visibility, place, class, caption
  off                                        close the device's programs and its shell
Programs
  run [--no-wait] DEVICEPATH [ARGS...]       exit code of the program (137: killed; switches on)
  trace                                      the device's trace.log
Kestovar
  install PACKAGE [--to main|CARD] [--reg FILE] [--interactive]
                                             Kestovar through the device's installer (PACKAGE: the .cab
                                             or its folder, e.g. build/win32/package; default: first card)
  uninstall ["PROVIDER NAME"] [--interactive]  removes it again (default "Norvane Kestovar")
  sessions [STORAGE]                         the sessions of a storage (default: Kestovar's own)
  verify [STORAGE]                           check every stored object against the journal
See docs/DEVICE.md.
)";
}

namespace {

// Thrown only inside this file, for usage errors found deep in a command; RunDeviceTool catches it.
struct UsageError {
    std::string message;
};
struct Failure {
    std::string message;
};

[[noreturn]] void Usage(const std::string& message) { throw UsageError{message}; }
[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

bool LooksLikeNumber(const std::string& s) {
    return s.size() > 1 && s[0] == '-' && (std::isdigit(static_cast<unsigned char>(s[1])) != 0);
}

struct Args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;

    bool Has(const std::string& name) const {
        return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
    }
    const std::string* Get(const std::string& name) const {
        const std::string* found = nullptr;
        for (const auto& o : options)
            if (o.first == name) found = &o.second;
        return found;
    }
    std::vector<std::string> All(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& o : options)
            if (o.first == name) out.push_back(o.second);
        return out;
    }
};

// Options may stand anywhere; "--" ends them. `valued` options take the next word (or "=value").
Args ParseArgs(const std::vector<std::string>& in, size_t start, std::initializer_list<const char*> valued,
               std::initializer_list<const char*> flags) {
    Args args;
    bool options = true;
    for (size_t i = start; i < in.size(); ++i) {
        const std::string& a = in[i];
        if (options && a == "--") {
            options = false;
            continue;
        }
        if (!options || a.size() < 2 || a[0] != '-' || LooksLikeNumber(a)) {
            args.positional.push_back(a);
            continue;
        }
        std::string name = a, value;
        const size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        const bool isValued = std::any_of(valued.begin(), valued.end(), [&](const char* v) { return name == v; });
        const bool isFlag = std::any_of(flags.begin(), flags.end(), [&](const char* v) { return name == v; });
        if (isValued) {
            if (eq == std::string::npos) {
                if (i + 1 >= in.size()) Usage(name + " needs a value");
                value = in[++i];
            }
        } else if (isFlag) {
            if (eq != std::string::npos) Usage(name + " takes no value");
        } else {
            Usage("unknown option " + name);
        }
        args.options.emplace_back(name, value);
    }
    return args;
}

void ExpectCount(const Args& args, size_t minimum, size_t maximum, const char* usage) {
    if (args.positional.size() < minimum || args.positional.size() > maximum) Usage(std::string("usage: ") + usage);
}

uint32_t U32Arg(const std::string& text, const char* what) {
    uint32_t v = 0;
    if (!ParseU32(text, &v)) Usage(std::string("bad ") + what + ": " + text);
    return v;
}

std::filesystem::path HostPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string ReadHostFile(const std::string& name) {
    std::ifstream in(HostPath(name), std::ios::binary);
    if (!in) Fail("can't open " + name);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) Fail("can't read " + name);
    return bytes.str();
}

void WriteHostFile(const std::string& name, const std::string& bytes, std::ostream& out) {
    if (name == "-") {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    std::ofstream file(HostPath(name), std::ios::binary | std::ios::trunc);
    if (!file) Fail("can't create " + name);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) Fail("can't write " + name);
}

std::string Narrow(std::u16string_view text) { return Utf16ToUtf8(text); }

std::u16string FindName(const DevFindData& d) {
    size_t n = 0;
    while (n < DEV_MAX_PATH && d.name[n]) ++n;
    return std::u16string(d.name, n);
}

// Device local time <-> FILETIME (UTC).
uint64_t LocalTextToUtc(const std::string& text) {
    CivilTime civil{};
    uint64_t local = 0, utc = 0;
    if (!ParseCivil(text, &civil) || !CivilToFileTime(civil, &local)) Usage("bad time \"" + text + "\" (YYYY-MM-DD HH:MM:SS)");
    if (!DevLocalFileTimeToFileTime(local, &utc)) Fail("can't convert the time: " + ErrorText(DevGetLastError()));
    return utc;
}

std::string UtcToLocalText(uint64_t utc) {
    uint64_t local = 0;
    if (!DevFileTimeToLocalFileTime(utc, &local)) local = utc;
    return FormatFileTime(local, false);
}

DevSystemTime SystemTimeFromText(const std::string& text) {
    CivilTime c{};
    if (!ParseCivil(text, &c)) Usage("bad time \"" + text + "\" (YYYY-MM-DD HH:MM:SS)");
    DevSystemTime st{};
    st.year = static_cast<uint16_t>(c.year);
    st.month = static_cast<uint16_t>(c.month);
    st.dayOfWeek = static_cast<uint16_t>(c.dayOfWeek);
    st.day = static_cast<uint16_t>(c.day);
    st.hour = static_cast<uint16_t>(c.hour);
    st.minute = static_cast<uint16_t>(c.minute);
    st.second = static_cast<uint16_t>(c.second);
    return st;
}

// ---------------------------------------------------------------------------------------------

struct Context {
    const std::vector<std::string>& argv; // starting with the command
    std::ostream& out;
    std::ostream& err;
    const ToolStreams* io = nullptr;
};

std::string AttributeLetters(uint32_t a) {
    std::string s;
    s += a & DEV_FILE_ATTRIBUTE_DIRECTORY ? 'd' : '-';
    s += a & DEV_FILE_ATTRIBUTE_READONLY ? 'r' : '-';
    s += a & DEV_FILE_ATTRIBUTE_HIDDEN ? 'h' : '-';
    s += a & DEV_FILE_ATTRIBUTE_SYSTEM ? 's' : '-';
    s += a & DEV_FILE_ATTRIBUTE_ARCHIVE ? 'a' : '-';
    s += a & DEV_FILE_ATTRIBUTE_INROM ? 'R' : '-';
    s += a & DEV_FILE_ATTRIBUTE_ROMMODULE ? 'M' : '-';
    s += a & DEV_FILE_ATTRIBUTE_TEMPORARY ? 'C' : '-';
    return s;
}

void PrintEntry(std::ostream& out, const DevFindData& e, const std::u16string& name) {
    char size[32];
    if (e.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY)
        std::snprintf(size, sizeof size, "%12s", "<DIR>");
    else
        std::snprintf(size, sizeof size, "%12llu", static_cast<unsigned long long>(EntrySize(e)));
    out << AttributeLetters(e.attributes) << ' ' << Hex32(e.attributes) << ' ' << size << "  "
        << UtcToLocalText(e.lastWriteTime) << "  " << Hex32(e.oid) << "  " << Narrow(name)
        << (e.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY ? "\\" : "") << "\n";
}

int CmdLs(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 1, "ls [PATH]");
    const std::u16string path = DevicePathArg(args.positional.empty() ? "\\" : args.positional[0]);
    uint32_t code = 0;
    if (path != u"\\") {
        const uint32_t attributes = DevGetFileAttributes(path.c_str());
        if (attributes == DEV_INVALID_FILE_ATTRIBUTES) Fail(Narrow(path) + ": " + ErrorText(DevGetLastError()));
        if (!(attributes & DEV_FILE_ATTRIBUTE_DIRECTORY)) {
            DevFindData data{};
            if (!StatPath(path, &data, &code)) Fail(Narrow(path) + ": " + ErrorText(code));
            PrintEntry(c.out, data, path);
            return 0;
        }
    }
    std::vector<DevFindData> entries;
    if (!ListFolder(path, &entries, &code)) Fail(Narrow(path) + ": " + ErrorText(code));
    for (const auto& e : entries) PrintEntry(c.out, e, FindName(e));
    return 0;
}

int CmdCat(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 1, 1, "cat PATH");
    const std::u16string path = DevicePathArg(args.positional[0]);
    std::string bytes;
    uint32_t code = 0;
    if (!ReadDeviceFile(path, &bytes, &code)) Fail(Narrow(path) + ": " + ErrorText(code));
    c.out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return 0;
}

int CmdPut(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 2, 2, "put HOSTFILE DEVICEPATH");
    const std::string bytes = ReadHostFile(args.positional[0]);
    std::u16string path = DevicePathArg(args.positional[1]);
    const uint32_t attributes = path == u"\\" ? DEV_FILE_ATTRIBUTE_DIRECTORY : DevGetFileAttributes(path.c_str());
    if (attributes != DEV_INVALID_FILE_ATTRIBUTES && (attributes & DEV_FILE_ATTRIBUTE_DIRECTORY)) {
        // Into a folder: under the host file's own name.
        const std::u8string name = HostPath(args.positional[0]).filename().u8string();
        path = JoinDevicePath(path, Utf8ToUtf16(std::string(name.begin(), name.end())));
    }
    uint32_t code = 0;
    if (!WriteDeviceFile(path, bytes.data(), bytes.size(), 0, &code)) Fail(Narrow(path) + ": " + ErrorText(code));
    return 0;
}

int CmdGet(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 2, 2, "get DEVICEPATH HOSTFILE|-");
    const std::u16string path = DevicePathArg(args.positional[0]);
    std::string bytes;
    uint32_t code = 0;
    if (!ReadDeviceFile(path, &bytes, &code)) Fail(Narrow(path) + ": " + ErrorText(code));
    WriteHostFile(args.positional[1], bytes, c.out);
    return 0;
}

int CmdRm(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {"-r", "--recursive"});
    ExpectCount(args, 1, 1, "rm [-r] PATH");
    const std::u16string path = DevicePathArg(args.positional[0]);
    if (path == u"\\") Fail("the root folder can't be removed");
    const uint32_t attributes = DevGetFileAttributes(path.c_str());
    if (attributes == DEV_INVALID_FILE_ATTRIBUTES) Fail(Narrow(path) + ": " + ErrorText(DevGetLastError()));
    uint32_t code = 0;
    if (attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) {
        if (!args.Has("-r") && !args.Has("--recursive")) {
            if (!DevRemoveDirectory(path.c_str())) Fail(Narrow(path) + ": " + ErrorText(DevGetLastError()) + " (a folder: -r removes it with its content)");
            return 0;
        }
        if (!RemoveTree(path, &code)) Fail(Narrow(path) + ": " + ErrorText(code));
        return 0;
    }
    if (!DevDeleteFile(path.c_str())) Fail(Narrow(path) + ": " + ErrorText(DevGetLastError()));
    return 0;
}

// Creates a folder with its missing parents.
void MakeDeviceFolders(const std::u16string& path) {
    size_t pos = 1;
    while (pos <= path.size()) {
        const size_t next = path.find(u'\\', pos);
        const std::u16string part = path.substr(0, next);
        if (!DevCreateDirectory(part.c_str())) {
            const uint32_t code = DevGetLastError();
            const uint32_t attributes = DevGetFileAttributes(part.c_str());
            if (attributes == DEV_INVALID_FILE_ATTRIBUTES || !(attributes & DEV_FILE_ATTRIBUTE_DIRECTORY))
                Fail(Narrow(part) + ": " + ErrorText(code));
        }
        if (next == std::u16string::npos) break;
        pos = next + 1;
    }
}

int CmdMkdir(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {"-p"});
    ExpectCount(args, 1, 1, "mkdir PATH");
    MakeDeviceFolders(DevicePathArg(args.positional[0]));
    return 0;
}

int CmdAttrib(Context& c) {
    // Flags look like options ("-r"), so this command reads its words itself.
    if (c.argv.size() < 2) Usage("usage: attrib PATH [+|-r h s a rom module]...");
    const std::u16string path = DevicePathArg(c.argv[1]);
    uint32_t attributes = DevGetFileAttributes(path.c_str());
    if (attributes == DEV_INVALID_FILE_ATTRIBUTES) Fail(Narrow(path) + ": " + ErrorText(DevGetLastError()));
    if (c.argv.size() == 2) {
        c.out << AttributeLetters(attributes) << ' ' << Hex32(attributes) << ' ' << Narrow(path) << "\n";
        return 0;
    }
    static const struct {
        const char* name;
        uint32_t bit;
    } names[] = {{"r", DEV_FILE_ATTRIBUTE_READONLY}, {"h", DEV_FILE_ATTRIBUTE_HIDDEN},
                 {"s", DEV_FILE_ATTRIBUTE_SYSTEM},   {"a", DEV_FILE_ATTRIBUTE_ARCHIVE},
                 {"rom", DEV_FILE_ATTRIBUTE_INROM},  {"module", DEV_FILE_ATTRIBUTE_ROMMODULE}};
    for (size_t i = 2; i < c.argv.size(); ++i) {
        const std::string& word = c.argv[i];
        if (word.size() < 2 || (word[0] != '+' && word[0] != '-')) Usage("bad attribute change " + word);
        const std::string name = word.substr(1);
        const auto* found = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return name == n.name; });
        if (found == std::end(names)) Usage("unknown attribute " + name + " (r h s a rom module)");
        attributes = word[0] == '+' ? (attributes | found->bit) : (attributes & ~found->bit);
    }
    if (!DevAdminSetFileAttributes(path.c_str(), attributes)) Fail(Narrow(path) + ": " + ErrorText(DevGetLastError()));
    return 0;
}

int CmdTouch(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 2, 2, "touch PATH \"YYYY-MM-DD HH:MM:SS\"");
    const std::u16string path = DevicePathArg(args.positional[0]);
    const uint64_t utc = LocalTextToUtc(args.positional[1]);
    const DevHandle file =
        DevCreateFile(path.c_str(), DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE, DEV_OPEN_EXISTING, 0);
    if (file == DEV_INVALID_HANDLE) Fail(Narrow(path) + ": " + ErrorText(DevGetLastError()));
    const bool ok = DevSetFileTime(file, nullptr, nullptr, &utc);
    const uint32_t code = DevGetLastError();
    DevCloseHandle(file);
    if (!ok) Fail(Narrow(path) + ": " + ErrorText(code));
    return 0;
}

// ---------------------------------------------------------------------------------------------

void RegPathArg(const std::string& text, uint32_t* root, std::u16string* path) {
    std::u16string full = Utf8ToUtf16(text);
    for (auto& ch : full)
        if (ch == u'/') ch = u'\\';
    if (!SplitRegistryPath(full, root, path)) Usage("bad registry path " + text + " (ROOT\\PATH, ROOT one of HKCR HKCU HKLM HKU)");
}

std::string KeyTitle(uint32_t root, const std::u16string& path) {
    std::string title = RootLongName(root);
    if (!path.empty()) {
        title += '\\';
        title += Narrow(path);
    }
    return title;
}

void PrintValues(std::ostream& out, const std::vector<RegValueItem>& values) {
    for (const auto& v : values)
        out << "  " << (v.name.empty() ? std::string("@") : Quote(v.name)) << " " << FormatRegValue(v.type, v.data)
            << "\n";
}

int RegQuery(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {"-s"});
    ExpectCount(args, 0, 1, "reg query [ROOT\\PATH] [-s]");
    if (args.positional.empty()) {
        for (uint32_t root : {ROOT_HKCR, ROOT_HKCU, ROOT_HKLM, ROOT_HKU}) c.out << RootLongName(root) << "\n";
        return 0;
    }
    uint32_t root = 0;
    std::u16string path;
    RegPathArg(args.positional[0], &root, &path);
    if (args.Has("-s")) {
        std::vector<RegKeyItem> keys;
        int32_t rc = 0;
        if (!WalkRegistry(root, path, &keys, &rc)) Fail(KeyTitle(root, path) + ": " + ErrorText(static_cast<uint32_t>(rc)));
        for (const auto& k : keys) {
            c.out << "[" << KeyTitle(root, k.path) << "]\n";
            PrintValues(c.out, k.values);
        }
        return 0;
    }
    DevHKey key = root;
    if (!path.empty()) {
        const int32_t rc = DevRegOpenKeyEx(root, path.c_str(), 0, 0, &key);
        if (rc != 0) Fail(KeyTitle(root, path) + ": " + ErrorText(static_cast<uint32_t>(rc)));
    }
    std::vector<std::u16string> subkeys;
    std::vector<RegValueItem> values;
    const int32_t rc = ReadKey(key, &subkeys, &values);
    if (!path.empty()) DevRegCloseKey(key);
    if (rc != 0) Fail(KeyTitle(root, path) + ": " + ErrorText(static_cast<uint32_t>(rc)));
    c.out << "[" << KeyTitle(root, path) << "]\n";
    PrintValues(c.out, values);
    for (const auto& s : subkeys) c.out << "  " << Narrow(s) << "\\\n";
    return 0;
}

std::vector<uint8_t> Utf16Bytes(std::u16string_view text, bool terminate) {
    std::vector<uint8_t> out;
    for (char16_t ch : text) {
        out.push_back(static_cast<uint8_t>(ch));
        out.push_back(static_cast<uint8_t>(ch >> 8));
    }
    if (terminate) out.insert(out.end(), {0, 0});
    return out;
}

int RegSet(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {"--sep"}, {});
    if (args.positional.size() < 3)
        Usage("usage: reg set ROOT\\PATH NAME sz|expand_sz|multi_sz|dword|binary DATA... [--sep C]");
    uint32_t root = 0;
    std::u16string path;
    RegPathArg(args.positional[0], &root, &path);
    std::u16string name = Utf8ToUtf16(args.positional[1]);
    if (name == u"@") name.clear();
    const std::string& type = args.positional[2];
    std::vector<std::string> data(args.positional.begin() + 3, args.positional.end());
    uint32_t typeCode = 0;
    std::vector<uint8_t> bytes;
    auto single = [&]() -> std::string {
        if (data.size() > 1) Usage("reg set " + type + " takes one DATA word");
        return data.empty() ? std::string() : data[0];
    };
    if (type == "sz" || type == "expand_sz") {
        typeCode = type == "sz" ? DEV_REG_SZ : DEV_REG_EXPAND_SZ;
        bytes = Utf16Bytes(Utf8ToUtf16(single()), true);
    } else if (type == "multi_sz") {
        typeCode = DEV_REG_MULTI_SZ;
        std::vector<std::string> items;
        if (data.size() == 1) {
            // One word: split at the separator (default '|').
            const std::string sep = args.Get("--sep") ? *args.Get("--sep") : "|";
            if (sep.empty()) Usage("--sep can't be empty");
            size_t start = 0;
            while (!data[0].empty()) {
                const size_t end = data[0].find(sep, start);
                items.push_back(data[0].substr(start, end == std::string::npos ? std::string::npos : end - start));
                if (end == std::string::npos) break;
                start = end + sep.size();
            }
        } else {
            items = data;
        }
        for (const auto& item : items) {
            if (item.empty()) Usage("a multi_sz item can't be empty");
            const auto b = Utf16Bytes(Utf8ToUtf16(item), true);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        bytes.insert(bytes.end(), {0, 0});
    } else if (type == "dword") {
        int64_t v = 0;
        const std::string text = single();
        if (!ParseI64(text, &v) || v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX)) Usage("bad dword " + text);
        const auto u = static_cast<uint32_t>(v);
        bytes = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                 static_cast<uint8_t>(u >> 24)};
        typeCode = DEV_REG_DWORD;
    } else if (type == "binary") {
        std::string hex;
        for (const auto& d : data) hex += d;
        if (!ParseHexBytes(hex, &bytes)) Usage("bad hex data " + hex);
        typeCode = DEV_REG_BINARY;
    } else {
        Usage("unknown value type " + type + " (sz expand_sz multi_sz dword binary)");
    }
    DevHKey key = 0;
    uint32_t disposition = 0;
    int32_t rc = DevRegCreateKeyEx(root, path.c_str(), &key, &disposition);
    if (rc != 0) Fail(KeyTitle(root, path) + ": " + ErrorText(static_cast<uint32_t>(rc)));
    rc = DevRegSetValueEx(key, name.c_str(), typeCode, bytes.data(), static_cast<uint32_t>(bytes.size()));
    DevRegCloseKey(key);
    if (rc != 0) Fail(KeyTitle(root, path) + " " + Quote(name) + ": " + ErrorText(static_cast<uint32_t>(rc)));
    return 0;
}

int RegDelete(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {});
    ExpectCount(args, 1, 2, "reg delete ROOT\\PATH [NAME]");
    uint32_t root = 0;
    std::u16string path;
    RegPathArg(args.positional[0], &root, &path);
    if (args.positional.size() == 1) {
        if (path.empty()) Fail("a root key can't be deleted");
        const int32_t rc = DevRegDeleteKey(root, path.c_str());
        if (rc != 0) Fail(KeyTitle(root, path) + ": " + ErrorText(static_cast<uint32_t>(rc)));
        return 0;
    }
    std::u16string name = Utf8ToUtf16(args.positional[1]);
    if (name == u"@") name.clear();
    DevHKey key = root;
    if (!path.empty()) {
        const int32_t rc = DevRegOpenKeyEx(root, path.c_str(), 0, 0, &key);
        if (rc != 0) Fail(KeyTitle(root, path) + ": " + ErrorText(static_cast<uint32_t>(rc)));
    }
    const int32_t rc = DevRegDeleteValue(key, name.c_str());
    if (!path.empty()) DevRegCloseKey(key);
    if (rc != 0) Fail(KeyTitle(root, path) + " " + Quote(name) + ": " + ErrorText(static_cast<uint32_t>(rc)));
    return 0;
}

int RegExport(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {"--utf8"});
    ExpectCount(args, 1, 2, "reg export FILE|- [ROOT\\PATH] [--utf8]");
    std::vector<RegFileKey> keys;
    auto add = [&](uint32_t root, const std::u16string& path, bool skipEmptyRoot) {
        std::vector<RegKeyItem> items;
        int32_t rc = 0;
        if (!WalkRegistry(root, path, &items, &rc)) Fail(KeyTitle(root, path) + ": " + ErrorText(static_cast<uint32_t>(rc)));
        for (auto& item : items) {
            if (skipEmptyRoot && item.path.empty() && item.values.empty()) continue;
            RegFileKey key{item.root, item.path, {}};
            for (auto& v : item.values) key.values.push_back({v.name, v.type, std::move(v.data)});
            keys.push_back(std::move(key));
        }
    };
    if (args.positional.size() == 2) {
        uint32_t root = 0;
        std::u16string path;
        RegPathArg(args.positional[1], &root, &path);
        add(root, path, true);
    } else {
        for (uint32_t root : {ROOT_HKCR, ROOT_HKCU, ROOT_HKLM, ROOT_HKU}) add(root, u"", true);
    }
    size_t skipped = 0;
    const std::u16string text = WriteRegText(keys, &skipped);
    WriteHostFile(args.positional[0], args.Has("--utf8") ? EncodeUtf8(text) : EncodeUtf16Le(text), c.out);
    if (skipped) c.err << "kvdevice: " << skipped << " keys or values with line breaks in their names were left out\n";
    return 0;
}

int RegImport(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {});
    ExpectCount(args, 1, 1, "reg import FILE");
    const std::string bytes = ReadHostFile(args.positional[0]);
    std::vector<RegOp> ops;
    std::string error;
    if (!ParseRegFile(bytes, &ops, &error)) Fail(args.positional[0] + ": " + error);
    size_t keys = 0, values = 0;
    for (const auto& op : ops) {
        const std::string where = args.positional[0] + ": line " + std::to_string(op.line) + ": " + KeyTitle(op.root, op.path);
        int32_t rc = 0;
        switch (op.kind) {
        case RegOpKind::DeleteKey:
            rc = DevRegDeleteKey(op.root, op.path.c_str());
            if (rc == DEV_ERROR_FILE_NOT_FOUND) rc = 0;
            break;
        case RegOpKind::CreateKey:
        case RegOpKind::SetValue: {
            DevHKey key = op.root;
            uint32_t disposition = 0;
            if (!op.path.empty()) rc = DevRegCreateKeyEx(op.root, op.path.c_str(), &key, &disposition);
            if (rc == 0 && op.kind == RegOpKind::SetValue)
                rc = DevRegSetValueEx(key, op.name.c_str(), op.type, op.data.data(), static_cast<uint32_t>(op.data.size()));
            if (!op.path.empty() && key != op.root) DevRegCloseKey(key);
            ++(op.kind == RegOpKind::SetValue ? values : keys);
            break;
        }
        case RegOpKind::DeleteValue: {
            DevHKey key = op.root;
            if (!op.path.empty()) rc = DevRegOpenKeyEx(op.root, op.path.c_str(), 0, 0, &key);
            if (rc == 0) {
                rc = DevRegDeleteValue(key, op.name.c_str());
                if (!op.path.empty()) DevRegCloseKey(key);
            }
            if (rc == DEV_ERROR_FILE_NOT_FOUND) rc = 0;
            break;
        }
        }
        if (rc != 0) Fail(where + ": " + ErrorText(static_cast<uint32_t>(rc)));
    }
    c.out << "imported " << keys << " keys and " << values << " values\n";
    return 0;
}

int CmdReg(Context& c) {
    if (c.argv.size() < 2) Usage("usage: reg query|set|delete|export|import ...");
    const std::string& sub = c.argv[1];
    if (sub == "query") return RegQuery(c);
    if (sub == "set") return RegSet(c);
    if (sub == "delete") return RegDelete(c);
    if (sub == "export") return RegExport(c);
    if (sub == "import") return RegImport(c);
    Usage("unknown reg command " + sub);
}

// ---------------------------------------------------------------------------------------------

DatabaseItem DatabaseArg(const std::string& name) {
    DatabaseItem db;
    uint32_t code = 0;
    if (!FindDatabase(Utf8ToUtf16(name), &db, &code)) Fail("database " + name + ": " + ErrorText(code));
    return db;
}

std::string SortText(const std::vector<DevSortOrderSpec>& sorts) {
    std::string s = "[";
    for (size_t i = 0; i < sorts.size(); ++i) s += (i ? ", " : "") + Hex32(sorts[i].propid) + "/" + Hex32(sorts[i].flags);
    return s + "]";
}

int DbList(Context& c) {
    std::vector<DatabaseItem> dbs;
    uint32_t code = 0;
    if (!ListDatabases(&dbs, &code)) Fail("can't list the databases: " + ErrorText(code));
    for (const auto& d : dbs)
        c.out << Quote(d.name) << " type=" << Hex32(d.type) << " records=" << d.numRecords
              << " sort=" << SortText(d.sortOrders) << " oid=" << Hex32(d.oid) << "\n";
    return 0;
}

int DbShow(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {});
    ExpectCount(args, 1, 1, "db show NAME");
    const DatabaseItem db = DatabaseArg(args.positional[0]);
    c.out << Quote(db.name) << " type=" << Hex32(db.type) << " records=" << db.numRecords
          << " sort=" << SortText(db.sortOrders) << " oid=" << Hex32(db.oid) << "\n";
    std::vector<RecordItem> records;
    uint32_t code = 0;
    if (!ReadRecords(db.oid, &records, &code)) Fail("can't read the records: " + ErrorText(code));
    for (const auto& r : records) {
        c.out << "record " << Hex32(r.oid) << "\n";
        for (const auto& p : r.props) {
            const char* type = PropTypeName(DevPropType(p.propid));
            c.out << "  " << Hex32(p.propid) << " " << (type ? type : "?") << " " << p.text << "\n";
        }
    }
    return 0;
}

int DbCreate(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {"--sort"}, {});
    ExpectCount(args, 2, 2, "db create NAME TYPE [--sort PROPID[:FLAGS]]...");
    const std::u16string name = Utf8ToUtf16(args.positional[0]);
    const uint32_t type = U32Arg(args.positional[1], "database type");
    std::vector<DevSortOrderSpec> sorts;
    for (const auto& s : args.All("--sort")) {
        const size_t colon = s.find(':');
        DevSortOrderSpec spec{U32Arg(s.substr(0, colon), "sort property"),
                              colon == std::string::npos ? 0 : U32Arg(s.substr(colon + 1), "sort flags")};
        sorts.push_back(spec);
    }
    if (sorts.size() > DEV_DB_MAXSORTORDER) Usage("at most 4 sort orders");
    const uint32_t oid = DevCreateDatabase(name.c_str(), type, static_cast<uint16_t>(sorts.size()), sorts.data());
    if (oid == 0) Fail("database " + args.positional[0] + ": " + ErrorText(DevGetLastError()));
    c.out << Hex32(oid) << "\n";
    return 0;
}

int DbPut(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {});
    if (args.positional.size() < 2) Usage("usage: db put NAME [RECORD_OID] PROPID:TYPE=VALUE...");
    const DatabaseItem db = DatabaseArg(args.positional[0]);
    size_t first = 1;
    uint32_t recordOid = 0;
    if (args.positional[1].find(':') == std::string::npos) {
        recordOid = U32Arg(args.positional[1], "record identifier");
        first = 2;
    }
    std::vector<DevPropVal> props;
    std::vector<std::u16string> strings;
    std::vector<std::vector<uint8_t>> blobs;
    strings.reserve(args.positional.size());
    blobs.reserve(args.positional.size());
    for (size_t i = first; i < args.positional.size(); ++i) {
        const std::string& word = args.positional[i];
        const size_t colon = word.find(':');
        const size_t eq = word.find('=', colon == std::string::npos ? 0 : colon);
        if (colon == std::string::npos) Usage("bad property " + word + " (PROPID:TYPE=VALUE)");
        const std::string typeText = word.substr(colon + 1, eq == std::string::npos ? std::string::npos : eq - colon - 1);
        uint16_t type = 0;
        if (!ParsePropType(typeText, &type)) Usage("unknown property type " + typeText +
                                                   " (i2 ui2 i4 ui4 filetime string blob bool double)");
        uint32_t id = U32Arg(word.substr(0, colon), "property identifier");
        if (id > 0xFFFF) {
            if (DevPropType(id) != type) Usage("property " + word.substr(0, colon) + " doesn't have type " + typeText);
        } else {
            id = id << 16 | type;
        }
        DevPropVal v{};
        v.propid = id;
        if (eq == std::string::npos) {
            v.flags = DEV_CEDB_PROPDELETE;
            props.push_back(v);
            continue;
        }
        const std::string value = word.substr(eq + 1);
        int64_t n = 0;
        auto integer = [&](int64_t lo, int64_t hi) {
            if (!ParseI64(value, &n) || n < lo || n > hi) Usage("bad " + typeText + " value " + value);
            return n;
        };
        switch (type) {
        case DEV_CEVT_I2: v.val.iVal = static_cast<int16_t>(integer(INT16_MIN, INT16_MAX)); break;
        case DEV_CEVT_UI2: v.val.uiVal = static_cast<uint16_t>(integer(0, UINT16_MAX)); break;
        case DEV_CEVT_I4: v.val.lVal = static_cast<int32_t>(integer(INT32_MIN, INT32_MAX)); break;
        case DEV_CEVT_UI4: v.val.ulVal = static_cast<uint32_t>(integer(0, UINT32_MAX)); break;
        case DEV_CEVT_BOOL:
            v.val.boolVal = value == "true" ? 1 : value == "false" ? 0 : static_cast<int32_t>(integer(INT32_MIN, INT32_MAX));
            break;
        case DEV_CEVT_FILETIME: {
            CivilTime civil{};
            uint64_t ft = 0;
            if (!(ParseCivil(value, &civil) && CivilToFileTime(civil, &ft)) && !ParseU64(value, &ft))
                Usage("bad filetime " + value + " (\"YYYY-MM-DD HH:MM:SS\" UTC, or a number)");
            v.val.filetime = ft;
            break;
        }
        case DEV_CEVT_R8: {
            char* end = nullptr;
            v.val.dblVal = std::strtod(value.c_str(), &end);
            if (value.empty() || *end) Usage("bad double " + value);
            break;
        }
        case DEV_CEVT_LPWSTR:
            strings.push_back(Utf8ToUtf16(value));
            v.val.lpwstr = strings.back().data();
            break;
        case DEV_CEVT_BLOB: {
            blobs.emplace_back();
            if (!ParseHexBytes(value, &blobs.back())) Usage("bad blob " + value + " (hex bytes)");
            v.val.blob.size = static_cast<uint32_t>(blobs.back().size());
            v.val.blob.data = blobs.back().data();
            break;
        }
        default: break;
        }
        props.push_back(v);
    }
    if (props.empty()) Usage("db put needs at least one property");
    uint32_t oid = db.oid;
    const DevHandle handle = DevOpenDatabase(&oid, nullptr, 0, 0);
    if (handle == DEV_INVALID_HANDLE) Fail("database " + args.positional[0] + ": " + ErrorText(DevGetLastError()));
    const uint32_t written = DevWriteRecordProps(handle, recordOid, static_cast<uint16_t>(props.size()), props.data());
    const uint32_t code = DevGetLastError();
    DevCloseHandle(handle);
    if (written == 0) Fail("can't write the record: " + ErrorText(code));
    c.out << Hex32(written) << "\n";
    return 0;
}

int DbDelete(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {});
    ExpectCount(args, 1, 2, "db delete NAME [RECORD_OID]");
    const DatabaseItem db = DatabaseArg(args.positional[0]);
    if (args.positional.size() == 1) {
        if (!DevDeleteDatabase(db.oid)) Fail("database " + args.positional[0] + ": " + ErrorText(DevGetLastError()));
        return 0;
    }
    const uint32_t record = U32Arg(args.positional[1], "record identifier");
    uint32_t oid = db.oid;
    const DevHandle handle = DevOpenDatabase(&oid, nullptr, 0, 0);
    if (handle == DEV_INVALID_HANDLE) Fail("database " + args.positional[0] + ": " + ErrorText(DevGetLastError()));
    const bool ok = DevDeleteRecord(handle, record);
    const uint32_t code = DevGetLastError();
    DevCloseHandle(handle);
    if (!ok) Fail("record " + Hex32(record) + ": " + ErrorText(code));
    return 0;
}

int CmdDb(Context& c) {
    if (c.argv.size() < 2) Usage("usage: db list|show|create|put|delete ...");
    const std::string& sub = c.argv[1];
    if (sub == "list") return DbList(c);
    if (sub == "show") return DbShow(c);
    if (sub == "create") return DbCreate(c);
    if (sub == "put") return DbPut(c);
    if (sub == "delete") return DbDelete(c);
    Usage("unknown db command " + sub);
}

// ---------------------------------------------------------------------------------------------

uint32_t EventArg(const std::string& name) {
    static const struct {
        const char* name;
        uint32_t code;
    } events[] = {{"time", DEV_NOTIFICATION_EVENT_TIME_CHANGE},
                  {"tz", DEV_NOTIFICATION_EVENT_TZ_CHANGE},
                  {"acpower-off", DEV_NOTIFICATION_EVENT_OFF_AC_POWER},
                  {"acpower-on", DEV_NOTIFICATION_EVENT_ON_AC_POWER},
                  {"wakeup", DEV_NOTIFICATION_EVENT_WAKEUP},
                  {"device-change", DEV_NOTIFICATION_EVENT_DEVICE_CHANGE}};
    for (const auto& e : events)
        if (name == e.name) return e.code;
    uint32_t code = 0;
    if (!ParseU32(name, &code) || code == 0) Usage("unknown event " + name + " (time tz acpower-off wakeup device-change or a number)");
    return code;
}

std::string JoinWords(const std::vector<std::string>& words, size_t from) {
    std::string s;
    for (size_t i = from; i < words.size(); ++i) s += (i > from ? " " : "") + words[i];
    return s;
}

int NotifyList(Context& c) {
    std::vector<NotificationItem> items;
    uint32_t code = 0;
    if (!ListNotifications(&items, &code)) Fail("can't list the notifications: " + ErrorText(code));
    for (const auto& n : items) {
        c.out << Hex32(n.handle) << " " << (n.type == DEV_CNT_EVENT ? "event" : n.type == DEV_CNT_TIME ? "time" : "type")
              << "=" << (n.type == DEV_CNT_EVENT ? n.event : n.type) << " app=" << Quote(n.application)
              << " args=" << Quote(n.arguments);
        if (n.type != DEV_CNT_EVENT) c.out << " start=" << FormatSystemTime(n.start) << " end=" << FormatSystemTime(n.end);
        c.out << "\n";
    }
    return 0;
}

int NotifySet(Context& c) {
    // notify set time|event WHEN APP [ARGS...] [--handle H]: the arguments after APP are the command line.
    const Args args = ParseArgs(c.argv, 2, {"--handle"}, {});
    if (args.positional.size() < 3) Usage("usage: notify set time|event WHEN APP [ARGS...] [--handle H]");
    DevNotificationTrigger trigger{};
    if (args.positional[0] == "time") {
        trigger.type = DEV_CNT_TIME;
        trigger.startTime = SystemTimeFromText(args.positional[1]);
        trigger.endTime = trigger.startTime;
    } else if (args.positional[0] == "event") {
        trigger.type = DEV_CNT_EVENT;
        trigger.event = EventArg(args.positional[1]);
    } else {
        Usage("notify set time|event ...");
    }
    const std::u16string app = Utf8ToUtf16(args.positional[2]);
    const std::u16string arguments = Utf8ToUtf16(JoinWords(args.positional, 3));
    trigger.application = app.c_str();
    trigger.arguments = arguments.c_str();
    const uint32_t handle = args.Get("--handle") ? U32Arg(*args.Get("--handle"), "handle") : 0;
    const uint32_t result = DevSetUserNotification(handle, &trigger);
    if (result == 0) Fail("can't set the notification: " + ErrorText(DevGetLastError()));
    c.out << Hex32(result) << "\n";
    return 0;
}

int CmdNotify(Context& c) {
    if (c.argv.size() < 2) Usage("usage: notify list|clear|set ...");
    const std::string& sub = c.argv[1];
    if (sub == "list") return NotifyList(c);
    if (sub == "set") return NotifySet(c);
    if (sub == "clear") {
        const Args args = ParseArgs(c.argv, 2, {}, {});
        ExpectCount(args, 1, 1, "notify clear HANDLE");
        const uint32_t handle = U32Arg(args.positional[0], "handle");
        if (!DevClearUserNotification(handle)) Fail("notification " + Hex32(handle) + ": " + ErrorText(DevGetLastError()));
        return 0;
    }
    Usage("unknown notify command " + sub);
}

int CmdEvent(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 1, 1, "event time|tz|acpower-off|wakeup|device-change|CODE");
    const int started = DevRaiseEvent(EventArg(args.positional[0]));
    c.out << started << " programs started\n";
    return 0;
}

int CmdDue(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 0, "due");
    c.out << DevFireDueNotifications() << " programs started\n";
    return 0;
}

std::string ExeFolder(const Context& c) {
    const std::string& exe = c.io ? c.io->exePath : std::string();
    const size_t cut = exe.find_last_of("/\\");
    return cut == std::string::npos ? std::string(".") : exe.substr(0, cut);
}

// Switches the device on when it has a screen and its shell isn't running: the ROM programs are
// brought up to date, the shell starts, and this waits until its desktop window is there, so that a
// program started next finds the work area. Returns whether the device was off.
bool SwitchOn(Context& c) {
    ScreenAccess* screen = c.io ? c.io->screen : nullptr;
    if (screen == nullptr || screen->ShellRunning()) return false;
    std::string error;
    if (!InstallRomPrograms(ExeFolder(c), &error)) c.err << "kvdevice: " << error << "\n";
    if (DevGetFileAttributes(u"\\Windows\\shell32.exe") == DEV_INVALID_FILE_ATTRIBUTES) return false;
    if (!DevCreateProcess(u"\\Windows\\shell32.exe", u"", nullptr)) {
        c.err << "kvdevice: can't start the device's shell: " << ErrorText(DevGetLastError()) << "\n";
        return false;
    }
    for (int i = 0; i < 100 && !screen->ShellRunning(); ++i) DevSleep(100);
    return true;
}

int CmdServe(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--for"}, {});
    ExpectCount(args, 0, 0, "serve [--for SECONDS]");
    // Starting up as a handheld does: the shell, then the cards' arrival, which starts the programs
    // that wait for a device change.
    if (SwitchOn(c)) {
        c.out << "the device is on" << std::endl;
        const int started = DevRaiseEvent(DEV_NOTIFICATION_EVENT_DEVICE_CHANGE);
        if (started > 0) c.out << started << " programs started at the start-up" << std::endl;
    }
    const bool limited = args.Get("--for") != nullptr;
    const uint32_t seconds = limited ? U32Arg(*args.Get("--for"), "seconds") : 0;
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const int started = DevFireDueNotifications();
        if (started > 0) {
            DevSystemTime now{};
            DevGetLocalTime(&now);
            c.out << FormatSystemTime(now) << " " << started << " programs started" << std::endl;
        }
        if (limited && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
        DevSleep(1000);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------

int CmdPower(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--ac", "--battery", "--flag"}, {});
    ExpectCount(args, 0, 0, "power [--ac on|off] [--battery PCT] [--flag N]");
    DevPowerStatus status{};
    if (!DevGetSystemPowerStatusEx(&status, true)) Fail("can't read the power status: " + ErrorText(DevGetLastError()));
    if (args.options.empty()) {
        c.out << "ac=" << (status.acLineStatus == DEV_AC_ONLINE ? "on" : status.acLineStatus == DEV_AC_OFFLINE ? "off" : "unknown")
              << " battery=" << static_cast<unsigned>(status.batteryLifePercent)
              << " flag=" << static_cast<unsigned>(status.batteryFlag) << "\n";
        return 0;
    }
    if (const std::string* ac = args.Get("--ac")) {
        if (*ac == "on") status.acLineStatus = DEV_AC_ONLINE;
        else if (*ac == "off") status.acLineStatus = DEV_AC_OFFLINE;
        else Usage("--ac on|off");
    }
    if (const std::string* pct = args.Get("--battery")) {
        const uint32_t v = U32Arg(*pct, "battery percentage");
        if (v > 100) Usage("the battery percentage is 0..100");
        status.batteryLifePercent = static_cast<uint8_t>(v);
    }
    if (const std::string* flag = args.Get("--flag")) {
        const uint32_t v = U32Arg(*flag, "battery flag");
        if (v > 255) Usage("the battery flag is a byte");
        status.batteryFlag = static_cast<uint8_t>(v);
    } else {
        // The flag follows the percentage as the system reports it: high above 66 %, low below 33 %,
        // critical (and low) below 5 %, no bit in between.
        const uint8_t pct = status.batteryLifePercent;
        status.batteryFlag = pct > 66  ? DEV_BATTERY_HIGH
                             : pct < 5  ? DEV_BATTERY_LOW | DEV_BATTERY_CRITICAL
                             : pct < 33 ? DEV_BATTERY_LOW
                                        : 0;
        if (status.acLineStatus == DEV_AC_ONLINE && pct < 100) status.batteryFlag |= DEV_BATTERY_CHARGING;
    }
    if (!DevAdminSetPower(status.acLineStatus, status.batteryLifePercent, status.batteryFlag))
        Fail("can't set the power state: " + ErrorText(DevGetLastError()));
    return 0;
}

int CmdCard(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    const char* usage = "card insert|eject NAME | card size NAME BYTES|auto";
    ExpectCount(args, 2, 3, usage);
    const std::string& action = args.positional[0];
    bool ok = false;
    if (action == "size") {
        // The card's free space follows from its size and what it holds.
        ExpectCount(args, 3, 3, usage);
        int64_t bytes = -1;
        if (args.positional[2] != "auto" && (!ParseI64(args.positional[2], &bytes) || bytes < 0))
            Usage("bad size " + args.positional[2]);
        ok = DevAdminSetCardSpace(args.positional[1], bytes, -1);
    } else if (action == "insert" || action == "eject") {
        ExpectCount(args, 2, 2, usage);
        ok = DevAdminSetCardInserted(args.positional[1], action == "insert");
    } else {
        Usage(usage);
    }
    if (!ok) Fail("card " + args.positional[1] + ": " + ErrorText(DevGetLastError()));
    return 0;
}

int CmdClock(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {"--running"});
    if (args.positional.empty()) {
        DevSystemTime local{}, utc{};
        DevGetLocalTime(&local);
        DevGetSystemTime(&utc);
        DevClockMode clockMode = DevClockMode::Host;
        int64_t offset = 0;
        DevAdminGetClock(&clockMode, &offset);
        c.out << "local " << FormatSystemTime(local) << "\nutc   " << FormatSystemTime(utc)
              << "\nbias  " << DevTimeZoneBiasMinutes() << "\nclock "
              << (clockMode == DevClockMode::Fixed    ? std::string("stopped (a fixed time)")
                  : clockMode == DevClockMode::Offset ? "running, " + std::to_string(offset) + " s from the host's"
                                                      : std::string("running with the host's"))
              << "\n";
        return 0;
    }
    const std::string& mode = args.positional[0];
    bool ok = false;
    if (mode == "host") {
        ExpectCount(args, 1, 1, "clock host");
        ok = DevAdminSetClock(DevClockMode::Host, 0, nullptr);
    } else if (mode == "offset") {
        ExpectCount(args, 2, 2, "clock offset SECONDS");
        int64_t seconds = 0;
        if (!ParseI64(args.positional[1], &seconds)) Usage("bad offset " + args.positional[1]);
        ok = DevAdminSetClock(DevClockMode::Offset, seconds, nullptr);
    } else if (mode == "set") {
        ExpectCount(args, 2, 2, "clock set \"YYYY-MM-DD HH:MM:SS\" [--running]");
        const DevSystemTime st = SystemTimeFromText(args.positional[1]);
        if (args.Has("--running")) {
            // Runs on from that time: an offset from the host's clock (UTC = local + bias).
            uint64_t local = 0;
            if (!DevSystemTimeToFileTime(&st, &local)) Usage("bad time " + args.positional[1]);
            constexpr int64_t kTicksPerSecond = 10000000, kUnixEpochTicks = 116444736000000000;
            const int64_t utcSeconds = static_cast<int64_t>(local) / kTicksPerSecond + DevTimeZoneBiasMinutes() * 60;
            const int64_t hostSeconds =
                kUnixEpochTicks / kTicksPerSecond +
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
            ok = DevAdminSetClock(DevClockMode::Offset, utcSeconds - hostSeconds, nullptr);
        } else {
            ok = DevAdminSetClock(DevClockMode::Fixed, 0, &st);
        }
    } else if (mode == "tz") {
        ExpectCount(args, 2, 2, "clock tz BIAS_MINUTES");
        int64_t bias = 0;
        if (!ParseI64(args.positional[1], &bias) || bias < -24 * 60 || bias > 24 * 60) Usage("bad bias " + args.positional[1]);
        ok = DevAdminSetTimeZoneBias(static_cast<int32_t>(bias));
    } else {
        Usage("usage: clock [host | offset SECONDS | set \"YYYY-MM-DD HH:MM:SS\" [--running] | tz BIAS_MINUTES]");
    }
    if (!ok) Fail("can't set the clock: " + ErrorText(DevGetLastError()));
    return 0;
}

int CmdMemory(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--available", "--store-free"}, {});
    ExpectCount(args, 0, 0, "memory [--available BYTES] [--store-free BYTES]");
    DevMemoryStatus memory{};
    DevGlobalMemoryStatus(&memory);
    DevStoreInformation store{};
    if (!DevGetStoreInformation(&store)) Fail("can't read the object store: " + ErrorText(DevGetLastError()));
    if (args.options.empty()) {
        c.out << "physical " << memory.totalPhys << " available " << memory.availPhys << "\nstore " << store.storeSize
              << " free " << store.freeSize << "\n";
        return 0;
    }
    const uint32_t available = args.Get("--available") ? U32Arg(*args.Get("--available"), "byte count") : memory.availPhys;
    const uint32_t storeFree = args.Get("--store-free") ? U32Arg(*args.Get("--store-free"), "byte count") : store.freeSize;
    if (!DevAdminSetMemory(available, storeFree)) Fail("can't set the memory: " + ErrorText(DevGetLastError()));
    return 0;
}

int CmdInfo(Context& c) {
    DevSystemInfo si{};
    DevGetSystemInfo(&si);
    DevOsVersion os{};
    DevGetVersionEx(&os);
    DevSystemTime local{};
    DevGetLocalTime(&local);
    c.out << "device    " << DevHostRoot() << "\nprocessor " << si.processorType << "\nos        " << os.major << "."
          << os.minor << " build " << os.build << "\nlocale    " << Hex32(DevGetUserDefaultLCID()) << "\nclock     "
          << FormatSystemTime(local) << " (bias " << DevTimeZoneBiasMinutes() << ")\n";
    DevFindData card{};
    const DevHandle find = DevFindFirstFlashCard(&card);
    if (find != DEV_INVALID_HANDLE) {
        do {
            const std::u16string name = FindName(card);
            uint64_t freeBytes = 0, totalBytes = 0, totalFree = 0;
            c.out << "card      " << Narrow(name);
            if (DevGetDiskFreeSpaceEx((u"\\" + name).c_str(), &freeBytes, &totalBytes, &totalFree))
                c.out << " (" << totalBytes << " bytes, " << freeBytes << " free)";
            c.out << "\n";
        } while (DevFindNextFlashCard(find, &card));
        DevCloseHandle(find);
    }
    const std::vector<std::string> powerWords{"power"}, memoryWords{"memory"};
    Context power{powerWords, c.out, c.err}, memory{memoryWords, c.out, c.err};
    CmdPower(power);
    return CmdMemory(memory);
}

// What run returns for a program that was killed: as a shell reports a program ended by SIGKILL.
constexpr int kKilledExitCode = 137;

int CmdRun(Context& c) {
    // Options only before the program; everything after it is the program's command line.
    size_t i = 1;
    bool wait = true;
    while (i < c.argv.size() && c.argv[i] == "--no-wait") {
        wait = false;
        ++i;
    }
    if (i >= c.argv.size()) Usage("usage: run [--no-wait] DEVICEPATH [ARGS...]");
    const std::string& program = c.argv[i];
    // A bare file name is the device's to resolve (\Windows\NAME).
    const bool bare = program.find('\\') == std::string::npos && program.find('/') == std::string::npos;
    const std::u16string path = bare ? Utf8ToUtf16(program) : DevicePathArg(program);
    const std::u16string commandLine = Utf8ToUtf16(JoinWords(c.argv, i + 1));
    SwitchOn(c);
    DevProcessInfo info{};
    if (!DevCreateProcess(path.c_str(), commandLine.c_str(), &info))
        Fail("can't start " + program + ": " + ErrorText(DevGetLastError()));
    if (!wait) {
        c.out << "started " << program << " (process " << info.processId << ")\n";
        DevCloseHandle(info.process);
        return 0;
    }
    DevWaitForProcess(info.process, 0xFFFFFFFF);
    uint32_t exitCode = 0;
    bool killed = false;
    const bool ok = DevGetProcessEnd(info.process, &exitCode, &killed);
    DevCloseHandle(info.process);
    if (!ok) Fail("can't read the exit code of " + program + ": " + ErrorText(DevGetLastError()));
    // Under Wine a killed program's code reads 0: a caller must not take it for a good run.
    if (killed) {
        c.err << "kvdevice: " << program << " was killed (it ended without exiting)\n";
        return kKilledExitCode;
    }
    if (exitCode != 0) c.err << "kvdevice: " << program << " ended with exit code " << exitCode << "\n";
    return static_cast<int>(exitCode);
}

ScreenAccess& Screen(Context& c) {
    if (c.io == nullptr || c.io->screen == nullptr) Fail(c.argv[0] + " needs the device's screen, which only kvdevice.exe reaches");
    return *c.io->screen;
}

int CmdScreenshot(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 1, 1, "screenshot FILE.png");
    std::string error;
    if (!Screen(c).Screenshot(args.positional[0], &error)) Fail(error);
    return 0;
}

int CmdWindows(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 0, "windows");
    Screen(c).ListWindows(c.out);
    return 0;
}

int CmdOff(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 0, "off");
    std::string error;
    if (!Screen(c).SwitchOff(&error)) Fail(error);
    return 0;
}

int CmdDisplay(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 1, "display [WIDTHxHEIGHT]");
    DevDisplayInfo display{};
    if (!DevGetDisplayInfo(&display)) Fail("can't read the display: " + ErrorText(DevGetLastError()));
    if (args.positional.empty()) {
        c.out << display.width << "x" << display.height << "\n";
        return 0;
    }
    const std::string& size = args.positional[0];
    const size_t x = size.find('x');
    uint32_t width = 0, height = 0;
    if (x == std::string::npos || !ParseU32(size.substr(0, x), &width) || !ParseU32(size.substr(x + 1), &height))
        Usage("bad size " + size + " (WIDTHxHEIGHT, such as 240x320 or 480x640)");
    if (!DevAdminSetDisplay(width, height))
        Fail("can't set the display to " + size + " (each side " + std::to_string(DEV_DISPLAY_MIN) + ".." +
             std::to_string(DEV_DISPLAY_MAX) + "): " + ErrorText(DevGetLastError()));
    return 0;
}

int CmdTrace(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 0, "trace");
    std::string root = DevHostRoot();
    std::ifstream in(HostPath(root) / "trace.log", std::ios::binary);
#ifdef _WIN32
    // Under Wine the image may be named by its Linux path; Wine shows "/" as drive Z:.
    if (!in && !root.empty() && root[0] == '/') in.open(HostPath("Z:" + root) / "trace.log", std::ios::binary);
#endif
    if (!in) return 0; // nothing traced yet
    c.out << in.rdbuf();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Kestovar on the device.

std::string LowerAscii(std::string text) {
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

// A host file or folder named on the command line; under Wine a Linux path is found through Z:.
std::filesystem::path HostEntry(const std::string& name) {
    std::filesystem::path path = HostPath(name);
    std::error_code ec;
#ifdef _WIN32
    if (!std::filesystem::exists(path, ec) && !name.empty() && name[0] == '/') path = HostPath("Z:" + name);
#endif
    if (!std::filesystem::exists(path, ec)) Fail(name + " doesn't exist");
    return path;
}

std::string HostPathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The package: a .cab file, or the one Kestovar*.cab (else the one .cab) in a folder.
std::filesystem::path PackageArg(const std::string& name) {
    const std::filesystem::path path = HostEntry(name);
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return path;
    std::vector<std::filesystem::path> cabs, ours;
    for (const auto& item : std::filesystem::directory_iterator(path, ec)) {
        const std::string file = LowerAscii(HostPathText(item.path().filename()));
        if (!item.is_regular_file(ec) || file.size() < 4 || file.compare(file.size() - 4, 4, ".cab") != 0) continue;
        cabs.push_back(item.path());
        if (file.rfind("kestovar", 0) == 0) ours.push_back(item.path());
    }
    if (ours.size() == 1) return ours[0];
    if (cabs.size() == 1) return cabs[0];
    Fail(cabs.empty() ? "no package (.cab) in " + name + " (build it first)" : "more than one package (.cab) in " + name);
}

constexpr char16_t kInstaller[] = u"\\Windows\\wceload.exe";

// The device's installer is one of its own programs, kept in ROM; it comes from beside kvdevice.exe
// (or --installer) and is put in place, or replaced, when the device's copy differs.
void PlaceInstaller(Context& c, const Args& args) {
    std::filesystem::path source;
    if (const auto* given = args.Get("--installer")) source = HostEntry(*given);
    else source = HostPath(c.io ? c.io->exePath : std::string()).parent_path() / "wceload.exe";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source, ec))
        Fail("the device's installer " + HostPathText(source) + " is missing (build it first, or name it with --installer)");
    const std::string bytes = ReadHostFile(HostPathText(source));
    std::string onDevice;
    uint32_t code = 0;
    if (ReadDeviceFile(kInstaller, &onDevice, &code) && onDevice == bytes) return;
    MakeDeviceFolders(u"\\Windows");
    DevAdminSetFileAttributes(kInstaller, DEV_FILE_ATTRIBUTE_NORMAL);
    if (!WriteDeviceFile(kInstaller, bytes.data(), bytes.size(), 0, &code))
        Fail(Narrow(kInstaller) + ": " + ErrorText(code));
    DevAdminSetFileAttributes(kInstaller, 0x2045); // in ROM, a ROM module, system, read-only
}

// Runs the installer with a command line and waits; its messages (traced by it without a person)
// are shown as they were said.
int RunInstaller(Context& c, const std::u16string& commandLine) {
    const std::string root = DevHostRoot();
    std::filesystem::path trace = HostPath(root) / "trace.log";
#ifdef _WIN32
    std::error_code ec;
    if (!std::filesystem::exists(HostPath(root), ec) && !root.empty() && root[0] == '/') trace = HostPath("Z:" + root) / "trace.log";
#endif
    std::error_code sizeError;
    const uintmax_t before = std::filesystem::file_size(trace, sizeError);
    DevProcessInfo info{};
    if (!DevCreateProcess(kInstaller, commandLine.c_str(), &info))
        Fail("can't start the device's installer: " + ErrorText(DevGetLastError()));
    DevWaitForProcess(info.process, 0xFFFFFFFF);
    uint32_t exitCode = 0;
    const bool ok = DevGetExitCodeProcess(info.process, &exitCode);
    DevCloseHandle(info.process);
    if (!ok) Fail("can't read the installer's exit code: " + ErrorText(DevGetLastError()));
    std::ifstream in(trace, std::ios::binary);
    if (in && !sizeError) in.seekg(static_cast<std::streamoff>(before));
    const std::string mark = " wceload: ";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(mark);
        if (at != std::string::npos && line.find("wceload: exit code") == std::string::npos)
            c.out << "  " << line.substr(at + mark.size()) << "\n";
    }
    return static_cast<int>(exitCode);
}

int CmdInstall(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--to", "--reg", "--installer"}, {"--interactive"});
    ExpectCount(args, 1, 1, "install PACKAGE [--to main|CARD] [--reg FILE] [--interactive] [--installer FILE]");
    const std::filesystem::path package = PackageArg(args.positional[0]);
    PlaceInstaller(c, args);

    // The package goes where the desktop's application manager puts it, the registry file beside it.
    const std::u16string folder = u"\\Windows\\AppMgr\\Install";
    std::vector<std::u16string> made;
    for (const std::u16string& f : {std::u16string(u"\\Windows\\AppMgr"), folder})
        if (DevGetFileAttributes(f.c_str()) == DEV_INVALID_FILE_ATTRIBUTES) made.push_back(f);
    MakeDeviceFolders(folder);
    const std::u16string cab = folder + u"\\" + Utf8ToUtf16(HostPathText(package.filename()));
    const std::u16string reg = folder + u"\\" + Utf8ToUtf16(HostPathText(package.stem())) + u".reg";
    uint32_t code = 0;
    const std::string bytes = ReadHostFile(HostPathText(package));
    if (!WriteDeviceFile(cab, bytes.data(), bytes.size(), 0, &code)) Fail(Narrow(cab) + ": " + ErrorText(code));
    if (const auto* r = args.Get("--reg")) {
        const std::string text = ReadHostFile(HostPathText(HostEntry(*r)));
        if (!WriteDeviceFile(reg, text.data(), text.size(), 0, &code)) Fail(Narrow(reg) + ": " + ErrorText(code));
    }

    // The package's path comes first: the hooks look for the registry file in its folder.
    std::u16string line = u"\"" + cab + u"\"";
    if (!args.Has("--interactive")) line += u" /noui";
    if (const auto* to = args.Get("--to")) line += u" /dest \"" + Utf8ToUtf16(*to) + u"\"";
    c.out << "installing " << HostPathText(package.filename()) << " with " << Narrow(kInstaller) << "\n";
    const int rc = RunInstaller(c, line);
    DevDeleteFile(cab.c_str()); // the installer deletes it after a success; not after a failure
    DevDeleteFile(reg.c_str());
    for (auto f = made.rbegin(); f != made.rend(); ++f) DevRemoveDirectory(f->c_str());
    if (rc == 0) {
        std::u16string dir;
        if (ReadSettingString(u"InstDir", &dir)) c.out << "Kestovar is installed in " << Narrow(dir) << "\n";
        return 0;
    }
    Fail(rc == 1 ? "the installation was cancelled or undone; the device is as it was"
                 : "the installer failed (exit code " + std::to_string(rc) + ")");
}

int CmdUninstall(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--installer"}, {"--interactive"});
    ExpectCount(args, 0, 1, "uninstall [\"PROVIDER NAME\"] [--interactive] [--installer FILE]");
    const std::string name = args.positional.empty() ? "Norvane Kestovar" : args.positional[0];
    PlaceInstaller(c, args);
    std::u16string line = u"/remove \"" + Utf8ToUtf16(name) + u"\"";
    if (!args.Has("--interactive")) line += u" /noui";
    const int rc = RunInstaller(c, line);
    if (rc == 0) {
        c.out << name << " is removed\n";
        return 0;
    }
    Fail(rc == 1 ? "the removal was cancelled" : "the removal failed (exit code " + std::to_string(rc) + ")");
}

std::u16string StorageArg(const Args& args) {
    std::u16string base;
    std::string error;
    if (!StorageBasePath(args.positional.empty() ? std::string() : args.positional[0], &base, &error)) Fail(error);
    return base;
}

std::string OneLine(const std::u16string& text) {
    std::string line;
    bool pendingBreak = false;
    for (const char ch : Narrow(text)) {
        if (ch == '\r' || ch == '\n') {
            pendingBreak = !line.empty();
            continue;
        }
        if (pendingBreak) line += " / ";
        pendingBreak = false;
        line += ch;
    }
    return line;
}

int CmdSessions(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 1, "sessions [STORAGE]");
    const std::u16string base = StorageArg(args);
    std::vector<SessionSummary> sessions;
    uint32_t damaged = 0;
    std::string error;
    if (!ReadSessions(base, &sessions, &damaged, &error)) Fail(error);
    c.out << "storage " << Narrow(base) << " (.jrn, .sav)\n";
    const std::string damagedText =
        std::to_string(damaged) + " damaged journal entries are left out (kvdevice verify tells which)";
    if (sessions.empty()) {
        c.out << "no sessions yet\n";
        if (damaged != 0) Fail(damagedText);
        return 0;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%7s  %-19s  %7s  %5s  %12s  %s\n", "session", "date", "stored", "gone", "bytes",
                  "description");
    c.out << line;
    uint32_t unreadable = 0;
    for (const SessionSummary& s : sessions) {
        unreadable += s.unreadable;
        const std::string date = s.titleRead ? UtcToLocalText(s.time) : std::string("?");
        std::snprintf(line, sizeof line, "%7u  %-19s  %7u  %5u  %12llu  ", static_cast<unsigned>(s.session),
                      date.c_str(), s.stored, s.gone, static_cast<unsigned long long>(s.bytes));
        c.out << line << (s.titleRead ? OneLine(s.description) : std::string("(no readable title)")) << "\n";
    }
    if (damaged != 0) Fail(damagedText);
    if (unreadable != 0)
        Fail(std::to_string(unreadable) + " stored records of the storage can't be read (kvdevice verify tells which)");
    return 0;
}

int CmdVerify(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 1, "verify [STORAGE]");
    const std::u16string base = StorageArg(args);
    VerifyResult result;
    std::string error;
    if (!VerifyStorage(base, &result, &error)) Fail(error);
    c.out << "storage " << Narrow(base) << ": " << result.entries << " journal entries in " << result.sessions
          << " sessions, " << result.dataBytes << " bytes of data checked\n";
    for (const std::string& problem : result.problems) c.out << "DAMAGED  " << problem << "\n";
    for (const Damage& d : result.damages) {
        c.out << "DAMAGED  session " << d.session << "  " << KindName(d.kind, d.folder) << "  ";
        if (!d.name.empty()) c.out << d.name;
        else c.out << "(name unknown: dwOID " << Hex32(d.dwOID) << ", KestOID " << Hex32(d.KestOID) << ")";
        c.out << ": " << d.what << "\n";
    }
    if (result.Sound()) {
        c.out << "sound: every stored record and its data match the journal\n";
        return 0;
    }
    auto count = [](size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    c.out << "NOT SOUND: " << count(result.damages.size(), "damaged object") << ", "
          << count(result.problems.size(), "problem") << " of the storage as a whole\n";
    return 1;
}

int CmdDump(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {"--oids", "--no-data", "--no-cards"});
    ExpectCount(args, 0, 0, "dump [--oids] [--no-data] [--no-cards]");
    DumpOptions options;
    options.oids = args.Has("--oids");
    options.data = !args.Has("--no-data");
    options.cards = !args.Has("--no-cards");
    std::string text, error;
    if (!DumpDevice(options, &text, &error)) Fail(error);
    c.out << text;
    return 0;
}

int CmdCreate(Context& c) {
    const Args args =
        ParseArgs(c.argv, 1, {"--template", "--files", "--registry", "--records", "--seed", "--store-size"}, {});
    ExpectCount(args, 1, 1,
                "create DIR [--template pocketpc|empty] [--files N] [--registry N] [--records N] [--seed S] "
                "[--store-size BYTES]");
    TemplateOptions options;
    if (const auto* t = args.Get("--template")) options.templateName = *t;
    if (options.templateName != "pocketpc" && options.templateName != "empty")
        Usage("unknown template " + options.templateName + " (pocketpc or empty)");
    if (const auto* v = args.Get("--files")) options.files = U32Arg(*v, "file count");
    if (const auto* v = args.Get("--registry")) options.registryItems = U32Arg(*v, "registry item count");
    if (const auto* v = args.Get("--records")) options.records = U32Arg(*v, "record count");
    if (const auto* v = args.Get("--seed")) {
        if (!ParseU64(*v, &options.seed)) Usage("bad seed " + *v);
    }
    const std::string& dir = args.positional[0];
    std::error_code ec;
    if (std::filesystem::exists(HostPath(dir) / "device.ini", ec)) Fail(dir + " already holds a device");
    std::string error;
    if (!DevCreateImage(dir, &error)) Fail("can't create a device in " + dir + ": " + error);
    // A store of a set size refuses writes beyond its room, so a large generated device needs its
    // size before it is filled.
    if (const auto* v = args.Get("--store-size"); v != nullptr && !DevAdminSetStoreSize(U32Arg(*v, "byte count")))
        Fail("can't set the store size of " + dir + " (error " + std::to_string(DevGetLastError()) + ")");
    DevBeginBatch(); // tens of thousands of store writes: the lock once, not for each
    const bool ok = FillDevice(options, &error) && InstallRomPrograms(ExeFolder(c), &error);
    DevEndBatch();
    DevDetach();
    if (!ok) Fail(dir + ": " + error);
    c.out << "created " << dir << " (" << options.templateName << ", seed " << options.seed << ")\n";
    return 0;
}

} // namespace

int RunDeviceTool(const std::vector<std::string>& argsIn, const ToolStreams& io) {
    std::ostream& out = *io.out;
    std::ostream& err = *io.err;
    std::vector<std::string> args = argsIn;
    std::string deviceDir;
    // Global options come before the command.
    while (!args.empty() && (args[0] == "--device" || args[0].rfind("--device=", 0) == 0)) {
        if (args[0] == "--device") {
            if (args.size() < 2) {
                err << "kvdevice: --device needs a folder\n";
                return 2;
            }
            deviceDir = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else {
            deviceDir = args[0].substr(9);
            args.erase(args.begin());
        }
    }
    if (args.empty()) {
        err << DeviceToolUsage();
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << DeviceToolUsage();
        return 0;
    }
    static const std::vector<std::pair<const char*, int (*)(Context&)>> commands = {
        {"create", CmdCreate}, {"dump", CmdDump},     {"info", CmdInfo},     {"ls", CmdLs},
        {"cat", CmdCat},       {"put", CmdPut},       {"get", CmdGet},       {"rm", CmdRm},
        {"mkdir", CmdMkdir},   {"attrib", CmdAttrib}, {"touch", CmdTouch},   {"reg", CmdReg},
        {"db", CmdDb},         {"notify", CmdNotify}, {"event", CmdEvent},   {"due", CmdDue},
        {"serve", CmdServe},   {"power", CmdPower},   {"card", CmdCard},     {"clock", CmdClock},
        {"memory", CmdMemory}, {"run", CmdRun},       {"trace", CmdTrace},   {"install", CmdInstall}, {"uninstall", CmdUninstall},
        {"sessions", CmdSessions}, {"verify", CmdVerify}, {"display", CmdDisplay}, {"screenshot", CmdScreenshot},
        {"windows", CmdWindows},   {"off", CmdOff},
    };
    const auto found = std::find_if(commands.begin(), commands.end(), [&](const auto& e) { return args[0] == e.first; });
    if (found == commands.end()) {
        err << "kvdevice: unknown command " << args[0] << " (kvdevice --help lists them)\n";
        return 2;
    }
    Context context{args, out, err, &io};
    try {
        if (args[0] != std::string("create")) {
            std::string error;
            const bool attached = deviceDir.empty() ? DevAttachFromEnvironment(io.exePath, &error)
                                                    : DevAttach(deviceDir, &error);
            if (!attached) {
                err << "kvdevice: no device: " << error << "\n";
                return 1;
            }
        }
        const int rc = found->second(context);
        out.flush();
        if (DevIsAttached()) DevDetach();
        return rc;
    } catch (const UsageError& e) {
        if (DevIsAttached()) DevDetach();
        err << "kvdevice: " << e.message << "\n";
        return 2;
    } catch (const Failure& e) {
        if (DevIsAttached()) DevDetach();
        err << "kvdevice: " << e.message << "\n";
        return 1;
    }
}

} // namespace kvtool
