// The object information record: what GetOIDInfo builds for each kind of object, and that reading
// a stored record never trusts its length field.
#include "scan/tests/scan_fixture.h"

#include "model/crc16.h"

namespace kvtest {
namespace {

using ObjectInfoTest = ScanTest;

// nameLength counts bytes, so half of it is the number of UTF-16 units. Taking the length from the
// record also brings the U+00FF separator and an empty value name into the comparison.
std::u16string Name(const ObjectInfo& info) { return std::u16string(info.name, info.nameLength / 2); }

TEST_F(ObjectInfoTest, FilesAndDirectoriesCarryPathAttributesSizeAndTime) {
    ASSERT_TRUE(DevCreateDirectory(u"\\Docs"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\a.txt", "hello"));
    ObjectInfo info;
    ASSERT_TRUE(GetOIDInfo(0, OidOf(u"\\Docs\\a.txt"), &info));
    EXPECT_EQ(Name(info), u"\\Docs\\a.txt");
    EXPECT_EQ(info.kind, OBJ_FILE);
    EXPECT_EQ(info.dataSize, 5u);
    EXPECT_EQ(info.aux, 0u);
    EXPECT_NE(info.time, 0u);
    // "\Docs\a.txt" has 11 units, stored as 22 bytes; the terminator is not counted.
    EXPECT_EQ(info.nameLength, 2 * 11);

    // The record still holds the file's fields, so the zero size and time checked below must have
    // been written by this call.
    ASSERT_TRUE(GetOIDInfo(0, OidOf(u"\\Docs"), &info));
    EXPECT_EQ(Name(info), u"\\Docs");
    EXPECT_TRUE(info.attr & DEV_FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(info.dataSize, 0u);
    EXPECT_EQ(info.time, 0u);
}

TEST_F(ObjectInfoTest, RegistryItemsComeFromTheItemTable) {
    // The two items exist only in the table, not in the device's registry, so what comes back can
    // only have been taken from the table.
    ClearRegItems();
    ASSERT_TRUE(AddRegItem(0x01020304, DEV_HKEY_LOCAL_MACHINE, true, 0, 0, 0, u"Comm\\X", nullptr));
    ASSERT_TRUE(AddRegItem(0x01020305, DEV_HKEY_CURRENT_USER, false, DEV_REG_DWORD, 4, 0, u"Comm\\X", u""));
    ObjectInfo info;
    ASSERT_TRUE(GetOIDInfo(0x01020304, 0, &info));
    EXPECT_EQ(Name(info), u"Comm\\X");
    EXPECT_EQ(info.kind, OBJ_REG_KEY);
    EXPECT_EQ(info.attr, DEV_HKEY_LOCAL_MACHINE);
    EXPECT_EQ(info.aux, 0u);
    EXPECT_EQ(info.dataSize, 0u);

    ASSERT_TRUE(GetOIDInfo(0x01020305, 0, &info));
    EXPECT_EQ(Name(info), u"Comm\\X\u00FF"); // an empty value name keeps the separator
    EXPECT_EQ(info.kind, OBJ_REG_VALUE);
    // For a value, aux carries the registry type and dataSize the length given to AddRegItem; for
    // the key above both are 0.
    EXPECT_EQ(info.aux, DEV_REG_DWORD);
    EXPECT_EQ(info.dataSize, 4u);

    EXPECT_FALSE(GetOIDInfo(0x0BADBAD0, 0, &info));                       // unknown identifier
    EXPECT_FALSE(GetOIDInfo(0x01020304, OidOf(u"\\Windows"), &info));    // both given
}

TEST_F(ObjectInfoTest, DatabasesAndRecords) {
    // A property identifier has the property number in its high word and the type in its low word,
    // so this sorts by property 1.
    const DevSortOrderSpec sort{static_cast<uint32_t>(1) << 16 | DEV_CEVT_UI4, 0};
    const uint32_t db = DevCreateDatabase(u"Contacts Database", 77, 1, &sort);
    ASSERT_NE(db, 0u);
    const uint32_t record = WriteRecord(db, 0, {LongProp(1, 5), LongProp(2, 6)});
    ASSERT_NE(record, 0u);
    ObjectInfo info;
    ASSERT_TRUE(GetOIDInfo(0, db, &info));
    EXPECT_EQ(Name(info), u"Contacts Database");
    EXPECT_EQ(info.kind, OBJ_DATABASE);
    // For a database, attr is its type (77) and aux its number of sort orders (1).
    EXPECT_EQ(info.attr, 77u);
    EXPECT_EQ(info.aux, 1u);
    EXPECT_EQ(info.dataSize, 32u);

    ASSERT_TRUE(GetOIDInfo(0, record, &info));
    // A record has no name of its own and takes its database's, so records cannot be told apart by
    // name. Its attr is the number of properties, 2 here.
    EXPECT_EQ(Name(info), u"Contacts Database");
    EXPECT_EQ(info.kind, OBJ_RECORD);
    EXPECT_EQ(info.attr, 2u);
    EXPECT_GE(info.dataSize, 32u);
}

TEST_F(ObjectInfoTest, TitleTakesTheSessionDescriptionAndTheClock) {
    std::u16string text = u"Перед поездкой";
    std::copy(text.begin(), text.end(), SessionDescription);
    SessionDescription[text.size()] = 0;
    DevSystemTime t{2026, 3, 0, 1, 10, 0, 0, 0};
    // With the clock fixed, the minute added below is the only thing that changes between the two
    // titles. It alone must give a different time and so a different CRC.
    ASSERT_TRUE(DevAdminSetClock(DevClockMode::Fixed, 0, &t));
    ObjectInfo first, second;
    // Two zero identifiers ask for the session's title.
    ASSERT_TRUE(GetOIDInfo(0, 0, &first));
    EXPECT_EQ(Name(first), u"Title");
    EXPECT_EQ(first.kind, OBJ_TITLE);
    EXPECT_EQ(first.nameLength, 10);
    // The size is in bytes without a terminator: 14 characters give 28.
    EXPECT_EQ(first.dataSize, 2 * text.size());
    t.minute = 1;
    ASSERT_TRUE(DevAdminSetClock(DevClockMode::Fixed, 0, &t));
    ASSERT_TRUE(GetOIDInfo(0, 0, &second));
    EXPECT_NE(first.time, second.time);
    EXPECT_NE(ObjectInfoCrc(first), ObjectInfoCrc(second));
    // The description is a global buffer, so it is emptied to keep it out of the tests that
    // follow.
    SessionDescription[0] = 0;
}

// The stored bytes of a record and how GetInfoFromStorage reads them back, from a file and from a view.
TEST_F(ObjectInfoTest, StoredRecordsRoundTripAndDamagedOnesFail) {
    NewStorage();
    ObjectInfo info{};
    info.attr = 0x20;
    info.time = 0x01D0203040506070ull;
    info.dataSize = 1234;
    info.kind = OBJ_FILE;
    SetObjectInfoName(&info, u"\\My Documents\\a.txt", 19);
    uint8_t bytes[kMaxObjectInfoSize];
    const size_t n = EncodeObjectInfo(info, bytes);
    // 26 bytes of header, 38 bytes of name (19 units) and a 2-byte terminator make 66. The name
    // length sits at offset 22 and the name starts at 26, so the terminator is at 64.
    ASSERT_EQ(n, 28u + 38u);
    EXPECT_EQ(GetLe16(bytes + 22), 38);
    EXPECT_EQ(GetLe16(bytes + 26 + 38), 0);
    // The CRC covers the whole encoded record, terminator included.
    EXPECT_EQ(ObjectInfoCrc(info), Crc16(bytes, n));

    struct Case {
        const char* what;
        uint16_t nameLength; // written into the stored header
        size_t keep;         // bytes of the record present in the file
        bool ok;
    };
    // The name ends at byte 64 of 66. Keeping 64 bytes loses just the terminator and is accepted;
    // keeping 62 cuts into the name and fails, and 20 bytes do not even hold the header. Lengths
    // 37 and 520 fail although all the bytes are present.
    const Case cases[] = {
        {"intact", 38, n, true},
        {"without its terminator at the end of the file", 38, n - 2, true},
        {"odd name length", 37, n, false},
        {"name length over 518", 520, n, false},
        {"name running past the end of the file", 38, n - 4, false},
        {"header cut short", 38, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> stored(bytes, bytes + n);
        PutLe16(stored.data() + 22, c.nameLength);
        stored.resize(c.keep);
        // Each case at the end of a fresh storage file, so that "past the end" is real.
        ASSERT_TRUE(CreateStorage(DerivedStorageNames().journalPath, true));
        const uint32_t offset = AppendToStorage(stored);
        ObjectInfo back;
        const DevHandle file = OpenStorageFileShared();
        ASSERT_NE(file, DEV_INVALID_HANDLE);
        EXPECT_EQ(GetInfoFromStorage(offset, &back, file) != 0, c.ok);
        DevCloseHandle(file);
        // The same bytes are read as a view in memory, and both ways of reading must agree on each
        // case.
        EXPECT_EQ(GetInfoFromStorage(size_t{0}, &back, stored.data(), stored.size()) != 0, c.ok);
        // The fields are compared only after a successful read; a failed one promises nothing
        // about the record.
        if (c.ok) {
            EXPECT_EQ(Name(back), u"\\My Documents\\a.txt");
            EXPECT_EQ(back.time, info.time);
            EXPECT_EQ(back.dataSize, 1234u);
            EXPECT_EQ(ObjectInfoCrc(back), ObjectInfoCrc(info));
        }
    }
    ObjectInfo back;
    const DevHandle file = OpenStorageFileShared();
    EXPECT_FALSE(GetInfoFromStorage(0x7FFFFF00u, &back, file)); // offset beyond the file
    DevCloseHandle(file);
    EXPECT_FALSE(GetInfoFromStorage(size_t{100}, &back, bytes, n)); // offset beyond the view
}

TEST_F(ObjectInfoTest, NamesOverTheRecordLimitAreRefused) {
    ClearRegItems();
    // 250 units of key, the separator and 13 units of value name make 264 units or 528 bytes, over
    // the limit of 518. The item table takes the entry; the refusal comes from GetOIDInfo.
    const std::u16string longKey(250, u'k');
    ASSERT_TRUE(AddRegItem(7, DEV_HKEY_CURRENT_USER, false, DEV_REG_SZ, 2, 0, longKey.c_str(), u"value-name-12"));
    ObjectInfo info;
    EXPECT_FALSE(GetOIDInfo(7, 0, &info));
}

} // namespace
} // namespace kvtest
