// The device's files: list, read, write and remove them, make folders, change attributes and times.
#include "tools/kvdevice/command.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

using namespace kv;

namespace kvtool {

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

namespace {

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

} // namespace

CommandTable FileCommands() {
    static const Command commands[] = {
        {"ls", CmdLs},
        {"cat", CmdCat},
        {"put", CmdPut},
        {"get", CmdGet},
        {"rm", CmdRm},
        {"mkdir", CmdMkdir},
        {"attrib", CmdAttrib},
        {"touch", CmdTouch},
    };
    return commands;
}

} // namespace kvtool
