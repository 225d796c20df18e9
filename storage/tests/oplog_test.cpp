// The operation log: the form of a line, where it is written, and the locale's time texts.
#include "storage/oplog.h"

#include <gtest/gtest.h>

#include "storage/tests/device_fixture.h"

namespace {

using OplogTest = kvtest::StorageDeviceTest;

TEST_F(OplogTest, LineHasTheDocumentedForm) {
    // The device's default locale (0x0419) has the short date dd.MM.yyyy and the time H:mm:ss.
    const kv::DevSystemTime utc{2005, 3, 2, 15, 9, 21, 44, 0};
    EXPECT_EQ(kv::FormatLogLine(u"Could't read journal", u"OpenJournal", true, utc),
              u"E - 15.03.2005, 9:21:44 GMT - Module: OpenJournal; Message: Could't read journal\r\n");
    EXPECT_EQ(kv::FormatLogLine(u"x", u"Error", false, utc).substr(0, 4), u"I - ");

    // Too long for the 260-unit line buffer: cut, still ending the line.
    const std::u16string line = kv::FormatLogLine(std::u16string(400, u'm').c_str(), u"backup item failed", true, utc);
    EXPECT_EQ(line.size(), 259u);
    EXPECT_EQ(line.substr(257), u"\r\n");
}

TEST_F(OplogTest, WriteLogAppendsToTheFileInTheStorageFolder) {
    EXPECT_EQ(LogText(), u"");
    kv::WriteLog(u"first", u"CloseJournal", true);
    const std::u16string one = LogText();
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one.substr(0, 4), u"E - "); // no byte-order mark
    EXPECT_TRUE(one.ends_with(u" GMT - Module: CloseJournal; Message: first\r\n"));
    EXPECT_EQ(Count(one, u"\r\n"), 1u);

    kv::WriteLog(u"dwOID = 1\r\nObj Name: a", u"backup item failed", false);
    const std::u16string two = LogText();
    EXPECT_EQ(two.substr(0, one.size()), one);
    EXPECT_EQ(two.substr(one.size(), 4), u"I - ");
    EXPECT_EQ(Count(two, u"\r\n"), 3u);
    EXPECT_TRUE(two.ends_with(u"Message: dwOID = 1\r\nObj Name: a\r\n"));

    // No storage folder: nothing is logged and nothing fails.
    kv::DevHKey key = 0;
    ASSERT_EQ(kv::DevRegOpenKeyEx(kv::DEV_HKEY_CURRENT_USER, kv::kSettingsKey, 0, 0, &key), 0);
    kv::DevRegDeleteValue(key, u"StoragePath");
    kv::DevRegCloseKey(key);
    EXPECT_EQ(kv::WriteLog(u"lost", u"x", true), 1);
}

TEST_F(OplogTest, FormatsTimesWithTheLocaleFormats) {
    const kv::DevSystemTime st{2026, 12, 3, 16, 4, 5, 6, 0};
    std::u16string text;
    ASSERT_TRUE(kv::FormatSystemTime(st, &text, kv::DATE_SHORT));
    EXPECT_EQ(text, u"16.12.2026, 4:05:06");
    uint64_t ft = 0;
    ASSERT_TRUE(kv::DevSystemTimeToFileTime(&st, &ft));
    std::u16string viaFileTime;
    ASSERT_TRUE(kv::FormatFileTime(ft, &viaFileTime, kv::DATE_SHORT));
    EXPECT_EQ(viaFileTime, text); // no time-zone change
    ASSERT_TRUE(kv::FormatFileTime(ft, &text, kv::DATE_LONG));
    EXPECT_EQ(text, u"16 декабря 2026 г., 4:05:06");
}

} // namespace
