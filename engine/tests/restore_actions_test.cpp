// The per-object restore actions on a real device: files, registry items, databases and records.
#include <cstring>

#include "engine/record_buffer.h"
#include "engine/tests/engine_fixture.h"
#include "model/crc16.h"
#include "model/le_bytes.h"
#include "model/object_info.h"
#include "scan/scans.h"

namespace {

// Runs the per-object restore calls against a device image and checks both the reported outcome
// and what the device holds afterwards. Each test builds a kv::ObjectInfo with Info, hands it to
// RestoreFile, RestoreRegistryItem or RestoreDatabaseItem with a write-back or remove action, and
// then reads the device back through the Dev calls or the fixture's helpers. File data comes from
// a mapping and an offset, registry and record data from a plain pointer. The database tests put
// ResetDbCache before record restores and CloseAllDbCached after them, because these go through
// cached database handles.
constexpr kv::RestoreOutcome kApplied = kv::RestoreOutcome::Applied;
constexpr kv::RestoreOutcome kFailed = kv::RestoreOutcome::Failed;

using kvtest::EngineTest;
using kvtest::Prop;

// The meaning of attr and aux depends on kind. For a file attr holds the attributes; for a
// registry item attr is the root key and aux the value type; for a database attr is its type and
// aux the number of sort orders; for a record attr is the property count. Fields not set here, the
// time among them, stay zero.
kv::ObjectInfo Info(uint16_t kind, const std::u16string& name, uint32_t attr = 0, uint32_t aux = 0,
                    uint32_t dataSize = 0) {
    kv::ObjectInfo info{};
    info.kind = kind;
    info.attr = attr;
    info.aux = aux;
    info.dataSize = dataSize;
    kv::SetObjectInfoName(&info, name.data(), name.size());
    return info;
}

// Stands between the key path and the value name in the object name of a registry value. A
// registry key's object name has no separator.
const std::u16string kSep(1, u'\u00FF');

using RestoreActions = EngineTest;

// Covers the guard first on its own and then through RestoreRegistryItem, which has to obey it.
TEST_F(RestoreActions, LocaleGuardKeepsTheDeviceLocale) {
    const uint32_t lcid = kv::DevGetUserDefaultLCID();
    const auto valid = Dword(lcid), invalid = Dword(0x7FFF), acp = Dword(1251), badAcp = Dword(12345);
    // The guard concerns just DefaultLCID and DefaultACP directly under the machine's nls key,
    // with names compared regardless of case. For these two a valid value may be written back, an
    // invalid one may not, and removal is refused even with valid data. Another value name, a
    // subkey or another root proceeds whatever the data.
    struct Case {
        uint32_t root;
        const char16_t *key, *value;
        const std::vector<uint8_t>* data;
        kv::RestoreAction action;
        bool proceed;
    } cases[] = {
        {kv::DEV_HKEY_LOCAL_MACHINE, u"nls", u"DefaultLCID", &valid, kv::ACTION_WRITE_BACK, true},
        {kv::DEV_HKEY_LOCAL_MACHINE, u"NLS", u"defaultlcid", &invalid, kv::ACTION_WRITE_BACK, false},
        {kv::DEV_HKEY_LOCAL_MACHINE, u"nls", u"DefaultLCID", &valid, kv::ACTION_REMOVE, false},
        {kv::DEV_HKEY_LOCAL_MACHINE, u"nls", u"DefaultACP", &acp, kv::ACTION_WRITE_BACK, true},
        {kv::DEV_HKEY_LOCAL_MACHINE, u"nls", u"DefaultACP", &badAcp, kv::ACTION_WRITE_BACK, false},
        {kv::DEV_HKEY_LOCAL_MACHINE, u"nls", u"DefaultACP", nullptr, kv::ACTION_REMOVE, false},
        {kv::DEV_HKEY_LOCAL_MACHINE, u"nls", u"Other", &invalid, kv::ACTION_REMOVE, true},
        {kv::DEV_HKEY_LOCAL_MACHINE, u"nls\\sub", u"DefaultLCID", &invalid, kv::ACTION_WRITE_BACK, true},
        {kv::DEV_HKEY_CURRENT_USER, u"nls", u"DefaultLCID", &invalid, kv::ACTION_WRITE_BACK, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const uint8_t* data = c.data ? c.data->data() : nullptr;
        const uint32_t size = c.data ? static_cast<uint32_t>(c.data->size()) : 0;
        EXPECT_EQ(kv::LocaleValueGuard(c.root, c.key, c.value, data, size, c.action), c.proceed) << i;
    }

    // A skipped write-back counts as applied and leaves the value alone.
    SetValue(kv::DEV_HKEY_LOCAL_MACHINE, u"nls", u"DefaultACP", kv::DEV_REG_DWORD, acp);
    kv::ObjectInfo info = Info(kv::OBJ_REG_VALUE, u"nls" + kSep + u"DefaultACP", kv::DEV_HKEY_LOCAL_MACHINE,
                               kv::DEV_REG_DWORD, 4);
    EXPECT_EQ(kv::RestoreRegistryItem(badAcp.data(), info, kv::ACTION_WRITE_BACK), kApplied);
    EXPECT_EQ(kv::RestoreRegistryItem(nullptr, info, kv::ACTION_REMOVE), kApplied);
    // One read covers both calls above: the value must still be 1251, neither overwritten with
    // 12345 nor deleted.
    EXPECT_EQ(GetValue(kv::DEV_HKEY_LOCAL_MACHINE, u"nls", u"DefaultACP").second, acp);
}

TEST_F(RestoreActions, ObjectsAlreadyGoneCountAsRemoved) {
    kv::DevCreateDirectory(u"\\Empty");
    // The key exists but has no value v, so the list below covers a missing value in a live key as
    // well as a missing key.
    SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Here", u"other", kv::DEV_REG_DWORD, Dword(1));
    uint32_t oid = 0;
    // Removal aims at a state, not at an act: an object that is already absent has reached it, so
    // the outcome is Applied and not Failed. That holds too when the parent folder, key or
    // database is missing.
    const kv::ObjectInfo gone[] = {
        Info(kv::OBJ_FILE, u"\\nothing.txt", kv::DEV_FILE_ATTRIBUTE_ARCHIVE),
        Info(kv::OBJ_FILE, u"\\NoDir", kv::DEV_FILE_ATTRIBUTE_DIRECTORY),
        Info(kv::OBJ_FILE, u"\\NoDir\\deeper", kv::DEV_FILE_ATTRIBUTE_DIRECTORY),
        Info(kv::OBJ_REG_VALUE, u"Software\\Missing" + kSep + u"v", kv::DEV_HKEY_CURRENT_USER, kv::DEV_REG_SZ),
        Info(kv::OBJ_REG_VALUE, u"Software\\Here" + kSep + u"v", kv::DEV_HKEY_CURRENT_USER, kv::DEV_REG_SZ),
        Info(kv::OBJ_REG_KEY, u"Software\\Missing", kv::DEV_HKEY_CURRENT_USER),
        Info(kv::OBJ_DATABASE, u"NoSuchDb", 7, 0, 32),
        Info(kv::OBJ_RECORD, u"NoSuchDb", 1),
    };
    for (size_t i = 0; i < std::size(gone); ++i) {
        const kv::ObjectInfo& info = gone[i];
        kv::RestoreOutcome result{};
        // The kind decides which restore function takes the item. No stored data is passed in any
        // branch, since removal needs none: files get mapping 0 with kNoDataOffset, the others a
        // null pointer.
        if (info.kind == kv::OBJ_FILE)
            result = kv::RestoreFile(0, kv::kNoDataOffset, info, &oid, kv::ACTION_REMOVE);
        else if (info.kind == kv::OBJ_DATABASE || info.kind == kv::OBJ_RECORD)
            result = kv::RestoreDatabaseItem(nullptr, info, 0x1234, &oid, kv::ACTION_REMOVE);
        else
            result = kv::RestoreRegistryItem(nullptr, info, kv::ACTION_REMOVE);
        EXPECT_EQ(result, kApplied) << i;
    }
    // A record that isn't in an existing database is gone as well.
    const uint32_t db = kv::DevCreateDatabase(u"Real", 1, 0, nullptr);
    // The database has just been created and is empty, so the identifier 0x4242 used below can't
    // belong to a record in it.
    ASSERT_NE(db, 0u);
    kv::ResetDbCache();
    EXPECT_EQ(
        kv::RestoreDatabaseItem(nullptr, Info(kv::OBJ_RECORD, u"Real", 1), 0x4242, &oid, kv::ACTION_REMOVE),
        kApplied);
    kv::CloseAllDbCached();
}

TEST_F(RestoreActions, RomFilesAreNeverWrittenOrDeleted) {
    WriteText(u"\\Windows\\rom.dll", "rom image");
    ASSERT_TRUE(kv::DevAdminSetFileAttributes(u"\\Windows\\rom.dll", kv::DEV_FILE_ATTRIBUTE_INROM));
    // The saved object carries either ROM bit in turn, while the file on the device keeps the
    // INROM attribute set above. Each bit alone must be enough to leave the file as it is.
    for (uint32_t bits : {uint32_t{kv::DEV_FILE_ATTRIBUTE_INROM}, uint32_t{kv::DEV_FILE_ATTRIBUTE_ROMMODULE}}) {
        const kv::ObjectInfo info = Info(kv::OBJ_FILE, u"\\Windows\\rom.dll", bits, 0, 100);
        uint32_t oid = 0;
        // The item claims 100 bytes at offset 232, but the mapping is 0 and there is nothing to
        // read. Applied here means the item was skipped, and the file's unchanged text below
        // confirms it.
        EXPECT_EQ(kv::RestoreFile(0, 232, info, &oid, kv::ACTION_WRITE_BACK), kApplied);
        EXPECT_EQ(kv::RestoreFile(0, 232, info, &oid, kv::ACTION_REMOVE), kApplied);
        EXPECT_EQ(ReadFile(u"\\Windows\\rom.dll"), Bytes("rom image"));
    }
    // The answer is true only for a file that exists outside ROM, so false has two meanings: the
    // file is in ROM, or there is no file.
    EXPECT_FALSE(kv::IsPresentNotInRom(u"\\Windows\\rom.dll"));
    WriteText(u"\\plain.txt", "x");
    EXPECT_TRUE(kv::IsPresentNotInRom(u"\\plain.txt"));
    EXPECT_FALSE(kv::IsPresentNotInRom(u"\\absent.txt"));
}

TEST_F(RestoreActions, FoldersComeBackWithTheirAttributesAndIdentifier) {
    const uint32_t attr = kv::DEV_FILE_ATTRIBUTE_DIRECTORY | kv::DEV_FILE_ATTRIBUTE_HIDDEN;
    const kv::ObjectInfo info = Info(kv::OBJ_FILE, u"\\Hidden", attr);
    uint32_t oid = 0;
    EXPECT_EQ(kv::RestoreFile(0, kv::kNoDataOffset, info, &oid, kv::ACTION_WRITE_BACK), kApplied);
    EXPECT_EQ(kv::DevGetFileAttributes(u"\\Hidden"), attr);
    kv::DevFindData fd{};
    // The search is opened only to fill fd with the folder's identifier, which is compared here
    // and again after the second write-back.
    kv::DevFindClose(kv::DevFindFirstFile(u"\\Hidden", &fd));
    EXPECT_EQ(oid, fd.oid);
    EXPECT_NE(oid, 0u);
    // One that still holds a file can't be removed yet.
    WriteText(u"\\Hidden\\f.txt", "f");
    EXPECT_EQ(kv::RestoreFile(0, kv::kNoDataOffset, info, &oid, kv::ACTION_REMOVE), kFailed);
    // One that is there already, its attributes changed while it holds files, is set as saved.
    ASSERT_TRUE(kv::DevSetFileAttributes(u"\\Hidden", kv::DEV_FILE_ATTRIBUTE_DIRECTORY));
    // Starts at zero, so a match with fd.oid shows that the call reports the identifier for a
    // folder that already existed, not only for one it created.
    uint32_t again = 0;
    EXPECT_EQ(kv::RestoreFile(0, kv::kNoDataOffset, info, &again, kv::ACTION_WRITE_BACK), kApplied);
    EXPECT_EQ(kv::DevGetFileAttributes(u"\\Hidden"), attr);
    EXPECT_EQ(again, fd.oid);
    EXPECT_EQ(ReadFile(u"\\Hidden\\f.txt"), Bytes("f"));
    // A file where the folder should be is another object: its removal comes first.
    WriteText(u"\\Plain", "a file");
    EXPECT_EQ(kv::RestoreFile(0, kv::kNoDataOffset, Info(kv::OBJ_FILE, u"\\Plain", attr), &again,
                              kv::ACTION_WRITE_BACK),
              kFailed);
}

// The data is written beside the target and takes its place only when complete and as stored. With
// room for the new file but not beside the old one, it is written in place once its checksum is proven.
// A read-only target is kept.
TEST_F(RestoreActions, WriteBackReplacesTheFileOnlyWholeAndAsStored) {
    // The stored data starts 1000 bytes into this file and is 199000 bytes long. The pattern makes
    // a wrong offset visible: source byte 0 is 0, but byte 1000 is 7000 mod 256 = 88.
    std::vector<uint8_t> source(200000);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
    WriteFile(u"\\source.bin", source);
    const std::vector<uint8_t> stored(source.begin() + 1000, source.end());
    const int32_t crc = kv::Crc16(stored.data(), stored.size());
    kv::DevCreateDirectory(u"\\My Documents");
    const std::u16string target = u"\\My Documents\\target.txt";
    const kv::DevHandle file = kv::DevCreateFileForMapping(u"\\source.bin", kv::DEV_GENERIC_READ,
                                                           kv::DEV_FILE_SHARE_READ, kv::DEV_OPEN_EXISTING, 0);
    ASSERT_NE(file, kv::DEV_INVALID_HANDLE);
    const kv::DevHandle mapping = kv::DevCreateFileMapping(file, kv::DEV_PAGE_READONLY, 0, 0);
    ASSERT_NE(mapping, kv::DEV_INVALID_HANDLE);
    const uint64_t time = 0x01D0000000000000ull;
    kv::ObjectInfo info = Info(kv::OBJ_FILE, target, kv::DEV_FILE_ATTRIBUTE_ARCHIVE, 0,
                               static_cast<uint32_t>(stored.size()));
    info.time = time;
    const auto previous = Bytes("previous contents");
    // The old file has 17 bytes. With room - small = 199000 - 17 = 198983 bytes free, a copy
    // beside it lacks 17 bytes, but emptying the old file gives exactly the 199000 needed. A
    // change to the old text keeps this balance, since both sizes are computed.
    const uint32_t small = static_cast<uint32_t>(previous.size());
    const uint32_t room = static_cast<uint32_t>(stored.size());
    // Each case sets the free space, the previous file's attributes and the expected checksum, and
    // names the outcome. A checksum of crc ^ 1 differs in one bit, so it stands for damaged data
    // without touching the source. The sameObject field counts only for applied cases, as the loop
    // leaves the others before comparing identifiers.
    struct Case {
        const char* what;
        uint32_t storeFree, availPhys;
        uint32_t attributes; // of the previous file
        int32_t crc;
        kv::RestoreOutcome outcome;
        bool sameObject; // written in place: the file keeps its identifier
    } cases[] = {
        {"no room for the data", 65536, 65536, kv::DEV_FILE_ATTRIBUTE_ARCHIVE, crc, kFailed, false},
        {"stored data damaged", 64 << 20, 64 << 20, kv::DEV_FILE_ATTRIBUTE_ARCHIVE, crc ^ 1, kv::RestoreOutcome::Damaged,
         false},
        {"stored data damaged, no room beside", room - small, 64 << 20, kv::DEV_FILE_ATTRIBUTE_ARCHIVE, crc ^ 1,
         kv::RestoreOutcome::Damaged, false},
        {"read-only", 64 << 20, 64 << 20, kv::DEV_FILE_ATTRIBUTE_READONLY, crc, kFailed, false},
        {"room beside", 64 << 20, 64 << 20, kv::DEV_FILE_ATTRIBUTE_ARCHIVE, crc, kApplied, false},
        {"room only in place", room - small, 64 << 20, kv::DEV_FILE_ATTRIBUTE_ARCHIVE, crc, kApplied, true},
        {"room only in place, hidden before", room - small, 64 << 20, kv::DEV_FILE_ATTRIBUTE_HIDDEN, crc, kApplied, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Full room is restored first, so that the small limits of one case can't hinder the setup
        // of the next.
        ASSERT_TRUE(kv::DevAdminSetMemory(64 << 20, 64 << 20));
        // The previous case may have left the target read-only, which would stand in the way of
        // writing the old contents again. In the first round there is no target yet, so the result
        // is not checked.
        kv::DevSetFileAttributes(target.c_str(), kv::DEV_FILE_ATTRIBUTE_ARCHIVE);
        WriteFile(target, previous);
        kv::DevSetFileAttributes(target.c_str(), c.attributes);
        // Holds the identifier of the old file, taken after the setup and before the restore; it
        // tells an in-place write from a replacement.
        kv::DevFindData before{};
        kv::DevFindClose(kv::DevFindFirstFile(target.c_str(), &before));
        // The available memory goes first in this call and the free store second, the reverse of
        // the order in Case.
        ASSERT_TRUE(kv::DevAdminSetMemory(c.availPhys, c.storeFree));
        uint32_t oid = 0;
        EXPECT_EQ(kv::RestoreFile(mapping, 1000, info, &oid, kv::ACTION_WRITE_BACK, c.crc), c.outcome);
        ASSERT_TRUE(kv::DevAdminSetMemory(64 << 20, 64 << 20));
        // Checked for every outcome: neither success nor failure may leave the temporary copy
        // behind.
        EXPECT_FALSE(Exists(target + u".~kv"));
        kv::DevFindData fd{};
        const kv::DevHandle find = kv::DevFindFirstFile(target.c_str(), &fd);
        ASSERT_NE(find, kv::DEV_INVALID_HANDLE);
        kv::DevFindClose(find);
        // When nothing was applied, the old file must still be there with its old contents and
        // attributes. This matters most for the damaged case without room beside: the checksum has
        // to be proven before the old file is emptied, as no other copy of it exists.
        if (c.outcome != kApplied) {
            EXPECT_EQ(ReadFile(target), previous);
            EXPECT_EQ(fd.attributes, c.attributes);
            continue;
        }
        EXPECT_EQ(ReadFile(target), stored);
        EXPECT_EQ(oid, fd.oid);
        // A copy that takes the target's place brings its own identifier, while a write in place
        // keeps the old one. The restore has to report whichever the file now has, as later steps
        // can't assume it stayed the same.
        EXPECT_EQ(oid == before.oid, c.sameObject);
        EXPECT_EQ(fd.lastWriteTime, time);
        // The attributes come from the saved object and not from the file that was there, so the
        // target that was hidden before ends up with the archive bit alone.
        EXPECT_EQ(fd.attributes, uint32_t{kv::DEV_FILE_ATTRIBUTE_ARCHIVE});
    }
    // Whatever has the name of its copy is never touched: a file (read-only too), a folder.
    WriteText(target + u".~kv", "someone's own file");
    kv::DevSetFileAttributes((target + u".~kv").c_str(), kv::DEV_FILE_ATTRIBUTE_READONLY);
    // With a file on the first name and a folder on the second, the copy has to go under yet
    // another name, and the restore must still succeed.
    ASSERT_TRUE(kv::DevCreateDirectory((target + u".~kv1").c_str()));
    uint32_t oid = 0;
    EXPECT_EQ(kv::RestoreFile(mapping, 1000, info, &oid, kv::ACTION_WRITE_BACK, crc), kApplied);
    EXPECT_EQ(ReadFile(target + u".~kv"), Bytes("someone's own file"));
    EXPECT_EQ(kv::DevGetFileAttributes((target + u".~kv1").c_str()) & kv::DEV_FILE_ATTRIBUTE_DIRECTORY,
              uint32_t{kv::DEV_FILE_ATTRIBUTE_DIRECTORY});
    EXPECT_FALSE(Exists(target + u".~kv2"));
    // Nor is a read-only file removed.
    kv::DevSetFileAttributes(target.c_str(), kv::DEV_FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(kv::RestoreFile(0, kv::kNoDataOffset, info, &oid, kv::ACTION_REMOVE), kFailed);
    EXPECT_EQ(ReadFile(target), stored);
    // A folder that has the file's name is not replaced either, and no copy is left beside it.
    const std::u16string folder = u"\\My Documents\\folder.txt";
    ASSERT_TRUE(kv::DevCreateDirectory(folder.c_str()));
    const kv::ObjectInfo onFolder =
        Info(kv::OBJ_FILE, folder, kv::DEV_FILE_ATTRIBUTE_ARCHIVE, 0, static_cast<uint32_t>(stored.size()));
    EXPECT_EQ(kv::RestoreFile(mapping, 1000, onFolder, &oid, kv::ACTION_WRITE_BACK, crc), kFailed);
    EXPECT_EQ(kv::DevGetFileAttributes(folder.c_str()) & kv::DEV_FILE_ATTRIBUTE_DIRECTORY,
              uint32_t{kv::DEV_FILE_ATTRIBUTE_DIRECTORY});
    EXPECT_FALSE(Exists(folder + u".~kv"));
    kv::DevCloseHandle(mapping);
    kv::DevCloseHandle(file);
}

// In a store of a set size, a file written in place gets the store's last free bytes too, though
// they are less than a granule: it is never left cut short.
TEST_F(RestoreActions, WriteInPlaceTakesTheStoresLastBytes) {
    std::vector<uint8_t> stored(150000);
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 13);
    // The source lies on the storage card so that it takes no room in the store where the target
    // is written and whose size is set below.
    WriteFile(u"\\Storage Card\\source.bin", stored);
    const std::u16string target = u"\\target.bin";
    WriteFile(target, std::vector<uint8_t>(100000, 1));
    // 60000 bytes free beside the old file: in place, with 160000 free once it is emptied.
    kv::DevStoreInformation store{};
    // The used part is storeSize - freeSize, so a store of that size plus 60000 leaves 60000 bytes
    // free. The 150000 new bytes can't fit beside the old file, but they fit into 60000 + 100000 =
    // 160000 once it is emptied, with 10000 to spare.
    ASSERT_TRUE(kv::DevGetStoreInformation(&store));
    const std::filesystem::path ini = image / "device.ini";
    std::ifstream in(ini);
    std::string text, line;
    // Replaces the lines that begin with store_size or store_free and copies the others unchanged.
    // A setting that has no line in the file is not added.
    while (std::getline(in, line))
        text += (line.rfind("store_size", 0) == 0 ? "store_size = " + std::to_string(store.storeSize - store.freeSize + 60000)
                                                   : line.rfind("store_free", 0) == 0 ? "store_free = auto" : line) + "\n";
    in.close();
    std::ofstream(ini, std::ios::trunc) << text;
    std::string error;
    // The device is detached and attached again so that it takes its sizes from the rewritten
    // settings. The source is opened only after this, so no handle has to outlive the detach.
    kv::DevDetach();
    ASSERT_TRUE(kv::DevAttach(kvtest::Utf8(image), &error)) << error;

    const kv::DevHandle file = kv::DevCreateFileForMapping(u"\\Storage Card\\source.bin", kv::DEV_GENERIC_READ,
                                                           kv::DEV_FILE_SHARE_READ, kv::DEV_OPEN_EXISTING, 0);
    ASSERT_NE(file, kv::DEV_INVALID_HANDLE);
    const kv::DevHandle mapping = kv::DevCreateFileMapping(file, kv::DEV_PAGE_READONLY, 0, 0);
    ASSERT_NE(mapping, kv::DEV_INVALID_HANDLE);
    const kv::ObjectInfo info = Info(kv::OBJ_FILE, target, kv::DEV_FILE_ATTRIBUTE_ARCHIVE, 0, 150000);
    uint32_t oid = 0;
    EXPECT_EQ(kv::RestoreFile(mapping, 0, info, &oid, kv::ACTION_WRITE_BACK, kv::Crc16(stored.data(), stored.size())),
              kApplied);
    EXPECT_EQ(ReadFile(target), stored);
    kv::DevCloseHandle(mapping);
    kv::DevCloseHandle(file);
}

// --- Databases and records -----------------------------------------------------------------------

struct StoredRecord {
    std::vector<uint8_t> bytes;
    // Passed on in the object's attr, apart from the packed bytes, so the two must come from the
    // same Store call.
    uint16_t count = 0;
};

// Strings and blobs are reached through pointers in the properties, so the caller's buffers must
// live until this returns. A failed packing fails the test but doesn't stop it.
StoredRecord Store(std::vector<kv::DevPropVal> props) {
    StoredRecord r;
    r.count = static_cast<uint16_t>(props.size());
    EXPECT_TRUE(kv::PackRecordBuffer(props.data(), r.count, &r.bytes));
    return r;
}

// Resets the handle cache before the restore and closes it afterwards, so that each call stands
// alone and the test can then open the database itself. The outcome is kept in a variable because
// the cache must be closed before returning.
kv::RestoreOutcome RestoreRecordItem(const std::u16string& db, const StoredRecord& r, uint32_t oldOid,
                                     uint32_t* newOid) {
    kv::ObjectInfo info = Info(kv::OBJ_RECORD, db, r.count, 0, static_cast<uint32_t>(r.bytes.size()));
    kv::ResetDbCache();
    const kv::RestoreOutcome result =
        kv::RestoreDatabaseItem(r.bytes.data(), info, oldOid, newOid, kv::ACTION_WRITE_BACK);
    kv::CloseAllDbCached();
    return result;
}

// Record identifier 0 asks for a new record, so each call adds one and returns its identifier. The
// database must exist already.
uint32_t Write(const std::u16string& db, std::vector<kv::DevPropVal> props) {
    uint32_t dbOid = 0;
    const kv::DevHandle h = kv::DevOpenDatabase(&dbOid, db.c_str(), 0, 0);
    const uint32_t oid = kv::DevWriteRecordProps(h, 0, static_cast<uint16_t>(props.size()), props.data());
    kv::DevCloseHandle(h);
    return oid;
}

// Opens the database only to turn its name into an identifier, which the information call needs. A
// failure gives 0xFFFF, far from the small counts the tests expect.
uint16_t RecordCount(const std::u16string& db) {
    uint32_t oid = 0;
    const kv::DevHandle h = kv::DevOpenDatabase(&oid, db.c_str(), 0, 0);
    kv::DevCloseHandle(h);
    kv::DevOidInfo info{};
    return kv::DevOidGetInfo(oid, &info) ? info.database.numRecords : 0xFFFF;
}

TEST_F(RestoreActions, RecordsOverwriteTheRightLiveRecord) {
    ASSERT_NE(kv::DevCreateDatabase(u"Contacts", 0x10, 0, nullptr), 0u);
    std::u16string name = u"Анна", other = u"Борис";
    kv::DevPropVal text = Prop(1, kv::DEV_CEVT_LPWSTR), number = Prop(2, kv::DEV_CEVT_I4), flag = Prop(3, kv::DEV_CEVT_BOOL);
    text.val.lpwstr = name.data();
    number.val.lVal = 42;
    flag.val.boolVal = 1;

    // The old record still exists: it is overwritten and keeps its identifier.
    const uint32_t first = Write(u"Contacts", {text, number});
    uint32_t newOid = 0;
    kv::DevPropVal changed = number;
    // The live record gets 43 in place of 42. The next step relies on it: the same properties
    // under the unknown identifier 0x7777 then match that record in full.
    changed.val.lVal = 43;
    EXPECT_EQ(RestoreRecordItem(u"Contacts", Store({text, changed}), first, &newOid), kApplied);
    EXPECT_EQ(newOid, first);
    EXPECT_EQ(RecordCount(u"Contacts"), 1);

    // Its identifier is gone but an identical live record exists: that one is overwritten.
    EXPECT_EQ(RestoreRecordItem(u"Contacts", Store({text, changed}), 0x7777, &newOid), kApplied);
    EXPECT_EQ(newOid, first);
    EXPECT_EQ(RecordCount(u"Contacts"), 1);

    // A different record is added.
    kv::DevPropVal otherText = text;
    otherText.val.lpwstr = other.data();
    EXPECT_EQ(RestoreRecordItem(u"Contacts", Store({otherText, changed}), 0x7777, &newOid), kApplied);
    EXPECT_NE(newOid, first);
    EXPECT_EQ(RecordCount(u"Contacts"), 2);

    // A record with a boolean never matches by contents.
    const uint32_t withFlag = Write(u"Contacts", {text, flag});
    EXPECT_EQ(RestoreRecordItem(u"Contacts", Store({text, flag}), 0x7777, &newOid), kApplied);
    EXPECT_NE(newOid, withFlag);
    EXPECT_EQ(RecordCount(u"Contacts"), 4);
}

TEST_F(RestoreActions, DesktopPositionsMatchByTheirKeyString) {
    ASSERT_NE(kv::DevCreateDatabase(u"\\DesktopPositions", 0, 0, nullptr), 0u);
    std::u16string a = u"\\Windows\\Start Menu\\a.lnk", b = u"\\Windows\\Start Menu\\b.lnk";
    kv::DevPropVal key = Prop(0x4021, kv::DEV_CEVT_LPWSTR), x = Prop(0x4022, kv::DEV_CEVT_I4);
    key.val.lpwstr = b.data();
    x.val.lVal = 1;
    // The record for b goes in first, so the search for a has to pass over a record with another
    // key string.
    Write(u"\\DesktopPositions", {key, x});
    key.val.lpwstr = a.data();
    const uint32_t live = Write(u"\\DesktopPositions", {key, x});
    // Same key string, other values, other identifier: the live record is overwritten, even after a
    // earlier search left the cached handle at the end of the database.
    for (int round = 0; round < 2; ++round) {
        kv::DevPropVal moved = x;
        // The values 100 and 101 both differ from the live one, so a comparison of whole contents
        // would find nothing; only the key string can lead to the live record.
        moved.val.lVal = 100 + round;
        uint32_t newOid = 0;
        EXPECT_EQ(RestoreRecordItem(u"\\DesktopPositions", Store({key, moved}), 0x5555, &newOid), kApplied);
        EXPECT_EQ(newOid, live);
    }
    EXPECT_EQ(RecordCount(u"\\DesktopPositions"), 2);
    std::u16string c = u"\\c.lnk";
    key.val.lpwstr = c.data();
    uint32_t newOid = 0;
    // Here the identifier belongs to a live record, but its key string is a and not c. The key
    // string decides, so the record for a is kept and a third one is added.
    EXPECT_EQ(RestoreRecordItem(u"\\DesktopPositions", Store({key, x}), live, &newOid), kApplied);
    EXPECT_NE(newOid, live);
    EXPECT_EQ(RecordCount(u"\\DesktopPositions"), 3);
}

TEST_F(RestoreActions, DatabasesAreRemovedOnlyWhenEmptyAndWrittenBackWithTheirSortOrders) {
    const uint32_t db = kv::DevCreateDatabase(u"Tasks", 0x20, 0, nullptr);
    ASSERT_NE(db, 0u);
    kv::DevPropVal v = Prop(1, kv::DEV_CEVT_I4);
    v.val.lVal = 1;
    const uint32_t record = Write(u"Tasks", {v});
    kv::ObjectInfo info = Info(kv::OBJ_DATABASE, u"Tasks", 0x20, 1, 32);
    uint32_t newOid = 0;
    // The database still holds one record, so its removal fails. Records have to be removed first,
    // as the next steps do, and then the same call succeeds.
    EXPECT_EQ(kv::RestoreDatabaseItem(nullptr, info, db, &newOid, kv::ACTION_REMOVE), kFailed);
    kv::ResetDbCache();
    EXPECT_EQ(kv::RestoreDatabaseItem(nullptr, Info(kv::OBJ_RECORD, u"Tasks", 1), record, &newOid,
                                      kv::ACTION_REMOVE),
              kApplied);
    kv::CloseAllDbCached();
    EXPECT_EQ(kv::RestoreDatabaseItem(nullptr, info, db, &newOid, kv::ACTION_REMOVE), kApplied);
    uint32_t oid = 0;
    EXPECT_EQ(kv::DevOpenDatabase(&oid, u"Tasks", 0, 0), kv::DEV_INVALID_HANDLE);

    // Written back: created with the stored sort order; again: the same database, sort order set.
    uint8_t slots[32] = {};
    kv::PutLe32(slots, 0x00010003);
    kv::PutLe32(slots + 4, 1);
    EXPECT_EQ(kv::RestoreDatabaseItem(slots, info, db, &newOid, kv::ACTION_WRITE_BACK), kApplied);
    ASSERT_NE(newOid, 0u);
    const uint32_t created = newOid;
    kv::DevOidInfo oidInfo{};
    ASSERT_TRUE(kv::DevOidGetInfo(created, &oidInfo));
    EXPECT_EQ(oidInfo.database.type, 0x20u);
    ASSERT_EQ(oidInfo.database.numSortOrder, 1);
    EXPECT_EQ(oidInfo.database.sortOrders[0].propid, 0x00010003u);
    EXPECT_EQ(oidInfo.database.sortOrders[0].flags, 1u);
    // The old identifier is passed again though the database now has the one in created. Finding
    // it by name keeps a repeated write-back from making a second database.
    EXPECT_EQ(kv::RestoreDatabaseItem(slots, info, db, &newOid, kv::ACTION_WRITE_BACK), kApplied);
    EXPECT_EQ(newOid, created);
}

} // namespace
