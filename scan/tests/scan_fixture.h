// The storage tests' device (storage/tests/device_fixture.h), with, on request, an empty storage.
// Helpers fill the device through the platform and keep sessions the way a backup does: every
// JF_ADD entry of DiffList gets its ObjectInfo record appended to the storage file.
#pragma once
#include <kv/platform.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/le_bytes.h"
#include "model/object_info.h"
#include "model/object_list.h"
#include "model/reg_items.h"
#include "scan/difference.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"
#include "storage/tests/device_fixture.h"

namespace kvtest {

using namespace kv;

// The text's bytes without a terminator, so sizes and CRCs cover exactly the characters given.
inline std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The helpers work on the program's global lists and description buffer, so their order matters. A
// typical test calls NewStorage, fills the device, calls Backup, changes something, calls
// FindDifference and reads Differences before KeepSession. KeepSession adds a title entry to
// DiffList, which Differences would then report as "+Title".
class ScanTest : public StorageDeviceTest {
public:
    void SetUp() override {
        StorageDeviceTest::SetUp();
        // The scan lists are globals, so they are emptied before the test as well as after it.
        FreeScanLists();
    }

    void TearDown() override {
        // The reverse of SetUp: the lists go first, while the base fixture's device is still
        // there.
        FreeScanLists();
        StorageDeviceTest::TearDown();
    }

    // An empty storage (header only) and an empty JournalList.
    void NewStorage() {
        // A failed ASSERT in a helper returns from the helper only; the calling test goes on, with
        // the failure recorded.
        ASSERT_TRUE(CreateStorage(DerivedStorageNames().journalPath, true));
        JournalList = RecreateList(&JournalList);
        ASSERT_NE(JournalList, nullptr);
    }

    static bool WriteFile(const std::u16string& path, const std::vector<uint8_t>& bytes) {
        return WriteDeviceFile(path, bytes);
    }
    static bool WriteFile(const std::u16string& path, const std::string& text) { return WriteFile(path, Bytes(text)); }

    static uint32_t OidOf(const std::u16string& path) {
        // Returns the object identifier of the first match, or 0 when nothing is found. The
        // identifier was copied into fd by the search, so the handle can be closed before it is
        // used.
        DevFindData fd{};
        const DevHandle find = DevFindFirstFile(path.c_str(), &fd);
        if (find == DEV_INVALID_HANDLE) return 0;
        DevFindClose(find);
        return fd.oid;
    }

    // Creates the key if needed, so tests can name a path that does not exist yet. The return type
    // is void because ASSERT macros need that.
    static void SetValue(DevHKey root, const std::u16string& key, const char16_t* name, uint32_t type,
                         const std::vector<uint8_t>& data) {
        DevHKey h = 0;
        uint32_t disposition = 0;
        ASSERT_EQ(DevRegCreateKeyEx(root, key.c_str(), &h, &disposition), 0);
        ASSERT_EQ(DevRegSetValueEx(h, name, type, data.data(), static_cast<uint32_t>(data.size())), 0);
        DevRegCloseKey(h);
    }
    static void SetString(DevHKey root, const std::u16string& key, const char16_t* name, const std::u16string& text) {
        std::vector<uint8_t> data;
        // Registry strings are UTF-16 with the low byte first and a two-byte terminator that
        // belongs to the data: "one" becomes 6F 00 6E 00 65 00 00 00, 8 bytes.
        for (char16_t c : text) data.insert(data.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
        data.insert(data.end(), {0, 0});
        SetValue(root, key, name, DEV_REG_SZ, data);
    }
    static void SetDword(DevHKey root, const std::u16string& key, const char16_t* name, uint32_t v) {
        // The value is split by hand with the low byte first, so 2 is stored as 02 00 00 00
        // whatever the host's byte order.
        SetValue(root, key, name, DEV_REG_DWORD,
                 {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)});
    }

    static DevPropVal LongProp(uint16_t number, uint32_t value) {
        DevPropVal p{};
        // The number goes into the high word and the type into the low one: property 1 gives
        // 0x00010013.
        p.propid = static_cast<uint32_t>(number) << 16 | DEV_CEVT_UI4;
        p.val.ulVal = value;
        return p;
    }

    // A record identifier of 0 makes a new record; another one writes the given properties into
    // that record. Returns the record's identifier, or 0 when the database cannot be opened.
    static uint32_t WriteRecord(uint32_t dbOid, uint32_t recordOid, std::vector<DevPropVal> props) {
        // The open call takes the identifier by address, so it gets a local variable to work on.
        uint32_t oid = dbOid;
        const DevHandle db = DevOpenDatabase(&oid, nullptr, 0, 0);
        if (db == DEV_INVALID_HANDLE) return 0;
        const uint32_t record =
            DevWriteRecordProps(db, recordOid, static_cast<uint16_t>(props.size()), props.data());
        DevCloseHandle(db);
        return record;
    }

    // Appends `bytes` to the storage file; returns the offset.
    static uint32_t AppendToStorage(const std::vector<uint8_t>& bytes) {
        // Share mode 0 asks for the file alone, so handles from OpenStorageFileShared should be
        // closed before this is called.
        const DevHandle f = DevCreateFile(DerivedStorageNames().storageFilePath.c_str(),
                                          DEV_GENERIC_READ | DEV_GENERIC_WRITE, 0, DEV_OPEN_EXISTING, 0);
        EXPECT_NE(f, DEV_INVALID_HANDLE);
        if (f == DEV_INVALID_HANDLE) return 0;
        // Moving to the end returns the position there, which is the offset of the first byte to
        // be written. For empty input nothing is written and the end of the file is returned.
        const uint32_t offset = DevSetFilePointer(f, 0, nullptr, DEV_FILE_END);
        uint32_t written = 0;
        if (!bytes.empty()) DevWriteFile(f, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
        DevCloseHandle(f);
        return offset;
    }
    static uint32_t AppendInfo(const ObjectInfo& info) {
        // The buffer has room for the largest record and is then cut to the length the encoder
        // reports, so no padding reaches the file.
        std::vector<uint8_t> bytes(kMaxObjectInfoSize);
        bytes.resize(EncodeObjectInfo(info, bytes.data()));
        return AppendToStorage(bytes);
    }

    // Keeps the differences of the last FindDifference as session `session` of the journal, as a
    // backup would: records of new versions are appended, versions recorded as gone keep theirs.
    void KeepSession(uint16_t session, const std::u16string& description = u"") {
        ASSERT_NE(DiffList, nullptr);
        // Both identifiers stay 0, which is how GetOIDInfo recognizes the title in the loop below.
        JournalEntry title{};
        title.session = session;
        title.flags = JF_ADD;
        title.kind = OBJ_TITLE;
        AddEntry(DiffList, title);
        // One unit is kept back for the terminator. The buffer must be filled before the loop,
        // because the title's record takes its data size from it.
        std::u16string text = description.substr(0, kSessionDescriptionUnits - 1);
        std::copy(text.begin(), text.end(), SessionDescription);
        SessionDescription[text.size()] = 0;
        ListCursor cursor = ListFirst(DiffList);
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, nullptr, &e)) {
            e->session = session;
            // An entry for a version that is gone gets only the session number. Its offsets and
            // CRCs still point to the record stored by an earlier session, and its object may no
            // longer be on the device.
            if (!(e->flags & JF_ADD)) continue;
            ObjectInfo info;
            ASSERT_TRUE(GetOIDInfo(e->KestOID, e->dwOID, &info));
            e->propOffset = AppendInfo(info);
            e->propCRC = ObjectInfoCrc(info);
            // Object contents are not stored here, so the data offset is marked as absent. Only
            // the title gets data, the description without its terminator.
            e->dataOffset = kNoDataOffset;
            if (e->kind == OBJ_TITLE) {
                std::vector<uint8_t> data;
                for (char16_t c : text) data.insert(data.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
                e->dataOffset = AppendToStorage(data);
            }
        }
        // The first pass used up the cursor. Copying waits for a second pass, so that the journal
        // receives entries with their session, offsets and CRCs filled in.
        cursor = ListFirst(DiffList);
        while (ListNext(&cursor, nullptr, &e)) AddEntry(JournalList, *e);
    }

    // One backup: the device against the last session, kept as the next one. The differences stay.
    void Backup(const std::u16string& description = u"") {
        // The session compared against is the last one in the journal, and the new one is that
        // plus 1. In an empty journal the first backup becomes session 1.
        const uint16_t session = static_cast<uint16_t>(MaxSession(JournalList) + 1);
        ASSERT_EQ(FindDifference(static_cast<uint16_t>(session - 1)), 1);
        KeepSession(session, description);
    }

    // The entries of `list` that satisfy `pred`.
    template <typename Pred>
    static std::vector<JournalEntry> Entries(ObjectList* list, Pred pred) {
        // The entries are copied, so the result stays valid when the list is changed, cleared or
        // destroyed.
        std::vector<JournalEntry> out;
        ListCursor cursor = ListFirst(list);
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, nullptr, &e))
            if (pred(*e)) out.push_back(*e);
        return out;
    }
    static std::vector<JournalEntry> All(ObjectList* list) {
        return Entries(list, [](const JournalEntry&) { return true; });
    }

    // Name of the entry's object: from the storage when stored, else from the device.
    static std::u16string NameOf(const JournalEntry& e) {
        ObjectInfo info;
        // A nonzero offset means a stored record, which is the only source of a name once the
        // object has been deleted from the device.
        if (e.propOffset) {
            const DevHandle f = OpenStorageFileShared();
            const int ok = GetInfoFromStorage(e.propOffset, &info, f);
            DevCloseHandle(f);
            // A failed read gives "?" instead of stopping the test, so it shows up in the compared
            // names.
            if (!ok) return u"?";
        } else if (!GetOIDInfo(e.KestOID, e.dwOID, &info)) {
            return u"?";
        }
        return std::u16string(info.name, info.nameLength / 2);
    }

    // The differences of DiffList as "+name" / "-name", leaving out the settings key's own values.
    static std::vector<std::u16string> Differences() {
        std::vector<std::u16string> out;
        for (const JournalEntry& e : All(DiffList)) {
            const std::u16string name = NameOf(e);
            // rfind with position 0 tests for a prefix. The program's own settings live in the
            // registry too and would otherwise mix with the differences a test made.
            if (name.rfind(u"Software\\Norvane2\\Kestovar", 0) == 0) continue;
            out.push_back((e.flags & JF_ADD ? u"+" : u"-") + name);
        }
        // List order is not part of the contract, so the names are sorted. As "+" sorts before
        // "-", expected lists put the additions first.
        std::sort(out.begin(), out.end());
        return out;
    }
};

} // namespace kvtest
