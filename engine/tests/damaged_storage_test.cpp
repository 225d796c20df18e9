// A storage damaged on the card: every restore, special restore and enumeration over it ends in a
// state code, with failed actions and log lines, never a crash or a read outside the files.
#include <map>
#include <random>
#include <set>

#include "engine/tests/device_dump.h"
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

// The object a line of the device's dump describes: its kind and name. A record has no name; its
// whole line stands for it.
std::string ObjectOf(const std::string& line) {
    for (const char* field : {" attr=", " type="})
        if (const size_t at = line.find(field); at != std::string::npos && line.rfind("record ", 0) != 0)
            return line.substr(0, at);
    return line;
}
std::map<std::string, std::multiset<std::string>> ByObject(const std::vector<std::string>& dump) {
    std::map<std::string, std::multiset<std::string>> objects;
    for (const std::string& line : dump) objects[ObjectOf(line)].insert(line);
    return objects;
}

// Whatever the damage, a restore never writes anything but the session's version of an object: each
// object ends as it was or as the session has it, and a restore that reports success leaves the device
// exactly as the session has it. Damage that it can't get past is reported as such, or with the state
// of another failure; it never crashes or reads outside the files.
TEST_F(DamagedStorage, ARestoreBringsBackOnlyWhatIsIntact) {
    MakeDevice(1);
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const auto one = kvtest::DumpDevice();
    MakeDevice(2);
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const auto two = kvtest::DumpDevice();
    const std::u16string savPath = kv::DerivedStorageNames().storageFilePath;
    const std::u16string jrnPath = kv::DerivedStorageNames().journalPath;
    const auto sav = ReadFile(savPath), jrn = ReadFile(jrnPath);
    ASSERT_GT(sav.size(), 500u);

    std::mt19937 random(getenv("KV_DAMAGE_SEED") ? std::atoi(getenv("KV_DAMAGE_SEED")) : 20261216);
    for (int round = 0; round < 80; ++round) {
        auto badSav = sav, badJrn = jrn;
        const int how = round % 5;
        if (how == 0 || how == 3) { // bytes changed at random places past the header
            for (int i = 0; i < 1 + static_cast<int>(random() % 4); ++i)
                badSav[232 + random() % (badSav.size() - 232)] = static_cast<uint8_t>(random());
        }
        if (how == 1) badSav.resize(232 + random() % (badSav.size() - 232)); // cut short
        if (how == 2 || how == 3) { // a journal byte changed
            const size_t at = random() % badJrn.size();
            badJrn[at] = static_cast<uint8_t>(random());
            if (getenv("KV_DEBUG_DAMAGE")) {
                const kv::JournalEntry e = kv::DecodeJournalEntry(&jrn[at / 32 * 32]);
                std::printf("round %d journal byte %zu of an entry kind %u flags %x session %u: %02x -> %02x\n", round,
                            at % 32, e.kind, e.flags, e.session, jrn[at], badJrn[at]);
            }
        }
        if (how == 4) { // garbage behind either file
            std::vector<uint8_t> garbage(1 + random() % 200);
            for (uint8_t& b : garbage) b = static_cast<uint8_t>(random());
            auto& file = random() % 2 ? badSav : badJrn;
            file.insert(file.end(), garbage.begin(), garbage.end());
        }
        WriteFile(savPath, badSav);
        WriteFile(jrnPath, badJrn);
        ASSERT_TRUE(kv::OpenJournal());

        const uint16_t session = static_cast<uint16_t>(1 + round % 2);
        const auto before = ByObject(kvtest::DumpDevice());
        const auto target = ByObject(session == 1 ? one : two);
        const int state = Restore(session);
        const auto after = ByObject(kvtest::DumpDevice());
        EXPECT_TRUE(state == kv::STATE_DONE || state == kv::STATE_NOTHING || state == kv::STATE_NO_FILES ||
                    state == kv::STATE_DAMAGED || state == kv::STATE_NO_SUCH_SESSION)
            << round << ": " << state;
        std::set<std::string> objects;
        for (const auto* side : {&before, &target, &after})
            for (const auto& [object, lines] : *side) objects.insert(object);
        const std::multiset<std::string> none;
        auto at = [&](const auto& side, const std::string& object) {
            const auto it = side.find(object);
            return it == side.end() ? none : it->second;
        };
        for (const std::string& object : objects) {
            const auto now = at(after, object);
            auto show = [](const std::multiset<std::string>& lines) {
                std::string text;
                for (const auto& l : lines) text += "\n    " + l;
                return text.empty() ? std::string("\n    (none)") : text;
            };
            EXPECT_TRUE(now == at(before, object) || now == at(target, object))
                << "round " << round << " (damage " << how << ", state " << state << "): " << object << "\n  before:"
                << show(at(before, object)) << "\n  session:" << show(at(target, object)) << "\n  after:" << show(now);
        }
        if (state == kv::STATE_DONE || state == kv::STATE_NOTHING) {
            EXPECT_EQ(after, target) << round;
        }
        if (state == kv::STATE_DAMAGED) {
            EXPECT_FALSE(kv::OperationDamage().empty()) << round;
        }
        if (getenv("KV_DEBUG_DAMAGE")) {
            for (const auto& d : kv::OperationDamage())
                std::printf("round %d damage: %s: %s\n", round, kvtest::Narrow(kv::DamagedObjectName(d).c_str()).c_str(),
                            kvtest::Narrow(d.why.c_str()).c_str());
        }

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
            int special = 0;
            kv::SpecialRestore(round % 3 == 0, &special);
            EXPECT_TRUE(special >= 1 && special <= 10) << round;
        }
        kv::FreeScanLists();
        // Each round starts from a device at one of the sessions.
        WriteFile(savPath, sav);
        WriteFile(jrnPath, jrn);
        ASSERT_TRUE(kv::OpenJournal());
        const int repaired = Restore(static_cast<uint16_t>(1 + random() % 2));
        ASSERT_TRUE(repaired == kv::STATE_DONE || repaired == kv::STATE_NOTHING) << round << ": " << repaired;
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

// A journal cut inside an entry has lost entries nothing can name: neither a restore nor a backup acts
// on it, and the journal is what they name.
TEST_F(DamagedStorage, AJournalCutShortIsNeverActedOn) {
    MakeDevice(1);
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    MakeDevice(2);
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const std::u16string jrnPath = kv::DerivedStorageNames().journalPath;
    const auto jrn = ReadFile(jrnPath), sav = ReadFile(kv::DerivedStorageNames().storageFilePath);
    MakeDevice(3);
    const auto before = kvtest::DumpDevice();
    for (const size_t cut : {jrn.size() - 5, jrn.size() / 2 + 3}) {
        SCOPED_TRACE(cut);
        WriteFile(jrnPath, std::vector<uint8_t>(jrn.begin(), jrn.begin() + static_cast<ptrdiff_t>(cut)));
        ASSERT_TRUE(kv::OpenJournal());
        EXPECT_TRUE(kv::StorageDamaged());
        EXPECT_EQ(Restore(1), kv::STATE_DAMAGED);
        EXPECT_EQ(kvtest::DumpDevice(), before);
        ASSERT_EQ(kv::OperationDamage().size(), 1u);
        EXPECT_EQ(kv::OperationDamage()[0].name, jrnPath);
        int special = 0;
        kv::SpecialRestore(false, &special);
        EXPECT_EQ(special, kv::STATE_DAMAGED);
        EXPECT_EQ(Backup(3), kv::STATE_DAMAGED);
        EXPECT_EQ(kvtest::DumpDevice(), before);
        EXPECT_EQ(ReadFile(kv::DerivedStorageNames().storageFilePath), sav);
        EXPECT_EQ(ReadFile(jrnPath).size(), cut);
    }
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
