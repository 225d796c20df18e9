// Object-store databases and their records; object information by identifier.
#include "core.h"
#include "files.h"
#include "util.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

namespace kv {

using namespace core;

namespace {

constexpr uint32_t kSortDescending = 0x1;
constexpr uint32_t kSortCaseInsensitive = 0x2;
constexpr uint32_t kSortUnknownFirst = 0x4;
// Limit on the string and blob bytes of one write, 16,777,216. Fixed-size values and string
// terminators don't count towards it.
constexpr size_t kMaxRecordBytes = 16u << 20;

// One database enumeration. The identifiers are gathered when it starts, so a database created
// later doesn't appear in it, and `next` only moves forward.
struct DbFind : Object {
    std::vector<uint32_t> oids;
    size_t next = 0;
};

// A database's records in the order of one sort property, shared by every handle of this process
// that reads in that order: opening a handle per record (as object information does) mustn't sort the
// database again each time. Kept up to date with the database's version; a change of one record
// moves that record only.
struct OrderItem {
    uint32_t oid = 0;
    bool has = false; // the record has the sort property
    // A copy of the record's sort value, not a reference into the store. The list therefore stays
    // ordered by its own keys while changed records are moved one at a time.
    store::Prop key;
};
struct OrderView {
    // The database version this order reflects; 0 means it was never filled and has to be built in
    // full.
    uint64_t version = 0;
    std::vector<OrderItem> order;
};

// An open database handle. Its sort property and flags are copied at opening and make up, with
// `db`, the key of the shared view. The position belongs to the handle alone, so two handles on
// one view move independently.
struct DbObj : Object {
    uint32_t db = 0;
    uint32_t sortProp = 0; // 0: creation order
    uint32_t sortFlags = 0;
    bool autoIncrement = false;
    size_t pos = 0;
    uint32_t current = 0; // identifier of the record at pos when last known
    // Null until the first call that needs the order; opening a handle doesn't sort anything.
    std::shared_ptr<OrderView> view;
    uint64_t version = 0; // the database version pos was last valid for
};

bool ValidType(uint16_t t) {
    switch (t) {
    case DEV_CEVT_I2:
    case DEV_CEVT_UI2:
    case DEV_CEVT_I4:
    case DEV_CEVT_UI4:
    case DEV_CEVT_FILETIME:
    case DEV_CEVT_LPWSTR:
    case DEV_CEVT_BLOB:
    case DEV_CEVT_BOOL:
    case DEV_CEVT_R8: return true;
    default: return false;
    }
}

// A null array is accepted when the count is 0. Blob properties are refused as sort keys, and the
// sort flags aren't checked here.
bool ValidSorts(uint16_t n, const DevSortOrderSpec* sorts) {
    if (n > DEV_DB_MAXSORTORDER || (n && !sorts)) return false;
    for (uint16_t i = 0; i < n; ++i) {
        uint16_t t = DevPropType(sorts[i].propid);
        if (!ValidType(t) || t == DEV_CEVT_BLOB) return false;
    }
    return true;
}

bool ValidName(const char16_t* name, std::u16string* out) {
    if (!name) return false;
    // The scan stops one unit past the limit, which is enough to tell a name of exactly the
    // maximum length from one that is too long without reading further.
    size_t len = util::Length16(name, DEV_DB_MAXNAMELEN + 1);
    if (len == 0 || len > DEV_DB_MAXNAMELEN) return false;
    out->assign(name, len);
    return true;
}

bool Db(uint32_t oid, store::Database* out) { return Dev()->store.state.GetDatabase(oid, out); }
bool DbExists(uint32_t oid) {
    store::Database ignored;
    return Db(oid, &ignored);
}

// Names match without regard to case, so "Contacts" finds "CONTACTS". The callback returns true to
// go on and false to stop at the first match; `out` is untouched when nothing matches.
bool DbByName(const std::u16string& name, store::Database* out) {
    bool found = false;
    Dev()->store.state.ForEachDatabase([&](const store::Database& db) {
        if (!util::EqualNoCase(db.name, name)) return true;
        *out = db;
        found = true;
        return false;
    });
    return found;
}

// The whole identifier must match, and it includes the type, so the same property number with
// another type is a different property.
const store::Prop* FindProp(const store::Record& r, uint32_t propid) {
    for (auto& p : r.props)
        if (p.propid == propid) return &p;
    return nullptr;
}

// Gives -1, 0 or 1. The type is taken from `a` alone, so both values must be of the same type, as
// two values of one sort property are. Of the flags only case-insensitivity matters here;
// RecordLess applies descending order and missing values.
int CompareProps(const store::Prop& a, const store::Prop& b, uint32_t flags) {
    switch (DevPropType(a.propid)) {
    case DEV_CEVT_I2: {
        // Values are stored zero-extended, so the sign has to be brought back before comparing: -1
        // is held as 65535 and would otherwise sort after 1.
        int16_t x = static_cast<int16_t>(a.num), y = static_cast<int16_t>(b.num);
        return (x > y) - (x < y);
    }
    case DEV_CEVT_I4:
    case DEV_CEVT_BOOL: {
        int32_t x = static_cast<int32_t>(a.num), y = static_cast<int32_t>(b.num);
        return (x > y) - (x < y);
    }
    case DEV_CEVT_R8: {
        // The number holds the bit pattern of the double, so it is copied back rather than
        // converted.
        double x, y;
        std::memcpy(&x, &a.num, 8);
        std::memcpy(&y, &b.num, 8);
        return (x > y) - (x < y);
    }
    case DEV_CEVT_LPWSTR: {
        if (flags & kSortCaseInsensitive) {
            size_t n = std::min(a.str.size(), b.str.size());
            for (size_t i = 0; i < n; ++i) {
                char16_t x = util::Upper(a.str[i]), y = util::Upper(b.str[i]);
                if (x != y) return x < y ? -1 : 1;
            }
            // With an equal common part the shorter string comes first: "ab" against "ABC" gives
            // -1.
            return (a.str.size() > b.str.size()) - (a.str.size() < b.str.size());
        }
        int c = a.str.compare(b.str);
        return (c > 0) - (c < 0);
    }
    case DEV_CEVT_BLOB: {
        int c = a.blob.compare(b.blob);
        return (c > 0) - (c < 0);
    }
    // The unsigned types, UI2, UI4 and FILETIME, compare directly as stored.
    default: return (a.num > b.num) - (a.num < b.num);
    }
}

// The order of records by (sort key, identifier): the stable sort by key of the creation order, and a
// total order, so a record's place can be found by binary search.
struct RecordLess {
    uint32_t prop, flags;
    bool operator()(const OrderItem& x, const OrderItem& y) const {
        if (prop) {
            int c = 0;
            if (!x.has || !y.has) {
                // Exactly one record lacks the property. By default the one that has it goes
                // first; with kSortUnknownFirst the one without it does. Descending order doesn't
                // reverse this, because the negation below applies only when both have a value.
                if (x.has || y.has) c = ((flags & kSortUnknownFirst) ? !x.has : x.has) ? -1 : 1;
            } else {
                c = CompareProps(x.key, y.key, flags);
                // For keys 7 and 3 the comparison gives 1, which becomes -1, so 7 goes first.
                if (flags & kSortDescending) c = -c;
            }
            if (c) return c < 0;
        }
        // Equal keys fall back to ascending identifiers, in descending order too. Without this
        // tie-break a binary search could stop at another record with the same key.
        return x.oid < y.oid;
    }
};

// Builds the item both for storing in a view and for searching one, so the two use the same key.
// With `prop` 0 or the property absent, `has` stays false and the key is left empty.
OrderItem ItemOf(uint32_t oid, const store::Record& rec, uint32_t prop) {
    OrderItem item;
    item.oid = oid;
    if (const store::Prop* p = prop ? FindProp(rec, prop) : nullptr) {
        item.has = true;
        item.key = *p;
    }
    return item;
}

// The key is database, sort property and sort flags. The flags are part of it because the same
// property sorted ascending and descending needs two separate orders.
std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::shared_ptr<OrderView>>& OrderViews() {
    static std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::shared_ptr<OrderView>> views;
    return views;
}

// Brings a shared view to version `ver`, either by moving the changed records or, when the view is
// new or ChangesSince can't list the changes, by rebuilding it. Handle positions aren't touched;
// Order corrects each handle's own.
void UpdateView(OrderView* v, uint32_t db, const store::DbVersion& ver, uint32_t prop, uint32_t flags) {
    if (v->version == ver.version) return;
    auto& state = Dev()->store.state;
    RecordLess less{prop, flags};
    std::vector<uint32_t> changed;
    if (v->version && ver.ChangesSince(v->version, &changed)) {
        // Records written or deleted since: each taken out and put back where it now belongs.
        for (uint32_t rec : changed) {
            // The old place is found by identifier in a linear pass, since the record's new key
            // may no longer lead to it.
            auto it = std::find_if(v->order.begin(), v->order.end(), [&](const OrderItem& i) { return i.oid == rec; });
            if (it != v->order.end()) v->order.erase(it);
            store::Record r;
            // A deleted record isn't found here and so stays out of the view. An identifier listed
            // twice does no harm, as each turn removes the item before inserting it again.
            if (state.GetRecord(db, rec, &r)) {
                OrderItem item = ItemOf(rec, r, prop);
                // With keys 10, 20, 30, a record changed from 10 to 25 leaves 20, 30 and goes in
                // at index 1, giving 20, 25, 30.
                v->order.insert(std::lower_bound(v->order.begin(), v->order.end(), item, less), std::move(item));
            }
        }
    } else {
        v->order.clear();
        state.ForEachRecord(db, [&](uint32_t oid, const store::Record& r) {
            v->order.push_back(ItemOf(oid, r, prop));
            return true;
        });
        // Without a sort property the order is the one ForEachRecord gives. It has to be ascending
        // by identifier, because Position and the insertion above search it with RecordLess.
        if (prop) std::sort(v->order.begin(), v->order.end(), less);
    }
    // Set last, once the contents match the version.
    v->version = ver.version;
}

// Index of record `rec` in the handle's order, or -1.
int64_t Position(const DbObj* h, uint32_t rec) {
    store::Record r;
    // The search key comes from the record as it is now, so the view must be up to date before
    // this is called; with an old view the search could miss the record. A record that isn't in
    // this database also gives -1.
    if (!Dev()->store.state.GetRecord(h->db, rec, &r)) return -1;
    const auto& order = h->view->order;
    auto it = std::lower_bound(order.begin(), order.end(), ItemOf(rec, r, h->sortProp),
                               RecordLess{h->sortProp, h->sortFlags});
    return it != order.end() && it->oid == rec ? it - order.begin() : -1;
}

// Attaches the handle to its shared view, updates the view and then corrects the handle's
// position. Another handle may already have updated the view, so the handle compares its own
// version as well to know whether its position still holds.
void Order(DbObj* h) {
    const store::DbVersion& ver = Dev()->store.state.Version(h->db);
    if (h->view && h->version == ver.version && h->view->version == ver.version) return;
    if (!h->view) {
        auto& slot = OrderViews()[{h->db, h->sortProp, h->sortFlags}];
        if (!slot) slot = std::make_shared<OrderView>();
        h->view = slot;
    }
    UpdateView(h->view.get(), h->db, ver, h->sortProp, h->sortFlags);
    // `current` is 0 before the first seek or read and after reading past the end; the index is
    // then kept as it is.
    if (h->version != ver.version && h->current) {
        // Stay on the record we were at, wherever the change moved it.
        int64_t at = Position(h, h->current);
        // If the current record was deleted the index stays, and so points at the record that
        // followed: with index 3 deleted, the former index 4 is now at 3.
        if (at >= 0) h->pos = static_cast<size_t>(at);
    }
    h->version = ver.version;
}

// The handle `h` with its database; `ordered`: with the handle's record order up to date.
DbObj* Handle(DevHandle h, bool ordered = true) {
    auto* obj = GetHandle<DbObj>(h);
    if (!obj) {
        Fail(DEV_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!DbExists(obj->db)) {
        // A database missing from a damaged store may not have been deleted, so that case is
        // reported as a read fault rather than as a bad handle.
        Fail(Dev()->store.Damage().empty() ? DEV_ERROR_INVALID_HANDLE : DEV_ERROR_READ_FAULT); // deleted
        return nullptr;
    }
    if (ordered) Order(obj);
    return obj;
}

// Appends one encoded change to the store. Callers here do this between BeginWrite and EndWrite.
bool Write(const std::string& payload) {
    auto& s = Dev()->store;
    bool ok = s.Append(payload);
    return ok || Fail(DEV_ERROR_WRITE_FAULT);
}

void FillDatabaseInfo(const store::Database& db, DevDatabaseInfo* info) {
    std::memset(info, 0, sizeof *info);
    // Counts and sizes are capped to their narrower fields instead of wrapping: 70,000 records are
    // reported as 65,535, not 4,464.
    size_t n = std::min(db.name.size(), DEV_DB_MAXNAMELEN);
    std::memcpy(info->name, db.name.data(), n * sizeof(char16_t));
    info->type = db.type;
    info->numRecords = static_cast<uint16_t>(std::min<uint32_t>(db.records, 0xFFFF));
    info->numSortOrder = static_cast<uint16_t>(db.sorts.size());
    info->size = static_cast<uint32_t>(std::min<uint64_t>(db.ceSize, 0xFFFFFFFF));
    info->lastModified = db.lastModified;
    for (size_t i = 0; i < db.sorts.size(); ++i) info->sortOrders[i] = db.sorts[i];
}

} // namespace

// Type 0 takes databases of every type. An enumeration that matches nothing still gets a handle,
// and the first DevFindNextDatabase then reports that there are no more items.
DevHandle DevFindFirstDatabase(uint32_t type) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return DEV_INVALID_HANDLE;
    auto obj = std::make_unique<DbFind>();
    Dev()->store.state.ForEachDatabase([&](const store::Database& db) {
        if (type == 0 || db.type == type) obj->oids.push_back(db.oid);
        return true;
    });
    return AddHandle(std::move(obj));
}

uint32_t DevFindNextDatabase(DevHandle find) {
    std::lock_guard lock(Mutex());
    auto* f = GetHandle<DbFind>(find);
    if (!f) {
        Fail(DEV_ERROR_INVALID_HANDLE);
        return 0;
    }
    // The result isn't needed: if the device is no longer attached, the loop below passes over the
    // remaining identifiers and the call ends with no more items.
    Ready();
    // Databases deleted since the enumeration started are passed over.
    while (f->next < f->oids.size()) {
        uint32_t oid = f->oids[f->next++];
        if (Dev() && DbExists(oid)) return oid;
    }
    Fail(DEV_ERROR_NO_MORE_ITEMS);
    return 0;
}

uint32_t DevCreateDatabase(const char16_t* name, uint32_t type, uint16_t numSortOrders, const DevSortOrderSpec* sortOrders) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return 0;
    std::u16string n;
    if (!ValidName(name, &n) || !ValidSorts(numSortOrders, sortOrders)) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& s = Dev()->store;
    // From here on there is no early return, so that EndWrite is reached on success and on failure
    // alike. The name check and the use of `nextOid` fall within the same write.
    if (!s.BeginWrite()) {
        Fail(DEV_ERROR_WRITE_FAULT);
        return 0;
    }
    uint32_t oid = 0;
    store::Database db;
    if (DbByName(n, &db)) {
        Fail(DEV_ERROR_ALREADY_EXISTS);
    } else {
        db = store::Database{};
        db.oid = s.state.nextOid;
        db.name = n;
        db.type = type;
        db.sorts.assign(sortOrders, sortOrders + numSortOrders);
        db.lastModified = DeviceNowUtc();
        // The identifier is returned only if the append succeeded; otherwise the result stays 0.
        if (Write(store::EncDbCreate(db))) oid = db.oid;
    }
    s.EndWrite();
    return oid;
}

bool DevSetDatabaseInfo(uint32_t oid, const DevDatabaseInfo* info) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    if (!info) return Fail(DEV_ERROR_INVALID_PARAMETER);
    std::u16string name;
    // Name and sort orders are checked only when their flag says they are given, and before the
    // write begins, so these returns need no EndWrite.
    if ((info->flags & DEV_DB_VALIDNAME) && !ValidName(info->name, &name)) return Fail(DEV_ERROR_INVALID_PARAMETER);
    if ((info->flags & DEV_DB_VALIDSORTSPEC) && !ValidSorts(info->numSortOrder, info->sortOrders))
        return Fail(DEV_ERROR_INVALID_PARAMETER);
    auto& s = Dev()->store;
    if (!s.BeginWrite()) return Fail(DEV_ERROR_WRITE_FAULT);
    bool ok = false;
    store::Database db, other;
    if (!Db(oid, &db)) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
    } else if ((info->flags & DEV_DB_VALIDNAME) && DbByName(name, &other) && other.oid != db.oid) {
        Fail(DEV_ERROR_ALREADY_EXISTS);
    } else {
        // Fields without their flag keep the old values, while the modification time is renewed in
        // any case. Handles already open keep the sort order they were opened with.
        store::Database next;
        next.oid = db.oid;
        next.name = (info->flags & DEV_DB_VALIDNAME) ? name : db.name;
        next.type = (info->flags & DEV_DB_VALIDTYPE) ? info->type : db.type;
        next.sorts = db.sorts;
        if (info->flags & DEV_DB_VALIDSORTSPEC) next.sorts.assign(info->sortOrders, info->sortOrders + info->numSortOrder);
        next.lastModified = DeviceNowUtc();
        ok = Write(store::EncDbSetInfo(next));
    }
    s.EndWrite();
    return ok;
}

bool DevDeleteDatabase(uint32_t oid) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    auto& s = Dev()->store;
    if (!s.BeginWrite()) return Fail(DEV_ERROR_WRITE_FAULT);
    bool ok = DbExists(oid) ? Write(store::EncDbDelete(oid)) : Fail(DEV_ERROR_INVALID_PARAMETER);
    s.EndWrite();
    return ok;
}

// A non-zero `*oid` selects the database and the name is ignored; with 0 the name is looked up and
// `*oid` receives the identifier on success. The handle starts at index 0.
DevHandle DevOpenDatabase(uint32_t* oid, const char16_t* name, uint32_t sortPropId, uint32_t flags) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return DEV_INVALID_HANDLE;
    if (!oid) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return DEV_INVALID_HANDLE;
    }
    store::Database found;
    store::Database* db = nullptr;
    if (*oid) {
        if (Db(*oid, &found)) db = &found;
    } else {
        std::u16string n;
        if (!ValidName(name, &n)) {
            Fail(DEV_ERROR_INVALID_PARAMETER);
            return DEV_INVALID_HANDLE;
        }
        if (DbByName(n, &found)) db = &found;
    }
    if (!db) {
        Fail(Dev()->store.Damage().empty() ? DEV_ERROR_FILE_NOT_FOUND : DEV_ERROR_READ_FAULT);
        return DEV_INVALID_HANDLE;
    }
    auto obj = std::make_unique<DbObj>();
    obj->db = db->oid;
    obj->autoIncrement = (flags & DEV_CEDB_AUTOINCREMENT) != 0;
    if (sortPropId) {
        // Only a property among the database's own sort orders can be asked for; its flags come
        // from there, not from the caller.
        auto it = std::find_if(db->sorts.begin(), db->sorts.end(),
                               [&](const DevSortOrderSpec& s) { return s.propid == sortPropId; });
        if (it == db->sorts.end()) {
            Fail(DEV_ERROR_INVALID_PARAMETER);
            return DEV_INVALID_HANDLE;
        }
        obj->sortProp = it->propid;
        obj->sortFlags = it->flags;
    } else if (!db->sorts.empty()) {
        obj->sortProp = db->sorts[0].propid;
        obj->sortFlags = db->sorts[0].flags;
    }
    *oid = db->oid;
    return AddHandle(std::move(obj));
}

// Moves the handle and returns the record's identifier, or 0. A failed seek leaves both position
// and current record as they were.
uint32_t DevSeekDatabase(DevHandle handle, uint32_t seekType, uint32_t value, uint32_t* index) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return 0;
    DbObj* h = Handle(handle);
    if (!h) return 0;
    int64_t target = -1;
    const auto& order = h->view->order;
    size_t count = order.size();
    switch (seekType) {
    // The value is an identifier here. One that isn't in this database gives -1 and ends as no
    // more items.
    case DEV_CEDB_SEEK_CEOID: target = Position(h, value); break;
    case DEV_CEDB_SEEK_BEGINNING: target = value; break;
    // The offset is signed: 0xFFFFFFFF is -1, one record back.
    case DEV_CEDB_SEEK_CURRENT: target = static_cast<int64_t>(h->pos) + static_cast<int32_t>(value); break;
    // The value counts back from the last record: with 10 records, 0 gives index 9 and 2 gives
    // index 7.
    case DEV_CEDB_SEEK_END: target = static_cast<int64_t>(count) - 1 - static_cast<int64_t>(value); break;
    default: Fail(DEV_ERROR_INVALID_PARAMETER); return 0;
    }
    if (target < 0 || target >= static_cast<int64_t>(count)) {
        Fail(DEV_ERROR_NO_MORE_ITEMS);
        return 0;
    }
    h->pos = static_cast<size_t>(target);
    h->current = order[h->pos].oid;
    if (index) *index = static_cast<uint32_t>(h->pos);
    return h->current;
}

// Copies the record at the handle's position into one block whose string and blob pointers point
// inside that same block. With a null `*buffer` the block is allocated from `heap`, or the process
// heap if that is 0; a given one may be replaced if DEV_CEDB_ALLOWREALLOC is set.
uint32_t DevReadRecordProps(DevHandle handle, uint32_t flags, uint16_t* propCount, uint8_t** buffer,
                            uint32_t* bufferSize, DevHandle heap) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return 0;
    if (!propCount || !buffer || !bufferSize) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    DbObj* h = Handle(handle);
    if (!h) return 0;
    const auto& order = h->view->order;
    if (h->pos >= order.size()) {
        Fail(DEV_ERROR_NO_MORE_ITEMS);
        return 0;
    }
    uint32_t recOid = order[h->pos].oid;
    store::Record rec;
    if (!Dev()->store.state.GetRecord(h->db, recOid, &rec)) {
        Fail(DEV_ERROR_READ_FAULT);
        return 0;
    }
    // Layout: the DevPropVal array, then strings and blobs, each 8-aligned.
    auto align = [](size_t n) { return (n + 7) & ~size_t{7}; };
    // This size must follow the same steps as the copying below, or the data would run past the
    // block. A three-character string takes (3 + 1) * 2 = 8 bytes; a 10-byte blob takes 16.
    size_t need = align(sizeof(DevPropVal) * rec.props.size());
    for (auto& p : rec.props) {
        if (DevPropType(p.propid) == DEV_CEVT_LPWSTR) need += align((p.str.size() + 1) * 2);
        else if (DevPropType(p.propid) == DEV_CEVT_BLOB) need += align(p.blob.size());
    }
    // A record without properties still gets a block, so the caller receives a real pointer.
    if (need == 0) need = 8;
    if (!heap) heap = DevGetProcessHeap();
    uint8_t* out = *buffer;
    if (!out) {
        out = static_cast<uint8_t*>(DevHeapAlloc(heap, DEV_HEAP_ZERO_MEMORY, need));
        if (!out) {
            Fail(DEV_ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
    } else {
        size_t capacity = DevHeapSize(heap, 0, out);
        // When the heap can't tell the block's size, the caller's own figure is used.
        if (capacity == static_cast<size_t>(-1)) capacity = *bufferSize;
        if (capacity < need) {
            if (!(flags & DEV_CEDB_ALLOWREALLOC)) {
                *bufferSize = store::CeSize(rec);
                Fail(DEV_ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            out = static_cast<uint8_t*>(DevHeapReAlloc(heap, DEV_HEAP_ZERO_MEMORY, out, need));
            if (!out) {
                Fail(DEV_ERROR_NOT_ENOUGH_MEMORY);
                return 0;
            }
        }
    }
    auto* vals = reinterpret_cast<DevPropVal*>(out);
    uint8_t* data = out + align(sizeof(DevPropVal) * rec.props.size());
    for (size_t i = 0; i < rec.props.size(); ++i) {
        const store::Prop& p = rec.props[i];
        DevPropVal v;
        // Each value is built in a zeroed local and copied whole, so the unused bytes of the union
        // don't carry over old memory.
        std::memset(&v, 0, sizeof v);
        v.propid = p.propid;
        v.flags = p.flags;
        switch (DevPropType(p.propid)) {
        case DEV_CEVT_I2: v.val.iVal = static_cast<int16_t>(p.num); v.lenData = 2; break;
        case DEV_CEVT_UI2: v.val.uiVal = static_cast<uint16_t>(p.num); v.lenData = 2; break;
        case DEV_CEVT_I4: v.val.lVal = static_cast<int32_t>(p.num); v.lenData = 4; break;
        case DEV_CEVT_UI4: v.val.ulVal = static_cast<uint32_t>(p.num); v.lenData = 4; break;
        case DEV_CEVT_BOOL: v.val.boolVal = static_cast<int32_t>(p.num); v.lenData = 4; break;
        case DEV_CEVT_FILETIME: v.val.filetime = p.num; v.lenData = 8; break;
        case DEV_CEVT_R8: std::memcpy(&v.val.dblVal, &p.num, 8); v.lenData = 8; break;
        case DEV_CEVT_LPWSTR: {
            auto* s = reinterpret_cast<char16_t*>(data);
            std::memcpy(s, p.str.data(), p.str.size() * 2);
            s[p.str.size()] = 0;
            v.val.lpwstr = s;
            // The 16-bit length is capped: 40,000 characters need 80,002 bytes and are given as
            // 65,535. The string itself is copied in full.
            v.lenData = static_cast<uint16_t>(std::min<size_t>((p.str.size() + 1) * 2, 0xFFFF));
            data += align((p.str.size() + 1) * 2);
            break;
        }
        case DEV_CEVT_BLOB:
            if (!p.blob.empty()) std::memcpy(data, p.blob.data(), p.blob.size());
            v.val.blob.size = static_cast<uint32_t>(p.blob.size());
            v.val.blob.data = data;
            v.lenData = static_cast<uint16_t>(std::min<size_t>(p.blob.size(), 0xFFFF));
            data += align(p.blob.size());
            break;
        default: break;
        }
        std::memcpy(&vals[i], &v, sizeof v);
    }
    *buffer = out;
    *bufferSize = store::CeSize(rec);
    *propCount = static_cast<uint16_t>(rec.props.size());
    // Ties the handle to the record just read, so that a later change of the order is followed.
    h->current = recOid;
    if (h->autoIncrement) {
        ++h->pos;
        // At the end `current` becomes 0 and the position equals the count, so the next read
        // reports no more items unless records have been added by then.
        h->current = h->pos < order.size() ? order[h->pos].oid : 0;
    }
    return recOid;
}

// Creates a record when `recordOid` is 0, otherwise merges the given properties into the existing
// one; properties not mentioned keep their values. Returns the record's identifier, or 0 on
// failure with nothing written.
uint32_t DevWriteRecordProps(DevHandle handle, uint32_t recordOid, uint16_t count, const DevPropVal* props) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return 0;
    if (count && !props) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Check and copy the caller's values before taking the store.
    std::vector<store::Prop> given;
    size_t bytes = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const DevPropVal& v = props[i];
        store::Prop p;
        p.propid = v.propid;
        p.flags = v.flags & static_cast<uint16_t>(~(DEV_CEDB_PROPNOTFOUND | DEV_CEDB_PROPDELETE));
        uint16_t t = DevPropType(v.propid);
        if (!ValidType(t)) {
            Fail(DEV_ERROR_INVALID_PARAMETER);
            return 0;
        }
        // A deletion needs only the identifier, so its value isn't looked at. The type in it must
        // still be a valid one.
        if (v.flags & DEV_CEDB_PROPDELETE) {
            p.flags = DEV_CEDB_PROPDELETE;
            given.push_back(std::move(p));
            continue;
        }
        switch (t) {
        // Signed values go through the unsigned type of their width, so -1 is stored as 65535 and
        // not as 64 set bits. Reading and CompareProps cast them back.
        case DEV_CEVT_I2: p.num = static_cast<uint16_t>(v.val.iVal); break;
        case DEV_CEVT_UI2: p.num = v.val.uiVal; break;
        case DEV_CEVT_I4: p.num = static_cast<uint32_t>(v.val.lVal); break;
        case DEV_CEVT_UI4: p.num = v.val.ulVal; break;
        case DEV_CEVT_BOOL: p.num = static_cast<uint32_t>(v.val.boolVal); break;
        case DEV_CEVT_FILETIME: p.num = v.val.filetime; break;
        case DEV_CEVT_R8: std::memcpy(&p.num, &v.val.dblVal, 8); break;
        case DEV_CEVT_LPWSTR:
            if (v.val.lpwstr) p.str.assign(v.val.lpwstr, util::Length16(v.val.lpwstr, kMaxRecordBytes / 2));
            bytes += p.str.size() * 2;
            break;
        case DEV_CEVT_BLOB:
            if (v.val.blob.size && !v.val.blob.data) {
                Fail(DEV_ERROR_INVALID_PARAMETER);
                return 0;
            }
            if (v.val.blob.size > kMaxRecordBytes) {
                Fail(DEV_ERROR_INVALID_PARAMETER);
                return 0;
            }
            p.blob.assign(reinterpret_cast<const char*>(v.val.blob.data), v.val.blob.size);
            bytes += p.blob.size();
            break;
        default: break;
        }
        if (bytes > kMaxRecordBytes) {
            Fail(DEV_ERROR_INVALID_PARAMETER);
            return 0;
        }
        given.push_back(std::move(p));
    }
    auto& s = Dev()->store;
    if (!s.BeginWrite()) {
        Fail(DEV_ERROR_WRITE_FAULT);
        return 0;
    }
    uint32_t result = 0;
    DbObj* h = Handle(handle, false); // a write doesn't move the handle: no order needed
    if (h) {
        std::vector<store::Prop> merged;
        bool ok = true;
        if (recordOid) {
            store::Record old;
            if (!s.state.GetRecord(h->db, recordOid, &old)) {
                Fail(DEV_ERROR_INVALID_PARAMETER);
                ok = false;
            } else {
                merged = std::move(old.props);
            }
        }
        if (ok) {
            for (auto& p : given) {
                // Searching the merged list each time means that a property given twice ends with
                // its last value. Deleting one the record doesn't have is no error.
                auto it = std::find_if(merged.begin(), merged.end(), [&](const store::Prop& q) { return q.propid == p.propid; });
                if (p.flags & DEV_CEDB_PROPDELETE) {
                    if (it != merged.end()) merged.erase(it);
                } else if (it != merged.end()) {
                    *it = p;
                } else {
                    merged.push_back(p);
                }
            }
            // The new identifier is taken inside the write, from the same counter
            // DevCreateDatabase uses, so records and databases don't share identifiers.
            uint32_t oid = recordOid ? recordOid : s.state.nextOid;
            if (Write(store::EncRecWrite(h->db, oid, merged, DeviceNowUtc()))) result = oid;
        }
    }
    s.EndWrite();
    return result;
}

bool DevDeleteRecord(DevHandle handle, uint32_t recordOid) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    auto& s = Dev()->store;
    if (!s.BeginWrite()) return Fail(DEV_ERROR_WRITE_FAULT);
    bool ok = false;
    // As in writing, the handle's order isn't needed; a handle standing on the deleted record is
    // adjusted at its next ordered use.
    DbObj* h = Handle(handle, false);
    store::Record old;
    if (h) {
        if (!s.state.GetRecord(h->db, recordOid, &old)) Fail(DEV_ERROR_INVALID_PARAMETER);
        else ok = Write(store::EncRecDelete(h->db, recordOid, DeviceNowUtc()));
    }
    s.EndWrite();
    return ok;
}

// Finds out what an identifier belongs to by trying files, then databases, then records. For a
// record only the type and the owning database are filled in; its values have to be read through a
// handle.
bool DevOidGetInfo(uint32_t oid, DevOidInfo* info) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    if (!info || !oid) return Fail(DEV_ERROR_INVALID_PARAMETER);
    std::memset(info, 0, sizeof *info);
    auto& state = Dev()->store.state;
    store::FileMeta file;
    if (state.GetFileByOid(oid, &file)) return files::OidInfoForFile(oid, info);
    store::Database db;
    if (Db(oid, &db)) {
        info->objType = DEV_OBJTYPE_DATABASE;
        FillDatabaseInfo(db, &info->database);
        return true;
    }
    uint32_t owner = 0;
    if (state.GetRecordDatabase(oid, &owner)) {
        info->objType = DEV_OBJTYPE_RECORD;
        info->parentOid = owner;
        return true;
    }
    // Not finding the identifier proves nothing when the store is damaged, so a read fault is
    // reported then.
    return Fail(state.Damage().empty() ? DEV_ERROR_INVALID_PARAMETER : DEV_ERROR_READ_FAULT);
}

} // namespace kv
