// The storage's location: derived names, defaults, rewriting it, paths too long, empty storages.
#include "storage/storage_location.h"

#include <gtest/gtest.h>

#include "storage/tests/device_fixture.h"

namespace {

class LocationTest : public kvtest::StorageDeviceTest {
protected:
    // A fatal assertion here leaves only this helper, so the calling test would run on with the
    // value still set. The delete's own result is ignored.
    static void DeleteValue(const char16_t* name) {
        kv::DevHKey key = 0;
        ASSERT_EQ(kv::DevRegOpenKeyEx(kv::DEV_HKEY_CURRENT_USER, kv::kSettingsKey, 0, 0, &key), 0);
        kv::DevRegDeleteValue(key, name);
        kv::DevRegCloseKey(key);
    }
};

// Keeps the last text given to each box, so a test can read back what the page would show. Both
// strings start empty.
struct RecordingPage : kv::StoragePageView {
    std::u16string name, description;
    void SetNameText(const std::u16string& text) override { name = text; }
    void SetDescriptionText(const std::u16string& text) override { description = text; }
};

// The base name "backup" gets ".jrn", ".jrn_1" and ".sav", and the full paths put the storage
// folder in front. The three top folders are the first folder of that path, bare and then with 1
// and 2 appended.
TEST_F(LocationTest, DerivesAllThirteenNames) {
    ASSERT_TRUE(kv::WriteSettingString(u"StorageFile", u"backup"));
    ASSERT_TRUE(kv::DeriveStorageNames());
    const kv::StorageNames& n = kv::DerivedStorageNames();
    EXPECT_EQ(n.journalFileName, u"backup.jrn");
    EXPECT_EQ(n.tempJournalFileName, u"backup.jrn_1");
    EXPECT_EQ(n.storageFileName, u"backup.sav");
    EXPECT_EQ(n.programFileName, u"Kestovar.exe");
    EXPECT_EQ(n.journalPath, u"\\Storage Card\\Kestovar\\Storage\\backup.jrn");
    EXPECT_EQ(n.tempJournalPath, u"\\Storage Card\\Kestovar\\Storage\\backup.jrn_1");
    EXPECT_EQ(n.storageFilePath, u"\\Storage Card\\Kestovar\\Storage\\backup.sav");
    EXPECT_EQ(n.topFolders[0], u"Storage Card");
    EXPECT_EQ(n.topFolders[1], u"Storage Card1");
    EXPECT_EQ(n.topFolders[2], u"Storage Card2");
    EXPECT_EQ(n.topFolderRoots[0], u"\\Storage Card");
    EXPECT_EQ(n.topFolderRoots[1], u"\\Storage Card1");
    EXPECT_EQ(n.topFolderRoots[2], u"\\Storage Card2");
}

TEST_F(LocationTest, TopFolderIsTheFirstFolderWithOneTrailingDigitRemoved) {
    // One digit goes at most: "SD Card12" keeps its 1 and becomes "SD Card1", while names that end
    // in a letter stay as they are.
    struct Case { const char16_t* folder; const char16_t* top; };
    for (Case c : {Case{u"\\Storage Card2\\Backup\\", u"Storage Card"}, Case{u"\\SD Card12\\", u"SD Card1"},
                   Case{u"\\Storage\\", u"Storage"}, Case{u"\\X\\", u"X"}}) {
        ASSERT_TRUE(kv::WriteSettingString(u"StoragePath", c.folder));
        ASSERT_TRUE(kv::DeriveStorageNames());
        // The message narrows the first three units of the folder. Three is the whole length of
        // the shortest case, "\X\", so the range stays inside every string.
        EXPECT_EQ(kv::DerivedStorageNames().topFolders[0], c.top) << std::string(c.folder, c.folder + 3);
    }
}

TEST_F(LocationTest, WithoutStoragePathTheStorageLivesBesideTheProgram) {
    DeleteValue(u"StoragePath");
    DeleteValue(u"StorageFile");
    std::u16string path;
    EXPECT_EQ(kv::GetStoragePath(&path), 0); // no setting and no program file name
    EXPECT_EQ(path, u"");
    EXPECT_EQ(kv::DeriveStorageNames(), 0);
    // With "StorageFile" deleted the base name falls back to "storage0", and the failed call still
    // leaves the file names filled in.
    EXPECT_EQ(kv::DerivedStorageNames().journalFileName, u"storage0.jrn"); // names 1-4 are set all the same
    // Holds before any program path is set, so this name doesn't depend on SetProgramFileName.
    EXPECT_EQ(kv::DerivedStorageNames().programFileName, u"Kestovar.exe");

    // From here the default folder can be worked out: the program's own folder with "Storage\"
    // added.
    kv::SetProgramFileName(u"\\Storage Card\\Kestovar\\Kestovar.exe");
    std::u16string folder;
    // The result is the folder's length in characters, closing backslash included and terminator
    // not.
    EXPECT_EQ(kv::GetStorageFolder(&folder), 31u);
    EXPECT_EQ(folder, u"\\Storage Card\\Kestovar\\Storage\\");
    ASSERT_TRUE(kv::GetStoragePath(&path));
    EXPECT_EQ(path, u"\\Storage Card\\Kestovar\\Storage\\storage0");

    // Choosing a storage writes the base name but never creates "StoragePath". A name with a full stop
    // of its own stays whole, so that the derived journal and storage file are the pair just opened.
    RecordingPage page;
    // The folder "Other" is dropped because there is no "StoragePath" to rewrite, and only the
    // last extension is cut from the name.
    kv::SaveStorageLocation(&page, u"\\Storage Card\\Other\\my.store.jrn");
    EXPECT_EQ(page.name, u"my.store");
    EXPECT_FALSE(kv::SettingExists(u"StoragePath"));
    kv::GetStorageBaseName(&path);
    EXPECT_EQ(path, u"my.store");
    // The derived names don't follow the setting by themselves in this test; they are worked out
    // again before they are compared.
    ASSERT_TRUE(kv::DeriveStorageNames());
    EXPECT_EQ(kv::DerivedStorageNames().journalPath, u"\\Storage Card\\Kestovar\\Storage\\my.store.jrn");
    EXPECT_EQ(kv::DerivedStorageNames().storageFilePath, u"\\Storage Card\\Kestovar\\Storage\\my.store.sav");
}

// Here "StoragePath" exists, so the path is split between the two settings: the folder with its
// closing backslash, and the name without ".jrn". A null page is accepted, and the settings are
// written all the same.
TEST_F(LocationTest, SaveStorageLocationRewritesAnExistingFolder) {
    kv::SaveStorageLocation(nullptr, u"\\Card\\Kept\\arch.jrn");
    std::u16string value;
    ASSERT_TRUE(kv::ReadSettingString(u"StoragePath", &value));
    EXPECT_EQ(value, u"\\Card\\Kept\\");
    ASSERT_TRUE(kv::ReadSettingString(u"StorageFile", &value));
    EXPECT_EQ(value, u"arch");
}

TEST_F(LocationTest, RefusesALocationWhosePathsWouldNotFit) {
    const std::u16string folder = u"\\Storage Card\\Kestovar\\Storage\\"; // 31 characters
    // The longest suffix, ".jrn_1", has 6 characters. 31 + 222 + 6 = 259, which just leaves room
    // for the terminator in a 260-unit path.
    ASSERT_TRUE(kv::WriteSettingString(u"StorageFile", std::u16string(259 - 31 - 6, u'b')));
    std::u16string path;
    EXPECT_TRUE(kv::GetStoragePath(&path));
    // One character more gives 31 + 223 + 6 = 260. The base path alone would still fit at 254, but
    // it is refused because the temporary journal's path would not, and the output is left empty.
    ASSERT_TRUE(kv::WriteSettingString(u"StorageFile", std::u16string(259 - 31 - 5, u'b')));
    EXPECT_FALSE(kv::GetStoragePath(&path));
    EXPECT_EQ(path, u"");
    EXPECT_FALSE(kv::DeriveStorageNames());
}

TEST_F(LocationTest, CreateEmptyStorageKeepsAnExistingJournal) {
    const kv::StorageNames& n = kv::DerivedStorageNames();
    // The fill bytes only make the old contents recognisable: the journal must come back
    // unchanged, while the 5000-byte storage file must be replaced.
    ASSERT_TRUE(WriteDeviceFile(n.journalPath, std::vector<uint8_t>(64, 0x5A)));
    ASSERT_TRUE(WriteDeviceFile(n.storageFilePath, std::vector<uint8_t>(5000, 0x11)));
    ASSERT_TRUE(kv::CreateEmptyStorage());
    EXPECT_EQ(ReadDeviceFile(n.journalPath), std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(ReadDeviceFile(n.storageFilePath).size(), 236u); // made anew, without description

    // With the journal gone, the same call makes an empty one.
    ASSERT_TRUE(kv::DevDeleteFile(n.journalPath.c_str()));
    ASSERT_TRUE(kv::CreateEmptyStorage());
    EXPECT_TRUE(Exists(n.journalPath));
    EXPECT_EQ(ReadDeviceFile(n.journalPath).size(), 0u);

    // A storage file another program holds open: nothing is deleted, the storage stays whole.
    const kv::DevHandle held =
        kv::DevCreateFile(n.storageFilePath.c_str(), kv::DEV_GENERIC_READ, 0, kv::DEV_OPEN_EXISTING, 0);
    // The share mode of 0 keeps others out while this handle is open, so the delete below must
    // fail. That the journal survives too shows that a refusal doesn't leave half a storage.
    ASSERT_NE(held, kv::DEV_INVALID_HANDLE);
    EXPECT_EQ(kv::DeleteStorage(), 0);
    // The handle has to be closed before the second DeleteStorage, which could not succeed
    // otherwise.
    kv::DevCloseHandle(held);
    EXPECT_TRUE(Exists(n.journalPath));
    EXPECT_TRUE(Exists(n.storageFilePath));

    EXPECT_EQ(kv::DeleteStorage(), 1);
    EXPECT_FALSE(Exists(n.journalPath));
    EXPECT_FALSE(Exists(n.storageFilePath));
    EXPECT_EQ(kv::DeleteStorage(), 0); // nothing left to delete
}

// The default folder beside a freshly installed program isn't there yet.
TEST_F(LocationTest, CreateEmptyStorageMakesAMissingFolder) {
    // Two levels are missing, "New" and "Deeper", so creating just the last folder would not be
    // enough.
    ASSERT_TRUE(kv::WriteSettingString(u"StoragePath", u"\\Storage Card\\New\\Deeper\\"));
    ASSERT_TRUE(kv::DeriveStorageNames());
    ASSERT_TRUE(kv::CreateEmptyStorage());
    EXPECT_TRUE(Exists(u"\\Storage Card\\New\\Deeper\\storage0.jrn"));
    EXPECT_EQ(ReadDeviceFile(u"\\Storage Card\\New\\Deeper\\storage0.sav").size(), 236u);
    EXPECT_FALSE(kv::StorageCardMissing());
}

// With the card out, its folder is never made in the object store, where a storage would hide under
// the card once it is back.
TEST_F(LocationTest, CardTakenOutIsToldAndNoStorageIsMadeInItsPlace) {
    ASSERT_TRUE(kv::DevAdminSetCardInserted("Storage Card", false));
    EXPECT_TRUE(kv::StorageCardMissing());
    // The names derived while the card was in still point to it, so it is the missing card that
    // makes this fail.
    EXPECT_FALSE(kv::CreateEmptyStorage());
    EXPECT_FALSE(Exists(u"\\Storage Card"));
    ASSERT_TRUE(kv::DevAdminSetCardInserted("Storage Card", true));
    // The answer follows the card's present state; nothing is derived again after it is put back.
    EXPECT_FALSE(kv::StorageCardMissing());

    // A storage in the object store has no card to miss.
    UseFolder(u"\\Backups\\");
    EXPECT_FALSE(kv::StorageCardMissing());
}

// The name box shows the "StorageFile" setting as just written, with no call to DeriveStorageNames
// in between. The description box depends on the current header and gets a single space when there
// is none.
TEST_F(LocationTest, StoragePageBoxes) {
    RecordingPage page;
    ASSERT_TRUE(kv::WriteSettingString(u"StorageFile", u"shown"));
    kv::ShowStorageName(&page);
    EXPECT_EQ(page.name, u"shown");
    kv::ShowStorageDescription(&page);
    EXPECT_EQ(page.description, u" "); // no header
    auto header = std::make_unique<kv::StorageHeader>();
    // The length is in bytes and leaves out the terminator: 4 characters of 2 bytes each make 8.
    header->descriptionLength = 8;
    // Five units are copied, so the terminator goes along with the four letters.
    std::char_traits<char16_t>::copy(header->description, u"abcd", 5);
    // Ownership passes on here and leaves the local pointer null, so the fields have to be filled
    // in first.
    kv::SetCurrentStorageHeader(std::move(header));
    kv::ShowStorageDescription(&page);
    EXPECT_EQ(page.description, u"abcd");
}

} // namespace
