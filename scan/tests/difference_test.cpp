// The difference computation over real scans and rebuilt sessions.
#include "scan/tests/scan_fixture.h"

#include "scan/scans.h"

namespace kvtest {
namespace {

using DifferenceTest = ScanTest;

TEST_F(DifferenceTest, FirstBackupAddsEverythingAndAnUnchangedDeviceNothing) {
    NewStorage();
    ASSERT_TRUE(WriteFile(u"\\a.txt", "a"));
    SetDword(DEV_HKEY_LOCAL_MACHINE, u"Ident", u"N", 1);
    ASSERT_NE(DevCreateDatabase(u"Db", 0, 0, nullptr), 0u);
    ASSERT_EQ(FindDifference(0), 1);
    EXPECT_GT(CountList(ScanList), 5u);
    EXPECT_EQ(CountList(DiffList), CountList(ScanList));
    EXPECT_TRUE(Entries(DiffList, [](const JournalEntry& e) { return e.flags != JF_ADD; }).empty());
    EXPECT_EQ(CountList(FirstList), 0u);
    KeepSession(1);

    ASSERT_EQ(FindDifference(1), 1);
    EXPECT_EQ(CountList(DiffList), 0u) << ::testing::PrintToString(Differences());
    EXPECT_EQ(CountList(FirstList), CountList(ScanList) + 1); // the stored state holds the title too
}

TEST_F(DifferenceTest, ChangesAcrossSessions) {
    NewStorage();
    ASSERT_TRUE(DevCreateDirectory(u"\\Docs"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\keep.txt", "keep"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\change.txt", "before"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\gone.txt", "gone"));
    SetString(DEV_HKEY_CURRENT_USER, u"ControlPanel\\Owner", u"Name", u"Anna");
    SetString(DEV_HKEY_CURRENT_USER, u"ControlPanel\\Owner", u"Phone", u"123");
    Backup();

    ASSERT_TRUE(WriteFile(u"\\Docs\\change.txt", "after, and longer"));
    ASSERT_TRUE(DevDeleteFile(u"\\Docs\\gone.txt"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\new.txt", "new"));
    SetString(DEV_HKEY_CURRENT_USER, u"ControlPanel\\Owner", u"Name", u"Boris");
    DevHKey key = 0;
    ASSERT_EQ(DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, u"ControlPanel\\Owner", 0, 0, &key), 0);
    ASSERT_EQ(DevRegDeleteValue(key, u"Phone"), 0);
    DevRegCloseKey(key);
    ASSERT_EQ(FindDifference(1), 1);
    EXPECT_EQ(Differences(), (std::vector<std::u16string>{
                                 u"+ControlPanel\\Owner\u00FFName",
                                 u"+\\Docs\\change.txt",
                                 u"+\\Docs\\new.txt",
                                 u"-ControlPanel\\Owner\u00FFName",
                                 u"-ControlPanel\\Owner\u00FFPhone",
                                 u"-\\Docs\\change.txt",
                                 u"-\\Docs\\gone.txt",
                             }));
    // The folder's own record (no time, no size) did not change.
    KeepSession(2);

    // Session 2 as stored is the device now; session 1 is the device before.
    ASSERT_EQ(FindDifference(2), 1);
    EXPECT_TRUE(Differences().empty()) << ::testing::PrintToString(Differences());
    ASSERT_EQ(FindDifference(1), 1);
    EXPECT_EQ(Differences().size(), 7u);
    EXPECT_EQ(FindDifferenceEx(1, 2), 1);
    EXPECT_EQ(Differences().size(), 7u);
    EXPECT_EQ(FindDifferenceEx(2, 2), 1);
    EXPECT_EQ(CountList(DiffList), 0u);
}

// A rewrite within one clock tick at the same size: both versions are differences and both are kept.
TEST_F(DifferenceTest, SameSizeSameTimeRewriteKeepsBothVersions) {
    NewStorage();
    ASSERT_TRUE(WriteFile(u"\\data.bin", "version 1"));
    uint64_t created = 0, accessed = 0, written = 0;
    {
        const DevHandle f = DevCreateFile(u"\\data.bin", DEV_GENERIC_READ, DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING, 0);
        ASSERT_TRUE(DevGetFileTime(f, &created, &accessed, &written));
        DevCloseHandle(f);
    }
    Backup();
    {
        const DevHandle f = DevCreateFile(u"\\data.bin", DEV_GENERIC_WRITE, 0, DEV_OPEN_EXISTING, 0);
        uint32_t n = 0;
        ASSERT_TRUE(DevWriteFile(f, "version 2", 9, &n));
        ASSERT_TRUE(DevSetFileTime(f, &created, &accessed, &written));
        DevCloseHandle(f);
    }
    ASSERT_EQ(FindDifference(1), 1);
    const auto diffs = Entries(DiffList, [](const JournalEntry& e) { return e.kind == OBJ_FILE; });
    ASSERT_EQ(diffs.size(), 2u);
    EXPECT_EQ(diffs[0].propCRC, diffs[1].propCRC);
    EXPECT_NE(diffs[0].dataCRC, diffs[1].dataCRC);
    EXPECT_EQ(Count(LogText(), u"Key is equal"), 0u);
    KeepSession(2);
    EXPECT_EQ(Entries(JournalList, [](const JournalEntry& e) { return e.session == 2 && e.kind == OBJ_FILE; }).size(),
              2u);
    // The stored state of session 2 is the new version: nothing differs any more.
    ASSERT_EQ(FindDifference(2), 1);
    EXPECT_EQ(CountList(DiffList), 0u);
}

TEST_F(DifferenceTest, DatabasesCompareRecordByRecord) {
    NewStorage();
    const uint32_t db = DevCreateDatabase(u"Calendar", 1, 0, nullptr);
    const uint32_t keep = WriteRecord(db, 0, {LongProp(1, 1)});
    const uint32_t change = WriteRecord(db, 0, {LongProp(1, 2)});
    const uint32_t remove = WriteRecord(db, 0, {LongProp(1, 3)});
    ASSERT_NE(keep, 0u);
    Backup();
    ASSERT_EQ(WriteRecord(db, change, {LongProp(1, 22)}), change);
    uint32_t oid = db;
    const DevHandle h = DevOpenDatabase(&oid, nullptr, 0, 0);
    ASSERT_TRUE(DevDeleteRecord(h, remove));
    DevCloseHandle(h);
    const uint32_t added = WriteRecord(db, 0, {LongProp(1, 4)});
    const uint32_t added2 = WriteRecord(db, 0, {LongProp(1, 5)});
    ASSERT_EQ(FindDifference(1), 1);
    std::vector<std::pair<uint32_t, uint16_t>> got;
    for (const JournalEntry& e : All(DiffList)) {
        EXPECT_NE(e.kind, OBJ_DATABASE); // its record count changed, it is still the same database
        got.push_back({e.dwOID, e.flags});
    }
    std::sort(got.begin(), got.end());
    std::vector<std::pair<uint32_t, uint16_t>> expected{
        {change, JF_ADD}, {change, JF_DELETE}, {remove, JF_DELETE}, {added, JF_ADD}, {added2, JF_ADD}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// A stored registry item matches the scanned one by name and checksums, whatever the attempt byte of
// its identifier; a different data checksum is a change even when the identifier agrees.
TEST_F(DifferenceTest, RegistryItemsMatchByNameAndChecksums) {
    NewStorage();
    SetDword(DEV_HKEY_LOCAL_MACHINE, u"Comm\\Net", u"Speed", 100);
    ASSERT_EQ(FindDifference(0), 1);
    const auto scanned = Entries(ScanList, [](const JournalEntry& e) { return e.kind == OBJ_REG_VALUE; });
    ASSERT_FALSE(scanned.empty());
    ObjectList* now = CreateList();
    ObjectList* stored = CreateList();
    for (JournalEntry e : scanned) {
        AddEntry(now, e);
        ObjectInfo info;
        ASSERT_TRUE(GetOIDInfo(e.KestOID, 0, &info));
        e.propOffset = AppendInfo(info);
        e.KestOID ^= 0x01000000; // another attempt byte
        e.flags = 0;
        AddEntry(stored, e);
    }
    const DevHandle file = OpenStorageFileShared();
    ObjectList* out = CreateList();
    CmpLists(stored, now, out, file);
    EXPECT_EQ(CountList(out), 0u);

    // Same identifier and name, other data checksum: both versions are differences.
    for (ObjectList* list : {now, stored}) {
        ListCursor c = ListFirst(list);
        JournalEntry* e = nullptr;
        while (ListNext(&c, nullptr, &e)) {
            e->flags &= static_cast<uint16_t>(~JF_MATCHED);
            if (list == stored) e->dataCRC ^= 0x5A5A; // the key stays as it was: only the entry matters
        }
    }
    ClearList(out);
    CmpLists(stored, now, out, file);
    EXPECT_EQ(CountList(out), 2 * scanned.size());
    DevCloseHandle(file);
    DestroyList(&now);
    DestroyList(&stored);
    DestroyList(&out);
}

// A session that stores a value's new version beside the deletion of its old one, both sharing
// their KestOID (about one change in 256): the deletion removes exactly the version it is a copy of,
// in whichever order the journal holds the two.
TEST_F(DifferenceTest, RegistryDeletionRemovesExactlyItsVersion) {
    NewStorage();
    ObjectInfo info{};
    info.kind = OBJ_REG_VALUE;
    info.attr = DEV_HKEY_CURRENT_USER;
    info.dataSize = 4;
    const std::u16string name = u"Software\\Probe\u00FFVal";
    SetObjectInfoName(&info, name.data(), name.size());
    JournalEntry old{};
    old.KestOID = 0x00C3A1B2;
    old.propCRC = ObjectInfoCrc(info);
    old.dataCRC = 0x11C3;
    old.propOffset = AppendInfo(info);
    old.session = 1;
    old.flags = JF_ADD;
    old.kind = OBJ_REG_VALUE;
    JournalEntry newer = old;
    newer.dataCRC = 0x77C3;
    newer.propOffset = AppendInfo(info);
    newer.session = 2;
    JournalEntry deletion = old;
    deletion.session = 2;
    deletion.flags = JF_DELETE;

    const DevHandle file = OpenStorageFileShared();
    for (const bool deletionFirst : {false, true}) {
        ObjectList* journal = CreateList();
        AddEntry(journal, old);
        // The list walks from its newest node: the entry added last is met first.
        AddEntry(journal, deletionFirst ? newer : deletion);
        AddEntry(journal, deletionFirst ? deletion : newer);
        ObjectList* state = CreateList();
        BuildSessionState(state, journal, 2, file);
        const auto left = All(state);
        ASSERT_EQ(left.size(), 1u) << deletionFirst;
        EXPECT_EQ(left[0].propOffset, newer.propOffset) << deletionFirst;
        EXPECT_EQ(left[0].dataCRC, newer.dataCRC) << deletionFirst;
        DestroyList(&state);
        DestroyList(&journal);
    }
    DevCloseHandle(file);
}

TEST_F(DifferenceTest, AddDifferenceMarksAndLogsTakenKeys) {
    NewStorage();
    ObjectList* out = CreateList();
    JournalEntry e{};
    e.dwOID = 5;
    e.propCRC = 7;
    e.session = 3;
    e.flags = JF_SCANNED | JF_MATCHED | 0x0100;
    e.kind = OBJ_DATABASE;
    AddDifference(out, e, JF_ADD);
    e.dataCRC = 9; // not in a database's key
    AddDifference(out, e, JF_DELETE);
    JournalEntry title{};
    title.kind = OBJ_TITLE;
    AddDifference(out, title, JF_ADD);
    const auto all = All(out);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].flags, 0x0100 | JF_DELETE);
    EXPECT_EQ(all[0].session, 3);
    const ObjectKey key{0, 7, 0, 5, 0};
    EXPECT_NE(FindInList(out, key), nullptr);
    const std::u16string log = LogText();
    EXPECT_EQ(Count(log, u"E - "), 1u);
    EXPECT_EQ(Count(log, u"Module: CmpLists; Message: Key is equal"), 1u);
    DestroyList(&out);
}

TEST_F(DifferenceTest, FailuresAndCleanUp) {
    // No storage file: nothing is touched.
    ASSERT_EQ(FindDifference(0), 0);
    EXPECT_EQ(ScanList, nullptr);
    EXPECT_EQ(FindDifferenceEx(0, 1), 0);
    EXPECT_EQ(DiffList, nullptr);

    NewStorage();
    SetDword(DEV_HKEY_USERS, u"X", u"y", 1);
    ASSERT_EQ(FindDifference(0), 1);
    EXPECT_GT(CountRegItems(), 0u);
    FreeScanLists();
    for (ObjectList* list : {JournalList, FirstList, SecondList, ScanList, DiffList}) EXPECT_EQ(list, nullptr);
    EXPECT_EQ(CountRegItems(), 0u);
}

} // namespace
} // namespace kvtest
