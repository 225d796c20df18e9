// The store's tables: how their keys and entries are laid out, the operations of the log that change
// them (encoded here, applied here), and the typed reads over them.
#include "store_internal.h"

#include <algorithm>
#include <atomic>

namespace kv::store {

using util::Put16;
using util::Put32;
using util::Put64;
using util::PutBytes;
using util::PutStr16;

namespace {

// Keys compare as bytes, so UTF-16 units go in big-endian and numbers in big-endian: the byte order
// is then the order of the units and of the numbers, and what lies below a path is one range.
void PutKey16(std::string& k, std::u16string_view s) {
    // The high byte goes first, so u'A' (0x0041) becomes the bytes 00 41 and sorts before U+0100,
    // which becomes 01 00. With the low byte first the two would sort the other way round.
    for (char16_t c : s) {
        k.push_back(static_cast<char>(c >> 8));
        k.push_back(static_cast<char>(c & 0xFF));
    }
}
void PutKey32(std::string& k, uint32_t v) {
    // The most significant byte goes first: 0x00000102 becomes 00 00 01 02. KeyTail32 reads the
    // number back in the same order.
    for (int i = 3; i >= 0; --i) k.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::string KeyReg(uint32_t root, std::u16string_view upperPath) {
    // Only the low byte of `root` is kept, so 257 would give the same key as 1. The readers and
    // appliers therefore refuse a root above 3 before they build a key from it.
    std::string k(1, static_cast<char>(root));
    PutKey16(k, upperPath);
    return k;
}
// What lies strictly below key `upperPath` (everything of the root for the root itself).
std::string KeyRegBelow(uint32_t root, const std::u16string& upperPath) {
    // The closing backslash keeps siblings out: what is below "A" starts with "A\", which "AB"
    // does not. A root has no path to close, so its range is the root byte alone and takes in the
    // root's own entry too.
    return upperPath.empty() ? KeyReg(root, u"") : KeyReg(root, upperPath + u"\\");
}
std::string KeyValuesOf(uint32_t root, std::u16string_view upperPath) {
    std::string k = KeyReg(root, upperPath);
    // A zero unit ends the path, so the values of "A" share no prefix with those of "AB" or "A\B",
    // as long as paths hold no zero unit themselves.
    k.append(2, '\0');
    return k;
}
std::string KeyValue(uint32_t root, std::u16string_view upperPath, std::u16string_view upperName) {
    // Root 2, path "A" and name "B" give 02 00 41 00 00 00 42. A value with an empty name gets
    // exactly the prefix of KeyValuesOf.
    std::string k = KeyValuesOf(root, upperPath);
    PutKey16(k, upperName);
    return k;
}
std::string KeyFile(std::u16string_view upperPath) {
    // This key is also what T_FILE_OID stores as its entry, so a file found by identifier is
    // looked up in T_FILE without another conversion.
    std::string k;
    PutKey16(k, upperPath);
    return k;
}
std::string Key32(uint32_t v) {
    std::string k;
    PutKey32(k, v);
    return k;
}
std::string KeyRecord(uint32_t db, uint32_t rec) {
    // The database comes first, so its records form one range, ordered by record identifier. Both
    // parts have a fixed width, so the prefix of one database never matches the records of
    // another.
    std::string k = Key32(db);
    PutKey32(k, rec);
    return k;
}
uint32_t KeyTail32(const std::string& k) {
    size_t n = k.size();
    if (n < 4) return 0;
    // Each char goes through uint8_t before it is widened: where char is signed, a byte such as
    // 0x80 would otherwise fill the bits above it with ones.
    return (static_cast<uint32_t>(static_cast<uint8_t>(k[n - 4])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(k[n - 3])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(k[n - 2])) << 8) | static_cast<uint8_t>(k[n - 1]);
}

// Empty parts are dropped, so leading, trailing and doubled backslashes don't matter: "\A\\B\"
// gives "A" and "B". An empty path gives no parts, which the callers take as the root itself.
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

// The eight fields have no tag or length, so GetTime must read them in this same order.
void PutTime(std::string& out, const DevSystemTime& t) {
    for (uint16_t v : {t.year, t.month, t.dayOfWeek, t.day, t.hour, t.minute, t.second, t.milliseconds}) Put16(out, v);
}
// Nothing is checked here: a read past the end shows in `rd.ok`, which GetNote looks at once it
// has read all its fields.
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
        // The type isn't stored on its own: it follows from the propid, here and in GetProps, so
        // the two switches must choose the same form for every type. Whatever is neither a string
        // nor a blob travels as the 64-bit `num`.
        switch (DevPropType(p.propid)) {
        case DEV_CEVT_LPWSTR: PutStr16(out, p.str); break;
        case DEV_CEVT_BLOB: PutBytes(out, p.blob); break;
        default: Put64(out, p.num); break;
        }
    }
}
bool GetProps(util::Reader& rd, std::vector<Prop>* props) {
    uint32_t n = rd.U32();
    // The count is checked before the resize, so damaged bytes can't ask for billions of entries.
    // At most 65535 properties are accepted.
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
    // As in GetProps, the limit comes before the resize, so a wrong count is refused before any
    // memory is set aside for it.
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
    // The entry lists the subkeys and the names and sizes of the values, so a key can be
    // enumerated without reading any data, which lies in T_REG_VALUE. The upper-case indexes are
    // not stored, and DecodeKey rebuilds them.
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
    // The count is held against the entry's own length at four bytes a name, before the resize: a
    // 40-byte entry claiming more than 10 subkeys is refused.
    if (!rd.ok || n > s.size() / 4) return false;
    k->children.resize(n);
    for (auto& c : k->children) c = rd.Str16();
    n = rd.U32();
    // A value has a size besides its name, so the bound here is eight bytes each: at most 5 values
    // in a 40-byte entry.
    if (!rd.ok || n > s.size() / 8) return false;
    k->values.resize(n);
    for (auto& v : k->values) {
        v.name = rd.Str16();
        v.size = rd.U32();
    }
    // FindChild and FindValue look only at the indexes, so without this a key that was read back
    // would seem to have no subkeys or values.
    k->Reindex();
    // Bytes left over make an entry malformed just as missing ones do. The other decoders of table
    // entries hold to the same rule.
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
    // Zero is no file identifier: an entry that has it is malformed, and ApplyFileAssign refuses
    // to make one.
    return rd.ok && rd.pos == s.size() && m->oid != 0;
}
std::string EncodeDatabase(const Database& d) {
    // Unlike the operations EncDbInfo writes, the table's entry carries the record count and total
    // size, so neither has to be found by walking the records.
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
    // GetProps has checked the reader after each property, so only leftover bytes remain to be
    // ruled out.
    return GetProps(rd, &r->props) && rd.pos == s.size();
}
// The same layout serves the table's entry and the OP_NOTE_SET operation, so a change to it here
// changes both, and GetNote must follow.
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
    // Leftover bytes are not looked for here, since the reader may belong to an operation.
    // DecodeNote adds that check for a table entry.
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

// One counter serves the whole process, so a number is not handed out twice, even across several
// State objects or after ForgetVersions. The first is 1, which leaves 0 unused.
uint64_t NewVersion() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

} // namespace

// Whether `value` is a well-formed value of `table`.
bool ValidValue(uint8_t table, const std::string& value) {
    // Each entry is decoded into a scratch object that is thrown away, so what passes here is what
    // the typed reads accept.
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
    // The entry is a KeyFile key, two bytes for each UTF-16 unit, so an odd length can't be right.
    // Whether a file has that key is not looked at; GetFileByOid finds that out.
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

uint32_t CeSize(const Record& r) {
    // Each property counts 16 bytes, a string adds its units and a terminator at two bytes each,
    // and a blob adds its length. A record with the string "abc" and a 3-byte blob comes to 32 + 8
    // + 3 = 43.
    uint64_t size = 16 * r.props.size();
    for (auto& p : r.props) {
        if (DevPropType(p.propid) == DEV_CEVT_LPWSTR) size += (p.str.size() + 1) * 2;
        else if (DevPropType(p.propid) == DEV_CEVT_BLOB) size += p.blob.size();
    }
    // The sum is kept in 64 bits and capped, so a huge record reports the largest 32-bit size
    // instead of wrapping round to a small one.
    return static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFF));
}

// The name must already be in upper case, as the index holds only such names. The position
// returned holds until the next removal, which moves the later ones down.
int RegKey::FindChild(const std::u16string& upperName) const {
    auto it = childIndex_.find(upperName);
    return it == childIndex_.end() ? -1 : static_cast<int>(it->second);
}
int RegKey::FindValue(const std::u16string& upperName) const {
    auto it = valueIndex_.find(upperName);
    return it == valueIndex_.end() ? -1 : static_cast<int>(it->second);
}
// The name must not be listed yet: a second entry would take over the index and leave the first in
// `children`, out of FindChild's reach. RegCreatePath asks FindChild before it calls this.
void RegKey::AddChild(const std::u16string& childName) {
    childIndex_[util::UpperCopy(childName)] = children.size();
    children.push_back(childName);
}
void RegKey::RemoveChild(size_t index) {
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
    // The erase moves each later subkey down by one, so the positions in the index are wrong until
    // it is rebuilt.
    Reindex();
}
void RegKey::SetValue(const std::u16string& valueName, uint32_t size) {
    // Names match whatever their case: setting "NAME" where "Name" exists keeps its place in the
    // list but takes the new spelling and size. The position offered to try_emplace is where a new
    // value is about to be appended.
    auto [it, fresh] = valueIndex_.try_emplace(util::UpperCopy(valueName), values.size());
    if (fresh) values.push_back({valueName, size});
    else values[it->second] = {valueName, size};
}
void RegKey::RemoveValue(size_t index) {
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(index));
    Reindex();
}
// This must follow any direct change to `children` or `values`. Should two names differ only in
// case, the index keeps the later one.
void RegKey::Reindex() {
    childIndex_.clear();
    valueIndex_.clear();
    for (size_t i = 0; i < children.size(); ++i) childIndex_[util::UpperCopy(children[i])] = i;
    for (size_t i = 0; i < values.size(); ++i) valueIndex_[util::UpperCopy(values[i].name)] = i;
}

// ---------------------------------------------------------------------------------------------
// Encoders.

std::string EncRegCreateKey(uint32_t root, const std::u16string& path, uint64_t time) {
    // An operation starts with its code, which Apply reads to choose the method for the rest; that
    // method reads the fields in the order written here. The time is part of the operation, so
    // replaying it later gives the same key as applying it now.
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
    // One operation can carry many files, and so becomes a single record in the log. The count in
    // front tells ApplyFileAssign how many follow.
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
    // The creation time takes 64 bits where attributes take 32, so ApplyFileChange picks the width
    // to read by the operation's code.
    Put64(o, creation);
    return o;
}
std::string EncFileRemoveTree(const std::u16string& path) {
    std::string o(1, static_cast<char>(OP_FILE_REMOVE_TREE));
    PutStr16(o, path);
    return o;
}
std::string EncFileMoveTree(const std::u16string& from, const std::u16string& to) {
    // Only the two paths are written. What lies below them is looked up when the operation is
    // applied, so the result depends on the operations before it and their order in the log.
    std::string o(1, static_cast<char>(OP_FILE_MOVE_TREE));
    PutStr16(o, from);
    PutStr16(o, to);
    return o;
}
namespace {
std::string EncDbInfo(Op op, const Database& db) {
    // The record count and total size are left out: ApplyDbInfo keeps those the table has, so
    // renaming a database can't set them back to older numbers.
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
    // The properties sit between the identifiers and the time. A deletion has the same layout
    // without them, which lets ApplyRecord read both.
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
std::string EncCounters(uint32_t nextOid, uint32_t nextNotification) {
    std::string o(1, static_cast<char>(OP_COUNTERS));
    Put32(o, nextOid);
    Put32(o, nextNotification);
    return o;
}

// A database asked about after this gets a new number and an empty history. Store::Reload needs
// that when the state may have changed by writes this process never applied one by one.
void State::ForgetVersions() { versions_.clear(); }

const DbVersion& State::Version(uint32_t db) {
    auto [it, fresh] = versions_.try_emplace(db);
    if (fresh) it->second.version = NewVersion();
    return it->second;
}

void State::Changed(uint32_t db, uint32_t record) {
    // Called for its effect: a database not yet tracked gets its entry and a first number, so that
    // `before` below is set to a real version.
    Version(db);
    DbVersion& v = versions_[db];
    // `before` is the version just ahead of the oldest change in `recent`, the earliest one from
    // which the list is still complete.
    if (v.recent.empty()) v.before = v.version;
    v.version = NewVersion();
    v.recent.emplace_back(v.version, record);
    // The 257th change pushes out the oldest, whose number becomes `before`: a reader that had
    // seen that very change can still be told all that followed, while an older one has to read
    // everything again.
    if (v.recent.size() > 256) {
        v.before = v.recent.front().first;
        v.recent.pop_front();
    }
}

// With `before` 10 and the changes (11, record 5), (12, record 7), (13, record 5), asking since 11
// gives 7 and 5, since 10 gives 5, 7 and 5, and since 13 gives an empty list. Since 9 the answer
// is false, as the history doesn't reach back that far. A record changed twice is listed twice.
bool DbVersion::ChangesSince(uint64_t since, std::vector<uint32_t>* records) const {
    records->clear();
    if (since == version) return true;
    size_t from = 0;
    if (since != before) {
        auto it = std::find_if(recent.begin(), recent.end(), [&](const auto& c) { return c.first == since; });
        if (it == recent.end()) return false;
        from = static_cast<size_t>(it - recent.begin()) + 1;
    }
    for (size_t i = from; i < recent.size(); ++i) {
        // Record 0 stands for the database as a whole, as ApplyDbInfo and ApplyDbDelete report it,
        // so no list of records would do. `records` may be partly filled by then and means nothing
        // when the result is false.
        if (recent[i].second == 0) return false;
        records->push_back(recent[i].second);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Typed reads.

std::shared_ptr<RegKey> State::Node(uint32_t root, const std::u16string& upperPath) {
    if (root > 3) return nullptr;
    std::string key = KeyReg(root, upperPath);
    auto it = nodes_.find(key);
    if (it != nodes_.end()) return it->second.key;
    // A full cache is emptied at once, and its changed keys are written to the table first or they
    // would be lost. Callers may still hold a node dropped here, so after changing one they must
    // hand it to NodeChanged, which puts it back.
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
    // The node starts out clean. A root made up here because nothing was stored for it therefore
    // gets no table entry until something changes it.
    nodes_[key] = {node, false};
    return node;
}

std::shared_ptr<const RegKey> State::FindKey(uint32_t root, const std::u16string& upperPath) {
    return Node(root, upperPath);
}

// The change stays in the cache until FlushNodes, so T_REG_KEY itself is out of date in the
// meantime, and code that walks that table must flush first, as ApplyRegDeleteKey does.
void State::NodeChanged(uint32_t root, const std::u16string& upperPath, std::shared_ptr<RegKey> node) {
    nodes_[KeyReg(root, upperPath)] = {std::move(node), true};
}

void State::FlushNodes() {
    for (auto& [key, slot] : nodes_) {
        // A key changed many times between two flushes is encoded once. It stays cached
        // afterwards, marked clean.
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
    // The identifier leads to a path and the path to the file. The last comparison refuses an
    // index entry whose path now belongs to another file.
    return Get(T_FILE_OID, Key32(oid), &key) && Get(T_FILE, key, &v) && DecodeFile(v, out) && out->oid == oid;
}
void State::ForEachFileIn(const std::u16string& upperPath, const std::function<bool(const FileMeta&)>& fn) {
    FileMeta m;
    // The path's own entry comes first, and what lies below is walked even if the path has none.
    // The backslash in the prefix keeps "\Docs2" out of a walk of "\Docs".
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
    Range(T_DATABASE, "", "", [&](const std::string&, const std::string& v) { return DecodeDatabase(v, &d) && fn(d); });
}
bool State::GetRecord(uint32_t db, uint32_t rec, Record* out) {
    std::string v;
    return Get(T_RECORD, KeyRecord(db, rec), &v) && DecodeRecord(v, out);
}
void State::ForEachRecord(uint32_t db, const std::function<bool(uint32_t, const Record&)>& fn) {
    Record r;
    RangePrefix(T_RECORD, Key32(db), [&](const std::string& k, const std::string& v) {
        // The record's entry doesn't hold its identifier, which is taken from the last four bytes
        // of the key.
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
    // With the next identifier at 100, seeing 150 moves it to 151, while seeing 99 leaves it
    // alone.
    if (oid >= *next) *next = oid + 1;
}
} // namespace

// Creates the key at `path` with its missing parents, as a registry write does.
std::shared_ptr<RegKey> State::RegCreatePath(uint32_t root, const std::u16string& path, uint64_t time,
                                             std::u16string* upperPath) {
    // The walk goes down one part at a time. For "A\B" with only "A" present, the first turn finds
    // "A"; the second lists "B" in it, gives "A" the new time and makes "B". An empty path returns
    // the root as it is.
    std::shared_ptr<RegKey> node = Node(root, u"");
    upperPath->clear();
    for (auto& part : SplitKeyPath(path)) {
        // Only the root can be missing here, when its entry can't be decoded: each later node has
        // been found or made by the turn before.
        if (!node) return nullptr;
        std::u16string upper = util::UpperCopy(part);
        std::u16string childPath = upperPath->empty() ? upper : *upperPath + u"\\" + upper;
        // The parent's list decides: a key it doesn't name is not looked up but made anew, so an
        // entry left without a parent doesn't come back to life.
        std::shared_ptr<RegKey> child = node->FindChild(upper) < 0 ? nullptr : Node(root, childPath);
        if (!child) {
            // A child the parent doesn't list (or lists without its own entry) is made whole.
            if (node->FindChild(upper) < 0) node->AddChild(part);
            node->lastWrite = time;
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

// A key with its missing parents.
bool State::ApplyRegCreateKey(util::Reader& rd) {
    uint32_t root = rd.U32();
    auto path = rd.Str16();
    uint64_t time = rd.U64();
    // False means the operation itself can't be read, which Replay reports as damage. An operation
    // that reads well but finds nothing to act on returns true, here and in the other appliers.
    if (!rd.ok || root > 3) return false;
    std::u16string upper;
    RegCreatePath(root, path, time, &upper);
    return true;
}

// A key with its subkeys and the values of them all.
bool State::ApplyRegDeleteKey(util::Reader& rd) {
    uint32_t root = rd.U32();
    auto path = rd.Str16();
    if (!rd.ok || root > 3) return false;
    auto parts = SplitKeyPath(path);
    // A root can't be deleted: a path without parts changes nothing.
    if (parts.empty()) return true;
    std::u16string parentUpper;
    // For "a\b\c" this builds "A\B", and the last part, "C", is what is removed from that parent.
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
    // The keys are gathered first and erased after the walks, so the tables don't change under
    // RangePrefix. Four groups make up the subtree: the key, the keys below it, its own values,
    // and the values of the keys below.
    std::vector<std::pair<uint8_t, std::string>> gone;
    auto collect = [&](uint8_t table) {
        return [&gone, table](const std::string& k, const std::string&) {
            gone.emplace_back(table, k);
            return true;
        };
    };
    gone.emplace_back(T_REG_KEY, KeyReg(root, upper));
    RangePrefix(T_REG_KEY, KeyRegBelow(root, upper), collect(T_REG_KEY));
    RangePrefix(T_REG_VALUE, KeyValuesOf(root, upper), collect(T_REG_VALUE));
    RangePrefix(T_REG_VALUE, KeyRegBelow(root, upper), collect(T_REG_VALUE));
    for (auto& [table, k] : gone) {
        Erase(table, k);
        // A node left in the cache would still be found by Node, and the next change to it would
        // write the deleted key back.
        if (table == T_REG_KEY) nodes_.erase(k);
    }
    return true;
}

// A value, its key made first where it is missing.
bool State::ApplyRegSetValue(util::Reader& rd) {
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
    // The key's list and the value's own entry must change together. The size is taken here,
    // before `data` is moved into the entry below.
    key->SetValue(name, static_cast<uint32_t>(data.size()));
    key->lastWrite = time;
    NodeChanged(root, upper, key);
    Put(T_REG_VALUE, KeyValue(root, upper, upperName), EncodeValue({name, type, std::move(data)}));
    return true;
}

bool State::ApplyRegDeleteValue(util::Reader& rd) {
    uint32_t root = rd.U32();
    auto path = rd.Str16();
    auto name = rd.Str16();
    if (!rd.ok || root > 3) return false;
    std::u16string upper;
    // The path is put together as RegCreatePath does it, without empty parts and in upper case, so
    // both arrive at the same key. Nothing missing is created, though.
    for (auto& part : SplitKeyPath(path)) upper += (upper.empty() ? u"" : u"\\") + util::UpperCopy(part);
    std::shared_ptr<RegKey> key = Node(root, upper);
    if (!key) return true;
    std::u16string upperName = util::UpperCopy(name);
    int at = key->FindValue(upperName);
    if (at < 0) return true;
    key->RemoveValue(static_cast<size_t>(at));
    NodeChanged(root, upper, key);
    Erase(T_REG_VALUE, KeyValue(root, upper, upperName));
    return true;
}

// Identifiers and metadata of files as they are first seen or made.
bool State::ApplyFileAssign(util::Reader& rd) {
    uint32_t n = rd.U32();
    if (!rd.ok || n > rd.size / 4) return false;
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
        // Path and identifier must stay one to one. If the path belonged to file 5 and now goes to
        // 9, the entry of 5 goes from T_FILE_OID; if 9 was at another path, that path goes from
        // T_FILE. Otherwise a lookup could end at the wrong file.
        if (Get(T_FILE, key, &v) && DecodeFile(v, &old) && old.oid != m.oid) Erase(T_FILE_OID, Key32(old.oid));
        std::string prevKey;
        if (Get(T_FILE_OID, Key32(m.oid), &prevKey) && prevKey != key) Erase(T_FILE, prevKey);
        Put(T_FILE_OID, Key32(m.oid), key);
        BumpOid(&nextOid, m.oid);
        Put(T_FILE, key, EncodeFile(m));
    }
    return true;
}

// A file's attributes or creation time.
bool State::ApplyFileChange(util::Reader& rd, uint8_t op) {
    uint32_t oid = rd.U32();
    uint64_t value = op == OP_FILE_ATTRIBUTES ? rd.U32() : rd.U64();
    if (!rd.ok) return false;
    FileMeta m;
    if (!GetFileByOid(oid, &m)) return true;
    if (op == OP_FILE_ATTRIBUTES) m.attributes = static_cast<uint32_t>(value);
    else m.creation = value;
    // The path is the same as before, so the entry is replaced under its old key and T_FILE_OID
    // needs no change.
    Put(T_FILE, KeyFile(util::UpperCopy(m.path)), EncodeFile(m));
    return true;
}

// A file or folder with everything below it, removed or moved.
bool State::ApplyFileTree(util::Reader& rd, uint8_t op) {
    auto from = rd.Str16();
    std::u16string to = op == OP_FILE_MOVE_TREE ? rd.Str16() : u"";
    if (!rd.ok) return false;
    // The files are copied out before anything is erased, since the steps below remove the very
    // entries the walk reads.
    std::vector<FileMeta> moved;
    ForEachFileIn(util::UpperCopy(from), [&](const FileMeta& m) {
        moved.push_back(m);
        return true;
    });
    if (op == OP_FILE_MOVE_TREE) {
        // Whatever was at the destination is gone.
        std::vector<FileMeta> replaced;
        ForEachFileIn(util::UpperCopy(to), [&](const FileMeta& m) {
            replaced.push_back(m);
            return true;
        });
        for (auto& m : replaced) {
            Erase(T_FILE, KeyFile(util::UpperCopy(m.path)));
            Erase(T_FILE_OID, Key32(m.oid));
        }
    }
    // The old entries go before the new ones are written. When only the case of a name changes,
    // "\docs" to "\Docs", both paths have the same key, and erasing afterwards would delete the
    // files just moved.
    for (auto& m : moved) {
        Erase(T_FILE, KeyFile(util::UpperCopy(m.path)));
        if (op == OP_FILE_REMOVE_TREE) Erase(T_FILE_OID, Key32(m.oid));
    }
    if (op == OP_FILE_MOVE_TREE) {
        for (auto& m : moved) {
            // Moving "\Docs" to "\Old" turns "\Docs\a.txt" into "\Old" followed by "\a.txt"; for
            // the folder itself nothing is left after the prefix, so it becomes "\Old".
            m.path = to + (m.path.size() >= from.size() ? m.path.substr(from.size()) : std::u16string());
            std::string key = KeyFile(util::UpperCopy(m.path));
            // The identifier stays with the file but its entry must be written again: it still
            // holds the old key, or was erased above if the file was also at the destination.
            Put(T_FILE_OID, Key32(m.oid), key);
            Put(T_FILE, key, EncodeFile(m));
        }
    }
    return true;
}

// A database made, or its name, type and sort orders changed.
bool State::ApplyDbInfo(util::Reader& rd) {
    Database db;
    db.oid = rd.U32();
    db.name = rd.Str16();
    db.type = rd.U32();
    if (!GetSorts(rd, &db.sorts)) return false;
    db.lastModified = rd.U64();
    if (!rd.ok || db.oid == 0) return false;
    Database old;
    // The operation carries no totals, so those of an existing database are taken over. Without
    // this, changing its sort orders would lose its record count.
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

// A database with its records.
bool State::ApplyDbDelete(util::Reader& rd) {
    uint32_t oid = rd.U32();
    if (!rd.ok) return false;
    Database db;
    if (!GetDatabase(oid, &db)) return true;
    std::vector<uint32_t> records;
    ForEachRecord(oid, [&](uint32_t rec, const Record&) {
        records.push_back(rec);
        return true;
    });
    // Each record has two entries, and both must go, or GetRecordDatabase would still name the
    // deleted database.
    for (uint32_t rec : records) {
        Erase(T_RECORD, KeyRecord(oid, rec));
        Erase(T_RECORD_DB, Key32(rec));
    }
    Erase(T_DATABASE, Key32(oid));
    Changed(oid, 0);
    return true;
}

// A record written whole or deleted, and its database's counts.
bool State::ApplyRecord(util::Reader& rd, uint8_t op) {
    uint32_t dbOid = rd.U32();
    uint32_t recOid = rd.U32();
    Record rec;
    if (op == OP_REC_WRITE && !GetProps(rd, &rec.props)) return false;
    uint64_t time = rd.U64();
    if (!rd.ok || recOid == 0) return false;
    Database db;
    if (!GetDatabase(dbOid, &db)) return true;
    Record old;
    bool existed = GetRecord(dbOid, recOid, &old);
    // Deleting a record that isn't there leaves the database's time and version alone.
    if (op == OP_REC_DELETE && !existed) return true;
    // A rewrite first takes the old record out of the totals and then adds the new one: 10 records
    // of 500 bytes, with one of 48 replaced by one of 60, go to 9 and 452, then to 10 and 512. The
    // minimum keeps the unsigned size from wrapping below zero.
    if (existed) {
        db.records -= 1;
        db.ceSize -= std::min<uint64_t>(db.ceSize, CeSize(old));
    }
    if (op == OP_REC_WRITE) {
        db.records += 1;
        db.ceSize += CeSize(rec);
        std::string owner;
        Put32(owner, dbOid);
        Put(T_RECORD, KeyRecord(dbOid, recOid), EncodeRecord(rec));
        Put(T_RECORD_DB, Key32(recOid), owner);
        // Records draw on the same identifiers as files and databases, so all three raise
        // `nextOid`.
        BumpOid(&nextOid, recOid);
    } else {
        Erase(T_RECORD, KeyRecord(dbOid, recOid));
        Erase(T_RECORD_DB, Key32(recOid));
    }
    db.lastModified = time;
    Put(T_DATABASE, Key32(dbOid), EncodeDatabase(db));
    Changed(dbOid, recOid);
    return true;
}

bool State::ApplyNoteSet(util::Reader& rd) {
    Notification n;
    if (!GetNote(rd, &n)) return false;
    // A new notification must not get a handle that is already in use, so the counter is kept
    // above each handle seen.
    if (n.handle >= nextNotification) nextNotification = n.handle + 1;
    Put(T_NOTE, Key32(n.handle), EncodeNote(n));
    return true;
}

// A notification cleared, or marked fired.
bool State::ApplyNoteChange(util::Reader& rd, uint8_t op) {
    uint32_t h = rd.U32();
    if (!rd.ok) return false;
    Notification n;
    if (!GetNotification(h, &n)) return true;
    if (op == OP_NOTE_CLEAR) {
        Erase(T_NOTE, Key32(h));
    } else {
        // A fired notification keeps its entry, now marked; only clearing it removes the entry.
        n.fired = true;
        Put(T_NOTE, Key32(h), EncodeNote(n));
    }
    return true;
}

// Counters that only grow: a writer's identifiers stay unique after a reload.
bool State::ApplyCounters(util::Reader& rd) {
    uint32_t a = rd.U32();
    uint32_t b = rd.U32();
    if (!rd.ok) return false;
    if (a > nextOid) nextOid = a;
    if (b > nextNotification) nextNotification = b;
    return true;
}

// Replay calls this for records read from the log, and Append for an operation just written or
// gathered, so the writer and the processes that read its log change their state through the same
// code.
bool State::Apply(const uint8_t* payload, size_t size) {
    util::Reader rd{payload, size};
    const uint8_t op = rd.U8();
    switch (op) {
    case OP_REG_CREATE_KEY: return ApplyRegCreateKey(rd);
    case OP_REG_DELETE_KEY: return ApplyRegDeleteKey(rd);
    case OP_REG_SET_VALUE: return ApplyRegSetValue(rd);
    case OP_REG_DELETE_VALUE: return ApplyRegDeleteValue(rd);
    case OP_FILE_ASSIGN: return ApplyFileAssign(rd);
    case OP_FILE_ATTRIBUTES:
    case OP_FILE_CREATION: return ApplyFileChange(rd, op);
    case OP_FILE_REMOVE_TREE:
    case OP_FILE_MOVE_TREE: return ApplyFileTree(rd, op);
    case OP_DB_CREATE:
    case OP_DB_SET_INFO: return ApplyDbInfo(rd);
    case OP_DB_DELETE: return ApplyDbDelete(rd);
    case OP_REC_WRITE:
    case OP_REC_DELETE: return ApplyRecord(rd, op);
    case OP_NOTE_SET: return ApplyNoteSet(rd);
    case OP_NOTE_CLEAR:
    case OP_NOTE_FIRED: return ApplyNoteChange(rd, op);
    case OP_DEVICE_CHANGED: ++deviceChanges; return true;
    case OP_COUNTERS: return ApplyCounters(rd);
    // An unknown code is not skipped: Replay stops at it, since the operations after it may build
    // on what it did.
    default: return false;
    }
}

} // namespace kv::store
