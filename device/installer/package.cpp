// The package installer's portable half: description, installation with its log, taking back,
// the list of installed programs and removal.
#include "device/installer/package.h"

#include <kv/utf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace kv {

namespace {

constexpr size_t kMaxName = DEV_MAX_PATH - 1;

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A name of one path component as the device takes it: no separators, wildcards or control
// characters, and not "." or "..".
bool PlainComponent(std::u16string_view name) {
    if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
    return std::none_of(name.begin(), name.end(), [](char16_t c) {
        return c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
               c == u'<' || c == u'>' || c == u'|';
    });
}

// "a\b\c": every component plain.
bool PlainRelativePath(std::u16string_view path) {
    size_t start = 0;
    while (true) {
        const size_t end = path.find(u'\\', start);
        if (!PlainComponent(path.substr(start, end == std::u16string_view::npos ? end : end - start))) return false;
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

// Splits a line into bare or double-quoted tokens; false for an unclosed quote.
bool Tokens(std::string_view line, std::vector<std::string>* out) {
    out->clear();
    size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return true;
        if (line[i] == '"') {
            const size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos) return false;
            out->emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = i;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
            out->emplace_back(line.substr(i, end - i));
            i = end;
        }
    }
}

bool ParseNumber(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 10) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t v = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        const char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFu) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

std::u16string Replace(std::u16string text, std::u16string_view what, std::u16string_view with) {
    for (size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// "%InstallDir%" or "%Windows%", then nothing or "\" and plain folders.
bool ValidDestination(std::u16string_view destination) {
    for (std::u16string_view base : {u"%InstallDir%", u"%Windows%"}) {
        if (destination.substr(0, base.size()) != base) continue;
        const std::u16string_view rest = destination.substr(base.size());
        return rest.empty() || (rest[0] == u'\\' && PlainRelativePath(rest.substr(1)));
    }
    return false;
}

const struct {
    const char* name;
    DevHKey root;
} kRoots[] = {{"HKCR", DEV_HKEY_CLASSES_ROOT}, {"HKCU", DEV_HKEY_CURRENT_USER}, {"HKLM", DEV_HKEY_LOCAL_MACHINE},
              {"HKU", DEV_HKEY_USERS}};

std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

bool KeyExists(DevHKey root, const std::u16string& path) {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(root, path.c_str(), 0, 0, &key) != 0) return false;
    DevRegCloseKey(key);
    return true;
}

bool QueryValue(DevHKey root, const std::u16string& path, const std::u16string& name, uint32_t* type,
                std::vector<uint8_t>* bytes) {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(root, path.c_str(), 0, 0, &key) != 0) return false;
    uint32_t size = 0;
    bool ok = DevRegQueryValueEx(key, name.c_str(), type, nullptr, &size) == 0;
    if (ok) {
        bytes->resize(size);
        ok = DevRegQueryValueEx(key, name.c_str(), type, bytes->data(), &size) == 0;
        bytes->resize(size);
    }
    DevRegCloseKey(key);
    return ok;
}

bool SetValue(DevHKey root, const std::u16string& path, const std::u16string& name, uint32_t type,
              const std::vector<uint8_t>& bytes) {
    DevHKey key = 0;
    uint32_t disposition = 0;
    if (DevRegCreateKeyEx(root, path.c_str(), &key, &disposition) != 0) return false;
    const bool ok = DevRegSetValueEx(key, name.c_str(), type, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
    DevRegCloseKey(key);
    return ok;
}

bool DeleteValue(DevHKey root, const std::u16string& path, const std::u16string& name) {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(root, path.c_str(), 0, 0, &key) != 0) return false;
    const bool ok = DevRegDeleteValue(key, name.c_str()) == 0;
    DevRegCloseKey(key);
    return ok;
}

// Creates the folder with its parents; the ones made are logged.
bool MakeFolders(const std::u16string& folder, InstallLog* log) {
    for (size_t at = folder.find(u'\\', 1);; at = folder.find(u'\\', at + 1)) {
        const std::u16string prefix = folder.substr(0, at);
        if (DevGetFileAttributes(prefix.c_str()) == DEV_INVALID_FILE_ATTRIBUTES) {
            if (!DevCreateDirectory(prefix.c_str())) return false;
            log->steps.push_back({InstallLog::Step::Directory, prefix});
        }
        if (at == std::u16string::npos) return true;
    }
}

std::string Hex32(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// The removal record: one item a line, fields separated by tabs.
struct UnloadRecord {
    std::u16string installDir, setupDll;
    std::vector<std::u16string> dirs, files;
    std::vector<std::pair<DevHKey, std::u16string>> keys;
    std::vector<std::tuple<DevHKey, std::u16string, std::u16string>> values;
};

constexpr char kUnloadMagic[] = "kestovar-unload 1";

std::string FormatUnload(const UnloadRecord& r) {
    std::string text = std::string(kUnloadMagic) + "\n";
    text += "appdir\t" + Utf16ToUtf8(r.installDir) + "\n";
    if (!r.setupDll.empty()) text += "setupdll\t" + Utf16ToUtf8(r.setupDll) + "\n";
    for (const auto& d : r.dirs) text += "dir\t" + Utf16ToUtf8(d) + "\n";
    for (const auto& f : r.files) text += "file\t" + Utf16ToUtf8(f) + "\n";
    for (const auto& [root, path] : r.keys) text += "key\t" + Hex32(root) + "\t" + Utf16ToUtf8(path) + "\n";
    for (const auto& [root, path, name] : r.values)
        text += "value\t" + Hex32(root) + "\t" + Utf16ToUtf8(path) + "\t" + Utf16ToUtf8(name) + "\n";
    return text;
}

bool ParseUnload(std::string_view text, UnloadRecord* r) {
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != kUnloadMagic) return false;
            first = false;
            continue;
        }
        std::vector<std::string> f;
        for (size_t s = 0;;) {
            const size_t t = line.find('\t', s);
            f.emplace_back(line.substr(s, t == std::string_view::npos ? t : t - s));
            if (t == std::string_view::npos) break;
            s = t + 1;
        }
        uint32_t root = 0;
        if (f[0] == "appdir" && f.size() == 2) r->installDir = Utf8ToUtf16(f[1]);
        else if (f[0] == "setupdll" && f.size() == 2) r->setupDll = Utf8ToUtf16(f[1]);
        else if (f[0] == "dir" && f.size() == 2) r->dirs.push_back(Utf8ToUtf16(f[1]));
        else if (f[0] == "file" && f.size() == 2) r->files.push_back(Utf8ToUtf16(f[1]));
        else if (f[0] == "key" && f.size() == 3 && ParseNumber("0x" + f[1], &root)) r->keys.emplace_back(root, Utf8ToUtf16(f[2]));
        else if (f[0] == "value" && f.size() == 4 && ParseNumber("0x" + f[1], &root))
            r->values.emplace_back(root, Utf8ToUtf16(f[2]), Utf8ToUtf16(f[3]));
        else return false;
    }
    return !first;
}

template <typename T>
void AddOnce(std::vector<T>* list, const T& item) {
    if (std::find(list->begin(), list->end(), item) == list->end()) list->push_back(item);
}

constexpr char16_t kAppsKey[] = u"Software\\Apps\\";

} // namespace

bool ParsePackageDescription(std::string_view text, Package* package, std::string* error) {
    *package = Package{};
    if (text.size() > kPackageDescriptionMaxBytes) return *error = "the package description is too large", false;
    std::string section;
    std::vector<std::string> t;
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + " of the package description: " + why;
            return false;
        };
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == ';') continue;
        line.remove_prefix(first);
        if (line[0] == '[') {
            if (line.back() != ']') return fail("a section header without its ']'");
            section = std::string(line.substr(1, line.size() - 2));
            if (section != "Package" && section != "Files" && section != "Folders" && section != "Shortcuts" && section != "Registry")
                return fail("unknown section [" + section + "]");
            continue;
        }
        if (section == "Package") {
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) return fail("expected NAME = VALUE");
            auto trim = [](std::string_view s) {
                const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
                return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
            };
            const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
            const std::u16string value16 = Utf8ToUtf16(value);
            if (key == "Provider" || key == "Name") {
                if (!PlainComponent(value16) || value16.size() > 100) return fail("a plain name of up to 100 characters");
                (key == "Provider" ? package->provider : package->name) = value16;
            } else if (key == "InstallDir") {
                if (!PlainRelativePath(value16) || value16.size() > 200) return fail("a folder path without a drive or '..'");
                package->installDir = value16;
            } else if (key == "SetupDll") {
                if (!PlainComponent(value16)) return fail("the hook library's file name");
                package->setupDll = value;
            } else {
                return fail("unknown entry " + key);
            }
        } else if (section == "Files") {
            if (!Tokens(line, &t) || t.size() != 2) return fail("expected \"FILE\" \"DESTINATION\"");
            PackageFile file{t[0], Utf8ToUtf16(t[1])};
            if (!PlainComponent(Utf8ToUtf16(file.cabName))) return fail("a plain file name: " + t[0]);
            if (!ValidDestination(file.destination))
                return fail("the destination must be %InstallDir% or %Windows%, with plain folders below");
            package->files.push_back(std::move(file));
        } else if (section == "Folders") {
            if (!Tokens(line, &t) || t.size() != 1 || !ValidDestination(Utf8ToUtf16(t[0])))
                return fail("expected \"%InstallDir%\\FOLDER\" or \"%Windows%\\FOLDER\"");
            package->folders.push_back(Utf8ToUtf16(t[0]));
        } else if (section == "Shortcuts") {
            if (!Tokens(line, &t) || t.size() != 3) return fail("expected \"NAME.lnk\" \"FOLDER\" \"TARGET\"");
            Package::Shortcut shortcut{Utf8ToUtf16(t[0]), Utf8ToUtf16(t[1]), Utf8ToUtf16(t[2])};
            if (!PlainComponent(shortcut.name) || !ValidDestination(shortcut.folder) ||
                shortcut.target.find(u'"') != std::u16string::npos)
                return fail("a plain shortcut name, a destination folder and a target");
            package->shortcuts.push_back(std::move(shortcut));
        } else if (section == "Registry") {
            if (!Tokens(line, &t) || t.size() < 5 || t.size() > 6) return fail("expected ROOT \"KEY\" \"NAME\" TYPE DATA [keep]");
            PackageRegValue v;
            const auto root = std::find_if(std::begin(kRoots), std::end(kRoots), [&](const auto& r) { return t[0] == r.name; });
            if (root == std::end(kRoots)) return fail("unknown root " + t[0]);
            v.root = root->root;
            v.keyPath = Utf8ToUtf16(t[1]);
            v.name = Utf8ToUtf16(t[2]);
            if (v.keyPath.empty() || v.keyPath.size() > kMaxName || v.keyPath[0] == u'\\' || v.name.size() > kMaxName)
                return fail("a key path and value name of up to 259 characters");
            if (t[3] == "sz") {
                v.type = DEV_REG_SZ;
                v.text = Utf8ToUtf16(t[4]);
            } else if (t[3] == "dword") {
                uint32_t n = 0;
                if (!ParseNumber(t[4], &n)) return fail("a number: " + t[4]);
                v.type = DEV_REG_DWORD;
                v.bytes = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
            } else if (t[3] == "binary") {
                if (t[4].size() % 2 != 0) return fail("binary data as pairs of hex digits");
                for (size_t i = 0; i < t[4].size(); i += 2) {
                    uint32_t b = 0;
                    if (!ParseNumber("0x" + t[4].substr(i, 2), &b)) return fail("binary data as pairs of hex digits");
                    v.bytes.push_back(static_cast<uint8_t>(b));
                }
                v.type = DEV_REG_BINARY;
            } else {
                return fail("unknown type " + t[3] + " (sz, dword or binary)");
            }
            if (t.size() == 6) {
                if (t[5] != "keep") return fail("unknown flag " + t[5]);
                v.keep = true;
            }
            package->registry.push_back(std::move(v));
        } else {
            return fail("a line outside any section");
        }
    }
    if (package->provider.empty() || package->name.empty() || package->installDir.empty())
        return *error = "the package description lacks Provider, Name or InstallDir", false;
    return true;
}

bool CheckPackageContents(const Package& package, const std::vector<std::string>& cabNames, std::string* error) {
    auto inCab = [&](const std::string& name) {
        return std::any_of(cabNames.begin(), cabNames.end(), [&](const std::string& n) { return EqualNoCase(n, name); });
    };
    for (const PackageFile& f : package.files)
        if (!inCab(f.cabName)) return *error = "the package lacks " + f.cabName + ", which its description names", false;
    if (!package.setupDll.empty() && !inCab(package.setupDll))
        return *error = "the package lacks its hook library " + package.setupDll, false;
    for (const std::string& n : cabNames) {
        const bool named = EqualNoCase(n, kPackageDescriptionName) || EqualNoCase(n, package.setupDll) ||
                           std::any_of(package.files.begin(), package.files.end(),
                                       [&](const PackageFile& f) { return EqualNoCase(f.cabName, n); });
        if (!named) return *error = "the package holds " + n + ", which its description doesn't name", false;
    }
    return true;
}

std::u16string ResolveDestination(std::u16string_view destination, std::u16string_view installDir) {
    std::u16string out(destination);
    out = Replace(out, u"%InstallDir%", installDir);
    return Replace(out, u"%Windows%", u"\\Windows");
}

std::u16string InstallDirOnVolume(const Package& package, std::u16string_view volume) {
    return (volume.empty() ? std::u16string() : u"\\" + std::u16string(volume)) + u"\\" + package.installDir;
}

InstallCounts InstallPackageContents(const Package& package, const std::map<std::string, std::string>& contents,
                                     std::u16string_view installDir, InstallLog* log) {
    InstallCounts counts;
    for (const std::u16string& f : package.folders) {
        const std::u16string folder = ResolveDestination(f, installDir);
        if (folder.size() >= DEV_MAX_PATH || !MakeFolders(folder, log)) ++counts.directories;
    }
    for (const PackageFile& f : package.files) {
        const std::u16string folder = ResolveDestination(f.destination, installDir);
        const std::u16string path = folder + u"\\" + Utf8ToUtf16(f.cabName);
        const auto data = std::find_if(contents.begin(), contents.end(),
                                       [&](const auto& c) { return EqualNoCase(c.first, f.cabName); });
        if (path.size() >= DEV_MAX_PATH || !MakeFolders(folder, log)) {
            ++counts.directories;
            ++counts.files;
            continue;
        }
        // A file that is there already is moved aside, so taking back restores it exactly.
        InstallLog::Step step{InstallLog::Step::File, path};
        const uint32_t attributes = DevGetFileAttributes(path.c_str());
        if (attributes != DEV_INVALID_FILE_ATTRIBUTES) {
            step.backup = path + u"~kvinstall";
            DevDeleteFile(step.backup.c_str());
            if ((attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) || step.backup.size() >= DEV_MAX_PATH ||
                !DevMoveFile(path.c_str(), step.backup.c_str())) {
                ++counts.files;
                continue;
            }
            step.existed = true;
        }
        log->steps.push_back(std::move(step));
        if (data == contents.end() || !WriteDeviceFileBytes(path, data->second)) ++counts.files;
    }
    // A shortcut is the device's one-line text: the length of what follows '#', then the quoted target.
    for (const Package::Shortcut& sc : package.shortcuts) {
        const std::u16string folder = ResolveDestination(sc.folder, installDir);
        const std::u16string path = folder + u"\\" + sc.name;
        const std::string target = "\"" + Utf16ToUtf8(Replace(sc.target, u"%InstallDir%", installDir)) + "\"";
        const std::string text = std::to_string(target.size()) + "#" + target;
        InstallLog::Step step{InstallLog::Step::File, path};
        if (path.size() >= DEV_MAX_PATH || !MakeFolders(folder, log) ||
            DevGetFileAttributes(path.c_str()) != DEV_INVALID_FILE_ATTRIBUTES) {
            ++counts.shortcuts; // a shortcut of someone else's is left alone
            continue;
        }
        log->steps.push_back(std::move(step));
        if (!WriteDeviceFileBytes(path, text)) ++counts.shortcuts;
    }
    for (const PackageRegValue& v : package.registry) {
        // Each missing key along the path is logged, outermost first.
        bool keyOk = true;
        for (size_t at = v.keyPath.find(u'\\');; at = v.keyPath.find(u'\\', at + 1)) {
            const std::u16string prefix = v.keyPath.substr(0, at);
            if (!KeyExists(v.root, prefix)) {
                DevHKey key = 0;
                uint32_t disposition = 0;
                if (DevRegCreateKeyEx(v.root, prefix.c_str(), &key, &disposition) != 0) {
                    keyOk = false;
                    break;
                }
                DevRegCloseKey(key);
                log->steps.push_back({InstallLog::Step::Key, prefix, v.root});
            }
            if (at == std::u16string::npos) break;
        }
        if (!keyOk) {
            ++counts.registryKeys;
            continue;
        }
        InstallLog::Step step{InstallLog::Step::Value, v.keyPath, v.root, v.name};
        step.existed = QueryValue(v.root, v.keyPath, v.name, &step.oldType, &step.oldBytes);
        if (step.existed && v.keep) continue;
        const std::vector<uint8_t> data = v.type == DEV_REG_SZ ? Utf16Bytes(Replace(v.text, u"%InstallDir%", installDir)) : v.bytes;
        log->steps.push_back(std::move(step));
        if (!SetValue(v.root, v.keyPath, v.name, v.type, data)) ++counts.registryValues;
    }
    return counts;
}

void TakeBack(const InstallLog& log) {
    for (auto it = log.steps.rbegin(); it != log.steps.rend(); ++it) {
        const InstallLog::Step& s = *it;
        switch (s.kind) {
        case InstallLog::Step::Value:
            if (s.existed) SetValue(s.root, s.path, s.name, s.oldType, s.oldBytes);
            else DeleteValue(s.root, s.path, s.name);
            break;
        case InstallLog::Step::Key: DevRegDeleteKey(s.root, s.path.c_str()); break;
        case InstallLog::Step::File:
            DevDeleteFile(s.path.c_str());
            if (s.existed) DevMoveFile(s.backup.c_str(), s.path.c_str());
            break;
        case InstallLog::Step::Directory: DevRemoveDirectory(s.path.c_str()); break;
        }
    }
}

void DiscardBackups(const InstallLog& log) {
    for (const InstallLog::Step& s : log.steps) {
        if (s.kind != InstallLog::Step::File || !s.existed) continue;
        DevSetFileAttributes(s.backup.c_str(), DEV_FILE_ATTRIBUTE_NORMAL);
        DevDeleteFile(s.backup.c_str());
    }
}

std::u16string UnloadFilePath(std::u16string_view appName) { return u"\\Windows\\" + std::u16string(appName) + u".unload"; }
std::u16string StoredSetupDllPath(std::u16string_view appName) { return u"\\Windows\\" + std::u16string(appName) + u".dll"; }

bool FindInstalledProgram(std::u16string_view appName, InstalledProgram* program) {
    const std::u16string key = kAppsKey + std::u16string(appName);
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    if (!QueryValue(DEV_HKEY_LOCAL_MACHINE, key, u"Instl", &type, &bytes) || bytes.size() != 4 || bytes[0] == 0) return false;
    auto text = [&](const char16_t* name) {
        std::u16string out;
        if (QueryValue(DEV_HKEY_LOCAL_MACHINE, key, name, &type, &bytes) && type == DEV_REG_SZ)
            for (size_t i = 0; i + 1 < bytes.size() && (bytes[i] | bytes[i + 1]); i += 2)
                out.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        return out;
    };
    program->appName = appName;
    program->installDir = text(u"InstlDir");
    program->cabFile = text(u"CabFile");
    program->removable = DevGetFileAttributes(UnloadFilePath(appName).c_str()) != DEV_INVALID_FILE_ATTRIBUTES;
    return true;
}

std::vector<InstalledProgram> ListInstalledPrograms() {
    std::vector<InstalledProgram> programs;
    DevHKey apps = 0;
    if (DevRegOpenKeyEx(DEV_HKEY_LOCAL_MACHINE, u"Software\\Apps", 0, 0, &apps) != 0) return programs;
    char16_t name[DEV_MAX_PATH];
    for (uint32_t i = 0;; ++i) {
        uint32_t length = DEV_MAX_PATH;
        if (DevRegEnumKeyEx(apps, i, name, &length) != 0) break;
        InstalledProgram p;
        if (FindInstalledProgram(std::u16string_view(name, length), &p)) programs.push_back(p);
    }
    DevRegCloseKey(apps);
    return programs;
}

bool RecordInstallation(const Package& package, std::u16string_view installDir, std::u16string_view cabFile,
                        const InstallLog& log, const std::string* setupDllBytes, std::string* error) {
    const std::u16string appName = package.AppName();
    UnloadRecord record;
    std::string old;
    if (ReadDeviceFileBytes(UnloadFilePath(appName), 1u << 20, &old)) ParseUnload(old, &record);
    record.installDir = installDir;
    for (const InstallLog::Step& s : log.steps) {
        switch (s.kind) {
        case InstallLog::Step::Directory: AddOnce(&record.dirs, s.path); break;
        case InstallLog::Step::File: AddOnce(&record.files, s.path); break;
        case InstallLog::Step::Key: AddOnce(&record.keys, {s.root, s.path}); break;
        case InstallLog::Step::Value:
            if (!s.existed) AddOnce(&record.values, {s.root, s.path, s.name});
            break;
        }
    }
    if (setupDllBytes) {
        record.setupDll = StoredSetupDllPath(appName);
        if (!WriteDeviceFileBytes(record.setupDll, *setupDllBytes))
            return *error = "can't keep the hook library in " + Utf16ToUtf8(record.setupDll), false;
    }
    if (!WriteDeviceFileBytes(UnloadFilePath(appName), FormatUnload(record)))
        return *error = "can't write " + Utf16ToUtf8(UnloadFilePath(appName)), false;
    const std::u16string key = kAppsKey + appName;
    const bool ok = SetValue(DEV_HKEY_LOCAL_MACHINE, key, u"Instl", DEV_REG_DWORD, {1, 0, 0, 0}) &&
                    SetValue(DEV_HKEY_LOCAL_MACHINE, key, u"InstlDir", DEV_REG_SZ, Utf16Bytes(installDir)) &&
                    SetValue(DEV_HKEY_LOCAL_MACHINE, key, u"CabFile", DEV_REG_SZ, Utf16Bytes(cabFile));
    if (!ok) return *error = "can't write the list of installed programs", false;
    return true;
}

bool RemoveInstalledProgram(std::u16string_view appName, std::string* error) {
    UnloadRecord record;
    std::string text;
    if (!ReadDeviceFileBytes(UnloadFilePath(appName), 1u << 20, &text) || !ParseUnload(text, &record))
        return *error = Utf16ToUtf8(appName) + " can't be removed: its removal record is missing or damaged", false;
    std::vector<std::u16string> left; // files that are still there: in use, say
    for (const auto& f : record.files) {
        const uint32_t attributes = DevGetFileAttributes(f.c_str());
        if (attributes == DEV_INVALID_FILE_ATTRIBUTES) continue;
        if (attributes & DEV_FILE_ATTRIBUTE_READONLY)
            DevSetFileAttributes(f.c_str(), attributes & ~DEV_FILE_ATTRIBUTE_READONLY);
        if (!DevDeleteFile(f.c_str()) && DevGetFileAttributes(f.c_str()) != DEV_INVALID_FILE_ATTRIBUTES)
            left.push_back(f);
    }
    for (const auto& [root, path, name] : record.values) DeleteValue(root, path, name);
    // Deepest keys first; a key that still holds keys the program didn't make stays.
    auto keys = record.keys;
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [root, path] : keys) {
        DevHKey key = 0;
        uint32_t subKeys = 1;
        if (DevRegOpenKeyEx(root, path.c_str(), 0, 0, &key) != 0) continue;
        DevRegQueryInfoKey(key, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr);
        DevRegCloseKey(key);
        if (subKeys == 0) DevRegDeleteKey(root, path.c_str());
    }
    auto dirs = record.dirs;
    std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& d : dirs) DevRemoveDirectory(d.c_str()); // only empty ones go
    // The program stays listed with its record, so a removal once the files are free finishes it.
    if (!left.empty())
        return *error = Utf16ToUtf8(appName) + " was not removed completely: " + std::to_string(left.size()) +
                        " of its files can't be deleted (" + Utf16ToUtf8(left.front()) + "); close the programs using them and remove it again",
               false;
    if (!record.setupDll.empty()) DevDeleteFile(record.setupDll.c_str());
    DevDeleteFile(UnloadFilePath(appName).c_str());
    DevRegDeleteKey(DEV_HKEY_LOCAL_MACHINE, (kAppsKey + std::u16string(appName)).c_str());
    return true;
}

bool ReadDeviceFileBytes(const std::u16string& path, size_t maxBytes, std::string* bytes) {
    const DevHandle file = DevCreateFile(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING, 0);
    if (file == DEV_INVALID_HANDLE) return false;
    uint32_t high = 0;
    const uint32_t size = DevGetFileSize(file, &high);
    bool ok = size != 0xFFFFFFFF && high == 0 && size <= maxBytes;
    if (ok) {
        bytes->assign(size, '\0');
        uint32_t read = 0;
        ok = size == 0 || (DevReadFile(file, bytes->data(), size, &read) && read == size);
    }
    DevCloseHandle(file);
    return ok;
}

bool WriteDeviceFileBytes(const std::u16string& path, std::string_view bytes) {
    const DevHandle file = DevCreateFile(path.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, 0);
    if (file == DEV_INVALID_HANDLE) return false;
    uint32_t written = 0;
    bool ok = bytes.empty() || (DevWriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) &&
                                written == bytes.size());
    ok = DevCloseHandle(file) && ok;
    return ok;
}

} // namespace kv
