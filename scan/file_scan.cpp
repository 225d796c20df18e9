// The file system scan: the depth-first walk, and one journal entry per file or folder with the
// CRC-16 of a file's contents.
#include <cstring>
#include <string>
#include <unordered_map>

#include "model/crc16.h"
#include "model/object_info.h"
#include "scan/exclusions.h"
#include "scan/scans.h"
#include "storage/oplog.h"

namespace kv {

namespace {

constexpr size_t kPathLimit = DEV_MAX_PATH - 1; // characters, terminator not counted

std::vector<uint32_t> g_unreadable;
const std::unordered_set<uint32_t>* g_compared = nullptr;
std::unordered_map<uint32_t, uint32_t> g_scannedBytes;

size_t Length(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0 && n < DEV_MAX_PATH) ++n;
    return n;
}

// CRC-16 of the file's contents through a read-only view of the whole file: one open per file.
bool FileDataCrc(const char16_t* path, uint32_t attributes, uint16_t* crc) {
    const DevHandle file = DevCreateFileForMapping(path, DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING,
                                                   attributes | DEV_FILE_FLAG_RANDOM_ACCESS);
    if (file == DEV_INVALID_HANDLE) return false;
    bool ok = false;
    // The file may have changed since it was listed: checksum what it holds now, never past its end.
    const uint32_t size = DevGetFileSize(file, nullptr);
    if (size == 0) {
        *crc = 0xFFFF;
        ok = true;
    } else if (size != 0xFFFFFFFF) {
        const DevHandle mapping = DevCreateFileMapping(file, DEV_PAGE_READONLY, 0, 0);
        if (mapping != DEV_INVALID_HANDLE && mapping != 0) {
            if (const void* view = DevMapViewOfFile(mapping, DEV_FILE_MAP_READ, 0, 0, 0)) {
                *crc = Crc16(view, size);
                ok = true;
                DevUnmapViewOfFile(view);
            }
            DevCloseHandle(mapping);
        }
    }
    DevCloseHandle(file);
    return ok;
}

} // namespace

void WalkFiles(ObjectList* list, int foundFlag, const char16_t* parentPath, const DevFindData& found,
               FileFoundCallback callback) {
    // Only the folder's own entries "." and ".." are passed over; a file named ".profile" is the
    // user's like any other.
    if (found.name[0] == u'.' && (found.name[1] == 0 || (found.name[1] == u'.' && found.name[2] == 0))) return;
    if (foundFlag) callback(list, parentPath, found);
    if (!(found.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) || (found.attributes & DEV_FILE_ATTRIBUTE_TEMPORARY))
        return;

    std::u16string path(parentPath);
    if (foundFlag) {
        path += u'\\';
        path.append(found.name, Length(found.name));
    }
    if (path.size() + 4 > kPathLimit) return;
    const std::u16string pattern = path + u"\\*.*";
    DevFindData match;
    const DevHandle find = DevFindFirstFile(pattern.c_str(), &match);
    if (find == DEV_INVALID_HANDLE) return;
    do {
        WalkFiles(list, 1, path.c_str(), match, callback);
    } while (DevFindNextFile(find, &match));
    DevFindClose(find);
}

namespace {

// A restore's copy left beside its file by a kill or a power cut (see CopyTarget): a file no session
// holds, writable, of exactly a copy's name, with the file it stands for beside it. A backup removes
// it instead of saving it as a file of its own.
bool LeftoverCopy(const char16_t* parentPath, const DevFindData& found) {
    constexpr uint32_t kKept = DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_READONLY | DEV_FILE_ATTRIBUTE_INROM |
                               DEV_FILE_ATTRIBUTE_ROMMODULE;
    if (!g_compared || g_compared->contains(found.oid) || (found.attributes & kKept)) return false;
    const std::u16string_view target = CopyTarget(std::u16string_view(found.name, Length(found.name)));
    if (target.empty()) return false;
    std::u16string path = std::u16string(parentPath) + u'\\';
    const uint32_t beside = DevGetFileAttributes((path + std::u16string(target)).c_str());
    if (beside == DEV_INVALID_FILE_ATTRIBUTES || (beside & DEV_FILE_ATTRIBUTE_DIRECTORY)) return false;
    path.append(found.name, Length(found.name));
    if (!DevDeleteFile(path.c_str())) return false;
    WriteLog((path + u": a restore's copy left beside its file, removed").c_str(), u"ScanFiles", true);
    return true;
}

} // namespace

int OnFileFound(ObjectList* list, const char16_t* parentPath, const DevFindData& found) {
    if (IsExcludedObject(RULES_FILE, parentPath, found.name)) return 1;
    if (LeftoverCopy(parentPath, found)) return 1;
    ObjectInfo info;
    if (!GetOIDInfo(0, found.oid, &info)) return 1;
    if (found.attributes & (DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE)) return 1;

    JournalEntry entry{};
    entry.dwOID = found.oid;
    entry.propCRC = ObjectInfoCrc(info);
    if (found.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) {
        if (found.attributes & DEV_FILE_ATTRIBUTE_TEMPORARY) return 1;
        entry.dataCRC = 0;
    } else if (found.sizeLow == 0) {
        entry.dataCRC = 0xFFFF;
    } else if (g_compared && !g_compared->contains(found.oid)) {
        entry.dataCRC = 0;
    } else {
        std::u16string path(parentPath);
        path += u'\\';
        path.append(found.name, Length(found.name));
        if (path.size() > kPathLimit) return 1;
        if (!FileDataCrc(path.c_str(), found.attributes, &entry.dataCRC)) {
            g_unreadable.push_back(found.oid);
            return 1;
        }
    }
    entry.propOffset = 0;
    entry.dataOffset = 0;
    entry.session = 0xFFFF;
    entry.flags = JF_SCANNED;
    entry.kind = OBJ_FILE;
    AddEntry(list, entry);
    // Only a backup (which passes the compared state) estimates the room its items need.
    if (g_compared) g_scannedBytes[found.oid] = static_cast<uint32_t>(ObjectInfoSize(info)) + info.dataSize;
    return 1;
}

void ScanFiles(ObjectList* list, const std::unordered_set<uint32_t>* compared) {
    g_unreadable.clear();
    g_scannedBytes.clear();
    g_compared = compared;
    DevFindData start{};
    start.attributes = DEV_FILE_ATTRIBUTE_DIRECTORY;
    WalkFiles(list, 0, u"", start, OnFileFound);
    g_compared = nullptr;
}

uint32_t ScannedFileBytes(uint32_t oid) {
    const auto it = g_scannedBytes.find(oid);
    return it == g_scannedBytes.end() ? 0 : it->second;
}

const std::vector<uint32_t>& UnreadableFiles() { return g_unreadable; }

} // namespace kv
