// Forgetting old sessions: what the kept sessions restore and show, what the card gets back, and the
// switch to the rewritten storage settled from every point a kill can leave it at.
#include "engine/forget.h"

#include <algorithm>
#include <set>

#include "engine/storage_check.h"
#include "engine/tests/device_dump.h"
#include "engine/tests/engine_fixture.h"

namespace {

using kvtest::DumpDevice;

uint32_t AddRecord(const std::u16string& db, int32_t value) {
    uint32_t dbOid = 0;
    const kv::DevHandle h = kv::DevOpenDatabase(&dbOid, db.c_str(), 0, 0);
    EXPECT_NE(h, kv::DEV_INVALID_HANDLE);
    kv::DevPropVal p = kvtest::Prop(1, kv::DEV_CEVT_I4);
    p.val.lVal = value;
    const uint32_t oid = kv::DevWriteRecordProps(h, 0, 1, &p);
    kv::DevCloseHandle(h);
    return oid;
}

class Forget : public kvtest::EngineTest {
protected:
    static constexpr size_t kBigBytes = 120000;

    // Six sessions, each changing files, registry values and records; the big files of the first
    // three are gone or replaced by the fourth, so forgetting those sessions frees their room.
    void MakeSixSessions() {
        kv::DevCreateDirectory(u"\\My Documents");
        ASSERT_NE(kv::DevCreateDatabase(u"Notes", 0x20, 0, nullptr), 0u);
        for (uint16_t s = 1; s <= 6; ++s) {
            const std::string n = std::to_string(s);
            const std::u16string u(n.begin(), n.end());
            WriteText(u"\\My Documents\\every.txt", "session " + n);
            WriteText(u"\\My Documents\\s" + u + u".txt", n);
            if (s <= 3) WriteFile(u"\\My Documents\\big.bin", std::vector<uint8_t>(kBigBytes, static_cast<uint8_t>(s)));
            if (s == 4) {
                ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\big.bin"));
            }
            if (s == 5) {
                ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\s2.txt"));
            }
            SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Forget", u"v", kv::DEV_REG_DWORD, Dword(s));
            SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Forget\\K" + u, u"x", kv::DEV_REG_SZ, Sz(u));
            AddRecord(u"Notes", s);
            int state = 0;
            kv::BackupSession(s, (u"session " + u).c_str(), false, &state);
            ASSERT_EQ(state, kv::STATE_DONE) << s;
            dumps.push_back(DumpDevice());
        }
    }

    // A session's differences as the special restore builds them, object by object.
    static std::set<std::string> Differences(uint16_t older, uint16_t session) {
        EXPECT_TRUE(kv::FindDifferenceEx(older, session));
        std::set<std::string> out;
        kv::ListCursor cursor = kv::ListFirst(kv::DiffList);
        kv::JournalEntry* e = nullptr;
        while (kv::ListNext(&cursor, nullptr, &e))
            out.insert(std::to_string(e->kind) + " " + std::to_string(e->flags) + " " + std::to_string(e->dwOID) + " " +
                       std::to_string(e->KestOID) + " " + std::to_string(e->propCRC) + " " + std::to_string(e->dataCRC));
        kv::EndOperation(true);
        return out;
    }

    static std::vector<kv::SessionSummary> Summaries() {
        std::vector<kv::SessionSummary> sessions;
        uint32_t damaged = 0;
        std::u16string error;
        EXPECT_TRUE(kv::ReadSessionSummaries(kv::DerivedStorageNames().journalPath,
                                             kv::DerivedStorageNames().storageFilePath, &sessions, &damaged, &error));
        EXPECT_EQ(damaged, 0u);
        return sessions;
    }

    static void ExpectSound() {
        kv::StorageCheck check;
        std::u16string error;
        ASSERT_TRUE(kv::CheckStorageFiles(kv::DerivedStorageNames().journalPath,
                                          kv::DerivedStorageNames().storageFilePath, &check, &error));
        EXPECT_TRUE(check.Sound());
    }

    static uint64_t FileSize(const std::u16string& path) { return ReadFile(path).size(); }

    std::vector<std::vector<std::string>> dumps; // after each session's backup
};

TEST_F(Forget, KeptSessionsRestoreAndShowAsBefore) {
    ASSERT_NO_FATAL_FAILURE(MakeSixSessions());
    const auto header = kv::ReadStorageHeader(kv::DerivedStorageNames().storageFilePath);
    const std::vector<kv::SessionSummary> before = Summaries();
    std::map<uint16_t, std::set<std::string>> shown;
    shown[4] = Differences(0, 4); // what session 4 holds once nothing comes before it
    for (uint16_t s = 5; s <= 6; ++s) shown[s] = Differences(s - 1, s);
    const uint64_t oldSize = FileSize(kv::DerivedStorageNames().storageFilePath);

    kv::ForgetPlan plan;
    ASSERT_TRUE(kv::PlanForget(3, &plan));
    EXPECT_EQ(plan.sessions, 6u);
    EXPECT_EQ(plan.firstKept, 4);
    EXPECT_EQ(plan.lastForgotten, 3);
    // The three versions of the big file are gone from the storage.
    EXPECT_GE(plan.Freed(), 3 * kBigBytes);

    int state = 0;
    ASSERT_EQ(kv::ForgetSessions(3, &state), 1);
    EXPECT_EQ(state, kv::FORGET_DONE);
    const uint64_t newSize = FileSize(kv::DerivedStorageNames().storageFilePath);
    EXPECT_LE(newSize + 3 * kBigBytes, oldSize);
    EXPECT_EQ(plan.newBytes, newSize + FileSize(kv::DerivedStorageNames().journalPath));
    ASSERT_NO_FATAL_FAILURE(ExpectSound());

    // The storage's own description and date, and each kept session's, stay.
    const auto kept = kv::ReadStorageHeader(kv::DerivedStorageNames().storageFilePath);
    ASSERT_TRUE(header && kept);
    EXPECT_EQ(std::u16string(kept->description), std::u16string(header->description));
    EXPECT_EQ(kept->createdTime, header->createdTime);
    const std::vector<kv::SessionSummary> after = Summaries();
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after[i].session, before[i + 3].session);
        EXPECT_EQ(after[i].time, before[i + 3].time);
        EXPECT_EQ(after[i].description, before[i + 3].description);
    }
    EXPECT_EQ(Differences(0, 4), shown[4]);
    for (uint16_t s = 5; s <= 6; ++s) EXPECT_EQ(Differences(s - 1, s), shown[s]) << s;

    // Each kept session restores exactly; a forgotten one is no longer there.
    for (const uint16_t s : {4, 6, 5, 4}) {
        EXPECT_EQ(Restore(s), kv::STATE_DONE) << s;
        EXPECT_EQ(DumpDevice(), dumps[s - 1]) << s;
    }
    EXPECT_EQ(Restore(3), kv::STATE_NO_SUCH_SESSION);
    ASSERT_NO_FATAL_FAILURE(ExpectSound());

    // Backups go on from the last session; forgetting all but one leaves a first session.
    WriteText(u"\\My Documents\\after.txt", "after");
    EXPECT_EQ(Backup(7), kv::STATE_DONE);
    ASSERT_EQ(kv::ForgetSessions(1, &state), 1);
    EXPECT_EQ(Summaries().size(), 1u);
    ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\after.txt"));
    EXPECT_EQ(Restore(7), kv::STATE_DONE);
    EXPECT_EQ(ReadFile(u"\\My Documents\\after.txt"), Bytes("after"));
}

TEST_F(Forget, NothingToForgetNoRoomOrDamage) {
    ASSERT_NO_FATAL_FAILURE(MakeSixSessions());
    const auto journal = ReadFile(kv::DerivedStorageNames().journalPath);
    const auto storage = ReadFile(kv::DerivedStorageNames().storageFilePath);
    int state = 0;
    for (const uint32_t keep : {0u, 6u, 9u}) {
        EXPECT_EQ(kv::ForgetSessions(keep, &state), 1) << keep;
        EXPECT_EQ(state, kv::FORGET_NOTHING) << keep;
    }
    // The new storage is written beside the old one: without room for it nothing changes.
    kv::ForgetPlan plan;
    ASSERT_TRUE(kv::PlanForget(2, &plan));
    ASSERT_NO_FATAL_FAILURE(SetCardFreeBytes(plan.RoomNeeded() - 1));
    ASSERT_TRUE(kv::OpenJournal());
    uint64_t missing = 0;
    EXPECT_EQ(kv::ForgetSessions(2, &state, &missing), 0);
    EXPECT_EQ(state, kv::FORGET_NO_SPACE);
    EXPECT_EQ(missing, 1u);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().journalPath), journal);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().storageFilePath), storage);

    // A damaged entry (an unknown kind): nothing is built on the storage.
    auto damaged = journal;
    damaged[journal.size() / 64 * 32 + 24] = 0x77;
    WriteFile(kv::DerivedStorageNames().journalPath, damaged);
    ASSERT_TRUE(kv::OpenJournal());
    ASSERT_TRUE(kv::StorageDamaged());
    EXPECT_EQ(kv::ForgetSessions(2, &state), 0);
    EXPECT_EQ(state, kv::FORGET_DAMAGED);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().journalPath), damaged);
}

// The switch's steps, each the point a kill can stop it at, then the open that settles it: before the
// old storage file is set aside the old storage stays, after it the new one takes its place.
TEST_F(Forget, AnInterruptedSwitchEndsInOneWholeStorage) {
    ASSERT_NO_FATAL_FAILURE(MakeSixSessions());
    std::u16string base = kv::DerivedStorageNames().storageFilePath;
    base.resize(base.size() - 4);
    const kv::RewriteNames names = kv::RewriteNamesFor(base);
    const std::u16string sav = base + u".sav", jrn = base + u".jrn";
    const auto oldJournal = ReadFile(jrn);
    const auto oldStorage = ReadFile(sav);
    int state = 0;
    ASSERT_EQ(kv::ForgetSessions(3, &state), 1);
    const auto newJournal = ReadFile(jrn);
    const auto newStorage = ReadFile(sav);

    struct Case {
        const char* what;
        int stepsDone; // of: set the old file aside, move the new one in, replace the journal
        bool partialNew; // the new storage file only half written
        bool expectNew;
    };
    const Case cases[] = {
        {"rewrite half written", 0, true, false},
        {"rewrite written", 0, false, false},
        {"old storage file set aside", 1, false, true},
        {"new storage file in place", 2, false, true},
        {"journal replaced", 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv::CloseJournal(&kv::JournalList, false, false);
        WriteFile(jrn, oldJournal);
        WriteFile(sav, oldStorage);
        WriteFile(names.newJournal, newJournal);
        auto written = newStorage;
        if (c.partialNew) written.resize(written.size() / 2);
        WriteFile(names.newStorageFile, written);
        if (c.stepsDone >= 1) {
                ASSERT_TRUE(kv::DevMoveFile(sav.c_str(), names.oldStorageFile.c_str()));
            }
        if (c.stepsDone >= 2) {
                ASSERT_TRUE(kv::DevMoveFile(names.newStorageFile.c_str(), sav.c_str()));
            }
        if (c.stepsDone >= 3) {
                ASSERT_TRUE(kv::DevReplaceFile(names.newJournal.c_str(), jrn.c_str()));
            }

        OpenCurrentStorage();
        EXPECT_EQ(ReadFile(jrn), c.expectNew ? newJournal : oldJournal);
        EXPECT_EQ(ReadFile(sav), c.expectNew ? newStorage : oldStorage);
        for (const std::u16string* left : {&names.newJournal, &names.newStorageFile, &names.oldStorageFile})
            EXPECT_EQ(kv::DevGetFileAttributes(left->c_str()), kv::DEV_INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(Summaries().size(), c.expectNew ? 3u : 6u);
        ASSERT_NO_FATAL_FAILURE(ExpectSound());
    }
}

} // namespace
