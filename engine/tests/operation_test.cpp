// Backups and restores of a whole device: what a session stores must come back exactly.
#include <cstring>

#include "engine/tests/device_dump.h"
#include "engine/tests/engine_fixture.h"
#include "model/crc16.h"
#include "model/object_info.h"
#include "platform/shim/host_shim.h"
#include "scan/scans.h"
#include "scan/sessions.h"

#ifdef KV_HAVE_DEVICETOOL
#include "engine/tests/tool_dump.h"
#endif

namespace {

using kvtest::DumpDevice;
using kvtest::EngineTest;
using kvtest::Only;
using kvtest::Prop;

constexpr uint32_t kNameProp = (1u << 16) | kv::DEV_CEVT_LPWSTR;

uint32_t AddRecord(const std::u16string& db, std::vector<kv::DevPropVal> props) {
    uint32_t dbOid = 0;
    const kv::DevHandle h = kv::DevOpenDatabase(&dbOid, db.c_str(), 0, 0);
    EXPECT_NE(h, kv::DEV_INVALID_HANDLE);
    const uint32_t oid = kv::DevWriteRecordProps(h, 0, static_cast<uint16_t>(props.size()), props.data());
    kv::DevCloseHandle(h);
    EXPECT_NE(oid, 0u);
    return oid;
}

void ChangeRecord(const std::u16string& db, uint32_t record, std::vector<kv::DevPropVal> props) {
    uint32_t dbOid = 0;
    const kv::DevHandle h = kv::DevOpenDatabase(&dbOid, db.c_str(), 0, 0);
    EXPECT_EQ(kv::DevWriteRecordProps(h, record, static_cast<uint16_t>(props.size()), props.data()), record);
    kv::DevCloseHandle(h);
}

void DeleteRecord(const std::u16string& db, uint32_t record) {
    uint32_t dbOid = 0;
    const kv::DevHandle h = kv::DevOpenDatabase(&dbOid, db.c_str(), 0, 0);
    EXPECT_TRUE(kv::DevDeleteRecord(h, record));
    kv::DevCloseHandle(h);
}

kv::DevPropVal Text(uint16_t number, std::u16string* text) {
    kv::DevPropVal p = Prop(number, kv::DEV_CEVT_LPWSTR);
    p.val.lpwstr = text->data();
    return p;
}

kv::DevPropVal Int(uint16_t number, int32_t v) {
    kv::DevPropVal p = Prop(number, kv::DEV_CEVT_I4);
    p.val.lVal = v;
    return p;
}

class RoundTrip : public EngineTest {
protected:
    std::u16string anna = u"Анна", boris = u"Борис", vera = u"Вера", gleb = u"Глеб";
    std::u16string linkA = u"\\Windows\\Start Menu\\a.lnk", linkB = u"\\Windows\\Start Menu\\b.lnk";
    std::vector<uint8_t> blob{9, 8, 7, 0, 1};
    uint32_t annaOid = 0, borisOid = 0, linkAOid = 0;

    void MakeSessionOneState() {
        kv::DevCreateDirectory(u"\\My Documents");
        WriteText(u"\\My Documents\\a.txt", "alpha");
        WriteFile(u"\\My Documents\\b.bin", std::vector<uint8_t>(1000, 0xB1));
        WriteText(u"\\My Documents\\c.txt", "gamma");
        WriteText(u"\\My Documents\\d.txt", "delta");
        WriteText(u"\\My Documents\\gone.txt", "to be deleted");
        WriteFile(u"\\My Documents\\empty.txt", {});
        kv::DevCreateDirectory(u"\\Old");
        kv::DevCreateDirectory(u"\\Old\\sub");
        kv::DevCreateDirectory(u"\\Old\\empty");
        WriteText(u"\\Old\\sub\\f.txt", "old file");
        std::vector<uint8_t> big(150000);
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + i / 256);
        WriteFile(u"\\big.bin", big);

        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", u"str", kv::DEV_REG_SZ, Sz(u"hello"));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", u"num", kv::DEV_REG_DWORD, Dword(5));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", u"bin", kv::DEV_REG_BINARY, {1, 2, 3});
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", u"typed", kv::DEV_REG_SZ, Sz(u"12"));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", u"del", kv::DEV_REG_SZ, Sz(u"bye"));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", u"", kv::DEV_REG_SZ, Sz(u"default"));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test\\DelKey\\Sub", u"x", kv::DEV_REG_DWORD, Dword(1));
        SetValue(kv::DEV_HKEY_LOCAL_MACHINE, u"Software\\Other", u"v", kv::DEV_REG_MULTI_SZ,
                 {u'a', 0, 0, 0, u'b', 0, 0, 0, 0, 0});

        const kv::DevSortOrderSpec byName{kNameProp, 0};
        ASSERT_NE(kv::DevCreateDatabase(u"Contacts", 0x10, 1, &byName), 0u);
        annaOid = AddRecord(u"Contacts", {Text(1, &anna), Int(2, 30)});
        borisOid = AddRecord(u"Contacts", {Text(1, &boris), Int(2, 40)});
        kv::DevPropVal b = Prop(3, kv::DEV_CEVT_BLOB);
        b.val.blob = {static_cast<uint32_t>(blob.size()), blob.data()};
        kv::DevPropVal when = Prop(4, kv::DEV_CEVT_FILETIME);
        when.val.filetime = 0x01C5000011112222ull;
        AddRecord(u"Contacts", {Text(1, &vera), b, when});
        ASSERT_NE(kv::DevCreateDatabase(u"OldDb", 0x30, 0, nullptr), 0u);
        AddRecord(u"OldDb", {Int(1, 1)});
        AddRecord(u"OldDb", {Int(1, 2), Text(2, &gleb)});
        // A device made from a template has this database already.
        uint32_t positions = 0;
        const kv::DevHandle existing = kv::DevOpenDatabase(&positions, u"\\DesktopPositions", 0, 0);
        if (existing != kv::DEV_INVALID_HANDLE)
            kv::DevCloseHandle(existing);
        else
            ASSERT_NE(kv::DevCreateDatabase(u"\\DesktopPositions", 0, 0, nullptr), 0u);
        linkAOid = AddRecord(u"\\DesktopPositions", {Text(0x4021, &linkA), Int(0x4022, 1)});
        AddRecord(u"\\DesktopPositions", {Text(0x4021, &linkB), Int(0x4022, 2)});
    }

    void MakeSessionTwoChanges() {
        WriteText(u"\\My Documents\\a.txt", "ALPHA");
        WriteFile(u"\\My Documents\\b.bin", std::vector<uint8_t>(2000, 0xB2));
        const kv::DevHandle c = kv::DevCreateFile(u"\\My Documents\\c.txt", kv::DEV_GENERIC_WRITE, 0,
                                                  kv::DEV_OPEN_EXISTING, 0);
        const uint64_t newTime = 0x01D5000000000000ull;
        kv::DevSetFileTime(c, nullptr, nullptr, &newTime);
        kv::DevCloseHandle(c);
        kv::DevSetFileAttributes(u"\\My Documents\\d.txt", kv::DEV_FILE_ATTRIBUTE_HIDDEN | kv::DEV_FILE_ATTRIBUTE_SYSTEM);
        kv::DevDeleteFile(u"\\My Documents\\gone.txt");
        WriteText(u"\\My Documents\\new.txt", "new");
        kv::DevCreateDirectory(u"\\Proj");
        kv::DevCreateDirectory(u"\\Proj\\x");
        kv::DevCreateDirectory(u"\\Proj\\x\\y");
        WriteText(u"\\Proj\\x\\y\\z.txt", "nested");
        kv::DevDeleteFile(u"\\Old\\sub\\f.txt");
        kv::DevRemoveDirectory(u"\\Old\\sub");
        kv::DevRemoveDirectory(u"\\Old\\empty");
        kv::DevRemoveDirectory(u"\\Old");
        std::vector<uint8_t> big = ReadFile(u"\\big.bin");
        big[70000] ^= 0xFF;
        WriteFile(u"\\big.bin", big);

        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", u"str", kv::DEV_REG_SZ, Sz(u"world"));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", u"typed", kv::DEV_REG_DWORD, Dword(12));
        kv::DevHKey key = 0;
        ASSERT_EQ(kv::DevRegOpenKeyEx(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", 0, kv::DEV_KEY_ALL_ACCESS, &key), 0);
        ASSERT_EQ(kv::DevRegDeleteValue(key, u"del"), 0);
        kv::DevRegCloseKey(key);
        ASSERT_EQ(kv::DevRegDeleteKey(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test\\DelKey"), 0);
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test\\NewKey", u"n", kv::DEV_REG_DWORD, Dword(77));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Test", u"added", kv::DEV_REG_BINARY, {4, 5});

        ChangeRecord(u"Contacts", annaOid, {Int(2, 31)});
        DeleteRecord(u"Contacts", borisOid);
        AddRecord(u"Contacts", {Text(1, &gleb), Int(2, 50)});
        uint32_t oldDb = 0;
        kv::DevCloseHandle(kv::DevOpenDatabase(&oldDb, u"OldDb", 0, 0));
        ASSERT_TRUE(kv::DevDeleteDatabase(oldDb));
        const kv::DevSortOrderSpec byNumber{(1u << 16) | kv::DEV_CEVT_I4, 1};
        ASSERT_NE(kv::DevCreateDatabase(u"NewDb", 0x40, 1, &byNumber), 0u);
        AddRecord(u"NewDb", {Int(1, 9)});
        ChangeRecord(u"\\DesktopPositions", linkAOid, {Int(0x4022, 10)});
    }

    // The differences of session 2 against session 1, as the special-restore tab builds them.
    static void SessionTwoDifferences() { ASSERT_TRUE(kv::FindDifferenceEx(1, 2)); }

    // A special restore; it never changes the journal file.
    int Special(bool reverse) {
        const auto journal = ReadFile(kv::DerivedStorageNames().journalPath);
        int state = 0;
        kv::SpecialRestore(reverse, &state);
        EXPECT_EQ(ReadFile(kv::DerivedStorageNames().journalPath), journal);
        return state;
    }
};

// Putting back only chosen objects: the special restore of session 2's differences narrowed to the
// entries the enumerator read at the chosen positions, as the tree's menu asks for it.
struct ChosenCase {
    const char* what;
    bool reverse; // "+": the device is first brought back to session 1
    uint8_t kind; // the chosen entries: this kind, and a name equal to `name`
    const char16_t* name;
    bool firstOnly;                          // only the first of them
    bool databases;                          // the setting AdvancedDBRestoring
    std::vector<std::string> appear, vanish; // the dump lines that change, by their starts
};

void PrintTo(const ChosenCase& c, std::ostream* out) {
    *out << c.what;
}

class ChosenRestore : public RoundTrip, public ::testing::WithParamInterface<ChosenCase> {
protected:
    // The positions of the entries of DiffList that match, as the tree keeps them.
    static std::vector<intptr_t> PositionsOf(uint8_t wantedKind, const std::u16string& wantedName,
                                             bool firstOnly) {
        std::vector<intptr_t> positions;
        intptr_t cursor = kv::kEnumStart;
        uintptr_t storage = 0;
        for (;;) {
            const intptr_t before = cursor;
            uint32_t kind = 0;
            char16_t name[300];
            const int r = kv::EnumDifferences(&kind, nullptr, name, 300, nullptr, nullptr, &cursor, &storage);
            if (r == kv::ENUM_END) break;
            if (r == kv::ENUM_ITEM && kind == wantedKind && name == wantedName &&
                !(firstOnly && !positions.empty()))
                positions.push_back(before);
        }
        return positions;
    }

    // The lines of `a` missing from `b`.
    static std::vector<std::string> Missing(const std::vector<std::string>& a,
                                            const std::vector<std::string>& b) {
        std::vector<std::string> out;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
        return out;
    }

    static void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& starts) {
        ASSERT_EQ(lines.size(), starts.size()) << ::testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
    }
};

TEST_P(ChosenRestore, PutsBackOnlyTheChosenObjectAndWhatItNeeds) {
    const ChosenCase& c = GetParam();
    MakeSessionOneState();
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    MakeSessionTwoChanges();
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    if (c.reverse) {
        ASSERT_EQ(Restore(1), kv::STATE_DONE);
    }
    kv::Settings.advancedDBRestoring = c.databases;
    const auto before = DumpDevice();

    SessionTwoDifferences();
    const std::vector<kv::ObjectKey> chosen = kv::DifferencesAt(PositionsOf(c.kind, c.name, c.firstOnly));
    ASSERT_FALSE(chosen.empty());
    EXPECT_EQ(kv::OnlyDatabaseDifferences(chosen), c.kind == kv::OBJ_RECORD);
    const auto journal = ReadFile(kv::DerivedStorageNames().journalPath);
    int state = 0;
    kv::SpecialRestore(c.reverse, &state, &chosen);
    EXPECT_EQ(state, kv::STATE_DONE);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().journalPath), journal);

    const auto after = DumpDevice();
    ExpectLines(Missing(after, before), c.appear);
    ExpectLines(Missing(before, after), c.vanish);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ChosenRestore,
    ::testing::Values(ChosenCase{"FileAlone",
                                 false,
                                 kv::OBJ_FILE,
                                 u"\\My Documents\\gone.txt",
                                 false,
                                 false,
                                 {"file \\My Documents\\gone.txt "},
                                 {}},
                      ChosenCase{"FileWithTheFoldersTheSessionRemoved",
                                 false,
                                 kv::OBJ_FILE,
                                 u"\\Old\\sub\\f.txt",
                                 false,
                                 false,
                                 {"dir \\Old attr", "dir \\Old\\sub attr", "file \\Old\\sub\\f.txt "},
                                 {}},
                      ChosenCase{"ValueWithTheKeysTheSessionRemoved",
                                 false,
                                 kv::OBJ_REG_VALUE,
                                 u"Software\\Test\\DelKey\\Sub\u00FFx",
                                 false,
                                 false,
                                 {"key 80000001 Software\\Test\\DelKey",
                                  "key 80000001 Software\\Test\\DelKey\\Sub",
                                  "value 80000001 Software\\Test\\DelKey\\Sub ! x "},
                                 {}},
                      ChosenCase{"ChangedValue",
                                 false,
                                 kv::OBJ_REG_VALUE,
                                 u"Software\\Test\u00FFstr",
                                 false,
                                 false,
                                 {"value 80000001 Software\\Test ! str type=1 680065006c006c006f00"},
                                 {"value 80000001 Software\\Test ! str type=1 77006f0072006c006400"}},
                      ChosenCase{"RecordWithTheDatabaseTheSessionRemoved",
                                 false,
                                 kv::OBJ_RECORD,
                                 u"OldDb",
                                 true,
                                 true,
                                 {"database OldDb ", "record OldDb: "},
                                 {}},
                      ChosenCase{"RecordsLeftAloneWithoutTheDatabaseSetting",
                                 false,
                                 kv::OBJ_RECORD,
                                 u"OldDb",
                                 false,
                                 false,
                                 {},
                                 {}},
                      ChosenCase{"NewFileWithTheFoldersTheSessionMade",
                                 true,
                                 kv::OBJ_FILE,
                                 u"\\Proj\\x\\y\\z.txt",
                                 false,
                                 false,
                                 {"dir \\Proj attr", "dir \\Proj\\x attr", "dir \\Proj\\x\\y attr",
                                  "file \\Proj\\x\\y\\z.txt "},
                                 {}}),
    [](const auto& info) { return std::string(info.param.what); });

// The comparisons cover every file, folder, registry key and value and database of the object
// store. Left out are only what the system never saves: the memory card (where the storage lives),
// folders' times, and object identifiers (restored objects get new ones).
TEST_F(RoundTrip, RestoresEachSessionExactly) {
    MakeSessionOneState();
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const auto one = DumpDevice();
    MakeSessionTwoChanges();
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const auto two = DumpDevice();
    ASSERT_NE(one, two);

    EXPECT_EQ(Restore(1), kv::STATE_DONE);
    EXPECT_EQ(DumpDevice(), one);
    EXPECT_EQ(Restore(2), kv::STATE_DONE);
    EXPECT_EQ(DumpDevice(), two);
    EXPECT_EQ(Restore(1), kv::STATE_DONE);
    EXPECT_EQ(DumpDevice(), one);
    // Nothing left to do.
    EXPECT_EQ(Restore(1), kv::STATE_NOTHING);

    const auto registryAndFiles = [](const std::vector<std::string>& d) { return Only(d, {"file", "dir", "key", "value"}); };
    const auto databases = [](const std::vector<std::string>& d) { return Only(d, {"database", "record"}); };
    // A special restore gives objects new identifiers it doesn't keep, so the next normal restore
    // may have identifiers to put right even where the contents are the same.
    const auto restoreTo = [&](uint16_t session, const std::vector<std::string>& expected) {
        const int state = Restore(session);
        EXPECT_TRUE(state == kv::STATE_DONE || state == kv::STATE_NOTHING) << state;
        EXPECT_EQ(DumpDevice(), expected);
    };

    // With databases: "--" takes the device from session 2 back over its changes, "+" puts them on.
    kv::Settings.advancedDBRestoring = 1;
    restoreTo(2, two);
    SessionTwoDifferences();
    EXPECT_EQ(Special(false), kv::STATE_DONE);
    EXPECT_EQ(DumpDevice(), one);
    restoreTo(1, one);
    SessionTwoDifferences();
    EXPECT_EQ(Special(true), kv::STATE_DONE);
    EXPECT_EQ(DumpDevice(), two);

    EXPECT_EQ(kv::DatabaseActionsLeftOut(), 0u);

    // Without: the same for files and registry, and the databases are not touched, which the
    // operation tells.
    kv::Settings.advancedDBRestoring = 0;
    restoreTo(2, two);
    SessionTwoDifferences();
    EXPECT_EQ(Special(false), kv::STATE_DONE);
    EXPECT_GT(kv::DatabaseActionsLeftOut(), 0u);
    auto now = DumpDevice();
    EXPECT_EQ(registryAndFiles(now), registryAndFiles(one));
    EXPECT_EQ(databases(now), databases(two));
    restoreTo(1, one);
    SessionTwoDifferences();
    EXPECT_EQ(Special(true), kv::STATE_DONE);
    now = DumpDevice();
    EXPECT_EQ(registryAndFiles(now), registryAndFiles(two));
    EXPECT_EQ(databases(now), databases(one));
}

// "--" right after "+" takes back what "+" put on, though the records "+" wrote back have new
// identifiers that no journal knows; and a second "--" finds nothing left to do.
TEST_F(RoundTrip, MinusTakesBackWhatPlusPutOn) {
    MakeSessionOneState();
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const auto one = DumpDevice();
    MakeSessionTwoChanges();
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const auto two = DumpDevice();
    kv::Settings.advancedDBRestoring = 1;
    ASSERT_EQ(Restore(1), kv::STATE_DONE);
    SessionTwoDifferences();
    EXPECT_EQ(Special(true), kv::STATE_DONE);
    EXPECT_EQ(DumpDevice(), two);
    SessionTwoDifferences();
    EXPECT_EQ(Special(false), kv::STATE_DONE);
    EXPECT_EQ(DumpDevice(), one);
}

// A second "+" finds the records the first one wrote back, by their contents, and adds none twice.
TEST_F(RoundTrip, PlusTwiceAddsEachRecordOnce) {
    MakeSessionOneState();
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    MakeSessionTwoChanges();
    std::u16string dina = u"Dina", egor = u"Egor";
    AddRecord(u"Contacts", {Text(1, &egor), Int(2, 60)});
    AddRecord(u"Contacts", {Text(1, &dina), Int(2, 70)});
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const auto two = DumpDevice();
    kv::Settings.advancedDBRestoring = 1;
    ASSERT_EQ(Restore(1), kv::STATE_DONE);
    for (int time = 0; time < 2; ++time) {
        SessionTwoDifferences();
        EXPECT_EQ(Special(true), kv::STATE_DONE);
        EXPECT_EQ(DumpDevice(), two) << time;
    }
}

// A name whose case alone changed comes back as it was saved, and then there is nothing left to do.
TEST_F(RoundTrip, RestoresTheCaseOfNames) {
    ASSERT_TRUE(kv::DevCreateDirectory(u"\\Data"));
    WriteText(u"\\Data\\ReadMe.txt", "words");
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const auto one = DumpDevice();
    ASSERT_TRUE(kv::DevMoveFile(u"\\Data\\ReadMe.txt", u"\\Data\\README.TXT"));
    ASSERT_TRUE(kv::DevMoveFile(u"\\Data", u"\\DATA"));
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const auto two = DumpDevice();
    ASSERT_NE(one, two);
    EXPECT_EQ(Restore(1), kv::STATE_DONE);
    EXPECT_EQ(DumpDevice(), one);
    EXPECT_EQ(Restore(1), kv::STATE_NOTHING);
    EXPECT_EQ(Restore(2), kv::STATE_DONE);
    EXPECT_EQ(DumpDevice(), two);
}

TEST_F(RoundTrip, BackupWithoutDifferencesWritesNothing) {
    MakeSessionOneState();
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const auto sav = ReadFile(kv::DerivedStorageNames().storageFilePath);
    const auto jrn = ReadFile(kv::DerivedStorageNames().journalPath);
    EXPECT_EQ(Backup(2), kv::STATE_NOTHING);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().storageFilePath), sav);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().journalPath), jrn);
    EXPECT_EQ(kv::NextSessionNumber(), 2);
}

// Files of one byte, of a whole number of granules and of an odd size are stored whole: a backup after
// finds nothing changed, and a restore brings them back exactly. A file shorter than the size it was
// seen with (cut short between the scan and the copy) fails its copy instead of storing less.
TEST_F(RoundTrip, FilesAreStoredWholeAtAnySize) {
    const size_t sizes[] = {1, 256 * 1024, 600001};
    std::vector<std::vector<uint8_t>> contents;
    for (size_t size : sizes) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 4096);
        WriteFile(u"\\step" + kv::Decimal(static_cast<int64_t>(size)) + u".bin", bytes);
        contents.push_back(std::move(bytes));
    }
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    EXPECT_EQ(Backup(2), kv::STATE_NOTHING);
    for (size_t size : sizes) ASSERT_TRUE(kv::DevDeleteFile((u"\\step" + kv::Decimal(static_cast<int64_t>(size)) + u".bin").c_str()));
    ASSERT_EQ(Restore(1), kv::STATE_DONE);
    for (size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(ReadFile(u"\\step" + kv::Decimal(static_cast<int64_t>(sizes[i])) + u".bin"), contents[i]) << sizes[i];

    WriteText(u"\\short.bin", "cut short");
    const kv::DevHandle storage = kv::DevCreateFile(u"\\Storage Card\\copy.sav", kv::DEV_GENERIC_READ | kv::DEV_GENERIC_WRITE,
                                                    0, kv::DEV_CREATE_ALWAYS, 0);
    ASSERT_NE(storage, kv::DEV_INVALID_HANDLE);
    uint32_t offset = 0;
    uint16_t crc = 0;
    EXPECT_EQ(kv::StoreFileData(u"\\short.bin", storage, 10, &offset, &crc), 0);
    EXPECT_EQ(kv::StoreFileData(u"\\short.bin", storage, 9, &offset, &crc), 1);
    EXPECT_EQ(crc, kv::Crc16("cut short", 9));
    kv::DevCloseHandle(storage);
}

// A file another program holds open can't be read: a backup keeps its stored version instead of
// recording it as gone, which would make a restore to the session delete it.
TEST_F(RoundTrip, AFileHeldOpenKeepsItsStoredVersion) {
    ASSERT_TRUE(kv::DevCreateDirectory(u"\\Data"));
    WriteText(u"\\Data\\held.txt", "saved");
    WriteText(u"\\Data\\other.txt", "one");
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const kv::DevHandle held = kv::DevCreateFile(u"\\Data\\held.txt", kv::DEV_GENERIC_READ | kv::DEV_GENERIC_WRITE, 0,
                                                 kv::DEV_OPEN_EXISTING, 0);
    ASSERT_NE(held, kv::DEV_INVALID_HANDLE);
    EXPECT_EQ(Backup(2), kv::STATE_NOTHING);
    WriteText(u"\\Data\\other.txt", "two");
    EXPECT_EQ(Backup(2), kv::STATE_DONE);
    // A restore can't tell whether the held file is as saved; it tries to put it back and says so.
    EXPECT_EQ(Restore(2), kv::STATE_NO_FILES);
    kv::DevCloseHandle(held);
    EXPECT_EQ(Restore(2), kv::STATE_NOTHING);
    EXPECT_EQ(ReadFile(u"\\Data\\held.txt"), Bytes("saved"));
    // Once readable again it is compared as usual.
    WriteText(u"\\Data\\held.txt", "changed");
    EXPECT_EQ(Backup(3), kv::STATE_DONE);
}

#ifdef KV_TEST_HELPER_HOST
// A file another program holds open can't be replaced, as on a handheld: the restore says so, keeps
// the file's actions for the errors view, leaves the file as the person has it and restores the rest.
TEST_F(RoundTrip, AFileAnotherProgramHoldsOpenIsLeftAsItIs) {
#ifdef _WIN32
    const char* name = "helper.exe";
#else
    const char* name = "helper";
#endif
    std::filesystem::copy_file(std::filesystem::u8path(KV_TEST_HELPER_HOST), image / "fs" / "Windows" / name);
    const std::u16string helper = u"\\Windows\\" + std::u16string(name, name + std::strlen(name));
    const std::u16string signal = u"\\Storage Card\\holding";
    ASSERT_TRUE(kv::DevCreateDirectory(u"\\Data"));
    WriteText(u"\\Data\\held.txt", "saved");
    WriteText(u"\\Data\\other.txt", "one");
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    WriteText(u"\\Data\\held.txt", "a person's own");
    WriteText(u"\\Data\\other.txt", "two");
    kv::DevProcessInfo pi{};
    ASSERT_TRUE(kv::DevCreateProcess(helper.c_str(), (u"--hold \\Data\\held.txt \"" + signal + u"\"").c_str(), &pi));
    for (int i = 0; i < 6000 && kv::DevGetFileAttributes(signal.c_str()) == kv::DEV_INVALID_FILE_ATTRIBUTES; ++i)
        kv::DevSleep(10);
    ASSERT_NE(kv::DevGetFileAttributes(signal.c_str()), kv::DEV_INVALID_FILE_ATTRIBUTES) << "the holder never held it";
    EXPECT_EQ(Restore(1), kv::STATE_NO_FILES);
    ASSERT_NE(kv::DiffList, nullptr);
    size_t left = 0;
    kv::ListCursor cursor = kv::ListFirst(kv::DiffList);
    kv::JournalEntry* e = nullptr;
    while (kv::ListNext(&cursor, nullptr, &e)) {
        EXPECT_EQ(e->kind, kv::OBJ_FILE);
        ++left;
    }
    EXPECT_GT(left, 0u);
    EXPECT_TRUE(kv::DevDeleteFile(signal.c_str()));
    uint32_t code = 98;
    EXPECT_EQ(kv::DevWaitForProcess(pi.process, 120000), 0u);
    EXPECT_TRUE(kv::DevGetExitCodeProcess(pi.process, &code));
    EXPECT_EQ(code, 0u);
    kv::DevCloseHandle(pi.process);
    EXPECT_EQ(ReadFile(u"\\Data\\held.txt"), Bytes("a person's own"));
    EXPECT_EQ(ReadFile(u"\\Data\\other.txt"), Bytes("one"));
    EXPECT_EQ(Restore(1), kv::STATE_DONE);
    EXPECT_EQ(ReadFile(u"\\Data\\held.txt"), Bytes("saved"));
}
#endif

// A new file another program holds open is stored by the first backup that can read it.
TEST_F(RoundTrip, ANewFileHeldOpenIsStoredOnceReadable) {
    ASSERT_TRUE(kv::DevCreateDirectory(u"\\Data"));
    WriteText(u"\\Data\\other.txt", "one");
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    WriteText(u"\\Data\\new.txt", "fresh");
    const kv::DevHandle held =
        kv::DevCreateFile(u"\\Data\\new.txt", kv::DEV_GENERIC_READ | kv::DEV_GENERIC_WRITE, 0, kv::DEV_OPEN_EXISTING, 0);
    ASSERT_NE(held, kv::DEV_INVALID_HANDLE);
    WriteText(u"\\Data\\other.txt", "two");
    EXPECT_EQ(Backup(2), kv::STATE_DONE);
    kv::DevCloseHandle(held);
    EXPECT_EQ(Backup(3), kv::STATE_DONE);
    EXPECT_EQ(Backup(4), kv::STATE_NOTHING);
    ASSERT_TRUE(kv::DevDeleteFile(u"\\Data\\new.txt"));
    EXPECT_EQ(Restore(3), kv::STATE_DONE);
    EXPECT_EQ(ReadFile(u"\\Data\\new.txt"), Bytes("fresh"));
}

// The data 1, 300 and 603 of a dword value have checksums with the same low byte, so all three
// versions share their KestOID: each session's state must still hold exactly its own version, also
// after a journal save and reload has turned the order of the entries round.
TEST_F(RoundTrip, ValueVersionsSharingAKestOIDRestoreExactly) {
    const std::u16string key = u"Software\\Probe";
    const uint32_t versions[] = {1, 300, 603};
    for (const uint32_t v : versions)
        ASSERT_EQ(kv::Crc16(Dword(v).data(), 4) & 0xFF, kv::Crc16(Dword(1).data(), 4) & 0xFF) << v;
    uint16_t session = 0;
    for (const uint32_t v : versions) {
        SetValue(kv::DEV_HKEY_CURRENT_USER, key, u"Val", kv::DEV_REG_DWORD, Dword(v));
        ASSERT_EQ(Backup(++session), kv::STATE_DONE);
    }
    SetValue(kv::DEV_HKEY_CURRENT_USER, key, u"Other", kv::DEV_REG_DWORD, Dword(7));
    ASSERT_EQ(Backup(++session), kv::STATE_DONE);

    for (const bool reloaded : {false, true}) {
        if (reloaded) {
            kv::CloseJournal(&kv::JournalList, true, false);
            ASSERT_TRUE(kv::OpenJournal());
        }
        for (const uint16_t target : {4, 2, 1, 3, 4}) {
            const int state = Restore(target);
            EXPECT_TRUE(state == kv::STATE_DONE || state == kv::STATE_NOTHING) << target << " " << reloaded;
            EXPECT_EQ(GetValue(kv::DEV_HKEY_CURRENT_USER, key, u"Val").second, Dword(versions[std::min(target, uint16_t{3}) - 1]))
                << target << " " << reloaded;
        }
    }
}

TEST_F(RoundTrip, SpaceCheckNeedsEveryByteItCounts) {
    MakeSessionOneState();
    const auto sav = ReadFile(kv::DerivedStorageNames().storageFilePath);
    const auto jrn = ReadFile(kv::DerivedStorageNames().journalPath);
    SetCardFreeBytes(0);
    OpenCurrentStorage();
    uint64_t needed = 0;
    ASSERT_EQ(Backup(1, &needed), kv::STATE_NO_SPACE);
    // The records of every object, 32 bytes an entry, the journal and the margin: more than the data.
    EXPECT_GT(needed, 150000u + 10000u);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().storageFilePath), sav);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().journalPath), jrn);

    SetCardFreeBytes(needed - 1);
    OpenCurrentStorage();
    uint64_t again = 0;
    EXPECT_EQ(Backup(1, &again), kv::STATE_NO_SPACE);
    EXPECT_EQ(again, needed);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().storageFilePath), sav);

    SetCardFreeBytes(needed);
    OpenCurrentStorage();
    EXPECT_EQ(Backup(1, &again), kv::STATE_DONE);
    EXPECT_EQ(again, needed);
    // What it wrote stays within what it counted.
    EXPECT_LE(ReadFile(kv::DerivedStorageNames().storageFilePath).size() - sav.size() +
                  ReadFile(kv::DerivedStorageNames().journalPath).size(),
              needed - 10000);
}

// A backup whose journal can't be saved reports the failure and adds no session.
TEST_F(RoundTrip, BackupWithoutItsJournalSavedFails) {
    MakeSessionOneState();
    const auto jrn = ReadFile(kv::DerivedStorageNames().journalPath);
    ASSERT_TRUE(kv::DevCreateDirectory(kv::DerivedStorageNames().tempJournalPath.c_str())); // in the save's way
    EXPECT_EQ(Backup(1), kv::STATE_NO_FILES);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().journalPath), jrn);
    ASSERT_TRUE(kv::DevRemoveDirectory(kv::DerivedStorageNames().tempJournalPath.c_str()));
    EXPECT_EQ(Backup(1), kv::STATE_DONE);
    EXPECT_NE(ReadFile(kv::DerivedStorageNames().journalPath), jrn);
}

// An object whose new version can't be stored keeps its last stored version in the session.
TEST_F(RoundTrip, FailedItemKeepsItsLastStoredVersion) {
    MakeSessionOneState();
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    WriteText(u"\\My Documents\\a.txt", "changed, but can't be stored");
    WriteText(u"\\My Documents\\c.txt", "stored fine");
    ASSERT_TRUE(kv::DevAdminSetMemory(60000, 64 << 20)); // less free memory than one granule: no file data can be stored
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    ASSERT_TRUE(kv::DevAdminSetMemory(64 << 20, 64 << 20));

    // No entry of session 2 says the files are gone.
    size_t deletions = 0;
    kv::ListCursor cursor = kv::ListFirst(kv::JournalList);
    kv::JournalEntry* e = nullptr;
    while (kv::ListNext(&cursor, nullptr, &e))
        if (e->session == 2 && (e->flags & kv::JF_DELETE) && e->kind == kv::OBJ_FILE) ++deletions;
    EXPECT_EQ(deletions, 0u);

    // So a restore to session 2 brings back their session-1 contents instead of deleting them.
    EXPECT_EQ(Restore(2), kv::STATE_DONE);
    EXPECT_EQ(ReadFile(u"\\My Documents\\a.txt"), Bytes("alpha"));
    EXPECT_EQ(ReadFile(u"\\My Documents\\c.txt"), Bytes("gamma"));
    // The next backup stores them.
    WriteText(u"\\My Documents\\a.txt", "third");
    EXPECT_EQ(Backup(3), kv::STATE_DONE);
    WriteText(u"\\My Documents\\a.txt", "fourth");
    EXPECT_EQ(Restore(3), kv::STATE_DONE);
    EXPECT_EQ(ReadFile(u"\\My Documents\\a.txt"), Bytes("third"));
}

// A read-only file is kept: its write-back fails in every pass, and the list keeps exactly its two
// actions, turned round. A folder whose attributes changed while it holds a file is set as saved.
TEST_F(RoundTrip, FailedRestoreKeepsTheUnappliedActionsTurnedRound) {
    kv::DevCreateDirectory(u"\\Folder");
    WriteText(u"\\Folder\\inside.txt", "x");
    WriteText(u"\\other.txt", "one");
    WriteText(u"\\kept.txt", "saved");
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    kv::DevSetFileAttributes(u"\\Folder", kv::DEV_FILE_ATTRIBUTE_DIRECTORY | kv::DEV_FILE_ATTRIBUTE_HIDDEN);
    WriteText(u"\\other.txt", "two");
    WriteText(u"\\kept.txt", "a person's own");
    kv::DevSetFileAttributes(u"\\kept.txt", kv::DEV_FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(Restore(1), kv::STATE_NO_FILES);
    EXPECT_EQ(ReadFile(u"\\other.txt"), Bytes("one"));
    EXPECT_EQ(ReadFile(u"\\kept.txt"), Bytes("a person's own"));
    EXPECT_EQ(kv::DevGetFileAttributes(u"\\Folder"), uint32_t{kv::DEV_FILE_ATTRIBUTE_DIRECTORY});
    ASSERT_NE(kv::DiffList, nullptr);
    std::vector<std::pair<uint16_t, bool>> left; // flags, whether stored
    kv::ListCursor cursor = kv::ListFirst(kv::DiffList);
    kv::JournalEntry* e = nullptr;
    while (kv::ListNext(&cursor, nullptr, &e)) {
        EXPECT_EQ(e->kind, kv::OBJ_FILE);
        left.emplace_back(e->flags, e->propOffset != 0);
    }
    std::sort(left.begin(), left.end());
    // The live file was to be removed (now marked to be written back), the stored one to be written
    // back (now marked to be removed).
    const std::vector<std::pair<uint16_t, bool>> expected{{kv::JF_ADD, true}, {kv::JF_DELETE, false}};
    EXPECT_EQ(left, expected);
}

// Faults in the middle of a restore's copies. A card that fills up for a moment costs a retry; one that
// stays full keeps the person's own file as it is. A power cut at the sync of a batch's copies leaves
// each file either as it was or as restored, whole: none stands under its name before its data is on
// the disk. Copies are left beside their targets only by a program that ended before they took their
// places.
TEST_F(RoundTrip, AFaultInTheCopiesLeavesEachFileAsItWasOrRestoredWhole) {
    using kv::hostshim::Call;
    using kv::hostshim::Fault;
    ASSERT_TRUE(kv::DevCreateDirectory(u"\\Data"));
    std::vector<uint8_t> saved(300000);
    for (size_t i = 0; i < saved.size(); ++i) saved[i] = static_cast<uint8_t>(i * 7 + i / 1000);
    const std::vector<std::u16string> names = {u"\\Data\\a.bin", u"\\Data\\b.bin", u"\\Data\\c.bin"};
    for (const auto& name : names) WriteFile(name, saved);
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const std::string deviceFiles = (image / "fs").string();
    const struct {
        const char* what;
        kv::hostshim::Arm arm;
        int state;
        bool aRestored; // a.bin back as saved, or else as the person left it
    } cases[] = {
        {"a full card for a moment", {Fault::Fail, Call::Write, 1, 1000, "a.bin", ""}, kv::STATE_DONE, true},
        {"a card that stays full", {Fault::Fail, Call::Write, 1, 1000, "a.bin", "", true}, kv::STATE_NO_FILES, false},
        {"a power cut at the sync", {Fault::PowerCut, Call::Flush, 1, 0, "Data", deviceFiles}, -1, false},
    };
    kv::hostshim::Install();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : names) WriteText(name, "a person's own");
        kv::hostshim::Set(c.arm);
        const int state = Restore(1);
        EXPECT_TRUE(kv::hostshim::Fired());
        const bool ended = kv::hostshim::Ended();
        kv::hostshim::Disarm();
        if (ended) {
            kv::DevDetach();
            std::string error;
            ASSERT_TRUE(kv::DevAttach(image.string(), &error)) << error;
        } else {
            EXPECT_EQ(state, c.state);
            EXPECT_EQ(ReadFile(names[0]), c.aRestored ? saved : Bytes("a person's own"));
        }
        for (const auto& name : names) {
            const std::vector<uint8_t> now = ReadFile(name);
            EXPECT_TRUE(now == saved || (now == Bytes("a person's own") && !c.aRestored)) << now.size();
        }
        kv::DevFindData fd{};
        size_t entries = 0, copies = 0;
        const kv::DevHandle find = kv::DevFindFirstFile(u"\\Data\\*", &fd);
        if (find != kv::DEV_INVALID_HANDLE) {
            do {
                ++entries;
                copies += std::u16string(fd.name).find(u".~kv") != std::u16string::npos;
            } while (kv::DevFindNextFile(find, &fd));
            kv::DevFindClose(find);
        }
        // A program that ended before its copies took their places never got to remove them.
        EXPECT_EQ(entries - copies, names.size());
        if (!ended) {
            EXPECT_EQ(copies, 0u);
        }
        if (ended) { // the program starts again, as after the power came back
            kv::DropCurrentStorageHeader();
            OpenCurrentStorage();
        }
    }
    kv::hostshim::Remove();
}

// Copies a killed restore left beside their files are removed by the next backup and never saved;
// nothing that only looks like one is touched, and each of those is saved as the person's own.
TEST_F(RoundTrip, ABackupRemovesARestoresLeftoverCopiesAndNothingElse) {
    ASSERT_TRUE(kv::DevCreateDirectory(u"\\Data"));
    WriteText(u"\\Data\\a.txt", "saved");
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const struct {
        const char16_t* name;
        bool leftover;
        uint32_t attributes = 0;
    } cases[] = {
        {u"\\Data\\a.txt.~kv", true},
        {u"\\Data\\a.txt.~kv3", true},
        {u"\\Data\\a.txt.~kv0", false},   // no copy's number
        {u"\\Data\\a.txt.~kv12", false},  // nor this
        {u"\\Data\\a.txt.~kv.doc", false},
        {u"\\Data\\b.txt.~kv", false},    // no b.txt beside it
        {u"\\Data\\.~kv", false},
        {u"\\Data\\a.txt.~kv4", false, kv::DEV_FILE_ATTRIBUTE_READONLY},
    };
    for (const auto& c : cases) {
        WriteText(c.name, "a copy's data, or a person's");
        if (c.attributes) {
            ASSERT_TRUE(kv::DevSetFileAttributes(c.name, c.attributes));
        }
    }
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        EXPECT_EQ(kv::DevGetFileAttributes(c.name) == kv::DEV_INVALID_FILE_ATTRIBUTES, c.leftover);
        if (!c.leftover) {
            kv::DevSetFileAttributes(c.name, 0);
            ASSERT_TRUE(kv::DevDeleteFile(c.name));
        }
    }
    // What was kept was saved: a restore of the session brings it back, and no copy.
    ASSERT_EQ(Restore(2), kv::STATE_DONE);
    for (const auto& c : cases) {
        EXPECT_EQ(kv::DevGetFileAttributes(c.name) == kv::DEV_INVALID_FILE_ATTRIBUTES, c.leftover);
    }
}

TEST_F(RoundTrip, EnumeratesTheDifferencesOfASession) {
    MakeSessionOneState();
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    MakeSessionTwoChanges();
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    SessionTwoDifferences();
    const size_t total = kv::CountList(kv::DiffList);
    intptr_t cursor = kv::kEnumStart;
    uintptr_t storage = 0;
    size_t items = 0;
    bool sawValue = false, sawRecord = false;
    for (;;) {
        uint32_t kind = 0, flags = 0, value = 0;
        char16_t name[64];
        uint8_t* data = nullptr;
        const int r = kv::EnumDifferences(&kind, &flags, name, 64, &value, &data, &cursor, &storage);
        if (r == kv::ENUM_END) break;
        ASSERT_EQ(r, kv::ENUM_ITEM);
        ++items;
        EXPECT_TRUE(flags == kv::JF_ADD || flags == kv::JF_DELETE);
        if (kind == kv::OBJ_REG_VALUE && std::u16string(name) == u"Software\\Test\u00FFstr") {
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(value, kv::DEV_HKEY_CURRENT_USER);
            const auto expected = Sz(flags == kv::JF_ADD ? u"world" : u"hello");
            EXPECT_EQ(0, std::memcmp(data, expected.data(), expected.size()));
            sawValue = true;
        }
        if (kind == kv::OBJ_RECORD) {
            // With a data request: the number of properties and the stored buffer.
            EXPECT_GE(value, 1u);
            EXPECT_LE(value, 3u);
            EXPECT_NE(data, nullptr);
            sawRecord = true;
        }
        if (data) kv::DevHeapFree(kv::EngineHeap(), 0, data);
    }
    EXPECT_EQ(items, total);
    EXPECT_EQ(storage, 0u);
    EXPECT_TRUE(sawValue);
    EXPECT_TRUE(sawRecord);

    // A short name buffer still gets a terminated name; a record without a data request gives its identifier.
    std::vector<uint32_t> recordOids;
    kv::ListCursor walk = kv::ListFirst(kv::DiffList);
    kv::JournalEntry* e = nullptr;
    while (kv::ListNext(&walk, nullptr, &e))
        if (e->kind == kv::OBJ_RECORD) recordOids.push_back(e->dwOID);
    cursor = kv::kEnumStart;
    for (;;) {
        uint32_t kind = 0, value = 0;
        char16_t one[1] = {u'x'};
        const int r = kv::EnumDifferences(&kind, nullptr, one, 1, &value, nullptr, &cursor, &storage);
        if (r == kv::ENUM_END) break;
        EXPECT_EQ(one[0], 0);
        if (kind == kv::OBJ_RECORD) {
            EXPECT_NE(std::find(recordOids.begin(), recordOids.end(), value), recordOids.end());
        }
    }

    // An empty list ends at once and leaves no file open.
    kv::DestroyList(&kv::DiffList);
    kv::DiffList = kv::CreateList();
    cursor = kv::kEnumStart;
    EXPECT_EQ(kv::EnumDifferences(nullptr, nullptr, nullptr, 0, nullptr, nullptr, &cursor, &storage), kv::ENUM_END);
    EXPECT_EQ(storage, 0u);
    EXPECT_EQ(kv::EnumDifferences(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &storage),
              kv::ENUM_NO_CURSOR);
}

} // namespace

#ifdef KV_HAVE_DEVICETOOL
namespace {

using kvtest::ToolDump;

struct DeviceKind {
    const char* name;
    kvtool::TemplateOptions options;
};

class ToolDeviceRoundTrip : public RoundTrip, public ::testing::WithParamInterface<DeviceKind> {};

TEST_P(ToolDeviceRoundTrip, RestoresEachSessionExactly) {
    std::string error;
    ASSERT_TRUE(kvtool::FillDevice(GetParam().options, &error)) << error;
    MakeSessionOneState();
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const auto one = ToolDump();
    MakeSessionTwoChanges();
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const auto two = ToolDump();
    ASSERT_NE(one, two);
    EXPECT_EQ(Restore(1), kv::STATE_DONE);
    EXPECT_EQ(ToolDump(), one);
    EXPECT_EQ(Restore(2), kv::STATE_DONE);
    EXPECT_EQ(ToolDump(), two);

    kv::Settings.advancedDBRestoring = 1;
    SessionTwoDifferences();
    EXPECT_EQ(Special(false), kv::STATE_DONE);
    EXPECT_EQ(ToolDump(), one);
    EXPECT_EQ(Restore(1), kv::STATE_DONE);
    SessionTwoDifferences();
    EXPECT_EQ(Special(true), kv::STATE_DONE);
    EXPECT_EQ(ToolDump(), two);
}

kvtool::TemplateOptions Options(const char* name, uint32_t files, uint32_t registryItems, uint32_t records) {
    kvtool::TemplateOptions o;
    o.templateName = name;
    o.files = files;
    o.registryItems = registryItems;
    o.records = records;
    o.seed = 7;
    return o;
}

INSTANTIATE_TEST_SUITE_P(Devices, ToolDeviceRoundTrip,
                         ::testing::Values(DeviceKind{"pocketpc", Options("pocketpc", 0, 0, 0)},
                                           DeviceKind{"generated", Options("empty", 300, 400, 150)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The scan reads and checksums the stored files on several threads: a backup after changes to a large
// device comes out byte for byte as when the walk's thread reads every file itself (two copies of one
// device, the second backup on each, at one fixed time).
TEST_F(RoundTrip, ABackupIsTheSameHoweverManyThreadsReadTheFiles) {
    namespace fs = std::filesystem;
    std::string error;
    ASSERT_TRUE(kvtool::FillDevice(Options("empty", 3000, 300, 100), &error)) << error;
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    auto close = [] {
        kv::FreeScanLists();
        kv::CloseJournal(&kv::JournalList, false, false);
        kv::DropCurrentStorageHeader();
        kv::DevDetach();
    };
    close();
    {
        const fs::path ini = image / "device.ini";
        std::ifstream in(ini);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        in.close();
        std::ofstream(ini, std::ios::trunc) << text << "\n[clock]\nmode = fixed\nfixed = 2026-11-20 10:30:00\n";
    }
    // Every 40th file of the user's gets a line, as another program would write it.
    int changed = 0, seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(image / "fs")) {
        if (e.is_regular_file() && e.path().string().find("Kestovar") == std::string::npos && ++seen % 40 == 0) {
            std::ofstream(e.path(), std::ios::app) << "changed\n";
            ++changed;
        }
    }
    ASSERT_GT(changed, 50);
    const fs::path twin = image.string() + "-twin";
    fs::copy(image, twin, fs::copy_options::recursive);
    // The device's file times are the host's: the copy keeps them (a folder's last, once it is filled).
    std::error_code timeError;
    for (const bool folders : {false, true}) {
        for (const auto& e : fs::recursive_directory_iterator(image)) {
            if (e.is_directory() == folders && !timeError)
                fs::last_write_time(twin / fs::relative(e.path(), image), e.last_write_time(), timeError);
        }
    }
    if (timeError) {
        fs::remove_all(twin, timeError);
        GTEST_SKIP() << "the host can't give the copy the device's times";
    }
    auto backup = [&](const fs::path& device, unsigned threads) {
        std::vector<std::vector<uint8_t>> out;
        std::string attachError;
        EXPECT_TRUE(kv::DevAttach(kvtest::Utf8(device), &attachError)) << attachError;
        OpenCurrentStorage();
        kv::SetScanThreads(threads);
        EXPECT_EQ(Backup(2), kv::STATE_DONE);
        kv::SetScanThreads(0);
        out.push_back(ReadFile(kv::DerivedStorageNames().journalPath));
        out.push_back(ReadFile(kv::DerivedStorageNames().storageFilePath));
        close();
        return out;
    };
    const auto one = backup(image, 1);
    const auto pool = backup(twin, 4);
    std::error_code ignored;
    fs::remove_all(twin, ignored);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_GT(one[1].size(), 100000u);
    EXPECT_TRUE(one == pool);
    ASSERT_TRUE(kv::DevAttach(kvtest::Utf8(image), &error)) << error;
    OpenCurrentStorage();
}

} // namespace
#endif
