// Kestovar.exe on device images, started as the device starts it, its message boxes and prompt read
// and answered through their windows.
#include "autobackup/autorun.h"
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <set>
#include <sstream>

#include "resources/resource.h"

namespace kv::e2e {
namespace {

constexpr uint32_t kRunTimeoutMs = 180000;
constexpr uint32_t kWindowTimeoutMs = 60000;
constexpr uint16_t kClockHour = 14, kClockMinute = 5;

const wchar_t kPromptCaption[] = L"Автосохранение";

std::u16string U16(const char* ascii) { return std::u16string(ascii, ascii + std::char_traits<char>::length(ascii)); }

// The lines one text has and the other lacks, for a readable failure.
std::string LineDifference(const std::string& expected, const std::string& actual) {
    auto lines = [](const std::string& text) {
        std::multiset<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.insert(line);
        return out;
    };
    const auto a = lines(expected), b = lines(actual);
    std::string out;
    for (const auto& line : a)
        if (b.count(line) < a.count(line)) out += "- " + line + "\n";
    for (const auto& line : b)
        if (a.count(line) < b.count(line)) out += "+ " + line + "\n";
    return out.substr(0, 4000);
}

class KestovarTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        ASSERT_TRUE(device_.Create(info->name(), "pocketpc", &error)) << error;
        // A clock that stands still keeps the daily times and the hour checks of the runs exact.
        ASSERT_TRUE(device_.SetClock(kClockHour, kClockMinute));
        ASSERT_TRUE(device_.InstallKestovar(&error)) << error;
    }

    bool Start(DeviceProgram& program, const std::u16string& commandLine) {
        return program.Start(kKestovarExe, commandLine);
    }

    // Runs Kestovar to its end and returns its exit code. A message box or prompt it shows on the way
    // is a failure: the test names it and answers it, so that the run ends.
    uint32_t Run(const std::u16string& commandLine) {
        DeviceProgram program;
        if (!Start(program, commandLine)) {
            ADD_FAILURE() << "Kestovar.exe didn't start: error " << DevGetLastError();
            return 0xFFFFFFFF;
        }
        return Finish(program);
    }

    uint32_t Finish(DeviceProgram& program, bool promptExpected = false) {
        const ULONGLONG start = GetTickCount64();
        while (!program.Wait(100)) {
            for (HWND window : desktop_.Windows()) {
                DWORD pid = 0;
                GetWindowThreadProcessId(window, &pid);
                if (pid != program.ProcessId()) continue;
                const DialogView view = ReadDialog(window);
                const bool messageBox = GetDlgItem(window, 0xFFFF) != nullptr;
                if (!messageBox && (view.caption != kPromptCaption || promptExpected)) continue; // progress
                if (!(GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE)) continue;
                ADD_FAILURE() << "unexpected window \"" << Utf8(view.caption) << "\": " << Utf8(view.text);
                PressButton(window, messageBox ? IDOK : IDCANCEL);
            }
            if (GetTickCount64() - start > kRunTimeoutMs) {
                ADD_FAILURE() << "time-out: " << Seen(program);
                program.Kill();
                return 0xFFFFFFFF;
            }
        }
        return program.ExitCode();
    }

    // What a failed wait saw: whether the program ended, and the windows of the device.
    std::string Seen(DeviceProgram& program) {
        const std::string state = program.Wait(0) ? "Kestovar.exe ended with " + std::to_string(program.ExitCode())
                                                  : std::string("Kestovar.exe still runs");
        return state + "; the desktop shows " + Utf8(desktop_.Describe());
    }

    // Waits for Kestovar's message box and checks its text (or, with `prefix`, how it begins) and that
    // it has an icon and no owner.
    DialogView ExpectMessage(DeviceProgram& program, const wchar_t* text, bool prefix = false) {
        DialogView box;
        EXPECT_TRUE(desktop_.WaitForMessageBox(program, kWindowTimeoutMs, &box)) << "no message box; " << Seen(program);
        if (box.window == nullptr) return box;
        if (prefix)
            EXPECT_EQ(box.text.substr(0, std::wcslen(text)), text);
        else
            EXPECT_EQ(box.text, text);
        EXPECT_TRUE(box.hasIcon);
        EXPECT_FALSE(box.hasOwner); // an automatic run has no main dialog
        EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
        return box;
    }

    HWND WaitForPrompt(DeviceProgram& program) {
        const HWND prompt = desktop_.WaitFor(L"#32770", kPromptCaption, kWindowTimeoutMs, &program);
        EXPECT_NE(prompt, nullptr) << "no prompt; " << Seen(program);
        return prompt;
    }

    std::vector<std::string> Descriptions() {
        std::vector<std::string> out;
        for (const Session& s : device_.Sessions()) out.push_back(Narrow(s.description));
        return out;
    }

    int Tool(std::vector<std::string> args) {
        std::string output;
        const int code = device_.Tool(std::move(args), &output);
        EXPECT_EQ(code, 0) << output;
        return code;
    }

    DeviceImage device_;
    DeviceDesktop desktop_;
};

// ---------------------------------------------------------------------------------------------
// The automatic backup and restore given on the command line.

using AutoBackup = KestovarTest;

TEST_F(AutoBackup, CreatesTheMissingStorageThenSavesOnlyWhatChanged) {
    // A restore has nothing to start from and creates no storage.
    EXPECT_EQ(Run(u"AutoRestore: Last State"), 1u);
    ASSERT_FALSE(device_.StorageExists());

    EXPECT_EQ(Run(u"AutoBackup: External"), 0u);
    ASSERT_TRUE(device_.StorageExists());
    const std::vector<Session> first = device_.Sessions();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].number, 1);
    EXPECT_EQ(Narrow(first[0].description), "AutoBackup: External");
    EXPECT_GT(first[0].entries, 100u); // the whole device: files, registry, databases

    // One change: a session of its own. Given on the command line, "AutoBackup: Time" shows no prompt.
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Notes.txt", "changed"));
    EXPECT_EQ(Run(u"AutoBackup: Time"), 0u);
    const std::vector<Session> second = device_.Sessions();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].number, 2);
    EXPECT_EQ(Narrow(second[1].description), "AutoBackup: Time");
    EXPECT_LT(second[1].entries, 10u);

    // Nothing changed: no message in this mode, and no session.
    const auto storageSize = std::filesystem::file_size(device_.HostPath(device_.StorageBase() + u".sav"));
    EXPECT_EQ(Run(u"AutoBackup: External"), 0u);
    EXPECT_EQ(device_.Sessions().size(), 2u);
    EXPECT_EQ(std::filesystem::file_size(device_.HostPath(device_.StorageBase() + u".sav")), storageSize);
}

TEST_F(AutoBackup, RestoresTheLastSessionAfterTheDeviceWasDamaged) {
    ASSERT_EQ(Run(u"AutoBackup: External"), 0u);

    // Changes of every kind, then a second session.
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Notes.txt", "changed notes\r\n"));
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Новая заметка.txt", "новый файл"));
    Tool({"rm", "\\My Documents\\empty.txt"});
    Tool({"reg", "set", "HKCU\\ControlPanel\\Owner", "Name", "sz", "Пётр Иванов"});
    Tool({"reg", "set", "HKLM\\Software\\PocketNotes", "LastOpened", "dword", "7"});
    Tool({"db", "put", "Contacts Database", "0x3a06001f:string=Сидоров", "0x3a08001f:string=+7 495 000-00-00"});
    ASSERT_EQ(Run(u"AutoBackup: External"), 0u);
    ASSERT_EQ(device_.Sessions().size(), 2u);
    Tool({"verify"}); // every stored record reads back as the journal says
    const std::string atLastSession = device_.Dump();

    // Damage: documents gone, a database gone, settings changed, a stray file.
    Tool({"rm", "-r", "\\My Documents\\Personal"});
    Tool({"rm", "\\My Documents\\Notes.txt"});
    Tool({"db", "delete", "Tasks Database"});
    Tool({"reg", "set", "HKCU\\ControlPanel\\Owner", "Name", "sz", "someone else"});
    Tool({"reg", "delete", "HKLM\\Software\\PocketNotes"});
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\stray.tmp", "not in any session"));
    ASSERT_NE(device_.Dump(), atLastSession);

    EXPECT_EQ(Run(u"AutoRestore: Last State"), 0u);
    const std::string restored = device_.Dump();
    EXPECT_EQ(restored, atLastSession) << LineDifference(atLastSession, restored);
    EXPECT_EQ(device_.Sessions().size(), 2u);
}

// The automatic restore reports what kept it from bringing the device back, in a message box that waits
// for its answer.
TEST_F(AutoBackup, RestoreReportsNothingToDoAndADamagedStorage) {
    ASSERT_EQ(Run(u"AutoBackup: External"), 0u);
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const wchar_t* message;
        uint32_t exitCode;
    } cases[] = {
        {"the device as it was saved", [] {}, L"Различия не найдены. Восстанавливать - нечего.", 0u},
        // Damage has a message of its own that names what is damaged, and nothing damaged is written.
        {"a storage file cut short",
         [&] {
             Tool({"rm", "-r", "\\My Documents\\Personal"});
             const std::filesystem::path storage = device_.HostPath(device_.StorageBase() + u".sav");
             std::filesystem::resize_file(storage, 4096); // the header and a few records
         },
         L"Хранилище повреждено. Не восстановлены и оставлены как были: \\", 1u},
        // A journal that lists nothing is no storage without sessions.
        {"a journal cut to 0 bytes",
         [&] { std::filesystem::resize_file(device_.HostPath(device_.StorageBase() + u".jrn"), 0); },
         L"Хранилище повреждено. Не восстановлены и оставлены как были: \\", 1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        DeviceProgram program;
        ASSERT_TRUE(Start(program, u"AutoRestore: Last State"));
        const DialogView box = ExpectMessage(program, c.message, c.exitCode != 0);
        ASSERT_NE(box.window, nullptr);
        EXPECT_TRUE(program.Running()); // it waits for the answer
        ASSERT_TRUE(PressButton(box.window, IDOK));
        EXPECT_EQ(Finish(program), c.exitCode);
    }
}

// ---------------------------------------------------------------------------------------------
// A memory card without room for the backup.

struct CardCase {
    uint32_t mayDelete;
    bool replaced;
};

class CardFull : public KestovarTest, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardFull, ReplacesTheOldStorageOnlyWhenAllowed) {
    const CardCase c = GetParam();
    // The first session holds a large file that is gone by the next backup, so the old storage takes
    // room a new one won't need.
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\old video.avi", std::string(1500000, 'v')));
    ASSERT_EQ(Run(u"AutoBackup: External"), 0u);
    ASSERT_EQ(device_.Sessions().size(), 1u);
    const std::filesystem::path storage = device_.HostPath(device_.StorageBase() + u".sav");
    const auto oldSize = std::filesystem::file_size(storage);
    Tool({"rm", "\\My Documents\\old video.avi"});
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\new.bin", std::string(300000, 'n')));

    // A card of a set size with 100 KB left: too little for the 300 KB of the new session.
    ASSERT_TRUE(device_.SetSetting(u"MayDeleteOldStorage", c.mayDelete));
    ASSERT_TRUE(device_.SetCardSpace("Storage Card", static_cast<int64_t>(device_.CardUsedBytes()) + 100000, -1));

    // No message in the automatic mode; the exit code tells a backup that couldn't be made.
    EXPECT_EQ(Run(u"AutoBackup: External"), c.replaced ? 0u : 1u);
    const std::vector<Session> sessions = device_.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(Narrow(sessions[0].description), "AutoBackup: External");
    const auto newSize = std::filesystem::file_size(storage);
    if (c.replaced) {
        // A new storage whose first session holds the device as it is now: no old video in it.
        EXPECT_LT(newSize + 1000000, oldSize);
        EXPECT_GT(newSize, 300000u);
    } else {
        EXPECT_EQ(newSize, oldSize);
    }
}

INSTANTIATE_TEST_SUITE_P(MayDeleteOldStorage, CardFull, ::testing::Values(CardCase{0, false}, CardCase{1, true}),
                         [](const auto& info) { return "MayDelete" + std::to_string(info.param.mayDelete); });

// ---------------------------------------------------------------------------------------------
// Starts by the notifications.

using LowBattery = KestovarTest;

TEST_F(LowBattery, BacksUpAfterThePromptOnlyWhenTheBatteryIsLow) {
    // The daily start in its own hour with "onTime" off looks at the battery too.
    ASSERT_TRUE(device_.SetSetting(u"WakeUpTime", kClockHour));
    struct Case {
        const char16_t* commandLine;
        bool externalPower;
        uint8_t percent;
        bool low;
    } cases[] = {
        {kRunAtAcPowerOff, false, 5, false}, {kRunAtAcPowerOff, false, 6, true},
        {kRunAfterWakeup, false, 29, true},  {kRunAtAcPowerOff, false, 30, false},
        {kRunAtAcPowerOff, true, 20, false}, {kRunAtTime, false, 20, true},
    };
    size_t sessions = 0;
    int step = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.commandLine) + " at " + std::to_string(c.percent) + "%" +
                     (c.externalPower ? " on external power" : ""));
        ASSERT_TRUE(device_.SetPower(c.externalPower, c.percent));
        // Each case has something new to save.
        ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\step " + U16(std::to_string(++step).c_str()) + u".txt", "x"));
        if (!c.low) {
            EXPECT_EQ(Run(c.commandLine), 0u);
            EXPECT_EQ(device_.Sessions().size(), sessions);
            continue;
        }
        DeviceProgram program;
        ASSERT_TRUE(Start(program, c.commandLine));
        const HWND prompt = WaitForPrompt(program);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(ControlText(prompt, IDC_PROMPT_REASON), L"Причина: Низкий уровень батареи");
        ASSERT_TRUE(PressButton(prompt, IDOK));
        EXPECT_EQ(Finish(program, true), 0u);
        const std::vector<Session> after = device_.Sessions();
        ASSERT_EQ(after.size(), ++sessions);
        EXPECT_EQ(Narrow(after.back().description), "AutoBackup: Battery Low");
    }
}

using Schedule = KestovarTest;

// The daily notification fired in another hour than the one set (the clock was changed meanwhile),
// or the clock or the time zone changed: the daily start is moved on to the next 3:00 and nothing is
// saved.
TEST_F(Schedule, ReArmsTheDailyStartAndEndsWithoutABackup) {
    ASSERT_TRUE(device_.SetSetting(u"onTime", 1));
    ASSERT_TRUE(device_.SetSetting(u"WakeUpTime", 3));
    DevSystemTime fired{};
    DevGetLocalTime(&fired);
    fired.hour = 3;
    fired.minute = 0;
    DevNotificationTrigger trigger{};
    trigger.type = DEV_CNT_TIME;
    trigger.application = kAutoRunAgentProgram;
    trigger.arguments = kRunAtTime;
    trigger.startTime = fired;
    const uint32_t daily = DevSetUserNotification(0, &trigger);
    ASSERT_NE(daily, 0u);
    const std::vector<std::string> before = device_.Notifications();

    uint64_t ft = 0;
    ASSERT_TRUE(DevSystemTimeToFileTime(&fired, &ft));
    DevSystemTime tomorrow{};
    ASSERT_TRUE(DevFileTimeToSystemTime(ft + 86400ull * 10000000ull, &tomorrow));
    char at[32];
    std::snprintf(at, sizeof at, " at %04u-%02u-%02u 03:00", tomorrow.year, tomorrow.month, tomorrow.day);
    std::vector<std::string> expected = before;
    for (std::string& line : expected)
        if (line.find("KestoVarRunAtTime") != std::string::npos) line = line.substr(0, line.rfind(" at ")) + at;

    for (const char16_t* command : {kRunAtTime, kRunAfterTimeChange, kRunAfterTzChange}) {
        SCOPED_TRACE(Narrow(command));
        ASSERT_EQ(DevSetUserNotification(daily, &trigger), daily); // as it was when it fired
        EXPECT_EQ(Run(command), 0u);
        EXPECT_EQ(device_.Notifications(), expected);
        EXPECT_FALSE(device_.StorageExists());
    }
}

// The prompt of a daily backup: left alone it starts the backup when its countdown ends; Cancel
// ends the start without one.
TEST_F(Schedule, PromptCountsDownToTheBackupOrIsCancelled) {
    ASSERT_TRUE(device_.SetSetting(u"onTime", 1));
    ASSERT_TRUE(device_.SetSetting(u"WakeUpTime", kClockHour));
    {
        DeviceProgram program;
        ASSERT_TRUE(Start(program, kRunAtTime));
        const HWND prompt = WaitForPrompt(program);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(ControlText(prompt, IDC_PROMPT_REASON), L"Причина: Расписание");
        EXPECT_EQ(Finish(program, true), 0u);
        EXPECT_EQ(Descriptions(), std::vector<std::string>{"AutoBackup: Time"});
    }
    ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\after the first.txt", "x"));
    {
        DeviceProgram program;
        ASSERT_TRUE(Start(program, kRunAtTime));
        const HWND prompt = WaitForPrompt(program);
        ASSERT_NE(prompt, nullptr);
        ASSERT_TRUE(PressButton(prompt, IDCANCEL));
        EXPECT_EQ(Finish(program), 0u);
        EXPECT_EQ(device_.Sessions().size(), 1u);
    }
}

// While one automatic run holds the mutex, another start does nothing: no prompt, no backup.
TEST_F(Schedule, SecondStartWhileTheMutexIsHeldDoesNothing) {
    ASSERT_TRUE(device_.SetPower(false, 20));
    const std::u16string name = DevQualifiedName(u"KestovarMutexObject");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()));
    ASSERT_NE(mutex, nullptr);
    struct Case {
        const char16_t* commandLine;
        uint32_t exitCode;
    } cases[] = {
        {kRunAtAcPowerOff, 0},         // a notification's start, as a second one that fires together
        {u"AutoBackup: External", 2}, // a backup asked for on the command line keeps off, and says so
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.commandLine));
        EXPECT_EQ(Run(c.commandLine), c.exitCode);
        EXPECT_FALSE(device_.StorageExists());
    }
    CloseHandle(mutex);
}

// ---------------------------------------------------------------------------------------------
// The automatic starts are suspended around every operation and come back as they were.

using AutoRun = KestovarTest;

TEST_F(AutoRun, BackupLeavesTheSettingsAndNotificationsAsBefore) {
    ASSERT_TRUE(device_.SetSetting(u"onTime", 1));
    ASSERT_TRUE(device_.SetSetting(u"onBattery", 1));
    ASSERT_TRUE(device_.SetSetting(u"WakeUpTime", 0x001E0002)); // 2:30
    RefreshAutoRun(); // as the settings page registers them
    const std::vector<std::string> notifications = device_.Notifications();
    ASSERT_EQ(notifications.size(), 5u); // the device's own and rows 1, 3, 4 and 5

    for (const char16_t* command : {u"AutoBackup: External", u"AutoRestore: Last State"}) {
        SCOPED_TRACE(Narrow(command));
        ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\Notes.txt", "something for the run to do"));
        EXPECT_EQ(Run(command), 0u);
        EXPECT_EQ(device_.Setting(u"onTime"), 1u);
        EXPECT_EQ(device_.Setting(u"onBattery"), 1u);
        EXPECT_EQ(device_.Setting(u"WakeUpTime"), 0x001E0002u);
        EXPECT_EQ(device_.Notifications(), notifications);
    }
    EXPECT_EQ(device_.Sessions().size(), 1u);
}

// A Kestovar that died between suspending and resuming the automatic starts left them off: the next
// start of Kestovar, whatever it is asked, puts them back.
TEST_F(AutoRun, TheNextStartPutsBackWhatADeadRunLeftSuspended) {
    ASSERT_TRUE(device_.SetSetting(u"onTime", 1));
    ASSERT_TRUE(device_.SetSetting(u"onBattery", 1));
    ASSERT_TRUE(device_.SetSetting(u"WakeUpTime", 0x001E0002)); // 2:30
    RefreshAutoRun();
    const std::vector<std::string> notifications = device_.Notifications();
    ASSERT_EQ(SuspendAutoRun(), 1); // the run that dies here
    ASSERT_EQ(device_.Setting(u"onTime"), 0u);
    ASSERT_NE(device_.Notifications(), notifications);

    EXPECT_EQ(Run(u"KestoVarRunAfterTzChange"), 0u);
    EXPECT_EQ(device_.Setting(u"onTime"), 1u);
    EXPECT_EQ(device_.Setting(u"onBattery"), 1u);
    EXPECT_EQ(device_.Setting(u"WakeUpTime"), 0x001E0002u);
    EXPECT_EQ(device_.Notifications(), notifications);
}

} // namespace
} // namespace kv::e2e
