// kvdevice's commands natively, over real device images in a temporary folder.
#include "formats/text.h"
#include "tools/kvdevice/devicetool.h"

#include <kv/platform.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kvtool;
namespace fs = std::filesystem;

namespace {

// What one command left behind. The tests rely on three codes: 0 for success, 1 when a well-formed
// command could not be carried out, 2 when the command line itself is wrong.
struct Result {
    int code;
    std::string out, err;
};

// Gives each test a folder of its own and runs the tool inside the test process. A test makes its
// devices there with "create", changes them with further commands and judges them by the text and
// code that come back.
class DeviceTool : public ::testing::Test {
protected:
    // Holds both the device images and the host files a test makes, so TearDown has one place to
    // delete.
    fs::path temp;

    void SetUp() override {
        // The name joins the run's random seed and the test's name, so two tests of one run don't
        // meet in one folder. The seed can repeat from run to run (it is 0 unless the tests are
        // shuffled), so leftovers of an earlier run are removed before the folder is made.
        temp = fs::temp_directory_path() /
               ("kvdevice_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(temp);
        fs::create_directories(temp);
    }
    void TearDown() override {
        // The device is let go of before its files are deleted, in case a test ended with one
        // still attached.
        kv::DevDetach();
        fs::remove_all(temp);
    }

    // Only forms a path and creates nothing. It serves for devices, for host files and for names
    // that must not exist, such as missing.reg.
    std::string Dir(const std::string& name) const { return (temp / name).string(); }

    // Takes the arguments without a program name and catches both output streams in strings. A
    // failing command is no test failure here: the caller judges the code, which is what the tests
    // of refusals need.
    static Result Run(std::vector<std::string> args) {
        std::ostringstream out, err;
        ToolStreams io{&out, &err, ""};
        const int code = RunDeviceTool(args, io);
        return {code, out.str(), err.str()};
    }
    // A command on the device `dir`; the test fails when it does.
    static std::string Ok(const std::string& dir, std::vector<std::string> args) {
        // Two strings go in front, so the command's own name is now args[2], which the failure
        // message prints. The check is an EXPECT because an ASSERT can't be used in a function
        // that returns a value; after a failure the test goes on with whatever output there was.
        args.insert(args.begin(), {"--device", dir});
        const Result r = Run(args);
        EXPECT_EQ(r.code, 0) << args[2] << ": " << r.err;
        return r.out;
    }
    // The options in `extra` follow the command word, as in "dump --oids".
    static std::string Dump(const std::string& dir, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"dump"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Ok(dir, args);
    }
    // Binary mode keeps line ends and zero bytes as given. The stream is a temporary, closed at
    // the end of its statement, so the file is complete when its path is returned. An existing
    // file of that name is replaced.
    std::string HostFile(const std::string& name, const std::string& bytes) const {
        const fs::path p = temp / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
};

// Picks the dump's lines of one sort, in their order. The word must stand at the very start and be
// followed by a space, so indented lines, such as a record's properties, are left out.
std::string Section(const std::string& dump, const std::string& firstWord) {
    std::string out;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(firstWord + " ", 0) == 0) out += line + "\n";
    return out;
}

} // namespace

TEST_F(DeviceTool, SameSeedSameDeviceOtherSeedAnother) {
    // All three devices get the same counts, so only the seed can make their dumps differ.
    const std::vector<std::string> scale{"--files", "60", "--registry", "50", "--records", "30"};
    for (const char* name : {"a", "b", "c"}) {
        // Devices a and b get seed 7, c gets seed 8.
        std::vector<std::string> args{"create", Dir(name), "--seed", name[0] == 'c' ? "8" : "7"};
        args.insert(args.end(), scale.begin(), scale.end());
        const Result r = Run(args);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    const std::string a = Dump(Dir("a")), b = Dump(Dir("b")), c = Dump(Dir("c"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Identifiers only when asked for.
    EXPECT_EQ(a.find("oid="), std::string::npos);
    EXPECT_NE(Dump(Dir("a"), {"--oids"}).find(" oid=0x"), std::string::npos);
    EXPECT_EQ(Run({"create", Dir("a")}).code, 1); // already a device
}

TEST_F(DeviceTool, PocketPcHoldsWhatTheBackupCaresAbout) {
    // No options are given, so the needles below hold for the default template, seed and counts.
    // The dump writes a backslash in a quoted name as two, so four in this source stand for one on
    // the device.
    ASSERT_EQ(Run({"create", Dir("p")}).code, 0);
    const std::string dump = Dump(Dir("p"));
    // Files: ROM files, ROM modules, the excluded system files, documents of many sizes, the card.
    for (const char* needle :
         {"file \"\\\\Windows\\\\wince.nls\" attr=0x00000041", "file \"\\\\Windows\\\\Activesync\\\\SchedSync.dat\"",
          "file \"\\\\Windows\\\\coredll.dll\" attr=0x00002045", "\\\\My Documents\\\\empty.txt\" attr=",
          "\\\\My Documents\\\\.profile\"", "size=1311053 ", "dir \"\\\\Storage Card\" attr=0x00000110",
          "dir \"\\\\Temp\"", "\\\\Program Files\\\\PocketNotes\\\\PocketNotes.exe"})
        EXPECT_NE(dump.find(needle), std::string::npos) << needle;
    // Registry.
    for (const char* needle :
         {"value HKLM \"Ident\" \"OrigName\" sz \"Pocket_PC\"", "value HKLM \"nls\" \"DefaultLCID\" dword 0x00000419",
          "value HKLM \"nls\" \"DefaultACP\" dword 0x000004e3", "key HKLM \"Drivers\\\\Active\\\\01\"",
          "value HKLM \"Comm\\\\SecurityProviders\\\\SCHANNEL\" \"Seed\" binary hex:",
          "value HKLM \"Comm\\\\SecurityProviders\\\\SCHANNEL\" \"RNG\" binary hex:",
          "value HKLM \"Software\\\\Apps\\\\Arkensoft PocketNotes\" \"Instl\" dword 0x00000001",
          "\"InstlDir\" sz \"\\\\Program Files\\\\PocketNotes\"", "value HKCR \".txt\" \"\" sz \"txtfile\"",
          "\"Folders\" multi_sz [\"Storage Card\", \"Карта памяти\", \"CF Card\"]", "expand_sz \"%MYDOCUMENTS%\"",
          "value HKCU \"ControlPanel\\\\Backlight\"", "key HKU \"Default\\\\Software\""})
        EXPECT_NE(dump.find(needle), std::string::npos) << needle;
    // Databases with sort orders, every property type, empty titles and the desktop key property.
    for (const char* needle :
         {"database \"Contacts Database\" type=0x00000018 sort=[0x4013001f/0x00000000", "database \"Appointments Database\"",
          "database \"Tasks Database\"", "database \"\\\\PMAILDB\"", "database \"\\\\DesktopPositions\"",
          "database \"\\\\URL Cache\"", "database \"\\\\RecycleInfo\"", "  0x4013001f string \"\"\n",
          "  0x0007001f string \"\"\n", "  0x4021001f string \"Calculator.lnk\"", " i2 -1\n", " ui2 65535\n",
          " i4 -2147483648\n", " ui4 ", " filetime 2026-", " blob hex:\n", " bool 1\n", " double 0.5\n", " size=0 ",
          "notification type=1 event=9 app=\"\\\\Windows\\\\repllog.exe\""})
        EXPECT_NE(dump.find(needle), std::string::npos) << needle;
    // --no-data leaves the hashes out, --no-cards the card.
    const std::string light = Dump(Dir("p"), {"--no-data", "--no-cards"});
    EXPECT_EQ(light.find("fnv="), std::string::npos);
    // The needle is the end of the card's own directory line. The bare name would not do, because
    // the registry's "Folders" value lists "Storage Card" too and stays in this dump.
    EXPECT_EQ(light.find("Storage Card\" attr"), std::string::npos);
}

// A store given its size before it is filled: the generated files need the room, and the size stays.
TEST_F(DeviceTool, CreateGivesTheStoreItsSize) {
    // 4294967295 is the largest 32-bit unsigned number, so a size that passed through a signed or
    // narrower type would not come back the same from "memory".
    ASSERT_EQ(Run({"create", Dir("big"), "--files", "300", "--store-size", "4294967295"}).code, 0);
    EXPECT_NE(Ok(Dir("big"), {"memory"}).find("store 4294967295 free "), std::string::npos);
}

// Two devices given the same content in different orders and by different routes dump the same;
// a change of one byte doesn't.
TEST_F(DeviceTool, SameContentMadeDifferentlyDumpsTheSame) {
    // Device a takes the straight way. Device b reaches the same content through other spellings,
    // another order and detours that are undone, and the dumps are compared only once names and
    // times agree.
    const std::string a = Dir("a"), b = Dir("b");
    ASSERT_EQ(Run({"create", a, "--template", "empty"}).code, 0);
    ASSERT_EQ(Run({"create", b, "--template", "empty"}).code, 0);
    // One file is text outside ASCII, the other is longer than 64 KB (65536 bytes).
    const std::string one = HostFile("one", "первый файл"), two = HostFile("two", std::string(70000, 'x'));

    // One command makes both folders here; on b they are made one by one.
    Ok(a, {"mkdir", "\\Docs\\Sub"});
    Ok(a, {"put", one, "\\Docs\\one.txt"});
    Ok(a, {"put", two, "\\Docs\\Sub\\Two.bin"});
    Ok(a, {"reg", "set", "HKCU\\Software\\X", "b", "dword", "7"});
    // The strings of a multi_sz can be joined by "|" or, as on b, given as separate arguments.
    Ok(a, {"reg", "set", "HKCU\\Software\\X", "A", "multi_sz", "x|y"});
    // An empty name means the key's default value; b writes it as "@".
    Ok(a, {"reg", "set", "HKCU\\Software\\Y", "", "sz", "default"});
    // The sort order names a full property identifier: 0x1001f is property 1 in the high half and
    // the string type, 0x1f, in the low half.
    Ok(a, {"db", "create", "People", "5", "--sort", "0x1001f"});
    Ok(a, {"db", "put", "People", "1:string=Анна", "2:i4=5"});
    Ok(a, {"db", "put", "People", "1:string=Bob", "3:blob=0102"});

    Ok(b, {"mkdir", "\\Docs"});
    Ok(b, {"mkdir", "\\Docs\\Sub"});
    Ok(b, {"put", two, "\\Docs\\Sub\\Two.bin"});
    // The wrong content on purpose: this file is removed again two steps later and must leave no
    // trace in the dump.
    Ok(b, {"put", two, "\\Docs\\one.txt"});
    Ok(b, {"put", one, "\\Docs"}); // into the folder under the host name "one"
    Ok(b, {"rm", "\\Docs\\one.txt"});
    Ok(b, {"reg", "set", "HKCU\\Software\\Y", "@", "sz", "default"});
    Ok(b, {"reg", "set", "HKCU\\Software\\X", "A", "multi_sz", "x", "y"});
    Ok(b, {"reg", "set", "HKCU\\Software\\X", "b", "dword", "0x7"});
    Ok(b, {"db", "create", "People", "5", "--sort", "0x1001f"});
    // "db put" prints the new record's identifier and a line end; the last character is cut off
    // before the identifier is used below. Bob goes in first here, and his properties come in the
    // other order.
    const std::string bob = Ok(b, {"db", "put", "People", "3:blob=0102", "1:string=Bob"});
    // A record made only to be deleted. The identifiers of the two devices may differ after this,
    // which the dump doesn't show unless asked with --oids.
    const std::string extra = Ok(b, {"db", "put", "People", "9:bool=true"});
    // 0x20003 is property 2 with type 3, the same as "2:i4" on a.
    Ok(b, {"db", "put", "People", "0x20003:i4=5", "1:string=Анна"}); // a full property identifier
    Ok(b, {"db", "delete", "People", extra.substr(0, extra.size() - 1)});
    // The file names differ so far (\Docs\one versus \Docs\one.txt); set them right and equal the times.
    Ok(b, {"get", "\\Docs\\one", Dir("copy")});
    Ok(b, {"rm", "\\Docs\\one"});
    Ok(b, {"put", Dir("copy"), "\\Docs\\one.txt"});
    // The files were written at different moments and the dump includes their times, so both
    // devices get the same fixed ones.
    for (const auto& dir : {a, b}) {
        Ok(dir, {"touch", "\\Docs\\one.txt", "2025-05-05 10:00:00"});
        Ok(dir, {"touch", "\\Docs\\Sub\\Two.bin", "2025-05-06 11:30:00"});
    }
    const std::string dumpA = Dump(a), dumpB = Dump(b);
    EXPECT_EQ(dumpA, dumpB);
    // Guards against two dumps that are equal only because the records are missing from both.
    EXPECT_NE(Section(dumpA, "record"), "");

    // One byte of the same size at the same time: the hash tells.
    std::string changed = std::string(70000, 'x');
    changed[123] = 'y';
    Ok(b, {"put", HostFile("changed", changed), "\\Docs\\Sub\\Two.bin"});
    Ok(b, {"touch", "\\Docs\\Sub\\Two.bin", "2025-05-06 11:30:00"});
    EXPECT_NE(Dump(b), dumpA);
    // A record property changed in place.
    Ok(b, {"put", two, "\\Docs\\Sub\\Two.bin"});
    Ok(b, {"touch", "\\Docs\\Sub\\Two.bin", "2025-05-06 11:30:00"});
    EXPECT_EQ(Dump(b), dumpA);
    // With a record identifier before the properties, "db put" changes that record instead of
    // adding one.
    Ok(b, {"db", "put", "People", bob.substr(0, bob.size() - 1), "3:blob=0103"});
    EXPECT_NE(Dump(b), dumpA);
}

TEST_F(DeviceTool, RegistryExportImportBringsTheRegistryBack) {
    const std::string p = Dir("p"), e = Dir("e");
    ASSERT_EQ(Run({"create", p, "--registry", "200"}).code, 0);
    ASSERT_EQ(Run({"create", e, "--template", "empty"}).code, 0);
    const std::string file = Dir("all.reg");
    Ok(p, {"reg", "export", file});
    EXPECT_EQ(Ok(e, {"reg", "import", file}).rfind("imported ", 0), 0u);
    // Compares keys and values only, since the two devices differ in their files and databases.
    auto registry = [](const std::string& dump) { return Section(dump, "key") + Section(dump, "value"); };
    EXPECT_EQ(registry(Dump(e)), registry(Dump(p)));

    // Deletions, a subtree export in UTF-8, and a file that fails part-way changes nothing.
    const std::string edits = HostFile("edits.reg", "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\Drivers]\r\n"
                                                    "[HKEY_LOCAL_MACHINE\\Ident]\r\n\"Desc\"=-\r\n\"New\"=\"новое\"\r\n");
    Ok(e, {"reg", "import", edits});
    const std::string after = Dump(e);
    // The needle has no closing quote, so it would also find a subkey of Drivers that was left
    // behind.
    EXPECT_EQ(after.find("key HKLM \"Drivers"), std::string::npos);
    EXPECT_EQ(after.find("\"Desc\""), std::string::npos);
    EXPECT_NE(after.find("value HKLM \"Ident\" \"New\" sz \"новое\""), std::string::npos);
    const std::string bad = HostFile("bad.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Z]\n\"ok\"=dword:1\n\"v\"=hex:0g\n");
    const Result r = Run({"--device", e, "reg", "import", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("line 4"), std::string::npos) << r.err;
    EXPECT_EQ(Dump(e), after);
    Ok(p, {"reg", "export", Dir("ident.reg"), "HKLM\\Ident", "--utf8"});
    std::ifstream in(Dir("ident.reg"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The text must begin with the signature, so a byte order mark in front would fail this, and
    // the first key must be the one asked for. The file is read in binary so that the \r\n pairs
    // can be compared.
    EXPECT_EQ(text.str().rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Ident]\r\n", 0), 0u);
}

// The tool finds a name as the device does: letters its own fold once left alone (Greek, Latin
// Extended-A, ÿ, the older Cyrillic letters) match their other case in both.
TEST_F(DeviceTool, DatabaseNamesMatchWithoutCaseAsOnTheDevice) {
    const std::string d = Dir("d");
    ASSERT_EQ(Run({"create", d, "--template", "empty"}).code, 0);
    const struct {
        const char* created;
        const char16_t* asked;
    } cases[] = {{"αβγ", u"ΑΒΓ"}, {"Łódź ąę", u"łÓDŹ ĄĘ"}, {"ÿ", u"Ÿ"}, {"Ѣ ѳ", u"ѣ Ѳ"}};
    // Each name is looked up in its other case twice: by the tool's own search through "db show",
    // and by the device's open call.
    for (const auto& c : cases) {
        Ok(d, {"db", "create", c.created, "9"});
        EXPECT_EQ(Run({"--device", d, "db", "show", kv::Utf16ToUtf8(c.asked)}).code, 0) << c.created;
        std::string error;
        ASSERT_TRUE(kv::DevAttach(d, &error)) << error;
        uint32_t oid = 0;
        const kv::DevHandle db = kv::DevOpenDatabase(&oid, c.asked, 0, 0);
        EXPECT_NE(db, kv::DEV_INVALID_HANDLE) << c.created;
        if (db != kv::DEV_INVALID_HANDLE) kv::DevCloseHandle(db);
        // Detached again so that the next round's commands can attach the device themselves.
        kv::DevDetach();
    }
}

TEST_F(DeviceTool, FileCommandsRoundTrip) {
    const std::string d = Dir("d");
    ASSERT_EQ(Run({"create", d, "--template", "empty"}).code, 0);
    // The length is given because the literal begins with a zero byte, which would otherwise end
    // it at once: 1 + 6 + 1 = 8 bytes. With the 100000 that follow, this makes the 100008 that
    // "ls" must show. 0xff is never valid in UTF-8, so a text conversion on the way would show.
    const std::string bytes = std::string("\0binary\xff", 8) + std::string(100000, 'z');
    // The path is given with forward slashes here and read back with backslashes below.
    Ok(d, {"mkdir", "/Мои файлы/deep"});
    Ok(d, {"put", HostFile("in", bytes), "/Мои файлы/deep/f.bin"});
    EXPECT_EQ(Ok(d, {"cat", "\\Мои файлы\\deep\\f.bin"}), bytes);
    Ok(d, {"get", "\\Мои файлы\\deep\\f.bin", Dir("out")});
    std::ifstream in(Dir("out"), std::ios::binary);
    std::stringstream copy;
    copy << in.rdbuf();
    EXPECT_EQ(copy.str(), bytes);
    EXPECT_NE(Ok(d, {"ls", "\\Мои файлы\\deep"}).find("100008  "), std::string::npos);
    Ok(d, {"attrib", "\\Мои файлы\\deep\\f.bin", "+rom", "+module", "+h"});
    const std::string shown = Ok(d, {"attrib", "\\Мои файлы\\deep\\f.bin"});
    uint32_t attributes = 0;
    // Reads "0x" and the eight digits behind it.
    ASSERT_TRUE(ParseU32(shown.substr(shown.find("0x"), 10), &attributes)) << shown;
    // 0x2042 is module 0x2000, ROM 0x40 and hidden 0x2. The mask lets other attributes of the file
    // be set as well.
    EXPECT_EQ(attributes & 0x2042u, 0x2042u) << shown;
    EXPECT_EQ(Run({"--device", d, "rm", "\\Мои файлы\\deep\\f.bin"}).code, 1); // in ROM
    // The ROM attribute has to go, or the recursive delete at the end would be refused like the
    // one above.
    Ok(d, {"attrib", "\\Мои файлы\\deep\\f.bin", "-rom", "-module", "-h"});
    Ok(d, {"touch", "\\Мои файлы\\deep\\f.bin", "2020-01-02 03:04:05"});
    EXPECT_NE(Ok(d, {"ls", "\\Мои файлы\\deep\\f.bin"}).find("2020-01-02 03:04:05"), std::string::npos);
    EXPECT_EQ(Run({"--device", d, "rm", "\\Мои файлы"}).code, 1); // a folder without -r
    Ok(d, {"rm", "-r", "\\Мои файлы"});
    EXPECT_EQ(Dump(d).find("Мои файлы"), std::string::npos);
}

TEST_F(DeviceTool, BadCommandLinesAreRefusedWithUsageErrors) {
    const std::string d = Dir("d");
    ASSERT_EQ(Run({"create", d, "--template", "empty"}).code, 0);
    // One refused command line, its code and a piece of its message. Several values sit just past
    // a limit: 0x100000000 is one more than a dword holds, battery 101 one more than 100, and five
    // sort orders one more than four.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        {{"frobnicate"}, 2, "unknown command"},
        {{"create"}, 2, "usage: create"},
        {{"create", Dir("x"), "--template", "palm"}, 2, "unknown template"},
        {{"create", Dir("x"), "--files", "many"}, 2, "bad file count"},
        {{"dump", "--bogus"}, 2, "unknown option --bogus"},
        {{"ls", "a", "b"}, 2, "usage: ls"},
        {{"cat", "\\nothing"}, 1, "error 2"},
        {{"touch", "\\x", "2026-02-30 00:00:00"}, 2, "bad time"},
        {{"attrib", "\\Windows", "+q"}, 2, "unknown attribute"},
        {{"reg", "set", "HKXX\\a", "n", "sz", "x"}, 2, "bad registry path"},
        {{"reg", "set", "HKLM\\a", "n", "qword", "1"}, 2, "unknown value type"},
        {{"reg", "set", "HKLM\\a", "n", "dword", "0x100000000"}, 2, "bad dword"},
        {{"reg", "set", "HKLM\\a", "n", "binary", "0"}, 2, "bad hex"},
        {{"reg", "set", "HKLM\\a", "n", "multi_sz", "a||b"}, 2, "can't be empty"},
        {{"reg", "delete", "HKLM"}, 1, "root key"},
        {{"reg", "query", "HKLM\\No\\Such"}, 1, "error 2"},
        {{"reg", "import", Dir("missing.reg")}, 1, "can't open"},
        {{"reg", "fix"}, 2, "unknown reg command"},
        {{"db", "show", "Nothing"}, 1, "database Nothing"},
        {{"db", "create", "T", "1", "--sort", "1", "--sort", "2", "--sort", "3", "--sort", "4", "--sort", "5"}, 2, "at most 4"},
        {{"db", "create", "T", "x"}, 2, "bad database type"},
        {{"event", "earthquake"}, 2, "unknown event"},
        {{"notify", "clear", "zz"}, 2, "bad handle"},
        {{"power", "--battery", "101"}, 2, "0..100"},
        {{"power", "--ac", "maybe"}, 2, "--ac on|off"},
        {{"clock", "offset", "soon"}, 2, "bad offset"},
        {{"clock", "set", "2026-13-01 00:00:00"}, 2, "bad time"},
        {{"card", "wiggle", "Storage Card"}, 2, "card insert|eject"},
        {{"memory", "--available", "-5"}, 2, "bad byte count"},
        {{"run"}, 2, "usage: run"},
        {{"serve", "--for"}, 2, "--for needs a value"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // "create" takes its folder as an argument. The other commands get a valid device, so the
        // error comes from the command and not from a missing device.
        if (args[0] != "create") args.insert(args.begin(), {"--device", d});
        const Result r = Run(args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "wanted \"" << c.message << "\", got: " << r.err;
    }
    // The database put parser.
    Ok(d, {"db", "create", "T", "1"});
    // Each property fails for its own reason: 40000 is above 32767, the largest i2; -1 is below
    // the range of ui2; "abc" has an odd number of hex digits; 0x10003 carries type 3 (i4) but is
    // declared a string.
    for (const char* prop : {"1:nonsense=1", "1:i2=40000", "1:ui2=-1", "1:filetime=yesterday", "1:double=1.5x",
                             "1:blob=abc", "0x10003:string=x", "nocolon"}) {
        const Result r = Run({"--device", d, "db", "put", "T", prop});
        EXPECT_EQ(r.code, 2) << prop << ": " << r.err;
    }
    // An empty command line is a usage error, while help that was asked for is a success and goes
    // to the output stream.
    EXPECT_EQ(Run({}).code, 2);
    const Result help = Run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: kvdevice"), std::string::npos);
}
