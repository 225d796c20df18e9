// The journal: created, saved and loaded, damaged or left-over files, and a failed save.
#include "storage/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "model/object_info.h"
#include "platform/shim/host_shim.h"
#include "storage/progress.h"
#include "storage/tests/device_fixture.h"

namespace {

// Stands in for the progress window and keeps what it is told: `ranges` gets one item per loading
// or saving run that shows progress, `texts` one per step, so their sizes count runs and steps.
struct RecordingProgress : kv::Progress {
    std::vector<uint32_t> ranges;
    std::vector<std::u16string> texts; // "" for a step without text
    void ShowProgress(const char16_t*, uint32_t) override {}
    void SetProgressRange(uint32_t items) override { ranges.push_back(items); }
    // A null text is stored as "", since building a std::u16string from a null pointer is
    // undefined and the step must still be counted.
    void StepProgress(const char16_t* text) override { texts.push_back(text ? text : u""); }
    void CloseProgress() override {}
};

// Runs each journal test on the fixture's device with `progress` installed. The helpers build
// entries, the bytes expected in the file, and the order of a loaded list.
class JournalTest : public kvtest::StorageDeviceTest {
protected:
    RecordingProgress progress;
    void SetUp() override {
        StorageDeviceTest::SetUp();
        kv::SetProgressInterface(&progress);
    }
    void TearDown() override {
        // The interface is a plain pointer to a member of this fixture, so it is taken out before
        // the object goes.
        kv::SetProgressInterface(nullptr);
        // JournalList is a global that outlives the test. Some tests leave it loaded; after
        // CloseJournal it is already null here.
        kv::DestroyList(&kv::JournalList);
        StorageDeviceTest::TearDown();
    }
    // `propOffset` lies past the 232-byte header (oid 3 gives 235), but no record is written
    // there. A test that needs a real record sets the offsets itself. Fields not set here are
    // zero, so the encoded bytes are the same on every run.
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
    // The journal has no header: entry i takes the 32 bytes from 32 * i, in the order given.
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
    // A reference into the derived names, not a copy: it follows the next DeriveStorageNames.
    const std::u16string& journal() const { return kv::DerivedStorageNames().journalPath; }
};

TEST_F(JournalTest, MissingJournalIsCreatedEmpty) {
    // Without this check a file left at the path would let the test pass with nothing created.
    ASSERT_FALSE(Exists(journal()));
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(kv::CountList(kv::JournalList), 0u);
    EXPECT_TRUE(Exists(journal()));
    EXPECT_TRUE(progress.ranges.empty()); // nothing to load, no progress
}

TEST_F(JournalTest, SaveAndLoadReverseTheOrderAndKeepEveryEntry) {
    kv::JournalList = kv::CreateList();
    for (uint32_t oid = 1; oid <= 5; ++oid) kv::AddEntry(kv::JournalList, Entry(oid, 1));
    // AddEntry puts each entry at the front, so adding 1 to 5 gives 5 to 1. The save writes in
    // list order and the load adds at the front again, which turns the order back to 1 to 5.
    ASSERT_EQ(Oids(kv::JournalList), (std::vector<uint32_t>{5, 4, 3, 2, 1}));
    kv::CloseJournal(&kv::JournalList, true, true);
    EXPECT_EQ(kv::JournalList, nullptr);
    EXPECT_EQ(progress.ranges, std::vector<uint32_t>{5});
    // One step per entry, but only the first carries the text.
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
    // Emptied, not destroyed: an empty list is saved as a journal of 0 bytes, while a null list
    // would make CloseJournal do nothing.
    kv::ClearList(kv::JournalList);
    kv::CloseJournal(&kv::JournalList, true, false);
    EXPECT_TRUE(progress.ranges.empty());
    EXPECT_TRUE(Exists(journal()));
    EXPECT_EQ(ReadDeviceFile(journal()).size(), 0u);
}

TEST_F(JournalTest, EqualKeysInTheFileLoadAsOneTheLaterWinning) {
    // The key is the same for both, as object id and session agree; `dataOffset` is not part of it
    // and tells which of the two was kept.
    kv::JournalEntry first = Entry(7, 2), later = Entry(7, 2);
    later.dataOffset = 999;
    // Entry 8 stands between the two, so they must be matched by key and not merely as neighbours.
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
    // Two whole entries are 64 bytes; 17 more make 81, and 81 % 32 = 17 is the tail the log line
    // names.
    bytes.resize(bytes.size() + 17, 0xAB);
    ASSERT_TRUE(WriteDeviceFile(journal(), bytes));
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(Oids(kv::JournalList), (std::vector<uint32_t>{2, 1}));
    const std::u16string log = LogText();
    // One line break in the whole log: the damage is reported once and nothing else is.
    EXPECT_EQ(Count(log, u"\r\n"), 1u);
    EXPECT_NE(log.find(u"Module: LoadJournal; Message: Journal size 81 is not a multiple of 32; the last 17 bytes"),
              std::u16string::npos);
}

TEST_F(JournalTest, DeletionWithoutStoredRecordIsSavedAndLoggedOnce) {
    kv::JournalList = kv::CreateList();
    kv::JournalEntry gone = Entry(3, 4, kv::JF_DELETE);
    // Only this entry lacks a stored record; the deletion of object 4 keeps offset 236 and must
    // cause no log line.
    gone.propOffset = 0;
    kv::AddEntry(kv::JournalList, gone);
    kv::AddEntry(kv::JournalList, Entry(4, 4, kv::JF_DELETE));
    kv::CloseJournal(&kv::JournalList, true, false);
    // The missing offset is only logged: both entries are written, 2 * 32 bytes.
    EXPECT_EQ(ReadDeviceFile(journal()).size(), 64u);
    const std::u16string log = LogText();
    EXPECT_EQ(Count(log, u"Module: CloseJournal; Message: Empty propOffset, but JF_DELETE\r\n"), 1u);
    EXPECT_EQ(Count(log, u"\r\n"), 1u);
}

TEST_F(JournalTest, LeftoverTemporaryFileIsIgnoredAndOverwritten) {
    const std::u16string& temp = kv::DerivedStorageNames().tempJournalPath;
    ASSERT_TRUE(WriteDeviceFile(journal(), Bytes({Entry(1, 1)})));
    // Filled with 0xEE and not a multiple of 32 long, so entries read from it by mistake would
    // show in the list.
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
    // A folder of that name makes creating the file fail before a byte is saved.
    ASSERT_TRUE(kv::DevCreateDirectory(temp.c_str())); // the temporary file can't be created
    kv::JournalList = kv::CreateList();
    kv::AddEntry(kv::JournalList, Entry(9, 9));
    kv::CloseJournal(&kv::JournalList, true, false);
    // The list is freed even though the save failed, so entry 9 is gone and the journal on the
    // card is what remains.
    EXPECT_EQ(kv::JournalList, nullptr);
    EXPECT_EQ(ReadDeviceFile(journal()), Bytes({Entry(1, 1)}));

    kv::ObjectList* none = nullptr;
    kv::CloseJournal(&none, true, true); // no list: nothing happens
}

// A save that a full card, a failed flush, the program's end or a power cut strikes: the journal is
// the old one whole, or (once the new one is on the disk) the new one whole; never a mix, never cut.
TEST_F(JournalTest, AFaultInTheSaveLeavesTheOldJournalOrTheNewOneWhole) {
    using kv::hostshim::Call;
    using kv::hostshim::Fault;
    const std::vector<uint8_t> old = Bytes({Entry(1, 1)});
    std::vector<kv::JournalEntry> entries;
    // 5000 * 32 = 160,000 bytes. The cases below count on three writes, the third being the last.
    for (uint32_t oid = 1; oid <= 5000; ++oid) entries.push_back(Entry(oid, 2)); // three blocks
    // Reversed, because entries added at the front are saved last one first.
    const std::vector<uint8_t> fresh = Bytes(std::vector<kv::JournalEntry>(entries.rbegin(), entries.rend()));
    const std::string card = (image / "cards").string();
    // In each arm, the number after the call tells which call of that kind is struck: Write, 2 is
    // the second write. The last case names no file, so the save's own flush counts as the first
    // and the flush of the other file as the second.
    const struct {
        const char* what;
        kv::hostshim::Arm arm;
        // What CloseJournal must return; `isNew` tells which journal must be found afterwards.
        bool saved;
        bool isNew;
    } cases[] = {
        {"a full card at the first write", {Fault::Fail, Call::Write, 1, 0, ".jrn", ""}, false, false},
        {"a full card in the second write", {Fault::Fail, Call::Write, 2, 1000, ".jrn", ""}, false, false},
        {"a failed flush", {Fault::Fail, Call::Flush, 1, 0, ".jrn", ""}, false, false},
        {"the end in the last write", {Fault::Kill, Call::Write, 3, 1000, ".jrn", ""}, false, false},
        {"a power cut at the flush", {Fault::PowerCut, Call::Flush, 1, 0, ".jrn", card}, false, false},
        // The flush of another file after the save: whatever the save left unflushed is lost there.
        {"a power cut after the save", {Fault::PowerCut, Call::Flush, 2, 0, "", card}, true, true},
    };
    kv::hostshim::Install();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the old journal, whatever the one before left.
        ASSERT_TRUE(WriteDeviceFile(journal(), old));
        kv::JournalList = kv::CreateList();
        for (const kv::JournalEntry& e : entries) kv::AddEntry(kv::JournalList, e);
        // Armed only once the old journal and the list are ready, so that the calls are counted
        // from the save on.
        kv::hostshim::Set(c.arm);
        EXPECT_EQ(kv::CloseJournal(&kv::JournalList, true, false), c.saved);
        if (c.saved) {
            ASSERT_TRUE(WriteDeviceFile(u"\\Storage Card\\other", {1, 2, 3}));
            const kv::DevHandle f = kv::DevCreateFile(u"\\Storage Card\\other", kv::DEV_GENERIC_WRITE, 0, kv::DEV_OPEN_EXISTING, 0);
            // The armed power cut strikes here, after CloseJournal has reported success. A journal
            // renamed but not flushed would be lost at this point.
            EXPECT_FALSE(kv::DevFlushFileBuffers(f));
            kv::DevCloseHandle(f);
        }
        // A call number that is never reached would leave the save undisturbed; such a case fails
        // here.
        EXPECT_TRUE(kv::hostshim::Fired());
        const bool ended = kv::hostshim::Ended();
        kv::hostshim::Disarm();
        if (ended) { // the program starts again
            // Attaching the same image again shows what a restarted program would find on the
            // card.
            kv::DevDetach();
            std::string error;
            ASSERT_TRUE(kv::DevAttach(image.string(), &error)) << error;
        } else {
            // Checked only when the program lived on and could clean up; after a kill or a power
            // cut the temporary file may remain.
            EXPECT_FALSE(Exists(kv::DerivedStorageNames().tempJournalPath));
        }
        // Comparing all bytes rules out a mix or a cut file: exactly the old 32 bytes or the new
        // 160,000 are accepted.
        EXPECT_TRUE(ReadDeviceFile(journal()) == (c.isNew ? fresh : old));
    }
    kv::hostshim::Remove();
}

TEST_F(JournalTest, LargeJournalRoundTrip) {
    kv::JournalList = kv::CreateList();
    std::vector<kv::JournalEntry> written;
    for (uint32_t i = 0; i < 30000; ++i) {
        // Sessions run from 1 to 7 and start over: i = 6 gives 7, i = 7 gives 1.
        kv::JournalEntry e = Entry(i, static_cast<uint16_t>(1 + i % 7));
        // Unsigned arithmetic wraps at 2^32, and the odd factor gives each i a different value.
        e.KestOID = i * 2654435761u;
        kv::AddEntry(kv::JournalList, e);
    }
    kv::CloseJournal(&kv::JournalList, true, true);
    EXPECT_EQ(ReadDeviceFile(journal()).size(), 30000u * 32);
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(kv::CountList(kv::JournalList), 30000u);
    EXPECT_EQ(kv::MaxSession(kv::JournalList), 7);
    // Object 29999 is first in the saved file, and loading at the front turns the order round
    // again.
    EXPECT_EQ(Oids(kv::JournalList).front(), 0u);
    EXPECT_EQ(Oids(kv::JournalList).back(), 29999u);
}

// Entries the storage file can't back are set aside when the journal is opened: no list sees them,
// the storage counts as damaged, and a save keeps them in the file as they were.
TEST_F(JournalTest, DamagedEntriesAreSetAsideAndKeptInTheFile) {
    ASSERT_TRUE(kv::CreateStorage(journal(), true)); // 236 bytes: the header and an empty description
    std::vector<uint8_t> sav = ReadDeviceFile(kv::DerivedStorageNames().storageFilePath);
    // Adds one record and `dataSize` bytes of content to `sav` and returns the record's offset,
    // taken before the insertion.
    auto append = [&](const std::u16string& name, uint32_t attr, uint32_t dataSize, uint16_t kind = kv::OBJ_FILE) {
        kv::ObjectInfo info{};
        info.kind = kind;
        info.attr = attr;
        info.dataSize = dataSize;
        kv::SetObjectInfoName(&info, name.data(), name.size());
        const auto at = static_cast<uint32_t>(sav.size());
        uint8_t bytes[kv::kMaxObjectInfoSize];
        sav.insert(sav.end(), bytes, bytes + kv::EncodeObjectInfo(info, bytes));
        sav.insert(sav.end(), dataSize, 0x33);
        return at;
    };
    // Each session's records follow its title.
    auto title = [&](uint16_t session) {
        kv::JournalEntry e = Entry(0, session);
        e.kind = kv::OBJ_TITLE;
        e.propOffset = append(u"Title", 0, 0, kv::OBJ_TITLE);
        // Read after the append, so it is the end of the title's record, where the session's next
        // record will start.
        e.dataOffset = static_cast<uint32_t>(sav.size());
        return e;
    };
    // The order of the appends is the layout of the file: title 1, folder, title 2, file. It
    // decides which session's part a record lies in.
    const kv::JournalEntry title1 = title(1);
    kv::JournalEntry folder = Entry(1, 1);
    folder.propOffset = append(u"\\F", kv::DEV_FILE_ATTRIBUTE_DIRECTORY, 0);
    const kv::JournalEntry title2 = title(2);
    kv::JournalEntry file = Entry(2, 2);
    file.propOffset = append(u"\\F\\b.txt", 0, 10);
    // The 10 bytes of content were appended last, so they start 10 before the end.
    file.dataOffset = static_cast<uint32_t>(sav.size()) - 10;
    ASSERT_TRUE(WriteDeviceFile(kv::DerivedStorageNames().storageFilePath, sav));
    // A sound deletion: session 2 records as gone what session 1 stored, and points at that same
    // record.
    kv::JournalEntry folderGone = folder;
    folderGone.session = 2;
    folderGone.flags = kv::JF_DELETE;

    // Each copy starts from a sound entry and, besides its own object id, gets at most one fault,
    // so each is set aside for one known reason.
    kv::JournalEntry neverStored = folderGone, pastTheEnd = file, unknownKind = file, bothFlags = file,
                     otherSession = file, noSuchSession = file;
    neverStored.dwOID = 77;
    pastTheEnd.dwOID = 78;
    // The offset equal to the file's size is the first one outside it.
    pastTheEnd.propOffset = static_cast<uint32_t>(sav.size());
    unknownKind.dwOID = 79;
    unknownKind.kind = 3;
    bothFlags.dwOID = 80;
    bothFlags.flags = kv::JF_ADD | kv::JF_DELETE;
    otherSession.dwOID = 81;
    otherSession.session = 1; // its record lies in session 2's part of the file
    noSuchSession.dwOID = 82;
    noSuchSession.session = 250;
    const std::vector<kv::JournalEntry> all{title1,       folder,      title2,    file,         folderGone,
                                            neverStored,  pastTheEnd,  unknownKind, bothFlags, otherSession,
                                            noSuchSession};
    ASSERT_TRUE(WriteDeviceFile(journal(), Bytes(all)));

    ASSERT_TRUE(kv::OpenJournal());
    auto sorted = [](std::vector<uint32_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // Object id 0 appears twice for the two titles, 1 twice for the folder stored and gone, and 2
    // for the file.
    EXPECT_EQ(sorted(Oids(kv::JournalList)), (std::vector<uint32_t>{0, 0, 1, 1, 2}));
    EXPECT_TRUE(kv::StorageDamaged());
    std::map<uint32_t, kv::EntryDamage> damage;
    for (const kv::SetAsideEntry& aside : kv::SetAsideEntries()) damage[aside.entry.dwOID] = aside.damage;
    // The ids 77 to 82 differ, so keying by id loses no entry.
    ASSERT_EQ(damage.size(), 6u);
    EXPECT_EQ(damage[77].why, u"recorded as gone, but no earlier session stored this version");
    EXPECT_NE(damage[78].why.find(u"lies past the end of the storage file"), std::u16string::npos);
    EXPECT_EQ(damage[79].why, u"unknown object kind 3");
    EXPECT_EQ(damage[80].why, u"flags 0x000c are neither stored nor gone");
    EXPECT_EQ(damage[81].why, u"its record lies outside the part of the storage file session 1 wrote");
    EXPECT_EQ(damage[82].why, u"session 250 has no title");
    // Only a session that doesn't fit its record's place, or has no title, may be what is damaged.
    for (const auto& [oid, d] : damage) EXPECT_EQ(d.sessionInDoubt, oid == 81 || oid == 82) << oid;
    EXPECT_NE(LogText().find(u"Module: OpenJournal; Message: 6 damaged journal entries set aside"), std::u16string::npos);

    kv::CloseJournal(&kv::JournalList, true, false);
    // Closing also drops the set-aside entries' effect on the storage's state; the next open
    // judges the files anew.
    EXPECT_FALSE(kv::StorageDamaged());
    const std::vector<uint8_t> saved = ReadDeviceFile(journal());
    ASSERT_EQ(saved.size(), all.size() * 32);
    // A multiset, as ids 0 and 1 occur twice and the order in which set-aside entries are written
    // is left open.
    std::multiset<uint32_t> savedOids;
    for (size_t at = 0; at < saved.size(); at += 32) savedOids.insert(kv::DecodeJournalEntry(&saved[at]).dwOID);
    EXPECT_EQ(savedOids, (std::multiset<uint32_t>{0, 0, 1, 1, 2, 77, 78, 79, 80, 81, 82}));

    // A storage file cut inside the last stored item: that item and nothing before it.
    sav.resize(sav.size() - 4);
    ASSERT_TRUE(WriteDeviceFile(kv::DerivedStorageNames().storageFilePath, sav));
    ASSERT_TRUE(WriteDeviceFile(journal(), Bytes({title1, folder, title2, file, folderGone})));
    ASSERT_TRUE(kv::OpenJournal());
    EXPECT_EQ(sorted(Oids(kv::JournalList)), (std::vector<uint32_t>{0, 0, 1, 1}));
    ASSERT_EQ(kv::SetAsideEntries().size(), 1u);
    EXPECT_NE(kv::SetAsideEntries()[0].damage.why.find(u"is cut off by the end of the storage file"), std::u16string::npos);
    EXPECT_EQ(kv::SetAsideEntries()[0].name, u"\\F\\b.txt");
}

} // namespace
