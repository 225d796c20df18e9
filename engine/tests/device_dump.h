// A canonical text of what a restore brings back: files and folders, registry keys and values,
// databases and their records. Identifiers are left out (restored objects get new ones), records are
// sorted by their contents and their properties by identifier, and a folder's time is left out (the
// system never saves it). Memory-card folders are left out: the scans never enter them.
#pragma once
#include <kv/platform.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kvtest {

inline std::string Narrow(const char16_t* s) {
    std::string out;
    for (; *s; ++s) {
        if (*s < 0x80) {
            out += static_cast<char>(*s);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(*s));
            out += buffer;
        }
    }
    return out;
}

// Two digits for each byte, with the leading zero kept, so the bytes 0A FF give "0aff". With n of
// 0 the pointer isn't read and the text is empty.
inline std::string HexBytes(const uint8_t* p, size_t n) {
    std::string out;
    char buffer[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", p[i]);
        out += buffer;
    }
    return out;
}

// Adds a line for each entry of `folder` and recurses into its subfolders; the empty path starts
// at the root, with the pattern "\*". The path stands before " attr=", because ObjectOf in
// damaged_storage_test.cpp cuts the line there to get the object's name.
inline void DumpFolder(const std::u16string& folder, std::vector<std::string>* lines) {
    kv::DevFindData fd{};
    const kv::DevHandle find = kv::DevFindFirstFile((folder + u"\\*").c_str(), &fd);
    if (find == kv::DEV_INVALID_HANDLE) return;
    std::vector<kv::DevFindData> entries;
    // DevFindFirstFile has already filled fd with the first entry, so it is stored before the next
    // one is asked for. The whole listing is taken and the search closed before any recursion, so
    // nested folders don't hold a search open at each level.
    do entries.push_back(fd);
    while (kv::DevFindNextFile(find, &fd));
    kv::DevFindClose(find);
    for (const kv::DevFindData& e : entries) {
        const std::u16string path = folder + u"\\" + e.name;
        // This skips the entry before the directory test, so such a folder is neither listed nor
        // entered.
        if (e.attributes & kv::DEV_FILE_ATTRIBUTE_TEMPORARY) continue;
        char head[80];
        if (e.attributes & kv::DEV_FILE_ATTRIBUTE_DIRECTORY) {
            std::snprintf(head, sizeof head, " attr=%x", e.attributes);
            lines->push_back("dir " + Narrow(path.c_str()) + head);
            DumpFolder(path, lines);
            continue;
        }
        std::snprintf(head, sizeof head, " attr=%x size=%u time=%llx data=", e.attributes, e.sizeLow,
                      static_cast<unsigned long long>(e.lastWriteTime));
        std::string line = "file " + Narrow(path.c_str()) + head;
        const kv::DevHandle f = kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_READ,
                                                  kv::DEV_FILE_SHARE_READ | kv::DEV_FILE_SHARE_WRITE,
                                                  kv::DEV_OPEN_EXISTING, 0);
        uint8_t buffer[4096];
        uint32_t n = 0;
        // The contents go into the line as a running 64-bit hash, which keeps it short for large
        // files. Each byte is mixed into the result of those before it, so order counts, while the
        // size of the read chunks doesn't. A file without bytes keeps the start value.
        uint64_t hash = 1469598103934665603ull;
        while (f != kv::DEV_INVALID_HANDLE && kv::DevReadFile(f, buffer, sizeof buffer, &n) && n > 0)
            for (uint32_t i = 0; i < n; ++i) hash = (hash ^ buffer[i]) * 1099511628211ull;
        if (f != kv::DEV_INVALID_HANDLE) kv::DevCloseHandle(f);
        char digest[24];
        std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
        lines->push_back(line + digest);
    }
}

// Lists the values of one key and then recurses into its subkeys. With an empty `path` the key is
// the root itself, which gets no "key" line although its values and subkeys are listed. A key that
// can't be opened adds nothing.
inline void DumpKey(uint32_t root, const std::u16string& path, std::vector<std::string>* lines) {
    kv::DevHKey key = 0;
    if (kv::DevRegOpenKeyEx(root, path.c_str(), 0, kv::DEV_KEY_ALL_ACCESS, &key) != 0) return;
    char rootText[16];
    std::snprintf(rootText, sizeof rootText, "%x ", root);
    if (!path.empty()) lines->push_back(std::string("key ") + rootText + Narrow(path.c_str()));
    for (uint32_t i = 0;; ++i) {
        char16_t name[300];
        // Both lengths go in as capacities and come back as the lengths used, so they must be set
        // anew for each value.
        uint32_t nameLen = 300, type = 0, dataLen = 8192;
        std::vector<uint8_t> data(dataLen);
        if (kv::DevRegEnumValue(key, i, name, &nameLen, &type, data.data(), &dataLen) != 0) break;
        name[nameLen] = 0;
        char typeText[16];
        std::snprintf(typeText, sizeof typeText, " type=%u ", type);
        lines->push_back(std::string("value ") + rootText + Narrow(path.c_str()) + " ! " + Narrow(name) + typeText +
                         HexBytes(data.data(), dataLen));
    }
    // The subkey names are collected and the key closed before the recursion, so only one key is
    // open at a time however deep the tree is.
    std::vector<std::u16string> subkeys;
    for (uint32_t i = 0;; ++i) {
        char16_t name[300];
        uint32_t nameLen = 300;
        if (kv::DevRegEnumKeyEx(key, i, name, &nameLen) != 0) break;
        subkeys.emplace_back(name, nameLen);
    }
    kv::DevRegCloseKey(key);
    // A root's subkeys get no leading backslash: "Software" below the empty path stays "Software",
    // and "Damage" below that becomes "Software\Damage".
    for (const auto& sub : subkeys) DumpKey(root, path.empty() ? sub : path + u"\\" + sub, lines);
}

// Gives the property's identifier and flags, then its value by the type held in the identifier.
// The identifier has eight digits with leading zeros, so sorting these texts sorts the properties
// by identifier.
inline std::string PropText(const kv::DevPropVal& p) {
    char head[48];
    std::snprintf(head, sizeof head, "%08x/%x=", p.propid, p.flags);
    std::string text = head;
    char value[32];
    switch (kv::DevPropType(p.propid)) {
    case kv::DEV_CEVT_I2:
    // Signed and unsigned integers share a case and are printed as raw hex, so a 16-bit -1 appears
    // as ffff.
    case kv::DEV_CEVT_UI2: std::snprintf(value, sizeof value, "%x", p.val.uiVal); return text + value;
    case kv::DEV_CEVT_I4:
    case kv::DEV_CEVT_UI4:
    case kv::DEV_CEVT_BOOL: std::snprintf(value, sizeof value, "%x", p.val.ulVal); return text + value;
    case kv::DEV_CEVT_FILETIME:
        std::snprintf(value, sizeof value, "%llx", static_cast<unsigned long long>(p.val.filetime));
        return text + value;
    case kv::DEV_CEVT_R8: std::snprintf(value, sizeof value, "%g", p.val.dblVal); return text + value;
    case kv::DEV_CEVT_LPWSTR: return text + Narrow(p.val.lpwstr);
    case kv::DEV_CEVT_BLOB: return text + HexBytes(p.val.blob.data, p.val.blob.size);
    // A type not handled above still leaves its identifier and flags in the record's line, but a
    // change of its value doesn't show.
    default: return text + "?";
    }
}

inline void DumpDatabases(std::vector<std::string>* lines) {
    const kv::DevHandle find = kv::DevFindFirstDatabase(0);
    if (find == kv::DEV_INVALID_HANDLE) return;
    std::vector<uint32_t> oids;
    // An identifier of 0 ends the enumeration. The identifiers are collected first, so the search
    // is closed before the databases are opened.
    for (uint32_t oid; (oid = kv::DevFindNextDatabase(find)) != 0;) oids.push_back(oid);
    kv::DevCloseHandle(find);
    const kv::DevHandle heap = kv::DevGetProcessHeap();
    for (uint32_t oid : oids) {
        kv::DevOidInfo info{};
        if (!kv::DevOidGetInfo(oid, &info)) continue;
        char head[160];
        std::snprintf(head, sizeof head, " type=%x sorts=%u", info.database.type, info.database.numSortOrder);
        std::string line = "database " + Narrow(info.database.name) + head;
        // The count comes from the device, so the loop also stops at four sort orders, while the
        // head still shows the full count.
        for (uint16_t i = 0; i < info.database.numSortOrder && i < 4; ++i) {
            std::snprintf(head, sizeof head, " %x/%x", info.database.sortOrders[i].propid,
                          info.database.sortOrders[i].flags);
            line += head;
        }
        lines->push_back(line);
        uint32_t dbOid = oid;
        // Each read moves on to the next record because of the auto-increment flag; without it the
        // loop below would get the same record again and not end. The database is opened by
        // identifier, so no name is passed.
        const kv::DevHandle db = kv::DevOpenDatabase(&dbOid, nullptr, 0, kv::DEV_CEDB_AUTOINCREMENT);
        for (;;) {
            uint8_t* buffer = nullptr;
            uint16_t count = 0;
            uint32_t size = 0;
            // Starting from a null buffer, the call allocates one from `heap` for each record, and
            // this loop has to free it, also when the read fails.
            if (kv::DevReadRecordProps(db, kv::DEV_CEDB_ALLOWREALLOC, &count, &buffer, &size, heap) == 0) {
                if (buffer) kv::DevHeapFree(heap, 0, buffer);
                break;
            }
            const auto* props = reinterpret_cast<const kv::DevPropVal*>(buffer);
            std::vector<std::string> texts;
            // Strings and blobs are reached through pointers in the properties, so their text must
            // be made before the buffer is freed.
            for (uint16_t i = 0; i < count; ++i) texts.push_back(PropText(props[i]));
            std::sort(texts.begin(), texts.end());
            std::string record = "record " + Narrow(info.database.name) + ":";
            for (const auto& t : texts) record += " " + t;
            lines->push_back(record);
            kv::DevHeapFree(heap, 0, buffer);
        }
        kv::DevCloseHandle(db);
    }
}

inline std::vector<std::string> DumpDevice() {
    std::vector<std::string> lines;
    DumpFolder(u"", &lines);
    for (uint32_t root : {kv::DEV_HKEY_CLASSES_ROOT, kv::DEV_HKEY_CURRENT_USER, kv::DEV_HKEY_LOCAL_MACHINE,
                          kv::DEV_HKEY_USERS})
        DumpKey(root, u"", &lines);
    DumpDatabases(&lines);
    // The final sort makes two dumps comparable with ==, whatever order the device enumerates in.
    // Equal lines are kept, so two identical records still count as two.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines of one kind ("file", "dir", "key", "value", "database", "record").
inline std::vector<std::string> Only(const std::vector<std::string>& dump, std::initializer_list<const char*> kinds) {
    std::vector<std::string> out;
    // The kind must be followed by a space at the very start of the line, so a name that contains
    // "file" doesn't match. The order of the dump is kept, and a kind given twice would yield its
    // lines twice.
    for (const auto& line : dump)
        for (const char* kind : kinds)
            if (line.rfind(std::string(kind) + " ", 0) == 0) out.push_back(line);
    return out;
}

} // namespace kvtest
