// The registry: four roots, keys and values in the shared store.
#include "core.h"
#include "util.h"

#include <algorithm>
#include <cstring>

namespace kv {

using namespace core;

namespace {

// Limits each component of a key path as well as a value's name, in UTF-16 units without the
// terminator.
constexpr size_t kMaxNameChars = 255;
constexpr uint32_t kMaxDataBytes = 1u << 20;
// Returned when a handle is still in the table but the key it names is gone from the store.
constexpr int32_t kErrorKeyDeleted = 1018;

// An open handle holds a place, not the key itself: each use looks the path up again. So a handle
// outlives its key's deletion, and works again if a key is created at the same path. The path
// keeps the caller's spelling; Find makes the upper-case form.
struct OpenKey {
    uint32_t root;
    std::u16string path; // without the root, components joined by "\"
};
// Handles of this process only, guarded by the mutex that the public functions take. The
// predefined roots have no entry here.
std::map<DevHKey, OpenKey>& Keys() {
    static std::map<DevHKey, OpenKey> keys;
    return keys;
}

// Resolves a handle and an optional subkey to (root, path). Error code or 0.
int32_t Target(DevHKey key, const char16_t* subKey, OpenKey* out) {
    // The predefined roots are consecutive numbers, so the distance from the first is the store's
    // root index: DEV_HKEY_CLASSES_ROOT gives 0, the next one 1.
    if (key >= DEV_HKEY_CLASSES_ROOT && key <= DEV_HKEY_USERS) {
        out->root = key - DEV_HKEY_CLASSES_ROOT;
        out->path.clear();
    } else {
        auto it = Keys().find(key);
        if (it == Keys().end()) return DEV_ERROR_INVALID_HANDLE;
        *out = it->second;
    }
    if (!subKey) return 0;
    size_t len = util::Length16(subKey, 4096);
    if (len >= 4096) return DEV_ERROR_INVALID_PARAMETER;
    std::u16string sub(subKey, len);
    size_t start = 0;
    // Appends the subkey component by component. Empty components are skipped, so "\A\\B\" under
    // "Software" gives "Software\A\B", and an empty subkey leaves the handle's own path. The loop
    // ends because `start` always moves past `end`.
    while (start <= sub.size()) {
        size_t end = sub.find(u'\\', start);
        if (end == std::u16string::npos) end = sub.size();
        if (end > start) {
            std::u16string part = sub.substr(start, end - start);
            if (part.size() > kMaxNameChars) return DEV_ERROR_INVALID_PARAMETER;
            // The separator goes in only after earlier text, so a path directly under a root has
            // no leading backslash.
            out->path += (out->path.empty() ? u"" : u"\\") + part;
        }
        start = end + 1;
    }
    return 0;
}

using Key = std::shared_ptr<const store::RegKey>;

// The key `k` names, read from the store; null when it doesn't exist.
Key Find(const OpenKey& k) { return Dev()->store.state.FindKey(k.root, util::UpperCopy(k.path)); }
bool Exists(const OpenKey& k) { return Find(k) != nullptr; }
// The error for an object that wasn't found: a damaged store says so rather than "missing".
int32_t Missing(int32_t err) { return Dev()->store.Damage().empty() ? err : static_cast<int32_t>(DEV_ERROR_READ_FAULT); }

// Numbers rise by 4 from 0x1004 up to 0x7FFFFFEC, then start again at 0x1004. The loop skips
// numbers still open, which matters only after that wrap.
DevHKey NewHandle(const OpenKey& k) {
    static DevHKey next = 0x1000;
    do {
        next += 4;
        if (next >= 0x7FFFFFF0) next = 0x1004;
    } while (Keys().count(next));
    Keys()[next] = k;
    return next;
}

// The key a handle names, or false with the error.
Key Existing(DevHKey key, OpenKey* k, int32_t* err) {
    *err = Target(key, nullptr, k);
    if (*err) return nullptr;
    // The shared pointer keeps the key's data alive for as long as the caller reads from it.
    Key found = Find(*k);
    if (!found) *err = Missing(kErrorKeyDeleted);
    return found;
}

// Registry functions return their error code directly, so a failed Ready is turned from the last
// error into a return value; 0 means go on.
int32_t Begin() {
    if (!Ready()) return static_cast<int32_t>(DevGetLastError());
    return 0;
}

// A null name and an empty one both mean the value with the empty name. The scan looks one unit
// past the limit: a name of 256 units or more counts as 256 and is refused, while 255 passes.
bool ValidValueName(const char16_t* name, std::u16string* out) {
    if (!name) {
        out->clear();
        return true;
    }
    size_t len = util::Length16(name, kMaxNameChars + 1);
    if (len > kMaxNameChars) return false;
    out->assign(name, len);
    return true;
}

uint64_t Now() { return DeviceNowUtc(); }

} // namespace

namespace core {
// The counter in NewHandle isn't reset, so a handle from before gives "invalid handle" rather than
// silently naming a newly opened key, until the numbers wrap. No lock is taken here.
void DropStaleRegistryHandles() { Keys().clear(); }
} // namespace core

int32_t DevRegOpenKeyEx(DevHKey key, const char16_t* subKey, uint32_t, uint32_t, DevHKey* result) {
    std::lock_guard lock(Mutex());
    if (int32_t e = Begin()) return e;
    if (!result) return DEV_ERROR_INVALID_PARAMETER;
    OpenKey k;
    if (int32_t e = Target(key, subKey, &k)) return e;
    // A missing key is reported here; nothing is created, and no handle is made.
    if (!Exists(k)) return Missing(DEV_ERROR_FILE_NOT_FOUND);
    *result = NewHandle(k);
    return 0;
}

int32_t DevRegCreateKeyEx(DevHKey key, const char16_t* subKey, DevHKey* result, uint32_t* disposition) {
    std::lock_guard lock(Mutex());
    if (int32_t e = Begin()) return e;
    if (!result) return DEV_ERROR_INVALID_PARAMETER;
    OpenKey k;
    if (int32_t e = Target(key, subKey, &k)) return e;
    {
        // A key that is there is opened without taking the store's lock, as DevRegOpenKeyEx would.
        OpenKey base;
        // The result can be ignored: the same handle was resolved just above, under the same
        // mutex. The base is checked too, so that a handle to a deleted key isn't taken for a good
        // one.
        Target(key, nullptr, &base);
        if (Exists(base) && Exists(k)) {
            *result = NewHandle(k);
            if (disposition) *disposition = DEV_REG_OPENED_EXISTING_KEY;
            return 0;
        }
    }
    auto& s = Dev()->store;
    // From here to EndWrite errors are collected in `err` instead of returned, so that each path
    // after a successful BeginWrite reaches EndWrite.
    if (!s.BeginWrite()) return DEV_ERROR_WRITE_FAULT;
    int32_t err = 0;
    OpenKey parent = k;
    parent.path.clear();
    {
        // The handle the subkey is relative to must still exist.
        OpenKey base;
        Target(key, nullptr, &base);
        if (!Exists(base)) err = Missing(kErrorKeyDeleted);
    }
    // Asked again now that writing has begun, since the first look was made without the store's
    // lock. If the key has appeared meanwhile, nothing is appended and the caller is told it was
    // opened, not created.
    bool existed = Exists(k);
    if (!err && !existed && !s.Append(store::EncRegCreateKey(k.root, k.path, Now()))) err = DEV_ERROR_WRITE_FAULT;
    s.EndWrite();
    if (err) return err;
    *result = NewHandle(k);
    if (disposition) *disposition = existed ? DEV_REG_OPENED_EXISTING_KEY : DEV_REG_CREATED_NEW_KEY;
    return 0;
}

int32_t DevRegCloseKey(DevHKey key) {
    std::lock_guard lock(Mutex());
    // Closing a predefined root succeeds and does nothing; it stays usable. Any other handle can
    // be closed once, and a second close finds no entry.
    if (key >= DEV_HKEY_CLASSES_ROOT && key <= DEV_HKEY_USERS) return 0;
    return Keys().erase(key) ? 0 : static_cast<int32_t>(DEV_ERROR_INVALID_HANDLE);
}

int32_t DevRegQueryInfoKey(DevHKey key, uint32_t* subKeys, uint32_t* maxSubKeyLen, uint32_t* values,
                           uint32_t* maxValueNameLen, uint32_t* maxValueLen, uint64_t* lastWriteTime) {
    std::lock_guard lock(Mutex());
    if (int32_t e = Begin()) return e;
    int32_t err = 0;
    OpenKey at;
    Key found = Existing(key, &at, &err);
    if (!found) return err;
    const store::RegKey& k = *found;
    size_t maxSub = 0, maxName = 0, maxData = 0;
    // Name maxima are in UTF-16 units without the terminator, so a caller must add one when sizing
    // a buffer for the enumeration calls. The data maximum is in bytes. A key without subkeys or
    // values gives zeros.
    for (auto& c : k.children) maxSub = std::max(maxSub, c.size());
    for (auto& v : k.values) {
        maxName = std::max(maxName, v.name.size());
        maxData = std::max<size_t>(maxData, v.size);
    }
    if (subKeys) *subKeys = static_cast<uint32_t>(k.children.size());
    if (maxSubKeyLen) *maxSubKeyLen = static_cast<uint32_t>(maxSub);
    if (values) *values = static_cast<uint32_t>(k.values.size());
    if (maxValueNameLen) *maxValueNameLen = static_cast<uint32_t>(maxName);
    if (maxValueLen) *maxValueLen = static_cast<uint32_t>(maxData);
    if (lastWriteTime) *lastWriteTime = k.lastWrite;
    return 0;
}

int32_t DevRegEnumKeyEx(DevHKey key, uint32_t index, char16_t* name, uint32_t* nameLen) {
    std::lock_guard lock(Mutex());
    if (int32_t e = Begin()) return e;
    if (!name || !nameLen) return DEV_ERROR_INVALID_PARAMETER;
    int32_t err = 0;
    OpenKey at;
    Key found = Existing(key, &at, &err);
    if (!found) return err;
    const store::RegKey& k = *found;
    if (index >= k.children.size()) return DEV_ERROR_NO_MORE_ITEMS;
    const std::u16string& n = k.children[index];
    // The length counts the terminator on the way in but not on the way out: "Run" needs at least
    // 4 and sets 3. When the buffer is too small, the length is left unchanged.
    if (*nameLen < n.size() + 1) return DEV_ERROR_MORE_DATA;
    std::memcpy(name, n.data(), n.size() * sizeof(char16_t));
    name[n.size()] = 0;
    *nameLen = static_cast<uint32_t>(n.size());
    return 0;
}

namespace {
// Hands out a value's data for both the enumeration and the query. Without a buffer it reports
// only the size. For a 10-byte value and a 4-byte buffer it copies nothing, sets the length to 10
// and returns DEV_ERROR_MORE_DATA. The type is filled in even then.
int32_t CopyData(const store::RegValue& v, uint32_t* type, uint8_t* data, uint32_t* dataLen) {
    if (type) *type = v.type;
    if (!dataLen) return data ? static_cast<int32_t>(DEV_ERROR_INVALID_PARAMETER) : 0;
    uint32_t size = static_cast<uint32_t>(v.data.size());
    if (!data) {
        *dataLen = size;
        return 0;
    }
    if (*dataLen < size) {
        *dataLen = size;
        return DEV_ERROR_MORE_DATA;
    }
    std::memcpy(data, v.data.data(), size);
    *dataLen = size;
    return 0;
}
} // namespace

int32_t DevRegEnumValue(DevHKey key, uint32_t index, char16_t* name, uint32_t* nameLen, uint32_t* type, uint8_t* data,
                        uint32_t* dataLen) {
    std::lock_guard lock(Mutex());
    if (int32_t e = Begin()) return e;
    if (!name || !nameLen) return DEV_ERROR_INVALID_PARAMETER;
    int32_t err = 0;
    OpenKey at;
    Key found = Existing(key, &at, &err);
    if (!found) return err;
    const store::RegKey& k = *found;
    if (index >= k.values.size()) return DEV_ERROR_NO_MORE_ITEMS;
    store::RegValue v;
    // The key's entry supplies the name at this index; the data is fetched separately, by
    // upper-case path and name.
    if (!Dev()->store.state.GetValue(at.root, util::UpperCopy(at.path), util::UpperCopy(k.values[index].name), &v))
        return Missing(DEV_ERROR_NO_MORE_ITEMS);
    if (*nameLen < v.name.size() + 1) return DEV_ERROR_MORE_DATA;
    // CopyData would find this too, but only after the name had been written. Checking first
    // leaves the name buffer and its length untouched, so the caller can retry the same index with
    // a larger data buffer.
    if (data && dataLen && *dataLen < v.data.size()) {
        *dataLen = static_cast<uint32_t>(v.data.size());
        return DEV_ERROR_MORE_DATA;
    }
    std::memcpy(name, v.name.data(), v.name.size() * sizeof(char16_t));
    name[v.name.size()] = 0;
    *nameLen = static_cast<uint32_t>(v.name.size());
    return CopyData(v, type, data, dataLen);
}

int32_t DevRegQueryValueEx(DevHKey key, const char16_t* name, uint32_t* type, uint8_t* data, uint32_t* dataLen) {
    std::lock_guard lock(Mutex());
    if (int32_t e = Begin()) return e;
    int32_t err = 0;
    OpenKey at;
    // The key is checked before the value, so a deleted key gives 1018 and not the "file not
    // found" of a missing value.
    if (!Existing(key, &at, &err)) return err;
    std::u16string n;
    if (!ValidValueName(name, &n)) return DEV_ERROR_INVALID_PARAMETER;
    store::RegValue v;
    if (!Dev()->store.state.GetValue(at.root, util::UpperCopy(at.path), util::UpperCopy(n), &v))
        return Missing(DEV_ERROR_FILE_NOT_FOUND);
    return CopyData(v, type, data, dataLen);
}

int32_t DevRegSetValueEx(DevHKey key, const char16_t* name, uint32_t type, const uint8_t* data, uint32_t dataLen) {
    std::lock_guard lock(Mutex());
    if (int32_t e = Begin()) return e;
    std::u16string n;
    if (!ValidValueName(name, &n)) return DEV_ERROR_INVALID_PARAMETER;
    if (type != DEV_REG_NONE && type != DEV_REG_SZ && type != DEV_REG_EXPAND_SZ && type != DEV_REG_BINARY &&
        type != DEV_REG_DWORD && type != DEV_REG_MULTI_SZ)
        return DEV_ERROR_INVALID_PARAMETER;
    // Empty data may come with a null pointer; a length above 0 may not. The limit itself, 1048576
    // bytes, is still accepted.
    if (dataLen > kMaxDataBytes || (dataLen && !data)) return DEV_ERROR_INVALID_PARAMETER;
    if (type == DEV_REG_DWORD && dataLen != 4) return DEV_ERROR_INVALID_PARAMETER;
    OpenKey k;
    if (int32_t e = Target(key, nullptr, &k)) return e;
    auto& s = Dev()->store;
    if (!s.BeginWrite()) return DEV_ERROR_WRITE_FAULT;
    int32_t err = 0;
    // The key's existence is tested between BeginWrite and EndWrite, together with the append, so
    // that no value is recorded for a key already found to be gone.
    if (!Exists(k)) err = Missing(kErrorKeyDeleted);
    else if (!s.Append(store::EncRegSetValue(k.root, k.path, n, type,
                                             std::string(reinterpret_cast<const char*>(data), dataLen), Now())))
        err = DEV_ERROR_WRITE_FAULT;
    s.EndWrite();
    return err;
}

int32_t DevRegDeleteKey(DevHKey key, const char16_t* subKey) {
    std::lock_guard lock(Mutex());
    if (int32_t e = Begin()) return e;
    if (!subKey || !*subKey) return DEV_ERROR_INVALID_PARAMETER; // never a root or the handle's own key
    OpenKey k;
    if (int32_t e = Target(key, subKey, &k)) return e;
    // On a root handle a subkey of backslashes alone passes the test above but adds no component;
    // the empty path would then mean the root itself.
    if (k.path.empty()) return DEV_ERROR_INVALID_PARAMETER;
    auto& s = Dev()->store;
    if (!s.BeginWrite()) return DEV_ERROR_WRITE_FAULT;
    int32_t err = 0;
    // Handles open on the deleted key stay in the table; their next use finds no key and reports
    // 1018.
    if (!Exists(k)) err = Missing(DEV_ERROR_FILE_NOT_FOUND);
    else if (!s.Append(store::EncRegDeleteKey(k.root, k.path))) err = DEV_ERROR_WRITE_FAULT;
    s.EndWrite();
    return err;
}

int32_t DevRegDeleteValue(DevHKey key, const char16_t* name) {
    std::lock_guard lock(Mutex());
    if (int32_t e = Begin()) return e;
    std::u16string n;
    if (!ValidValueName(name, &n)) return DEV_ERROR_INVALID_PARAMETER;
    OpenKey k;
    if (int32_t e = Target(key, nullptr, &k)) return e;
    auto& s = Dev()->store;
    if (!s.BeginWrite()) return DEV_ERROR_WRITE_FAULT;
    int32_t err = 0;
    // Looked up after BeginWrite, and kept, so that a missing key (1018) and a missing value (file
    // not found) get different errors. Only a value that is there leads to a delete record.
    Key found = Find(k);
    if (!found) err = Missing(kErrorKeyDeleted);
    else if (found->FindValue(util::UpperCopy(n)) < 0) err = DEV_ERROR_FILE_NOT_FOUND;
    else if (!s.Append(store::EncRegDeleteValue(k.root, k.path, n))) err = DEV_ERROR_WRITE_FAULT;
    s.EndWrite();
    return err;
}

} // namespace kv
