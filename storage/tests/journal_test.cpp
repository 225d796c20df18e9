// The journal: created, saved and loaded, damaged or left-over files, and a failed save.
#include "storage/journal.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "storage/progress.h"
#include "storage/tests/device_fixture.h"

namespace {

struct RecordingProgress : kv::Progress {
    std::vector<uint32_t> ranges;
    std::vector<std::u16string> texts; // "" for a step without text
    void ShowProgress(const char16_t*, uint32_t) override {}
    void SetProgressRange(uint32_t items) override { ranges.push_back(items); }
    void StepProgress(const char16_t* text) override { texts.push_back(text ? text : u""); }
    void CloseProgress() override {}
};

class JournalTest : public kvtest::DeviceTest {
protected:
    RecordingProgress progress;
    void SetUp() override {
        DeviceTest::SetUp();
        kv::SetProgressInterface(&progress);
    }
    void TearDown() override {
        kv::SetProgressInterface(nullptr);
        kv::DestroyList(&kv::JournalList);
        DeviceTest::TearDown();
    }
    static kv::JournalEntry Entry(uint32_t oid, uint16_t session, uint16_t flags = kv::JF_ADD) {
        kv::JournalEntry e{};
        e.dwOID = oid;
        e.session = session;
        e.flags = flags;
        e.kind = kv::OBJ_FILE;
        e.propOffset = 232 + oid;
        e.dataOffset = kv::kNoDataOffset;
        return e;
    }
    static std::vector<uint8_t> Bytes(const std::vector<kv::JournalEntry>& entries) {
        std::vector<uint8_t> bytes(entries.size() * 32);
        for (size_t i = 0; i < entries.size(); ++i) kv::EncodeJournalEntry(entries[i], bytes.data() + 32 * i);
        return bytes;
    }
    static std::vector<uint32_t> Oids(kv::ObjectList* list) {
        std::vector<uint32_t> oids;
        kv::ListCursor c = kv::ListFirst(list);
        kv::JournalEntry* e = nullptr;
        while (kv::ListNext(&c, nullptr, &e)) oids.push_back(e->dwOID);
        return oids;
    }
    const std::u16string& journal() const { return kv::DerivedStorageNames().journalPath; }
};

TEST_F(JournalTest, MissingJournalIsCreatedEmpty) {
    ASSERT_FALSE(Exists(journal()));
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(kv::CountList(kv::JournalList), 0u);
    EXPECT_TRUE(Exists(journal()));
    EXPECT_TRUE(progress.ranges.empty()); // nothing to load, no progress
}

TEST_F(JournalTest, SaveAndLoadReverseTheOrderAndKeepEveryEntry) {
    kv::JournalList = kv::CreateList();
    for (uint32_t oid = 1; oid <= 5; ++oid) kv::AddEntry(kv::JournalList, Entry(oid, 1));
    ASSERT_EQ(Oids(kv::JournalList), (std::vector<uint32_t>{5, 4, 3, 2, 1}));
    kv::CloseJournal(&kv::JournalList, true, true);
    EXPECT_EQ(kv::JournalList, nullptr);
    EXPECT_EQ(progress.ranges, std::vector<uint32_t>{5});
    EXPECT_EQ(progress.texts, (std::vector<std::u16string>{u"Сохранение списка объектов...", u"", u"", u"", u""}));
    EXPECT_EQ(ReadDeviceFile(journal()), Bytes({Entry(5, 1), Entry(4, 1), Entry(3, 1), Entry(2, 1), Entry(1, 1)}));
    EXPECT_FALSE(Exists(kv::DerivedStorageNames().tempJournalPath));

    progress.ranges.clear();
    progress.texts.clear();
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(Oids(kv::JournalList), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(progress.ranges, std::vector<uint32_t>{5});
    EXPECT_EQ(progress.texts.front(), u"Загрузка списка объектов...");
    EXPECT_EQ(progress.texts.size(), 5u);

    // Saving without progress, and an empty list, leaves an empty journal.
    progress.ranges.clear();
    progress.texts.clear();
    kv::ClearList(kv::JournalList);
    kv::CloseJournal(&kv::JournalList, true, false);
    EXPECT_TRUE(progress.ranges.empty());
    EXPECT_TRUE(Exists(journal()));
    EXPECT_EQ(ReadDeviceFile(journal()).size(), 0u);
}

TEST_F(JournalTest, EqualKeysInTheFileLoadAsOneTheLaterWinning) {
    kv::JournalEntry first = Entry(7, 2), later = Entry(7, 2);
    later.dataOffset = 999;
    ASSERT_TRUE(WriteDeviceFile(journal(), Bytes({first, Entry(8, 2), later})));
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(kv::CountList(kv::JournalList), 2u);
    kv::JournalEntry* found = nullptr;
    kv::FindInList(kv::JournalList, kv::KeyOfEntry(first), &found);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->dataOffset, 999u);
}

TEST_F(JournalTest, AnIncompleteLastEntryIsIgnoredAndLoggedOnce) {
    std::vector<uint8_t> bytes = Bytes({Entry(1, 1), Entry(2, 1)});
    bytes.resize(bytes.size() + 17, 0xAB);
    ASSERT_TRUE(WriteDeviceFile(journal(), bytes));
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(Oids(kv::JournalList), (std::vector<uint32_t>{2, 1}));
    const std::u16string log = LogText();
    EXPECT_EQ(Count(log, u"\r\n"), 1u);
    EXPECT_NE(log.find(u"Module: LoadJournal; Message: Journal size 81 is not a multiple of 32; the last 17 bytes"),
              std::u16string::npos);
}

TEST_F(JournalTest, DeletionWithoutStoredRecordIsSavedAndLoggedOnce) {
    kv::JournalList = kv::CreateList();
    kv::JournalEntry gone = Entry(3, 4, kv::JF_DELETE);
    gone.propOffset = 0;
    kv::AddEntry(kv::JournalList, gone);
    kv::AddEntry(kv::JournalList, Entry(4, 4, kv::JF_DELETE));
    kv::CloseJournal(&kv::JournalList, true, false);
    EXPECT_EQ(ReadDeviceFile(journal()).size(), 64u);
    const std::u16string log = LogText();
    EXPECT_EQ(Count(log, u"Module: CloseJournal; Message: Empty propOffset, but JF_DELETE\r\n"), 1u);
    EXPECT_EQ(Count(log, u"\r\n"), 1u);
}

TEST_F(JournalTest, LeftoverTemporaryFileIsIgnoredAndOverwritten) {
    const std::u16string& temp = kv::DerivedStorageNames().tempJournalPath;
    ASSERT_TRUE(WriteDeviceFile(journal(), Bytes({Entry(1, 1)})));
    ASSERT_TRUE(WriteDeviceFile(temp, std::vector<uint8_t>(100, 0xEE))); // a save that never finished
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(Oids(kv::JournalList), std::vector<uint32_t>{1});
    kv::AddEntry(kv::JournalList, Entry(2, 2));
    kv::CloseJournal(&kv::JournalList, true, false);
    EXPECT_EQ(ReadDeviceFile(journal()), Bytes({Entry(2, 2), Entry(1, 1)}));
    EXPECT_FALSE(Exists(temp));
}

TEST_F(JournalTest, FailedSaveKeepsTheJournalAndFreesTheList) {
    const std::u16string& temp = kv::DerivedStorageNames().tempJournalPath;
    ASSERT_TRUE(WriteDeviceFile(journal(), Bytes({Entry(1, 1)})));
    ASSERT_TRUE(kv::DevCreateDirectory(temp.c_str())); // the temporary file can't be created
    kv::JournalList = kv::CreateList();
    kv::AddEntry(kv::JournalList, Entry(9, 9));
    kv::CloseJournal(&kv::JournalList, true, false);
    EXPECT_EQ(kv::JournalList, nullptr);
    EXPECT_EQ(ReadDeviceFile(journal()), Bytes({Entry(1, 1)}));

    kv::ObjectList* none = nullptr;
    kv::CloseJournal(&none, true, true); // no list: nothing happens
}

TEST_F(JournalTest, LargeJournalRoundTrip) {
    kv::JournalList = kv::CreateList();
    std::vector<kv::JournalEntry> written;
    for (uint32_t i = 0; i < 30000; ++i) {
        kv::JournalEntry e = Entry(i, static_cast<uint16_t>(1 + i % 7));
        e.KestOID = i * 2654435761u;
        kv::AddEntry(kv::JournalList, e);
    }
    kv::CloseJournal(&kv::JournalList, true, true);
    EXPECT_EQ(ReadDeviceFile(journal()).size(), 30000u * 32);
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(kv::CountList(kv::JournalList), 30000u);
    EXPECT_EQ(kv::MaxSession(kv::JournalList), 7);
    EXPECT_EQ(Oids(kv::JournalList).front(), 0u);
    EXPECT_EQ(Oids(kv::JournalList).back(), 29999u);
}

} // namespace
