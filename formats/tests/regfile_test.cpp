// Registry files: every form read, hostile input refused, and what is written reads back the same.
#include "formats/regfile.h"
#include "formats/text.h"

#include <gtest/gtest.h>

using namespace kvtool;

namespace {

std::vector<uint8_t> Le16(std::u16string_view text, bool terminate = true) {
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminate) out.insert(out.end(), {0, 0});
    return out;
}

std::vector<RegOp> ParseOk(const std::string& text) {
    std::vector<RegOp> ops;
    std::string error;
    EXPECT_TRUE(ParseRegFile(text, &ops, &error)) << error;
    return ops;
}

} // namespace

TEST(RegFile, ReadsEveryForm) {
    const std::string text = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
                             "; a comment\r\n"
                             "\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Apps\\Arkensoft Notes]\r\n"
                             "\"Instl\"=dword:00000001\r\n"
                             "\"InstlDir\"=\"\\\\Program Files\\\\Заметки \\\"new\\\"\"\r\n"
                             "@=\"default\"\r\n"
                             "\"Bin\" = hex:01,02,\\\r\n"
                             "   ff\r\n"
                             "\"Path\"=hex(2):25,00,00,00\r\n"
                             "\"List\"=hex(7):61,00,00,00,00,00\r\n"
                             "\"Gone\"=-\r\n"
                             "[-HKCU\\Software\\Old]\r\n"
                             "[hkcr\\.txt]\r\n";
    const auto ops = ParseOk(text);
    ASSERT_EQ(ops.size(), 10u);
    EXPECT_EQ(ops[0].kind, RegOpKind::CreateKey);
    EXPECT_EQ(ops[0].root, ROOT_HKLM);
    EXPECT_EQ(ops[0].path, u"Software\\Apps\\Arkensoft Notes");
    EXPECT_EQ(ops[1].type, 4u);
    EXPECT_EQ(ops[1].data, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(ops[2].data, Le16(u"\\Program Files\\Заметки \"new\""));
    EXPECT_EQ(ops[3].name, u"");
    EXPECT_EQ(ops[4].name, u"Bin");
    EXPECT_EQ(ops[4].data, (std::vector<uint8_t>{1, 2, 0xff}));
    EXPECT_EQ(ops[4].line, 8);
    EXPECT_EQ(ops[5].type, 2u);
    EXPECT_EQ(ops[6].type, 7u);
    EXPECT_EQ(ops[7].kind, RegOpKind::DeleteValue);
    EXPECT_EQ(ops[8].kind, RegOpKind::DeleteKey);
    EXPECT_EQ(ops[8].root, ROOT_HKCU);
    EXPECT_EQ(ops[9].root, ROOT_HKCR);
}

TEST(RegFile, Regedit4TextTypesAreWidened) {
    const auto ops = ParseOk("REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"E\"=hex(2):41,00\n\"B\"=hex:41,00\n");
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[1].data, (std::vector<uint8_t>{0x41, 0, 0, 0}));
    EXPECT_EQ(ops[2].data, (std::vector<uint8_t>{0x41, 0}));
}

TEST(RegFile, RefusesHostileInputNamingTheLine) {
    const std::string header = "Windows Registry Editor Version 5.00\n";
    const std::string huge = "\"H\"=hex:" + [] {
        std::string s;
        for (size_t i = 0; i <= REG_MAX_VALUE_BYTES; ++i) s += "00,";
        s += "00";
        return s;
    }();
    struct Case {
        std::string text;
        const char* expect;
    } cases[] = {
        {"[HKLM\\X]\n", "not a registry file"},
        {"", "not a registry file"},
        {header + "[HKEY_NOWHERE\\X]\n", "line 2: unknown root"},
        {header + "[HKLM\\a\\\\b]\n", "line 2: unknown root or empty name"},
        {header + "[-HKLM]\n", "line 2: a root key"},
        {header + "[HKLM\\X\n", "line 2: key line without"},
        {header + "\"v\"=\"x\"\n", "line 2: value before any key"},
        {header + "[HKLM\\X]\n\"v\"=\"a\\nb\"\n", "line 3: bad escape"},
        {header + "[HKLM\\X]\n\"v\"=\"open\n", "line 3: unterminated"},
        {header + "[HKLM\\X]\n\"v\"=\"a\" junk\n", "line 3: text after"},
        {header + "[HKLM\\X]\n\"v\"=dword:123456789\n", "line 3: bad dword"},
        {header + "[HKLM\\X]\n\"v\"=dword:xyz\n", "line 3: bad dword"},
        {header + "[HKLM\\X]\n\"v\"=hex:01,zz\n", "line 3: bad hex byte"},
        {header + "[HKLM\\X]\n\"v\"=hex:01,\n", "line 3: hex data ends"},
        {header + "[HKLM\\X]\n\"v\"=hex:123\n", "line 3: bad hex byte"},
        {header + "[HKLM\\X]\n\"v\"=hex(zz):01\n", "line 3: bad hex(type)"},
        {header + "[HKLM\\X]\n\"v\"=hex(123456789):01\n", "line 3: bad hex(type)"},
        {header + "[HKLM\\X]\n\"v\"=hex:Ы\n", "line 3: bad character"},
        {header + "[HKLM\\X]\n\"v\"=str:x\n", "line 3: unrecognised value data"},
        {header + "[HKLM\\X]\n\"v\" \"x\"\n", "line 3: expected ="},
        {header + "[-HKLM\\X]\n\"v\"=\"x\"\n", "line 3: value under a deleted key"},
        {header + "[HKLM\\X]\ngarbage\n", "line 3: unrecognised line"},
        {header + "[HKLM\\X]\n" + huge + "\n", "line 3: value data larger"},
    };
    for (const auto& c : cases) {
        std::vector<RegOp> ops;
        std::string error;
        EXPECT_FALSE(ParseRegFile(c.text, &ops, &error)) << c.expect;
        EXPECT_NE(error.find(c.expect), std::string::npos) << "wanted \"" << c.expect << "\", got \"" << error << "\"";
        EXPECT_TRUE(ops.empty());
    }
}

TEST(RegFile, WrittenTextReadsBackToTheSameData) {
    std::vector<uint8_t> longBinary(300);
    for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> multi = Le16(u"один");
    const auto two = Le16(u"two");
    multi.insert(multi.end(), two.begin(), two.end());
    multi.insert(multi.end(), {0, 0});
    const std::vector<RegFileKey> keys = {
        {ROOT_HKLM, u"Software\\Apps\\Arkensoft \"Notes\"",
         {{u"", 1, Le16(u"default")},
          {u"Quote\"and\\slash", 1, Le16(u"C:\\path\\\"q\"")},
          {u"Пусто", 1, Le16(u"")},
          {u"NoTerminator", 1, Le16(u"abc", false)},
          {u"Lines", 1, Le16(u"a\r\nb")},
          {u"Expand", 2, Le16(u"%windir%\\x")},
          {u"Multi", 7, multi},
          {u"Dword", 4, {0x78, 0x56, 0x34, 0x12}},
          {u"ShortDword", 4, {1, 2, 3}},
          {u"Empty", 3, {}},
          {u"Long", 3, longBinary},
          {u"Odd", 0x1234, {9}}}},
        {ROOT_HKCU, u"ControlPanel\\Пустой ключ", {}},
        {ROOT_HKU, u"Default\\a]b", {{u"x", 4, {0, 0, 0, 0}}}},
    };
    size_t skipped = 99;
    const std::u16string text = WriteRegText(keys, &skipped);
    EXPECT_EQ(skipped, 0u);
    for (const std::string& encoded : {EncodeUtf16Le(text), EncodeUtf8(text)}) {
        const auto ops = ParseOk(encoded);
        size_t at = 0;
        for (const auto& key : keys) {
            ASSERT_LT(at, ops.size());
            EXPECT_EQ(ops[at].kind, RegOpKind::CreateKey);
            EXPECT_EQ(ops[at].root, key.root);
            EXPECT_EQ(ops[at].path, key.path);
            ++at;
            for (const auto& v : key.values) {
                ASSERT_LT(at, ops.size());
                EXPECT_EQ(ops[at].kind, RegOpKind::SetValue);
                EXPECT_EQ(ops[at].name, v.name);
                EXPECT_EQ(ops[at].type, v.type) << Utf16ToUtf8(v.name);
                EXPECT_EQ(ops[at].data, v.data) << Utf16ToUtf8(v.name);
                ++at;
            }
        }
        EXPECT_EQ(at, ops.size());
    }
    // Regedit's own forms where they fit.
    const std::string utf8 = EncodeUtf8(text);
    EXPECT_NE(utf8.find("\"Dword\"=dword:12345678"), std::string::npos);
    EXPECT_NE(utf8.find("@=\"default\""), std::string::npos);
    EXPECT_NE(utf8.find("\"NoTerminator\"=hex(1):"), std::string::npos);
}

TEST(RegFile, NamesThatCantBeWrittenAreCounted) {
    const std::vector<RegFileKey> keys = {{ROOT_HKLM, u"Bad\nKey", {{u"v", 4, {0, 0, 0, 0}}}},
                                          {ROOT_HKLM, u"Good", {{u"bad\rname", 4, {0, 0, 0, 0}}, {u"ok", 4, {1, 0, 0, 0}}}}};
    size_t skipped = 0;
    const auto ops = ParseOk(EncodeUtf8(WriteRegText(keys, &skipped)));
    EXPECT_EQ(skipped, 3u);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].name, u"ok");
}

TEST(RegFile, RegistryPathsAndRoots) {
    uint32_t root = 0;
    std::u16string path;
    EXPECT_TRUE(SplitRegistryPath(u"HKEY_USERS\\Default\\", &root, &path));
    EXPECT_EQ(root, ROOT_HKU);
    EXPECT_EQ(path, u"Default");
    EXPECT_TRUE(SplitRegistryPath(u"hklm", &root, &path));
    EXPECT_EQ(path, u"");
    EXPECT_TRUE(SplitRegistryPath(u"HKUS\\x", &root, &path));
    EXPECT_FALSE(SplitRegistryPath(u"HKLMX\\x", &root, &path));
    EXPECT_FALSE(SplitRegistryPath(u"\\Software", &root, &path));
}
