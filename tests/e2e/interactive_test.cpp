// The interactive Kestovar.exe on device images: its main dialog and pages driven through their
// windows as a person would, the storage and the device checked from outside.
#include <gtest/gtest.h>


#include "resources/resource.h"
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"

namespace kv::e2e {
namespace {

constexpr uint32_t kWindowTimeoutMs = 60000;
constexpr uint32_t kRunTimeoutMs = 180000;
constexpr UINT kAnswerMs = 20000;

std::wstring Text(HWND window) {
    // Edit and list texts live in the other process: asked for with a message the system carries over.
    wchar_t text[1024] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, kAnswerMs, &copied);
    return text;
}

std::vector<std::wstring> ListItems(HWND list) {
    std::vector<std::wstring> items;
    DWORD_PTR count = 0;
    SendMessageTimeoutW(list, LB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs, &count);
    for (DWORD_PTR i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, kAnswerMs, &ignored);
        items.push_back(text);
    }
    return items;
}

bool Visible(HWND window) { return window != nullptr && (GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE) != 0; }

class Interactive : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        ASSERT_TRUE(device_.Create(std::string("ui-") + info->name(), "pocketpc", &error)) << error;
        ASSERT_TRUE(device_.InstallKestovar(&error)) << error;
    }

    // Starts the interactive program; on a device without a storage it first asks for the new
    // storage's description, which `description` answers.
    HWND Start(DeviceProgram& program, const wchar_t* description = nullptr) {
        EXPECT_TRUE(program.Start(kKestovarExe, u""));
        if (description != nullptr) {
            const HWND prompt = desktop_.WaitFor(L"#32770", L"Описание файла-хранилища", kWindowTimeoutMs, &program);
            EXPECT_NE(prompt, nullptr) << Seen(program);
            if (prompt == nullptr) return nullptr;
            const HWND edit = GetDlgItem(prompt, IDC_DESCRIPTION_EDIT);
            const std::wstring block = Text(edit);
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>((block + description).c_str()),
                                SMTO_ABORTIFHUNG, kAnswerMs, &ignored);
            PressButton(prompt, IDOK);
            for (int i = 0; i < 1200 && !device_.StorageExists(); ++i) Sleep(50);
        }
        const HWND dialog = desktop_.WaitFor(L"Dialog", L"Kestovar", kWindowTimeoutMs, &program);
        EXPECT_NE(dialog, nullptr) << Seen(program);
        return dialog;
    }

    std::string Seen(DeviceProgram& program) {
        const std::string state = program.Wait(0) ? "Kestovar.exe ended with " + std::to_string(program.ExitCode())
                                                  : std::string("Kestovar.exe still runs");
        return state + "; the desktop shows " + Utf8(desktop_.Describe());
    }

    // The page of the main dialog that holds the control `id`.
    static HWND PageWith(HWND dialog, int id) {
        for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
            if (GetDlgItem(child, id) != nullptr) return child;
        return nullptr;
    }

    // Waits until the shown page is the one with control `id`.
    bool WaitForPage(HWND dialog, int id) {
        for (int i = 0; i < 400; ++i) {
            if (Visible(PageWith(dialog, id))) return true;
            Sleep(50);
        }
        return false;
    }

    void Command(HWND dialog, int id) { PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

    // Answers the reminder that confirms a request.
    void Confirm(DeviceProgram& program, bool hideNextTime = false) {
        const HWND reminder = desktop_.WaitFor(L"#32770", L"Напоминание", kWindowTimeoutMs, &program);
        ASSERT_NE(reminder, nullptr) << Seen(program);
        if (hideNextTime) {
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(GetDlgItem(reminder, IDC_REMINDER_HIDE), BM_SETCHECK, BST_CHECKED, 0,
                                SMTO_ABORTIFHUNG, kAnswerMs, &ignored);
        }
        PressButton(reminder, IDOK);
        for (int i = 0; i < 1200 && IsWindow(reminder); ++i) Sleep(50);
        EXPECT_FALSE(IsWindow(reminder));
    }

    // Waits until the storage holds `count` sessions; a message box on the way is answered and reported.
    bool WaitForSessions(DeviceProgram& program, size_t count) {
        const ULONGLONG start = GetTickCount64();
        while (GetTickCount64() - start < kRunTimeoutMs) {
            if (device_.Sessions().size() == count) return true;
            if (HWND box = desktop_.Find(L"#32770", L"Kestovar", program.ProcessId());
                box != nullptr && GetDlgItem(box, 0xFFFF) != nullptr) {
                ADD_FAILURE() << "message: " << Utf8(ReadDialog(box).text);
                PressButton(box, IDOK);
            }
            Sleep(200);
        }
        return false;
    }

    void SetText(HWND control, const std::wstring& text) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                            kAnswerMs, &ignored);
    }

    DeviceImage device_;
    DeviceDesktop desktop_;
};

// The first start creates the storage with its description; the tabs go round both ways; backups from
// the backup page show up on the restore page, the second without its reminder; a restore to the
// first session brings the device back, and the program ends after the restored notice.
TEST_F(Interactive, BacksUpFromThePageAndRestoresTheFirstSession) {
    DeviceProgram program;
    const HWND dialog = Start(program, L"Хранилище для проверки");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(device_.StorageExists());
    ASSERT_TRUE(WaitForPage(dialog, IDC_STORAGE_OPEN)) << Seen(program);
    EXPECT_EQ(Text(GetDlgItem(PageWith(dialog, IDC_STORAGE_OPEN), IDC_STORAGE_NAME)), L"storage0");
    EXPECT_NE(Text(GetDlgItem(PageWith(dialog, IDC_STORAGE_OPEN), IDC_STORAGE_DESCRIPTION)).find(L"Хранилище для проверки"),
              std::wstring::npos);

    // Round the tabs: storage, settings, about, backup, restore, special restore, storage, and back.
    const int forward[] = {IDC_TREE_SIMPLE, IDC_VERSION, IDC_SAVE, IDC_RESTORE, IDC_SPECIAL_ADD, IDC_STORAGE_OPEN};
    for (int id : forward) {
        Command(dialog, IDM_NEXT_TAB);
        EXPECT_TRUE(WaitForPage(dialog, id)) << "page of control " << id;
    }
    Command(dialog, IDM_PREVIOUS_TAB);
    EXPECT_TRUE(WaitForPage(dialog, IDC_SPECIAL_ADD));
    const HWND restorePage = PageWith(dialog, IDC_RESTORE);
    EXPECT_TRUE(Visible(GetDlgItem(restorePage, IDC_TREE_HINT)));
    EXPECT_FALSE(Visible(GetDlgItem(restorePage, IDC_RESTORE)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(restorePage, IDC_SPECIAL_ADD)));

    // A backup with a Cyrillic description.
    Command(dialog, IDM_NEXT_TAB); // storage
    for (int i = 0; i < 3; ++i) Command(dialog, IDM_NEXT_TAB);
    ASSERT_TRUE(WaitForPage(dialog, IDC_SAVE));
    const HWND backupPage = PageWith(dialog, IDC_SAVE);
    EXPECT_EQ(Text(GetDlgItem(backupPage, IDC_SESSION_NUMBER)), L"001");
    EXPECT_EQ(Text(GetDlgItem(backupPage, IDC_SESSION_DESCRIPTION)), L"Без описания");
    SetText(GetDlgItem(backupPage, IDC_SESSION_DESCRIPTION), L"Перед поездкой");
    PressButton(backupPage, IDC_SAVE);
    Confirm(program, /*hideNextTime=*/true);
    ASSERT_TRUE(WaitForSessions(program, 1)) << Seen(program);
    EXPECT_EQ(Narrow(device_.Sessions()[0].description), "Перед поездкой");
    EXPECT_EQ(device_.Setting(u"Reminders"), 10u); // the backup no longer asks
    const std::string atFirst = device_.Dump();

    // The restore page comes next, with the new session, its date and its description.
    ASSERT_TRUE(WaitForPage(dialog, IDC_RESTORE));
    for (int i = 0; i < 100 && ListItems(GetDlgItem(restorePage, IDC_SESSION_LIST)).empty(); ++i) Sleep(50);
    EXPECT_EQ(ListItems(GetDlgItem(restorePage, IDC_SESSION_LIST)), std::vector<std::wstring>{L"Сессия 1"});
    EXPECT_FALSE(Text(GetDlgItem(restorePage, IDC_SESSION_DATE)).empty());
    EXPECT_EQ(Text(GetDlgItem(restorePage, IDC_SESSION_INFO)), L"Перед поездкой");

    // Changes, and a second session without the reminder.
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Notes.txt", "changed after the first session"));
    Command(dialog, IDM_PREVIOUS_TAB);
    ASSERT_TRUE(WaitForPage(dialog, IDC_SAVE));
    EXPECT_EQ(Text(GetDlgItem(backupPage, IDC_SESSION_NUMBER)), L"002");
    PressButton(backupPage, IDC_SAVE);
    ASSERT_TRUE(WaitForSessions(program, 2)) << Seen(program);
    ASSERT_NE(device_.Dump(), atFirst);

    ASSERT_TRUE(WaitForPage(dialog, IDC_RESTORE));
    for (int i = 0; i < 100 && ListItems(GetDlgItem(restorePage, IDC_SESSION_LIST)).size() < 2; ++i) Sleep(50);
    EXPECT_EQ(ListItems(GetDlgItem(restorePage, IDC_SESSION_LIST)), (std::vector<std::wstring>{L"Сессия 2", L"Сессия 1"}));

    // Back to the first session; the restored notice's OK ends the program.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(GetDlgItem(restorePage, IDC_SESSION_LIST), LB_SETCURSEL, 1, 0, SMTO_ABORTIFHUNG, kAnswerMs, &ignored);
    PressButton(restorePage, IDC_RESTORE);
    Confirm(program);
    const HWND notice = desktop_.WaitFor(L"#32770", L"Напоминание", kRunTimeoutMs, &program);
    ASSERT_NE(notice, nullptr) << Seen(program);
    EXPECT_FALSE(Visible(GetDlgItem(notice, IDC_REMINDER_HIDE)));
    PressButton(notice, IDOK);
    ASSERT_TRUE(program.Wait(kRunTimeoutMs)) << Seen(program);
    EXPECT_EQ(program.ExitCode(), 0u);
    EXPECT_EQ(device_.Dump(), atFirst);
}

// A second start brings the first one to the front and ends; the close keys do nothing while an
// operation runs, and end the program once it is over.
TEST_F(Interactive, SecondStartDefersAndTheCloseKeysWaitForTheOperation) {
    // Enough to save that the backup takes a while.
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\large.bin", std::string(30000000, 'x')));
    DeviceProgram program;
    const HWND dialog = Start(program, L"");
    ASSERT_NE(dialog, nullptr);
    {
        DeviceProgram second;
        ASSERT_TRUE(second.Start(kKestovarExe, u""));
        ASSERT_TRUE(second.Wait(kRunTimeoutMs));
        EXPECT_EQ(second.ExitCode(), 1u);
    }
    EXPECT_TRUE(program.Running());

    for (int i = 0; i < 3; ++i) Command(dialog, IDM_NEXT_TAB); // from the storage tab to the backup tab
    ASSERT_TRUE(WaitForPage(dialog, IDC_SAVE));
    PressButton(PageWith(dialog, IDC_SAVE), IDC_SAVE);
    Confirm(program);
    const HWND progress = desktop_.WaitFor(L"#32770", L"Идет сохранение...", kWindowTimeoutMs, &program);
    ASSERT_NE(progress, nullptr) << Seen(program);
    Command(dialog, IDM_QUIT);
    Command(dialog, IDM_CLOSE);
    ASSERT_TRUE(WaitForSessions(program, 1)) << Seen(program);
    ASSERT_TRUE(WaitForPage(dialog, IDC_RESTORE));
    EXPECT_TRUE(program.Running());
    Command(dialog, IDM_QUIT);
    ASSERT_TRUE(program.Wait(kRunTimeoutMs)) << Seen(program);
    EXPECT_EQ(program.ExitCode(), 0u);
}

} // namespace
} // namespace kv::e2e
