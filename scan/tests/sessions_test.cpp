// Session numbering, the session list with its date and description, and session differences.
#include "scan/tests/scan_fixture.h"

#include "scan/sessions.h"
#include "storage/oplog.h"

namespace kvtest {
namespace {

// The restore page's controls as plain state: what the Win32 page would show.
class PageState : public RestorePageControls {
public:
    // The title pointer is borrowed: it points at the journal's own entry, so a change to that
    // entry shows through the row, and the row is useful only while the entry exists.
    struct Row {
        std::u16string text;
        const JournalEntry* title;
    };
    std::vector<Row> rows;
    int selected = -1;
    int notifications = 0;
    // The fields start as "(unset)" so that a test can tell a field cleared to an empty string
    // from one that was not written at all.
    std::u16string date = u"(unset)", description = u"(unset)", caption = u"(unset)";

    void ClearSessions() override {
        rows.clear();
        selected = -1;
    }
    // A negative position appends: with two rows, -1 gives index 2, which is also the return
    // value. Any other position must lie within 0 to the row count. The selection is not shifted
    // when a row goes in before it.
    int InsertSession(int position, const std::u16string& text, const JournalEntry* title) override {
        const size_t at = position < 0 ? rows.size() : static_cast<size_t>(position);
        rows.insert(rows.begin() + static_cast<ptrdiff_t>(at), Row{text, title});
        return static_cast<int>(at);
    }
    int SessionCount() override { return static_cast<int>(rows.size()); }
    // An index past the end selects nothing, so SelectSession(0) on an empty list leaves -1. No
    // notification is counted here; only NotifySessionSelected raises the counter.
    void SelectSession(int index) override { selected = index < static_cast<int>(rows.size()) ? index : -1; }
    int SelectedIndex() override { return selected; }
    // Out-of-range indexes give null, so the result of SelectedIndex can be passed straight in
    // even when it is -1.
    const JournalEntry* SessionTitle(int index) override {
        return index >= 0 && index < static_cast<int>(rows.size()) ? rows[static_cast<size_t>(index)].title : nullptr;
    }
    void NotifySessionSelected() override { ++notifications; }
    void SetDateText(const std::u16string& text) override { date = text; }
    void SetDescriptionText(const std::u16string& text) override { description = text; }
    void SetDifferenceCaption(const std::u16string& text) override { caption = text; }

    std::vector<std::u16string> Texts() const {
        std::vector<std::u16string> out;
        for (const Row& r : rows) out.push_back(r.text);
        return out;
    }
};

using SessionsTest = ScanTest;

TEST_F(SessionsTest, Numbering) {
    // Before any storage exists, the numbering already answers as it does for an empty journal:
    // next 1, last 0.
    EXPECT_EQ(NextSessionNumber(), 1);
    EXPECT_EQ(LastSessionNumber(), 0);
    NewStorage();
    EXPECT_EQ(NextSessionNumber(), 1);
    // The numbers are added out of order; the next number must be one above the highest, 3 + 1 =
    // 4.
    for (uint16_t s : {2, 1, 3}) {
        JournalEntry e{};
        e.session = s;
        e.kind = OBJ_TITLE;
        e.flags = JF_ADD;
        AddEntry(JournalList, e);
    }
    EXPECT_EQ(NextSessionNumber(), 4);
    EXPECT_EQ(LastSessionNumber(), 3);
}

TEST_F(SessionsTest, ListIsNewestFirstAndAnEmptyJournalClearsTheFields) {
    PageState page;
    NewStorage();
    // With nothing to list, the fill itself must overwrite both "(unset)" fields with empty
    // strings and send no notification, since no row can be selected.
    FillSessionList(&page);
    EXPECT_TRUE(page.rows.empty());
    EXPECT_EQ(page.date, u"");
    EXPECT_EQ(page.description, u"");
    EXPECT_EQ(page.notifications, 0);
    EXPECT_EQ(SelectedSession(&page), -1);

    // Session 10 tells numeric order from text order: sorted as text, newest first would come out
    // as 3, 2, 10, 1 instead of 10, 3, 2, 1.
    for (uint16_t s : {3, 10, 1, 2}) {
        JournalEntry e{};
        e.session = s;
        e.kind = OBJ_TITLE;
        e.flags = JF_ADD;
        AddEntry(JournalList, e);
        e.kind = OBJ_FILE; // other entries of the session are not listed
        e.dwOID = s;
        AddEntry(JournalList, e);
    }
    FillSessionList(&page);
    EXPECT_EQ(page.Texts(),
              (std::vector<std::u16string>{u"Сессия 10", u"Сессия 3", u"Сессия 2", u"Сессия 1"}));
    // Filling also selects the newest row and notifies once. The count of 1 is the total for both
    // fills, because the empty one added nothing.
    EXPECT_EQ(page.selected, 0);
    EXPECT_EQ(page.notifications, 1);
    // The result is the session number, 10, not the row index, 0.
    EXPECT_EQ(SelectedSession(&page), 10);
}

TEST_F(SessionsTest, InfoShowsLocalDateAndTheDescriptionsWholeCharacters) {
    NewStorage();
    ASSERT_TRUE(DevAdminSetTimeZoneBias(-180)); // UTC+3
    DevSystemTime local{2026, 12, 0, 16, 12, 30, 0, 0};
    ASSERT_TRUE(DevAdminSetClock(DevClockMode::Fixed, 0, &local));
    Backup(u"Отпуск");
    PageState page;
    FillSessionList(&page);
    ShowSessionInfo(&page);
    EXPECT_EQ(page.description, u"Отпуск");
    uint64_t localTime = 0;
    // The expected text comes from the same local time through FormatFileTime, so the check holds
    // whatever date layout that function uses.
    ASSERT_TRUE(DevSystemTimeToFileTime(&local, &localTime));
    std::u16string expected;
    ASSERT_TRUE(FormatFileTime(localTime, &expected, DATE_SHORT));
    EXPECT_EQ(page.date, expected);

    // A stored description of odd length loses its incomplete last character; a damaged length that
    // runs past the file leaves the field as it was.
    JournalEntry* title = const_cast<JournalEntry*>(page.rows[0].title);
    ObjectInfo info;
    const DevHandle f = OpenStorageFileShared();
    // The stored info is read back first so that only dataSize differs in the records appended
    // below.
    ASSERT_TRUE(GetInfoFromStorage(title->propOffset, &info, f));
    DevCloseHandle(f);
    // Five bytes hold two whole 16-bit characters, 'a',0 and 'b',0; the lone 'c' is half a
    // character and must be dropped, leaving "ab".
    info.dataSize = 5;
    title->propOffset = AppendInfo(info);
    title->dataOffset = AppendToStorage({'a', 0, 'b', 0, 'c'});
    ShowSessionInfo(&page);
    EXPECT_EQ(page.description, u"ab");
    // The data offset stays valid and only the length is bad. "ab" is left from the previous call,
    // so seeing it again shows that the field was not touched.
    info.dataSize = 0x7FFFFFF0;
    title->propOffset = AppendInfo(info);
    ShowSessionInfo(&page);
    EXPECT_EQ(page.description, u"ab");
}

TEST_F(SessionsTest, SessionDifference) {
    NewStorage();
    // Each round adds one file before its backup, so neighbouring sessions differ by exactly one
    // added file: \s5.txt between sessions 4 and 5.
    for (int s = 1; s <= 5; ++s) {
        ASSERT_TRUE(WriteFile(u"\\s" + std::u16string(1, static_cast<char16_t>(u'0' + s)) + u".txt", "x"));
        Backup();
    }
    PageState page;
    FillSessionList(&page);
    ASSERT_EQ(page.rows.size(), 5u);

    page.selected = 0; // session 5 against session 4
    EXPECT_EQ(ShowSessionDifference(&page), 1);
    EXPECT_EQ(page.caption, u"Различия сессии 4 от сессии 5");
    EXPECT_EQ(Differences(), (std::vector<std::u16string>{u"+\\s5.txt"}));
    EXPECT_EQ(HasNoDifferences(), 0);
    // The working lists must be null once the comparison is done; the result stays behind in
    // DiffList.
    EXPECT_EQ(FirstList, nullptr);
    EXPECT_EQ(SecondList, nullptr);
    EXPECT_EQ(ScanList, nullptr);

    // Row 4 of five is session 1, which has no older session to compare with. The caption is
    // cleared and DiffList exists, so "no differences" here comes from a list that is present, not
    // from a null pointer.
    page.selected = 4; // the oldest session
    EXPECT_EQ(ShowSessionDifference(&page), 0);
    EXPECT_EQ(page.caption, u"");
    EXPECT_EQ(HasNoDifferences(), 1);
    ASSERT_NE(DiffList, nullptr);

    // Without a selection the caption must stay as it was, unlike the oldest-session case, which
    // clears it; the "kept" marker tells the two apart.
    page.selected = -1;
    page.caption = u"kept";
    EXPECT_EQ(ShowSessionDifference(&page), 0);
    EXPECT_EQ(page.caption, u"kept");
    // With the list destroyed, HasNoDifferences must still answer 1.
    DestroyList(&DiffList);
    EXPECT_EQ(HasNoDifferences(), 1);
}

} // namespace
} // namespace kvtest
