// The installer's portable half on fresh devices: descriptions it accepts and refuses, an
// installation taken back, and an installation removed again, each compared with the device's dump.
#include "device/installer/package.h"

#include "platform/tests/fixture.h"
#include "tools/kvdevice/devicetool.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// Runs the installer's parse, check, install, record and remove steps against one small package
// whose description and file contents are the constants below. The description tests work on text
// alone: they parse it, resolve its destinations, and match its files against a list of cabinet
// names. The installation tests share a fixture that fills a fresh device and parses the package
// before each test. They take a text dump of the device, install, undo the work through TakeBack
// or RemoveInstalledProgram, and expect an equal dump. The dump must be taken after any prepared
// state and before the install.
const char kDescription[] = R"(; a test package
[Package]
Provider = Acme
Name = Notes
InstallDir = Notes
SetupDll = hooks.dll

[Registry]
HKCU "Software\Acme\Notes" "Folder" sz "%InstallDir%\Data\" keep
HKCU "Software\Acme\Notes" "Count" dword 0x10
HKLM "Software\Acme\Shared" "" binary 01ff

[Folders]
"%InstallDir%\Data"

[Shortcuts]
"Notes.lnk" "%Windows%\Start Menu" "%InstallDir%\notes.exe"

[Files]
"notes.exe" "%InstallDir%"
"helper.exe" "%Windows%"
"page.htm" "%InstallDir%\Help"
)";

// Holds two names that [Files] doesn't list, hooks.dll and _package.ini. CheckPackageContents has
// to accept both, the first through SetupDll and the second as the description itself.
const std::map<std::string, std::string> kContents = {
    {"notes.exe", "the program"}, {"helper.exe", "the helper"}, {"page.htm", "<html>help</html>"},
    {"hooks.dll", "hooks"}, {"_package.ini", kDescription}};

std::vector<std::string> Names(const std::map<std::string, std::string>& contents) {
    std::vector<std::string> names;
    for (const auto& c : contents) names.push_back(c.first);
    return names;
}

TEST(PackageDescription, ReadsEverySection) {
    Package p;
    std::string error;
    ASSERT_TRUE(ParsePackageDescription(kDescription, &p, &error)) << error;
    EXPECT_EQ(p.AppName(), u"Acme Notes");
    EXPECT_EQ(p.setupDll, "hooks.dll");
    ASSERT_EQ(p.files.size(), 3u);
    // Index 2 is page.htm, since the files keep the order of their lines. Its "%InstallDir%\Help"
    // becomes the install folder plus "\Help".
    EXPECT_EQ(ResolveDestination(p.files[2].destination, u"\\Storage Card\\Notes"), u"\\Storage Card\\Notes\\Help");
    EXPECT_EQ(ResolveDestination(p.files[1].destination, u"\\Storage Card\\Notes"), u"\\Windows");
    ASSERT_EQ(p.registry.size(), 3u);
    EXPECT_TRUE(p.registry[0].keep);
    // A dword is stored as four bytes, lowest first, so 0x10 becomes 10 00 00 00.
    EXPECT_EQ(p.registry[1].bytes, (std::vector<uint8_t>{0x10, 0, 0, 0}));
    EXPECT_EQ(p.registry[2].name, u"");
    EXPECT_EQ(p.registry[2].bytes, (std::vector<uint8_t>{0x01, 0xFF}));
    // The description's bare "Notes" goes below the card's folder; with an empty volume it goes
    // below the root.
    EXPECT_EQ(InstallDirOnVolume(p, u"Storage Card"), u"\\Storage Card\\Notes");
    EXPECT_EQ(InstallDirOnVolume(p, u""), u"\\Notes");
    EXPECT_TRUE(CheckPackageContents(p, Names(kContents), &error)) << error;
}

TEST(PackageDescription, RefusesWhatCouldLeadAnywhereElse) {
    const std::string head = "[Package]\nProvider = A\nName = B\nInstallDir = B\n";
    struct {
        std::string text;
        const char* says;
    } cases[] = {
        {"[Package]\nProvider = A\nName = B\n", "lacks"},
        {"[Package]\nProvider = A\nName = B\nInstallDir = ..\\Windows\n", "line 4"},
        {"[Package]\nProvider = A\\B\n", "line 2"},
        {head + "[Files]\n\"..\\x.exe\" \"%InstallDir%\"\n", "line 6"},
        {head + "[Files]\n\"x.exe\" \"\\Windows\"\n", "destination"},
        {head + "[Files]\n\"x.exe\" \"%InstallDir%\\..\\..\\Windows\"\n", "destination"},
        {head + "[Files]\n\"x.exe\" \"%InstallDir%\n", "line 6"},
        {head + "[Registry]\nHKXX \"K\" \"V\" dword 1\n", "unknown root"},
        {head + "[Registry]\nHKCU \"K\" \"V\" dword 4294967296\n", "a number"},
        {head + "[Registry]\nHKCU \"K\" \"V\" binary 0\n", "hex digits"},
        {head + "[Registry]\nHKCU \"" + std::string(300, 'k') + "\" \"V\" sz x\n", "259"},
        {head + "[Other]\n", "unknown section"},
        {"Provider = A\n", "outside any section"},
    };
    for (const auto& c : cases) {
        Package p;
        std::string error;
        EXPECT_FALSE(ParsePackageDescription(c.text, &p, &error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(PackageDescription, ContentsMustMatchTheDescriptionBothWays) {
    Package p;
    std::string error;
    ASSERT_TRUE(ParsePackageDescription(kDescription, &p, &error));
    auto names = Names(kContents);
    // erase needs a valid position, so the name removed here must be one that kContents has.
    names.erase(std::find(names.begin(), names.end(), "page.htm"));
    EXPECT_FALSE(CheckPackageContents(p, names, &error));
    EXPECT_NE(error.find("lacks page.htm"), std::string::npos) << error;
    // Starts again from the full list, so that the stray file is the only mismatch.
    names = Names(kContents);
    names.push_back("stray.exe");
    EXPECT_FALSE(CheckPackageContents(p, names, &error));
    EXPECT_NE(error.find("stray.exe"), std::string::npos) << error;
}

class Installation : public kvtest::BareDeviceTest {
protected:
    // The base class sets up the bare device first, and FillDevice then puts the template on it. A
    // failed ASSERT here keeps the test body from running on a half-prepared device.
    void SetUp() override {
        kvtest::BareDeviceTest::SetUp();
        kvtool::TemplateOptions options;
        std::string error;
        ASSERT_TRUE(kvtool::FillDevice(options, &error)) << error;
        ASSERT_TRUE(ParsePackageDescription(kDescription, &package_, &error)) << error;
    }
    // Uses EXPECT because ASSERT returns without a value and can't be used in a function that
    // returns a string.
    std::string Dump() {
        kvtool::DumpOptions options;
        std::string text, error;
        EXPECT_TRUE(kvtool::DumpDevice(options, &text, &error)) << error;
        return text;
    }
    // Gives "(missing)" for whatever ReadDeviceFileBytes refuses, which includes a file above 1
    // MiB as well as an absent one.
    static std::string Read(const char16_t* path) {
        std::string bytes;
        return ReadDeviceFileBytes(path, 1 << 20, &bytes) ? bytes : "(missing)";
    }
    Package package_;
    const std::u16string dir_ = u"\\Storage Card\\Notes";
};

TEST_F(Installation, TakenBackLeavesTheDeviceAsItWasEvenWhereItReplacedThings) {
    // Something of the package's is there already: a file it replaces and a value it overwrites.
    ASSERT_TRUE(WriteDeviceFileBytes(u"\\Windows\\helper.exe", "an older helper"));
    // The read-only attribute must not stop the installer from replacing the file: the counts
    // below still have to be zero.
    ASSERT_TRUE(DevSetFileAttributes(u"\\Windows\\helper.exe", DEV_FILE_ATTRIBUTE_READONLY));
    DevHKey key = 0;
    uint32_t disposition = 0;
    ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_LOCAL_MACHINE, u"Software\\Acme\\Shared", &key, &disposition), 0);
    const uint8_t old[] = {7, 7, 7};
    // Three bytes, where the package writes two (01 ff), so taking back must restore the old
    // length as well as the data.
    ASSERT_EQ(DevRegSetValueEx(key, u"", DEV_REG_BINARY, old, 3), 0);
    DevRegCloseKey(key);
    const std::string before = Dump();

    InstallLog log;
    const InstallCounts counts = InstallPackageContents(package_, kContents, dir_, &log);
    // The counts are failures, so zero means that everything went in. Shortcuts aren't in the sum;
    // the link is checked by its content below.
    EXPECT_EQ(counts.files + counts.directories + counts.registryKeys + counts.registryValues, 0);
    EXPECT_EQ(Read(u"\\Storage Card\\Notes\\Help\\page.htm"), "<html>help</html>");
    EXPECT_NE(DevGetFileAttributes(u"\\Storage Card\\Notes\\Data"), DEV_INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Read(u"\\Windows\\helper.exe"), "the helper");
    // The number before '#' is the length of what follows: 29 characters of path and two quotes
    // make 31.
    EXPECT_EQ(Read(u"\\Windows\\Start Menu\\Notes.lnk"), "31#\"\\Storage Card\\Notes\\notes.exe\"");
    // Shows that the dump notices an installation; without this the equality after TakeBack would
    // prove nothing.
    EXPECT_NE(Dump(), before);

    TakeBack(log);
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Read(u"\\Windows\\helper.exe"), "an older helper");
    EXPECT_EQ(DevGetFileAttributes(u"\\Storage Card\\Notes"), DEV_INVALID_FILE_ATTRIBUTES);
}

TEST_F(Installation, RemovedAgainLeavesTheDeviceAsItWasAndKeepsWhatTheUserAdded) {
    const std::string before = Dump();
    InstallLog log;
    InstallPackageContents(package_, kContents, dir_, &log);
    std::string error;
    const std::string hooks = "hooks";
    ASSERT_TRUE(RecordInstallation(package_, dir_, u"\\Temp\\notes.cab", log, &hooks, &error)) << error;
    InstalledProgram program;
    ASSERT_TRUE(FindInstalledProgram(u"Acme Notes", &program));
    EXPECT_EQ(program.installDir, dir_);
    EXPECT_TRUE(program.removable);
    // Also shows that the new entry is added beside the existing one instead of replacing it.
    EXPECT_EQ(ListInstalledPrograms().size(), 2u); // the template's own program and this one
    EXPECT_EQ(Read(u"\\Windows\\Acme Notes.dll"), "hooks");

    // A reinstall over it keeps the kept value and adds nothing to remove twice.
    DevHKey key = 0;
    ASSERT_EQ(DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, u"Software\\Acme\\Notes", 0, 0, &key), 0);
    // The string "x" as UTF-16, low byte first, with its terminator: four bytes.
    const uint8_t mine[] = {'x', 0, 0, 0};
    ASSERT_EQ(DevRegSetValueEx(key, u"Folder", DEV_REG_SZ, mine, 4), 0);
    DevRegCloseKey(key);
    InstallLog again;
    InstallPackageContents(package_, kContents, dir_, &again);
    // The second log sees files that already exist, so the earlier record has to be merged in for
    // removal to still know what the first installation created.
    ASSERT_TRUE(RecordInstallation(package_, dir_, u"\\Temp\\notes.cab", again, &hooks, &error)) << error;
    // Comes after the record is written, because TakeBack would need these backups if the
    // installation had to be undone.
    DiscardBackups(again);
    // `size` goes in as the room in `data`, which is exactly enough for "x" and its terminator.
    uint32_t type = 0, size = 4;
    uint8_t data[4] = {};
    ASSERT_EQ(DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, u"Software\\Acme\\Notes", 0, 0, &key), 0);
    EXPECT_EQ(DevRegQueryValueEx(key, u"Folder", &type, data, &size), 0);
    DevRegCloseKey(key);
    EXPECT_EQ(data[0], 'x');

    // A file in use can't go: that is no removal, and the program stays listed for another one.
    const DevHandle inUse = DevCreateFile(u"\\Storage Card\\Notes\\notes.exe", DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0);
    ASSERT_NE(inUse, DEV_INVALID_HANDLE);
    EXPECT_FALSE(RemoveInstalledProgram(u"Acme Notes", &error));
    EXPECT_NE(error.find("notes.exe"), std::string::npos) << error;
    EXPECT_TRUE(FindInstalledProgram(u"Acme Notes", &program));
    // The handle has to be closed before the next removal, which must finish what the refused one
    // left.
    DevCloseHandle(inUse);

    // The user's own document in the program's folder stays, and so does the folder.
    ASSERT_TRUE(WriteDeviceFileBytes(u"\\Storage Card\\Notes\\mine.txt", "mine"));
    ASSERT_TRUE(RemoveInstalledProgram(u"Acme Notes", &error)) << error;
    EXPECT_FALSE(FindInstalledProgram(u"Acme Notes", &program));
    EXPECT_EQ(Read(u"\\Storage Card\\Notes\\mine.txt"), "mine");
    EXPECT_EQ(Read(u"\\Storage Card\\Notes\\notes.exe"), "(missing)");
    // The test deletes the user's file and the folder it kept alive itself, since both would
    // otherwise show up in the final comparison.
    ASSERT_TRUE(DevDeleteFile(u"\\Storage Card\\Notes\\mine.txt"));
    ASSERT_TRUE(DevRemoveDirectory(u"\\Storage Card\\Notes"));
    EXPECT_EQ(Dump(), before);

    // The record went with the program, so a further removal is refused instead of passing as an
    // empty success.
    EXPECT_FALSE(RemoveInstalledProgram(u"Acme Notes", &error));
    EXPECT_NE(error.find("removal record"), std::string::npos) << error;
}

} // namespace
} // namespace kv
