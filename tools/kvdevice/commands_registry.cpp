// The device's registry: query, set and delete, and export and import as .reg text.
#include "tools/kvdevice/command.h"

#include "formats/regfile.h"

using namespace kv;

namespace kvtool {

namespace {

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

} // namespace

CommandTable RegistryCommands() {
    static const Command commands[] = {
        {"reg", CmdReg},
    };
    return commands;
}

} // namespace kvtool
