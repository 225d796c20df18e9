// The registry-file import on a fresh device: sections, value forms, the merge rule, and malformed
// input that must change nothing outside the key a valid header names.
#include "setupdll/reg_import.h"

#include "platform/tests/fixture.h"
#include "setupdll/tests/test_registry.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using kvtest::Dword;
using kvtest::RegData;
using kvtest::Sz;

// Feeds registry file text to the import and compares what the device's registry holds afterwards.
// Value forms, merging and malformed lines are rows of ImportCase: the presets are written, the
// text is imported with code page 1251, and each expected value is read back as type and raw
// bytes. RegFile holds the tests that need another flow, an unclosed header and the search for the
// file on the device.
constexpr DevHKey HKCU = DEV_HKEY_CURRENT_USER;
constexpr DevHKey HKLM = DEV_HKEY_LOCAL_MACHINE;

// The optional keeps a missing value apart from one stored without bytes: "Empty" expects a binary
// value of length 0, "Missing" expects nullopt. A missing key reads as nullopt too.
struct Expect {
    DevHKey root;
    const char16_t* path;
    const char16_t* name;
    std::optional<RegData> data; // nullopt: the value must not exist
};

// WriteValue creates the key as well, so a preset also decides whether a merge section finds its
// key already there. That matters: in an existing key a missing string is not added, while in a
// newly created one it is.
struct Preset {
    DevHKey root;
    const char16_t* path;
    const char16_t* name;
    RegData data;
};

struct ImportCase {
    const char* what;
    std::vector<Preset> before;
    std::string file;
    std::vector<Expect> after;
};

class RegImport : public kvtest::BareDeviceTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(RegImport, WritesWhatTheFileSays) {
    const ImportCase& c = GetParam();
    // A failed preset ends the test, since a merge row would otherwise run against a key in the
    // wrong state.
    for (const Preset& p : c.before) ASSERT_TRUE(kvtest::WriteValue(p.root, p.path, p.name, p.data));
    // The returned count is not used here; skipped lines show as values that are absent
    // afterwards.
    ImportRegText(c.file, 1251);
    // EXPECT lets the loop go on, so one run reports every wrong value of the row. The name is
    // narrowed unit by unit for the output, which works because the names are ASCII.
    for (const Expect& e : c.after)
        EXPECT_EQ(kvtest::ReadValue(e.root, e.path, e.name), e.data)
            << "value " << std::string(e.name, e.name + std::char_traits<char16_t>::length(e.name));
}

// Both exceed kRegNameMaxChars, 259: the name has 300 characters, and the path has 9 + 300 = 309.
const std::string k300(300, 'n');
const std::string kLongPath = "Software\\" + std::string(300, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, RegImport,
    ::testing::Values(
        ImportCase{"each value form in a normal section",
                   {},
                   "[HKEY_CURRENT_USER\\Software\\Test]\r\n\"Text\"=\"hello world\"\r\n"
                   "\"Count\"=dword:0000001e\r\n\"Blob\"=hex(3):01,a2,FF\r\n\"Empty\"=hex(3):\r\n",
                   {{HKCU, u"Software\\Test", u"Text", Sz(u"hello world")},
                    {HKCU, u"Software\\Test", u"Count", Dword(30)},
                    {HKCU, u"Software\\Test", u"Blob", RegData{DEV_REG_BINARY, {0x01, 0xA2, 0xFF}}},
                    {HKCU, u"Software\\Test", u"Empty", RegData{DEV_REG_BINARY, {}}}}},
        ImportCase{"a normal section overwrites an existing value, whatever its length",
                   {{HKCU, u"Software\\Test", u"Text", Sz(u"a much longer text")}},
                   "[HKEY_CURRENT_USER\\Software\\Test]\r\n\"Text\"=\"short\"\r\n",
                   {{HKCU, u"Software\\Test", u"Text", Sz(u"short")}}},
        ImportCase{"merge: a longer stored string keeps its length and gets the new text over its start",
                   {{HKLM, u"Software\\Shared", u"Path", Sz(u"HelloWorld")}},
                   "<HKEY_LOCAL_MACHINE\\Software\\Shared>\r\n\"Path\"=\"Hi\"\r\n",
                   {{HKLM, u"Software\\Shared", u"Path",
                     RegData{DEV_REG_SZ, {'H', 0, 'i', 0, 0, 0, 'l', 0, 'o', 0, 'W', 0, 'o', 0, 'r', 0, 'l', 0,
                                          'd', 0, 0, 0}}}}},
        ImportCase{"merge: a shorter or missing stored value stays as it was; a number is always written",
                   {{HKLM, u"Software\\Shared", u"Short", Sz(u"ab")},
                    {HKLM, u"Software\\Shared", u"Number", Dword(7)}},
                   "<HKEY_LOCAL_MACHINE\\Software\\Shared>\r\n\"Short\"=\"abcdef\"\r\n\"Missing\"=\"x\"\r\n"
                   "\"Number\"=dword:00000009\r\n\"New\"=dword:1\r\n",
                   {{HKLM, u"Software\\Shared", u"Short", Sz(u"ab")},
                    {HKLM, u"Software\\Shared", u"Missing", std::nullopt},
                    {HKLM, u"Software\\Shared", u"Number", Dword(9)},
                    {HKLM, u"Software\\Shared", u"New", Dword(1)}}},
        ImportCase{"merge into a key that had to be created writes the values",
                   {},
                   "<HKEY_LOCAL_MACHINE\\Software\\Fresh>\r\n\"Text\"=\"new\"\r\n",
                   {{HKLM, u"Software\\Fresh", u"Text", Sz(u"new")}}},
        ImportCase{"an unknown root stops the values up to the next valid header",
                   {},
                   "[HKEY_CURRENT_USER\\Software\\A]\r\n\"One\"=dword:1\r\n[HKEY_FOO\\Software\\A]\r\n"
                   "\"Two\"=dword:2\r\n[HKEY_current_user\\Software\\A]\r\n\"Three\"=dword:3\r\n"
                   "[HKEY_CURRENT_USER\\Software\\A]\r\n\"Four\"=dword:4\r\n",
                   {{HKCU, u"Software\\A", u"One", Dword(1)},
                    {HKCU, u"Software\\A", u"Two", std::nullopt},
                    {HKCU, u"Software\\A", u"Three", std::nullopt},
                    {HKCU, u"Software\\A", u"Four", Dword(4)}}},
        ImportCase{"a key path too long for the buffer is never cut short nor falls back to the last section",
                   {},
                   "[HKEY_CURRENT_USER\\Software\\A]\r\n[HKEY_CURRENT_USER\\" + kLongPath + "]\r\n\"X\"=dword:1\r\n",
                   {{HKCU, u"Software\\A", u"X", std::nullopt}}},
        ImportCase{"malformed value lines are skipped one by one",
                   {},
                   "\"Before\"=dword:1\r\n[HKEY_CURRENT_USER\\Software\\B]\r\n\"Odd\"=hex(3):01,0g\r\n"
                   "\"Odd2\"=hex(3):abc\r\n\"Sep\"=hex(3):01,\r\n\"" +
                       k300 + "\"=dword:1\r\n\"NoDigits\"=dword:zz\r\n\"Open\"=\"\r\n\"Unclosed\"=\"abc\r\n"
                              "\"Tail\"=\"abc\" x\r\n\"d\"=d1\r\n\"Deleted\"=-\r\n\"\"=\"x\"\r\n\"Good\"=dword:2\r\n",
                   {{HKCU, u"Software\\B", u"Before", std::nullopt},
                    {HKCU, u"Software\\B", u"Odd", std::nullopt},
                    {HKCU, u"Software\\B", u"Odd2", std::nullopt},
                    {HKCU, u"Software\\B", u"Sep", std::nullopt},
                    {HKCU, u"Software\\B", u"NoDigits", std::nullopt},
                    {HKCU, u"Software\\B", u"Open", std::nullopt},
                    {HKCU, u"Software\\B", u"Unclosed", std::nullopt},
                    {HKCU, u"Software\\B", u"Tail", std::nullopt},
                    {HKCU, u"Software\\B", u"d", std::nullopt},
                    {HKCU, u"Software\\B", u"Deleted", std::nullopt},
                    {HKCU, u"Software\\B", u"", std::nullopt},
                    {HKCU, u"Software\\B", u"Good", Dword(2)}}},
        ImportCase{"a number is 1 to 8 hex digits, nothing else: no prefix, no sign, no ninth digit",
                   {{HKCU, u"Software\\N", u"Prefixed", Dword(5)}},
                   "[HKEY_CURRENT_USER\\Software\\N]\r\n\"Prefixed\"=dword:0x1f\r\n\"Nine\"=dword:123456789\r\n"
                   "\"Minus\"=dword:-1\r\n\"Max\"=dword:FFFFFFFF\r\n\"Short\"=dword:1f  \r\n",
                   {{HKCU, u"Software\\N", u"Prefixed", Dword(5)},
                    {HKCU, u"Software\\N", u"Nine", std::nullopt},
                    {HKCU, u"Software\\N", u"Minus", std::nullopt},
                    {HKCU, u"Software\\N", u"Max", Dword(0xFFFFFFFF)},
                    {HKCU, u"Software\\N", u"Short", Dword(0x1F)}}},
        ImportCase{"a header's key path is the whole text up to its closing bracket",
                   {},
                   "[HKEY_LOCAL_MACHINE\\Software\\My-App\\Settings]\r\n\"Dash\"=dword:1\r\n"
                   "[HKEY_CURRENT_USER\\Software\\Kestovar v1.3]\r\n\"Dot\"=dword:2\r\n"
                   "<HKEY_LOCAL_MACHINE\\Software\\Shared+Tools (x86)>\r\n\"Merge\"=dword:3\r\n",
                   {{HKLM, u"Software\\My-App\\Settings", u"Dash", Dword(1)},
                    {HKLM, u"Software\\My", u"Dash", std::nullopt},
                    {HKCU, u"Software\\Kestovar v1.3", u"Dot", Dword(2)},
                    {HKCU, u"Software\\Kestovar v1", u"Dot", std::nullopt},
                    {HKLM, u"Software\\Shared+Tools (x86)", u"Merge", Dword(3)}}},
        ImportCase{"a header that doesn't close or names an odd key opens no section",
                   {},
                   "[HKEY_CURRENT_USER\\Software\\A]\r\n[HKEY_CURRENT_USER\\Software\\Open\r\n\"One\"=dword:1\r\n"
                   "[HKEY_CURRENT_USER\\Software\\X] y\r\n\"Two\"=dword:2\r\n<HKEY_CURRENT_USER\\Software\\X]\r\n"
                   "\"Three\"=dword:3\r\n[HKEY_CURRENT_USER\\Software\\\\X]\r\n\"Four\"=dword:4\r\n"
                   "[HKEY_CURRENT_USER\\Software\\X\\]\r\n\"Five\"=dword:5\r\n[HKEY_CURRENT_USER]\r\n\"Six\"=dword:6\r\n"
                   "[-HKEY_CURRENT_USER\\Software\\X]\r\n\"Seven\"=dword:7\r\n",
                   {{HKCU, u"Software\\A", u"One", std::nullopt},
                    {HKCU, u"Software\\Open", u"One", std::nullopt},
                    {HKCU, u"Software\\A", u"Two", std::nullopt},
                    {HKCU, u"Software\\X", u"Two", std::nullopt},
                    {HKCU, u"Software\\A", u"Three", std::nullopt},
                    {HKCU, u"Software\\X", u"Four", std::nullopt},
                    {HKCU, u"Software\\X", u"Five", std::nullopt},
                    {HKCU, u"", u"Six", std::nullopt},
                    {HKCU, u"Software\\A", u"Seven", std::nullopt},
                    {HKCU, u"Software\\X", u"Seven", std::nullopt}}},
        ImportCase{"names and texts as a registry editor writes them: escapes, any character, the default value",
                   {},
                   "[HKEY_CURRENT_USER\\Software\\Q]\r\n\"Install.Dir\"=\"\\\\Storage Card\\\\Kestovar\"\r\n"
                   "\"Say \\\"hi\\\"\" = \"a \\\"b\\\" \\n\"\r\n@=\"default\"\r\n",
                   {{HKCU, u"Software\\Q", u"Install.Dir", Sz(u"\\Storage Card\\Kestovar")},
                    {HKCU, u"Software\\Q", u"Say \"hi\"", Sz(u"a \"b\" \\n")},
                    {HKCU, u"Software\\Q", u"", Sz(u"default")}}},
        ImportCase{"binary data as hex: or hex(3):, continued over lines by a closing backslash",
                   {},
                   "[HKEY_CURRENT_USER\\Software\\H]\r\n\"Plain\"=hex:01,02\r\n\"Long\"=hex(3):01,02,\\\r\n"
                   "  03, 4,\\\r\n  ff\r\n\"After\"=dword:1\r\n\"Broken\"=hex:01,\\\r\n"
                   "[HKEY_CURRENT_USER\\Software\\H2]\r\n\"Next\"=dword:2\r\n\"Last\"=hex:01,\\\r\n",
                   {{HKCU, u"Software\\H", u"Plain", RegData{DEV_REG_BINARY, {0x01, 0x02}}},
                    {HKCU, u"Software\\H", u"Long", RegData{DEV_REG_BINARY, {0x01, 0x02, 0x03, 0x04, 0xFF}}},
                    {HKCU, u"Software\\H", u"After", Dword(1)},
                    {HKCU, u"Software\\H", u"Broken", std::nullopt},
                    {HKCU, u"Software\\H", u"Next", std::nullopt}, // the header after it still counts
                    {HKCU, u"Software\\H2", u"Next", Dword(2)},
                    {HKCU, u"Software\\H2", u"Last", std::nullopt}}},
        ImportCase{"lines end at CR LF or at a lone LF",
                   {},
                   "[HKEY_CURRENT_USER\\Software\\D]\n\"A\"=dword:1\n\"B\"=dword:2\r\n",
                   {{HKCU, u"Software\\D", u"A", Dword(1)}, {HKCU, u"Software\\D", u"B", Dword(2)}}},
        ImportCase{"text in the device's code page becomes UTF-16",
                   {},
                   "[HKEY_CURRENT_USER\\Software\\E]\r\n\"Name\"=\"\xcf\xf0\xe8\xe2\xe5\xf2 \xb9" "1\"\r\n",
                   {{HKCU, u"Software\\E", u"Name", Sz(u"Привет №1")}}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class RegFile : public kvtest::BareDeviceTest {};

// The last line needs no line end.
TEST_F(RegFile, LastLineWithoutLineEnd) {
    ImportRegText("[HKEY_CURRENT_USER\\Software\\C]\r\n\"Last\"=\"Privet!\"", 1251);
    EXPECT_EQ(kvtest::ReadValue(HKCU, u"Software\\C", u"Last"), Sz(u"Privet!"));
}

// The file is looked for in the root folder first, then beside the package the installer names.
TEST_F(RegFile, IsFoundInTheRootFolderFirstThenBesideThePackage) {
    // The folder must exist before a file can be written into it.
    ASSERT_TRUE(DevCreateDirectory(u"\\Temp"));
    ASSERT_TRUE(kvtest::WriteDeviceFile(u"\\Temp\\beside.reg", "[HKEY_CURRENT_USER\\Software\\R]\r\n\"From\"=\"beside\"\r\n"));
    // The quotes and the option after them must both be dropped to arrive at \Temp. The root
    // folder has no registry file yet, so the search moves on to the package's folder. The result
    // 1 is the number of values written.
    EXPECT_EQ(ImportRegistryFile(u"\"\\Temp\\Kestovar_ppc.cab\" /noui"), 1);
    EXPECT_EQ(kvtest::ReadValue(HKCU, u"Software\\R", u"From"), Sz(u"beside"));

    // beside.reg stays in place, so "root" can only win by the search order. Both files write the
    // same value, and a normal section overwrites, so `From` tells which file was read last.
    ASSERT_TRUE(kvtest::WriteDeviceFile(u"\\root.reg", "[HKEY_CURRENT_USER\\Software\\R]\r\n\"From\"=\"root\"\r\n"));
    EXPECT_EQ(ImportRegistryFile(u"\"\\Temp\\Kestovar_ppc.cab\""), 1);
    EXPECT_EQ(kvtest::ReadValue(HKCU, u"Software\\R", u"From"), Sz(u"root"));

    // An empty file in the root folder gives no data, so the one beside the package is read.
    ASSERT_TRUE(kvtest::WriteDeviceFile(u"\\root.reg", ""));
    // Here the path is unquoted and has no options, which must lead to the same folder. `From`
    // held "root" before this call, so reading "beside" proves a new import.
    EXPECT_EQ(ImportRegistryFile(u"\\Temp\\Kestovar_ppc.cab"), 1);
    EXPECT_EQ(kvtest::ReadValue(HKCU, u"Software\\R", u"From"), Sz(u"beside"));
    // A bare file name gives no folder with a registry file, and root.reg is still empty. `From`
    // keeps its value from the call before, so only the count can show that nothing was imported.
    EXPECT_EQ(ImportRegistryFile(u"Kestovar_ppc.cab"), 0);
}

} // namespace
} // namespace kv
