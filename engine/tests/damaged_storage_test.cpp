// A storage damaged on the card: every restore, special restore and enumeration over it ends in a
// state code, with failed actions and log lines, never a crash or a read outside the files.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "engine/tests/device_dump.h"
#include "engine/tests/engine_fixture.h"
#include "scan/sessions.h"
#ifdef KV_HAVE_DEVICETOOL
#include "tools/kvdevice/storage_check.h"
#endif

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

namespace {

// The journal file's entries in file order, each with the name its stored record gives.
struct NamedEntry {
    size_t at; // byte offset in the journal file
    kv::JournalEntry entry;
    std::u16string name;
};
std::vector<NamedEntry> NamedEntries(const std::vector<uint8_t>& jrn) {
    std::vector<NamedEntry> entries;
    const kv::DevHandle sav = kv::OpenStorageFileShared();
    for (size_t at = 0; at + 32 <= jrn.size(); at += 32) {
        NamedEntry n{at, kv::DecodeJournalEntry(&jrn[at]), {}};
        kv::ObjectInfo info{};
        if (n.entry.propOffset && kv::GetInfoFromStorage(n.entry.propOffset, &info, sav))
            n.name.assign(info.name, info.nameLength / 2);
        entries.push_back(n);
    }
    kv::DevCloseHandle(sav);
    return entries;
}

bool StorageSound() {
#ifdef KV_HAVE_DEVICETOOL
    std::u16string base = kv::DerivedStorageNames().journalPath;
    base.resize(base.size() - 4);
    kvtool::VerifyResult result;
    std::string error;
    return kvtool::VerifyStorage(base, &result, &error) && result.Sound();
#else
    return true;
#endif
}

// Damage that only the stored records show (a checksum or an identifier of an entry changed): the
// backup takes no new session, and a restore of the unchanged device removes nothing because of it.
TEST_F(DamagedStorage, EntriesTheirRecordsContradictTakeNoSessionAndRemoveNothing) {
    MakeDevice(1);
    for (const char16_t* name : {u"a", u"b", u"c"})
        SetValue(kv::DEV_HKEY_LOCAL_MACHINE, u"Drivers\\Serial", name, kv::DEV_REG_DWORD, Dword(name[0]));
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const auto one = kvtest::DumpDevice();
    const std::u16string savPath = kv::DerivedStorageNames().storageFilePath;
    const std::u16string jrnPath = kv::DerivedStorageNames().journalPath;
    const auto sav = ReadFile(savPath), jrn = ReadFile(jrnPath);
    const auto entries = NamedEntries(jrn);
    const auto f1 = ReadFile(u"\\Data\\f1.txt");
    struct Case {
        const char* what;
        std::u16string name;
        std::vector<size_t> bytes; // of the entry, each flipped
    };
    const Case cases[] = {
        {"a key's data checksum", u"Drivers\\Serial", {10}},
        {"values' identifiers", u"Drivers\\Serial\u00FF", {4, 5}},
        {"a file's record checksum", u"\\Data\\f2.txt", {8}},
        {"a file's data checksum", u"\\Data\\f3.txt", {10}},
        {"a record's data checksum", u"Notes", {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bad = jrn;
        size_t hit = 0;
        for (const NamedEntry& n : entries) {
            if (n.name.rfind(c.name, 0) != 0 || n.entry.kind == kv::OBJ_DATABASE) continue;
            for (size_t b : c.bytes) bad[n.at + b] ^= 0x5A;
            ++hit;
        }
        ASSERT_GT(hit, 0u);
        WriteFile(jrnPath, bad);
        ASSERT_TRUE(kv::OpenJournal());
        EXPECT_FALSE(StorageSound());

        WriteText(u"\\Data\\f1.txt", "changed");
        EXPECT_EQ(Backup(2), kv::STATE_DAMAGED);
        EXPECT_FALSE(kv::OperationDamage().empty());
        EXPECT_EQ(ReadFile(savPath), sav);
        EXPECT_EQ(ReadFile(jrnPath), bad);

        // Back as the session has it but for the file's time, which the restore puts right.
        WriteFile(u"\\Data\\f1.txt", f1);
        EXPECT_EQ(Restore(1), kv::STATE_DAMAGED);
        EXPECT_EQ(kvtest::DumpDevice(), one);
        EXPECT_FALSE(kv::OperationDamage().empty());
        kv::FreeScanLists();
    }
}

// A journal that lists fewer sessions than its storage file holds whole (an older journal put back,
// or none left at all) is damage: a restore doesn't go ahead and verify says so. What a backup
// stopped part way leaves at the end is not: the storage restores and verifies as it did.
TEST_F(DamagedStorage, SessionsTheJournalDoesntListStopARestore) {
    MakeDevice(1);
    ASSERT_EQ(Backup(1), kv::STATE_DONE);
    const std::u16string savPath = kv::DerivedStorageNames().storageFilePath;
    const std::u16string jrnPath = kv::DerivedStorageNames().journalPath;
    const std::u16string marker = kv::DerivedStorageNames().tempJournalPath;
    const auto sav1 = ReadFile(savPath), jrn1 = ReadFile(jrnPath);
    MakeDevice(2);
    ASSERT_EQ(Backup(2), kv::STATE_DONE);
    const auto sav2 = ReadFile(savPath), jrn2 = ReadFile(jrnPath);
    const auto device = kvtest::DumpDevice();
    std::vector<uint8_t> halvesSwapped = jrn2;
    for (size_t at = 0; at + 32 <= halvesSwapped.size(); at += 32)
        std::rotate(halvesSwapped.begin() + static_cast<ptrdiff_t>(at), halvesSwapped.begin() + static_cast<ptrdiff_t>(at + 16),
                    halvesSwapped.begin() + static_cast<ptrdiff_t>(at + 32));
    std::vector<uint8_t> garbage(32);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint8_t> cutSav(sav2.begin(), sav2.begin() + static_cast<ptrdiff_t>(sav1.size() + (sav2.size() - sav1.size()) / 2));
    struct Case {
        const char* what;
        const std::vector<uint8_t>& sav;
        std::vector<uint8_t> jrn;
        bool marked;   // a backup's mark beside it
        bool harmless; // restores and verifies
    };
    const Case cases[] = {
        {"an older journal", sav2, jrn1, false, false},
        {"an empty journal", sav2, {}, false, false},
        {"one entry of garbage", sav2, garbage, false, false},
        {"every entry's halves swapped", sav2, halvesSwapped, false, false},
        {"a backup stopped after its records", sav2, jrn1, true, true},
        {"a backup stopped inside its records", cutSav, jrn1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(savPath, c.sav);
        WriteFile(jrnPath, c.jrn);
        if (c.marked) WriteFile(marker, {});
        else kv::DevDeleteFile(marker.c_str());
        ASSERT_TRUE(kv::OpenJournal());
        EXPECT_EQ(StorageSound(), c.harmless);
        const uint16_t last = kv::LastSessionNumber();
        if (c.harmless) {
            // Twice: the restore's own journal save keeps the mark of the stopped backup.
            EXPECT_EQ(Restore(1), kv::STATE_DONE);
            EXPECT_EQ(Restore(1), kv::STATE_NOTHING);
            EXPECT_TRUE(StorageSound());
            EXPECT_EQ(Restore(2), kv::STATE_NO_SUCH_SESSION);
            // The next backup lists its session behind what was left.
            MakeDevice(2);
            ASSERT_EQ(Backup(2), kv::STATE_DONE);
            EXPECT_TRUE(StorageSound());
            EXPECT_EQ(kv::DevGetFileAttributes(marker.c_str()), kv::DEV_INVALID_FILE_ATTRIBUTES);
            continue;
        }
        EXPECT_EQ(Restore(last), kv::STATE_DAMAGED) << last;
        EXPECT_EQ(kvtest::DumpDevice(), device);
        EXPECT_FALSE(kv::OperationDamage().empty());
        kv::FreeScanLists();
    }
}

} // namespace

namespace {

// Whatever byte of the newest version's entry or stored record is damaged, a restore leaves the file
// as the session has it, or names it: an older version written back, or the file left as it was,
// never unnamed.
TEST_F(DamagedStorage, ARestoreNamesEveryObjectItLeavesUnlikeTheSession) {
    kv::DevCreateDirectory(u"\\Data");
    WriteText(u"\\Data\\Other.txt", "other");
    for (int session = 1; session <= 3; ++session) {
        WriteText(u"\\Data\\Notes.txt", "notes of session " + std::to_string(session));
        ASSERT_EQ(Backup(static_cast<uint16_t>(session)), kv::STATE_DONE);
    }
    const auto three = ReadFile(u"\\Data\\Notes.txt");
    const std::u16string jrnPath = kv::DerivedStorageNames().journalPath;
    const std::u16string savPath = kv::DerivedStorageNames().storageFilePath;
    const auto jrn = ReadFile(jrnPath), sav = ReadFile(savPath);
    const NamedEntry* newest = nullptr;
    const auto entries = NamedEntries(jrn);
    for (const NamedEntry& n : entries)
        if (n.name == u"\\Data\\Notes.txt" && n.entry.session == 3 && n.entry.flags == kv::JF_ADD) newest = &n;
    ASSERT_NE(newest, nullptr);
    // Bytes of the entry (alone, and its identifier with its record's offset), of its stored record
    // (the name, the size) and of its data.
    const uint32_t record = newest->entry.propOffset;
    const std::vector<std::vector<std::pair<bool, size_t>>> places = {
        {{false, 0}}, {{false, 8}}, {{false, 12}}, {{false, 16}}, {{false, 20}}, {{false, 22}}, {{false, 24}},
        {{false, 1}, {false, 12}}, {{false, 2}, {false, 13}},
        {{true, record + 30}}, {{true, record + 16}}, {{true, newest->entry.dataOffset + 2}},
    };
    for (const auto& bytes : places) {
        auto badJrn = jrn, badSav = sav;
        std::string where;
        for (const auto& [inStorage, byte] : bytes) {
            (inStorage ? badSav : badJrn)[inStorage ? byte : newest->at + byte] ^= 0x5A;
            where += (inStorage ? " storage file byte " : " entry byte ") + std::to_string(byte);
        }
        SCOPED_TRACE(where);
        WriteFile(jrnPath, badJrn);
        WriteFile(savPath, badSav);
        ASSERT_TRUE(kv::OpenJournal());
        for (const bool deleted : {false, true}) {
        if (deleted) kv::DevDeleteFile(u"\\Data\\Notes.txt");
        else WriteText(u"\\Data\\Notes.txt", "changed since");
        const int state = Restore(3);
        const auto now = ReadFile(u"\\Data\\Notes.txt");
        if (now != three) {
            // By its name or identifier; or, where the damage took both, as an object it can't name.
            bool named = false;
            for (const kv::DamagedObject& d : kv::OperationDamage())
                named = named || d.name == u"\\Data\\Notes.txt" || (d.kind == kv::OBJ_FILE && d.dwOID == newest->entry.dwOID) ||
                        (d.name.empty() && d.dwOID != newest->entry.dwOID);
            EXPECT_TRUE(named) << "state " << state << ", the file holds \"" << std::string(now.begin(), now.end()) << "\"";
            EXPECT_EQ(state, kv::STATE_DAMAGED);
        }
        kv::FreeScanLists();
        ASSERT_TRUE(kv::OpenJournal());
        }
        WriteFile(jrnPath, jrn);
        WriteFile(savPath, sav);
        ASSERT_TRUE(kv::OpenJournal());
        const int repaired = Restore(3);
        ASSERT_TRUE(repaired == kv::STATE_DONE || repaired == kv::STATE_NOTHING) << repaired;
    }
}

} // namespace
