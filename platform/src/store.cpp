// The object store's shared state: the commit header that is also the lock, the operation log, and
// the replica each process brings up to date before every operation.
#include "store.h"

#include "util.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kv::store {

using util::Put16;
using util::Put32;
using util::Put64;
using util::PutBytes;
using util::PutStr16;

namespace {

// Tables.
enum : uint8_t {
    // The numbers are stored: a block and an index carry their table's number after the record
    // kind, and a directory entry begins with it, so giving a number another meaning makes written
    // logs unreadable. T_FILE_OID maps an identifier to the T_FILE key of its file, and
    // T_RECORD_DB maps a record to its database's identifier; both must change together with the
    // table they point into.
    T_REG_KEY = 1,
    T_REG_VALUE = 2,
    T_FILE = 3,
    T_FILE_OID = 4,
    T_DATABASE = 5,
    T_RECORD = 6,
    T_RECORD_DB = 7,
    T_NOTE = 8,
};
// A floor rather than a ceiling: BlockWriter ends a block once its body has reached this size, so
// the last entry may run over it, and one large value makes one large block.
constexpr size_t kBlockBytes = 16 * 1024;
// The cache of blocks read: 4 MiB, or once a process looks files up by their identifiers, enough to
// hold the identifier index whole and 1 MiB more. A scan asks for every file by identifier, in an order
// the index's blocks don't share: with 4 MiB alone nearly every lookup read its block again on a device
// four times the large test device, and the scan's time grew faster than the device.
constexpr size_t kCacheBytes = 4 * 1024 * 1024, kCacheMostBytes = 64 * 1024 * 1024;
const char kLogMagic[8] = {'K', 'V', 'S', 'T', 'O', 'R', 'E', '2'};
const char kOldLogMagic[8] = {'K', 'V', 'S', 'T', 'O', 'R', 'E', '1'};

// The fuzz build leaves the checksums unchecked, so that changed bytes reach the decoders behind
// them (which must hold on their own); every other build checks every one.
#ifdef KV_STORE_UNCHECKED_SUMS
constexpr bool kCheckSums = false;
#else
constexpr bool kCheckSums = true;
#endif

// Keys compare as bytes, so UTF-16 units go in big-endian and numbers in big-endian: the byte order
// is then the order of the units and of the numbers, and what lies below a path is one range.
void PutKey16(std::string& k, std::u16string_view s) {
    // U+0041 goes in as 00 41 and U+0100 as 01 00, which sort in that order; with the low byte
    // first they would be 41 00 and 00 01 and sort the other way round.
    for (char16_t c : s) {
        k.push_back(static_cast<char>(c >> 8));
        k.push_back(static_cast<char>(c & 0xFF));
    }
}
// Always four bytes, so KeyTail32 can read a number back from the end of a longer key.
void PutKey32(std::string& k, uint32_t v) {
    for (int i = 3; i >= 0; --i) k.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The root has one byte here; Node, GetValue and Apply refuse roots above 3, so it always fits.
std::string KeyReg(uint32_t root, std::u16string_view upperPath) {
    std::string k(1, static_cast<char>(root));
    PutKey16(k, upperPath);
    return k;
}
// What lies strictly below key `upperPath` (everything of the root for the root itself).
std::string KeyRegBelow(uint32_t root, const std::u16string& upperPath) {
    // The separator at the end keeps neighbours out: below FOO lies FOO\BAR, but not FOOBAR.
    return upperPath.empty() ? KeyReg(root, u"") : KeyReg(root, upperPath + u"\\");
}
// A zero unit ends the path, so a key's own values are one range apart from those of its subkeys.
// Path AB with name C gives the root's byte, then 00 41 00 42 00 00 00 43.
std::string KeyValuesOf(uint32_t root, std::u16string_view upperPath) {
    std::string k = KeyReg(root, upperPath);
    k.append(2, '\0');
    return k;
}
std::string KeyValue(uint32_t root, std::u16string_view upperPath, std::u16string_view upperName) {
    std::string k = KeyValuesOf(root, upperPath);
    PutKey16(k, upperName);
    return k;
}
std::string KeyFile(std::u16string_view upperPath) {
    std::string k;
    PutKey16(k, upperPath);
    return k;
}
std::string Key32(uint32_t v) {
    std::string k;
    PutKey32(k, v);
    return k;
}
// With the database first, its records are one range in the order of their identifiers, which
// ForEachRecord walks.
std::string KeyRecord(uint32_t db, uint32_t rec) {
    std::string k = Key32(db);
    PutKey32(k, rec);
    return k;
}
// A key shorter than four bytes gives 0, which Apply refuses as a record's identifier.
uint32_t KeyTail32(const std::string& k) {
    size_t n = k.size();
    if (n < 4) return 0;
    return (static_cast<uint32_t>(static_cast<uint8_t>(k[n - 4])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(k[n - 3])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(k[n - 2])) << 8) | static_cast<uint8_t>(k[n - 1]);
}
// The first key after every key that starts with `prefix`; empty when there is none.
std::string PrefixEnd(std::string prefix) {
    // A last byte of FF can't be raised, so it is dropped and the byte before it raised: 41 FF
    // gives 42. FF FF leaves nothing, and Range takes an empty end as no end at all.
    while (!prefix.empty()) {
        auto last = static_cast<uint8_t>(prefix.back());
        if (last != 0xFF) {
            prefix.back() = static_cast<char>(last + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    return prefix;
}

// The reader points into `s` and copies nothing, so `s` must outlive it.
util::Reader ReaderOf(const std::string& s) { return util::Reader{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Empty parts are dropped: \A\\B gives A and B. An empty path gives no parts, which the callers
// take as the root itself.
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

void PutTime(std::string& out, const DevSystemTime& t) {
    for (uint16_t v : {t.year, t.month, t.dayOfWeek, t.day, t.hour, t.minute, t.second, t.milliseconds}) Put16(out, v);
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
// The type within the property's identifier decides which one of its fields is stored; GetProps
// must choose by the same rule, or everything after that property is read from the wrong place.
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
    // Checked before the resize, so that a damaged count can't ask for memory for billions of
    // properties. It also makes 65535 the most properties a record can be read back with.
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

// Values of the tables.
std::string EncodeKey(const RegKey& k) {
    // The key lists its values' names and sizes, while their data lies in T_REG_VALUE under keys
    // of its own. An operation that changes one has to change the other as well.
    std::string o;
    PutStr16(o, k.name);
    Put64(o, k.lastWrite);
    Put32(o, static_cast<uint32_t>(k.children.size()));
    for (auto& c : k.children) PutStr16(o, c);
    Put32(o, static_cast<uint32_t>(k.values.size()));
    for (auto& v : k.values) {
        PutStr16(o, v.name);
        Put32(o, v.size);
    }
    return o;
}
bool DecodeKey(const std::string& s, RegKey* k) {
    auto rd = ReaderOf(s);
    k->name = rd.Str16();
    k->lastWrite = rd.U64();
    uint32_t n = rd.U32();
    // The count is held against the length of the whole value before it sizes a vector, so a
    // damaged count can't cost more memory than the value's own length allows.
    if (!rd.ok || n > s.size() / 4) return false;
    k->children.resize(n);
    for (auto& c : k->children) c = rd.Str16();
    n = rd.U32();
    if (!rd.ok || n > s.size() / 8) return false;
    k->values.resize(n);
    for (auto& v : k->values) {
        v.name = rd.Str16();
        v.size = rd.U32();
    }
    // The two name indexes aren't stored; they are built again from the lists.
    k->Reindex();
    // Both halves are needed: no read ran past the end, and no byte is left over. The other
    // decoders that take a whole value end the same way.
    return rd.ok && rd.pos == s.size();
}
std::string EncodeValue(const RegValue& v) {
    std::string o;
    PutStr16(o, v.name);
    Put32(o, v.type);
    PutBytes(o, v.data);
    return o;
}
bool DecodeValue(const std::string& s, RegValue* v) {
    auto rd = ReaderOf(s);
    v->name = rd.Str16();
    v->type = rd.U32();
    v->data = rd.Bytes();
    return rd.ok && rd.pos == s.size();
}
std::string EncodeFile(const FileMeta& m) {
    std::string o;
    Put32(o, m.oid);
    PutStr16(o, m.path);
    Put32(o, m.attributes);
    Put64(o, m.creation);
    return o;
}
bool DecodeFile(const std::string& s, FileMeta* m) {
    auto rd = ReaderOf(s);
    m->oid = rd.U32();
    m->path = rd.Str16();
    m->attributes = rd.U32();
    m->creation = rd.U64();
    // Identifier 0 is refused here as it is when Apply assigns files.
    return rd.ok && rd.pos == s.size() && m->oid != 0;
}
std::string EncodeDatabase(const Database& d) {
    std::string o;
    Put32(o, d.oid);
    PutStr16(o, d.name);
    Put32(o, d.type);
    PutSorts(o, d.sorts);
    Put64(o, d.lastModified);
    Put32(o, d.records);
    Put64(o, d.ceSize);
    return o;
}
bool DecodeDatabase(const std::string& s, Database* d) {
    auto rd = ReaderOf(s);
    d->oid = rd.U32();
    d->name = rd.Str16();
    d->type = rd.U32();
    if (!GetSorts(rd, &d->sorts)) return false;
    d->lastModified = rd.U64();
    d->records = rd.U32();
    d->ceSize = rd.U64();
    return rd.ok && rd.pos == s.size();
}
std::string EncodeRecord(const Record& r) {
    std::string o;
    PutProps(o, r.props);
    return o;
}
bool DecodeRecord(const std::string& s, Record* r) {
    auto rd = ReaderOf(s);
    return GetProps(rd, &r->props) && rd.pos == s.size();
}
void PutNote(std::string& o, const Notification& n) {
    Put32(o, n.handle);
    Put32(o, n.type);
    Put32(o, n.event);
    PutStr16(o, n.application);
    PutStr16(o, n.arguments);
    PutTime(o, n.start);
    PutTime(o, n.end);
    o.push_back(n.fired ? 1 : 0);
}
bool GetNote(util::Reader& rd, Notification* n) {
    n->handle = rd.U32();
    n->type = rd.U32();
    n->event = rd.U32();
    n->application = rd.Str16();
    n->arguments = rd.Str16();
    n->start = GetTime(rd);
    n->end = GetTime(rd);
    n->fired = rd.U8() != 0;
    return rd.ok && n->handle != 0;
}
std::string EncodeNote(const Notification& n) {
    std::string o;
    PutNote(o, n);
    return o;
}
bool DecodeNote(const std::string& s, Notification* n) {
    auto rd = ReaderOf(s);
    return GetNote(rd, n) && rd.pos == s.size();
}
// Whether `value` is a well-formed value of `table`.
bool ValidValue(uint8_t table, const std::string& value) {
    // ReadBlock runs this on every entry before it caches a block, so a value from the base has
    // been decoded once before a typed read gets it. A T_FILE_OID value is itself a key of UTF-16
    // units, hence the even length.
    switch (table) {
    case T_REG_KEY: {
        RegKey k;
        return DecodeKey(value, &k);
    }
    case T_REG_VALUE: {
        RegValue v;
        return DecodeValue(value, &v);
    }
    case T_FILE: {
        FileMeta m;
        return DecodeFile(value, &m);
    }
    case T_FILE_OID: return value.size() % 2 == 0;
    case T_DATABASE: {
        Database d;
        return DecodeDatabase(value, &d);
    }
    case T_RECORD: {
        Record r;
        return DecodeRecord(value, &r);
    }
    case T_RECORD_DB: return value.size() == 4;
    case T_NOTE: {
        Notification n;
        return DecodeNote(value, &n);
    }
    default: return false;
    }
}

uint64_t NewVersion() {
    // One counter for the whole process, starting at 1 and never set back: a number given out
    // after ForgetVersions can't equal one that a reader still holds from before.
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

} // namespace

uint32_t CeSize(const Record& r) {
    // Summed in 64 bits and capped at the end, so a huge record gives the largest 32-bit number
    // instead of wrapping. A number and the string "abc" give 2 * 16 + (3 + 1) * 2 = 40.
    uint64_t size = 16 * r.props.size();
    for (auto& p : r.props) {
        if (DevPropType(p.propid) == DEV_CEVT_LPWSTR) size += (p.str.size() + 1) * 2;
        else if (DevPropType(p.propid) == DEV_CEVT_BLOB) size += p.blob.size();
    }
    return static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFF));
}

int RegKey::FindChild(const std::u16string& upperName) const {
    auto it = childIndex_.find(upperName);
    return it == childIndex_.end() ? -1 : static_cast<int>(it->second);
}
int RegKey::FindValue(const std::u16string& upperName) const {
    auto it = valueIndex_.find(upperName);
    return it == valueIndex_.end() ? -1 : static_cast<int>(it->second);
}
void RegKey::AddChild(const std::u16string& childName) {
    // The position is taken before the name goes in. Callers look with FindChild first: a name
    // added twice would be listed twice, with only the later one in the index.
    childIndex_[util::UpperCopy(childName)] = children.size();
    children.push_back(childName);
}
void RegKey::RemoveChild(size_t index) {
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
    // Erasing moves every later name down by one, so the stored positions have to be worked out
    // again.
    Reindex();
}
void RegKey::SetValue(const std::u16string& valueName, uint32_t size) {
    // The position goes in only if the name is new. A value that exists keeps its place in the
    // list and takes the new spelling and size.
    auto [it, fresh] = valueIndex_.try_emplace(util::UpperCopy(valueName), values.size());
    if (fresh) values.push_back({valueName, size});
    else values[it->second] = {valueName, size};
}
void RegKey::RemoveValue(size_t index) {
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(index));
    Reindex();
}
void RegKey::Reindex() {
    childIndex_.clear();
    valueIndex_.clear();
    for (size_t i = 0; i < children.size(); ++i) childIndex_[util::UpperCopy(children[i])] = i;
    for (size_t i = 0; i < values.size(); ++i) valueIndex_[util::UpperCopy(values[i].name)] = i;
}

// ---------------------------------------------------------------------------------------------
// Encoders.

std::string EncRegCreateKey(uint32_t root, const std::u16string& path, uint64_t time) {
    // Each encoder writes the operation's number, then the fields in the order in which Apply
    // reads them; there are no tags to tell them apart, so the two must change together. Append
    // puts Frame's head in front.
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
namespace {
// The record count and the size are left out on purpose: Apply keeps both itself as records come
// and go, and a caller's older copy must not replace them.
std::string EncDbInfo(Op op, const Database& db) {
    std::string o(1, static_cast<char>(op));
    Put32(o, db.oid);
    PutStr16(o, db.name);
    Put32(o, db.type);
    PutSorts(o, db.sorts);
    Put64(o, db.lastModified);
    return o;
}
} // namespace
std::string EncDbCreate(const Database& db) { return EncDbInfo(OP_DB_CREATE, db); }
std::string EncDbSetInfo(const Database& db) { return EncDbInfo(OP_DB_SET_INFO, db); }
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
    PutNote(o, n);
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
// Apply only ever raises the counters to these numbers, so an operation with smaller ones changes
// nothing.
std::string EncCounters(uint32_t nextOid, uint32_t nextNotification) {
    std::string o(1, static_cast<char>(OP_COUNTERS));
    Put32(o, nextOid);
    Put32(o, nextNotification);
    return o;
}

std::string Frame(const std::string& payload) {
    // Length and checksum take 4 bytes each and cover the payload alone: deleting a database has a
    // payload of 1 + 4 = 5 bytes and becomes a record of 13.
    std::string out;
    out.reserve(payload.size() + 8);
    Put32(out, static_cast<uint32_t>(payload.size()));
    Put32(out, util::Crc32(payload.data(), payload.size()));
    out += payload;
    return out;
}

std::string LogHeader(uint64_t generation, uint64_t firstDirectory) {
    // The checksum stands at 24 and covers the 24 bytes before it: name, generation and directory
    // offset. Four zero bytes fill the header up to 32.
    std::string h(kLogMagic, 8);
    Put64(h, generation);
    Put64(h, firstDirectory);
    Put32(h, util::Crc32(h.data(), h.size()));
    Put32(h, 0);
    return h;
}

bool WriteLogHeader(LogFile* file, uint64_t generation, uint64_t firstDirectory) {
    std::string h = LogHeader(generation, firstDirectory);
    return file->Write(0, h.data(), h.size());
}

bool CheckLogHeader(const uint8_t* h, uint64_t* generation, uint64_t* firstDirectory) {
    if (std::memcmp(h, kLogMagic, 8) != 0 || (kCheckSums && util::Get32(h + 24) != util::Crc32(h, 24))) return false;
    *generation = util::Get64(h + 8);
    *firstDirectory = util::Get64(h + 16);
    return *firstDirectory >= kLogHeaderBytes;
}

bool LoadLog(LogFile* file, uint64_t size, const std::string& fileName, State* state) {
    // Loads a log on its own, without a commit header, so everything up to `size` counts as
    // committed. The header names the first directory; blocks that later folds left in the tail
    // are stepped over by Replay, since the operations before them give the same state.
    state->Clear();
    uint8_t h[kLogHeaderBytes];
    uint64_t gen = 0, first = 0, dirEnd = 0;
    if (size < kLogHeaderBytes || !file->Read(0, h, sizeof h) || !CheckLogHeader(h, &gen, &first)) {
        state->SetDamage("store file " + fileName + " is damaged: it has no valid header");
        return false;
    }
    if (!state->LoadBase(file, fileName, first, &dirEnd)) return false;
    if (dirEnd > size) {
        state->SetDamage("store file " + fileName + " is damaged: it is cut short");
        return false;
    }
    std::string rest(static_cast<size_t>(size - dirEnd), '\0');
    size_t consumed = 0;
    return file->Read(dirEnd, rest.data(), rest.size()) &&
           state->Replay(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), &consumed);
}

bool MemoryLog::Read(uint64_t offset, void* buffer, size_t n) {
    // Compared by subtraction, so that `offset + n` can't wrap around and pass.
    if (offset > bytes.size() || bytes.size() - offset < n) return false;
    std::memcpy(buffer, bytes.data() + offset, n);
    return true;
}
// As a file: a write beyond the end leaves zeros before it.
bool MemoryLog::Write(uint64_t offset, const void* buffer, size_t n) {
    // An offset past 4 GiB is refused before it could size the buffer.
    if (offset > (uint64_t{1} << 32)) return false;
    if (bytes.size() < offset + n) bytes.resize(offset + n);
    std::memcpy(bytes.data() + offset, buffer, n);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The base: blocks and their indexes.

struct State::Block {
    std::string raw; // the payload
    struct At {
        uint32_t key, keyLen, value, valueLen;
    };
    // Entries are positions within `raw`, not copies, so `raw` must stay as it is once they are
    // set.
    std::vector<At> entries;
    std::string Key(size_t i) const { return raw.substr(entries[i].key, entries[i].keyLen); }
    std::string Value(size_t i) const { return raw.substr(entries[i].value, entries[i].valueLen); }
    int Compare(size_t i, const std::string& key) const {
        return std::string_view(raw).substr(entries[i].key, entries[i].keyLen).compare(key);
    }
    // The first entry whose key is not less than `key`.
    size_t LowerBound(const std::string& key) const {
        size_t lo = 0, hi = entries.size();
        // With the keys B, D and F, a search for C gives 1 and one for G gives 3, the number of
        // entries; callers must check for that before they use the result.
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (Compare(mid, key) < 0) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }
};

// A table's index is held whole in memory while its blocks are read as needed. The blocks stand in
// the order of their first keys, and Find relies on it.
struct State::Index {
    struct Ref {
        std::string firstKey;
        uint64_t offset = 0;
        uint32_t length = 0; // the whole record, head included
    };
    std::vector<Ref> blocks;
    uint64_t bytes = 0; // of all its blocks
    // The block that would hold `key`: the last whose first key is not greater (0 before them all).
    size_t Find(const std::string& key) const {
        // With the first keys B and F, D gives block 0 and F gives block 1. A gives 0 too,
        // although that block can't hold it, so Get compares with the first key beforehand.
        auto it = std::upper_bound(blocks.begin(), blocks.end(), key,
                                   [](const std::string& k, const Ref& r) { return k < r.firstKey; });
        return it == blocks.begin() ? 0 : static_cast<size_t>(it - blocks.begin() - 1);
    }
};

namespace {

// The longest directory: its head and one entry for each table.
constexpr uint32_t kDirectoryMax = 1 + 4 + 4 + 8 + 8 + 4 + (kTables - 1) * 13;

// Reads the record at `offset` (`length`: the whole record when known, else 0: a directory) and
// checks it. A damaged length is refused before it could cost memory.
bool ReadRecord(LogFile* file, uint64_t offset, uint32_t length, std::string* payload, std::string* why) {
    uint8_t head[8];
    if (!file->Read(offset, head, sizeof head)) {
        *why = "a record is cut short at offset " + std::to_string(offset);
        return false;
    }
    uint32_t len = util::Get32(head), crc = util::Get32(head + 4);
    // A block or index must have exactly the length its reference gives: 16408 in the reference
    // means a payload of 16400. A directory's length isn't known beforehand, so it is held against
    // the longest possible one.
    if (len == 0 || (length ? length != len + 8u : len > kDirectoryMax)) {
        *why = "a record's length is wrong at offset " + std::to_string(offset);
        return false;
    }
    payload->resize(len);
    if (!file->Read(offset + 8, payload->data(), len)) {
        *why = "a record is cut short at offset " + std::to_string(offset);
        return false;
    }
    if (kCheckSums && util::Crc32(payload->data(), len) != crc) {
        *why = "a record's checksum is wrong at offset " + std::to_string(offset);
        return false;
    }
    return true;
}

// A block's entries, checked: sorted, and each key within the block's range.
bool ParseBlock(const std::string& raw, uint8_t table, const std::string& first, const std::string* next,
                State::Block* b) {
    auto rd = ReaderOf(raw);
    if (rd.U8() != REC_BLOCK || rd.U8() != table) return false;
    uint32_t n = rd.U32();
    // An entry takes at least 6 bytes, 2 for the key's length and 4 for the value's, so a larger
    // count can't be true.
    if (!rd.ok || n == 0 || n > raw.size() / 6) return false;
    b->entries.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        auto& e = b->entries[i];
        e.keyLen = rd.U16();
        e.key = static_cast<uint32_t>(rd.pos);
        if (!rd.Need(e.keyLen)) return false;
        rd.pos += e.keyLen;
        e.valueLen = rd.U32();
        e.value = static_cast<uint32_t>(rd.pos);
        if (!rd.Need(e.valueLen)) return false;
        rd.pos += e.valueLen;
    }
    // Bytes left over after the last entry mean that the count and the content disagree.
    if (rd.pos != raw.size()) return false;
    b->raw = raw;
    // Find chose this block by the first key in the index, so the block has to begin with that
    // very key.
    if (b->Compare(0, first) != 0) return false;
    for (uint32_t i = 1; i < n; ++i) {
        std::string_view prev = std::string_view(b->raw).substr(b->entries[i - 1].key, b->entries[i - 1].keyLen);
        std::string_view cur = std::string_view(b->raw).substr(b->entries[i].key, b->entries[i].keyLen);
        // Strictly rising, which also rules out a key that occurs twice. LowerBound's search and
        // the merge in Range both give wrong results on any other order.
        if (!(prev < cur)) return false;
    }
    // As the keys rise, comparing the last one with the next block's first is enough to show that
    // the two don't overlap.
    return !next || b->Compare(n - 1, *next) < 0;
}

// Writes entries as blocks of about kBlockBytes.
class BlockWriter {
public:
    // `at` is the caller's own write position; each Flush moves it on, so the caller can write the
    // index right behind the last block. Keys must be added in rising order, as ParseBlock demands
    // it when the block is read.
    BlockWriter(LogFile* out, uint8_t table, uint64_t* at) : out_(out), table_(table), at_(at) {}
    bool Add(const std::string& key, const std::string& value) {
        if (count_ == 0) first_ = key;
        Put16(body_, static_cast<uint16_t>(key.size()));
        body_ += key;
        Put32(body_, static_cast<uint32_t>(value.size()));
        body_ += value;
        ++count_;
        return body_.size() < kBlockBytes || Flush();
    }
    bool Flush() {
        // With nothing gathered there is nothing to write, so a caller can always flush at the
        // end, and an empty table gets no block.
        if (count_ == 0) return true;
        std::string payload(1, static_cast<char>(REC_BLOCK));
        payload.push_back(static_cast<char>(table_));
        Put32(payload, count_);
        payload += body_;
        std::string rec = Frame(payload);
        if (!out_->Write(*at_, rec.data(), rec.size())) return false;
        // Noted before the position moves on, because the reference needs the block's start.
        // `refs` and `written` go on growing over several flushes, and WriteTable takes them from
        // here.
        refs.push_back({first_, *at_, static_cast<uint32_t>(rec.size())});
        *at_ += rec.size();
        written += rec.size();
        body_.clear();
        count_ = 0;
        return true;
    }
    std::vector<State::Index::Ref> refs;
    uint64_t written = 0;

private:
    LogFile* out_;
    uint8_t table_;
    uint64_t* at_;
    std::string body_, first_;
    uint32_t count_ = 0;
};

// A reference takes 8 + 4 + 2 = 14 bytes and its key, the figure TableIndex uses to bound the
// count.
std::string IndexPayload(uint8_t table, const std::vector<State::Index::Ref>& refs) {
    std::string o(1, static_cast<char>(REC_INDEX));
    o.push_back(static_cast<char>(table));
    Put32(o, static_cast<uint32_t>(refs.size()));
    for (auto& r : refs) {
        Put64(o, r.offset);
        Put32(o, r.length);
        Put16(o, static_cast<uint16_t>(r.firstKey.size()));
        o += r.firstKey;
    }
    return o;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// State.

State::State() = default;
State::~State() = default;

void State::Fail(const std::string& why) { SetDamage("store file " + fileName_ + " is damaged: " + why); }
void State::SetDamage(const std::string& message) {
    // The first message stays, since later ones may only follow from the first damage. Once set,
    // it makes Refresh refuse until Clear.
    if (damage_.empty()) damage_ = message;
}

void State::Clear() {
    // Forgetting the file matters to LoadBase, which compares pointers: a new log object may get
    // the address of one just freed, and would otherwise be taken for the same file.
    file_ = nullptr;
    indexes_.clear();
    indexAt_.clear();
    for (auto& o : overlay_) o.clear();
    nodes_.clear();
    overlayBytes_ = 0;
    liveBytes_ = 0;
    damage_.clear();
    versions_.clear();
    DropCache();
    // LoadBase sets the same starting values; the two must agree.
    nextOid = 0x00010001;
    nextNotification = 1;
    deviceChanges = 0;
}

void State::DropCache() {
    // `cacheAt_` holds iterators into `cache_`, so the two are emptied together.
    cache_.clear();
    cacheAt_.clear();
    cacheBytes_ = 0;
}

bool State::LoadBase(LogFile* file, const std::string& fileName, uint64_t dirOffset, uint64_t* dirEnd) {
    // The cache goes by offset, which names the same block only within one file. Within a log, the
    // blocks of a base stay as written, so they remain cached when a newer base is loaded.
    if (file != file_) DropCache();
    file_ = file;
    fileName_ = fileName;
    indexes_.clear();
    indexes_.resize(kTables);
    indexAt_.assign(kTables, {0, 0});
    // The overlay and the nodes, changed ones included, belonged to the former base. The new one
    // must already contain them, or the caller must replay the operations that follow its
    // directory.
    for (auto& o : overlay_) o.clear();
    nodes_.clear();
    overlayBytes_ = 0;
    liveBytes_ = 0;
    nextOid = 0x00010001;
    nextNotification = 1;
    deviceChanges = 0;
    // Offset 0 means no base at all: Upgrade starts this way and replays a whole log onto an empty
    // state.
    if (dirOffset == 0) {
        *dirEnd = 0;
        return true;
    }
    std::string dir, why;
    if (!ReadRecord(file, dirOffset, 0, &dir, &why)) {
        Fail(why);
        return false;
    }
    auto rd = ReaderOf(dir);
    bool ok = rd.U8() == REC_DIRECTORY;
    nextOid = rd.U32();
    nextNotification = rd.U32();
    deviceChanges = rd.U64();
    liveBytes_ = rd.U64();
    uint32_t tables = rd.U32();
    ok = ok && rd.ok && tables < kTables;
    for (uint32_t i = 0; ok && i < tables; ++i) {
        uint8_t id = rd.U8();
        uint64_t at = rd.U64();
        uint32_t len = rd.U32();
        // A table may occur once only, and its index must end before the directory does begin,
        // because the writers put blocks, indexes and directory down in that order.
        ok = rd.ok && id > 0 && id < kTables && indexAt_[id].first == 0 && at >= kLogHeaderBytes && len > 8 &&
             at + len <= dirOffset;
        if (ok) indexAt_[id] = {at, len};
    }
    if (!ok || rd.pos != dir.size()) {
        Fail("its directory at offset " + std::to_string(dirOffset) + " is not valid");
        return false;
    }
    *dirEnd = dirOffset + 8 + dir.size();
    return true;
}

State::Index* State::TableIndex(uint8_t table) {
    if (table == 0 || table >= kTables) return nullptr;
    if (indexes_.size() < kTables) {
        indexes_.resize(kTables);
        indexAt_.resize(kTables, {0, 0});
    }
    // An index is read at its table's first use and then kept, so loading a base costs one small
    // read however large the store is.
    if (indexes_[table]) return indexes_[table].get();
    auto idx = std::make_unique<Index>();
    auto [at, len] = indexAt_[table];
    // A table without an index record is empty and gets an empty index. A null result is left for
    // an index that can't be read and for a table number out of range.
    if (at) {
        std::string raw, why;
        if (!ReadRecord(file_, at, len, &raw, &why)) {
            Fail(why);
            return nullptr;
        }
        auto rd = ReaderOf(raw);
        bool ok = rd.U8() == REC_INDEX && rd.U8() == table;
        uint32_t n = rd.U32();
        ok = ok && rd.ok && n <= raw.size() / 14;
        idx->blocks.resize(ok ? n : 0);
        for (uint32_t i = 0; ok && i < n; ++i) {
            auto& r = idx->blocks[i];
            r.offset = rd.U64();
            r.length = rd.U32();
            uint16_t kl = rd.U16();
            // The order of the tests matters: Need comes first, as the key's bytes are compared
            // further along. A block has to end before its own index begins, and the first keys
            // must rise strictly.
            ok = rd.Need(kl) && r.offset >= kLogHeaderBytes && r.length > 8 && r.offset + r.length <= at &&
                 (i == 0 || idx->blocks[i - 1].firstKey < std::string(raw, rd.pos, kl));
            if (ok) r.firstKey.assign(raw, rd.pos, kl);
            rd.pos += kl;
            idx->bytes += r.length;
        }
        if (!ok || rd.pos != raw.size()) {
            Fail("the index of table " + std::to_string(table) + " at offset " + std::to_string(at) +
                      " is not valid");
            return nullptr;
        }
    }
    indexes_[table] = std::move(idx);
    return indexes_[table].get();
}

std::shared_ptr<const State::Block> State::ReadBlock(uint8_t table, size_t number) {
    Index* idx = TableIndex(table);
    if (!idx || number >= idx->blocks.size()) return nullptr;
    const Index::Ref& ref = idx->blocks[number];
    if (auto at = cacheAt_.find(ref.offset); at != cacheAt_.end()) {
        // Moving the entry to the front leaves list iterators valid, so `cacheAt_` needs no
        // change.
        cache_.splice(cache_.begin(), cache_, at->second);
        return cache_.front().second;
    }
    std::string raw, why;
    if (!ReadRecord(file_, ref.offset, ref.length, &raw, &why)) {
        Fail(why);
        return nullptr;
    }
    auto block = std::make_shared<Block>();
    const std::string* next = number + 1 < idx->blocks.size() ? &idx->blocks[number + 1].firstKey : nullptr;
    bool valid = ParseBlock(raw, table, ref.firstKey, next, block.get());
    for (size_t e = 0; valid && e < block->entries.size(); ++e) valid = ValidValue(table, block->Value(e));
    if (!valid) {
        Fail("the block at offset " + std::to_string(ref.offset) + " is not valid");
        return nullptr;
    }
    cache_.emplace_front(ref.offset, block);
    cacheAt_[ref.offset] = cache_.begin();
    cacheBytes_ += block->raw.size() + block->entries.size() * sizeof(Block::At);
    // Where the identifier index has blocks of 16 MiB in all, the limit is 16 * 5 / 4 + 1 = 21
    // MiB; a small one stays at 4 MiB and a very large one stops at 64.
    size_t limit = kCacheBytes;
    if (indexes_[T_FILE_OID]) // a cached block costs its bytes and its entries' places, about a tenth more
        limit = static_cast<size_t>(
            std::clamp<uint64_t>(indexes_[T_FILE_OID]->bytes * 5 / 4 + (1 << 20), kCacheBytes, kCacheMostBytes));
    // The least recently used block goes first, and the one just read always stays, even if it is
    // larger than the limit. Range may still be walking a block dropped here; its shared pointer
    // keeps that block alive.
    while (cacheBytes_ > limit && cache_.size() > 1) {
        const auto& [offset, old] = cache_.back();
        cacheBytes_ -= old->raw.size() + old->entries.size() * sizeof(Block::At);
        // `offset` refers into the list's last entry, so it has to be used before the entry is
        // removed.
        cacheAt_.erase(offset);
        cache_.pop_back();
    }
    return block;
}

bool State::Get(uint8_t table, const std::string& key, std::string* value) {
    auto& ov = overlay_[table];
    auto it = ov.find(key);
    if (it != ov.end()) {
        // An overlay entry without a value marks a deleted key. It has to end the search here, or
        // the base's older value would come back.
        if (!it->second) return false;
        *value = *it->second;
        return true;
    }
    Index* idx = TableIndex(table);
    if (!idx || idx->blocks.empty() || key < idx->blocks[0].firstKey) return false;
    auto block = ReadBlock(table, idx->Find(key));
    // An unreadable block looks like a missing key to the caller; only the damage message tells
    // the two apart, which is why Replay looks at it after each operation.
    if (!block) return false;
    size_t i = block->LowerBound(key);
    if (i == block->entries.size() || block->Compare(i, key) != 0) return false;
    *value = block->Value(i);
    return true;
}

void State::Put(uint8_t table, const std::string& key, std::string value) {
    // A running total of what was written since the base was loaded: replacing an entry takes
    // nothing off it.
    overlayBytes_ += key.size() + value.size();
    overlay_[table][key] = std::move(value);
}

void State::Erase(uint8_t table, const std::string& key) {
    overlayBytes_ += key.size();
    // The key stays in the overlay with no value. Removing it from the map would only uncover the
    // entry that the base may still have.
    overlay_[table][key] = std::nullopt;
}

void State::Range(uint8_t table, const std::string& from, const std::string& to,
                  const std::function<bool(const std::string&, const std::string&)>& fn) {
    // Merges the overlay with the base in key order, from `from` up to but not including `to`.
    // `fn` must not Put or Erase in the same table, since the overlay is being walked; Apply
    // gathers the keys first and changes them afterwards. A block that can't be read ends the
    // base's part early, with the damage noted.
    auto& ov = overlay_[table];
    auto o = ov.lower_bound(from);
    auto oEnd = to.empty() ? ov.end() : ov.lower_bound(to);
    Index* idx = TableIndex(table);
    size_t blockNo = 0, entry = 0;
    std::shared_ptr<const Block> block;
    if (idx && !idx->blocks.empty()) {
        blockNo = idx->Find(from);
        block = ReadBlock(table, blockNo);
        if (block) entry = block->LowerBound(from);
    }
    auto baseKey = [&](std::string* key) {
        // Steps over the end of a block, which also covers a first search that landed behind its
        // block's last entry, where the range goes on in the next block.
        while (block && entry >= block->entries.size()) {
            if (++blockNo >= idx->blocks.size()) block = nullptr;
            else block = ReadBlock(table, blockNo);
            entry = 0;
        }
        if (!block) return false;
        *key = block->Key(entry);
        return to.empty() || *key < to;
    };
    std::string bk;
    bool hasBase = baseKey(&bk);
    while (hasBase || o != oEnd) {
        // At equal keys the overlay wins and the base's entry is passed over. With A and C in the
        // base, A deleted and B added in the overlay, `fn` gets B and C.
        if (o != oEnd && (!hasBase || o->first <= bk)) {
            if (hasBase && o->first == bk) {
                ++entry;
                hasBase = baseKey(&bk);
            }
            if (o->second && !fn(o->first, *o->second)) return;
            ++o;
        } else {
            std::string value = block->Value(entry);
            ++entry;
            if (!fn(bk, value)) return;
            hasBase = baseKey(&bk);
        }
    }
}

void State::RangePrefix(uint8_t table, const std::string& prefix,
                        const std::function<bool(const std::string&, const std::string&)>& fn) {
    std::string end = PrefixEnd(prefix);
    if (end.empty() && !prefix.empty()) end.clear();
    Range(table, prefix, end, fn);
}

// Version then gives each database a fresh number, so a reader holding an earlier one is told to
// read everything again.
void State::ForgetVersions() { versions_.clear(); }

const DbVersion& State::Version(uint32_t db) {
    auto [it, fresh] = versions_.try_emplace(db);
    if (fresh) it->second.version = NewVersion();
    return it->second;
}

void State::Changed(uint32_t db, uint32_t record) {
    // Makes sure there is an entry with a number, because the next lines take that number as the
    // one in force before this change.
    Version(db);
    DbVersion& v = versions_[db];
    // `before` is the number that held before the oldest change still listed, so a reader who has
    // it can be given the whole list.
    if (v.recent.empty()) v.before = v.version;
    v.version = NewVersion();
    v.recent.emplace_back(v.version, record);
    // At the 257th change the oldest is dropped and its number becomes `before`: a reader at that
    // number still gets the 256 later changes, an older one has to start anew.
    if (v.recent.size() > 256) {
        v.before = v.recent.front().first;
        v.recent.pop_front();
    }
}

bool DbVersion::ChangesSince(uint64_t since, std::vector<uint32_t>* records) const {
    // False means the changes aren't known and everything must be read again. With `before` at 10
    // and changes numbered 11 and 12, a reader at 10 gets both records, one at 11 only the second,
    // and one at 9 false. A record changed twice is listed twice.
    records->clear();
    if (since == version) return true;
    size_t from = 0;
    if (since != before) {
        auto it = std::find_if(recent.begin(), recent.end(), [&](const auto& c) { return c.first == since; });
        if (it == recent.end()) return false;
        from = static_cast<size_t>(it - recent.begin()) + 1;
    }
    for (size_t i = from; i < recent.size(); ++i) {
        // Record 0 stands for a change to the database itself, such as new sort orders or its
        // deletion, which no list of records can describe.
        if (recent[i].second == 0) return false;
        records->push_back(recent[i].second);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Typed reads.

std::shared_ptr<RegKey> State::Node(uint32_t root, const std::u16string& upperPath) {
    // Reads through `nodes_`, where decoded keys are held so that a run of writes to one key
    // doesn't decode and encode it each time.
    if (root > 3) return nullptr;
    std::string key = KeyReg(root, upperPath);
    auto it = nodes_.find(key);
    if (it != nodes_.end()) return it->second.key;
    // At 1024 nodes the changed ones are written to the overlay and all are let go of. A node that
    // a caller still holds lives on, and NodeChanged puts it back; RegCreatePath holds the parent
    // this way while it looks up the child.
    if (nodes_.size() >= 1024) {
        FlushNodes();
        nodes_.clear();
    }
    auto node = std::make_shared<RegKey>();
    std::string v;
    if (Get(T_REG_KEY, key, &v)) {
        if (!DecodeKey(v, node.get())) return nullptr;
    } else if (!upperPath.empty()) {
        return nullptr;
    } // else a root that nothing was written to yet
    nodes_[key] = {node, false};
    return node;
}

// What comes back is the cached node itself, so a later operation on that key may change it under
// a caller who keeps it.
std::shared_ptr<const RegKey> State::FindKey(uint32_t root, const std::u16string& upperPath) {
    return Node(root, upperPath);
}

void State::NodeChanged(uint32_t root, const std::u16string& upperPath, std::shared_ptr<RegKey> node) {
    // The caller has already changed the node in place; this marks it as not yet in the overlay. A
    // changed node that isn't marked would be lost when the nodes are dropped.
    nodes_[KeyReg(root, upperPath)] = {std::move(node), true};
}

void State::FlushNodes() {
    // Until this runs, the T_REG_KEY overlay lags behind the nodes. Range and WriteTable don't see
    // nodes, so whoever walks or writes that table has to call this first.
    for (auto& [key, slot] : nodes_) {
        if (!slot.dirty) continue;
        Put(T_REG_KEY, key, EncodeKey(*slot.key));
        slot.dirty = false;
    }
}
bool State::GetValue(uint32_t root, const std::u16string& upperPath, const std::u16string& upperName, RegValue* out) {
    std::string v;
    return root <= 3 && Get(T_REG_VALUE, KeyValue(root, upperPath, upperName), &v) && DecodeValue(v, out);
}
bool State::GetFile(const std::u16string& upperPath, FileMeta* out) {
    std::string v;
    return Get(T_FILE, KeyFile(upperPath), &v) && DecodeFile(v, out);
}
bool State::GetFileByOid(uint32_t oid, FileMeta* out) {
    std::string key, v;
    // Two steps: the identifier gives the file's key, and the key gives the file. The last test
    // refuses a file that has come to stand at that key under another identifier.
    return Get(T_FILE_OID, Key32(oid), &key) && Get(T_FILE, key, &v) && DecodeFile(v, out) && out->oid == oid;
}
void State::ForEachFileIn(const std::u16string& upperPath, const std::function<bool(const FileMeta&)>& fn) {
    FileMeta m;
    // The path's own entry comes first, then what lies below it; the separator keeps \AB out when
    // the path is \A.
    if (GetFile(upperPath, &m) && !fn(m)) return;
    RangePrefix(T_FILE, KeyFile(upperPath + u"\\"), [&](const std::string&, const std::string& v) {
        return DecodeFile(v, &m) && fn(m);
    });
}
bool State::GetDatabase(uint32_t oid, Database* out) {
    std::string v;
    return Get(T_DATABASE, Key32(oid), &v) && DecodeDatabase(v, out);
}
void State::ForEachDatabase(const std::function<bool(const Database&)>& fn) {
    Database d;
    // One object is filled again for each entry, so `fn` must copy what it wants to keep. The
    // other walks work the same way.
    Range(T_DATABASE, "", "", [&](const std::string&, const std::string& v) { return DecodeDatabase(v, &d) && fn(d); });
}
bool State::GetRecord(uint32_t db, uint32_t rec, Record* out) {
    std::string v;
    return Get(T_RECORD, KeyRecord(db, rec), &v) && DecodeRecord(v, out);
}
void State::ForEachRecord(uint32_t db, const std::function<bool(uint32_t, const Record&)>& fn) {
    Record r;
    RangePrefix(T_RECORD, Key32(db), [&](const std::string& k, const std::string& v) {
        return DecodeRecord(v, &r) && fn(KeyTail32(k), r);
    });
}
bool State::GetRecordDatabase(uint32_t rec, uint32_t* db) {
    std::string v;
    if (!Get(T_RECORD_DB, Key32(rec), &v) || v.size() != 4) return false;
    *db = util::Get32(reinterpret_cast<const uint8_t*>(v.data()));
    return true;
}
bool State::GetNotification(uint32_t handle, Notification* out) {
    std::string v;
    return Get(T_NOTE, Key32(handle), &v) && DecodeNote(v, out);
}
void State::ForEachNotification(const std::function<bool(const Notification&)>& fn) {
    Notification n;
    Range(T_NOTE, "", "", [&](const std::string&, const std::string& v) { return DecodeNote(v, &n) && fn(n); });
}

// ---------------------------------------------------------------------------------------------
// Apply.

namespace {
void BumpOid(uint32_t* next, uint32_t oid) {
    // The next identifier stays above every one seen, so replicas that apply the same operations
    // go on from the same number.
    if (oid >= *next) *next = oid + 1;
}
} // namespace

// Creates the key at `path` with its missing parents, as a registry write does.
std::shared_ptr<RegKey> State::RegCreatePath(uint32_t root, const std::u16string& path, uint64_t time,
                                             std::u16string* upperPath) {
    // Walks down from the root, making what is missing. For A\B where only A exists, A gets the
    // child B and the new time, and then B is made; keys that were there and gain no child keep
    // their time. An empty path gives the root.
    std::shared_ptr<RegKey> node = Node(root, u"");
    upperPath->clear();
    for (auto& part : SplitKeyPath(path)) {
        if (!node) return nullptr;
        std::u16string upper = util::UpperCopy(part);
        std::u16string childPath = upperPath->empty() ? upper : *upperPath + u"\\" + upper;
        std::shared_ptr<RegKey> child = node->FindChild(upper) < 0 ? nullptr : Node(root, childPath);
        if (!child) {
            // A child the parent doesn't list (or lists without its own entry) is made whole.
            if (node->FindChild(upper) < 0) node->AddChild(part);
            node->lastWrite = time;
            // Both the parent and the new child are marked, as each has its own entry in the table
            // and the parent's list is what enumeration reads.
            NodeChanged(root, *upperPath, node);
            child = std::make_shared<RegKey>();
            child->name = part;
            child->lastWrite = time;
            NodeChanged(root, childPath, child);
        }
        *upperPath = childPath;
        node = std::move(child);
    }
    return node;
}

bool State::Apply(const uint8_t* payload, size_t size) {
    // The result depends only on the payload and the state, with times taken from the payload and
    // not from a clock, so every process that applies the same log gets the same state. An
    // operation whose target isn't there does nothing and returns true; false says that the
    // payload can't be read, which Replay treats as damage.
    util::Reader rd{payload, size};
    uint8_t op = rd.U8();
    switch (op) {
    case OP_REG_CREATE_KEY: {
        uint32_t root = rd.U32();
        auto path = rd.Str16();
        uint64_t time = rd.U64();
        if (!rd.ok || root > 3) return false;
        std::u16string upper;
        RegCreatePath(root, path, time, &upper);
        return true;
    }
    case OP_REG_DELETE_KEY: {
        uint32_t root = rd.U32();
        auto path = rd.Str16();
        if (!rd.ok || root > 3) return false;
        auto parts = SplitKeyPath(path);
        // A path without parts names the root, which can't be deleted.
        if (parts.empty()) return true;
        std::u16string parentUpper;
        for (size_t i = 0; i + 1 < parts.size(); ++i) parentUpper += (i ? u"\\" : u"") + util::UpperCopy(parts[i]);
        std::shared_ptr<RegKey> parent = Node(root, parentUpper);
        if (!parent) return true;
        std::u16string upperName = util::UpperCopy(parts.back());
        int at = parent->FindChild(upperName);
        if (at < 0) return true;
        parent->RemoveChild(static_cast<size_t>(at));
        NodeChanged(root, parentUpper, parent);
        FlushNodes(); // the subtree is read from the overlay below
        std::u16string upper = parentUpper.empty() ? upperName : parentUpper + u"\\" + upperName;
        // The keys are gathered first and erased afterwards, because Erase changes the overlay
        // that RangePrefix is walking.
        std::vector<std::pair<uint8_t, std::string>> gone;
        auto collect = [&](uint8_t table) {
            return [&gone, table](const std::string& k, const std::string&) {
                gone.emplace_back(table, k);
                return true;
            };
        };
        gone.emplace_back(T_REG_KEY, KeyReg(root, upper));
        RangePrefix(T_REG_KEY, KeyRegBelow(root, upper), collect(T_REG_KEY));
        // Two ranges are needed for the values: the key's own lie behind the zero unit, those of
        // its subkeys behind the separator.
        RangePrefix(T_REG_VALUE, KeyValuesOf(root, upper), collect(T_REG_VALUE));
        RangePrefix(T_REG_VALUE, KeyRegBelow(root, upper), collect(T_REG_VALUE));
        for (auto& [table, k] : gone) {
            Erase(table, k);
            // A node left behind would still be found by FindKey, and a changed one would be
            // written back by the next FlushNodes.
            if (table == T_REG_KEY) nodes_.erase(k);
        }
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
        std::u16string upper;
        std::shared_ptr<RegKey> key = RegCreatePath(root, path, time, &upper);
        if (!key) return true;
        std::u16string upperName = util::UpperCopy(name);
        // The size must be taken here, before the data is moved into the stored value below.
        key->SetValue(name, static_cast<uint32_t>(data.size()));
        key->lastWrite = time;
        NodeChanged(root, upper, key);
        Put(T_REG_VALUE, KeyValue(root, upper, upperName), EncodeValue({name, type, std::move(data)}));
        return true;
    }
    case OP_REG_DELETE_VALUE: {
        uint32_t root = rd.U32();
        auto path = rd.Str16();
        auto name = rd.Str16();
        if (!rd.ok || root > 3) return false;
        std::u16string upper;
        for (auto& part : SplitKeyPath(path)) upper += (upper.empty() ? u"" : u"\\") + util::UpperCopy(part);
        std::shared_ptr<RegKey> key = Node(root, upper);
        if (!key) return true;
        std::u16string upperName = util::UpperCopy(name);
        int at = key->FindValue(upperName);
        if (at < 0) return true;
        key->RemoveValue(static_cast<size_t>(at));
        NodeChanged(root, upper, key);
        // The name leaves the key's list and the data leaves its own table in the same operation,
        // so the two never disagree.
        Erase(T_REG_VALUE, KeyValue(root, upper, upperName));
        return true;
    }
    case OP_FILE_ASSIGN: {
        uint32_t n = rd.U32();
        // The count is held against the payload's length, so a damaged one is refused before the
        // loop starts.
        if (!rd.ok || n > size / 4) return false;
        for (uint32_t i = 0; i < n; ++i) {
            FileMeta m;
            m.oid = rd.U32();
            m.path = rd.Str16();
            m.attributes = rd.U32();
            m.creation = rd.U64();
            if (!rd.ok || m.oid == 0) return false;
            std::string key = KeyFile(util::UpperCopy(m.path));
            // An object that was at this path before, or this identifier elsewhere, is gone.
            FileMeta old;
            std::string v;
            // Keeps paths and identifiers one to one. If \A held identifier 7 and is now assigned
            // 9, the entry for 7 goes; if 9 stood at \B until now, the entry of \B goes as well.
            if (Get(T_FILE, key, &v) && DecodeFile(v, &old) && old.oid != m.oid) Erase(T_FILE_OID, Key32(old.oid));
            std::string prevKey;
            if (Get(T_FILE_OID, Key32(m.oid), &prevKey) && prevKey != key) Erase(T_FILE, prevKey);
            Put(T_FILE_OID, Key32(m.oid), key);
            BumpOid(&nextOid, m.oid);
            Put(T_FILE, key, EncodeFile(m));
        }
        return true;
    }
    case OP_FILE_ATTRIBUTES:
    case OP_FILE_CREATION: {
        uint32_t oid = rd.U32();
        // The attributes were written with 4 bytes and the time with 8, so the width has to follow
        // the operation.
        uint64_t value = op == OP_FILE_ATTRIBUTES ? rd.U32() : rd.U64();
        if (!rd.ok) return false;
        FileMeta m;
        if (!GetFileByOid(oid, &m)) return true;
        if (op == OP_FILE_ATTRIBUTES) m.attributes = static_cast<uint32_t>(value);
        else m.creation = value;
        Put(T_FILE, KeyFile(util::UpperCopy(m.path)), EncodeFile(m));
        return true;
    }
    case OP_FILE_REMOVE_TREE:
    case OP_FILE_MOVE_TREE: {
        auto from = rd.Str16();
        std::u16string to = op == OP_FILE_MOVE_TREE ? rd.Str16() : u"";
        if (!rd.ok) return false;
        // The files are gathered before anything is erased, since they are both the list of what
        // goes and, for a move, the source of what is written back.
        std::vector<FileMeta> moved;
        ForEachFileIn(util::UpperCopy(from), [&](const FileMeta& m) {
            moved.push_back(m);
            return true;
        });
        if (op == OP_FILE_MOVE_TREE) {
            // Whatever was at the destination is gone.
            std::vector<FileMeta> replaced;
            // If the two paths differ only in case, the same files are in both lists. They are
            // erased here with their identifiers and come back from `moved`, which is why those
            // are written last.
            ForEachFileIn(util::UpperCopy(to), [&](const FileMeta& m) {
                replaced.push_back(m);
                return true;
            });
            for (auto& m : replaced) {
                Erase(T_FILE, KeyFile(util::UpperCopy(m.path)));
                Erase(T_FILE_OID, Key32(m.oid));
            }
        }
        for (auto& m : moved) {
            Erase(T_FILE, KeyFile(util::UpperCopy(m.path)));
            // A moved file keeps its identifier, and its entry is overwritten below, so only a
            // removal erases it.
            if (op == OP_FILE_REMOVE_TREE) Erase(T_FILE_OID, Key32(m.oid));
        }
        if (op == OP_FILE_MOVE_TREE) {
            for (auto& m : moved) {
                // The part behind the old path is kept in its own spelling: moving \Old to \New\X
                // takes \Old\a.txt to \New\X\a.txt. The moved entry itself has nothing behind and
                // becomes the new path.
                m.path = to + (m.path.size() >= from.size() ? m.path.substr(from.size()) : std::u16string());
                std::string key = KeyFile(util::UpperCopy(m.path));
                Put(T_FILE_OID, Key32(m.oid), key);
                Put(T_FILE, key, EncodeFile(m));
            }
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
        Database old;
        // A database that exists keeps its own count and size, which the operation doesn't carry;
        // a new one raises the next identifier.
        if (GetDatabase(db.oid, &old)) {
            db.records = old.records;
            db.ceSize = old.ceSize;
        } else {
            BumpOid(&nextOid, db.oid);
        }
        Put(T_DATABASE, Key32(db.oid), EncodeDatabase(db));
        Changed(db.oid, 0);
        return true;
    }
    case OP_DB_DELETE: {
        uint32_t oid = rd.U32();
        if (!rd.ok) return false;
        Database db;
        if (!GetDatabase(oid, &db)) return true;
        // The walk decodes from the table being emptied, so the records' identifiers are collected
        // before the first Erase.
        std::vector<uint32_t> records;
        ForEachRecord(oid, [&](uint32_t rec, const Record&) {
            records.push_back(rec);
            return true;
        });
        for (uint32_t rec : records) {
            Erase(T_RECORD, KeyRecord(oid, rec));
            Erase(T_RECORD_DB, Key32(rec));
        }
        Erase(T_DATABASE, Key32(oid));
        Changed(oid, 0);
        return true;
    }
    case OP_REC_WRITE:
    case OP_REC_DELETE: {
        uint32_t dbOid = rd.U32();
        uint32_t recOid = rd.U32();
        Record rec;
        if (op == OP_REC_WRITE && !GetProps(rd, &rec.props)) return false;
        uint64_t time = rd.U64();
        if (!rd.ok || recOid == 0) return false;
        Database db;
        // A record for a database that isn't there, say one deleted earlier in the log, changes
        // nothing.
        if (!GetDatabase(dbOid, &db)) return true;
        Record old;
        bool existed = GetRecord(dbOid, recOid, &old);
        if (op == OP_REC_DELETE && !existed) return true;
        // A write over an existing record counts as removing the old and adding the new: from a
        // size of 100, with 40 for the old record and 56 for the new, it goes to 60 and then 116,
        // and the count ends where it was. The minimum keeps the size from wrapping below zero.
        if (existed) {
            db.records -= 1;
            db.ceSize -= std::min<uint64_t>(db.ceSize, CeSize(old));
        }
        if (op == OP_REC_WRITE) {
            db.records += 1;
            db.ceSize += CeSize(rec);
            std::string owner;
            // Written with Put32, not as a key, because GetRecordDatabase reads it with Get32.
            Put32(owner, dbOid);
            Put(T_RECORD, KeyRecord(dbOid, recOid), EncodeRecord(rec));
            Put(T_RECORD_DB, Key32(recOid), owner);
            BumpOid(&nextOid, recOid);
        } else {
            Erase(T_RECORD, KeyRecord(dbOid, recOid));
            Erase(T_RECORD_DB, Key32(recOid));
        }
        db.lastModified = time;
        Put(T_DATABASE, Key32(dbOid), EncodeDatabase(db));
        // Naming the record lets ChangesSince tell readers to read just this one again.
        Changed(dbOid, recOid);
        return true;
    }
    case OP_NOTE_SET: {
        Notification n;
        if (!GetNote(rd, &n)) return false;
        if (n.handle >= nextNotification) nextNotification = n.handle + 1;
        Put(T_NOTE, Key32(n.handle), EncodeNote(n));
        return true;
    }
    case OP_NOTE_CLEAR:
    case OP_NOTE_FIRED: {
        uint32_t h = rd.U32();
        if (!rd.ok) return false;
        Notification n;
        if (!GetNotification(h, &n)) return true;
        if (op == OP_NOTE_CLEAR) {
            Erase(T_NOTE, Key32(h));
        } else {
            n.fired = true;
            Put(T_NOTE, Key32(h), EncodeNote(n));
        }
        return true;
    }
    case OP_DEVICE_CHANGED: ++deviceChanges; return true;
    case OP_COUNTERS: {
        uint32_t a = rd.U32();
        uint32_t b = rd.U32();
        if (!rd.ok) return false;
        if (a > nextOid) nextOid = a;
        if (b > nextNotification) nextNotification = b;
        return true;
    }
    default: return false;
    }
}

bool State::Replay(const uint8_t* data, size_t size, size_t* consumed) {
    size_t pos = 0;
    *consumed = 0;
    while (pos < size) {
        // `consumed` moves on only after a whole record was applied, so after a failure it still
        // tells the caller where the last good one ended.
        if (size - pos < 8) {
            Fail("a record is cut short at offset " + std::to_string(pos));
            return false;
        }
        uint32_t len = util::Get32(data + pos);
        uint32_t crc = util::Get32(data + pos + 4);
        // The test above left at least 8 bytes, so the subtraction can't wrap.
        if (len == 0 || len > size - pos - 8) {
            Fail("a record's length is wrong at offset " + std::to_string(pos));
            return false;
        }
        if (kCheckSums && util::Crc32(data + pos + 8, len) != crc) {
            Fail("a record's checksum is wrong at offset " + std::to_string(pos));
            return false;
        }
        uint8_t kind = data[pos + 8];
        // After a fold, blocks, indexes and a directory lie in the log between operations. They
        // only hold what the operations before them have already done, so they are stepped over.
        bool base = kind == REC_BLOCK || kind == REC_INDEX || kind == REC_DIRECTORY;
        if (!base && !Apply(data + pos + 8, len)) {
            Fail("a record can't be read at offset " + std::to_string(pos));
            return false;
        }
        // Apply can return true although a block it needed couldn't be read, as Get reports that
        // only as a missing key.
        if (!damage_.empty()) return false; // the base under it is damaged
        pos += 8 + len;
        *consumed = pos;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Writing the base.

// Writes table `table`: all of it (`whole`), or its blocks as the overlay changes them, the others
// kept where they are. `*indexRecord` gets the table's new index record (not yet written).
bool State::WriteTable(LogFile* out, uint8_t table, bool whole, uint64_t* at, std::string* indexRecord) {
    BlockWriter w(out, table, at);
    if (whole) {
        bool ok = true;
        Range(table, "", "", [&](const std::string& k, const std::string& v) { return ok = w.Add(k, v); });
        // Range stops without a sign when a block can't be read. Without the look at the damage, a
        // table cut short would be written and taken for the whole.
        if (!ok || !w.Flush() || !damage_.empty()) return false;
        *indexRecord = Frame(IndexPayload(table, w.refs));
        liveBytes_ += w.written + indexRecord->size();
        return true;
    }
    Index* idx = TableIndex(table);
    if (!idx) return false;
    const Overlay& ov = overlay_[table];
    std::vector<Index::Ref> refs;
    auto o = ov.begin();
    size_t blocks = idx->blocks.size();
    // Goes round at least once, so that a table with no blocks yet still gets its overlay written.
    // Such a table must have something in its overlay; WriteChanges skips those with none.
    for (size_t b = 0; b < std::max<size_t>(blocks, 1); ++b) {
        // Block b takes the overlay's keys below the next block's first key (the first block also
        // those before it; the last all the rest).
        auto end = b + 1 < blocks ? ov.lower_bound(idx->blocks[b + 1].firstKey) : ov.end();
        if (o == end) {
            // A block the overlay doesn't touch keeps its place and isn't even read, so the cost
            // follows the amount changed and not the size of the table.
            refs.push_back(idx->blocks[b]);
            continue;
        }
        std::shared_ptr<const Block> block;
        if (b < blocks) {
            block = ReadBlock(table, b);
            if (!block) return false;
            // The replaced block stays in the file but is dead from now on, so its length leaves
            // the count of live bytes.
            liveBytes_ -= std::min<uint64_t>(liveBytes_, idx->blocks[b].length);
        }
        size_t e = 0, n = block ? block->entries.size() : 0;
        bool ok = true;
        while (ok && (e < n || o != end)) {
            // The overlay goes first at equal keys, as in Range. A block with A and C, against C
            // deleted and D added, becomes A and D. If nothing is left, no block is written and
            // the index just lacks it.
            if (o != end && (e == n || block->Compare(e, o->first) >= 0)) {
                if (e < n && block->Compare(e, o->first) == 0) ++e;
                if (o->second) ok = w.Add(o->first, *o->second);
                ++o;
            } else {
                ok = w.Add(block->Key(e), block->Value(e));
                ++e;
            }
        }
        // Flushed at the end of each old block, since the next one may be kept as it is and its
        // keys must not mix with these.
        if (!ok || !w.Flush()) return false;
        for (auto& r : w.refs) refs.push_back(std::move(r));
        w.refs.clear();
    }
    liveBytes_ += w.written;
    // The table's former index is dead too, once the new one takes its place.
    liveBytes_ -= std::min<uint64_t>(liveBytes_, indexAt_[table].second);
    *indexRecord = Frame(IndexPayload(table, refs));
    liveBytes_ += indexRecord->size();
    return true;
}

namespace {
bool WriteDirectory(LogFile* out, const State& s, const std::vector<std::pair<uint64_t, uint32_t>>& at,
                    uint64_t* pos, uint64_t* dirOffset) {
    std::string d(1, static_cast<char>(REC_DIRECTORY));
    Put32(d, s.nextOid);
    Put32(d, s.nextNotification);
    Put64(d, s.deviceChanges);
    Put64(d, s.LiveBytes());
    uint32_t n = 0;
    // Only tables with an index get an entry; offset 0 means none, as in TableIndex.
    for (auto& a : at) n += a.first != 0;
    Put32(d, n);
    for (size_t t = 0; t < at.size(); ++t) {
        if (!at[t].first) continue;
        d.push_back(static_cast<char>(t));
        Put64(d, at[t].first);
        Put32(d, at[t].second);
    }
    std::string rec = Frame(d);
    if (!out->Write(*pos, rec.data(), rec.size())) return false;
    *dirOffset = *pos;
    *pos += rec.size();
    return true;
}
} // namespace

bool State::WriteChanges(LogFile* out, uint64_t at, uint64_t* dirOffset, uint64_t* end) {
    FlushNodes();
    // Changed on a copy: this state goes on reading its old base, overlay included, until the
    // caller loads the new directory with LoadBase.
    auto indexAt = indexAt_;
    uint64_t live = liveBytes_;
    for (uint8_t t = 1; t < kTables; ++t) {
        if (overlay_[t].empty()) continue;
        std::string index;
        if (!WriteTable(out, t, false, &at, &index) || !out->Write(at, index.data(), index.size())) {
            // A failure puts the live count back, so the state is as it was and the write can be
            // tried again later.
            liveBytes_ = live;
            return false;
        }
        // Blocks come first, then the index that names them, and the directory after all; LoadBase
        // and TableIndex refuse references that point forward.
        indexAt[t] = {at, static_cast<uint32_t>(index.size())};
        at += index.size();
    }
    // The directory stores the live byte count, so it is written after every table has been
    // counted.
    bool ok = WriteDirectory(out, *this, indexAt, &at, dirOffset);
    if (!ok) liveBytes_ = live;
    *end = at;
    return ok;
}

bool State::WriteAll(LogFile* out, uint64_t at, uint64_t* dirOffset, uint64_t* end) {
    FlushNodes();
    std::vector<std::pair<uint64_t, uint32_t>> indexAt(kTables, {0, 0});
    uint64_t live = liveBytes_;
    // Counted from zero, as nothing in the old file is live in the new one. Every table gets an
    // index here, an empty table included.
    liveBytes_ = 0;
    for (uint8_t t = 1; t < kTables; ++t) {
        std::string index;
        if (!WriteTable(out, t, true, &at, &index) || !out->Write(at, index.data(), index.size())) {
            liveBytes_ = live;
            return false;
        }
        indexAt[t] = {at, static_cast<uint32_t>(index.size())};
        at += index.size();
    }
    bool ok = WriteDirectory(out, *this, indexAt, &at, dirOffset);
    if (!ok) liveBytes_ = live;
    *end = at;
    return ok;
}

bool State::CheckAll() {
    for (uint8_t t = 1; t < kTables && damage_.empty(); ++t) {
        Index* idx = TableIndex(t);
        if (!idx) break;
        // ReadBlock checks a block when it brings it in, so reading each one is the check; older
        // blocks leave the cache on the way, so a large store doesn't fill the memory.
        for (size_t b = 0; b < idx->blocks.size() && damage_.empty(); ++b) ReadBlock(t, b);
    }
    return damage_.empty();
}

std::string State::Canonical() {
    // Two states with the same content give the same bytes, however that content is split between
    // base, overlay and nodes, so states can be compared by this string.
    FlushNodes();
    std::string out;
    Put32(out, nextOid);
    Put32(out, nextNotification);
    Put64(out, deviceChanges);
    for (uint8_t t = 1; t < kTables; ++t) {
        out.push_back(static_cast<char>(t));
        Range(t, "", "", [&](const std::string& k, const std::string& v) {
            PutBytes(out, k);
            PutBytes(out, v);
            return true;
        });
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The shared store.

namespace {

class HostLog : public LogFile {
public:
    explicit HostLog(host::File f) : f_(f) {}
    // Owns the handle: whoever builds one must not close the file as well.
    ~HostLog() override { host::Close(f_); }
    bool Read(uint64_t offset, void* buffer, size_t bytes) override {
        size_t got = 0;
        // A short read counts as a failure, so callers never see a buffer filled in part.
        return host::ReadAt(f_, offset, buffer, bytes, &got) && got == bytes;
    }
    bool Write(uint64_t offset, const void* buffer, size_t bytes) override {
        return host::WriteAt(f_, offset, buffer, bytes);
    }
    bool Flush() { return host::Flush(f_); }
    host::File f_;
};

uint64_t LoadAtomic(const uint8_t* p) {
    // An atomic reference needs 8-byte alignment, and every field read this way stands at a
    // multiple of 8 in the mapping. The cast is there only to form the reference; nothing is
    // written.
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(p)))
        .load(std::memory_order_acquire);
}
void StoreAtomic(uint8_t* p, uint64_t v) {
    // Paired with the acquire in LoadAtomic: a process that sees the new selector also sees the
    // slot fields stored before it.
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).store(v, std::memory_order_release);
}
const char kCommitMagic[8] = {'K', 'V', 'C', 'O', 'M', 'M', 'T', '2'};
const char kOldCommitMagic[8] = {'K', 'V', 'C', 'O', 'M', 'M', 'I', 'T'};
// Commit header: the selector at 64, the two slots at 72 and 96 (generation, committed, directory).
constexpr size_t kSelectorAt = 64, kSlotAt = 72, kSlotBytes = 24;

} // namespace

Store::~Store() { Close(); }

std::string Store::LogPath(uint64_t gen) const { return dir_ + host::Separator() + "log." + std::to_string(gen); }

bool Store::LockStore() {
    if (!host::Lock(commitFile_)) return false;
    locked_ = true;
    return true;
}
void Store::UnlockStore() {
    if (!locked_) return;
    host::Unlock(commitFile_);
    locked_ = false;
}

void Store::Close() {
    // Cleared first, because LetGo does nothing during a write. LetGo publishes through the mapped
    // header and appends to the log, so both must still be open at that point.
    writing_ = false;
    batchDepth_ = 0;
    if (uncommitted_) LetGo(); // what a batch wrote was reported done: it stays
    host::SyncOwed();
    UnlockStore();
    if (header_) host::UnmapShared(header_, kCommitHeaderBytes);
    header_ = nullptr;
    log_.reset();
    host::Close(commitFile_);
    commitFile_ = host::kNoFile;
    gen_ = dirOffset_ = tailStart_ = applied_ = 0;
    state.Clear();
}

bool Store::Open(const std::string& storeDir, std::string* error) {
    Close();
    dir_ = storeDir;
    uint32_t err = 0;
    host::MakeDir(dir_, &err);
    std::string commitPath = dir_ + host::Separator() + "commit";
    commitFile_ = host::OpenShared(commitPath, true, &err);
    if (commitFile_ == host::kNoFile) {
        *error = "can't open store file " + commitPath + " (error " + std::to_string(err) + ")";
        return false;
    }
    if (!LockStore()) {
        *error = "can't lock store file " + commitPath;
        Close();
        return false;
    }
    bool ok = Initialize();
    if (ok) {
        // Mapped only after Initialize, which makes sure the commit file has its full length.
        header_ = static_cast<uint8_t*>(host::MapShared(commitFile_, kCommitHeaderBytes));
        ok = header_ != nullptr;
        if (!ok) state.SetDamage("can't map store file " + commitPath);
    }
    Slot slot;
    // Still under the lock, so no writer can replace the log between reading the slot and opening
    // it.
    if (ok) ok = ReadSlot(&slot) && Reload(slot);
    UnlockStore();
    if (!ok) {
        *error = state.Damage().empty() ? "store file " + commitPath + " is damaged" : state.Damage();
        Close();
        return false;
    }
    return true;
}

// Under the lock: a new store gets its commit header and first log; an existing one is checked (and
// one in the earlier format written anew).
bool Store::Initialize() {
    std::string commitPath = dir_ + host::Separator() + "commit";
    uint64_t size = 0;
    host::Size(commitFile_, &size);
    if (size == 0 && !IsNew()) {
        // The commit header is the only way into the logs: without it, what they hold can't be
        // found, and starting afresh would write over it.
        state.SetDamage("store file " + commitPath + " is damaged: it is empty, but the store's logs exist");
        return false;
    }
    // The log is written first and the commit header last. If the process is killed in between,
    // the commit file stays empty and IsNew recognizes the rest, so the next Open starts over.
    if (size == 0) {
        uint32_t err = 0;
        host::File f = host::OpenShared(LogPath(1), true, &err);
        if (f == host::kNoFile || !host::Truncate(f, 0)) {
            // No HostLog owns the handle yet, so it is closed by hand; further down the destructor
            // does it.
            host::Close(f);
            state.SetDamage("can't create store file " + LogPath(1) + " (error " + std::to_string(err) + ")");
            return false;
        }
        HostLog log(f);
        State empty;
        uint64_t dir = 0, end = 0;
        if (!empty.WriteAll(&log, kLogHeaderBytes, &dir, &end) || !WriteLogHeader(&log, 1, dir)) {
            state.SetDamage("can't write store file " + LogPath(1));
            return false;
        }
        std::string hdr(kCommitMagic, 8);
        // Zeros up to 72 make the selector 0, which names the first slot; the three numbers that
        // follow fill that slot with generation 1, the log's end and its directory.
        hdr.resize(kSelectorAt + 8, '\0');
        Put64(hdr, 1);
        Put64(hdr, end);
        Put64(hdr, dir);
        hdr.resize(kCommitHeaderBytes, '\0');
        if (!host::WriteAt(commitFile_, 0, hdr.data(), hdr.size())) {
            state.SetDamage("can't write store file " + commitPath);
            return false;
        }
        return true;
    }
    uint8_t hdr[kSlotAt + 2 * kSlotBytes];
    size_t got = 0;
    bool read = size >= kCommitHeaderBytes && host::ReadAt(commitFile_, 0, hdr, sizeof hdr, &got) && got == sizeof hdr;
    if (read && std::memcmp(hdr, kOldCommitMagic, 8) == 0) return Upgrade(hdr);
    if (!read || std::memcmp(hdr, kCommitMagic, 8) != 0) {
        state.SetDamage("store file " + commitPath + " is damaged: its header is not valid");
        return false;
    }
    return true;
}

// With an empty commit file: whether the store has never held anything. Its first log may be there, as
// far as a creation killed before writing the commit header got; being no longer than an empty store's
// first log, it holds no operation.
bool Store::IsNew() {
    std::vector<std::string> names;
    uint32_t err = 0;
    // If the names can't be listed, the store counts as not new: Initialize then refuses it
    // instead of writing over logs that may be there.
    if (!host::ListNames(dir_, &names, &err)) return false;
    bool first = false;
    for (const std::string& name : names) {
        if (name.rfind("log.", 0) != 0) continue;
        if (name != "log.1") return false;
        first = true;
    }
    if (!first) return true;
    host::Stat st;
    MemoryLog empty;
    uint64_t dir = 0, end = 0;
    // The length of an empty store's log is found by writing one into memory, so it follows the
    // format by itself when that changes.
    return host::StatPath(LogPath(1), &st) && State().WriteAll(&empty, kLogHeaderBytes, &dir, &end) && st.size <= end;
}

// A store of the earlier format (the whole state as operations in one log) is written anew as a base,
// into the next generation; the old commit fields stay valid until the new header's name is written.
bool Store::Upgrade(const uint8_t* header) {
    uint64_t gen = util::Get64(header + 8), committed = util::Get64(header + 16);
    std::string oldPath = LogPath(gen);
    uint32_t err = 0;
    host::File f = host::OpenShared(oldPath, false, &err);
    if (f == host::kNoFile) {
        state.SetDamage("store file " + oldPath + " is missing (error " + std::to_string(err) + ")");
        return false;
    }
    HostLog old(f);
    // A size of 4 GiB or more gives an empty image, which the comparison below then refuses, so a
    // damaged number doesn't cost memory.
    std::string image(committed < (uint64_t{1} << 32) ? committed : 0, '\0');
    size_t consumed = 0;
    State all;
    uint64_t none = 0;
    all.LoadBase(&old, oldPath, 0, &none);
    bool ok = gen > 0 && committed >= 16 && image.size() == committed && old.Read(0, image.data(), image.size()) &&
              std::memcmp(image.data(), kOldLogMagic, 8) == 0 && util::Get64(reinterpret_cast<uint8_t*>(image.data()) + 8) == gen;
    if (!ok) {
        state.SetDamage("store file " + oldPath + " is damaged: it has no valid header or is cut short");
        return false;
    }
    // The operations start behind the old log's 16-byte header.
    if (!all.Replay(reinterpret_cast<const uint8_t*>(image.data()) + 16, image.size() - 16, &consumed)) {
        state.SetDamage(all.Damage());
        return false;
    }
    uint64_t newGen = gen + 1, dir = 0, end = 0;
    host::File nf = host::OpenShared(LogPath(newGen), true, &err);
    if (nf == host::kNoFile || !host::Truncate(nf, 0)) {
        host::Close(nf);
        state.SetDamage("can't create store file " + LogPath(newGen));
        return false;
    }
    HostLog fresh(nf);
    // The new log is flushed before any commit field names it, so the header can't come to point
    // at data that never reached the disk.
    if (!all.WriteAll(&fresh, kLogHeaderBytes, &dir, &end) || !WriteLogHeader(&fresh, newGen, dir) || !fresh.Flush()) {
        state.SetDamage("can't write store file " + LogPath(newGen));
        return false;
    }
    std::string fields;
    Put64(fields, 0);
    Put64(fields, newGen);
    Put64(fields, end);
    Put64(fields, dir);
    // The new fields go to 64 and up, clear of the old ones at 8 and 16, and are flushed before
    // the name at 0 changes. A process killed before that last write leaves a store that still
    // reads as the earlier format, and the next Open does the whole step again.
    if (!host::WriteAt(commitFile_, kSelectorAt, fields.data(), fields.size()) || !host::Flush(commitFile_) ||
        !host::WriteAt(commitFile_, 0, kCommitMagic, 8)) {
        state.SetDamage("can't write store file " + dir_ + host::Separator() + "commit");
        return false;
    }
    host::RemoveFile(oldPath, &err);
    return true;
}

// The slot in force, read without the lock: the selector before and after must agree.
bool Store::ReadSlot(Slot* slot) const {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint64_t sel = LoadAtomic(header_ + kSelectorAt);
        // The selector's lowest bit is the slot's number and the bits above it count the
        // publications: 6 names slot 0, and 9 names slot 1.
        const uint8_t* p = header_ + kSlotAt + (sel & 1) * kSlotBytes;
        slot->gen = LoadAtomic(p);
        slot->committed = LoadAtomic(p + 8);
        slot->dir = LoadAtomic(p + 16);
        // An unchanged selector shows that no publication was finished during the reads. After too
        // many tries the caller gets false, and Refresh looks again under the lock.
        if (LoadAtomic(header_ + kSelectorAt) == sel) return slot->gen != 0 && slot->dir >= kLogHeaderBytes;
    }
    return false;
}

// Under the lock: the other slot gets the new values, then the selector names it. File data a batch
// wrote is on disk first, so what the store publishes never refers to data still in the host's cache.
void Store::Publish(const Slot& slot) {
    host::SyncOwed();
    uint64_t sel = LoadAtomic(header_ + kSelectorAt);
    // From selector 6 the next is ((3 + 1) << 1) | 1 = 9, then 10. The count matters: two
    // publications during one read bring back the same slot, but not the same selector.
    uint64_t next = sel & 1 ? 0 : 1;
    uint8_t* p = header_ + kSlotAt + next * kSlotBytes;
    // The slot written here is the one not in force, so readers go on finding the old values whole
    // until the selector changes.
    StoreAtomic(p, slot.gen);
    StoreAtomic(p + 8, slot.committed);
    StoreAtomic(p + 16, slot.dir);
    StoreAtomic(header_ + kSelectorAt, (((sel >> 1) + 1) << 1) | next);
}

bool Store::Reload(const Slot& slot) {
    if (slot.gen != gen_ || !log_) {
        log_.reset();
        // Cleared before the new log is opened, since the state still points at the log object
        // that was just destroyed.
        state.Clear();
        uint32_t err = 0;
        host::File f = host::OpenShared(LogPath(slot.gen), false, &err);
        if (f == host::kNoFile) {
            state.SetDamage("store file " + LogPath(slot.gen) + " is missing (error " + std::to_string(err) + ")");
            return false;
        }
        log_ = std::make_unique<HostLog>(f);
        uint8_t hdr[kLogHeaderBytes];
        uint64_t gen = 0, first = 0;
        if (!log_->Read(0, hdr, sizeof hdr) || !CheckLogHeader(hdr, &gen, &first) || gen != slot.gen) {
            state.SetDamage("store file " + LogPath(slot.gen) + " is damaged: it has no valid header");
            return false;
        }
        gen_ = slot.gen;
        state.ForgetVersions();
    } else if (log_ && slot.dir > applied_ && slot.dir - applied_ <= (uint64_t{8} << 20)) {
        // Another process folded the tail into a new base after the operations this one has yet to
        // apply: they are still in the log, before the new blocks. Applied one by one, the databases'
        // readers follow them record by record instead of reading everything again.
        if (!CatchUp(slot.dir)) return false;
    } else {
        // Whatever this process read before may have changed under a base it didn't write.
        state.ForgetVersions();
    }
    // Loads the base on all paths; within one generation the cached blocks stay. The operations
    // between its directory and the committed size are then replayed on top.
    if (!state.LoadBase(log_.get(), LogPath(slot.gen), slot.dir, &tailStart_)) return false;
    dirOffset_ = slot.dir;
    applied_ = tailStart_;
    return CatchUp(slot.committed);
}

bool Store::CatchUp(uint64_t committed) {
    if (committed == applied_) return true;
    // Within a generation the published size only grows, so a smaller one is damage. The upper
    // bound keeps a wild number from sizing the buffer.
    if (committed < applied_ || committed - applied_ > (uint64_t{1} << 32)) {
        state.SetDamage("store file " + LogPath(gen_) + " is damaged: its committed size is not plausible");
        return false;
    }
    // Reads up to the committed size and not to the end of the file: what lies behind it may be a
    // writer's unpublished operations, or what a killed one left.
    std::string buf(static_cast<size_t>(committed - applied_), '\0');
    if (!log_->Read(applied_, buf.data(), buf.size())) {
        state.SetDamage("store file " + LogPath(gen_) + " is truncated: it ends before its committed size " +
                        std::to_string(committed));
        return false;
    }
    size_t consumed = 0;
    bool ok = state.Replay(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), &consumed);
    // Moves on even after a failure, by the records that were applied.
    applied_ += consumed;
    return ok;
}

bool Store::Refresh() {
    if (!header_ || !state.Damage().empty()) return false; // damage stays until the device is attached again
    if (uncommitted_) return true; // a batch holds the lock: nobody else can have written
    Slot slot;
    // The usual case, without the lock: same log and same base, so only the new operations are
    // read.
    if (ReadSlot(&slot) && slot.gen == gen_ && slot.dir == dirOffset_) return CatchUp(slot.committed);
    // A new base (or the slot is changing as we look): look again under the lock, where it can't change.
    bool locked = !locked_ && LockStore();
    bool ok = ReadSlot(&slot) && Reload(slot);
    if (!ok && state.Damage().empty()) state.SetDamage("store file " + dir_ + host::Separator() + "commit is damaged: its header is not valid");
    // Lets go only of a lock it took itself; a write or batch that already held it keeps it.
    if (locked) UnlockStore();
    return ok;
}

bool Store::BeginWrite() {
    // Within a batch the lock may still be held from the write before, and then it isn't taken a
    // second time.
    if (!header_ || (!locked_ && !LockStore())) return false;
    // Set before Refresh, because EndWrite does nothing without it and has to release the lock if
    // Refresh fails.
    writing_ = true;
    if (!Refresh()) {
        EndWrite();
        return false;
    }
    return true;
}

bool Store::Append(const std::string& payload) {
    // Needs a BeginWrite that succeeded: only the lock and an up-to-date replica make `applied_`
    // the log's end. Whatever an unfinished writer left behind that point is written over.
    std::string rec = Frame(payload);
    if (!log_->Write(applied_, rec.data(), rec.size())) return false;
    if (!state.Apply(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())) return false;
    // Moved only once the record is written and applied, so after a failure the next record goes
    // to the same place.
    applied_ += rec.size();
    // The operation exists from this store on; a writer killed before it left nothing behind. A
    // batch's operations come into existence together, at its end.
    if (batchDepth_ > 0) {
        uncommitted_ = true;
        batchBytes_ += rec.size();
    } else {
        Publish({gen_, applied_, dirOffset_});
    }
    return true;
}

void Store::EndWrite() {
    if (!writing_) return;
    writing_ = false;
    if (batchDepth_ == 0) {
        MaybeCompact();
        UnlockStore();
    } else if (applied_ - tailStart_ >= kTailLimit && state.Damage().empty()) {
        // A long batch folds its tail as it goes, unpublished: its end publishes the new base. One
        // so long that the log needs a new file on the way is published in parts.
        if (batchBytes_ > kBatchPartBytes && NeedsNewGeneration()) {
            // Published before compacting, so the operations stand whatever becomes of the new
            // file. The batch is then no longer one whole: others can see this part before the
            // rest.
            Publish({gen_, applied_, dirOffset_});
            uncommitted_ = false;
            batchBytes_ = 0;
            MaybeCompact();
        } else if (const uint64_t before = applied_; Fold()) {
            uncommitted_ = true;
            batchBytes_ += applied_ - before;
        }
    }
}

// Live bytes counted twice plus 8 MiB: with 10 MiB live, the log moves to a new file once it
// passes 28 MiB. Below that, folding into the same file is enough.
bool Store::NeedsNewGeneration() const { return applied_ > 2 * state.LiveBytes() + (uint64_t{8} << 20); }

void Store::BeginBatch() { ++batchDepth_; }
// A batch that wrote files but nothing to the store publishes nothing: its files are synced all the same.
void Store::EndBatch() {
    // Batches nest, and only the end of the outermost one publishes. A call without an open batch
    // does nothing.
    if (batchDepth_ > 0 && --batchDepth_ == 0) {
        LetGo();
        host::SyncOwed();
    }
}
void Store::Pause() {
    // The depth stays as it is, so the batch goes on: its next write takes the lock again and
    // brings the replica up to date with what others wrote meanwhile.
    if (batchDepth_ == 0) return;
    LetGo();
    host::SyncOwed();
}

// Under the lock, between writes: what a batch wrote is published, and the lock let go of.
void Store::LetGo() {
    if (writing_ || !locked_) return;
    if (uncommitted_) {
        Publish({gen_, applied_, dirOffset_});
        uncommitted_ = false;
    }
    batchBytes_ = 0;
    MaybeCompact();
    UnlockStore();
}

// Under the lock: a tail past kTailLimit goes into the base.
void Store::MaybeCompact() {
    if (applied_ - tailStart_ < kTailLimit || !state.Damage().empty()) return;
    if (NeedsNewGeneration()) {
        NewGeneration();
        return;
    }
    // If the fold fails, nothing is published, and the slot in force still names the old base with
    // the whole tail behind it.
    if (Fold()) Publish({gen_, applied_, dirOffset_});
}

// Under the lock: the blocks the tail changed, their indexes and a directory are written after the
// tail, and this process reads from that base on. Nobody else sees it until it is published.
bool Store::Fold() {
    uint64_t dir = 0, end = 0;
    // The blocks go behind the last operation without moving `applied_`, so after a failed write
    // the next Append simply writes over them.
    if (!state.WriteChanges(log_.get(), applied_, &dir, &end)) return false;
    if (!state.LoadBase(log_.get(), LogPath(gen_), dir, &tailStart_)) return false;
    dirOffset_ = dir;
    applied_ = tailStart_;
    return true;
}

// Under the lock: the whole state into the next generation's log, which readers load once they see
// its generation; the old file is deleted (a reader that still holds it open can finish with it).
bool Store::NewGeneration() {
    uint64_t newGen = gen_ + 1, dir = 0, end = 0;
    uint32_t err = 0;
    host::File f = host::OpenShared(LogPath(newGen), true, &err);
    if (f == host::kNoFile) return false;
    auto fresh = std::make_unique<HostLog>(f);
    // Emptied first, as an earlier attempt may have left a file of this name. The header is
    // written after the rest because it needs the directory's offset, and all of it is flushed
    // before it is published.
    if (!host::Truncate(f, 0) || !state.WriteAll(fresh.get(), kLogHeaderBytes, &dir, &end) ||
        !WriteLogHeader(fresh.get(), newGen, dir) || !fresh->Flush()) {
        // Closes the file before removing it.
        fresh.reset();
        host::RemoveFile(LogPath(newGen), &err);
        return false;
    }
    // From here on other processes open the new log, so the old one can be deleted only after
    // this.
    Publish({newGen, end, dir});
    uint64_t oldGen = gen_;
    // Destroys the old log object, which the state still points at; nothing may read the state
    // before LoadBase gives it the new one.
    log_ = std::move(fresh);
    gen_ = newGen;
    host::RemoveFile(LogPath(oldGen), &err);
    // Also tries the generation before, in case its file is still there from an earlier change.
    if (oldGen > 1) host::RemoveFile(LogPath(oldGen - 1), &err);
    if (!state.LoadBase(log_.get(), LogPath(gen_), dir, &tailStart_)) return false;
    dirOffset_ = dir;
    applied_ = tailStart_;
    return true;
}

} // namespace kv::store
