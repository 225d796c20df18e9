// The device tool's access to the attached device: files, registry and databases read and written
// through the platform in the shapes its commands need.
#include "tools/kvdevice/devaccess.h"

#include "formats/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

using namespace kv;

namespace kvtool {

// Known codes gain a short phrase in brackets and unknown ones keep just the number, so no code is
// lost. The result is one line that can be appended to a command's message.
std::string ErrorText(uint32_t code) {
    const char* what = nullptr;
    switch (code) {
    case DEV_ERROR_FILE_NOT_FOUND: what = "file not found"; break;
    case DEV_ERROR_PATH_NOT_FOUND: what = "path not found"; break;
    case DEV_ERROR_ACCESS_DENIED: what = "access denied"; break;
    case DEV_ERROR_INVALID_HANDLE: what = "invalid handle"; break;
    case DEV_ERROR_NOT_ENOUGH_MEMORY: what = "not enough memory"; break;
    case DEV_ERROR_SHARING_VIOLATION: what = "sharing violation"; break;
    case DEV_ERROR_FILE_EXISTS: what = "file exists"; break;
    case DEV_ERROR_INVALID_PARAMETER: what = "invalid parameter"; break;
    case DEV_ERROR_DISK_FULL: what = "disk full"; break;
    case DEV_ERROR_DIR_NOT_EMPTY: what = "folder not empty"; break;
    case DEV_ERROR_ALREADY_EXISTS: what = "already exists"; break;
    case DEV_ERROR_NO_MORE_ITEMS: what = "no more items"; break;
    case DEV_ERROR_NOT_SUPPORTED: what = "not supported"; break;
    case DEV_ERROR_WRITE_FAULT: what = "write fault"; break;
    case DEV_ERROR_READ_FAULT: what = "read fault"; break;
    default: break;
    }
    std::string out = "error " + std::to_string(code);
    if (what) out += std::string(" (") + what + ")";
    // A fault of the device's own store says which file is damaged and how.
    std::string damage;
    // The conditions run left to right, so the store is checked only for a read or write fault
    // while a device is attached. The damage text is added only when that check returns false.
    if ((code == DEV_ERROR_READ_FAULT || code == DEV_ERROR_WRITE_FAULT) && DevIsAttached() && !DevCheckStore(&damage))
        out += ": " + damage;
    return out;
}

// Turns a path typed by the user into the one form used here: backslashes, a leading backslash and
// no trailing one. "a/b/" becomes "\a\b", and both "" and "/" become "\".
std::u16string DevicePathArg(const std::string& utf8) {
    std::u16string path = Utf8ToUtf16(utf8);
    for (auto& c : path)
        if (c == u'/') c = u'\\';
    // Inserting the leading backslash first means the path is never empty, so the trimming loop's
    // size test can stop at one character and keep the root.
    if (path.empty() || path.front() != u'\\') path.insert(path.begin(), u'\\');
    while (path.size() > 1 && path.back() == u'\\') path.pop_back();
    return path;
}

// The high half is widened before the shift, otherwise it would be shifted out of 32 bits. With
// sizeHigh 1 and sizeLow 5 the result is 4294967301.
uint64_t EntrySize(const DevFindData& data) { return static_cast<uint64_t>(data.sizeHigh) << 32 | data.sizeLow; }

// Stops at the terminator or at DEV_MAX_PATH, so a name that fills the whole array is never read
// past its end.
static std::u16string EntryName(const DevFindData& d) {
    size_t n = 0;
    while (n < DEV_MAX_PATH && d.name[n]) ++n;
    return std::u16string(d.name, n);
}

// Fills entries with the folder's contents in NameLess order, leaving out "." and "..". An
// existing folder with nothing in it succeeds with an empty list; error is set only when false is
// returned.
bool ListFolder(const std::u16string& folder, std::vector<DevFindData>* entries, uint32_t* error) {
    entries->clear();
    const std::u16string pattern = JoinDevicePath(folder, u"*");
    DevFindData data{};
    const DevHandle find = DevFindFirstFile(pattern.c_str(), &data);
    if (find == DEV_INVALID_HANDLE) {
        // Saved at once because the attribute query below can replace the last error.
        const uint32_t code = DevGetLastError();
        // An empty folder finds nothing; a missing one is an error.
        const bool root = folder == u"\\";
        // The root is taken to be a folder without asking the device; any other path must prove
        // that it exists.
        const uint32_t attributes = root ? DEV_FILE_ATTRIBUTE_DIRECTORY : DevGetFileAttributes(folder.c_str());
        if (attributes != DEV_INVALID_FILE_ATTRIBUTES && (attributes & DEV_FILE_ATTRIBUTE_DIRECTORY)) return true;
        *error = attributes == DEV_INVALID_FILE_ATTRIBUTES ? DevGetLastError() : code;
        // A false return must carry a nonzero code, since callers have nothing else to report.
        if (*error == 0) *error = DEV_ERROR_PATH_NOT_FOUND;
        return false;
    }
    do {
        const std::u16string name = EntryName(data);
        // The dot entries have to go: RemoveTree recurses into whatever is listed here and would
        // otherwise climb to the parent or loop on the same folder.
        if (name != u"." && name != u"..") entries->push_back(data);
    } while (DevFindNextFile(find, &data));
    DevFindClose(find);
    // Sorting makes the output independent of the order in which the device returns its entries.
    std::sort(entries->begin(), entries->end(),
              [](const DevFindData& a, const DevFindData& b) { return NameLess(EntryName(a), EntryName(b)); });
    return true;
}

// Gets the details of one entry through a search that is closed straight after its first match, so
// the file itself is never opened. ListFolder gives the same call a pattern, so path should be a
// plain name here.
bool StatPath(const std::u16string& path, DevFindData* data, uint32_t* error) {
    const DevHandle find = DevFindFirstFile(path.c_str(), data);
    if (find == DEV_INVALID_HANDLE) {
        *error = DevGetLastError();
        return false;
    }
    DevFindClose(find);
    return true;
}

namespace {
// Closes the handle on every way out of a function. Setting handle to DEV_INVALID_HANDLE takes
// ownership away, as WriteDeviceFile does before closing by hand. A copy would close the same
// handle twice.
struct FileCloser {
    DevHandle handle;
    ~FileCloser() {
        if (handle != DEV_INVALID_HANDLE) DevCloseHandle(handle);
    }
};
} // namespace

// Streams a file to sink in pieces of at most 64 KiB, so hashing a large file needs no more memory
// than a small one. The pointer given to sink is good only during that call because the buffer is
// reused. When a later read fails, sink has already received the earlier pieces.
template <typename Sink>
static bool ReadAll(const std::u16string& path, Sink sink, uint32_t* error) {
    // Sharing for read and write lets the file be read while another holder has it open for
    // writing.
    FileCloser file{DevCreateFile(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE,
                                  DEV_OPEN_EXISTING, 0)};
    if (file.handle == DEV_INVALID_HANDLE) {
        *error = DevGetLastError();
        return false;
    }
    std::vector<uint8_t> buffer(1 << 16);
    while (true) {
        uint32_t read = 0;
        if (!DevReadFile(file.handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &read)) {
            *error = DevGetLastError();
            return false;
        }
        // A successful read of zero bytes is the end of the file, so an empty file succeeds
        // without sink being called.
        if (read == 0) return true;
        sink(buffer.data(), read);
    }
}

// On failure bytes may hold the part read before the error, so use it only when true is returned.
bool ReadDeviceFile(const std::u16string& path, std::string* bytes, uint32_t* error) {
    bytes->clear();
    return ReadAll(path, [&](const uint8_t* p, uint32_t n) { bytes->append(reinterpret_cast<const char*>(p), n); },
                   error);
}

// Carries the running hash from piece to piece, which gives the same result as hashing the whole
// content at once. An empty file yields FNV_OFFSET, and hash is left untouched on failure.
bool HashDeviceFile(const std::u16string& path, uint64_t* hash, uint32_t* error) {
    uint64_t h = FNV_OFFSET;
    if (!ReadAll(path, [&](const uint8_t* p, uint32_t n) { h = Fnv1a(h, p, n); }, error)) return false;
    *hash = h;
    return true;
}

// Replaces the file at path with the given bytes. The old content is gone as soon as the file is
// opened, so a failure later on leaves a partial file. A lastWrite of 0 means that no times are
// set.
bool WriteDeviceFile(const std::u16string& path, const void* bytes, size_t size, uint64_t lastWrite,
                     uint32_t* error) {
    FileCloser file{DevCreateFile(path.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL)};
    if (file.handle == DEV_INVALID_HANDLE) {
        *error = DevGetLastError();
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        // Writes go out in pieces of at most 1 MiB, which also keeps the count within 32 bits. A
        // size of 2.5 MiB takes three calls: 1 MiB, 1 MiB and 512 KiB.
        const uint32_t chunk = size > (1u << 20) ? (1u << 20) : static_cast<uint32_t>(size);
        uint32_t written = 0;
        // A short write counts as a failure even when the call reports success; with no error code
        // set, it becomes a write fault.
        if (!DevWriteFile(file.handle, p, chunk, &written) || written != chunk) {
            *error = DevGetLastError();
            if (*error == 0) *error = DEV_ERROR_WRITE_FAULT;
            return false;
        }
        p += chunk;
        size -= chunk;
    }
    // The times are set after the last write, because writing would move them again.
    if (lastWrite != 0 && !DevSetFileTime(file.handle, &lastWrite, &lastWrite, &lastWrite)) {
        *error = DevGetLastError();
        return false;
    }
    const DevHandle h = file.handle;
    // Ownership is dropped before the explicit close, so the destructor doesn't close the handle a
    // second time. Closing here rather than there lets a failed close be reported.
    file.handle = DEV_INVALID_HANDLE;
    if (!DevCloseHandle(h)) {
        *error = DevGetLastError();
        return false;
    }
    return true;
}

// Deletes depth first, because a folder can be removed only once it is empty. The first failure
// stops the work, and whatever was deleted before it stays deleted.
bool RemoveTree(const std::u16string& path, uint32_t* error) {
    const uint32_t attributes = DevGetFileAttributes(path.c_str());
    if (attributes == DEV_INVALID_FILE_ATTRIBUTES) {
        *error = DevGetLastError();
        return false;
    }
    if (!(attributes & DEV_FILE_ATTRIBUTE_DIRECTORY)) {
        if (DevDeleteFile(path.c_str())) return true;
        *error = DevGetLastError();
        return false;
    }
    std::vector<DevFindData> entries;
    // The listing is complete and its search closed before anything is deleted, so removals can't
    // disturb the enumeration.
    if (!ListFolder(path, &entries, error)) return false;
    for (const auto& e : entries)
        if (!RemoveTree(JoinDevicePath(path, EntryName(e)), error)) return false;
    if (DevRemoveDirectory(path.c_str())) return true;
    *error = DevGetLastError();
    return false;
}

// ---------------------------------------------------------------------------------------------

int32_t ReadKey(DevHKey key, std::vector<std::u16string>* subkeys, std::vector<RegValueItem>* values) {
    uint32_t maxSubKey = 0, maxName = 0, maxData = 0;
    int32_t rc = DevRegQueryInfoKey(key, nullptr, &maxSubKey, nullptr, &maxName, &maxData, nullptr);
    if (rc != 0) return rc;
    if (subkeys) {
        subkeys->clear();
        // Sized from the longest name the key reports, with spare room for a terminator. A key
        // that changes after the query is handled by the growth step in the loop.
        std::vector<char16_t> name(maxSubKey + 2);
        for (uint32_t index = 0;; ++index) {
            uint32_t len = static_cast<uint32_t>(name.size());
            rc = DevRegEnumKeyEx(key, index, name.data(), &len);
            if (rc == DEV_ERROR_MORE_DATA) {
                name.resize(name.size() * 2 + 256);
                // Retries the same entry with the larger buffer: the loop's increment undoes this
                // step. At index 0 the unsigned value wraps round and the increment brings it back
                // to 0.
                --index;
                continue;
            }
            if (rc == DEV_ERROR_NO_MORE_ITEMS) break;
            if (rc != 0) return rc;
            subkeys->emplace_back(name.data(), std::min<size_t>(len, name.size()));
        }
        std::sort(subkeys->begin(), subkeys->end(),
                  [](const std::u16string& a, const std::u16string& b) { return NameLess(a, b); });
    }
    if (values) {
        values->clear();
        std::vector<char16_t> name(maxName + 2);
        std::vector<uint8_t> data(maxData + 2);
        for (uint32_t index = 0;; ++index) {
            // The call overwrites both lengths with what it used, so they are set back to the full
            // capacity before each value.
            uint32_t len = static_cast<uint32_t>(name.size());
            uint32_t dataLen = static_cast<uint32_t>(data.size());
            uint32_t type = 0;
            rc = DevRegEnumValue(key, index, name.data(), &len, &type, data.data(), &dataLen);
            if (rc == DEV_ERROR_MORE_DATA) {
                name.resize(name.size() * 2 + 256);
                // Doubles, or jumps straight to the reported need when that is larger. With 10
                // bytes held and 100 needed, 102 are allocated in one step.
                data.resize(std::max<size_t>(data.size() * 2, dataLen + 2));
                --index;
                continue;
            }
            if (rc == DEV_ERROR_NO_MORE_ITEMS) break;
            if (rc != 0) return rc;
            RegValueItem item;
            item.name.assign(name.data(), std::min<size_t>(len, name.size()));
            item.type = type;
            // Copies only the bytes this value uses, since the buffer still holds leftovers of
            // longer values read earlier.
            item.data.assign(data.begin(), data.begin() + std::min<size_t>(dataLen, data.size()));
            values->push_back(std::move(item));
        }
        std::sort(values->begin(), values->end(),
                  [](const RegValueItem& a, const RegValueItem& b) { return NameLess(a.name, b.name); });
    }
    return 0;
}

// Appends this key and then its descendants, so a parent comes before its children in keys. The
// caller keeps ownership of key; only the subkeys opened here are closed here.
static int32_t WalkKey(DevHKey key, uint32_t root, const std::u16string& path, std::vector<RegKeyItem>* keys) {
    std::vector<std::u16string> subkeys;
    RegKeyItem item{root, path, {}};
    int32_t rc = ReadKey(key, &subkeys, &item.values);
    if (rc != 0) return rc;
    keys->push_back(std::move(item));
    for (const auto& name : subkeys) {
        DevHKey sub = 0;
        rc = DevRegOpenKeyEx(key, name.c_str(), 0, 0, &sub);
        if (rc != 0) return rc;
        // Paths are relative to the root and have no leading backslash: "A" below an empty path
        // stays "A", and its child becomes "A\B".
        rc = WalkKey(sub, root, path.empty() ? name : path + u"\\" + name, keys);
        // Closed before the result is looked at, so a failure deep in the tree leaves no key open
        // on the way up.
        DevRegCloseKey(sub);
        if (rc != 0) return rc;
    }
    return 0;
}

// Collects the key at path and everything below it. When false is returned, keys may hold the part
// walked before the error.
bool WalkRegistry(uint32_t root, const std::u16string& path, std::vector<RegKeyItem>* keys, int32_t* error) {
    DevHKey key = root;
    // An empty path walks the root itself, which was not opened here and so is not closed at the
    // end either.
    if (!path.empty()) {
        *error = DevRegOpenKeyEx(root, path.c_str(), 0, 0, &key);
        if (*error != 0) return false;
    }
    *error = WalkKey(key, root, path, keys);
    if (!path.empty()) DevRegCloseKey(key);
    return *error == 0;
}

// ---------------------------------------------------------------------------------------------

static DatabaseItem ToDatabaseItem(uint32_t oid, const DevDatabaseInfo& info) {
    DatabaseItem item;
    item.oid = oid;
    size_t n = 0;
    while (n < DEV_DB_MAXNAMELEN && info.name[n]) ++n;
    item.name.assign(info.name, n);
    item.type = info.type;
    item.numRecords = info.numRecords;
    // The device's count is capped at the array's length, so a larger one can't lead past its end.
    for (uint16_t i = 0; i < info.numSortOrder && i < DEV_DB_MAXSORTORDER; ++i)
        item.sortOrders.push_back(info.sortOrders[i]);
    return item;
}

// Gathers the object ids first, closes the search, and then looks each one up. One failed lookup
// fails the whole listing.
bool ListDatabases(std::vector<DatabaseItem>* databases, uint32_t* error) {
    databases->clear();
    const DevHandle find = DevFindFirstDatabase(0);
    if (find == DEV_INVALID_HANDLE) {
        *error = DevGetLastError();
        return false;
    }
    std::vector<uint32_t> oids;
    while (const uint32_t oid = DevFindNextDatabase(find)) oids.push_back(oid);
    DevCloseHandle(find);
    for (uint32_t oid : oids) {
        DevOidInfo info{};
        if (!DevOidGetInfo(oid, &info) || info.objType != DEV_OBJTYPE_DATABASE) {
            *error = DevGetLastError();
            return false;
        }
        databases->push_back(ToDatabaseItem(oid, info.database));
    }
    std::sort(databases->begin(), databases->end(),
              [](const DatabaseItem& a, const DatabaseItem& b) { return NameLess(a.name, b.name); });
    return true;
}

// An exact name wins over one that only NameEquals accepts, so when both exist the one spelled as
// asked is returned.
bool FindDatabase(const std::u16string& name, DatabaseItem* database, uint32_t* error) {
    std::vector<DatabaseItem> all;
    if (!ListDatabases(&all, error)) return false;
    for (const auto& d : all)
        if (d.name == name) return *database = d, true;
    for (const auto& d : all)
        if (NameEquals(d.name, name)) return *database = d, true;
    *error = DEV_ERROR_FILE_NOT_FOUND;
    return false;
}

const char* PropTypeName(uint16_t type) {
    switch (type) {
    case DEV_CEVT_I2: return "i2";
    case DEV_CEVT_UI2: return "ui2";
    case DEV_CEVT_I4: return "i4";
    case DEV_CEVT_UI4: return "ui4";
    case DEV_CEVT_FILETIME: return "filetime";
    case DEV_CEVT_LPWSTR: return "string";
    case DEV_CEVT_BLOB: return "blob";
    case DEV_CEVT_BOOL: return "bool";
    case DEV_CEVT_R8: return "double";
    default: return nullptr;
    }
}

// Accepts a name, one of its aliases, or the type's number. Names are compared exactly, including
// case, and a number counts only if it belongs to a listed type. The names PropTypeName returns
// are all accepted.
bool ParsePropType(const std::string& text, uint16_t* type) {
    static const struct {
        const char* name;
        uint16_t type;
    } names[] = {{"i2", DEV_CEVT_I2},        {"ui2", DEV_CEVT_UI2},     {"i4", DEV_CEVT_I4},
                 {"ui4", DEV_CEVT_UI4},      {"filetime", DEV_CEVT_FILETIME}, {"string", DEV_CEVT_LPWSTR},
                 {"lpwstr", DEV_CEVT_LPWSTR}, {"str", DEV_CEVT_LPWSTR}, {"blob", DEV_CEVT_BLOB},
                 {"bool", DEV_CEVT_BOOL},    {"double", DEV_CEVT_R8},   {"r8", DEV_CEVT_R8}};
    for (const auto& n : names)
        if (text == n.name) return *type = n.type, true;
    uint32_t number = 0;
    if (!ParseU32(text, &number)) return false;
    for (const auto& n : names)
        if (n.type == number) return *type = n.type, true;
    return false;
}

// The type held in propid decides which member of val is read. A null string prints as bare null,
// which keeps it apart from a quoted empty one.
std::string FormatPropValue(const DevPropVal& prop) {
    char buf[64];
    switch (DevPropType(prop.propid)) {
    case DEV_CEVT_I2: return std::to_string(prop.val.iVal);
    case DEV_CEVT_UI2: return std::to_string(prop.val.uiVal);
    case DEV_CEVT_I4: return std::to_string(prop.val.lVal);
    case DEV_CEVT_UI4: return std::to_string(prop.val.ulVal);
    case DEV_CEVT_FILETIME: return FormatFileTime(prop.val.filetime, true);
    case DEV_CEVT_LPWSTR: {
        if (!prop.val.lpwstr) return "null";
        size_t n = 0;
        while (prop.val.lpwstr[n]) ++n;
        return Quote(std::u16string_view(prop.val.lpwstr, n));
    }
    case DEV_CEVT_BLOB:
        return "hex:" + (prop.val.blob.data ? Hex(prop.val.blob.data, prop.val.blob.size) : std::string());
    case DEV_CEVT_BOOL: return std::to_string(prop.val.boolVal);
    // Seventeen significant digits are enough to get exactly the same double back when the text is
    // parsed.
    case DEV_CEVT_R8: std::snprintf(buf, sizeof buf, "%.17g", prop.val.dblVal); return buf;
    default: return "?";
    }
}

// Reads every record in order and turns its properties into text. It succeeds only when exactly as
// many distinct records arrive as the database reports; an empty database succeeds with no
// records.
bool ReadRecords(uint32_t databaseOid, std::vector<RecordItem>* records, uint32_t* error) {
    records->clear();
    DevOidInfo info{};
    if (!DevOidGetInfo(databaseOid, &info) || info.objType != DEV_OBJTYPE_DATABASE) {
        *error = DevGetLastError() ? DevGetLastError() : DEV_ERROR_INVALID_PARAMETER;
        return false;
    }
    uint32_t oid = databaseOid;
    // Auto-increment moves the position on after each read, so the loop needs no seek.
    const DevHandle db = DevOpenDatabase(&oid, nullptr, 0, DEV_CEDB_AUTOINCREMENT);
    if (db == DEV_INVALID_HANDLE) {
        *error = DevGetLastError();
        return false;
    }
    const DevHandle heap = DevGetProcessHeap();
    uint8_t* buffer = nullptr;
    uint32_t bufferSize = 0;
    std::unordered_set<uint32_t> seen;
    bool repeated = false;
    // Never more reads than the database holds records, so a read position that fails to move on
    // can't keep us here.
    while (records->size() < info.database.numRecords) {
        uint16_t count = 0;
        // The call may allocate or enlarge buffer from heap, so its address can change between
        // reads. The same buffer is offered again each time and freed once after the loop.
        const uint32_t recordOid = DevReadRecordProps(db, DEV_CEDB_ALLOWREALLOC, &count, &buffer, &bufferSize, heap);
        if (recordOid == 0) break;
        // Coming back to a record already seen means the position has gone round, so reading
        // stops.
        if (!seen.insert(recordOid).second) {
            repeated = true;
            break;
        }
        RecordItem record{recordOid, {}};
        const auto* props = reinterpret_cast<const DevPropVal*>(buffer);
        // Values become text at once, because strings and blobs may point into the buffer that the
        // next read overwrites.
        for (uint16_t i = 0; i < count; ++i) record.props.push_back({props[i].propid, FormatPropValue(props[i])});
        records->push_back(std::move(record));
    }
    if (buffer) DevHeapFree(heap, 0, buffer);
    DevCloseHandle(db);
    // A read that stopped early or went round would look like another database.
    if (repeated || records->size() != info.database.numRecords) {
        *error = DEV_ERROR_READ_FAULT;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

static std::u16string CString(const char16_t* s) {
    if (!s) return {};
    size_t n = 0;
    while (s[n]) ++n;
    return std::u16string(s, n);
}

// Asks for the handles and then for each notification's details. One that disappears in between is
// skipped rather than failing the whole list.
bool ListNotifications(std::vector<NotificationItem>* items, uint32_t* error) {
    items->clear();
    std::vector<uint32_t> handles;
    uint32_t needed = 0;
    // The first pass has no room and learns the count; later ones resize and ask again, as the
    // number may grow meanwhile. If 3 are needed and then 5, the third pass has room for 5. The
    // limit stops a count that keeps growing from holding the loop.
    for (int attempt = 0; attempt < 8; ++attempt) {
        handles.resize(needed);
        if (!DevGetUserNotificationHandles(handles.data(), static_cast<uint32_t>(handles.size()), &needed) &&
            needed <= handles.size()) {
            *error = DevGetLastError();
            return false;
        }
        if (needed <= handles.size()) break;
    }
    // Drops unused slots when fewer handles came back than there was room for, and never extends
    // the list past what was fetched.
    handles.resize(std::min<size_t>(needed, handles.size()));
    for (uint32_t handle : handles) {
        uint32_t size = 0;
        DevGetUserNotification(handle, 0, &size, nullptr);
        if (size == 0) continue; // cleared meanwhile
        // Eight-byte elements keep the buffer aligned for the structure read from it. Rounding up
        // covers the size: 20 bytes take 3 elements, or 24 bytes.
        std::vector<uint64_t> storage(size / 8 + 1);
        auto* buffer = reinterpret_cast<uint8_t*>(storage.data());
        if (!DevGetUserNotification(handle, size, &size, buffer)) continue;
        const auto* trigger = reinterpret_cast<const DevNotificationTrigger*>(buffer);
        // The strings are copied here because the storage is gone at the end of this pass.
        items->push_back({handle, trigger->type, trigger->event, CString(trigger->application),
                          CString(trigger->arguments), trigger->startTime, trigger->endTime});
    }
    return true;
}

// Fields are padded with zeros to a fixed width, so month 3 prints as 03 and columns line up.
// Values are printed as given, with no range check.
std::string FormatSystemTime(const DevSystemTime& st) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.year, st.month, st.day, st.hour, st.minute,
                  st.second);
    return buf;
}

} // namespace kvtool
