// Database record buffers: the stored form round trip, references outside the buffer, value equality.
#include "engine/record_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model/le_bytes.h"

namespace {

using kv::DevPropVal;

// The id carries the property number in its upper 16 bits and the type in its lower 16, so number
// 3 gives 0x0003 above the type.
DevPropVal P(uint16_t number, uint16_t type) {
    DevPropVal p{};
    p.propid = (static_cast<uint32_t>(number) << 16) | type;
    return p;
}

// One property for each of seven types. The string and blob properties point into the text and
// blob members, so the record must outlive every use of props, and a copy of it would still point
// into the original.
struct Record {
    std::u16string text = u"Иванов Пётр";
    std::vector<uint8_t> blob{1, 2, 3, 0, 5};
    std::vector<DevPropVal> props;

    Record() {
        DevPropVal p = P(1, kv::DEV_CEVT_I2);
        p.val.iVal = -2;
        props.push_back(p);
        p = P(2, kv::DEV_CEVT_UI4);
        p.val.ulVal = 0xDEADBEEF;
        props.push_back(p);
        p = P(3, kv::DEV_CEVT_LPWSTR);
        p.val.lpwstr = text.data();
        props.push_back(p);
        p = P(4, kv::DEV_CEVT_FILETIME);
        p.val.filetime = 0x01D2030405060708ull;
        props.push_back(p);
        p = P(5, kv::DEV_CEVT_BLOB);
        p.val.blob.size = static_cast<uint32_t>(blob.size());
        p.val.blob.data = blob.data();
        props.push_back(p);
        p = P(6, kv::DEV_CEVT_BOOL);
        p.val.boolVal = 1;
        // The one property with flags set, so the round trip also shows that flags are stored and
        // not just left at zero.
        p.flags = 0x10;
        props.push_back(p);
        p = P(7, kv::DEV_CEVT_R8);
        p.val.dblVal = 2.5;
        props.push_back(p);
    }
    uint16_t count() const { return static_cast<uint16_t>(props.size()); }
};

// With this record the numbers are 16 * 7 = 112 bytes of properties, 24 for the 11 characters and
// their terminator, and 5 for the blob: 141 in all. A property's value starts 8 bytes into its 16,
// so the third one's string offset is at 2 * 16 + 8 = 40.
TEST(RecordBuffer, StoredFormHoldsOffsetsAndComesBackEqual) {
    Record r;
    std::vector<uint8_t> stored;
    ASSERT_TRUE(kv::PackRecordBuffer(r.props.data(), r.count(), &stored));
    // 16 bytes a property, the string with its terminator, the blob.
    const size_t expected = 16 * r.props.size() + 2 * (r.text.size() + 1) + r.blob.size();
    // This has to stop the test on a mismatch, because the reads below use fixed positions that a
    // shorter buffer might not have.
    ASSERT_EQ(stored.size(), expected);
    EXPECT_EQ(kv::StoredRecordSize(r.props.data(), r.count()), expected);
    // The string and the blob are referred to by offsets from the start of the buffer.
    const uint32_t textAt = kv::GetLe32(&stored[2 * 16 + 8]);
    EXPECT_EQ(textAt, 16 * r.props.size());
    EXPECT_EQ(kv::GetLe16(&stored[textAt]), r.text[0]);
    // A blob's value takes two fields: its size at byte 8 of the property and its offset at byte
    // 12.
    EXPECT_EQ(kv::GetLe32(&stored[4 * 16 + 8]), r.blob.size());
    const uint32_t blobAt = kv::GetLe32(&stored[4 * 16 + 12]);
    EXPECT_EQ(0, std::memcmp(&stored[blobAt], r.blob.data(), r.blob.size()));

    const kv::DevHandle heap = kv::DevGetProcessHeap();
    DevPropVal* back = kv::UnpackRecordBuffer(stored.data(), stored.size(), r.count(), heap);
    ASSERT_NE(back, nullptr);
    for (size_t i = 0; i < r.props.size(); ++i) {
        EXPECT_EQ(back[i].propid, r.props[i].propid);
        EXPECT_EQ(back[i].flags, r.props[i].flags);
        const uint16_t type = kv::DevPropType(r.props[i].propid);
        // PropValuesEqual gives false for booleans and doubles even when they match, so these two
        // types are compared by field.
        if (type == kv::DEV_CEVT_BOOL)
            EXPECT_EQ(back[i].val.boolVal, 1);
        else if (type == kv::DEV_CEVT_R8)
            EXPECT_EQ(back[i].val.dblVal, 2.5);
        else
            EXPECT_TRUE(kv::PropValuesEqual(back[i], r.props[i])) << i;
    }
    EXPECT_EQ(back[0].val.iVal, -2);
    kv::DevHeapFree(heap, 0, back);
}

// A stored buffer is read from a storage file that may be damaged: every reference must stay inside.
TEST(RecordBuffer, ReferencesOutsideTheBufferFailTheRead) {
    Record r;
    std::vector<uint8_t> good;
    ASSERT_TRUE(kv::PackRecordBuffer(r.props.data(), r.count(), &good));
    // Each case overwrites four bytes at one position, then passes its own size and count. The
    // last two write the first property's id over itself, so only the size or count is wrong: four
    // properties need 64 bytes where 48 are given, and a size of 112 ends just where the string
    // starts. In the wrapping case 0xFFFFFFFE + 5 comes to 3 in 32 bits, which a plain check of
    // the sum would accept.
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        size_t size;
        uint16_t count;
    } cases[] = {
        {"string offset past the end", 2 * 16 + 8, 0xFFFFFFF0, good.size(), r.count()},
        {"string without terminator inside", 2 * 16 + 8, static_cast<uint32_t>(good.size() - 1), good.size(), r.count()},
        {"blob size past the end", 4 * 16 + 8, static_cast<uint32_t>(good.size()), good.size(), r.count()},
        {"blob offset past the end", 4 * 16 + 12, 0xFFFFFFFF, good.size(), r.count()},
        {"blob offset plus size wrapping", 4 * 16 + 12, 0xFFFFFFFE, good.size(), r.count()},
        {"more properties than bytes", 0, r.props[0].propid, 16 * 3, 4},
        {"cut before the string", 0, r.props[0].propid, 16 * r.props.size(), r.count()},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one case's damage out of the next.
        std::vector<uint8_t> bad = good;
        kv::PutLe32(&bad[c.at], c.value);
        EXPECT_EQ(kv::UnpackRecordBuffer(bad.data(), c.size, c.count, kv::DevGetProcessHeap()), nullptr) << c.what;
    }
}

TEST(RecordBuffer, ValueEqualityByType) {
    std::u16string a = u"abc", b = u"abc", c = u"abd";
    uint8_t x[] = {1, 2}, y[] = {1, 2}, z[] = {1, 3};
    // Both sides get property number 9, so a pair differs only in what its setter writes.
    auto make = [](uint16_t type, auto set) {
        DevPropVal p = P(9, type);
        set(p);
        return p;
    };
    // Some pairs catch a comparison of the wrong width: 0x10005 and 0x20005 share their low 16
    // bits and must match as UI2, while 1 << 40 and 1 << 41 differ only above the low 32 bits and
    // must not match. Equal strings and blobs sit in separate buffers, so comparing pointers would
    // fail. The blobs of sizes 2 and 1 start with the same byte, so the size has to count.
    struct Case {
        DevPropVal left, right;
        bool equal;
    } cases[] = {
        {make(kv::DEV_CEVT_I2, [](auto& p) { p.val.iVal = 5; }), make(kv::DEV_CEVT_I2, [](auto& p) { p.val.iVal = 5; }), true},
        {make(kv::DEV_CEVT_UI2, [](auto& p) { p.val.lVal = 0x10005; }), make(kv::DEV_CEVT_UI2, [](auto& p) { p.val.lVal = 0x20005; }), true},
        {make(kv::DEV_CEVT_I4, [](auto& p) { p.val.lVal = 5; }), make(kv::DEV_CEVT_I4, [](auto& p) { p.val.lVal = 6; }), false},
        {make(kv::DEV_CEVT_FILETIME, [](auto& p) { p.val.filetime = 1ull << 40; }), make(kv::DEV_CEVT_FILETIME, [](auto& p) { p.val.filetime = 1ull << 41; }), false},
        {make(kv::DEV_CEVT_LPWSTR, [&](auto& p) { p.val.lpwstr = a.data(); }), make(kv::DEV_CEVT_LPWSTR, [&](auto& p) { p.val.lpwstr = b.data(); }), true},
        {make(kv::DEV_CEVT_LPWSTR, [&](auto& p) { p.val.lpwstr = a.data(); }), make(kv::DEV_CEVT_LPWSTR, [&](auto& p) { p.val.lpwstr = c.data(); }), false},
        {make(kv::DEV_CEVT_BLOB, [&](auto& p) { p.val.blob = {2, x}; }), make(kv::DEV_CEVT_BLOB, [&](auto& p) { p.val.blob = {2, y}; }), true},
        {make(kv::DEV_CEVT_BLOB, [&](auto& p) { p.val.blob = {2, x}; }), make(kv::DEV_CEVT_BLOB, [&](auto& p) { p.val.blob = {2, z}; }), false},
        {make(kv::DEV_CEVT_BLOB, [&](auto& p) { p.val.blob = {2, x}; }), make(kv::DEV_CEVT_BLOB, [&](auto& p) { p.val.blob = {1, y}; }), false},
        // Booleans and doubles never match by contents.
        {make(kv::DEV_CEVT_BOOL, [](auto& p) { p.val.boolVal = 1; }), make(kv::DEV_CEVT_BOOL, [](auto& p) { p.val.boolVal = 1; }), false},
        {make(kv::DEV_CEVT_R8, [](auto& p) { p.val.dblVal = 1; }), make(kv::DEV_CEVT_R8, [](auto& p) { p.val.dblVal = 1; }), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(kv::PropValuesEqual(cases[i].left, cases[i].right), cases[i].equal) << i;
}

} // namespace
