// Setup.exe driven as a person would: its dialogs read and answered on the screen, the distribution
// copied next to the application manager registered on this desktop, the manager started and watched.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "desktop_setup/setup_res.h"

namespace fs = std::filesystem;

namespace {

// Drives a real Setup.exe on a separate desktop and checks what it shows, copies, starts and
// returns. The fixture builds a temporary folder per test, holding a distribution in `dist` and a
// probe program under the manager's name in `apps`; the tests then register a manager path in
// HKEY_LOCAL_MACHINE, or leave it out. SetupRun starts the process and polls for its dialogs by
// process id, and the test answers them in turn: agreement, welcome, then card notice or result.
// Probe and test talk through files: started.txt carries the command line out, release.txt lets
// the probe end. Registration and desktop name are shared, so parallel runs would disturb each
// other.
constexpr wchar_t kAppPathsKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE";
// Setup runs on a desktop of its own: its maximised splash would cover the windows of tests running
// beside it on the default one.
constexpr wchar_t kDesktop[] = L"KestovarSetupTests";

// Reads the window's own style bit. A handle whose window has gone gives style 0 and so counts as
// not shown.
bool Shown(HWND window) {
    return (GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE) != 0;
}

// Names over 63 characters are cut; a failed call leaves the buffer empty, which matches none of
// the classes sought here.
std::wstring ClassOf(HWND window) {
    wchar_t type[64] = {};
    GetClassNameW(window, type, 64);
    return type;
}

// The top-level windows of Setup's desktop; opened afresh each time, since the system drops a desktop
// once its last program has ended.
std::vector<HWND> DesktopWindows() {
    std::vector<HWND> windows;
    // The open fails while no such desktop exists. The list then stays empty, and callers read
    // that as no windows.
    if (HDESK desktop = OpenDesktopW(kDesktop, 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE)) {
        EnumDesktopWindows(
            desktop,
            [](HWND window, LPARAM list) -> BOOL {
                // The lambda captures nothing, so that it converts to a plain callback pointer;
                // the list reaches it through the LPARAM instead. Returning TRUE keeps the
                // enumeration going past the first window.
                reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&windows));
        CloseDesktop(desktop);
    }
    return windows;
}

// Matches a window of any process on the desktop, so a probe left from an earlier case would be
// found as well. That is why the loops below wait for its window to go before the next case.
HWND FindOnDesktop(const wchar_t* type) {
    for (HWND window : DesktopWindows())
        if (ClassOf(window) == type) return window;
    return nullptr;
}

std::wstring ControlText(HWND dialog, int id) {
    wchar_t text[8192] = {};
    // GetDlgItemTextW asks the control by message, which works across processes; GetWindowTextW
    // would not read a control's text in Setup's process. A missing control gives an empty string,
    // and text beyond 8191 characters is cut.
    GetDlgItemTextW(dialog, id, text, 8192);
    return text;
}

std::string Utf8(const std::wstring& text) {
    // One UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair takes four for its two
    // units. Three Cyrillic letters get a buffer of 10 bytes and use 6. For empty text the
    // conversion returns 0 and the result is empty.
    std::string out(text.size() * 3 + 1, '\0');
    out.resize(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(),
                                   static_cast<int>(out.size()), nullptr, nullptr));
    return out;
}

std::string ReadAll(const fs::path& file) {
    // Binary mode keeps the bytes as they are, which the UTF-16 in started.txt and the comparison
    // of copies depend on. A file that can't be opened reads as empty.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of Setup.exe.
class SetupRun {
  public:
    ~SetupRun() {
        // A failed ASSERT leaves the test body early, with Setup still waiting at a dialog. Ending
        // it here, before the fixture's TearDown runs, keeps it from holding its files in the
        // temporary folder. The handle is null when nothing was started.
        if (process_.hProcess) {
            if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(process_.hProcess, 9);
            CloseHandle(process_.hProcess);
        }
    }
    bool Start(const fs::path& exe, const fs::path& folder) {
        STARTUPINFOW startup{sizeof startup};
        // Both strings are local copies because CreateProcessW takes non-const pointers, and may
        // write into the command line.
        std::wstring desktop = kDesktop;
        startup.lpDesktop = desktop.data();
        std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
        // The thread handle is closed only after a successful start; the process handle stays with
        // this object until its destructor.
        return CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              folder.c_str(), &startup, &process_) &&
               CloseHandle(process_.hThread);
    }
    // A timeout of 0 polls without waiting.
    bool Ended(DWORD timeoutMs) { return WaitForSingleObject(process_.hProcess, timeoutMs) == WAIT_OBJECT_0; }
    DWORD ExitCode() {
        DWORD code = 0;
        // Call this once Ended has returned true; for a running process the code is STILL_ACTIVE,
        // not a result.
        GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

    // The visible dialogs of this run; a message box is a dialog too.
    std::vector<HWND> Dialogs() {
        std::vector<HWND> found;
        for (HWND window : DesktopWindows()) {
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            // The process id keeps out the dialogs of a second Setup and the manager's windows on
            // the same desktop. #32770 is the system's class for dialogs, message boxes included.
            if (pid == process_.dwProcessId && Shown(window) && ClassOf(window) == L"#32770")
                found.push_back(window);
        }
        return found;
    }
    // Waits for the dialog that holds control `id` (or whose caption is `caption`); every other dialog
    // seen meanwhile is a fault.
    HWND WaitFor(int id, const wchar_t* caption = nullptr, DWORD timeoutMs = 30000) {
        // Counts the sleeps, not the clock: 30000 gives 600 rounds of 50 ms, plus whatever the
        // polling itself takes.
        for (DWORD waited = 0; waited < timeoutMs; waited += 50) {
            for (HWND dialog : Dialogs()) {
                wchar_t title[128] = {};
                GetWindowTextW(dialog, title, 128);
                // A caption, when given, decides alone and `id` is ignored.
                if (caption ? std::wstring(title) == caption : GetDlgItem(dialog, id) != nullptr)
                    return dialog;
            }
            // Once Setup has ended no dialog can follow, so the wait stops here instead of running
            // out its time.
            if (Ended(0)) return nullptr;
            Sleep(50);
        }
        return nullptr;
    }
    // Presses a button and waits until its dialog has gone from the screen.
    static void Press(HWND dialog, int id) {
        // Posted, not sent: a send would block the test until Setup's handler returned, which may
        // take long if the handler goes on to other work. The parameters are those a real click
        // produces.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
        // Waits up to 400 × 25 ms, ten seconds. Without this wait the next poll could still see
        // the old dialog, and EndsWithoutDialogs would return false because of it. A dialog that
        // stays isn't reported here; the caller's next check has to notice.
        for (int i = 0; i < 400 && IsWindow(dialog) && Shown(dialog); ++i)
            Sleep(25);
    }
    // Presses `id` in the dialog with control `control`; false when it didn't show.
    bool Answer(int control, int id) {
        HWND dialog = WaitFor(control);
        if (!dialog) return false;
        Press(dialog, id);
        return true;
    }
    // Until Setup ends: true when no dialog showed up meanwhile.
    bool EndsWithoutDialogs(DWORD timeoutMs) {
        for (DWORD waited = 0; waited < timeoutMs; waited += 50) {
            // The end is tested before the dialogs. False therefore means either that a dialog was
            // up or that the time ran out.
            if (Ended(0)) return true;
            if (!Dialogs().empty()) return false;
            Sleep(50);
        }
        return false;
    }

  private:
    // All zero until Start succeeds, which is how the destructor knows there is nothing to close.
    PROCESS_INFORMATION process_{};
};

class SetupTest : public ::testing::Test {
  protected:
    // The registration this desktop had before the tests, put back after them.
    static inline bool hadRegistration = false;
    static inline std::wstring registration;
    // `root` is removed as a whole after each test. `apps` has a space in its name, so the command
    // lines compared below depend on correct quoting.
    fs::path root, dist, apps;

    static void SetUpTestSuite() {
        wchar_t value[1024] = {};
        DWORD size = sizeof value;
        // The null value name stands for the key's default value, where App Paths keeps a
        // program's full path.
        hadRegistration = RegGetValueW(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr, RRF_RT_REG_SZ, nullptr,
                                       value, &size) == ERROR_SUCCESS;
        registration = value;
    }
    static void TearDownTestSuite() {
        // The whole key goes first, so that no value written by a test outlives the suite,
        // whatever its type.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAppPathsKey);
        if (hadRegistration) Register(registration);
    }
    static void Register(const std::wstring& path) {
        // Creates the key when it is missing. The size is in bytes and includes the closing null:
        // a path of 10 characters is stored as 22 bytes.
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr, REG_SZ, path.c_str(),
                        static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    }

    void SetUp() override {
        std::random_device random;
        root = fs::temp_directory_path() / ("kv-setup-" + std::to_string(random()));
        dist = root / "dist";
        apps = root / "CE Services";
        fs::create_directories(dist);
        fs::create_directories(apps);
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const fs::path here = fs::path(self).parent_path();
        // Setup.exe and appmgr_probe.exe must lie beside the test program. A missing one makes
        // copy_file throw, and the test fails before it begins.
        fs::copy_file(here / "Setup.exe", dist / "Setup.exe");
        // The probe writes started.txt beside itself, so under this name and place the file
        // appears in `apps`.
        fs::copy_file(here / "appmgr_probe.exe", apps / "CEAppMgr.exe");
        std::ofstream(dist / "Kestovar.ini") << "[CEAppManager]\r\nComponent = Kestovar\r\n";
        std::ofstream(dist / "Kestovar.htm") << "<p>Kestovar</p>";
        // A package that isn't part of the product; the copying test expects it to stay behind.
        std::ofstream(dist / "Other.cab") << "not ours";
        // Each test starts unregistered and writes the registration it needs.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAppPathsKey);
    }
    void TearDown() override {
        // A running probe keeps its program file in use, and the folder couldn't be removed. It
        // polls every 100 ms, so the pause below covers about two polls.
        std::ofstream(apps / "release.txt") << "";
        Sleep(200); // the probe notices and ends
        // With an error code, a file still in use leaves the folder behind instead of throwing out
        // of TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The content names the file itself, so a copy made under the wrong name would differ from its
    // source.
    void AddPackages(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            std::ofstream(dist / name) << "package " << name;
    }
    std::wstring Started() {
        const std::string bytes = ReadAll(apps / "started.txt");
        // The probe writes raw UTF-16 with no byte order mark and no closing null, so the length
        // comes from the byte count: 80 bytes are 40 characters. No file gives an empty string.
        return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    }
};

TEST_F(SetupTest, DecliningTheAgreementEndsWithoutAnotherDialog) {
    SetupRun setup;
    ASSERT_TRUE(setup.Start(dist / "Setup.exe", dist));
    HWND agreement = setup.WaitFor(IDC_AGREEMENT_TEXT);
    ASSERT_NE(agreement, nullptr);
    const std::wstring text = ControlText(agreement, IDC_AGREEMENT_TEXT);
    // rfind with position 0 can match at the very start alone, which makes this a "starts with"
    // test.
    EXPECT_EQ(text.rfind(L"ЛИЦЕНЗИОННОЕ СОГЛАШЕНИЕ", 0), 0u) << Utf8(text); // both pieces, in order
    EXPECT_NE(text.find(L"6. Соглашение действует"), std::wstring::npos) << Utf8(text);
    EXPECT_EQ(ControlText(agreement, IDOK), L"Я согласен");
    // The splash must be up behind the agreement, so it is looked for while that dialog is still
    // unanswered.
    HWND splash = FindOnDesktop(L"Kestovar");
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(GetWindowLongW(splash, GWL_STYLE) & WS_MAXIMIZE);

    SetupRun second; // a second start while the first runs ends at once
    ASSERT_TRUE(second.Start(dist / "Setup.exe", dist));
    // The first run's agreement is still on the screen but belongs to another process id, so it
    // doesn't count against the second run.
    EXPECT_TRUE(second.EndsWithoutDialogs(20000));

    SetupRun::Press(agreement, IDCANCEL);
    EXPECT_TRUE(setup.EndsWithoutDialogs(20000));
    // Null as well when the desktop itself has gone with its last program.
    EXPECT_EQ(FindOnDesktop(L"Kestovar"), nullptr);
}

// What dialog 104 says when the welcome is cancelled or the application manager can't be found; in
// each case nothing is copied and nothing started.
TEST_F(SetupTest, ResultMessages) {
    const std::wstring noManager =
        L"Программа не может найти \"Application Manager\" необходимый для установки "
        L"приложения на устройство. Возможная причина - неправильная установка "
        L"\"Windows CE Services\"";
    const std::wstring unreadable =
        L"Программа не может найти некоторые компоненты системного ПО необходимые для "
        L"установки приложения на устройство. Возможная причина - неправильная "
        L"установка \"Windows CE Services\".";
    struct Case {
        const char* name;
        int welcomeButton;
        enum { None, NoValue, TooLong, NotText } registration;
        std::wstring message;
        // Applies to the cases that give no code of their own; only the cancelled welcome expects
        // 0.
        DWORD exitCode = 1;
    };
    const Case cases[] = {
        {"welcome cancelled", IDCANCEL, Case::None,
         L"Программа установки не произвела никаких изменений на настольном компьютере и устройстве. Вы "
         L"можете "
         L"установить Kestovar позже.",
         0},
        {"no registration", IDOK, Case::None, noManager},
        {"no path in it", IDOK, Case::NoValue, unreadable},
        {"a path over 260 bytes", IDOK, Case::TooLong, unreadable},
        {"a number for a path", IDOK, Case::NotText, unreadable},
    };
    // With a package present, a lack of packages can't be what ends a case.
    AddPackages({"Kestovar_ppc.cab"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case registered. For Case::None it stays that way and `key`
        // remains null.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAppPathsKey);
        HKEY key = nullptr;
        // NoValue stops after this step: the key exists but has no default value.
        if (c.registration != Case::None) {
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                                      &key, nullptr),
                      ERROR_SUCCESS);
        }
        if (c.registration == Case::TooLong) {
            // The 300-character folder name alone takes the path past 260. The folder needn't
            // exist, since only the length matters.
            const std::wstring path = (apps / std::wstring(300, L'x')).wstring() + L"\\CEAppMgr.exe";
            RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
        } else if (c.registration == Case::NotText) {
            const DWORD number = 7;
            RegSetValueExW(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
        }
        if (key) RegCloseKey(key);

        SetupRun setup;
        ASSERT_TRUE(setup.Start(dist / "Setup.exe", dist));
        ASSERT_TRUE(setup.Answer(IDC_AGREEMENT_TEXT, IDOK));
        HWND welcome = setup.WaitFor(IDC_WELCOME_TEXT);
        ASSERT_NE(welcome, nullptr);
        EXPECT_EQ(ControlText(welcome, IDC_WELCOME_TEXT),
                  L"Вы запустили установку программы Kestovar фирмы Норвейн предназначенной для сохранения/ "
                  L"восстановления информации на устройствах с ОС Windows CE v2.0-3.0. \r\n\tСпасибо за Ваш "
                  L"выбор.\r\nНажмите \"OK\"  для начала установки приложения на устройство.");
        SetupRun::Press(welcome, c.welcomeButton);
        HWND result = setup.WaitFor(IDC_RESULT_TEXT);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(ControlText(result, IDC_RESULT_TEXT), c.message)
            << Utf8(ControlText(result, IDC_RESULT_TEXT));
        SetupRun::Press(result, IDOK);
        EXPECT_TRUE(setup.EndsWithoutDialogs(20000));
        EXPECT_EQ(setup.ExitCode(), c.exitCode);
        // `apps` isn't cleared between cases, so a folder or file made in one case would show in
        // the later ones too.
        EXPECT_FALSE(fs::exists(apps / "PPC Applications"));
        EXPECT_FALSE(fs::exists(apps / "started.txt"));
    }
}

// A registration as an expandable path is found once expanded; a copy or a start that fails is said,
// and Setup ends with 1, where before it ended with 0 having done nothing.
TEST_F(SetupTest, ExpandsTheRegistrationAndSaysWhatFailed) {
    AddPackages({"Kestovar_ppc.cab"});
    const fs::path destination = apps / "PPC Applications" / "Kestovar";
    // Must come before Start: Setup is created with a null environment block and so inherits this
    // program's variables as they are then.
    ASSERT_TRUE(SetEnvironmentVariableW(L"KV_SETUP_SERVICES", apps.c_str()));
    struct Case {
        const char* name;
        const wchar_t* manager; // as registered, REG_EXPAND_SZ
        bool blockDescription;  // a folder in the way of the package description's copy
        std::wstring message;   // empty: the manager is started
    };
    const Case cases[] = {
        {"expanded", L"%KV_SETUP_SERVICES%\\CEAppMgr.exe", false, L""},
        {"copy fails", L"%KV_SETUP_SERVICES%\\CEAppMgr.exe", true,
         L"Программа не может скопировать файл \"" + (destination / "Kestovar.ini").wstring() +
             L"\". Приложение не будет установлено на устройство."},
        {"start fails", L"%KV_SETUP_SERVICES%\\Gone\\CEAppMgr.exe", false,
         L"Программа не может запустить \"Application Manager\" (\"" + (apps / "Gone" / "CEAppMgr.exe").wstring() +
             L"\"). Возможная причина - неправильная установка \"Windows CE Services\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring manager = c.manager;
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr, REG_EXPAND_SZ, manager.c_str(),
                        static_cast<DWORD>((manager.size() + 1) * sizeof(wchar_t)));
        std::error_code ignored;
        // Removes the previous case's copies, or the folder that blocked one, so that each case
        // starts with an empty destination.
        fs::remove_all(apps / "PPC Applications", ignored);
        fs::remove_all(apps / "Gone", ignored);
        // A folder that already bears the target's name makes the file copy fail.
        if (c.blockDescription) fs::create_directories(destination / "Kestovar.ini");
        // The folder exists but holds no program, so it is the start that fails, as the expected
        // message says.
        if (std::wstring(c.manager).find(L"Gone") != std::wstring::npos) fs::create_directories(apps / "Gone");

        SetupRun setup;
        ASSERT_TRUE(setup.Start(dist / "Setup.exe", dist));
        ASSERT_TRUE(setup.Answer(IDC_AGREEMENT_TEXT, IDOK));
        ASSERT_TRUE(setup.Answer(IDC_WELCOME_TEXT, IDOK));
        // The card notice comes after the copying and before the start: a failed copy skips it and
        // goes straight to the result, while a failed start still shows it.
        if (!c.blockDescription) {
            HWND card = setup.WaitFor(0, L"Memory Card");
            ASSERT_NE(card, nullptr);
            SetupRun::Press(card, IDOK);
        }
        if (c.message.empty()) {
            for (DWORD waited = 0; !fs::exists(apps / "started.txt") && waited < 30000; waited += 100)
                Sleep(100);
            // The manager's path must arrive expanded, with no %KV_SETUP_SERVICES% left in it, and
            // both paths in quotes.
            EXPECT_EQ(Started(), L"\"" + (apps / "CEAppMgr.exe").wstring() + L"\" \"" +
                                     (destination / "Kestovar.ini").wstring() + L"\"");
            EXPECT_EQ(ReadAll(destination / "Kestovar_ppc.cab"), ReadAll(dist / "Kestovar_ppc.cab"));
            std::ofstream(apps / "release.txt") << "";
            EXPECT_TRUE(setup.EndsWithoutDialogs(15000));
            EXPECT_EQ(setup.ExitCode(), 0u);
            // Setup's end doesn't prove that the probe has noticed release.txt. Removing the file
            // before the probe's window is gone could leave it running into the next case.
            for (DWORD waited = 0; FindOnDesktop(L"CEAppMgr") && waited < 10000; waited += 100)
                Sleep(100);
            // A release.txt left here would end the next probe at once, and an old started.txt
            // would satisfy the next wait before anything had started.
            fs::remove(apps / "release.txt");
            fs::remove(apps / "started.txt");
            continue;
        }
        HWND result = setup.WaitFor(IDC_RESULT_TEXT);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(ControlText(result, IDC_RESULT_TEXT), c.message) << Utf8(ControlText(result, IDC_RESULT_TEXT));
        SetupRun::Press(result, IDOK);
        EXPECT_TRUE(setup.EndsWithoutDialogs(20000));
        EXPECT_EQ(setup.ExitCode(), 1u);
        EXPECT_FALSE(fs::exists(apps / "started.txt"));
    }
}

// The family folder follows the packages' names; the distribution goes there and the manager is
// started with the description in it; Setup ends once the manager's window is gone.
TEST_F(SetupTest, CopiesIntoTheFamilyFolderAndWatchesTheManager) {
    struct Case {
        std::vector<std::string> packages;
        const char* family;
    };
    // With both kinds of package the HPC folder wins. The third case finds the second's copies
    // still there, which does no harm because its expected set contains all of them.
    const Case cases[] = {
        {{"Kestovar_ppc.cab"}, "PPC Applications"},
        {{"Kestovar_hpc.cab"}, "HPC Applications"},
        {{"Kestovar_ppc.cab", "Kestovar_hpc.cab"}, "HPC Applications"},
    };
    Register((apps / "CEAppMgr.exe").wstring());
    // The seven-second check that Setup stays is made in the first case alone, to keep the test
    // short.
    bool watched = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        AddPackages(c.packages);
        SetupRun setup;
        ASSERT_TRUE(setup.Start(dist / "Setup.exe", dist));
        ASSERT_TRUE(setup.Answer(IDC_AGREEMENT_TEXT, IDOK));
        ASSERT_TRUE(setup.Answer(IDC_WELCOME_TEXT, IDOK));
        HWND card = setup.WaitFor(0, L"Memory Card");
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(
            ControlText(card, 0xFFFF).rfind(L"Приложение может быть установлено только на карту памяти!", 0),
            0u);
        SetupRun::Press(card, IDOK);

        const fs::path destination = apps / c.family / "Kestovar";
        // Other.cab is in `dist` but not in this set; comparing whole sets catches a surplus file
        // as well as a missing one.
        std::set<std::string> copied, expected{"Setup.exe", "Kestovar.ini", "Kestovar.htm"};
        expected.insert(c.packages.begin(), c.packages.end());
        // The folder is listed after the manager has started, when the copying must be complete.
        // Listing a folder that doesn't exist would throw.
        for (DWORD waited = 0; !fs::exists(apps / "started.txt") && waited < 30000; waited += 100)
            Sleep(100);
        for (const auto& entry : fs::directory_iterator(destination))
            copied.insert(entry.path().filename().string());
        EXPECT_EQ(copied, expected);
        for (const std::string& name : expected)
            EXPECT_EQ(ReadAll(destination / name), ReadAll(dist / name)) << name;
        EXPECT_EQ(Started(), L"\"" + (apps / "CEAppMgr.exe").wstring() + L"\" \"" +
                                 (destination / "Kestovar.ini").wstring() + L"\"");

        if (!watched) { // Setup stays while the manager's window is there, and goes after it
            watched = true;
            // Waits the full seven seconds and has to time out. The probe would give up by itself
            // after 600 polls of 100 ms, about a minute, so its window is still there.
            EXPECT_FALSE(setup.Ended(7000));
            std::ofstream(apps / "release.txt") << "";
            EXPECT_TRUE(setup.Ended(15000));
        } else {
            std::ofstream(apps / "release.txt") << "";
            EXPECT_TRUE(setup.EndsWithoutDialogs(15000));
        }
        EXPECT_EQ(setup.ExitCode(), 0u);
        for (DWORD waited = 0; FindOnDesktop(L"CEAppMgr") && waited < 10000; waited += 100)
            Sleep(100);
        fs::remove(apps / "release.txt");
        fs::remove(apps / "started.txt");
        // A package left in `dist` would change the next case: Kestovar_ppc.cab beside
        // Kestovar_hpc.cab is the third case, not the second.
        for (const std::string& name : c.packages)
            fs::remove(dist / name);
    }
}

TEST_F(SetupTest, StartedFromTheDestinationCopiesNothing) {
    Register((apps / "CEAppMgr.exe").wstring());
    AddPackages({"Kestovar_ppc.cab"});
    const fs::path destination = apps / "PPC Applications" / "Kestovar";
    fs::create_directories(destination);
    // The distribution is laid out where Setup would put it, and Setup is started from there.
    // Source and destination are then the same folder, and the run must still get past the copying
    // to the card notice.
    for (const char* name : {"Setup.exe", "Kestovar.ini", "Kestovar.htm", "Kestovar_ppc.cab"})
        fs::copy_file(dist / name, destination / name);

    SetupRun setup;
    ASSERT_TRUE(setup.Start(destination / "Setup.exe", destination));
    ASSERT_TRUE(setup.Answer(IDC_AGREEMENT_TEXT, IDOK));
    ASSERT_TRUE(setup.Answer(IDC_WELCOME_TEXT, IDOK));
    HWND card = setup.WaitFor(0, L"Memory Card");
    ASSERT_NE(card, nullptr);
    SetupRun::Press(card, IDOK);
    for (DWORD waited = 0; !fs::exists(apps / "started.txt") && waited < 30000; waited += 100)
        Sleep(100);
    // The description handed over is the one in Setup's own folder, the same path an ordinary run
    // would give.
    EXPECT_EQ(Started(), L"\"" + (apps / "CEAppMgr.exe").wstring() + L"\" \"" +
                             (destination / "Kestovar.ini").wstring() + L"\"");
    std::ofstream(apps / "release.txt") << "";
    EXPECT_TRUE(setup.EndsWithoutDialogs(15000));
}

} // namespace
