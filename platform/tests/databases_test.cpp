// Object-store databases: creation rules, record order, property types, merging writes.
#include "fixture.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

using namespace kv;
using namespace kvtest;

namespace {

// The property number goes in the high half and the type in the low half, so the same number with
// another type is a different propid.
constexpr uint32_t Prop(uint16_t number, uint16_t type) { return (static_cast<uint32_t>(number) << 16) | type; }

// Gives each test a device heap of its own. Records read through Read are allocated from it and
// stay valid until TearDown destroys the heap as a whole.
class Databases : public BareDeviceTest {
protected:
    void SetUp() override {
        BareDeviceTest::SetUp();
        // Made after the base fixture is up and destroyed before it goes down, so the heap lives
        // only while the base set-up is in force.
        heap_ = DevHeapCreate(0, 5000000, 0);
    }
    void TearDown() override {
        DevHeapDestroy(heap_);
        BareDeviceTest::TearDown();
    }
    // Reads the next record; its properties as (propid, text of the value).
    uint32_t Read(DevHandle db, std::vector<DevPropVal>* props, uint32_t* ceSize = nullptr) {
        // Starting from a null buffer of size 0 together with DEV_CEDB_ALLOWREALLOC leaves it to
        // the call to allocate the block from heap_.
        uint8_t* buf = nullptr;
        uint32_t size = 0;
        uint16_t count = 0;
        uint32_t oid = DevReadRecordProps(db, DEV_CEDB_ALLOWREALLOC, &count, &buf, &size, heap_);
        if (oid) {
            // Only the DevPropVal structures are copied. Strings and blobs in them are still
            // pointers, so the block isn't freed here. When the read fails, props keeps its former
            // content and callers must go by the returned identifier.
            props->assign(reinterpret_cast<DevPropVal*>(buf), reinterpret_cast<DevPropVal*>(buf) + count);
            kept_.push_back(buf);
            if (ceSize) *ceSize = size;
        }
        return oid;
    }
    // An oid of 0 makes a new record, any other rewrites that record. Returns the record's
    // identifier, or 0 on failure.
    uint32_t WriteTitle(DevHandle db, uint32_t oid, const char16_t* title, int32_t order) {
        DevPropVal v[2];
        // Clears the flags as well as the values; a stray DEV_CEDB_PROPDELETE bit would turn the
        // write into a removal.
        std::memset(v, 0, sizeof v);
        v[0].propid = Prop(1, DEV_CEVT_LPWSTR);
        v[0].val.lpwstr = const_cast<char16_t*>(title);
        v[1].propid = Prop(2, DEV_CEVT_I4);
        v[1].val.lVal = order;
        return DevWriteRecordProps(db, oid, 2, v);
    }
    DevHandle heap_ = 0;
    std::vector<uint8_t*> kept_; // freed with the heap
};

TEST_F(Databases, CreateEnumerateAndDelete) {
    uint32_t a = DevCreateDatabase(u"Contacts Database", 0x10, 0, nullptr);
    uint32_t b = DevCreateDatabase(u"\\PMAILDB", 0x20, 0, nullptr);
    uint32_t c = DevCreateDatabase(u"Tasks Database", 0x10, 0, nullptr);
    ASSERT_TRUE(a && b && c);
    // Names are compared without case, so this is the first database again.
    EXPECT_EQ(DevCreateDatabase(u"CONTACTS DATABASE", 1, 0, nullptr), 0u);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_ALREADY_EXISTS);
    // The longest name taken is 32 characters; 33 and the empty name are refused.
    std::u16string name32(32, u'n'), name33(33, u'n');
    EXPECT_NE(DevCreateDatabase(name32.c_str(), 1, 0, nullptr), 0u);
    EXPECT_EQ(DevCreateDatabase(name33.c_str(), 1, 0, nullptr), 0u);
    EXPECT_EQ(DevCreateDatabase(u"", 1, 0, nullptr), 0u);
    DevSortOrderSpec five[5] = {};
    // All five entries name a proper property, so a zero propid can't be what gets the call
    // refused.
    for (auto& s : five) s.propid = Prop(1, DEV_CEVT_I4);
    EXPECT_EQ(DevCreateDatabase(u"five sorts", 1, 5, five), 0u);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_INVALID_PARAMETER);
    auto list = [](uint32_t type) {
        std::vector<uint32_t> out;
        DevHandle f = DevFindFirstDatabase(type);
        while (uint32_t oid = DevFindNextDatabase(f)) out.push_back(oid);
        // A 0 from the find ends the loop both at the end of the list and on failure, so the error
        // decides which it was. It is read before the handle is closed, while it still belongs to
        // the find.
        EXPECT_EQ(DevGetLastError(), DEV_ERROR_NO_MORE_ITEMS);
        DevCloseHandle(f);
        return out;
    };
    EXPECT_EQ(list(0x10), (std::vector<uint32_t>{a, c}));
    // Type 0 filters nothing: the three databases above and the one with the 32-letter name. The
    // refused creations have left no entry.
    EXPECT_EQ(list(0).size(), 4u);
    uint32_t oid = 0;
    // With oid 0 the database is looked up by name, and the call stores the identifier it found.
    DevHandle h = DevOpenDatabase(&oid, u"\\pmaildb", 0, 0);
    ASSERT_NE(h, DEV_INVALID_HANDLE);
    EXPECT_EQ(oid, b);
    WriteTitle(h, 0, u"mail", 1);
    DevOidInfo info;
    ASSERT_TRUE(DevOidGetInfo(b, &info));
    EXPECT_EQ(info.objType, DEV_OBJTYPE_DATABASE);
    EXPECT_EQ(std::u16string(info.database.name), u"\\PMAILDB");
    EXPECT_EQ(info.database.type, 0x20u);
    EXPECT_EQ(info.database.numRecords, 1u);
    // Two properties count 16 bytes each, and the text "mail" adds five 16-bit units with its
    // terminator: 32 + 10 = 42.
    EXPECT_EQ(info.database.size, 16u * 2 + 10);
    // The delete succeeds although h is still open on the database; the handle stays closable but
    // reads nothing more.
    ASSERT_TRUE(DevDeleteDatabase(b));
    EXPECT_FALSE(DevOidGetInfo(b, &info));
    std::vector<DevPropVal> props;
    EXPECT_EQ(Read(h, &props), 0u); // the handle's database is gone
    DevCloseHandle(h);
    // Back to 0, so that the next open goes by name and not by the identifier of the deleted
    // database.
    oid = 0;
    EXPECT_EQ(DevOpenDatabase(&oid, u"\\PMAILDB", 0, 0), DEV_INVALID_HANDLE);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_FILE_NOT_FOUND);
}

TEST_F(Databases, RecordOrder) {
    // No sort order: creation order. With sort orders: by the first, or the one asked for.
    DevSortOrderSpec sorts[2] = {{Prop(1, DEV_CEVT_LPWSTR), 0x2}, {Prop(2, DEV_CEVT_I4), 0x1}};
    uint32_t plain = DevCreateDatabase(u"plain", 1, 0, nullptr);
    uint32_t sorted = DevCreateDatabase(u"sorted", 1, 2, sorts);
    struct Row {
        const char16_t* title;
        int32_t order;
    } rows[] = {{u"delta", 1}, {u"Alpha", 4}, {u"charlie", 2}, {u"bravo", 3}};
    for (uint32_t db : {plain, sorted}) {
        // The open takes the identifier by pointer, so it gets a copy; with a null name the
        // identifier alone selects the database.
        uint32_t oid = db;
        DevHandle h = DevOpenDatabase(&oid, nullptr, 0, 0);
        for (auto& r : rows) ASSERT_NE(WriteTitle(h, 0, r.title, r.order), 0u);
        DevCloseHandle(h);
    }
    auto titles = [&](uint32_t db, uint32_t sortProp) {
        std::vector<std::u16string> out;
        uint32_t oid = db;
        // Auto-increment moves the position on after each read. Without it the loop below would
        // read the first record for ever.
        DevHandle h = DevOpenDatabase(&oid, nullptr, sortProp, DEV_CEDB_AUTOINCREMENT);
        std::vector<DevPropVal> props;
        while (Read(h, &props)) out.push_back(props[0].val.lpwstr);
        DevCloseHandle(h);
        return out;
    };
    using V = std::vector<std::u16string>;
    EXPECT_EQ(titles(plain, 0), (V{u"delta", u"Alpha", u"charlie", u"bravo"}));
    EXPECT_EQ(titles(sorted, 0), (V{u"Alpha", u"bravo", u"charlie", u"delta"}));
    // Numbers falling 4, 3, 2, 1 belong to Alpha, bravo, charlie, delta, so this order gives the
    // same list as the title order.
    EXPECT_EQ(titles(sorted, Prop(2, DEV_CEVT_I4)), (V{u"Alpha", u"bravo", u"charlie", u"delta"}));
    uint32_t oid = plain;
    // The failed open must leave oid as it was, since the next open uses it again.
    EXPECT_EQ(DevOpenDatabase(&oid, nullptr, Prop(2, DEV_CEVT_I4), 0), DEV_INVALID_HANDLE); // not a sort order
    // Without auto-increment a read stays where it is.
    DevHandle h = DevOpenDatabase(&oid, nullptr, 0, 0);
    std::vector<DevPropVal> props;
    uint32_t first = Read(h, &props);
    EXPECT_EQ(Read(h, &props), first);
    // Starts at a value no record here can have, so the check shows that the seek wrote it.
    uint32_t index = 99;
    // Positions count from 0, so 2 is the third record created, "charlie".
    uint32_t third = DevSeekDatabase(h, DEV_CEDB_SEEK_BEGINNING, 2, &index);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(DevSeekDatabase(h, DEV_CEDB_SEEK_CEOID, first, &index), first);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(DevSeekDatabase(h, DEV_CEDB_SEEK_CEOID, third, nullptr), third);
    ASSERT_EQ(Read(h, &props), third);
    EXPECT_EQ(std::u16string(props[0].val.lpwstr), u"charlie");
    // Four records have positions 0 to 3; position 4 is past the end and gives 0, as does an
    // identifier the database doesn't hold.
    EXPECT_EQ(DevSeekDatabase(h, DEV_CEDB_SEEK_BEGINNING, 4, nullptr), 0u);
    EXPECT_EQ(DevSeekDatabase(h, DEV_CEDB_SEEK_CEOID, 12345, nullptr), 0u);
    DevCloseHandle(h);
}

TEST_F(Databases, EveryPropertyTypeRoundTrips) {
    uint32_t oid = DevCreateDatabase(u"types", 7, 0, nullptr);
    DevHandle h = DevOpenDatabase(&oid, nullptr, 0, DEV_CEDB_AUTOINCREMENT);
    // The zero byte inside shows that a blob is carried by its size and doesn't end at a
    // terminator.
    uint8_t blob[] = {1, 2, 3, 0, 5};
    DevPropVal v[9];
    std::memset(v, 0, sizeof v);
    v[0].propid = Prop(1, DEV_CEVT_I2), v[0].val.iVal = -2;
    v[1].propid = Prop(2, DEV_CEVT_UI2), v[1].val.uiVal = 65535;
    v[2].propid = Prop(3, DEV_CEVT_I4), v[2].val.lVal = -100000;
    v[3].propid = Prop(4, DEV_CEVT_UI4), v[3].val.ulVal = 0xFFFFFFFF;
    v[4].propid = Prop(5, DEV_CEVT_FILETIME), v[4].val.filetime = 0x01D9000011112222ULL;
    v[5].propid = Prop(6, DEV_CEVT_LPWSTR), v[5].val.lpwstr = const_cast<char16_t*>(u"Иванов");
    v[6].propid = Prop(7, DEV_CEVT_BLOB), v[6].val.blob = {sizeof blob, blob};
    v[7].propid = Prop(8, DEV_CEVT_BOOL), v[7].val.boolVal = 1;
    v[8].propid = Prop(9, DEV_CEVT_R8), v[8].val.dblVal = 2.5;
    uint32_t rec = DevWriteRecordProps(h, 0, 9, v);
    ASSERT_NE(rec, 0u);
    DevPropVal bad{};
    // A type the store doesn't know makes the whole write fail.
    bad.propid = Prop(10, 77);
    EXPECT_EQ(DevWriteRecordProps(h, 0, 1, &bad), 0u);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_INVALID_PARAMETER);
    std::vector<DevPropVal> props;
    uint32_t ceSize = 0;
    ASSERT_EQ(Read(h, &props, &ceSize), rec);
    ASSERT_EQ(props.size(), 9u);
    // Nine properties of 16 bytes, plus 14 for six letters and a terminator at two bytes each,
    // plus the 5 blob bytes: 163.
    EXPECT_EQ(ceSize, 9u * 16 + 14 + 5);
    EXPECT_EQ(props[0].val.iVal, -2);
    EXPECT_EQ(props[1].val.uiVal, 65535);
    EXPECT_EQ(props[2].val.lVal, -100000);
    EXPECT_EQ(props[3].val.ulVal, 0xFFFFFFFFu);
    EXPECT_EQ(props[4].val.filetime, 0x01D9000011112222ULL);
    EXPECT_EQ(std::u16string(props[5].val.lpwstr), u"Иванов");
    ASSERT_EQ(props[6].val.blob.size, sizeof blob);
    EXPECT_EQ(std::memcmp(props[6].val.blob.data, blob, sizeof blob), 0);
    EXPECT_EQ(props[7].val.boolVal, 1);
    EXPECT_EQ(props[8].val.dblVal, 2.5);
    DevOidInfo info;
    ASSERT_TRUE(DevOidGetInfo(rec, &info));
    EXPECT_EQ(info.objType, DEV_OBJTYPE_RECORD);
    EXPECT_EQ(info.parentOid, oid);
    // A caller's buffer that is too small without reallocation.
    uint8_t* small = static_cast<uint8_t*>(DevHeapAlloc(heap_, 0, 16));
    uint32_t size = 16;
    uint16_t count = 0;
    // The earlier Read moved the auto-incrementing handle past the only record, so it has to be
    // brought back.
    DevSeekDatabase(h, DEV_CEDB_SEEK_BEGINNING, 0, nullptr);
    EXPECT_EQ(DevReadRecordProps(h, 0, &count, &small, &size, heap_), 0u);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_INSUFFICIENT_BUFFER);
    // The refused read didn't move the position. Had it done so, this one would find no record and
    // return 0.
    EXPECT_NE(DevReadRecordProps(h, DEV_CEDB_ALLOWREALLOC, &count, &small, &size, heap_), 0u);
    EXPECT_EQ(count, 9u);
    DevCloseHandle(h);
}

TEST_F(Databases, WritesMergeAndDeletesReport87) {
    uint32_t oid = DevCreateDatabase(u"merge", 1, 0, nullptr);
    DevHandle h = DevOpenDatabase(&oid, nullptr, 0, DEV_CEDB_AUTOINCREMENT);
    uint32_t rec = WriteTitle(h, 0, u"first", 1);
    DevPropVal v[2];
    std::memset(v, 0, sizeof v);
    v[0].propid = Prop(2, DEV_CEVT_I4);
    v[0].val.lVal = 42;
    v[1].propid = Prop(3, DEV_CEVT_UI2);
    v[1].val.uiVal = 7;
    // Property 2 changes from 1 to 42, property 3 is added, and the title, which isn't mentioned,
    // stays: three properties under the same identifier.
    ASSERT_EQ(DevWriteRecordProps(h, rec, 2, v), rec);
    std::vector<DevPropVal> props;
    ASSERT_EQ(Read(h, &props), rec);
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(std::u16string(props[0].val.lpwstr), u"first");
    EXPECT_EQ(props[1].val.lVal, 42);
    EXPECT_EQ(props[2].val.uiVal, 7);
    v[0].flags = DEV_CEDB_PROPDELETE;
    ASSERT_EQ(DevWriteRecordProps(h, rec, 1, v), rec);
    // The last Read went past the only record, so the handle is set back on it.
    DevSeekDatabase(h, DEV_CEDB_SEEK_CEOID, rec, nullptr);
    ASSERT_EQ(Read(h, &props), rec);
    EXPECT_EQ(props.size(), 2u);
    // An unknown identifier is refused rather than taken as a request for a new record; only 0
    // asks for that.
    EXPECT_EQ(DevWriteRecordProps(h, 999999, 1, v), 0u);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(DevDeleteRecord(h, rec));
    EXPECT_FALSE(DevDeleteRecord(h, rec));
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_INVALID_PARAMETER);
    // An empty record is a record.
    uint32_t empty = DevWriteRecordProps(h, 0, 0, nullptr);
    ASSERT_NE(empty, 0u);
    DevSeekDatabase(h, DEV_CEDB_SEEK_CEOID, empty, nullptr);
    // Starts non-zero, so the later check proves that a size of 0 was reported.
    uint32_t ce = 1;
    ASSERT_EQ(Read(h, &props, &ce), empty);
    EXPECT_TRUE(props.empty());
    EXPECT_EQ(ce, 0u);
    DevCloseHandle(h);
    // Persisted.
    Reattach();
    oid = 0;
    // Opened by name in another case after the reattach, so the name and its records have to come
    // from the store.
    h = DevOpenDatabase(&oid, u"MERGE", 0, 0);
    ASSERT_NE(h, DEV_INVALID_HANDLE);
    EXPECT_EQ(Read(h, &props), empty);
    DevCloseHandle(h);
}

// One handle kept open across writes, rewrites and deletes sees the records in the order a fresh
// sort would give (equal keys in creation order), and finds each record by identifier.
TEST_F(Databases, OrderFollowsEveryChange) {
    struct Case {
        const char* what;
        uint32_t sortProp, flags; // flags 0x1 descending, 0x2 case-insensitive, 0x4 unknown first
    } cases[] = {
        {"creation order", 0, 0},
        {"text, case-insensitive", Prop(1, DEV_CEVT_LPWSTR), 0x2},
        {"text, case-sensitive, descending", Prop(1, DEV_CEVT_LPWSTR), 0x1},
        {"number, descending, unknown first", Prop(2, DEV_CEVT_I4), 0x1 | 0x4},
        {"number", Prop(2, DEV_CEVT_I4), 0},
    };
    // Several titles differ only in case, so they tie in the case-insensitive order and fall back
    // on creation order. The null entry stands for a record without a title.
    const char16_t* titles[] = {u"alpha", u"Alpha", u"BRAVO", u"bravo", u"charlie", nullptr};
    struct Row {
        const char16_t* title; // null: no such property
        bool hasNumber;
        int32_t number;
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DevSortOrderSpec spec{c.sortProp, c.flags};
        std::u16string name = u"order " + std::u16string(1, static_cast<char16_t>(u'a' + round++));
        // The case without a sort property creates the database with no sort orders at all.
        uint32_t oid = DevCreateDatabase(name.c_str(), 1, c.sortProp ? 1 : 0, c.sortProp ? &spec : nullptr);
        ASSERT_NE(oid, 0u);
        DevHandle h = DevOpenDatabase(&oid, nullptr, 0, DEV_CEDB_AUTOINCREMENT);
        ASSERT_NE(h, DEV_INVALID_HANDLE);
        // Keyed by record identifier. Walking it yields creation order only as long as newer
        // records get larger identifiers, and the expected lists below rest on that.
        std::map<uint32_t, Row> rows;
        // A fixed seed repeats the same steps in each case and each run, so a failing step number
        // can be reproduced.
        uint32_t seed = 7;
        auto next = [&](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            // Takes the high bits, because the low bits of such a generator repeat in short
            // cycles. n must not be 0.
            return (seed >> 16) % n;
        };
        for (int step = 0; step < 80; ++step) {
            // With fewer than three records only new ones are made, so a rewrite or delete always
            // has a record to work on.
            uint32_t op = rows.size() < 3 ? 0 : next(3); // 0 new, 1 rewrite, 2 delete
            auto some = rows.begin();
            std::advance(some, rows.empty() ? 0 : next(static_cast<uint32_t>(rows.size())));
            if (op == 2) {
                ASSERT_TRUE(DevDeleteRecord(h, some->first));
                rows.erase(some);
            } else {
                // Braced initialisation evaluates left to right, which fixes the order of the
                // next() calls. Numbers run from -2 to 2, so ties are frequent.
                Row row{titles[next(6)], next(4) != 0, static_cast<int32_t>(next(5)) - 2};
                DevPropVal v[2];
                std::memset(v, 0, sizeof v);
                uint16_t count = 0;
                v[count].propid = Prop(1, DEV_CEVT_LPWSTR);
                // An absent title is sent as a removal. Writes merge, so merely leaving it out of
                // a rewrite would keep the record's old title and the model in rows would no
                // longer match.
                if (row.title) v[count].val.lpwstr = const_cast<char16_t*>(row.title);
                else v[count].flags = DEV_CEDB_PROPDELETE;
                ++count;
                v[count].propid = Prop(2, DEV_CEVT_I4);
                if (row.hasNumber) v[count].val.lVal = row.number;
                else v[count].flags = DEV_CEDB_PROPDELETE;
                ++count;
                uint32_t rec = DevWriteRecordProps(h, op == 1 ? some->first : 0, count, v);
                ASSERT_NE(rec, 0u);
                // A rewrite comes back with its old identifier and so keeps its place among equal
                // keys.
                rows[rec] = row;
            }
            // What a fresh stable sort of the creation order gives.
            std::vector<uint32_t> expected;
            for (auto& [rec, row] : rows) expected.push_back(rec);
            // Tells whether the record has the sort property and fills only the text or only the
            // number. The other stays at its initial value on both sides and compares equal.
            auto key = [&](uint32_t rec, std::u16string* text, int32_t* number) {
                const Row& r = rows[rec];
                if (c.sortProp == Prop(1, DEV_CEVT_LPWSTR)) {
                    if (!r.title) return false;
                    *text = r.title;
                    if (c.flags & 0x2)
                        for (auto& ch : *text) ch = (ch >= u'a' && ch <= u'z') ? static_cast<char16_t>(ch - 32) : ch;
                    return true;
                }
                *number = r.number;
                return r.hasNumber;
            };
            if (c.sortProp)
                std::stable_sort(expected.begin(), expected.end(), [&](uint32_t x, uint32_t y) {
                    std::u16string tx, ty;
                    int32_t nx = 0, ny = 0;
                    bool hx = key(x, &tx, &nx), hy = key(y, &ty, &ny);
                    // Records lacking the key go last, or first with 0x4, and the descending flag
                    // doesn't reverse that. If both lack it the result is false, meaning equal,
                    // and the stable sort keeps creation order.
                    if (!hx || !hy) return hx != hy && ((c.flags & 0x4) ? !hx : hx);
                    // The text decides if it differs, otherwise the number: for -2 against 1 the
                    // second part is 0 - 1 = -1.
                    int cmp = tx != ty ? (tx < ty ? -1 : 1) : (nx > ny) - (nx < ny);
                    // Descending tests cmp > 0 instead of negating the ascending result. Equal
                    // keys must give false both ways, or the sort would have no valid ordering.
                    return (c.flags & 0x1) ? cmp > 0 : cmp < 0;
                });
            std::vector<uint32_t> seen;
            // The identifier seeks at the end of the previous step moved the position, so each
            // listing starts from the beginning again.
            DevSeekDatabase(h, DEV_CEDB_SEEK_BEGINNING, 0, nullptr);
            std::vector<DevPropVal> props;
            while (uint32_t rec = Read(h, &props)) seen.push_back(rec);
            ASSERT_EQ(seen, expected) << "after step " << step;
            for (size_t i = 0; i < expected.size(); ++i) {
                uint32_t index = 0;
                // Checks the reverse direction: the position reported for an identifier must agree
                // with the listing just read.
                ASSERT_EQ(DevSeekDatabase(h, DEV_CEDB_SEEK_CEOID, expected[i], &index), expected[i]);
                ASSERT_EQ(index, i);
            }
        }
        DevCloseHandle(h);
    }
}

} // namespace
