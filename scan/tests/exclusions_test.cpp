// The exclusion rules of the scans and the filters applied to difference lists.
#include "scan/tests/scan_fixture.h"

#include "scan/exclusions.h"

namespace kvtest {
namespace {

using ExclusionTest = ScanTest;

// The storage folder is set before the table runs because part of the expected results follow from
// it: the card rows hold for a storage under a card, and "\My Documents" counts as an ordinary
// folder here.
TEST_F(ExclusionTest, FileRules) {
    UseFolder(u"\\Storage Card2\\Backup\\"); // top folder "Storage Card", the card's digit dropped
    struct Case {
        const char16_t* parent;
        const char16_t* name;
        bool excluded;
    };
    // Most rows come in pairs that differ in one part, to show which part decides. "wince.nls" is
    // left out under "\Windows" but kept under "\Temp", so its rule needs both parent and name.
    // The card names are left out without a digit and with 1 or 2, but kept with 3. An empty
    // parent is the root.
    const Case cases[] = {
        {u"\\Windows", u"wince.nls", true},
        {u"\\Temp", u"wince.nls", false},
        {u"\\Windows\\Activesync", u"SchedSync.dat", true},
        {u"\\Windows", u"SchedSync.dat", false},
        {u"\\My Documents", u"storage0.sav", true}, // the storage's own names, in every folder
        {u"", u"storage0.jrn", true},
        {u"\\Temp", u"storage0.jrn_1", true},
        {u"\\Temp", u"storage1.sav", false},
        {u"\\Temp", u"Storage Card", true},
        {u"", u"Storage Card1", true},
        {u"\\A", u"Storage Card2", true},
        {u"\\A", u"Storage Card3", false},
        {u"\\A", u"Recycled", true},
        {u"\\A", u"Kestovar.exe", true},
        {u"\\A", u"kestovar.exe", false}, // exact comparisons
        {u"\\Storage Card\\Backup", u"x.txt", true},
        {u"\\Storage Card1", u"x.txt", true},
        {u"\\Storage Card2\\deep\\er", u"x.txt", true},
        {u"\\Recycled\\sub", u"x.txt", true},
        {u"\\My Documents", u"x.txt", false},
        {u"", u"x.txt", false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(IsExcludedObject(RULES_FILE, cases[i].parent, cases[i].name) != 0, cases[i].excluded);
    }
    // The same pair is excluded by the first row under RULES_FILE, so only the rule set number can
    // make the difference.
    EXPECT_FALSE(IsExcludedObject(0, u"\\Windows", u"wince.nls")); // no such rule set
}

// With the storage in "\My Documents\Backup\", the first path component as a whole is left out,
// not just the storage's own folder: "Personal\letter.doc" beside it is excluded too.
TEST_F(ExclusionTest, StorageInMainMemoryLeavesOutItsTopFolder) {
    UseFolder(u"\\My Documents\\Backup\\");
    EXPECT_TRUE(IsExcludedObject(RULES_FILE, u"", u"My Documents"));
    EXPECT_TRUE(IsExcludedObject(RULES_FILE, u"\\My Documents\\Backup", u"storage0.sav"));
    EXPECT_TRUE(IsExcludedObject(RULES_FILE, u"\\My Documents\\Personal", u"letter.doc"));
    EXPECT_FALSE(IsExcludedObject(RULES_FILE, u"\\Windows", u"letter.doc"));
}

TEST_F(ExclusionTest, RegistryRules) {
    // A null name asks about the key itself. The rule also covers what lies below the key, as
    // "Drivers\Active\12" shows, and the ppp_peer path matches although it begins with another
    // component.
    EXPECT_TRUE(IsExcludedObject(RULES_KEY, u"Drivers\\Active", nullptr));
    EXPECT_TRUE(IsExcludedObject(RULES_KEY, u"Drivers\\Active\\12", u"Name"));
    EXPECT_TRUE(IsExcludedObject(RULES_KEY, u"X\\Comm\\Tcpip\\Hosts\\ppp_peer", nullptr));
    EXPECT_FALSE(IsExcludedObject(RULES_KEY, u"Drivers\\BuiltIn", nullptr));
    // Value rules need the exact key: "Seed" is left out in SCHANNEL but kept in its subkey "x".
    EXPECT_TRUE(IsExcludedObject(RULES_VALUE, u"Comm\\SecurityProviders\\SCHANNEL", u"Seed"));
    EXPECT_TRUE(IsExcludedObject(RULES_VALUE, u"Comm\\SecurityProviders\\SCHANNEL", u"RNG"));
    EXPECT_FALSE(IsExcludedObject(RULES_VALUE, u"Comm\\SecurityProviders\\SCHANNEL", u"Other"));
    EXPECT_FALSE(IsExcludedObject(RULES_VALUE, u"Comm\\SecurityProviders\\SCHANNEL\\x", u"Seed"));

    // This check also takes the root, so one and the same key and value can be excluded under HKCU
    // and kept under HKLM.
    EXPECT_TRUE(IsExcludedRegValue(DEV_HKEY_CURRENT_USER, u"Software\\Microsoft\\AirSync\\Connection",
                                   u"LastAutoSyncTime"));
    EXPECT_FALSE(IsExcludedRegValue(DEV_HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\AirSync\\Connection",
                                    u"LastAutoSyncTime"));
    EXPECT_TRUE(IsExcludedRegValue(DEV_HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Shell\\Rai\\:MSSHELL32", u"4"));
    // Without a value name the rule for value "4" does not apply, so the key itself stays.
    EXPECT_FALSE(IsExcludedRegValue(DEV_HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Shell\\Rai\\:MSSHELL32", nullptr));
}

TEST_F(ExclusionTest, MatchRegFilter) {
    ObjectInfo info{};
    info.kind = OBJ_REG_VALUE;
    info.attr = DEV_HKEY_CURRENT_USER;
    // A registry value is named by its key path and value name, joined by U+00FF; the filter has
    // to split the text there.
    const std::u16string name = u"Software\\Norvane\\Today\u00FFLQN";
    SetObjectInfoName(&info, name.data(), name.size());
    // On a match the result points to the value part of the name, here "LQN". MATCH_CONTAINS
    // accepts "Software\Norvane" although the value's key is one level deeper.
    const char16_t* v = MatchRegFilter(info, DEV_HKEY_CURRENT_USER, u"Software\\Norvane", u"LQN", MATCH_CONTAINS);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::u16string(v), u"LQN");
    // MATCH_EQUALS needs the whole key path, and the "\Today" part is missing here. The next call
    // gives it in full, with a null value name that accepts whatever value is there.
    EXPECT_EQ(MatchRegFilter(info, DEV_HKEY_CURRENT_USER, u"Software\\Norvane", u"LQN", MATCH_EQUALS), nullptr);
    EXPECT_NE(MatchRegFilter(info, DEV_HKEY_CURRENT_USER, u"Software\\Norvane\\Today", nullptr, MATCH_EQUALS), nullptr);
    EXPECT_EQ(MatchRegFilter(info, DEV_HKEY_LOCAL_MACHINE, u"Software\\Norvane", u"LQN", MATCH_CONTAINS), nullptr);
    EXPECT_EQ(MatchRegFilter(info, DEV_HKEY_CURRENT_USER, u"Software\\Norvane", u"Other", MATCH_CONTAINS), nullptr);
    // Only the kind changes, and even a filter without a value name now finds nothing: keys do not
    // match.
    info.kind = OBJ_REG_KEY;
    EXPECT_EQ(MatchRegFilter(info, DEV_HKEY_CURRENT_USER, u"Software\\Norvane", nullptr, MATCH_CONTAINS), nullptr);
}

// A changed "LQN" value below HKCU\Software\Norvane is no difference; a new one is.
TEST_F(ExclusionTest, RegistryValuePairsLeaveTheDifferences) {
    NewStorage();
    const std::u16string key = u"Software\\Norvane\\Today";
    SetString(DEV_HKEY_CURRENT_USER, key, u"Other", u"one");
    Backup();
    // "LQN" did not exist at the first backup, so it has only a new version and no old one to pair
    // with. That is why it is still reported.
    SetString(DEV_HKEY_CURRENT_USER, key, u"LQN", u"one");
    ASSERT_EQ(FindDifference(1), 1);
    EXPECT_EQ(Differences(), (std::vector<std::u16string>{u"+" + key + u"\u00FFLQN"}));
    // Session 2 must hold "LQN", or the next comparison would see it as new again instead of
    // changed.
    KeepSession(2);

    SetString(DEV_HKEY_CURRENT_USER, key, u"LQN", u"two");
    SetString(DEV_HKEY_CURRENT_USER, key, u"Other", u"two");
    // A changed value gives two entries, the new version with "+" and the old one with "-". Both
    // values changed, but only the pair of "Other" is left.
    ASSERT_EQ(FindDifference(2), 1);
    EXPECT_EQ(Differences(), (std::vector<std::u16string>{u"+" + key + u"\u00FFOther", u"-" + key + u"\u00FFOther"}));
}

TEST_F(ExclusionTest, DatabaseRuleAndFailedReads) {
    NewStorage();
    const uint32_t cache = DevCreateDatabase(u"\\URL Cache", 0, 0, nullptr);
    const uint32_t other = DevCreateDatabase(u"Other", 0, 0, nullptr);
    ASSERT_NE(cache, 0u);
    ASSERT_NE(other, 0u);
    ObjectList* list = CreateList();
    for (uint32_t oid : {cache, other}) {
        JournalEntry e{};
        e.dwOID = oid;
        e.kind = OBJ_DATABASE;
        e.flags = JF_ADD;
        AddEntry(list, e);
    }
    JournalEntry gone{}; // neither on the device nor stored: its read fails and it stays
    gone.dwOID = 0x7FFFFFF0;
    gone.kind = OBJ_DATABASE;
    gone.flags = JF_ADD;
    AddEntry(list, gone);
    JournalEntry toRestore{}; // not the rule's flag
    toRestore.dwOID = cache;
    toRestore.propCRC = 1;
    toRestore.kind = OBJ_DATABASE;
    toRestore.flags = JF_DELETE;
    AddEntry(list, toRestore);

    const DevHandle file = OpenStorageFileShared();
    // The filters get the open storage file because an object's description may have to be read
    // from there instead of from the device.
    ApplyDiffFilters(list, RestoreFilters, file);
    DevCloseHandle(file);
    std::vector<uint32_t> left;
    for (const JournalEntry& e : All(list)) left.push_back(e.dwOID);
    std::sort(left.begin(), left.end());
    // Four entries went in and three stay. The OID of the cache database was added twice and is
    // expected once, so just one of its two entries is removed.
    std::vector<uint32_t> expected{cache, other, 0x7FFFFFF0};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    // Exactly one failure is logged, for the entry that can be read from neither place; the other
    // three leave no such message.
    EXPECT_EQ(Count(LogText(), u"Module: RemoveDBOperationFromJournal; Message: Fail GetOIDInfo or GetInfoFromStorage"),
              1u);
    DestroyList(&list);
}

} // namespace
} // namespace kvtest
