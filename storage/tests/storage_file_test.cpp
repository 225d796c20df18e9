// The storage file: the device's identity, creation, the open's result codes and the description.
#include "storage/storage_file.h"

#include <gtest/gtest.h>

#include "model/object_list.h"
#include "storage/oplog.h"
#include "storage/tests/device_fixture.h"

namespace {

// Tests the storage file by writing headers and descriptions byte by byte, or by letting
// kv::CreateStorage write them, and then reading them back through the header reader or
// kv::OpenStorage. The fixture first fills a header with this device's identity; tests copy it and
// change single fields, so that a refused open can be put down to that one change. An open also
// needs the journal, which is why the helper that writes a storage file writes an empty journal
// with it. Opening leaves its results in global lists and a current header.
class StorageFileTest : public kvtest::StorageDeviceTest {
protected:
    void SetUp() override {
        StorageDeviceTest::SetUp();
        kv::FillDeviceIdentity(&device);
    }
    kv::StorageHeader device{};

    // Writes a storage file with `header` and `description` bytes behind it, plus an empty journal.
    void WriteStorage(const kv::StorageHeader& header, const std::vector<uint8_t>& description = {0, 0, 0, 0}) {
        std::vector<uint8_t> bytes(kv::kStorageHeaderSize);
        kv::EncodeStorageHeader(header, bytes.data());
        bytes.insert(bytes.end(), description.begin(), description.end());
        ASSERT_TRUE(WriteDeviceFile(kv::DerivedStorageNames().storageFilePath, bytes));
        ASSERT_TRUE(WriteDeviceFile(kv::DerivedStorageNames().journalPath, {}));
    }
};

// Stands in for the description dialog. It hands over the answer even when confirm is false, so a
// cancelled dialog is seen to discard text that was filled in.
struct Prompt : kv::DescriptionPrompt {
    std::u16string answer;
    bool confirm = true;
    std::u16string seenDeviceName;
    bool AskDescription(const kv::StorageHeader& header, std::u16string* text) override {
        seenDeviceName = header.deviceName;
        *text = answer;
        return confirm;
    }
};

TEST_F(StorageFileTest, DeviceIdentityComesFromTheDeviceAndItsIdentKey) {
    EXPECT_EQ(std::u16string(device.deviceName), u"Неизвестный");
    EXPECT_EQ(device.processorType, 2577u);
    EXPECT_EQ(device.formatMajor, 1u);
    EXPECT_EQ(device.formatMinor, 4u);

    kv::DevHKey key = 0;
    uint32_t disposition = 0;
    ASSERT_EQ(kv::DevRegCreateKeyEx(kv::DEV_HKEY_LOCAL_MACHINE, u"Ident", &key, &disposition), 0);
    const char16_t name[] = u"Pocket_PC";
    // sizeof counts the terminator: 9 characters and a zero make 20 bytes.
    ASSERT_EQ(kv::DevRegSetValueEx(key, u"OrigName", kv::DEV_REG_SZ, reinterpret_cast<const uint8_t*>(name),
                                   sizeof name),
              0);
    kv::DevRegCloseKey(key);
    // The identity is read when the header is filled, so the fixture's header keeps the name from
    // before the key existed and a fresh one is needed.
    kv::StorageHeader named{};
    kv::FillDeviceIdentity(&named);
    EXPECT_EQ(std::u16string(named.deviceName), u"Pocket_PC");

    struct Case { uint32_t type; const char16_t* name; };
    for (Case c : {Case{2577, u"StrongARM"}, Case{4000, u"MIPS"}, Case{10003, u"SH3"}, Case{10005, u"SH4"},
                   Case{586, u"Неизвестный"}})
        EXPECT_EQ(std::u16string(kv::ProcessorName(c.type)), c.name) << c.type;
}

TEST_F(StorageFileTest, CreateStorageWritesTheHeaderWithOrWithoutDescription) {
    const kv::StorageNames& n = kv::DerivedStorageNames();
    auto plain = kv::CreateStorage(n.journalPath, true);
    ASSERT_TRUE(plain);
    std::vector<uint8_t> bytes = ReadDeviceFile(n.storageFilePath);
    ASSERT_EQ(bytes.size(), 236u);
    // Bytes 228 to 231 hold the description length and the text starts at 232; an empty
    // description still takes four zero bytes, which gives 236.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 228, bytes.end()), std::vector<uint8_t>(8, 0));
    // Low byte first: 2577 is 0x0A11, stored as 0x11, 0x0A.
    EXPECT_EQ(bytes[200] | bytes[201] << 8, 2577);
    EXPECT_EQ(bytes[212], 1);
    EXPECT_EQ(bytes[216], 4);
    EXPECT_NE(plain->createdTime, 0u);

    Prompt prompt;
    prompt.answer = u"Дом";
    kv::SetDescriptionPrompt(&prompt);
    auto described = kv::CreateStorage(n.journalPath, false);
    ASSERT_TRUE(described);
    EXPECT_EQ(prompt.seenDeviceName, u"Неизвестный");
    // The length counts bytes, not characters: three UTF-16 units are 6 bytes, and 232 + 6 gives
    // the file size of 238.
    EXPECT_EQ(described->descriptionLength, 6u);
    EXPECT_EQ(std::u16string(described->description), u"Дом");
    bytes = ReadDeviceFile(n.storageFilePath);
    ASSERT_EQ(bytes.size(), 238u); // replaced, not appended to
    EXPECT_EQ(bytes[228], 6);
    EXPECT_EQ(bytes[232] | bytes[233] << 8, u'Д');

    prompt.confirm = false; // cancelled: as without the dialog
    ASSERT_TRUE(kv::CreateStorage(n.journalPath, false));
    EXPECT_EQ(ReadDeviceFile(n.storageFilePath).size(), 236u);
    // The prompt is a local object, so it must be unregistered before the test returns.
    kv::SetDescriptionPrompt(nullptr);

    auto read = kv::ReadStorageHeader(n.storageFilePath);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->createdTime, kv::ReadStorageHeader(n.storageFilePath)->createdTime);
    EXPECT_EQ(read->descriptionLength, 0u);

    EXPECT_FALSE(kv::CreateStorage(u"\\No Such Folder\\x.jrn", true));
}

TEST_F(StorageFileTest, OpenStorageResultCodesAndCompatibility) {
    struct Case {
        const char* what;
        uint32_t major, minor;
        int processorDelta, osMinorDelta;
        int result; // 0 = opens
    };
    // The processor and OS differences are added to the device's own values, so the cases don't
    // depend on what those values are. Formats 1.3 and 1.4 open; an older or newer one gets its
    // own result code.
    const Case cases[] = {
        {"format 1.0", 1, 0, 0, 0, kv::OPEN_OLD_FORMAT},
        {"format 1.3", 1, 3, 0, 0, 0},
        {"format 1.4", 1, 4, 0, 0, 0},
        {"format 1.5 (newer)", 1, 5, 0, 0, kv::OPEN_INCOMPATIBLE},
        {"format 2.4", 2, 4, 0, 0, kv::OPEN_INCOMPATIBLE},
        {"other processor", 1, 4, 1, 0, kv::OPEN_INCOMPATIBLE},
        {"other OS version", 1, 4, 0, 1, kv::OPEN_INCOMPATIBLE},
    };
    for (const Case& c : cases) {
        kv::StorageHeader stored = device;
        stored.formatMajor = c.major;
        stored.formatMinor = c.minor;
        stored.processorType += c.processorDelta;
        stored.osMinor += c.osMinorDelta;
        // 12 characters and the terminator make 13 units.
        std::char_traits<char16_t>::copy(stored.deviceName, u"another name", 13); // names are not compared
        stored.createdTime = 12345;
        WriteStorage(stored);
        // Drops the list an earlier case may have opened, so that the check below sees the one
        // this open made.
        kv::DestroyList(&kv::FirstList);
        int result = 0;
        const int ok = kv::OpenStorage(kv::DerivedStorageNames().journalPath, &result);
        EXPECT_EQ(ok, c.result == 0) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        // A refused open must leave no current header, even when the case before it opened: format
        // 1.5 follows 1.4 here.
        EXPECT_EQ(kv::CurrentStorageHeader() != nullptr, c.result == 0) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(kv::CurrentStorageHeader()->createdTime, 12345u);
            EXPECT_TRUE(kv::FirstList && kv::SecondList);
            EXPECT_EQ(kv::CountList(kv::FirstList), 0u);
        }
    }

    int result = 0;
    // Only the storage file goes first, so the journal is found but no header can be read. Once
    // the journal is gone too, the result changes to no storage at all.
    ASSERT_TRUE(kv::DevDeleteFile(kv::DerivedStorageNames().storageFilePath.c_str()));
    EXPECT_FALSE(kv::OpenStorage(kv::DerivedStorageNames().journalPath, &result));
    EXPECT_EQ(result, kv::OPEN_NO_HEADER);
    ASSERT_TRUE(kv::DevDeleteFile(kv::DerivedStorageNames().journalPath.c_str()));
    EXPECT_FALSE(kv::OpenStorage(kv::DerivedStorageNames().journalPath, &result));
    EXPECT_EQ(result, kv::OPEN_NO_STORAGE);
    EXPECT_EQ(kv::CurrentStorageHeader(), nullptr);
    kv::DestroyList(&kv::FirstList);
    kv::DestroyList(&kv::SecondList);
}

TEST_F(StorageFileTest, AnOverlongStoredDescriptionIsCutTo199Characters) {
    kv::StorageHeader stored = device;
    stored.descriptionLength = 1000;
    std::vector<uint8_t> text;
    // Writes 500 characters as little-endian UTF-16, 1000 bytes in all, which agrees with the
    // stored length; so it is the limit on characters that cuts the text, not a short file.
    for (int i = 0; i < 500; ++i) {
        text.push_back(static_cast<uint8_t>('a' + i % 26));
        text.push_back(0);
    }
    WriteStorage(stored, text);
    auto header = kv::ReadStorageHeader(kv::DerivedStorageNames().storageFilePath);
    ASSERT_TRUE(header);
    const std::u16string description = header->description;
    ASSERT_EQ(description.size(), 199u);
    EXPECT_EQ(description.substr(0, 3), u"abc");

    // A description that claims more than the file holds reads what is there.
    stored.descriptionLength = 300;
    WriteStorage(stored, {'x', 0, 'y', 0});
    header = kv::ReadStorageHeader(kv::DerivedStorageNames().storageFilePath);
    ASSERT_TRUE(header);
    EXPECT_EQ(std::u16string(header->description), u"xy");
}

TEST_F(StorageFileTest, DeviceBlockOfTheDescriptionDialog) {
    kv::StorageHeader header = device;
    header.osMajor = 4;
    // The minor version is printed with two digits, so 2 appears as 02 in "v4.02".
    header.osMinor = 2;
    header.createdTime = 127000000000000000ull;
    uint64_t local = 0;
    // The block shows local time and FormatFileTime changes no time zone, so the expected text is
    // converted first. This keeps the test independent of the zone set on the device.
    ASSERT_TRUE(kv::DevFileTimeToLocalFileTime(header.createdTime, &local));
    std::u16string created;
    ASSERT_TRUE(kv::FormatFileTime(local, &created, kv::DATE_LONG));
    EXPECT_EQ(kv::FormatDeviceBlock(header), u"Устройство: Неизвестный, Процессор:StrongARM(2577)\r\n"
                                             u"Windows CE v4.02\r\nХранилище создано " +
                                                 created + u"\r\n----------\r\n");
}

} // namespace
