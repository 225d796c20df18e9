// The interactive Kestovar.exe on device images: its main dialog and pages driven through their
// windows as a person would, the storage, the registry, the notifications and the device checked
// from outside.
#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "resources/resource.h"
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/kestovar_ui.h"
#include "tools/kvdevice/storage_check.h"

namespace kv::e2e {
namespace {

std::string ReadHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The window whose menu bar is in front: the owner of the frontmost shown bar of the device's screen.
HWND FrontMenuBarOwner(DeviceDesktop& desktop) {
    for (HWND window : desktop.Windows()) { // front to back
        wchar_t name[32] = {};
        GetClassNameW(window, name, 32);
        if (Visible(window) && std::wstring(name) == L"menu_worker") return GetWindow(window, GW_OWNER);
    }
    return nullptr;
}

class Interactive : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        ASSERT_TRUE(device_.Create(std::string("ui-") + info->name(), "pocketpc", &error)) << error;
        ASSERT_TRUE(device_.InstallKestovar(&error)) << error;
    }

    // A backup from the backup page, confirmed; false (with what was shown) unless the storage then
    // holds `sessions` sessions.
    ::testing::AssertionResult BackUp(KestovarUi& ui, const wchar_t* description, size_t sessions,
                                      bool reminder = true) {
        ui.SelectTab(kTabBackup);
        if (!ui.WaitForPage(IDC_SAVE)) return ::testing::AssertionFailure() << "no backup page; " << ui.Seen();
        const HWND page = ui.PageWith(IDC_SAVE);
        if (description != nullptr) SetText(GetDlgItem(page, IDC_SESSION_DESCRIPTION), description);
        PressButton(page, IDC_SAVE);
        if (reminder && !ui.AnswerReminder(true)) return ::testing::AssertionFailure() << "no reminder; " << ui.Seen();
        std::wstring message;
        if (!ui.WaitForSessions(sessions, &message))
            return ::testing::AssertionFailure() << "message \"" << Utf8(message) << "\"; " << ui.Seen();
        // The restore page follows once the backup is over.
        if (!ui.WaitForPage(IDC_RESTORE)) return ::testing::AssertionFailure() << "no restore page; " << ui.Seen();
        return ::testing::AssertionSuccess();
    }

    // Starts of the agent, as the device's trace tells them; `atLeast` waits a while for them.
    size_t AgentStarts(size_t atLeast = 0) {
        size_t count = CountAgentStarts();
        for (int i = 0; i < 100 && count < atLeast; ++i) {
            Sleep(100);
            count = CountAgentStarts();
        }
        return count;
    }
    // Waits for a line of the device's trace holding `text`.
    bool WaitForTrace(const std::string& text) {
        for (uint32_t waited = 0; waited < kUiWindowTimeoutMs; waited += 50) {
            if (ReadHostFile(device_.Dir() / "trace.log").find(text) != std::string::npos) return true;
            Sleep(50);
        }
        return false;
    }
    // Waits for the ends of the help viewer's later starts. Each hands its topic to the running viewer,
    // whose caption shows it before the viewer asks to come to the front; the start ends only after.
    void WaitForHelpStarts(HWND viewer) {
        DWORD viewerPid = 0;
        GetWindowThreadProcessId(viewer, &viewerPid);
        std::istringstream trace(ReadHostFile(device_.Dir() / "trace.log"));
        for (std::string line; std::getline(trace, line);) {
            const size_t pidAt = line.rfind(" pid ");
            if (line.find("start \"\\Windows\\peghelp.exe\"") == std::string::npos || pidAt == std::string::npos)
                continue;
            const DWORD pid = std::strtoul(line.c_str() + pidAt + 5, nullptr, 10);
            if (pid == viewerPid) continue;
            const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
            if (process == nullptr) continue; // ended
            wchar_t image[MAX_PATH] = {};
            DWORD size = MAX_PATH;
            // A number used again by another program is not waited for.
            if (QueryFullProcessImageNameW(process, 0, image, &size) &&
                std::wstring(image).find(L"peghelp.exe") != std::wstring::npos)
                WaitForSingleObject(process, kUiWindowTimeoutMs);
            CloseHandle(process);
        }
    }
    size_t CountAgentStarts() {
        std::ifstream trace(device_.Dir() / "trace.log");
        size_t count = 0;
        for (std::string line; std::getline(trace, line);)
            if (line.find("start \"") != std::string::npos && line.find("norvane_kestovar_agent.exe") != std::string::npos)
                ++count;
        return count;
    }

    DeviceImage device_;
    DeviceDesktop desktop_;
};

// The first start creates the storage with its description; the tabs go round both ways; backups from
// the backup page show up on the restore page, the second without its reminder; a restore to the
// first session brings the device back, and the program ends after the restored notice.
TEST_F(Interactive, BacksUpFromThePageAndRestoresTheFirstSession) {
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    const HWND dialog = ui.Start(L"Хранилище для проверки");
    ASSERT_NE(dialog, nullptr) << ui.Seen();
    ASSERT_TRUE(device_.StorageExists());
    // The storage made, the first tab is shown, in view at the start of the row.
    ASSERT_TRUE(ui.WaitForPage(IDC_SAVE)) << ui.Seen();
    EXPECT_EQ(ui.FirstTabInView(), kTabBackup);
    ui.SelectTab(kTabStorage);
    ASSERT_TRUE(ui.WaitForPage(IDC_STORAGE_OPEN)) << ui.Seen();
    const HWND storagePage = ui.PageWith(IDC_STORAGE_OPEN);
    EXPECT_EQ(Text(GetDlgItem(storagePage, IDC_STORAGE_NAME)), L"storage0");
    EXPECT_NE(Text(GetDlgItem(storagePage, IDC_STORAGE_DESCRIPTION)).find(L"Хранилище для проверки"), std::wstring::npos);

    // Round the tabs: storage, settings, about, backup, restore, special restore, storage, and back.
    for (int id : {IDC_TREE_SIMPLE, IDC_VERSION, IDC_SAVE, IDC_RESTORE, IDC_SPECIAL_ADD, IDC_STORAGE_OPEN}) {
        ui.Command(IDM_NEXT_TAB);
        EXPECT_TRUE(ui.WaitForPage(id)) << "page of control " << id;
    }
    ui.Command(IDM_PREVIOUS_TAB);
    EXPECT_TRUE(ui.WaitForPage(IDC_SPECIAL_ADD));
    const HWND restorePage = ui.PageWith(IDC_RESTORE);
    EXPECT_TRUE(Visible(GetDlgItem(restorePage, IDC_TREE_HINT)));
    EXPECT_FALSE(Visible(GetDlgItem(restorePage, IDC_RESTORE)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(restorePage, IDC_SPECIAL_ADD)));

    // A backup with a Cyrillic description; the reminder's "do not show again" is kept.
    ui.SelectTab(kTabBackup);
    ASSERT_TRUE(ui.WaitForPage(IDC_SAVE));
    const HWND backupPage = ui.PageWith(IDC_SAVE);
    EXPECT_EQ(Text(GetDlgItem(backupPage, IDC_SESSION_NUMBER)), L"001");
    const HWND description = GetDlgItem(backupPage, IDC_SESSION_DESCRIPTION);
    EXPECT_EQ(Text(description), L"Без описания");
    // A tap on the shown tab takes the focus to the row; the first tap into the box then selects it
    // whole, the next one places the caret.
    const HWND tabs = GetDlgItem(dialog, IDC_MAIN_TABS);
    auto tap = [](HWND window, int x, int y) {
        Ask(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
        Ask(window, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
        const LRESULT selection = Ask(window, EM_GETSEL, 0, 0);
        return std::make_pair(LOWORD(selection), HIWORD(selection));
    };
    tap(tabs, 10, 8);
    Ask(description, EM_SETSEL, 0, 0);
    EXPECT_EQ(tap(description, 20, 6), std::make_pair(WORD{0}, WORD{12})) << "the first tap";
    const auto caret = tap(description, 20, 6);
    EXPECT_EQ(caret.first, caret.second) << "the second tap";
    SetText(GetDlgItem(backupPage, IDC_SESSION_DESCRIPTION), L"Перед поездкой");
    PressButton(backupPage, IDC_SAVE);
    ASSERT_TRUE(ui.AnswerReminder(true, /*hideNextTime=*/true)) << ui.Seen();
    std::wstring message;
    ASSERT_TRUE(ui.WaitForSessions(1, &message)) << Utf8(message) << "; " << ui.Seen();
    EXPECT_EQ(Narrow(device_.Sessions()[0].description), "Перед поездкой");
    EXPECT_EQ(device_.Setting(u"Reminders"), 10u); // the backup no longer asks
    const std::string atFirst = device_.Dump();

    // The restore page comes next, with the new session, its date and its description.
    ASSERT_TRUE(ui.WaitForPage(IDC_RESTORE));
    EXPECT_EQ(ui.Sessions(1), std::vector<std::wstring>{L"Сессия 1"});
    EXPECT_FALSE(Text(GetDlgItem(restorePage, IDC_SESSION_DATE)).empty());
    EXPECT_EQ(Text(GetDlgItem(restorePage, IDC_SESSION_INFO)), L"Перед поездкой");

    // Changes, and a second session without the reminder.
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Notes.txt", "changed after the first session"));
    ui.Command(IDM_PREVIOUS_TAB);
    ASSERT_TRUE(ui.WaitForPage(IDC_SAVE));
    EXPECT_EQ(Text(GetDlgItem(backupPage, IDC_SESSION_NUMBER)), L"002");
    ASSERT_TRUE(BackUp(ui, nullptr, 2, /*reminder=*/false));
    ASSERT_NE(device_.Dump(), atFirst);
    ASSERT_TRUE(ui.WaitForPage(IDC_RESTORE));
    EXPECT_EQ(ui.Sessions(2), (std::vector<std::wstring>{L"Сессия 2", L"Сессия 1"}));

    // Back to the first session; the restored notice's OK ends the program.
    Ask(GetDlgItem(restorePage, IDC_SESSION_LIST), LB_SETCURSEL, 1, 0);
    PressButton(restorePage, IDC_RESTORE);
    ASSERT_TRUE(ui.AnswerReminder(true)) << ui.Seen();
    ASSERT_TRUE(ui.AnswerSaveFirst(IDNO)) << ui.Seen();
    const HWND notice = ui.WaitForDialog(L"Напоминание", kUiRunTimeoutMs);
    ASSERT_NE(notice, nullptr) << ui.Seen();
    EXPECT_FALSE(Visible(GetDlgItem(notice, IDC_REMINDER_HIDE)));
    PressButton(notice, IDOK);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
    EXPECT_EQ(program.ExitCode(), 0u);
    EXPECT_EQ(device_.Dump(), atFirst);
}

// "Yes" to the question before a restore saves the device's state first as a new session; restoring
// that session then undoes the restore exactly.
TEST_F(Interactive, ARestoreSavesTheStateFirstAndCanBeUndone) {
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    ASSERT_TRUE(BackUp(ui, L"первая", 1));
    const std::string atFirst = device_.Dump();
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Notes.txt", "changed, never backed up"));
    ASSERT_TRUE(DevDeleteFile(u"\\My Documents\\.profile"));
    const std::string unsaved = device_.Dump();
    ASSERT_NE(unsaved, atFirst);

    ui.SelectTab(kTabRestore);
    ASSERT_TRUE(ui.WaitForPage(IDC_RESTORE));
    const HWND page = ui.PageWith(IDC_RESTORE);
    auto restore = [&](int index, int answer) {
        Ask(GetDlgItem(page, IDC_SESSION_LIST), LB_SETCURSEL, static_cast<WPARAM>(index), 0);
        PressButton(page, IDC_RESTORE);
        DialogView question;
        if (!ui.AnswerReminder(true) || !ui.AnswerSaveFirst(answer, &question)) return false;
        EXPECT_EQ(question.buttons, (std::vector<int>{IDYES, IDNO, IDCANCEL}));
        const HWND notice = ui.WaitForDialog(L"Напоминание", kUiRunTimeoutMs);
        return notice != nullptr && ui.Answer(notice, IDCANCEL);
    };

    // Cancel: nothing is saved or restored.
    Ask(GetDlgItem(page, IDC_SESSION_LIST), LB_SETCURSEL, 0, 0);
    PressButton(page, IDC_RESTORE);
    ASSERT_TRUE(ui.AnswerReminder(true) && ui.AnswerSaveFirst(IDCANCEL)) << ui.Seen();
    Ask(page, WM_NULL, 0, 0);
    EXPECT_EQ(device_.Sessions().size(), 1u);
    EXPECT_EQ(device_.Dump(), unsaved);

    ASSERT_TRUE(restore(0, IDYES)) << ui.Seen();
    EXPECT_EQ(device_.Dump(), atFirst);
    const std::vector<Session> sessions = device_.Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(Narrow(sessions[1].description).rfind("Перед восстановлением ", 0), 0u)
        << Narrow(sessions[1].description);

    // The new session is the newest in the list: restoring it brings back what the restore replaced.
    ASSERT_EQ(ui.Sessions(2), (std::vector<std::wstring>{L"Сессия 2", L"Сессия 1"}));
    ASSERT_TRUE(restore(0, IDNO)) << ui.Seen();
    EXPECT_EQ(device_.Dump(), unsaved);
    EXPECT_EQ(device_.Sessions().size(), 2u);
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
}

// A second start brings the first one to the front and ends; the close keys do nothing while an
// operation runs, and end the program once it is over.
TEST_F(Interactive, SecondStartDefersAndTheCloseKeysWaitForTheOperation) {
    // Enough to save that the backup takes a while, within the object store's room (32 MB, of which
    // the template and the installation take about 12).
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\large.bin", std::string(16000000, 'x')));
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    {
        DeviceProgram second;
        ASSERT_TRUE(second.Start(kKestovarExe, u""));
        ASSERT_TRUE(second.Wait(kUiRunTimeoutMs));
        EXPECT_EQ(second.ExitCode(), 1u);
    }
    EXPECT_TRUE(program.Running());

    ui.SelectTab(kTabBackup);
    ASSERT_TRUE(ui.WaitForPage(IDC_SAVE));
    PressButton(ui.PageWith(IDC_SAVE), IDC_SAVE);
    ASSERT_TRUE(ui.AnswerReminder(true)) << ui.Seen();
    ASSERT_NE(ui.WaitForDialog(L"Идет сохранение..."), nullptr) << ui.Seen();
    ui.Command(IDM_QUIT);
    ui.Command(IDM_CLOSE);
    std::wstring message;
    ASSERT_TRUE(ui.WaitForSessions(1, &message)) << Utf8(message) << "; " << ui.Seen();
    ASSERT_TRUE(ui.WaitForPage(IDC_RESTORE));
    EXPECT_TRUE(program.Running());
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
    EXPECT_EQ(program.ExitCode(), 0u);
}

// A close that comes just as a backup is asked for (Alt+F4 after the click) is refused like the close
// keys: the dialog stays, the backup is written, and the program closes once it is over.
TEST_F(Interactive, CloseRightAfterTheBackupClickKeepsTheDialog) {
    ASSERT_TRUE(device_.SetSetting(u"Reminders", 0u)); // the click posts the request at once
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    ui.SelectTab(kTabBackup);
    ASSERT_TRUE(ui.WaitForPage(IDC_SAVE));
    // The operation thread held back until the dialog has had both the click and the close: it takes
    // the request only afterwards, as when it is slow to wake.
    HWND operations = nullptr; // hidden, so looked for by its class alone
    for (HWND window : desktop_.Windows()) {
        wchar_t name[64] = {};
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        if (pid == program.ProcessId() && GetClassNameW(window, name, 64) &&
            std::wstring(name) == L"KestovarOperationClass")
            operations = window;
    }
    ASSERT_NE(operations, nullptr) << ui.Seen();
    const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetWindowThreadProcessId(operations, nullptr));
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    PressButton(ui.PageWith(IDC_SAVE), IDC_SAVE);
    PostMessageW(ui.Dialog(), WM_CLOSE, 0, 0);
    Sleep(1000);
    ResumeThread(thread);
    CloseHandle(thread);
    std::wstring message;
    ASSERT_TRUE(ui.WaitForSessions(1, &message)) << Utf8(message) << "; " << ui.Seen();
    ASSERT_TRUE(ui.WaitForPage(IDC_RESTORE)) << ui.Seen();
    EXPECT_TRUE(Visible(ui.Dialog()));
    PostMessageW(ui.Dialog(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
    EXPECT_EQ(program.ExitCode(), 0u);
}

// A close from outside (a program closing the others' windows) while the first start asks for the new
// storage's description is refused like one during an operation: the storage is made as described and
// the program goes on.
TEST_F(Interactive, CloseWhileTheDescriptionIsAskedForKeepsTheProgram) {
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_TRUE(program.Start(kKestovarExe, u""));
    const HWND prompt = ui.WaitForDescriptionDialog();
    ASSERT_NE(prompt, nullptr) << ui.Seen();
    for (HWND window : desktop_.Windows()) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        if (pid == program.ProcessId() && window != prompt) PostMessageW(window, WM_CLOSE, 0, 0);
    }
    Sleep(1000);
    ASSERT_TRUE(program.Running());
    ASSERT_TRUE(IsWindow(prompt));
    ui.Describe(prompt, L"после закрытия");
    ASSERT_NE(ui.WaitForMainDialog(), nullptr) << ui.Seen();
    ASSERT_TRUE(ui.WaitForPage(IDC_SAVE)) << ui.Seen();
    EXPECT_TRUE(device_.StorageExists());
    ui.SelectTab(kTabStorage);
    ASSERT_TRUE(ui.WaitForPage(IDC_STORAGE_OPEN)) << ui.Seen();
    const HWND storagePage = ui.PageWith(IDC_STORAGE_OPEN);
    EXPECT_NE(Text(GetDlgItem(storagePage, IDC_STORAGE_DESCRIPTION)).find(L"после закрытия"), std::wstring::npos);
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
    EXPECT_EQ(program.ExitCode(), 0u);
}

// An automatic backup that can't have its storage path (a base name too long for it) starts the
// interactive program instead, whose own backups then run: the automatic runs' mutex isn't kept.
TEST_F(Interactive, AutomaticCommandFallingBackToTheDialogLeavesItsOperationsFree) {
    ASSERT_TRUE(device_.SetSetting(u"StorageFile", std::u16string(240, u's')));
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_TRUE(program.Start(kKestovarExe, u"AutoBackup: External"));
    ASSERT_NE(ui.WaitForMainDialog(), nullptr) << ui.Seen();
    // The storage page tries the name at once and refuses it; a short one makes the storage.
    DialogView box;
    EXPECT_EQ(ui.WaitForMessage(&box, kUiWindowTimeoutMs), L"Недопустимое имя файла-хранилища.") << ui.Seen();
    ASSERT_TRUE(ui.Answer(box.window, IDOK));
    const HWND page = ui.PageWith(IDC_STORAGE_OPEN);
    SetText(GetDlgItem(page, IDC_STORAGE_NAME), L"storage0");
    PressButton(page, IDC_STORAGE_OPEN);
    const HWND describe = ui.WaitForDescriptionDialog();
    ASSERT_NE(describe, nullptr) << ui.Seen();
    ui.Describe(describe, L"");
    for (int i = 0; i < 1200 && !device_.StorageExists(); ++i) Sleep(50);
    ASSERT_TRUE(BackUp(ui, L"после отказа", 1));
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
}

// ---------------------------------------------------------------------------------------------
// The special restore: the changes of one session taken back ("--") and put on again ("+").

using InteractiveSpecial = Interactive;

TEST_F(InteractiveSpecial, TakesASessionsChangesBackAndPutsThemOnAgain) {
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    ASSERT_TRUE(BackUp(ui, L"до", 1));
    const std::string before = device_.Dump();

    // The second session: a new document, a changed one, one deleted, a registry value changed.
    // A name wider than the screen.
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Маршрут Москва - Тверь - Великий Новгород.txt",
                                  "Москва - Тверь"));
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Notes.txt", "changed in the second session"));
    ASSERT_TRUE(DevDeleteFile(u"\\My Documents\\.profile"));
    {
        DevHKey key = 0;
        uint32_t disposition = 0;
        ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, u"ControlPanel\\Owner", &key, &disposition), 0);
        const uint8_t name[] = {'A', 0, 0, 0};
        ASSERT_EQ(DevRegSetValueEx(key, u"Name", DEV_REG_SZ, name, sizeof name), 0);
        DevRegCloseKey(key);
    }
    ASSERT_TRUE(BackUp(ui, L"после", 2));
    const std::string after = device_.Dump();
    ASSERT_NE(before, after);

    ui.SelectTab(kTabSpecial);
    ASSERT_TRUE(ui.WaitForPage(IDC_SPECIAL_ADD));
    ASSERT_EQ(ui.Sessions(2).size(), 2u);
    const HWND page = ui.PageWith(IDC_SPECIAL_ADD);
    // The special restore asks before it starts; the restored notice's Cancel leaves the program open.
    auto specialRestore = [&](int button) {
        PressButton(page, button);
        if (!ui.AnswerReminder(true) || !ui.AnswerSaveFirst(IDNO)) return false;
        const HWND notice = ui.WaitForDialog(L"Напоминание", kUiRunTimeoutMs);
        if (notice == nullptr) return false;
        return ui.Answer(notice, IDCANCEL);
    };

    ASSERT_TRUE(ui.OpenSessionDifferences(0)) << ui.Seen();
    EXPECT_EQ(Text(GetDlgItem(page, IDC_DIFFERENCE_CAPTION)), L"Различия сессии 1 от сессии 2");
    EXPECT_FALSE(Visible(GetDlgItem(page, IDC_TREE_HINT))); // the tree lies there now
    // The tree takes the room of the session's date and description, down to the page's bottom, with the
    // caption and the buttons above it.
    {
        EXPECT_FALSE(Visible(GetDlgItem(page, IDC_SESSION_DATE)));
        EXPECT_FALSE(Visible(GetDlgItem(page, IDC_SESSION_INFO)));
        const HWND tree = FindWindowExW(page, nullptr, L"#32770", nullptr);
        ASSERT_NE(tree, nullptr);
        RECT treeRect{}, date{}, add{}, caption{}, client{};
        GetWindowRect(tree, &treeRect);
        GetWindowRect(GetDlgItem(page, IDC_SESSION_DATE), &date);
        GetWindowRect(GetDlgItem(page, IDC_SPECIAL_ADD), &add);
        GetWindowRect(GetDlgItem(page, IDC_DIFFERENCE_CAPTION), &caption);
        GetClientRect(page, &client);
        MapWindowPoints(page, nullptr, reinterpret_cast<POINT*>(&client), 2);
        EXPECT_LE(caption.top, date.bottom);
        EXPECT_LE(caption.bottom, add.top);
        EXPECT_LE(add.bottom, treeRect.top);
        EXPECT_LT(treeRect.top, date.bottom + (date.bottom - date.top) * 3);
        EXPECT_NEAR(treeRect.bottom, client.bottom, 4);
        // Within the page's width, and no horizontal scrollbar with every category open: a long name is
        // cut at the right instead.
        EXPECT_GE(treeRect.left, client.left);
        EXPECT_LE(treeRect.right, client.right);
        const HWND control = FindWindowExW(GetWindow(tree, GW_CHILD), nullptr, L"SysTreeView32", nullptr);
        ASSERT_NE(control, nullptr);
        const auto next = [&](HTREEITEM item, WPARAM how) {
            return reinterpret_cast<HTREEITEM>(
                Ask(control, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
        };
        for (HTREEITEM item = next(next(nullptr, TVGN_ROOT), TVGN_CHILD); item; item = next(item, TVGN_NEXT))
            Ask(control, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
        EXPECT_FALSE(GetWindowLongW(control, GWL_STYLE) & WS_HSCROLL);
        RECT rows{};
        GetWindowRect(control, &rows);
        EXPECT_GE(rows.left, treeRect.left);
        EXPECT_LE(rows.right, treeRect.right);
    }

    // Cancel on the reminder: nothing happens.
    PressButton(page, IDC_SPECIAL_REMOVE);
    ASSERT_TRUE(ui.AnswerReminder(false)) << ui.Seen();
    Ask(page, WM_NULL, 0, 0);
    EXPECT_EQ(device_.Dump(), after);

    ASSERT_TRUE(ui.OpenSessionDifferences(0)) << ui.Seen();
    ASSERT_TRUE(specialRestore(IDC_SPECIAL_REMOVE)) << ui.Seen();
    EXPECT_EQ(device_.Dump(), before);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, IDC_SPECIAL_ADD))); // a new look at the tree is needed

    ASSERT_TRUE(ui.OpenSessionDifferences(0)) << ui.Seen();
    ASSERT_TRUE(specialRestore(IDC_SPECIAL_ADD)) << ui.Seen();
    EXPECT_EQ(device_.Dump(), after);
    EXPECT_TRUE(program.Running());
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
}

// The lines of `after` that `before` lacks ("+ ") and those it lost ("- "), sorted.
std::vector<std::string> Changed(const std::string& before, const std::string& after) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto a = lines(before), b = lines(after);
    std::vector<std::string> gone, added, out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    for (const auto& line : added)
        out.push_back("+ " + line);
    for (const auto& line : gone)
        out.push_back("- " + line);
    return out;
}

// Whether every changed line holds `text` (and there is one).
::testing::AssertionResult OnlyLinesWith(const std::vector<std::string>& changed, const std::string& text) {
    if (changed.empty()) return ::testing::AssertionFailure() << "nothing changed";
    for (const auto& line : changed)
        if (line.find(text) == std::string::npos)
            return ::testing::AssertionFailure() << "also changed: " << line;
    return ::testing::AssertionSuccess();
}

// From one session's tree, one object or one group at a time: its changes alone taken back or put on
// again, with the question and the reminder of the buttons; the next backup stores just that.
TEST_F(InteractiveSpecial, PutsBackOnlyTheChosenObjectOrGroup) {
    std::string output;
    ASSERT_EQ(device_.Tool({"db", "put", "Contacts Database", "0x4013001f:string=Сидоров Пётр",
                            "0x3a08001f:string=+7 495 000-00-00"},
                           &output),
              0)
        << output;
    const std::string contact = output.substr(0, output.find_first_of("\r\n"));
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    ASSERT_TRUE(BackUp(ui, L"до", 1));

    // The second session: a contact and a document deleted, a registry value changed, a file added.
    // Through the platform: the device tool would attach anew, and the program's handle with it.
    {
        uint32_t database = 0;
        const DevHandle contacts = DevOpenDatabase(&database, u"Contacts Database", 0, 0);
        ASSERT_NE(contacts, DEV_INVALID_HANDLE);
        EXPECT_TRUE(DevDeleteRecord(contacts, static_cast<uint32_t>(std::stoul(contact, nullptr, 16))));
        DevCloseHandle(contacts);
        DevHKey key = 0;
        uint32_t disposition = 0;
        ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, u"ControlPanel\\Owner", &key, &disposition), 0);
        const uint8_t name[] = {'B', 0, 0, 0};
        ASSERT_EQ(DevRegSetValueEx(key, u"Name", DEV_REG_SZ, name, sizeof name), 0);
        DevRegCloseKey(key);
    }
    ASSERT_TRUE(DevDeleteFile(u"\\My Documents\\Notes.txt"));
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Маршрут.txt", "Москва - Тверь"));
    ASSERT_TRUE(BackUp(ui, L"после", 2));
    std::string last = device_.Dump();

    ui.SelectTab(kTabSpecial);
    ASSERT_TRUE(ui.WaitForPage(IDC_SPECIAL_ADD));
    ASSERT_EQ(ui.Sessions(2).size(), 2u);
    const std::vector<std::wstring> theContact = {L"Данные Outlook", L"Контакты", L"Сидоров Пётр (-)"};
    const std::vector<std::wstring> theDocument = {L"Документы", L"Notes.txt (-)"};
    const std::vector<std::wstring> documents = {L"Документы"};
    enum { kApply, kTakeBack };
    // One choice from the menu, confirmed; the device then differs from before by `changed`.
    auto choose = [&](const std::vector<std::wstring>& item, int index, bool rightButton) {
        // Session 2, with the newer sessions above it in the list.
        const int second = static_cast<int>(device_.Sessions().size()) - 2;
        if (!ui.OpenSessionDifferences(second))
            return ::testing::AssertionFailure() << "no tree; " << ui.Seen();
        if (!ui.ChooseFromTreeItemMenu(item, index, rightButton))
            return ::testing::AssertionFailure() << "no menu; " << ui.Seen();
        if (!ui.AnswerReminder(true) || !ui.AnswerSaveFirst(IDNO))
            return ::testing::AssertionFailure() << "no confirmation; " << ui.Seen();
        const HWND notice = ui.WaitForDialog(L"Напоминание", kUiRunTimeoutMs);
        if (notice == nullptr || !ui.Answer(notice, IDCANCEL))
            return ::testing::AssertionFailure() << "no restored notice; " << ui.Seen();
        return ::testing::AssertionSuccess();
    };
    // What `kvdevice verify` checks: every stored record reads back as the journal says.
    auto verified = [&] {
        kvtool::VerifyResult result;
        std::string error;
        if (!kvtool::VerifyStorage(device_.StorageBase(), &result, &error))
            return ::testing::AssertionFailure() << error;
        return result.Sound() ? ::testing::AssertionSuccess()
                              : ::testing::AssertionFailure() << result.damages.size() << " damaged entries";
    };

    // Databases aren't restored by default: the contact's menu can't act.
    ASSERT_TRUE(ui.OpenSessionDifferences(0)) << ui.Seen();
    ASSERT_TRUE(ui.ChooseFromTreeItemMenu(theContact, kTakeBack)) << ui.Seen();
    EXPECT_EQ(desktop_.WaitFor(L"#32770", L"Напоминание", 1500, &program), nullptr);
    EXPECT_EQ(device_.Dump(), last);
    ui.SelectTab(kTabSettings);
    ASSERT_TRUE(ui.WaitForPage(IDC_DB_RESTORING));
    ui.Click(IDC_DB_RESTORING);
    ui.SelectTab(kTabSpecial);
    ASSERT_TRUE(ui.WaitForPage(IDC_SPECIAL_ADD));
    last = device_.Dump(); // the setting changed

    // The contact alone comes back.
    ASSERT_TRUE(choose(theContact, kTakeBack, false));
    std::string now = device_.Dump();
    {
        // The record with its two properties, and its database's count of records.
        const std::vector<std::string> changed = Changed(last, now);
        EXPECT_EQ(changed.size(), 5u) << ::testing::PrintToString(changed);
        for (const std::string& line : changed)
            EXPECT_TRUE(line.find("Сидоров Пётр") != std::string::npos ||
                        line.find("+7 495 000-00-00") != std::string::npos ||
                        line == "+ record \"Contacts Database\"" ||
                        line.rfind("+ database \"Contacts Database\"", 0) == 0 ||
                        line.rfind("- database \"Contacts Database\"", 0) == 0)
                << line;
    }
    EXPECT_TRUE(verified());
    ASSERT_TRUE(BackUp(ui, L"контакт", 3));
    EXPECT_EQ(device_.Sessions()[2].entries, 2u) << "the title and the contact";
    last = device_.Dump();

    // The document alone, chosen with the right mouse button.
    ui.SelectTab(kTabSpecial);
    ASSERT_TRUE(ui.WaitForPage(IDC_SPECIAL_ADD));
    ASSERT_TRUE(choose(theDocument, kTakeBack, true));
    now = device_.Dump();
    EXPECT_TRUE(OnlyLinesWith(Changed(last, now), "Notes.txt"))
        << ::testing::PrintToString(Changed(last, now));
    EXPECT_TRUE(verified());
    ASSERT_TRUE(BackUp(ui, L"документ", 4));
    EXPECT_EQ(device_.Sessions()[3].entries, 2u) << "the title and the document";
    last = device_.Dump();

    // The documents group applied: the document is deleted again, the new file stays; the contact and
    // the registry value stay as they are.
    ui.SelectTab(kTabSpecial);
    ASSERT_TRUE(ui.WaitForPage(IDC_SPECIAL_ADD));
    ASSERT_TRUE(choose(documents, kApply, false));
    now = device_.Dump();
    EXPECT_EQ(Changed(last, now).size(), 1u) << ::testing::PrintToString(Changed(last, now));
    EXPECT_TRUE(OnlyLinesWith(Changed(last, now), "- ")) << ::testing::PrintToString(Changed(last, now));
    EXPECT_TRUE(OnlyLinesWith(Changed(last, now), "Notes.txt"));
    EXPECT_TRUE(verified());
    ASSERT_TRUE(BackUp(ui, L"группа", 5));
    // The title, the document gone, and the new file: written back over itself with the same bytes,
    // it is a new object of the object store.
    EXPECT_EQ(device_.Sessions()[4].entries, 4u);
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
}

// With "Восстанавливать базы данных" off, the tree offers a session's new contact, but "--" leaves it:
// the notice says so, and where to turn the databases' restore on, instead of a bare success.
TEST_F(InteractiveSpecial, SaysTheDatabasesWereLeftOut) {
    ASSERT_TRUE(device_.SetSetting(u"AdvancedDBRestoring", 0u));
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    ASSERT_TRUE(BackUp(ui, L"до", 1));
    {
        uint32_t oid = 0;
        const DevHandle db = DevOpenDatabase(&oid, u"Contacts Database", 0, 0);
        ASSERT_NE(db, DEV_INVALID_HANDLE);
        std::u16string name = u"Сидоров";
        DevPropVal prop{};
        prop.propid = 0x3a06001f;
        prop.val.lpwstr = name.data();
        EXPECT_NE(DevWriteRecordProps(db, 0, 1, &prop), 0u);
        DevCloseHandle(db);
    }
    ASSERT_TRUE(BackUp(ui, L"после", 2));
    const std::string after = device_.Dump();

    ui.SelectTab(kTabSpecial);
    ASSERT_TRUE(ui.WaitForPage(IDC_SPECIAL_REMOVE));
    const HWND page = ui.PageWith(IDC_SPECIAL_REMOVE);
    ASSERT_TRUE(ui.OpenSessionDifferences(0)) << ui.Seen();
    PressButton(page, IDC_SPECIAL_REMOVE);
    ASSERT_TRUE(ui.AnswerReminder(true)) << ui.Seen();
    ASSERT_TRUE(ui.AnswerSaveFirst(IDNO)) << ui.Seen();
    DialogView box;
    const std::wstring text = ui.WaitForMessage(&box);
    EXPECT_NE(text.find(L"кроме баз данных"), std::wstring::npos) << Utf8(text) << "; " << ui.Seen();
    EXPECT_NE(text.find(L"\"Восстанавливать базы данных\""), std::wstring::npos) << Utf8(text);
    ASSERT_TRUE(ui.Answer(box.window, IDOK)) << ui.Seen();
    ASSERT_TRUE(ui.WaitForPage(IDC_SPECIAL_REMOVE)) << ui.Seen();
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
    EXPECT_EQ(device_.Dump(), after); // the contact is the only change, and it stays
}

// ---------------------------------------------------------------------------------------------
// The storage page: another storage chosen, created and chosen back; a full card costs the old
// storage only with the user's yes.

using InteractiveStorage = Interactive;

TEST_F(InteractiveStorage, ChoosesCreatesAndReplacesAStorage) {
    // The first session holds a large file that is gone by the next backup, so the old storage takes
    // room a new one won't need.
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\old video.avi", std::string(1500000, 'v')));
    const std::filesystem::path storage = device_.HostPath(device_.StorageBase() + u".sav");
    {
        DeviceProgram program;
        KestovarUi ui(device_, desktop_, program);
        ASSERT_NE(ui.Start(L"Первое"), nullptr) << ui.Seen();
        ui.SelectTab(kTabStorage);
        ASSERT_TRUE(ui.WaitForPage(IDC_STORAGE_OPEN));
        const HWND page = ui.PageWith(IDC_STORAGE_OPEN);
        const HWND name = GetDlgItem(page, IDC_STORAGE_NAME);

        // A name that isn't a plain file name is refused and changes nothing.
        SetText(name, L"..\\elsewhere");
        PressButton(page, IDC_STORAGE_OPEN);
        EXPECT_EQ(ui.WaitForMessage(nullptr, kUiWindowTimeoutMs), L"Недопустимое имя файла-хранилища.");
        ASSERT_TRUE(ui.Answer(desktop_.Find(L"#32770", L"Kestovar", program.ProcessId()), IDOK));
        EXPECT_EQ(Text(name), L"storage0");

        // A new storage beside the first, with its description; then the first again. A full stop in
        // the name is the name's own.
        SetText(name, L"поездка.2026");
        PressButton(page, IDC_STORAGE_OPEN);
        const HWND describe = ui.WaitForDescriptionDialog();
        ASSERT_NE(describe, nullptr) << ui.Seen();
        ui.Describe(describe, L"Второе");
        const std::u16string second = std::u16string(kInstallFolder) + u"\\Storage\\поездка.2026";
        for (int i = 0; i < 1200 && !std::filesystem::exists(device_.HostPath(second + u".jrn")); ++i) Sleep(50);
        EXPECT_EQ(Text(name), L"поездка.2026");
        const std::u16string cut = std::u16string(kInstallFolder) + u"\\Storage\\поездка.jrn";
        EXPECT_FALSE(std::filesystem::exists(device_.HostPath(cut)));
        EXPECT_NE(Text(GetDlgItem(page, IDC_STORAGE_DESCRIPTION)).find(L"Второе"), std::wstring::npos);
        EXPECT_TRUE(std::filesystem::exists(device_.HostPath(second + u".sav")));
        EXPECT_TRUE(std::filesystem::exists(device_.HostPath(second + u".jrn")));

        SetText(name, L"storage0");
        PressButton(page, IDC_STORAGE_OPEN);
        for (int i = 0; i < 400 && Text(GetDlgItem(page, IDC_STORAGE_DESCRIPTION)).find(L"Первое") == std::wstring::npos; ++i)
            Sleep(50);
        EXPECT_NE(Text(GetDlgItem(page, IDC_STORAGE_DESCRIPTION)).find(L"Первое"), std::wstring::npos);

        // The settings page allows a new storage when the card is full; a first session.
        ui.SelectTab(kTabSettings);
        ASSERT_TRUE(ui.WaitForPage(IDC_MAY_DELETE_OLD));
        ui.Click(IDC_MAY_DELETE_OLD);
        EXPECT_EQ(device_.Setting(u"MayDeleteOldStorage"), 1u);
        ASSERT_TRUE(BackUp(ui, L"с видео", 1));
        ui.Command(IDM_QUIT);
        ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
    }
    const auto oldSize = std::filesystem::file_size(storage);
    ASSERT_TRUE(DevDeleteFile(u"\\My Documents\\old video.avi"));
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\new.bin", std::string(300000, 'n')));
    // A card of a set size with 100 KB left: too little for the 300 KB of the new session.
    ASSERT_TRUE(device_.SetCardSpace("Storage Card", static_cast<int64_t>(device_.CardUsedBytes()) + 100000, -1));

    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(), nullptr) << ui.Seen();
    ASSERT_TRUE(ui.WaitForPage(IDC_SAVE));
    // No: the room the backup needs, and the old storage stays.
    PressButton(ui.PageWith(IDC_SAVE), IDC_SAVE);
    ASSERT_TRUE(ui.AnswerReminder(true)) << ui.Seen();
    DialogView question;
    EXPECT_NE(ui.WaitForMessage(&question).find(L"Старое хранилище может быть удалено"), std::wstring::npos);
    ASSERT_TRUE(ui.Answer(question.window, IDNO));
    EXPECT_NE(ui.WaitForMessage(&question).find(L"Необходимо освободить"), std::wstring::npos);
    ASSERT_TRUE(ui.Answer(question.window, IDOK));
    EXPECT_EQ(std::filesystem::file_size(storage), oldSize);

    // Yes: a new storage whose first session holds the device as it is now, without the old video.
    PressButton(ui.PageWith(IDC_SAVE), IDC_SAVE);
    ASSERT_TRUE(ui.AnswerReminder(true)) << ui.Seen();
    EXPECT_NE(ui.WaitForMessage(&question).find(L"Старое хранилище может быть удалено"), std::wstring::npos);
    PressButton(question.window, IDYES);
    ASSERT_TRUE(ui.WaitForPage(IDC_RESTORE)) << ui.Seen();
    const std::vector<Session> sessions = device_.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_LT(std::filesystem::file_size(storage) + 1000000, oldSize);
    EXPECT_GT(std::filesystem::file_size(storage), 300000u);
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
}

// A storage that can't be used at start: the message of its code, the storage page, the backup tab
// refused, and not a byte of its files written.
TEST_F(InteractiveStorage, DamagedStorageAtStartIsShownAndLeftAlone) {
    DeviceProgram first;
    ASSERT_TRUE(first.Start(kKestovarExe, u"AutoBackup: External"));
    ASSERT_TRUE(first.Wait(kUiRunTimeoutMs));
    ASSERT_EQ(device_.Sessions().size(), 1u);
    const std::filesystem::path sav = device_.HostPath(device_.StorageBase() + u".sav");
    const std::filesystem::path jrn = device_.HostPath(device_.StorageBase() + u".jrn");
    const std::string savBytes = ReadHostFile(sav), jrnBytes = ReadHostFile(jrn);

    struct Damage {
        const char* what;
        uint32_t offset, value; // 32 bits of the header; offset 0: the file cut short instead
        const wchar_t* message;
    };
    const Damage damages[] = {
        {"another device's processor", 200, 4000, L"Хранилище несовместимо с вашим устройством."},
        {"a newer format", 216, 9, L"Хранилище несовместимо с вашим устройством."},
        {"the old format 1.0", 216, 0,
         L"Этот файл-хранилище Вы можете использовать только с Kestovar версии младше чем v1.3"},
        // What a short file holds is read, the rest is zero: no device of this kind.
        {"a header cut short", 0, 0, L"Хранилище несовместимо с вашим устройством."},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        if (damage.offset != 0) {
            ASSERT_TRUE(PatchStorageHeader(device_, damage.offset, damage.value));
        } else {
            std::filesystem::resize_file(sav, 100);
        }
        const std::string damaged = ReadHostFile(sav);
        DeviceProgram program;
        KestovarUi ui(device_, desktop_, program);
        ASSERT_TRUE(program.Start(kKestovarExe, u""));
        {
            DialogView box;
            EXPECT_EQ(ui.WaitForMessage(&box, kUiWindowTimeoutMs), damage.message) << ui.Seen();
            EXPECT_FALSE(box.hasOwner);
            PressButton(box.window, IDOK);
        }
        ASSERT_NE(ui.WaitForMainDialog(), nullptr) << ui.Seen();
        ASSERT_TRUE(ui.WaitForPage(IDC_STORAGE_OPEN)) << ui.Seen();
        // The backup tab asks for a storage first.
        ui.SelectTab(kTabBackup);
        DialogView box;
        EXPECT_EQ(ui.WaitForMessage(&box, kUiWindowTimeoutMs),
                  L"Перед выполнением операций сохранения/восстановления выберите файл-хранилище.");
        PressButton(box.window, IDOK);
        EXPECT_TRUE(ui.WaitForPage(IDC_STORAGE_OPEN));
        ui.Command(IDM_QUIT);
        ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
        EXPECT_EQ(ReadHostFile(sav), damaged);
        EXPECT_EQ(ReadHostFile(jrn), jrnBytes);
        std::ofstream(sav, std::ios::binary | std::ios::trunc) << savBytes;
    }
}

// The card taken out while the program runs: a backup says so and the lists stay; the card put back,
// with its storage changed meanwhile (here: back to its first session), is read again at once.
TEST_F(InteractiveStorage, CardTakenOutIsToldAndReadAgainWhenPutBack) {
    std::string error;
    ASSERT_TRUE(device_.StartShell(&error)) << error; // the shell announces the card's coming and going
    ASSERT_TRUE(device_.SetSetting(u"Reminders", 0u));
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    ASSERT_TRUE(BackUp(ui, L"первая", 1, false));
    const std::filesystem::path sav = device_.HostPath(device_.StorageBase() + u".sav");
    const std::filesystem::path jrn = device_.HostPath(device_.StorageBase() + u".jrn");
    const std::string firstSav = ReadHostFile(sav), firstJrn = ReadHostFile(jrn);
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Notes.txt", "changed for the second session"));
    ASSERT_TRUE(BackUp(ui, L"вторая", 2, false));

    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", false));
    ui.SelectTab(kTabBackup);
    ASSERT_TRUE(ui.WaitForPage(IDC_SAVE));
    PressButton(ui.PageWith(IDC_SAVE), IDC_SAVE);
    DialogView box;
    EXPECT_EQ(ui.WaitForMessage(&box), L"Карта памяти с хранилищем извлечена. Вставьте ее и повторите операцию.");
    ASSERT_TRUE(ui.Answer(box.window, IDOK));
    // Nor does the storage page make a storage where the card was.
    ui.SelectTab(kTabStorage);
    ASSERT_TRUE(ui.WaitForPage(IDC_STORAGE_OPEN));
    PressButton(ui.PageWith(IDC_STORAGE_OPEN), IDC_STORAGE_OPEN);
    EXPECT_EQ(ui.WaitForMessage(&box, kUiWindowTimeoutMs),
              L"Карта памяти с хранилищем извлечена. Вставьте ее и повторите операцию.");
    ASSERT_TRUE(ui.Answer(box.window, IDOK));
    EXPECT_EQ(DevGetFileAttributes(u"\\Storage Card"), DEV_INVALID_FILE_ATTRIBUTES);
    ui.SelectTab(kTabRestore);
    ASSERT_TRUE(ui.WaitForPage(IDC_RESTORE));
    EXPECT_EQ(ui.Sessions(2), (std::vector<std::wstring>{L"Сессия 2", L"Сессия 1"}));

    // Put back only once the device has seen it go, as a card out for less than the shell's look at the
    // cards comes and goes unannounced.
    ASSERT_TRUE(WaitForTrace("shell: announced the removal of Storage Card")) << ui.Seen();
    std::ofstream(sav, std::ios::binary | std::ios::trunc) << firstSav;
    std::ofstream(jrn, std::ios::binary | std::ios::trunc) << firstJrn;
    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", true));
    EXPECT_EQ(ui.Sessions(1), std::vector<std::wstring>{L"Сессия 1"}) << ui.Seen();
    ui.SelectTab(kTabBackup);
    ASSERT_TRUE(ui.WaitForPage(IDC_SAVE));
    EXPECT_EQ(Text(GetDlgItem(ui.PageWith(IDC_SAVE), IDC_SESSION_NUMBER)), L"002");
    ASSERT_TRUE(BackUp(ui, L"снова вторая", 2, false));
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
}

// The storage page's upkeep: the oldest session forgotten (the dialog offers all but it), then the
// check of what is left.
TEST_F(InteractiveStorage, ForgetsTheOldestSessionAndChecksTheStorage) {
    for (const char* text : {"one", "two"}) {
        ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\upkeep.txt", text));
        DeviceProgram backup;
        ASSERT_TRUE(backup.Start(kKestovarExe, u"AutoBackup: External"));
        ASSERT_TRUE(backup.Wait(kUiRunTimeoutMs));
    }
    ASSERT_EQ(device_.Sessions().size(), 2u);
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(), nullptr) << ui.Seen();
    ui.SelectTab(kTabStorage);
    ASSERT_TRUE(ui.WaitForPage(IDC_STORAGE_FORGET)) << ui.Seen();
    const HWND page = ui.PageWith(IDC_STORAGE_FORGET);
    PressButton(page, IDC_STORAGE_FORGET);
    const HWND forget = ui.WaitForDialog(L"Удалить старые сессии");
    ASSERT_NE(forget, nullptr) << ui.Seen();
    EXPECT_EQ(Text(GetDlgItem(forget, IDC_FORGET_COUNT)), L"Сессий в хранилище: 2");
    EXPECT_EQ(Text(GetDlgItem(forget, IDC_FORGET_KEEP)), L"1");
    EXPECT_EQ(Text(GetDlgItem(forget, IDC_FORGET_RESULT)).rfind(L"Будут удалены сессии по 1-ю включительно.", 0), 0u);
    PressButton(forget, IDOK);
    DialogView box;
    EXPECT_EQ(ui.WaitForMessage(&box).rfind(L"Старые сессии удалены. Освобождено ", 0), 0u) << ui.Seen();
    ASSERT_TRUE(ui.Answer(box.window, IDOK));
    const std::vector<Session> sessions = device_.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].number, 2);

    PressButton(page, IDC_STORAGE_CHECK);
    EXPECT_EQ(ui.WaitForMessage(&box), L"Хранилище в порядке: сессий - 1, все данные совпадают с контрольными суммами.")
        << ui.Seen();
    ASSERT_TRUE(ui.Answer(box.window, IDOK));
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
}

// ---------------------------------------------------------------------------------------------
// The settings page: every box written at once; the automatic backups reach the notifications
// three quiet seconds later, with the agent started each time.

using InteractiveSettings = Interactive;

TEST_F(InteractiveSettings, WritesTheRegistryAndAppliesTheNotificationsAfterAPause) {
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    ui.SelectTab(kTabSettings);
    ASSERT_TRUE(ui.WaitForPage(IDC_ON_TIME));
    const HWND page = ui.PageWith(IDC_ON_TIME);
    const HWND picker = FindWindowExW(page, nullptr, L"SysDateTimePick32", nullptr);
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(IsWindowEnabled(picker));

    const std::vector<std::string> none = device_.Notifications();
    auto has = [&](const char* arguments) {
        for (const std::string& line : device_.Notifications())
            if (line.find(arguments) != std::string::npos) return true;
        return false;
    };
    auto waitFor = [&](bool wanted) {
        for (int i = 0; i < 200 && has("KestoVarRunAtTime") != wanted; ++i) Sleep(100);
        return has("KestoVarRunAtTime") == wanted;
    };

    // On and off again within the three seconds: nothing is applied, the agent isn't started.
    const size_t agentStarts = AgentStarts();
    ui.Click(IDC_ON_BATTERY);
    EXPECT_EQ(device_.Setting(u"onBattery"), 1u);
    ui.Click(IDC_ON_BATTERY);
    EXPECT_EQ(device_.Setting(u"onBattery"), 0u);
    Sleep(4500);
    EXPECT_EQ(device_.Notifications(), none);
    EXPECT_EQ(AgentStarts(), agentStarts);

    // The daily backup: written at once, the time fixed meanwhile, the notifications after the pause.
    ui.Click(IDC_ON_TIME);
    EXPECT_EQ(device_.Setting(u"onTime"), 1u);
    EXPECT_FALSE(IsWindowEnabled(picker));
    ASSERT_TRUE(waitFor(true)) << ui.Seen();
    EXPECT_TRUE(has("KestoVarRunAfterTimeChange"));
    EXPECT_FALSE(has("KestoVarRunAtAcPowerOff"));
    EXPECT_EQ(AgentStarts(agentStarts + 1), agentStarts + 1);

    // Off, and another tab at once: applied on leaving the page.
    ui.Click(IDC_ON_TIME);
    ui.SelectTab(kTabAbout);
    ASSERT_TRUE(ui.WaitForPage(IDC_VERSION));
    ASSERT_TRUE(waitFor(false));
    EXPECT_EQ(device_.Notifications(), none);
    EXPECT_EQ(AgentStarts(agentStarts + 2), agentStarts + 2);
    ui.SelectTab(kTabSettings);
    ASSERT_TRUE(ui.WaitForPage(IDC_ON_TIME));
    EXPECT_TRUE(IsWindowEnabled(picker));

    // The other boxes, each written as it is clicked; of the two tree views one is selected at a time.
    const struct {
        int control;
        const char16_t* setting;
        uint32_t value;
        int unselected; // the radio button the click takes the selection from
    } boxes[] = {
        {IDC_TREE_DETAILED, u"AdvancedTreeView", 1, IDC_TREE_SIMPLE},
        {IDC_TREE_SIMPLE, u"AdvancedTreeView", 0, IDC_TREE_DETAILED},
        {IDC_DB_RESTORING, u"AdvancedDBRestoring", 1, 0},
        {IDC_MAY_DELETE_OLD, u"MayDeleteOldStorage", 1, 0},
        {IDC_MAY_DELETE_OLD, u"MayDeleteOldStorage", 0, 0},
    };
    for (const auto& box : boxes) {
        ui.Click(box.control);
        EXPECT_EQ(device_.Setting(box.setting), box.value) << Narrow(box.setting);
        if (box.unselected == 0) continue;
        EXPECT_EQ(Ask(GetDlgItem(page, box.control), BM_GETCHECK, 0, 0), BST_CHECKED) << box.control;
        EXPECT_EQ(Ask(GetDlgItem(page, box.unselected), BM_GETCHECK, 0, 0), BST_UNCHECKED) << box.unselected;
    }
    // The database box is a group of its own: the tree view stays as it was.
    EXPECT_EQ(Ask(GetDlgItem(page, IDC_TREE_SIMPLE), BM_GETCHECK, 0, 0), BST_CHECKED);
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
    EXPECT_EQ(device_.Notifications(), none);
}

// The help of each tab: the device's help viewer at the tab's topic, the one viewer showing the next.
TEST_F(InteractiveSettings, HelpOpensAtTheTopicOfEachTab) {
    std::string error;
    ASSERT_TRUE(device_.StartShell(&error)) << error;
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    const struct {
        int tab;
        const wchar_t* heading;
    } topics[] = {
        {kTabBackup, L"Сохранение"}, {kTabRestore, L"Восстановление"}, {kTabSpecial, L"Спец.восстановление"},
        {kTabStorage, L"Хранилище"}, {kTabSettings, L"Настройки"},     {kTabAbout, L"Kestovar"},
    };
    HWND viewer = nullptr;
    for (const auto& topic : topics) {
        ui.SelectTab(topic.tab);
        ui.Command(IDM_HELP);
        viewer = desktop_.WaitFor(L"PegHelpViewer", topic.heading, kUiWindowTimeoutMs);
        EXPECT_NE(viewer, nullptr) << Utf8(topic.heading) << "; " << ui.Seen();
    }
    // With the viewer's bar in front, a second start brings the program before it, its own bar with it.
    if (viewer != nullptr) WaitForHelpStarts(viewer);
    HWND front = nullptr;
    for (int i = 0; i < 200 && (front = FrontMenuBarOwner(desktop_)) != viewer; ++i) Sleep(50);
    ASSERT_EQ(front, viewer) << ui.Seen();
    DeviceProgram second;
    ASSERT_TRUE(second.Start(kKestovarExe, u""));
    ASSERT_TRUE(second.Wait(kUiRunTimeoutMs));
    for (int i = 0; i < 200 && (front = FrontMenuBarOwner(desktop_)) != ui.Dialog(); ++i) Sleep(50);
    EXPECT_EQ(front, ui.Dialog()) << ui.Seen();
    if (viewer != nullptr) PostMessageW(viewer, WM_CLOSE, 0, 0);
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kUiRunTimeoutMs)) << ui.Seen();
}

} // namespace
} // namespace kv::e2e
