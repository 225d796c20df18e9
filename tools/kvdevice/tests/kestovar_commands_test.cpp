// install, sessions and verify over storages the engine itself wrote on a small device.
#include "engine/tests/engine_fixture.h"
#include "formats/text.h"
#include "tools/kvdevice/devicetool.h"

#include "model/crc16.h"
#include "model/le_bytes.h"
#include "model/object_info.h"

#include <functional>
#include <random>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using kvtest::Utf8;

// What one command gave back. Code 1 stands here for a storage that can't be opened as well as for
// one that opens but is damaged.
struct Result {
    int code;
    std::string out, err;
};

// The storage's path on the device without an extension; ".jrn" gives the journal and ".sav" the
// file with the stored records and data.
constexpr char16_t kStorageBase[] = u"\\Storage Card\\Kestovar\\Storage\\storage0";

// Two sessions on a small device: files, a registry value and a contact record, then changes.
class KestovarCommands : public kvtest::EngineTest {
protected:
    // Journal entries of the last version of each object, by the stored record's name.
    std::map<std::u16string, kv::JournalEntry> stored;
    // The same two files as the host sees them, inside the card's folder of the device image.
    // Tests damage them through these paths while no device is attached.
    fs::path sav, jrn;

    void SetUp() override {
        EngineTest::SetUp();
        // A fatal failure in the base class only leaves that function, so it has to be asked for
        // here before the device is used.
        if (HasFatalFailure()) return;
        kv::DevCreateDirectory(u"\\My Documents");
        // 70007 bytes, so that the data reaches into a second 64 KB block, which one of the
        // damages below aims at.
        WriteText(u"\\My Documents\\a.txt", std::string(70000, 'a') + "the end");
        WriteText(u"\\My Documents\\b.txt", "bravo");
        WriteText(u"\\My Documents\\empty.txt", "");
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Demo", u"Color", kv::DEV_REG_SZ, Sz(u"blue"));
        uint32_t dbOid = 0;
        kv::DevCreateDatabase(u"Contacts Database", 24, 0, nullptr);
        const kv::DevHandle db = kv::DevOpenDatabase(&dbOid, u"Contacts Database", 0, 0);
        ASSERT_NE(db, kv::DEV_INVALID_HANDLE);
        kv::DevPropVal props[2] = {kvtest::Prop(1, kv::DEV_CEVT_LPWSTR), kvtest::Prop(2, kv::DEV_CEVT_I4)};
        // An array rather than a literal, because the property takes a pointer to writable
        // characters. It must live until the record is written.
        char16_t name[] = u"Ivan Petrov";
        props[0].val.lpwstr = name;
        props[1].val.lVal = 42;
        // Identifier 0 asks for a new record; the call returns the new identifier, or 0 when it
        // fails.
        ASSERT_NE(kv::DevWriteRecordProps(db, 0, 2, props), 0u);
        kv::DevCloseHandle(db);
        ASSERT_EQ(Backup(1), kv::STATE_DONE);

        // The new content is 70007 bytes again, so a.txt changes in content but not in size. The
        // contact and empty.txt are left alone, which keeps their last stored version in session
        // 1.
        WriteText(u"\\My Documents\\a.txt", std::string(70000, 'A') + "changed");
        WriteText(u"\\My Documents\\c.txt", "charlie");
        kv::DevDeleteFile(u"\\My Documents\\b.txt");
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Demo", u"Color", kv::DEV_REG_SZ, Sz(u"green"));
        ASSERT_EQ(Backup(2), kv::STATE_DONE);
        // Has to run while the device is attached, as it reads the storage by its device path.
        // Then the engine's lists and journal are let go of and the device is detached, before the
        // tests touch the files from the host.
        IndexJournal();
        kv::FreeScanLists();
        kv::CloseJournal(&kv::JournalList, false, false);
        kv::DevDetach();
        sav = image / "cards" / "Storage Card" / "Kestovar" / "Storage" / "storage0.sav";
        jrn = sav;
        jrn.replace_extension(".jrn");
        ASSERT_TRUE(fs::exists(sav) && fs::exists(jrn));
    }

    // Fills `stored` by walking the journal's 32-byte entries. The journal itself holds no names,
    // so each entry's record is read from the storage file to learn which object it belongs to.
    void IndexJournal() {
        const std::vector<uint8_t> journal = ReadFile(std::u16string(kStorageBase) + u".jrn");
        const kv::DevHandle file = kv::DevCreateFile((std::u16string(kStorageBase) + u".sav").c_str(),
                                                     kv::DEV_GENERIC_READ, kv::DEV_FILE_SHARE_READ, kv::DEV_OPEN_EXISTING, 0);
        ASSERT_NE(file, kv::DEV_INVALID_HANDLE);
        for (size_t at = 0; at + 32 <= journal.size(); at += 32) {
            const kv::JournalEntry e = kv::DecodeJournalEntry(&journal[at]);
            kv::ObjectInfo info{};
            // Entries that record an object as gone are passed over, and so are those whose record
            // can't be read.
            if (!(e.flags & kv::JF_ADD) || !kv::GetInfoFromStorage(e.propOffset, &info, file)) continue;
            const std::u16string name = Key(e.kind, info.name);
            auto& slot = stored[name];
            // A new slot starts with session 0, so the first version found takes it, and a later
            // session replaces it. For a.txt session 2 wins over 1; b.txt keeps session 1, since
            // its entry in session 2 is a deletion.
            if (slot.session < e.session) slot = e;
        }
        kv::DevCloseHandle(file);
    }

    // Each call is a full command on the image and attaches the device by its path, so changes
    // made by one command are there for the next.
    Result Run(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--device", Utf8(image)});
        std::ostringstream out, err;
        kvtool::ToolStreams io{&out, &err, ""};
        const int code = kvtool::RunDeviceTool(args, io);
        return {code, out.str(), err.str()};
    }

    static std::string ReadHost(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void WriteHost(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Changing bits by exclusive or with a nonzero value always gives a different byte, whatever
    // was there: 0x00 becomes 0x5A and 0x5A becomes 0x00. An offset past the end fails the test
    // instead of growing the file.
    static void FlipByte(const fs::path& p, uint64_t offset) {
        std::string bytes = ReadHost(p);
        ASSERT_LT(offset, bytes.size());
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
        WriteHost(p, bytes);
    }
    // The kind goes in front as one character, so objects of different kinds with the same name
    // get separate slots.
    static std::u16string Key(uint8_t kind, const std::u16string& name) { return std::u16string(1, kind) + name; }
    const kv::JournalEntry& Entry(uint8_t kind, const std::u16string& name) {
        // For a name that isn't indexed the test fails, yet the lines after it still get a valid
        // reference, to an empty entry that the map adds.
        EXPECT_TRUE(stored.count(Key(kind, name))) << kvtool::Utf16ToUtf8(name);
        return stored[Key(kind, name)];
    }
    // The byte offset in the journal file of the entry that stores (or, with JF_DELETE, records as
    // gone) the last stored version of an object.
    uint64_t JournalOffsetOf(const std::u16string& name, uint8_t kind = kv::OBJ_FILE, uint16_t flags = kv::JF_ADD) {
        const kv::JournalEntry& wanted = Entry(kind, name);
        const std::string bytes = ReadHost(jrn);
        for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            const kv::JournalEntry e = kv::DecodeJournalEntry(reinterpret_cast<const uint8_t*>(&bytes[at]));
            // A deletion names the same record offset as the version it ends, so the offset alone
            // would match two entries for b.txt. The flags, compared whole, tell them apart.
            if (e.propOffset == wanted.propOffset && e.flags == flags) return at;
        }
        ADD_FAILURE() << "no journal entry";
        return 0;
    }
    static void Append(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
    }
};

TEST_F(KestovarCommands, SessionsListsEachBackupWithItsCounts) {
    const Result r = Run({"sessions", "\\Storage Card\\Kestovar\\Storage\\storage0.jrn"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;) row.push_back(w);
        // Keeps the lines whose first word begins with a digit, which drops headings and other
        // text. The cast is needed because isdigit is undefined for negative char values.
        if (!row.empty() && std::isdigit(static_cast<unsigned char>(row[0][0]))) rows.push_back(row);
    }
    // session, date, time, stored, gone, bytes, description...
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[1][0], "2");
    EXPECT_EQ(rows[0][4], "0"); // nothing gone in the first session
    EXPECT_EQ(rows[1][3], "3"); // a.txt, c.txt and the value
    EXPECT_EQ(rows[1][4], "3"); // b.txt, and the old versions of a.txt and the value
    EXPECT_EQ(rows[1][6] + " " + rows[1][7], "test session");
    // Every byte behind the header (and its 4 empty description bytes) belongs to a session.
    EXPECT_EQ(std::stoull(rows[0][5]) + std::stoull(rows[1][5]), fs::file_size(sav) - 236);
}

TEST_F(KestovarCommands, DefaultStorageIsKestovarsOwn) {
    // From "StoragePath", and without it from the program folder "InstDir" names.
    const Result bySettings = Run({"sessions"});
    EXPECT_EQ(bySettings.code, 0) << bySettings.err;
    EXPECT_NE(bySettings.out.find("storage \\Storage Card\\Kestovar\\Storage\\storage0 "), std::string::npos);
    EXPECT_EQ(Run({"reg", "delete", "HKCU\\Software\\Norvane2\\Kestovar", "StoragePath"}).code, 0);
    // The storage is then looked for in the "Storage" folder beside the program, which is the same
    // storage as before.
    EXPECT_EQ(Run({"reg", "set", "HKCU\\Software\\Norvane2\\Kestovar", "InstDir", "sz", "\\Storage Card\\Kestovar"}).code, 0);
    const Result byInstDir = Run({"verify"});
    EXPECT_EQ(byInstDir.code, 0) << byInstDir.out << byInstDir.err;
    EXPECT_EQ(Run({"reg", "delete", "HKCU\\Software\\Norvane2\\Kestovar", "InstDir"}).code, 0);
    const Result none = Run({"sessions"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("isn't installed"), std::string::npos) << none.err;
}

TEST_F(KestovarCommands, StoragesThatCantBeOpenedAreRefusedClearly) {
    // The removed journal must be told apart from one in use, which fails to open in the same way.
    // 100 bytes end inside the header, and byte 200 lies within it.
    const struct {
        const char* what;
        std::function<void(const fs::path& sav, const fs::path& jrn)> damage;
        const char* message;
    } cases[] = {
        {"no storage", [](const fs::path&, const fs::path& j) { fs::remove(j); }, "no storage at"},
        {"header cut", [](const fs::path& s, const fs::path&) { fs::resize_file(s, 100); }, "header"},
        {"other device", [](const fs::path& s, const fs::path&) { FlipByte(s, 200); }, "another kind of device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string savBytes = ReadHost(sav), jrnBytes = ReadHost(jrn);
        c.damage(sav, jrn);
        // Both commands open the storage through the same check, so both must refuse it with the
        // same message.
        for (const char* command : {"sessions", "verify"}) {
            const Result r = Run({command, "\\Storage Card\\Kestovar\\Storage\\storage0"});
            EXPECT_EQ(r.code, 1) << command;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << command << ": " << r.err;
        }
        WriteHost(sav, savBytes);
        WriteHost(jrn, jrnBytes);
    }
}

TEST_F(KestovarCommands, VerifyFindsEachDamageAndNamesTheObject) {
    const Result sound = Run({"verify", "\\Storage Card\\Kestovar\\Storage\\storage0.sav"});
    // The untouched storage must pass first, or the damages below would prove nothing.
    ASSERT_EQ(sound.code, 0) << sound.out << sound.err;
    EXPECT_NE(sound.out.find("sound"), std::string::npos);

    const kv::JournalEntry a = Entry(kv::OBJ_FILE, u"\\My Documents\\a.txt");
    const kv::JournalEntry c = Entry(kv::OBJ_FILE, u"\\My Documents\\c.txt");
    // A registry value is stored under its key's path and its own name, joined by the character
    // U+00FF.
    const kv::JournalEntry color = Entry(kv::OBJ_REG_VALUE, u"Software\\Demo\u00FFColor");
    const kv::JournalEntry contact = Entry(kv::OBJ_RECORD, u"Contacts Database");
    const kv::JournalEntry b = Entry(kv::OBJ_FILE, u"\\My Documents\\b.txt");
    const uint64_t aInJournal = JournalOffsetOf(u"\\My Documents\\a.txt");
    // Where the numbers come from: 69000 is past 65536 and so in the second 64 KB of a.txt; 2 * 16
    // + 4 skips the contact's two 16-byte properties and lands in the name behind them; an entry
    // of 32 bytes cut by 5 leaves 27; 0xA5 is 165; the appended sentence has 29 characters.
    const struct {
        const char* what;
        std::function<void()> damage;
        std::vector<std::string> reported; // each a line fragment
    } cases[] = {
        {"a record's header", [&] { FlipByte(sav, a.propOffset + 8); },
         {"session 2  file  \\My Documents\\a.txt: record checksum"}},
        {"file data, in its second 64 KB", [&] { FlipByte(sav, a.dataOffset + 69000); },
         {"session 2  file  \\My Documents\\a.txt: data checksum"}},
        {"a registry value's data", [&] { FlipByte(sav, color.dataOffset + 2); },
         {"session 2  registry value  HKCU\\Software\\Demo \"Color\": data checksum"}},
        {"a contact's name", [&] { FlipByte(sav, contact.dataOffset + 2 * 16 + 4); },
         {"session 1  record  Contacts Database: data checksum"}},
        {"a string offset inside a record", [&] { FlipByte(sav, contact.dataOffset + 8 + 1); },
         {"session 1  record  Contacts Database: the stored properties are malformed"}},
        {"the storage file cut inside c.txt's data",
         [&] { fs::resize_file(sav, c.dataOffset + 3); },
         {"session 2  file  \\My Documents\\c.txt: data at"}},
        {"a checksum in the journal", [&] { FlipByte(jrn, aInJournal + 10); },
         {"session 2  file  \\My Documents\\a.txt: data checksum"}},
        {"a record offset in the journal beyond the file", [&] { FlipByte(jrn, aInJournal + 15); },
         {"session 2  file  (name unknown: dwOID", "lies past the end of the storage file"}},
        {"a kind in the journal", [&] { FlipByte(jrn, aInJournal + 24); },
         {"session 2  unknown kind  (name unknown", "unknown object kind"}},
        {"the journal cut inside an entry", [&] { fs::resize_file(jrn, fs::file_size(jrn) - 5); },
         {"ends in 27 bytes that are not a whole entry"}},
        {"b.txt's record, which the second session records as gone", [&] { FlipByte(sav, b.propOffset + 1); },
         {"session 1  file  \\My Documents\\b.txt: record checksum"}},
        {"the object identifier of b.txt's deletion",
         [&] { FlipByte(jrn, JournalOffsetOf(u"\\My Documents\\b.txt", kv::OBJ_FILE, kv::JF_DELETE) + 1); },
         {"session 2  file  \\My Documents\\b.txt: recorded as gone, but no earlier session stored this version"}},
        {"a KestOID in the journal", [&] { FlipByte(jrn, JournalOffsetOf(u"Software\\Demo\u00FFColor", kv::OBJ_REG_VALUE) + 5); },
         {"session 2  registry value  HKCU\\Software\\Demo \"Color\": KestOID"}},
        {"a registry key's data checksum in the journal",
         [&] { FlipByte(jrn, JournalOffsetOf(u"Software\\Demo", kv::OBJ_REG_KEY) + 10); },
         {"session 1  registry key  HKCU\\Software\\Demo: data checksum", "for an object without data"}},
        {"reserved bytes of an entry", [&] { FlipByte(jrn, JournalOffsetOf(u"\\My Documents\\c.txt") + 30); },
         {"session 2  file  \\My Documents\\c.txt: the entry's reserved bytes are not zero"}},
        {"garbage appended to the journal", [&] { Append(jrn, std::string(64, '\xA5')); },
         {"unknown object kind 165"}},
        {"garbage appended to the storage file", [&] { Append(sav, "appended, not a record at all"); },
         {"29 bytes at offset", "belong to no entry and don't begin with a record"}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        // Both files are kept whole and written back after the case, so damages don't add up and
        // the offsets worked out above stay right. The damage runs only now, on intact files,
        // which JournalOffsetOf needs to find its entry.
        const std::string savBytes = ReadHost(sav), jrnBytes = ReadHost(jrn);
        cs.damage();
        const Result r = Run({"verify", "\\Storage Card\\Kestovar\\Storage\\storage0"});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        // Looks for fragments, so a damage may bring further reports with it without failing the
        // case.
        for (const std::string& fragment : cs.reported)
            EXPECT_NE(r.out.find(fragment), std::string::npos) << "no \"" << fragment << "\" in\n" << r.out;
        EXPECT_NE(r.out.find("NOT SOUND"), std::string::npos);
        WriteHost(sav, savBytes);
        WriteHost(jrn, jrnBytes);
    }
}

// Garbage appended to the journal is no session: the sessions stay those the backups made, and the
// command says that entries were left out.
TEST_F(KestovarCommands, GarbageAppendedToTheJournalIsNoSession) {
    // A fixed seed gives the same bytes in every run, since the standard defines this generator's
    // output exactly.
    std::mt19937 random(19);
    // 40 whole entries of 32 bytes, which is the number the message must give.
    std::string garbage(32 * 40, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    Append(jrn, garbage);
    const Result r = Run({"sessions", "\\Storage Card\\Kestovar\\Storage\\storage0"});
    // The command reports failure because the list leaves entries out, yet it still prints the
    // sessions it could read.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("40 damaged journal entries are left out"), std::string::npos) << r.err;
    // Counts the lines whose first character other than a space is a digit, the mark of a
    // session's row.
    size_t rows = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of(' ') != std::string::npos &&
            std::isdigit(static_cast<unsigned char>(line[line.find_first_not_of(' ')])))
            ++rows;
    EXPECT_EQ(rows, 2u) << r.out;
}

} // namespace
