// What each device scan records and what it leaves out.
#include "scan/tests/scan_fixture.h"

#include "platform/tests/notification_race.h"

#include <map>
#include <random>

#include "model/crc16.h"
#include "scan/exclusions.h"
#include "scan/scans.h"
#include "storage/settings.h"

namespace kvtest {
namespace {

using ScansTest = ScanTest;

// The scan's entries by object name.
std::map<std::u16string, JournalEntry> ByName(ObjectList* list) {
    std::map<std::u16string, JournalEntry> out;
    // Entries that share a name leave the one met last, so a test that relies on this map needs
    // distinct names.
    for (const JournalEntry& e : ScanTest::All(list)) out[ScanTest::NameOf(e)] = e;
    return out;
}

uint16_t CrcOfText(const std::string& text) { return Crc16(text.data(), text.size()); }

// Sets ordinary files beside ones the scan has to leave out: files with a ROM attribute, the
// storage file, the recycle folder, the card and a file that can't be opened. The exact list of
// names then shows both sides, as a missing or an extra entry fails it.
TEST_F(ScansTest, FileScanRecordsFilesAndDirectoriesAndSkipsWhatItMust) {
    for (const char16_t* dir : {u"\\Docs", u"\\Docs\\.hidden", u"\\Docs\\Sub", u"\\Temp", u"\\Recycled"})
        ASSERT_TRUE(DevCreateDirectory(dir));
    ASSERT_TRUE(WriteFile(u"\\root.txt", "at the root"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\a.txt", "alpha"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\empty.txt", ""));
    ASSERT_TRUE(WriteFile(u"\\Docs\\.profile", "dot"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\.hidden\\inner.txt", "inner"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\Sub\\b.txt", "beta"));
    ASSERT_TRUE(WriteFile(u"\\Windows\\rom.dll", "rom"));
    ASSERT_TRUE(WriteFile(u"\\Windows\\module.exe", "module"));
    ASSERT_TRUE(DevAdminSetFileAttributes(u"\\Windows\\rom.dll", DEV_FILE_ATTRIBUTE_INROM));
    ASSERT_TRUE(DevAdminSetFileAttributes(u"\\Windows\\module.exe", DEV_FILE_ATTRIBUTE_ROMMODULE));
    // The same name is placed in two folders: the one in \Windows is left out and the one in \Temp
    // is recorded, so the exclusion goes by path and not by name alone.
    ASSERT_TRUE(WriteFile(u"\\Windows\\wince.nls", "nls"));
    ASSERT_TRUE(WriteFile(u"\\Temp\\wince.nls", "nls elsewhere"));
    ASSERT_TRUE(WriteFile(u"\\Temp\\storage0.sav", "looks like the storage"));
    ASSERT_TRUE(WriteFile(u"\\Recycled\\old.txt", "bin"));
    ASSERT_TRUE(WriteFile(u"\\Storage Card\\on-card.txt", "card"));
    ASSERT_TRUE(WriteFile(u"\\Docs\\locked.txt", "locked"));
    // Share mode 0 refuses other opens while this handle lives, so the scan can't read the file
    // and records no entry for it. The handle has to stay open until ScanFiles returns.
    const DevHandle locked = DevCreateFile(u"\\Docs\\locked.txt", DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0);
    ASSERT_NE(locked, DEV_INVALID_HANDLE);

    ObjectList* list = CreateList();
    ScanFiles(list);
    DevCloseHandle(locked);
    const auto found = ByName(list);
    std::vector<std::u16string> names;
    for (const auto& [name, e] : found) names.push_back(name);
    // The names come from a map and are sorted by character code, not in scan order; that is why
    // \root.txt stands after \Windows. The \Windows folder is listed although the files put into
    // it are not.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"\\Docs", u"\\Docs\\.hidden", u"\\Docs\\.hidden\\inner.txt",
                                                  u"\\Docs\\.profile", u"\\Docs\\Sub", u"\\Docs\\Sub\\b.txt",
                                                  u"\\Docs\\a.txt", u"\\Docs\\empty.txt", u"\\Temp",
                                                  u"\\Temp\\wince.nls", u"\\Windows", u"\\root.txt"}));

    const JournalEntry& a = found.at(u"\\Docs\\a.txt");
    EXPECT_EQ(a.kind, OBJ_FILE);
    EXPECT_EQ(a.flags, JF_SCANNED);
    // File entries carry session 0xFFFF, unlike registry and database entries, which the scans
    // give 0.
    EXPECT_EQ(a.session, 0xFFFF);
    EXPECT_EQ(a.KestOID, 0u);
    EXPECT_EQ(a.dwOID, OidOf(u"\\Docs\\a.txt"));
    EXPECT_EQ(a.dataCRC, CrcOfText("alpha"));
    ObjectInfo info;
    ASSERT_TRUE(GetOIDInfo(0, a.dwOID, &info));
    // The description checksum of the scan has to equal the one computed from GetOIDInfo, or an
    // unchanged object would look changed when the two are compared.
    EXPECT_EQ(a.propCRC, ObjectInfoCrc(info));
    // An empty file has 0xFFFF and a directory 0, so the two differ in their data checksum as
    // well.
    EXPECT_EQ(found.at(u"\\Docs\\empty.txt").dataCRC, 0xFFFF);
    EXPECT_EQ(found.at(u"\\Docs").dataCRC, 0);
    EXPECT_EQ(found.at(u"\\root.txt").dataCRC, CrcOfText("at the root"));
    DestroyList(&list);
}

TEST_F(ScansTest, WalkIsDepthFirstAndPathsStayWithinTheLimit) {
    ASSERT_TRUE(DevCreateDirectory(u"\\A"));
    ASSERT_TRUE(DevCreateDirectory(u"\\A\\B"));
    ASSERT_TRUE(WriteFile(u"\\A\\B\\c.txt", "c"));
    // A folder whose search pattern would pass 260 characters is listed but not entered.
    std::u16string deep = u"\\D";
    ASSERT_TRUE(DevCreateDirectory(deep.c_str()));
    // The path grows to 2 + 1 + 253 = 256 characters, and that of the file inside it to 258.
    deep += u"\\" + std::u16string(253, u'x');
    ASSERT_TRUE(DevCreateDirectory(deep.c_str())) << DevGetLastError();
    ASSERT_TRUE(WriteFile(deep + u"\\f", "f"));

    // Static, so that the callback can use it without a capture. It outlives the test body, hence
    // the clear before use.
    static std::vector<std::u16string> seen;
    seen.clear();
    DevFindData start{};
    // The walk starts from a made-up directory entry with an empty parent path; items at the root
    // are then reported as \A and \D.
    start.attributes = DEV_FILE_ATTRIBUTE_DIRECTORY;
    WalkFiles(nullptr, 0, u"", start, [](ObjectList*, const char16_t* parent, const DevFindData& fd) {
        seen.push_back(std::u16string(parent) + u"\\" + fd.name);
        return 1;
    });
    // Gives the position of a name, or the size of the list when it was not visited. Comparing
    // with the size therefore tests presence, and comparing two positions tests order.
    const auto at = [&](const std::u16string& name) {
        return std::find(seen.begin(), seen.end(), name) - seen.begin();
    };
    ASSERT_LT(at(u"\\A\\B\\c.txt"), static_cast<ptrdiff_t>(seen.size()));
    EXPECT_LT(at(u"\\A"), at(u"\\A\\B"));
    EXPECT_LT(at(u"\\A\\B"), at(u"\\A\\B\\c.txt"));
    EXPECT_LT(at(deep), static_cast<ptrdiff_t>(seen.size()));
    // The position equals the size: the file in the long folder was not reported, while the folder
    // itself was.
    EXPECT_EQ(at(deep + u"\\f"), static_cast<ptrdiff_t>(seen.size()));
}

// One call of the registry callback. The value is left empty when the callback got a null value
// name, as for a key.
struct RegVisit {
    int isKey;
    std::u16string path;
    std::u16string value;
};
// Global so that the callback, which captures nothing, can fill it; it has to be cleared before a
// walk.
std::vector<RegVisit> g_visits;

TEST_F(ScansTest, RegistryWalkOrderAndRootEntries) {
    SetDword(DEV_HKEY_USERS, u"K", u"v", 1);
    SetDword(DEV_HKEY_USERS, u"K\\S", u"w", 2);
    g_visits.clear();
    WalkRegistry(nullptr, DEV_HKEY_USERS, u"",
                 [](ObjectList*, int isKey, uint32_t, const char16_t* path, uint32_t, uint32_t, uint64_t,
                    const char16_t* value, const uint8_t*) {
                     g_visits.push_back({isKey, path, value ? value : u""});
                     return 1;
                 });
    // Three keys, counting the root, and two values. Keys are reported before their contents, and
    // a subkey is finished before the values of its parent.
    ASSERT_EQ(g_visits.size(), 5u);
    EXPECT_EQ(g_visits[0].path, u""); // the root key itself
    EXPECT_EQ(g_visits[1].path, u"K");
    EXPECT_EQ(g_visits[2].path, u"K\\S");
    EXPECT_EQ(g_visits[3].value, u"w"); // the subkey's values before its parent's
    EXPECT_EQ(g_visits[4].value, u"v");
    EXPECT_EQ(g_visits[4].path, u"K");

    // The identifiers expected below are those of attempt 0, so items registered earlier must not
    // take part.
    ClearRegItems();
    ObjectList* list = CreateList();
    WalkRegistry(list, DEV_HKEY_USERS, u"", OnRegistryItem);
    const auto found = ByName(list);
    ASSERT_EQ(found.count(u""), 1u);
    const JournalEntry& root = found.at(u"");
    EXPECT_EQ(root.kind, OBJ_REG_KEY);
    EXPECT_EQ(root.dataCRC, 0xFFFF);
    // The identity text is the root's handle in hex followed directly by the path, here empty. A
    // key has no data, so null and 0 are passed.
    EXPECT_EQ(root.KestOID, MakeKestOID(u"80000003", nullptr, 0, 0));
    const JournalEntry& w = found.at(u"K\\S\u00FFw");
    // The bytes of the DWORD 2 as stored, lowest first; the data checksum and the identifier are
    // both computed over them.
    const uint8_t two[4] = {2, 0, 0, 0};
    EXPECT_EQ(w.kind, OBJ_REG_VALUE);
    EXPECT_EQ(w.dataCRC, Crc16(two, 4));
    // The character 0xFF separates the key's path from the value name, which keeps a value w of
    // K\S apart from a subkey path.
    EXPECT_EQ(w.KestOID, MakeKestOID(u"80000003K\\S\u00FFw", two, 4, 0));
    EXPECT_EQ(w.session, 0);
    EXPECT_EQ(w.flags, JF_SCANNED);
    DestroyList(&list);
}

// A value written longer between the key's size query and its reading is still scanned: left out,
// the backup would record it as gone.
TEST_F(ScansTest, AValueThatGrewDuringTheWalkIsScanned) {
    // Blob is written between two neighbours, so a walk that stopped at the grown value would show
    // by one of them missing.
    SetDword(DEV_HKEY_CURRENT_USER, u"Software\\Grows", u"Before", 1);
    SetDword(DEV_HKEY_CURRENT_USER, u"Software\\Grows", u"Blob", 2);
    SetDword(DEV_HKEY_CURRENT_USER, u"Software\\Grows", u"After", 3);
    ClearRegItems();
    ObjectList* list = CreateList();
    // Set up before the walk, as the change takes place inside it, at the next enumeration of this
    // key.
    kvtest::GrowValueBeforeNextEnum(DEV_HKEY_CURRENT_USER, u"Software\\Grows", u"Blob");
    WalkRegistry(list, DEV_HKEY_CURRENT_USER, u"Software\\Grows", OnRegistryItem);
    const auto found = ByName(list);
    for (const char16_t* name : {u"Software\\Grows\u00FFBefore", u"Software\\Grows\u00FFBlob", u"Software\\Grows\u00FFAfter"})
        EXPECT_EQ(found.count(name), 1u) << std::string(name, name + std::char_traits<char16_t>::length(name));
    const std::vector<uint8_t> longer(4096, 0x5A);
    // The checksum has to cover all 4096 new bytes; the four bytes of the old DWORD or a cut-off
    // read would give another entry.
    EXPECT_EQ(found.at(u"Software\\Grows\u00FFBlob").dataCRC, Crc16(longer.data(), longer.size()));
    DestroyList(&list);
}

// Likewise a subkey whose name came longer meanwhile: it and the subkeys after it are still walked.
TEST_F(ScansTest, ASubkeyNamedLongerDuringTheWalkIsScannedWithTheOnesAfterIt) {
    for (const char16_t* sub : {u"Software\\Keys\\A", u"Software\\Keys\\B", u"Software\\Keys\\C"})
        SetDword(DEV_HKEY_CURRENT_USER, sub, u"v", 1);
    ClearRegItems();
    ObjectList* list = CreateList();
    // Renames A during the walk; B and C are there to show whether the enumeration goes on after
    // it.
    kvtest::LengthenKeyBeforeNextEnum(DEV_HKEY_CURRENT_USER, u"Software\\Keys", u"A");
    WalkRegistry(list, DEV_HKEY_CURRENT_USER, u"Software\\Keys", OnRegistryItem);
    const auto found = ByName(list);
    // The new name is 41 characters long: A and forty times x.
    const std::u16string longer = u"Software\\Keys\\A" + std::u16string(40, u'x');
    EXPECT_EQ(found.count(longer), 1u);
    for (const char16_t* value : {u"Software\\Keys\\B\u00FFv", u"Software\\Keys\\C\u00FFv"})
        EXPECT_EQ(found.count(value), 1u) << std::string(value, value + std::char_traits<char16_t>::length(value));
    DestroyList(&list);
}

TEST_F(ScansTest, RegistryExclusionsByRoot) {
    // The same paths are written under both roots, so each exclusion is tested where it applies
    // and where it does not.
    for (DevHKey root : {DEV_HKEY_LOCAL_MACHINE, DEV_HKEY_CURRENT_USER}) {
        SetDword(root, u"Drivers\\Active\\01", u"Hnd", 1);
        SetDword(root, u"Comm\\SecurityProviders\\SCHANNEL", u"Seed", 1);
        SetDword(root, u"Comm\\SecurityProviders\\SCHANNEL", u"Keep", 1);
    }
    SetDword(DEV_HKEY_CURRENT_USER, u"Software\\Microsoft\\AirSync\\Connection", u"LastAutoSyncTime", 1);
    // The suspended automatic starts are the running operation's own, its settings beside them are not.
    SetDword(DEV_HKEY_CURRENT_USER, kSettingsKey, kSuspendedAutoRun, 1);
    SetDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"onTime", 0);
    ClearRegItems();
    ObjectList* hklm = CreateList();
    ObjectList* hkcu = CreateList();
    WalkRegistry(hklm, DEV_HKEY_LOCAL_MACHINE, u"", OnRegistryItem);
    WalkRegistry(hkcu, DEV_HKEY_CURRENT_USER, u"", OnRegistryItem);
    const auto m = ByName(hklm);
    const auto u = ByName(hkcu);
    EXPECT_EQ(m.count(u"Drivers"), 1u);
    // The Active key goes together with all below it, while its parent Drivers stays.
    EXPECT_EQ(m.count(u"Drivers\\Active"), 0u);
    EXPECT_EQ(m.count(u"Drivers\\Active\\01\u00FFHnd"), 0u);
    // Here a single value is excluded: Keep in the same key is still recorded.
    EXPECT_EQ(m.count(u"Comm\\SecurityProviders\\SCHANNEL\u00FFSeed"), 0u);
    EXPECT_EQ(m.count(u"Comm\\SecurityProviders\\SCHANNEL\u00FFKeep"), 1u);
    // Under the current user these paths are ordinary data and have to be scanned.
    EXPECT_EQ(u.count(u"Drivers\\Active\\01\u00FFHnd"), 1u);
    EXPECT_EQ(u.count(u"Comm\\SecurityProviders\\SCHANNEL\u00FFSeed"), 1u);
    // The key itself is recorded although its LastAutoSyncTime value is not.
    EXPECT_EQ(u.count(u"Software\\Microsoft\\AirSync\\Connection"), 1u);
    EXPECT_EQ(u.count(u"Software\\Microsoft\\AirSync\\Connection\u00FFLastAutoSyncTime"), 0u);
    EXPECT_EQ(u.count(u"Software\\Norvane2\\Kestovar\u00FFSuspendedAutoRun"), 0u);
    EXPECT_EQ(u.count(u"Software\\Norvane2\\Kestovar\u00FFonTime"), 1u);
    DestroyList(&hklm);
    DestroyList(&hkcu);
}

// Two values whose identity texts share a CRC-16 and whose data is the same get identifiers that differ
// only in the attempt byte, and the second one is logged.
TEST_F(ScansTest, RegistryIdentifierCollisionsAreResolvedAndLogged) {
    std::map<uint16_t, std::u16string> byCrc;
    std::u16string first, second;
    std::mt19937 rng(7);
    // Draws names until two give the same 16-bit checksum. There are 65536 possible values, so a
    // repeat has to come, and usually does after a few hundred names. The engine and its seed are
    // fixed, so the same pair is found on each run.
    while (second.empty()) {
        std::u16string name = u"v";
        for (int k = 0; k < 8; ++k) name += static_cast<char16_t>(u'a' + rng() % 26);
        // Without data and with attempt 0, the low 16 bits depend on the identity text alone. The
        // text has to be built just as the walk builds it, or the pair found here would not
        // collide there.
        const uint16_t crc = static_cast<uint16_t>(MakeKestOID((u"80000003C\u00FF" + name).c_str(), nullptr, 0, 0));
        if (auto it = byCrc.find(crc); it != byCrc.end()) {
            first = it->second;
            second = name;
        } else {
            byCrc[crc] = name;
        }
    }
    SetDword(DEV_HKEY_USERS, u"C", first.c_str(), 9);
    // Both values hold 9, so that their data adds the same to both identifiers and the low 24 bits
    // agree completely.
    SetDword(DEV_HKEY_USERS, u"C", second.c_str(), 9);
    ClearRegItems();
    ObjectList* list = CreateList();
    WalkRegistry(list, DEV_HKEY_USERS, u"", OnRegistryItem);
    const auto found = ByName(list);
    const uint32_t a = found.at(u"C\u00FF" + first).KestOID;
    const uint32_t b = found.at(u"C\u00FF" + second).KestOID;
    EXPECT_EQ(a & 0xFFFFFF, b & 0xFFFFFF);
    // A sum of 1 means that one has attempt 0 and the other attempt 1, whichever of them the walk
    // met first.
    EXPECT_EQ((a >> 24) + (b >> 24), 1u); // attempts 0 and 1
    const std::u16string log = LogText();
    EXPECT_EQ(Count(log, u"Module: OID generation"), 1u);
    EXPECT_EQ(log.substr(0, 4), u"I - ");
    char hex[9];
    // With equal low bits the smaller identifier is the one of attempt 0, so the expected log text
    // ends in the identifier of the item that came first.
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(std::min(a, b)));
    // A nonzero top byte in a means that the first name was met second and had to move on to
    // attempt 1.
    const std::u16string later = (a >> 24) ? first : second;
    const std::u16string earlier = (a >> 24) ? second : first;
    // The entry names the later item by its full identity text, then the earlier one as path!value
    // without the root, then the identifier in eight hex digits.
    EXPECT_NE(log.find(u"80000003C\u00FF" + later + u"\r\nC!" + earlier + u"\r\n" +
                       std::u16string(hex, hex + 8)),
              std::u16string::npos)
        << std::string(log.begin(), log.end());
    DestroyList(&list);
}

TEST_F(ScansTest, DatabaseScan) {
    const uint32_t db = DevCreateDatabase(u"Tasks Database", 5, 0, nullptr);
    const uint32_t bin = DevCreateDatabase(u"\\RecycleInfo", 0, 0, nullptr);
    ASSERT_NE(db, 0u);
    ASSERT_NE(bin, 0u);
    DevPropVal flag{};
    // The upper half of a propid is the property's number and the lower half its type: here number
    // 3, a boolean.
    flag.propid = static_cast<uint32_t>(3) << 16 | DEV_CEVT_BOOL;
    flag.val.boolVal = 0;
    const uint32_t r1 = WriteRecord(db, 0, {LongProp(1, 10), flag});
    const uint32_t r2 = WriteRecord(db, 0, {LongProp(1, 20)});
    ASSERT_NE(WriteRecord(bin, 0, {LongProp(1, 30)}), 0u);
    ASSERT_NE(r1, 0u);

    ObjectList* list = CreateList();
    WalkDatabases(list, OnDatabaseItem);
    // Keyed by object identifier, as that is what WriteRecord and DevCreateDatabase return.
    std::map<uint32_t, JournalEntry> byOid;
    for (const JournalEntry& e : All(list)) byOid[e.dwOID] = e;
    ASSERT_EQ(byOid.size(), 3u); // the recycle bin's database and records are left out
    EXPECT_EQ(byOid[db].kind, OBJ_DATABASE);
    // For a database this field is a count and not a checksum: the two records written above.
    EXPECT_EQ(byOid[db].dataCRC, 2); // its number of records
    EXPECT_EQ(byOid[r1].kind, OBJ_RECORD);
    EXPECT_EQ(byOid[r1].session, 0);
    ObjectInfo info;
    ASSERT_TRUE(GetOIDInfo(0, r1, &info));
    EXPECT_EQ(byOid[r1].propCRC, ObjectInfoCrc(info)); // the scan's record matches GetOIDInfo's
    EXPECT_NE(byOid[r1].dataCRC, byOid[r2].dataCRC);
    const JournalEntry before = byOid[r1];
    // Kept from the first scan, to show that a further record leaves the database's description
    // checksum as it was.
    const uint16_t dbProp = byOid[db].propCRC;

    // A boolean change alone is not seen; a third record changes the count but not the description.
    flag.val.boolVal = 1;
    // Passing the identifier of an existing record updates it in place, so the same identifier
    // comes back.
    ASSERT_EQ(WriteRecord(db, r1, {flag}), r1);
    ASSERT_NE(WriteRecord(db, 0, {LongProp(1, 40)}), 0u);
    // The list and the map are both emptied, so that what is read below can come from the second
    // scan alone.
    ClearList(list);
    WalkDatabases(list, OnDatabaseItem);
    byOid.clear();
    for (const JournalEntry& e : All(list)) byOid[e.dwOID] = e;
    EXPECT_EQ(byOid[r1].dataCRC, before.dataCRC);
    EXPECT_EQ(byOid[db].dataCRC, 3);
    EXPECT_EQ(byOid[db].propCRC, dbProp);
    DestroyList(&list);
}

// Pins the byte layout that record checksums are computed over. A changed layout would give
// unchanged records other checksums than those kept from earlier scans. Each property is its
// propid and flags, six bytes with the lowest first, followed by the value when its type has one
// in the layout.
TEST_F(ScansTest, SerializedRecordLayout) {
    char16_t text[] = u"Hi";
    uint8_t blob[] = {0xAA, 0xBB, 0xCC};
    DevPropVal props[6] = {};
    props[0].propid = 0x00010002; // I2
    props[0].flags = 0x0102;
    props[0].val.uiVal = 0x1234;
    props[1].propid = 0x00020013; // UI4
    props[1].val.ulVal = 0xA1B2C3D4;
    props[2].propid = 0x00030040; // FILETIME
    props[2].val.filetime = 0x0102030405060708ull;
    props[3].propid = 0x0004001F; // string
    props[3].val.lpwstr = text;
    props[4].propid = 0x00050041; // blob
    props[4].val.blob = {3, blob};
    props[5].propid = 0x00060005; // double: nothing but its header
    props[5].val.dblVal = 1.5;
    // The first row reads 02 00 01 00 for the propid, 02 01 for the flags and 34 12 for the value.
    // The string has no terminator and the blob no length. The rows add up to 8 + 10 + 14 + 10 + 9
    // + 6 = 57 bytes.
    const std::vector<uint8_t> expected = {
        0x02, 0x00, 0x01, 0x00, 0x02, 0x01, 0x34, 0x12,
        0x13, 0x00, 0x02, 0x00, 0x00, 0x00, 0xD4, 0xC3, 0xB2, 0xA1,
        0x40, 0x00, 0x03, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
        0x1F, 0x00, 0x04, 0x00, 0x00, 0x00, 'H', 0, 'i', 0,
        0x41, 0x00, 0x05, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC,
        0x05, 0x00, 0x06, 0x00, 0x00, 0x00,
    };
    uint8_t out[128];
    ASSERT_EQ(SerializeRecord(props, 6, out, sizeof out), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(out, out + expected.size()), expected);
    // Never past the buffer it is given.
    EXPECT_LE(SerializeRecord(props, 6, out, 20), 20u);
    // A record without properties gives 0, not a checksum over no bytes.
    EXPECT_EQ(RecordDataCrc(props, 0, 64), 0);
    EXPECT_EQ(RecordDataCrc(props, 6, 128), Crc16(expected.data(), expected.size()));
}

TEST_F(ScansTest, OpenDatabaseCache) {
    const uint32_t db = DevCreateDatabase(u"Cached", 0, 0, nullptr);
    ASSERT_NE(db, 0u);
    // Empties the cache first, since the slots are shared by the whole process and the counts
    // below need them free.
    ResetDbCache();
    uint32_t oid = 0;
    // Opened by name with an identifier of 0, the call fills in the identifier; the next open goes
    // by that identifier alone and has to return the same handle.
    const DevHandle h = OpenDbCached(&oid, u"Cached", 0, 0);
    ASSERT_NE(h, DEV_INVALID_HANDLE);
    EXPECT_EQ(oid, db);
    uint32_t again = db;
    EXPECT_EQ(OpenDbCached(&again, nullptr, 0, 0), h);
    CloseDbCached(h); // a cached handle stays open
    const DevPropVal prop = LongProp(1, 1);
    // Writing through the handle shows that CloseDbCached left it open.
    EXPECT_NE(DevWriteRecordProps(h, 0, 1, &prop), 0u);
    // Gives 1 for a database found in the cache and closed, and 0 once it is no longer there. It
    // also frees the slot before the cache is filled below.
    EXPECT_EQ(CloseDbByName(u"Cached"), 1);
    EXPECT_EQ(CloseDbByName(u"Cached"), 0);

    // With every slot taken the handle still works and is closed by CloseDbCached.
    std::vector<uint32_t> dbs;
    // One database more than the cache has slots. The names run from dbAa to dbBy: for 50, 50 / 26
    // = 1 gives B and 50 % 26 = 24 gives y.
    for (int i = 0; i < 51; ++i) {
        const std::u16string name = u"db" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        dbs.push_back(DevCreateDatabase(name.c_str(), 0, 0, nullptr));
        ASSERT_NE(dbs.back(), 0u);
    }
    // Takes all 50 slots. These handles are not closed here, so the next open finds no free one.
    for (int i = 0; i < 50; ++i) {
        uint32_t o = dbs[i];
        ASSERT_NE(OpenDbCached(&o, nullptr, 0, 0), DEV_INVALID_HANDLE);
    }
    uint32_t last = dbs[50];
    const DevHandle extra = OpenDbCached(&last, nullptr, 0, 0);
    ASSERT_NE(extra, DEV_INVALID_HANDLE);
    EXPECT_NE(WriteRecord(dbs[50], 0, {LongProp(1, 1)}), 0u);
    CloseDbCached(extra);
    // Closing the handle again has to fail, which proves that CloseDbCached really closed this one
    // instead of keeping it.
    EXPECT_FALSE(DevCloseHandle(extra)); // already closed
    // Releases the 50 handles still held by the cache, so that they don't reach into the next
    // test.
    CloseAllDbCached();
}

} // namespace
} // namespace kvtest
