// A storage damaged on the card: every restore, special restore and enumeration over it ends in a
// state code, with failed actions and log lines, never a crash or a read outside the files.
#include <random>

#include "engine/tests/engine_fixture.h"
#include "scan/sessions.h"

namespace {

using kvtest::EngineTest;

class DamagedStorage : public EngineTest {
protected:
    void MakeDevice(int variant) {
        kv::DevCreateDirectory(u"\\Data");
        for (int i = 0; i < 6; ++i) {
            std::string text(static_cast<size_t>(100 * i + variant), static_cast<char>('a' + i));
            WriteText(u"\\Data\\f" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".txt", text);
        }
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Damage", u"v", kv::DEV_REG_DWORD, Dword(variant));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Damage\\K" + std::u16string(1, char16_t(u'0' + variant)),
                 u"s", kv::DEV_REG_SZ, Sz(u"text"));
        uint32_t oid = 0;
        kv::DevHandle db = kv::DevOpenDatabase(&oid, u"Notes", 0, 0);
        if (db == kv::DEV_INVALID_HANDLE) {
            kv::DevCreateDatabase(u"Notes", 3, 0, nullptr);
            db = kv::DevOpenDatabase(&oid, u"Notes", 0, 0);
        }
        std::u16string note = u"note " + std::u16string(1, char16_t(u'0' + variant));
        std::vector<uint8_t> blob(40, static_cast<uint8_t>(variant));
        kv::DevPropVal props[2] = {kvtest::Prop(1, kv::DEV_CEVT_LPWSTR), kvtest::Prop(2, kv::DEV_CEVT_BLOB)};
        props[0].val.lpwstr = note.data();
        props[1].val.blob = {static_cast<uint32_t>(blob.size()), blob.data()};
        kv::DevWriteRecordProps(db, 0, 2, props);
        kv::DevCloseHandle(db);
    }
};

TEST_F(DamagedStorage, RestoresEndInAStateCode) {
    MakeDevice(1);
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    MakeDevice(2);
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const std::u16string savPath = kv::DerivedStorageNames().storageFilePath;
    const std::u16string jrnPath = kv::DerivedStorageNames().journalPath;
    const auto sav = ReadFile(savPath), jrn = ReadFile(jrnPath);
    ASSERT_GT(sav.size(), 500u);

    std::mt19937 random(20261216);
    for (int round = 0; round < 60; ++round) {
        auto badSav = sav, badJrn = jrn;
        const int how = round % 4;
        if (how == 0 || how == 3) { // bytes changed at random places past the header
            for (int i = 0; i < 1 + static_cast<int>(random() % 40); ++i)
                badSav[232 + random() % (badSav.size() - 232)] = static_cast<uint8_t>(random());
        }
        if (how == 1) badSav.resize(232 + random() % (badSav.size() - 232)); // cut short
        if (how == 2 || how == 3) { // journal entries changed or cut
            if (random() % 2)
                badJrn.resize(random() % (badJrn.size() + 1));
            for (int i = 0; i < 1 + static_cast<int>(random() % 20) && !badJrn.empty(); ++i)
                badJrn[random() % badJrn.size()] = static_cast<uint8_t>(random());
        }
        WriteFile(savPath, badSav);
        WriteFile(jrnPath, badJrn);
        ASSERT_TRUE(kv::OpenJournal());

        int state = 0;
        kv::RestoreToSession(static_cast<uint16_t>(1 + round % 2), &state);
        EXPECT_GE(state, 1) << round;
        EXPECT_LE(state, 7) << round;

        if (kv::FindDifferenceEx(1, 2)) {
            intptr_t cursor = kv::kEnumStart;
            uintptr_t storage = 0;
            for (int guard = 0; guard < 100000; ++guard) {
                uint8_t* data = nullptr;
                char16_t name[260];
                const int r = kv::EnumDifferences(nullptr, nullptr, name, 260, nullptr, &data, &cursor, &storage);
                if (r == kv::ENUM_END) break;
                if (data) kv::DevHeapFree(kv::EngineHeap(), 0, data);
            }
            kv::SpecialRestore(round % 3 == 0, &state);
            EXPECT_GE(state, 1) << round;
            EXPECT_LE(state, 7) << round;
        }
        kv::FreeScanLists();
        if (!kv::JournalList) {
            ASSERT_TRUE(kv::OpenJournal());
        }
    }
}

// A backup appended behind a cut storage file would land where the cut entries point: nothing is
// appended, and the damaged entries are what the refusal names.
TEST_F(DamagedStorage, ACutStorageFileTakesNoNewSession) {
    MakeDevice(1);
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const size_t firstSession = ReadFile(kv::DerivedStorageNames().storageFilePath).size();
    MakeDevice(2);
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const std::u16string savPath = kv::DerivedStorageNames().storageFilePath;
    auto sav = ReadFile(savPath);
    sav.resize(firstSession + (sav.size() - firstSession) / 2);
    WriteFile(savPath, sav);
    const auto jrn = ReadFile(kv::DerivedStorageNames().journalPath);
    ASSERT_TRUE(kv::OpenJournal());
    ASSERT_TRUE(kv::StorageDamaged());

    MakeDevice(3);
    EXPECT_EQ(Backup(3), kv::STATE_DAMAGED);
    EXPECT_EQ(ReadFile(savPath), sav);
    EXPECT_EQ(ReadFile(kv::DerivedStorageNames().journalPath), jrn);
    ASSERT_FALSE(kv::OperationDamage().empty());
    for (const kv::DamagedObject& d : kv::OperationDamage()) EXPECT_EQ(d.dwOID != 0 || d.KestOID != 0, true);
}

// The state of a session the journal doesn't hold is empty: a restore to it would remove everything.
TEST_F(DamagedStorage, RestoreToASessionTheJournalDoesntHoldChangesNothing) {
    MakeDevice(1);
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const auto before = ReadFile(u"\\Data\\f1.txt");
    for (const uint16_t session : {0, 2, 700}) {
        EXPECT_EQ(Restore(session), kv::STATE_NO_SUCH_SESSION) << session;
        EXPECT_EQ(ReadFile(u"\\Data\\f1.txt"), before) << session;
    }
}

} // namespace
