// The object store's shared state: the commit header that is also the lock, the operation log, and
// the replica each process brings up to date before every operation.
#include "store.h"

#include "util.h"

#include <atomic>
#include <cstring>

namespace kv::store {

using util::Put16;
using util::Put32;
using util::Put64;
using util::PutBytes;
using util::PutStr16;

// ---------------------------------------------------------------------------------------------
// Replica helpers.

RegKey* RegKey::Child(const std::u16string& upperName) const {
    auto it = childIndex.find(upperName);
    return it == childIndex.end() ? nullptr : children[it->second].get();
}
void RegKey::RemoveChild(size_t index) {
    childIndex.erase(util::UpperCopy(children[index]->name));
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
    for (auto& [name, i] : childIndex)
        if (i > index) --i;
}
void RegKey::RemoveValue(size_t index) {
    valueIndex.erase(util::UpperCopy(values[index].name));
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(index));
    for (auto& [name, i] : valueIndex)
        if (i > index) --i;
}

void Replica::Clear() {
    nextOid = 0x00010001;
    nextNotification = 1;
    for (auto& root : roots) root = RegKey{};
    fileByPath.clear();
    files.clear();
    databases.clear();
    recordDatabase.clear();
    notifications.clear();
    deviceChanges = 0;
}

namespace {

std::vector<std::u16string> SplitKeyPath(const std::u16string& path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

RegKey* WalkKey(Replica* r, uint32_t root, const std::u16string& path, bool create, uint64_t time) {
    if (root > 3) return nullptr;
    RegKey* key = &r->roots[root];
    for (auto& part : SplitKeyPath(path)) {
        std::u16string upper = util::UpperCopy(part);
        RegKey* child = key->Child(upper);
        if (!child) {
            if (!create) return nullptr;
            auto k = std::make_unique<RegKey>();
            k->name = part;
            k->lastWrite = time;
            key->childIndex[upper] = key->children.size();
            child = k.get();
            key->children.push_back(std::move(k));
            key->lastWrite = time;
        }
        key = child;
    }
    return key;
}

uint64_t NewVersion() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}
void Changed(Database* db, uint32_t record) {
    db->previousVersion = db->version;
    db->version = NewVersion();
    db->lastRecord = record;
}

// The keys of fileByPath strictly below folder `upper`: one range, as they all begin with it and a
// backslash (and ']' follows the backslash).
std::pair<std::map<std::u16string, uint32_t>::iterator, std::map<std::u16string, uint32_t>::iterator>
Below(Replica* r, const std::u16string& upper) {
    return {r->fileByPath.lower_bound(upper + u'\\'), r->fileByPath.lower_bound(upper + u']')};
}

// Forgets `upper` and everything below it.
void RemoveTree(Replica* r, const std::u16string& upper) {
    auto exact = r->fileByPath.find(upper);
    if (exact != r->fileByPath.end()) {
        r->files.erase(exact->second);
        r->fileByPath.erase(exact);
    }
    auto [first, last] = Below(r, upper);
    for (auto it = first; it != last; ++it) r->files.erase(it->second);
    r->fileByPath.erase(first, last);
}

void BumpOid(Replica* r, uint32_t oid) {
    if (oid >= r->nextOid) r->nextOid = oid + 1;
}

void PutTime(std::string& out, const DevSystemTime& t) {
    Put16(out, t.year);
    Put16(out, t.month);
    Put16(out, t.dayOfWeek);
    Put16(out, t.day);
    Put16(out, t.hour);
    Put16(out, t.minute);
    Put16(out, t.second);
    Put16(out, t.milliseconds);
}
DevSystemTime GetTime(util::Reader& rd) {
    DevSystemTime t;
    t.year = rd.U16();
    t.month = rd.U16();
    t.dayOfWeek = rd.U16();
    t.day = rd.U16();
    t.hour = rd.U16();
    t.minute = rd.U16();
    t.second = rd.U16();
    t.milliseconds = rd.U16();
    return t;
}
void PutProps(std::string& out, const std::vector<Prop>& props) {
    Put32(out, static_cast<uint32_t>(props.size()));
    for (auto& p : props) {
        Put32(out, p.propid);
        Put16(out, p.flags);
        switch (DevPropType(p.propid)) {
        case DEV_CEVT_LPWSTR: PutStr16(out, p.str); break;
        case DEV_CEVT_BLOB: PutBytes(out, p.blob); break;
        default: Put64(out, p.num); break;
        }
    }
}
bool GetProps(util::Reader& rd, std::vector<Prop>* props) {
    uint32_t n = rd.U32();
    if (!rd.ok || n > 0xFFFF) return false;
    props->resize(n);
    for (auto& p : *props) {
        p.propid = rd.U32();
        p.flags = rd.U16();
        switch (DevPropType(p.propid)) {
        case DEV_CEVT_LPWSTR: p.str = rd.Str16(); break;
        case DEV_CEVT_BLOB: p.blob = rd.Bytes(); break;
        default: p.num = rd.U64(); break;
        }
        if (!rd.ok) return false;
    }
    return true;
}
void PutSorts(std::string& out, const std::vector<DevSortOrderSpec>& sorts) {
    Put32(out, static_cast<uint32_t>(sorts.size()));
    for (auto& s : sorts) {
        Put32(out, s.propid);
        Put32(out, s.flags);
    }
}
bool GetSorts(util::Reader& rd, std::vector<DevSortOrderSpec>* sorts) {
    uint32_t n = rd.U32();
    if (!rd.ok || n > DEV_DB_MAXSORTORDER) return false;
    sorts->resize(n);
    for (auto& s : *sorts) {
        s.propid = rd.U32();
        s.flags = rd.U32();
    }
    return rd.ok;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Encoders.

std::string EncRegCreateKey(uint32_t root, const std::u16string& path, uint64_t time) {
    std::string o(1, static_cast<char>(OP_REG_CREATE_KEY));
    Put32(o, root);
    PutStr16(o, path);
    Put64(o, time);
    return o;
}
std::string EncRegDeleteKey(uint32_t root, const std::u16string& path) {
    std::string o(1, static_cast<char>(OP_REG_DELETE_KEY));
    Put32(o, root);
    PutStr16(o, path);
    return o;
}
std::string EncRegSetValue(uint32_t root, const std::u16string& path, const std::u16string& name, uint32_t type,
                           const std::string& data, uint64_t time) {
    std::string o(1, static_cast<char>(OP_REG_SET_VALUE));
    Put32(o, root);
    PutStr16(o, path);
    PutStr16(o, name);
    Put32(o, type);
    PutBytes(o, data);
    Put64(o, time);
    return o;
}
std::string EncRegDeleteValue(uint32_t root, const std::u16string& path, const std::u16string& name) {
    std::string o(1, static_cast<char>(OP_REG_DELETE_VALUE));
    Put32(o, root);
    PutStr16(o, path);
    PutStr16(o, name);
    return o;
}
std::string EncFileAssign(const std::vector<FileMeta>& metas) {
    std::string o(1, static_cast<char>(OP_FILE_ASSIGN));
    Put32(o, static_cast<uint32_t>(metas.size()));
    for (auto& m : metas) {
        Put32(o, m.oid);
        PutStr16(o, m.path);
        Put32(o, m.attributes);
        Put64(o, m.creation);
    }
    return o;
}
std::string EncFileAttributes(uint32_t oid, uint32_t attributes) {
    std::string o(1, static_cast<char>(OP_FILE_ATTRIBUTES));
    Put32(o, oid);
    Put32(o, attributes);
    return o;
}
std::string EncFileCreation(uint32_t oid, uint64_t creation) {
    std::string o(1, static_cast<char>(OP_FILE_CREATION));
    Put32(o, oid);
    Put64(o, creation);
    return o;
}
std::string EncFileRemoveTree(const std::u16string& path) {
    std::string o(1, static_cast<char>(OP_FILE_REMOVE_TREE));
    PutStr16(o, path);
    return o;
}
std::string EncFileMoveTree(const std::u16string& from, const std::u16string& to) {
    std::string o(1, static_cast<char>(OP_FILE_MOVE_TREE));
    PutStr16(o, from);
    PutStr16(o, to);
    return o;
}
std::string EncDbCreate(const Database& db) {
    std::string o(1, static_cast<char>(OP_DB_CREATE));
    Put32(o, db.oid);
    PutStr16(o, db.name);
    Put32(o, db.type);
    PutSorts(o, db.sorts);
    Put64(o, db.lastModified);
    return o;
}
std::string EncDbSetInfo(const Database& db) {
    std::string o(1, static_cast<char>(OP_DB_SET_INFO));
    Put32(o, db.oid);
    PutStr16(o, db.name);
    Put32(o, db.type);
    PutSorts(o, db.sorts);
    Put64(o, db.lastModified);
    return o;
}
std::string EncDbDelete(uint32_t oid) {
    std::string o(1, static_cast<char>(OP_DB_DELETE));
    Put32(o, oid);
    return o;
}
std::string EncRecWrite(uint32_t db, uint32_t rec, const std::vector<Prop>& props, uint64_t time) {
    std::string o(1, static_cast<char>(OP_REC_WRITE));
    Put32(o, db);
    Put32(o, rec);
    PutProps(o, props);
    Put64(o, time);
    return o;
}
std::string EncRecDelete(uint32_t db, uint32_t rec, uint64_t time) {
    std::string o(1, static_cast<char>(OP_REC_DELETE));
    Put32(o, db);
    Put32(o, rec);
    Put64(o, time);
    return o;
}
std::string EncNoteSet(const Notification& n) {
    std::string o(1, static_cast<char>(OP_NOTE_SET));
    Put32(o, n.handle);
    Put32(o, n.type);
    Put32(o, n.event);
    PutStr16(o, n.application);
    PutStr16(o, n.arguments);
    PutTime(o, n.start);
    PutTime(o, n.end);
    o.push_back(n.fired ? 1 : 0);
    return o;
}
std::string EncNoteClear(uint32_t handle) {
    std::string o(1, static_cast<char>(OP_NOTE_CLEAR));
    Put32(o, handle);
    return o;
}
std::string EncNoteFired(uint32_t handle) {
    std::string o(1, static_cast<char>(OP_NOTE_FIRED));
    Put32(o, handle);
    return o;
}
std::string EncDeviceChanged() { return std::string(1, static_cast<char>(OP_DEVICE_CHANGED)); }
std::string EncCounters(uint32_t nextOid, uint32_t nextNotification) {
    std::string o(1, static_cast<char>(OP_COUNTERS));
    Put32(o, nextOid);
    Put32(o, nextNotification);
    return o;
}

// ---------------------------------------------------------------------------------------------
// Apply.

bool Apply(Replica* r, const uint8_t* payload, size_t size) {
    util::Reader rd{payload, size};
    uint8_t op = rd.U8();
    switch (op) {
    case OP_REG_CREATE_KEY: {
        uint32_t root = rd.U32();
        auto path = rd.Str16();
        uint64_t time = rd.U64();
        if (!rd.ok || root > 3) return false;
        WalkKey(r, root, path, true, time);
        return true;
    }
    case OP_REG_DELETE_KEY: {
        uint32_t root = rd.U32();
        auto path = rd.Str16();
        if (!rd.ok || root > 3) return false;
        auto parts = SplitKeyPath(path);
        if (parts.empty()) return true;
        std::u16string parentPath;
        for (size_t i = 0; i + 1 < parts.size(); ++i) parentPath += (i ? u"\\" : u"") + parts[i];
        RegKey* parent = WalkKey(r, root, parentPath, false, 0);
        if (!parent) return true;
        auto it = parent->childIndex.find(util::UpperCopy(parts.back()));
        if (it != parent->childIndex.end()) parent->RemoveChild(it->second);
        return true;
    }
    case OP_REG_SET_VALUE: {
        uint32_t root = rd.U32();
        auto path = rd.Str16();
        auto name = rd.Str16();
        uint32_t type = rd.U32();
        auto data = rd.Bytes();
        uint64_t time = rd.U64();
        if (!rd.ok || root > 3) return false;
        RegKey* key = WalkKey(r, root, path, true, time);
        std::u16string upper = util::UpperCopy(name);
        auto it = key->valueIndex.find(upper);
        if (it == key->valueIndex.end()) {
            key->valueIndex[upper] = key->values.size();
            key->values.push_back({name, type, std::move(data)});
        } else {
            auto& v = key->values[it->second];
            v.name = name;
            v.type = type;
            v.data = std::move(data);
        }
        key->lastWrite = time;
        return true;
    }
    case OP_REG_DELETE_VALUE: {
        uint32_t root = rd.U32();
        auto path = rd.Str16();
        auto name = rd.Str16();
        if (!rd.ok || root > 3) return false;
        RegKey* key = WalkKey(r, root, path, false, 0);
        if (!key) return true;
        auto it = key->valueIndex.find(util::UpperCopy(name));
        if (it != key->valueIndex.end()) key->RemoveValue(it->second);
        return true;
    }
    case OP_FILE_ASSIGN: {
        uint32_t n = rd.U32();
        if (!rd.ok) return false;
        for (uint32_t i = 0; i < n; ++i) {
            FileMeta m;
            m.oid = rd.U32();
            m.path = rd.Str16();
            m.attributes = rd.U32();
            m.creation = rd.U64();
            if (!rd.ok || m.oid == 0) return false;
            std::u16string key = util::UpperCopy(m.path);
            auto old = r->fileByPath.find(key);
            if (old != r->fileByPath.end() && old->second != m.oid) r->files.erase(old->second);
            auto prev = r->files.find(m.oid);
            if (prev != r->files.end()) r->fileByPath.erase(util::UpperCopy(prev->second.path));
            r->fileByPath[key] = m.oid;
            BumpOid(r, m.oid);
            r->files[m.oid] = std::move(m);
        }
        return true;
    }
    case OP_FILE_ATTRIBUTES: {
        uint32_t oid = rd.U32();
        uint32_t attrs = rd.U32();
        if (!rd.ok) return false;
        auto it = r->files.find(oid);
        if (it != r->files.end()) it->second.attributes = attrs;
        return true;
    }
    case OP_FILE_CREATION: {
        uint32_t oid = rd.U32();
        uint64_t t = rd.U64();
        if (!rd.ok) return false;
        auto it = r->files.find(oid);
        if (it != r->files.end()) it->second.creation = t;
        return true;
    }
    case OP_FILE_REMOVE_TREE: {
        auto path = rd.Str16();
        if (!rd.ok) return false;
        RemoveTree(r, util::UpperCopy(path));
        return true;
    }
    case OP_FILE_MOVE_TREE: {
        auto from = rd.Str16();
        auto to = rd.Str16();
        if (!rd.ok) return false;
        std::u16string upperFrom = util::UpperCopy(from), upperTo = util::UpperCopy(to);
        // Whatever was at the destination is gone.
        RemoveTree(r, upperTo);
        std::vector<std::pair<std::u16string, uint32_t>> moved;
        auto exact = r->fileByPath.find(upperFrom);
        if (exact != r->fileByPath.end()) {
            moved.emplace_back(exact->first, exact->second);
            r->fileByPath.erase(exact);
        }
        auto [first, last] = Below(r, upperFrom);
        for (auto it = first; it != last; ++it) moved.emplace_back(it->first, it->second);
        r->fileByPath.erase(first, last);
        for (auto& [oldKey, oid] : moved) {
            auto& meta = r->files[oid];
            meta.oid = oid;
            std::u16string rest = meta.path.size() >= from.size() ? meta.path.substr(from.size()) : std::u16string();
            meta.path = to + rest;
            r->fileByPath[util::UpperCopy(meta.path)] = oid;
        }
        return true;
    }
    case OP_DB_CREATE:
    case OP_DB_SET_INFO: {
        Database db;
        db.oid = rd.U32();
        db.name = rd.Str16();
        db.type = rd.U32();
        if (!GetSorts(rd, &db.sorts)) return false;
        db.lastModified = rd.U64();
        if (!rd.ok || db.oid == 0) return false;
        auto it = r->databases.find(db.oid);
        if (it == r->databases.end()) {
            BumpOid(r, db.oid);
            db.version = NewVersion();
            r->databases.emplace(db.oid, std::move(db));
        } else {
            it->second.name = db.name;
            it->second.type = db.type;
            it->second.sorts = db.sorts;
            it->second.lastModified = db.lastModified;
            Changed(&it->second, 0);
        }
        return true;
    }
    case OP_DB_DELETE: {
        uint32_t oid = rd.U32();
        if (!rd.ok) return false;
        auto it = r->databases.find(oid);
        if (it != r->databases.end()) {
            for (auto& [rec, _] : it->second.records) r->recordDatabase.erase(rec);
            r->databases.erase(it);
        }
        return true;
    }
    case OP_REC_WRITE: {
        uint32_t dbOid = rd.U32();
        uint32_t recOid = rd.U32();
        Record rec;
        if (!GetProps(rd, &rec.props)) return false;
        uint64_t time = rd.U64();
        if (!rd.ok || recOid == 0) return false;
        auto it = r->databases.find(dbOid);
        if (it == r->databases.end()) return true;
        it->second.records[recOid] = std::move(rec);
        it->second.lastModified = time;
        Changed(&it->second, recOid);
        r->recordDatabase[recOid] = dbOid;
        BumpOid(r, recOid);
        return true;
    }
    case OP_REC_DELETE: {
        uint32_t dbOid = rd.U32();
        uint32_t recOid = rd.U32();
        uint64_t time = rd.U64();
        if (!rd.ok) return false;
        auto it = r->databases.find(dbOid);
        if (it == r->databases.end()) return true;
        if (it->second.records.erase(recOid)) {
            it->second.lastModified = time;
            Changed(&it->second, recOid);
            r->recordDatabase.erase(recOid);
        }
        return true;
    }
    case OP_NOTE_SET: {
        Notification n;
        n.handle = rd.U32();
        n.type = rd.U32();
        n.event = rd.U32();
        n.application = rd.Str16();
        n.arguments = rd.Str16();
        n.start = GetTime(rd);
        n.end = GetTime(rd);
        n.fired = rd.U8() != 0;
        if (!rd.ok || n.handle == 0) return false;
        if (n.handle >= r->nextNotification) r->nextNotification = n.handle + 1;
        r->notifications[n.handle] = std::move(n);
        return true;
    }
    case OP_NOTE_CLEAR: {
        uint32_t h = rd.U32();
        if (!rd.ok) return false;
        r->notifications.erase(h);
        return true;
    }
    case OP_NOTE_FIRED: {
        uint32_t h = rd.U32();
        if (!rd.ok) return false;
        auto it = r->notifications.find(h);
        if (it != r->notifications.end()) it->second.fired = true;
        return true;
    }
    case OP_DEVICE_CHANGED: ++r->deviceChanges; return true;
    case OP_COUNTERS: {
        uint32_t a = rd.U32();
        uint32_t b = rd.U32();
        if (!rd.ok) return false;
        if (a > r->nextOid) r->nextOid = a;
        if (b > r->nextNotification) r->nextNotification = b;
        return true;
    }
    default: return false;
    }
}

std::string Frame(const std::string& payload) {
    std::string out;
    out.reserve(payload.size() + 8);
    Put32(out, static_cast<uint32_t>(payload.size()));
    Put32(out, util::Crc32(payload.data(), payload.size()));
    out += payload;
    return out;
}

bool Replay(Replica* r, const uint8_t* data, size_t size, size_t* consumed, std::string* why) {
    size_t pos = 0;
    *consumed = 0;
    while (pos < size) {
        if (size - pos < 8) {
            *why = "a record is cut short at offset " + std::to_string(pos);
            return false;
        }
        uint32_t len = util::Get32(data + pos);
        uint32_t crc = util::Get32(data + pos + 4);
        if (len == 0 || len > size - pos - 8) {
            *why = "a record's length is wrong at offset " + std::to_string(pos);
            return false;
        }
        if (util::Crc32(data + pos + 8, len) != crc) {
            *why = "a record's checksum is wrong at offset " + std::to_string(pos);
            return false;
        }
        if (!Apply(r, data + pos + 8, len)) {
            *why = "a record can't be read at offset " + std::to_string(pos);
            return false;
        }
        pos += 8 + len;
        *consumed = pos;
    }
    return true;
}

namespace {
const char kLogMagic[8] = {'K', 'V', 'S', 'T', 'O', 'R', 'E', '1'};
const char kCommitMagic[8] = {'K', 'V', 'C', 'O', 'M', 'M', 'I', 'T'};
} // namespace

bool LoadLogImage(const uint8_t* data, size_t size, const std::string& fileName, Replica* r, std::string* error) {
    r->Clear();
    if (size < kLogHeaderBytes || std::memcmp(data, kLogMagic, 8) != 0) {
        *error = "store file " + fileName + " is damaged: it has no valid header";
        return false;
    }
    size_t consumed = 0;
    std::string why;
    if (!Replay(r, data + kLogHeaderBytes, size - kLogHeaderBytes, &consumed, &why)) {
        *error = "store file " + fileName + " is damaged: " + why;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Snapshot.

namespace {
void SnapshotKey(const RegKey& key, uint32_t root, const std::u16string& path, std::string* out) {
    if (!path.empty() || key.lastWrite) *out += Frame(EncRegCreateKey(root, path, key.lastWrite));
    for (auto& v : key.values) *out += Frame(EncRegSetValue(root, path, v.name, v.type, v.data, key.lastWrite));
    for (auto& child : key.children)
        SnapshotKey(*child, root, path.empty() ? child->name : path + u"\\" + child->name, out);
}
} // namespace

std::string Snapshot(const Replica& r) {
    std::string out;
    out += Frame(EncCounters(r.nextOid, r.nextNotification));
    for (uint32_t i = 0; i < 4; ++i) SnapshotKey(r.roots[i], i, u"", &out);
    std::vector<FileMeta> batch;
    for (auto& [oid, meta] : r.files) {
        batch.push_back(meta);
        if (batch.size() == 1024) {
            out += Frame(EncFileAssign(batch));
            batch.clear();
        }
    }
    if (!batch.empty()) out += Frame(EncFileAssign(batch));
    for (auto& [oid, db] : r.databases) {
        out += Frame(EncDbCreate(db));
        for (auto& [rec, record] : db.records) out += Frame(EncRecWrite(oid, rec, record.props, db.lastModified));
    }
    for (auto& [h, n] : r.notifications) out += Frame(EncNoteSet(n));
    return out;
}

// ---------------------------------------------------------------------------------------------
// The shared store.

namespace {
uint64_t LoadAtomic(const uint8_t* p) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(p)))
        .load(std::memory_order_acquire);
}
void StoreAtomic(uint8_t* p, uint64_t v) {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).store(v, std::memory_order_release);
}
// Commit header: magic (8), generation (8, at 8), committed log size (8, at 16).
constexpr size_t kGenAt = 8, kSizeAt = 16;
} // namespace

Store::~Store() { Close(); }

std::string Store::LogPath(uint64_t gen) const {
    return dir_ + host::Separator() + "log." + std::to_string(gen);
}

void Store::Close() {
    if (header_) host::UnmapShared(header_, kCommitHeaderBytes);
    header_ = nullptr;
    host::Close(logFile_);
    host::Close(commitFile_);
    logFile_ = commitFile_ = host::kNoFile;
    gen_ = applied_ = 0;
    replica.Clear();
}

bool Store::Open(const std::string& storeDir, std::string* error) {
    Close();
    damage_.clear();
    dir_ = storeDir;
    uint32_t err = 0;
    host::MakeDir(dir_, &err);
    std::string commitPath = dir_ + host::Separator() + "commit";
    commitFile_ = host::OpenShared(commitPath, true, &err);
    if (commitFile_ == host::kNoFile) {
        *error = "can't open store file " + commitPath + " (error " + std::to_string(err) + ")";
        return false;
    }
    if (!host::Lock(commitFile_)) {
        *error = "can't lock store file " + commitPath;
        Close();
        return false;
    }
    bool ok = Initialize();
    if (ok) {
        header_ = static_cast<uint8_t*>(host::MapShared(commitFile_, kCommitHeaderBytes));
        ok = header_ != nullptr;
        if (!ok) damage_ = "can't map store file " + commitPath;
    }
    if (ok) ok = Reload(LoadAtomic(header_ + kGenAt), LoadAtomic(header_ + kSizeAt));
    host::Unlock(commitFile_);
    if (!ok) {
        *error = damage_;
        Close();
        return false;
    }
    return true;
}

// Under the lock: a new store gets its commit header and first log.
bool Store::Initialize() {
    std::string commitPath = dir_ + host::Separator() + "commit";
    uint64_t size = 0;
    host::Size(commitFile_, &size);
    if (size == 0) {
        std::string log(kLogMagic, 8);
        Put64(log, 1);
        uint32_t err = 0;
        host::File f = host::OpenShared(LogPath(1), true, &err);
        if (f == host::kNoFile || !host::Truncate(f, 0) || !host::WriteAt(f, 0, log.data(), log.size())) {
            host::Close(f);
            damage_ = "can't create store file " + LogPath(1);
            return false;
        }
        host::Close(f);
        std::string hdr(kCommitMagic, 8);
        Put64(hdr, 1);
        Put64(hdr, kLogHeaderBytes);
        hdr.resize(kCommitHeaderBytes, '\0');
        if (!host::WriteAt(commitFile_, 0, hdr.data(), hdr.size())) {
            damage_ = "can't write store file " + commitPath;
            return false;
        }
        return true;
    }
    uint8_t hdr[24];
    size_t got = 0;
    if (size < kCommitHeaderBytes || !host::ReadAt(commitFile_, 0, hdr, sizeof hdr, &got) || got != sizeof hdr ||
        std::memcmp(hdr, kCommitMagic, 8) != 0 || util::Get64(hdr + kGenAt) == 0 ||
        util::Get64(hdr + kSizeAt) < kLogHeaderBytes) {
        damage_ = "store file " + commitPath + " is damaged: its header is not valid";
        return false;
    }
    return true;
}

bool Store::Reload(uint64_t gen, uint64_t committed) {
    host::Close(logFile_);
    logFile_ = host::kNoFile;
    replica.Clear();
    gen_ = gen;
    applied_ = 0;
    uint32_t err = 0;
    logFile_ = host::OpenShared(LogPath(gen), false, &err);
    if (logFile_ == host::kNoFile) {
        damage_ = "store file " + LogPath(gen) + " is missing (error " + std::to_string(err) + ")";
        return false;
    }
    uint8_t hdr[kLogHeaderBytes];
    size_t got = 0;
    if (!host::ReadAt(logFile_, 0, hdr, sizeof hdr, &got) || got != sizeof hdr ||
        std::memcmp(hdr, kLogMagic, 8) != 0 || util::Get64(hdr + 8) != gen) {
        damage_ = "store file " + LogPath(gen) + " is damaged: it has no valid header";
        return false;
    }
    applied_ = kLogHeaderBytes;
    if (!CatchUp(committed)) return false;
    baseSize_ = applied_;
    return true;
}

bool Store::CatchUp(uint64_t committed) {
    if (committed == applied_) return true;
    if (committed < applied_) {
        damage_ = "store file " + LogPath(gen_) + " is damaged: its committed size went back";
        return false;
    }
    uint64_t want = committed - applied_;
    if (want > (uint64_t{1} << 32)) {
        damage_ = "store file " + LogPath(gen_) + " is damaged: its committed size is not plausible";
        return false;
    }
    std::string buf(static_cast<size_t>(want), '\0');
    size_t got = 0;
    if (!host::ReadAt(logFile_, applied_, buf.data(), buf.size(), &got) || got != buf.size()) {
        uint64_t size = 0;
        host::Size(logFile_, &size);
        damage_ = "store file " + LogPath(gen_) + " is truncated: " + std::to_string(size) + " bytes, " +
                  std::to_string(committed) + " committed";
        return false;
    }
    size_t consumed = 0;
    std::string why;
    bool ok = Replay(&replica, reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), &consumed, &why);
    applied_ += consumed;
    if (!ok) {
        damage_ = "store file " + LogPath(gen_) + " is damaged: " + why + " (from " +
                  std::to_string(applied_ - consumed) + ")";
        return false;
    }
    return true;
}

bool Store::Refresh() {
    if (!header_) return false;
    if (!damage_.empty()) {
        // A damaged store stays refused until the files are repaired and the device attached again.
        return false;
    }
    uint64_t gen = LoadAtomic(header_ + kGenAt);
    uint64_t committed = LoadAtomic(header_ + kSizeAt);
    if (gen == gen_ && committed == applied_) return true;
    if (gen == gen_ && committed > applied_ && CatchUp(committed)) return true;
    // A compaction made a new log, or it is under way (the two header fields are read apart): look
    // again under the lock, where the header can't change.
    damage_.clear();
    bool locked = !writing_ && host::Lock(commitFile_);
    gen = LoadAtomic(header_ + kGenAt);
    committed = LoadAtomic(header_ + kSizeAt);
    bool ok = gen == gen_ ? CatchUp(committed) : Reload(gen, committed);
    if (locked) host::Unlock(commitFile_);
    return ok;
}

bool Store::BeginWrite() {
    if (!header_ || !host::Lock(commitFile_)) return false;
    writing_ = true;
    if (!Refresh()) {
        EndWrite();
        return false;
    }
    return true;
}

bool Store::Append(const std::string& payload) {
    std::string rec = Frame(payload);
    if (!host::WriteAt(logFile_, applied_, rec.data(), rec.size())) return false;
    if (!Apply(&replica, reinterpret_cast<const uint8_t*>(payload.data()), payload.size())) return false;
    applied_ += rec.size();
    // The operation exists from this store on; a writer killed before it left nothing behind.
    StoreAtomic(header_ + kSizeAt, applied_);
    return true;
}

void Store::EndWrite() {
    if (!writing_) return;
    MaybeCompact();
    writing_ = false;
    host::Unlock(commitFile_);
}

// Under the lock. A new generation of the log holds the snapshot; readers notice the new
// generation in the header and load it; the old file is deleted (on Windows it stays readable for
// whoever still holds it open).
void Store::MaybeCompact() {
    if (applied_ < (uint64_t{4} << 20) || applied_ < 3 * baseSize_) return;
    uint64_t newGen = gen_ + 1;
    std::string image(kLogMagic, 8);
    Put64(image, newGen);
    image += Snapshot(replica);
    uint32_t err = 0;
    host::File f = host::OpenShared(LogPath(newGen), true, &err);
    if (f == host::kNoFile) return;
    if (!host::Truncate(f, 0) || !host::WriteAt(f, 0, image.data(), image.size()) || !host::Flush(f)) {
        host::Close(f);
        host::RemoveFile(LogPath(newGen), &err);
        return;
    }
    // Publish: size first is harmless (readers compare both), generation last.
    StoreAtomic(header_ + kSizeAt, image.size());
    StoreAtomic(header_ + kGenAt, newGen);
    host::Close(logFile_);
    host::RemoveFile(LogPath(gen_), &err);
    if (gen_ > 1) host::RemoveFile(LogPath(gen_ - 1), &err);
    logFile_ = f;
    gen_ = newGen;
    applied_ = image.size();
    baseSize_ = applied_;
}

} // namespace kv::store
