// The resident agent with real programs on a device: the device's notifications start it, it hands
// their argument strings to Kestovar on the card, and Kestovar's prompt and backup follow. What was
// started, by whom and with which command line is read from the device's trace.
#include "autobackup/autorun.h"
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/kestovar_ui.h"
#include "tools/kvdevice/screen/device_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "resources/resource.h"

namespace kv::e2e {
namespace {

constexpr char16_t kAgentExe[] = u"\\Windows\\norvane_kestovar_agent.exe";
constexpr wchar_t kAgentClass[] = L"KestAgentClass";
constexpr wchar_t kPromptCaption[] = L"Автосохранение";
constexpr char kKestovar[] = "\\Storage Card\\Kestovar\\Kestovar.exe";
constexpr char kAgent[] = "\\Windows\\norvane_kestovar_agent.exe";
constexpr uint32_t kWaitMs = 180000;
constexpr uint16_t kHour = 14, kMinute = 5;
constexpr uint32_t kDailyAt = kHour | (kMinute + 1u) << 16; // "WakeUpTime" one minute after the clock

// A program start the device recorded in its trace.
struct Started {
    std::string program, line, by;
    DWORD pid = 0;
};

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

bool WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    while (!done()) {
        if (GetTickCount64() - start > timeoutMs) return false;
        Sleep(100);
    }
    return true;
}

// A process of the device held open, so that its end and exit code can be read even after it ended.
struct Process {
    HANDLE handle = nullptr;
    explicit Process(DWORD pid) : handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
    ~Process() {
        if (handle != nullptr) CloseHandle(handle);
    }
    // The exit code once it ended within the time; a process that had ended before it was opened
    // counts as ended with 0.
    bool Ended(uint32_t timeoutMs, DWORD* code) {
        *code = 0;
        if (handle == nullptr) return true;
        if (WaitForSingleObject(handle, timeoutMs) != WAIT_OBJECT_0) return false;
        GetExitCodeProcess(handle, code);
        return true;
    }
};

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(device_.Create(::testing::UnitTest::GetInstance()->current_test_info()->name(), "pocketpc", &error))
            << error;
        ASSERT_TRUE(device_.SetClock(kHour, kMinute));
        DevGetLocalTime(&today_);
        ASSERT_TRUE(device_.InstallKestovar(&error)) << error;
    }

    // A failed test may leave the agent or Kestovar waiting on the screen: they go before the image.
    void TearDown() override {
        for (HWND window : desktop_.Windows()) {
            const std::wstring kind = ClassOf(window);
            if (kind == L"DesktopExplorerWindow" || kind == L"HHTaskBar") continue;
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(process, 99);
                WaitForSingleObject(process, 10000);
                CloseHandle(process);
            }
        }
    }

    // Automatic backups as the settings page sets them: the settings, then the notifications.
    void Configure(uint32_t onTime, uint32_t onBattery, uint32_t wakeUpTime) {
        ASSERT_TRUE(device_.SetSetting(u"onTime", onTime));
        ASSERT_TRUE(device_.SetSetting(u"onBattery", onBattery));
        ASSERT_TRUE(device_.SetSetting(u"WakeUpTime", wakeUpTime));
        RefreshAutoRun();
    }

    HWND AgentWindow() {
        for (HWND window : desktop_.Windows())
            if (ClassOf(window) == kAgentClass) return window;
        return nullptr;
    }

    // The agent started with no command line, as Kestovar starts it after the settings changed: it
    // becomes resident with its hidden window. The window is listed before its creation is over, so
    // this waits for the device-change notification the creation registers as well.
    HWND StartResident() {
        EXPECT_TRUE(resident_.Start(kAgentExe, u""));
        HWND window = nullptr;
        EXPECT_TRUE(WaitUntil(
            [&] { return ((window = AgentWindow()) != nullptr && HasOwnNotification()) || resident_.Wait(0); }, kWaitMs));
        EXPECT_NE(window, nullptr) << "the agent isn't resident; it ended with " << resident_.ExitCode();
        return window;
    }

    std::vector<std::string> TraceLines() {
        std::vector<std::string> lines;
        std::ifstream in(device_.Dir() / "trace.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The agent asked for the whole system at full power, and kept the card powered while it started
    // Kestovar from it: the requirement is set before the start and let go after it.
    void ExpectCardWokenForKestovar() {
        const std::vector<std::string> lines = TraceLines();
        const auto has = [&](size_t i, const std::string& text) { return lines[i].find(text) != std::string::npos; };
        size_t start = 0;
        while (start < lines.size() && !has(start, std::string(" start \"") + kKestovar + "\"")) ++start;
        ASSERT_LT(start, lines.size()) << "Kestovar never started";
        bool full = false, required = false, released = false;
        for (size_t i = 0; i < start; ++i) {
            full = full || has(i, "power SetSystemPowerState name=\"\" flags=0x00010000 options=0x00001000");
            required = required || has(i, "power SetPowerRequirement device=\"DSK1:\" state=D1 deviceFlags=0x00000001");
        }
        for (size_t i = start; i < lines.size(); ++i) released = released || has(i, "power ReleasePowerRequirement device=\"DSK1:\"");
        EXPECT_TRUE(full && required && released) << "full power " << full << ", card required " << required
                                                  << ", released " << released;
    }

    std::vector<Started> Starts() {
        static const std::regex start(R"re( start "([^"]*)" "((?:[^"\\]|\\.)*)" by (.*) pid (\d+)$)re");
        std::vector<Started> out;
        std::ifstream in(device_.Dir() / "trace.log");
        std::smatch m;
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, m, start))
                out.push_back({m[1], m[2], m[3], static_cast<DWORD>(std::stoul(m[4]))});
        return out;
    }
    // The command lines Kestovar was started with, in order.
    std::vector<std::string> KestovarStarts() {
        std::vector<std::string> lines;
        for (const Started& s : Starts())
            if (s.program == kKestovar) lines.push_back(s.line);
        return lines;
    }
    size_t Count(const std::vector<std::string>& lines, const char16_t* line) {
        return std::count(lines.begin(), lines.end(), Narrow(line));
    }

    // Waits for the agents the device started since `from` (an index into Starts()) to end: each
    // one has handed its line on by then.
    void WaitForAgents(size_t from) {
        const std::vector<Started> starts = Starts();
        for (size_t i = from; i < starts.size(); ++i) {
            if (starts[i].program != kAgent) continue;
            DWORD code = 0;
            EXPECT_TRUE(Process(starts[i].pid).Ended(kWaitMs, &code)) << "an agent doesn't end";
            EXPECT_EQ(code, 0u);
        }
    }

    HWND WaitForPrompt() {
        const HWND prompt = desktop_.WaitFor(L"#32770", kPromptCaption, kWaitMs);
        EXPECT_NE(prompt, nullptr) << "no prompt; the device shows " << Utf8(desktop_.Describe());
        return prompt;
    }

    // Waits for Kestovar's prompt, checks its reason, answers it (OK, or nothing: the countdown runs
    // out) and waits for the backup to end.
    void BackUpAfterThePrompt(const wchar_t* reason, bool pressOk) {
        const HWND prompt = WaitForPrompt();
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(ControlText(prompt, IDC_PROMPT_REASON), reason);
        // Whole on the device's screen (240 pixels wide), its controls inside it.
        RECT outer{};
        GetWindowRect(prompt, &outer);
        EXPECT_TRUE(outer.left >= 0 && outer.right <= 240) << outer.left << ".." << outer.right;
        for (int id : {IDOK, IDCANCEL, IDC_PROMPT_ANNOUNCEMENT, IDC_PROMPT_REASON, IDC_PROMPT_COUNTDOWN}) {
            RECT control{};
            GetWindowRect(GetDlgItem(prompt, id), &control);
            EXPECT_TRUE(control.left >= outer.left && control.right <= outer.right) << "control " << id;
        }
        DWORD pid = 0;
        GetWindowThreadProcessId(prompt, &pid);
        Process kestovar(pid);
        if (pressOk) {
            ASSERT_TRUE(PressButton(prompt, IDOK));
        } else {
            // Left alone, it counts down (and then starts the backup by itself).
            const std::wstring first = ControlText(prompt, IDC_PROMPT_COUNTDOWN);
            EXPECT_TRUE(WaitUntil([&] { return !IsWindow(prompt) || ControlText(prompt, IDC_PROMPT_COUNTDOWN) != first; },
                                  kWaitMs));
        }
        DWORD code = 0;
        ASSERT_TRUE(kestovar.Ended(kWaitMs, &code)) << "Kestovar doesn't end; the device shows "
                                                     << Utf8(desktop_.Describe());
        EXPECT_EQ(code, 0u);
    }

    // The clock stopped at hour:minute of the day `days` after the test's first day; the device
    // announces the change as a time change.
    void SetClock(int days, uint16_t hour, uint16_t minute) {
        DevSystemTime at = Day(days);
        at.hour = hour;
        at.minute = minute;
        ASSERT_TRUE(DevAdminSetClock(DevClockMode::Fixed, 0, &at));
    }
    DevSystemTime Day(int days) {
        uint64_t ft = 0;
        DevSystemTime day{};
        EXPECT_TRUE(DevSystemTimeToFileTime(&today_, &ft));
        EXPECT_TRUE(DevFileTimeToSystemTime(ft + days * 86400ull * 10000000ull, &day));
        day.second = day.milliseconds = 0;
        return day;
    }
    // When the daily notification comes due, as the fixture's notification list shows it.
    std::string DailyStart() {
        for (const std::string& line : device_.Notifications())
            if (line.find("\"KestoVarRunAtTime\"") != std::string::npos) return line.substr(line.rfind(" at ") + 4);
        return "none";
    }
    std::string DailyStartOn(int days) {
        const DevSystemTime d = Day(days);
        char text[32];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", d.year, d.month, d.day, kHour, kMinute + 1);
        return text;
    }
    bool HasOwnNotification() {
        const std::vector<std::string> lines = device_.Notifications();
        return std::find(lines.begin(), lines.end(),
                         "kind 1 event 7 norvane_kestovar_agent.exe \"AgentInternalRunDeviceChange\"") != lines.end();
    }
    std::vector<std::string> Descriptions() {
        std::vector<std::string> out;
        for (const Session& s : device_.Sessions()) out.push_back(Narrow(s.description));
        return out;
    }

    DeviceImage device_;
    DeviceDesktop desktop_;
    DeviceProgram resident_;
    DevSystemTime today_{};
};

// ---------------------------------------------------------------------------------------------

using Daily = AgentTest;

// The clock comes to the daily time: the time change and the daily notification start the agent
// together, both lines reach Kestovar, and the daily backup runs after the prompt, once pressed and
// once counted down; each time the daily start moves to the next day.
TEST_F(Daily, NotificationToAgentToKestovarToBackup) {
    Configure(1, 0, kDailyAt);
    ASSERT_EQ(DailyStart(), DailyStartOn(0));
    ASSERT_NE(StartResident(), nullptr);
    EXPECT_TRUE(HasOwnNotification());

    for (int day = 0; day < 2; ++day) {
        SCOPED_TRACE(day == 0 ? "OK pressed" : "the countdown ran out");
        ASSERT_TRUE(device_.WriteFile(u"\\My Documents\\day " + std::u16string(1, static_cast<char16_t>(u'0' + day)) + u".txt", "x"));
        SetClock(day, kHour, kMinute + 1);
        ASSERT_EQ(DevFireDueNotifications(), 1);
        BackUpAfterThePrompt(L"Причина: Расписание", day == 0);
        EXPECT_EQ(Descriptions(), std::vector<std::string>(day + 1, "AutoBackup: Time"));
        EXPECT_EQ(DailyStart(), DailyStartOn(day + 1));
        // The time change reached Kestovar as well (it only moves the daily start on).
        EXPECT_TRUE(WaitUntil([&] { return Count(KestovarStarts(), kRunAfterTimeChange) == size_t(day + 1); }, kWaitMs));
        EXPECT_EQ(Count(KestovarStarts(), kRunAtTime), size_t(day + 1));
    }
    ExpectCardWokenForKestovar();
    EXPECT_TRUE(resident_.Running());
}

// ---------------------------------------------------------------------------------------------

using Battery = AgentTest;

// A wake-up on external power starts Kestovar, which finds nothing to do; unplugged with a low
// battery, the low-battery backup follows its prompt.
TEST_F(Battery, LowBatteryBackupOnlyOnBattery) {
    ASSERT_TRUE(device_.SetPower(true, 20));
    Configure(0, 1, 3);
    ASSERT_NE(StartResident(), nullptr);

    ASSERT_EQ(DevRaiseEvent(DEV_NOTIFICATION_EVENT_WAKEUP), 1);
    ASSERT_TRUE(WaitUntil([&] { return Count(KestovarStarts(), kRunAfterWakeup) == 1; }, kWaitMs));
    for (const Started& s : Starts()) {
        DWORD code = 0;
        if (s.program != kKestovar) continue;
        EXPECT_TRUE(Process(s.pid).Ended(kWaitMs, &code));
        EXPECT_EQ(code, 0u);
    }
    EXPECT_FALSE(device_.StorageExists());

    ASSERT_TRUE(device_.SetPower(false, 20)); // external power removed: its notification fires
    BackUpAfterThePrompt(L"Причина: Низкий уровень батареи", true);
    EXPECT_EQ(Descriptions(), std::vector<std::string>{"AutoBackup: Battery Low"});
    EXPECT_EQ(KestovarStarts(), (std::vector<std::string>{"KestoVarRunAfterWakeup", "KestoVarRunAtAcPowerOff"}));
}

// ---------------------------------------------------------------------------------------------

using Card = AgentTest;

// The agent closed by its menu comes back at the next device change. Without the card the daily
// start only moves on to the next day, silently; with the card back the next day's backup runs. No
// device change ever starts Kestovar.
TEST_F(Card, MissingCardMovesTheScheduleAndTheNextDayWorks) {
    Configure(1, 0, kDailyAt);
    const HWND first = StartResident();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(PostMessageW(first, WM_CLOSE, 0, 0)); // as its menu's "Выход" does
    ASSERT_TRUE(resident_.Wait(kWaitMs));
    EXPECT_EQ(resident_.ExitCode(), 0u);
    ASSERT_TRUE(HasOwnNotification()); // kept while automatic backups are configured

    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", false));
    EXPECT_TRUE(WaitUntil([&] { return AgentWindow() != nullptr; }, kWaitMs)) << "the device change brought no agent";

    size_t from = Starts().size();
    SetClock(0, kHour, kMinute + 1);
    ASSERT_EQ(DevFireDueNotifications(), 1);
    EXPECT_TRUE(WaitUntil([&] { return DailyStart() == DailyStartOn(1); }, kWaitMs)) << DailyStart();
    WaitForAgents(from);
    // The resident agent acts on the lines in the order they came, so a start or a message they had
    // caused would show before the next day's starts below.
    EXPECT_EQ(KestovarStarts(), std::vector<std::string>{});
    EXPECT_EQ(desktop_.Find(L"#32770", nullptr), nullptr) << Utf8(desktop_.Describe());

    from = Starts().size();
    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", true));
    WaitForAgents(from);
    SetClock(1, kHour, kMinute + 1);
    ASSERT_EQ(DevFireDueNotifications(), 1);
    BackUpAfterThePrompt(L"Причина: Расписание", true);
    EXPECT_EQ(Descriptions(), std::vector<std::string>{"AutoBackup: Time"});
    EXPECT_EQ(DailyStart(), DailyStartOn(2));
    EXPECT_TRUE(WaitUntil([&] { return KestovarStarts().size() == 2; }, kWaitMs));
    EXPECT_EQ(Count(KestovarStarts(), kRunAtTime), 1u);
    EXPECT_EQ(Count(KestovarStarts(), kRunAfterTimeChange), 1u);
    EXPECT_EQ(desktop_.Find(L"#32770", L"Расписание…"), nullptr) << Utf8(desktop_.Describe());
}

// ---------------------------------------------------------------------------------------------

using Forwarding = AgentTest;

// Data-copy messages from another program that aren't a whole command line under the agent's tag
// change nothing; a second agent's line reaches Kestovar. When automatic backups are switched off,
// the next start closes the resident agent, which clears its own notification.
TEST_F(Forwarding, SecondStartForwardsForgedMessagesChangeNothing) {
    ASSERT_TRUE(device_.SetPower(true, 80));
    Configure(0, 1, 3);
    const HWND resident = StartResident();
    ASSERT_NE(resident, nullptr);

    // The forged messages carry a line of their own: had one been taken, its start would come first.
    const std::u16string line = std::u16string(kRunAtAcPowerOff) + u'\0';
    std::vector<char16_t> oversized(70000, u'x');
    oversized.back() = u'\0';
    struct Case {
        const char* what;
        ULONG_PTR tag;
        const void* data;
        size_t bytes;
    } cases[] = {
        {"another tag", 0x00E5D1A2, line.data(), line.size() * 2},
        {"no terminator", 0x00E5D1A1, line.data(), (line.size() - 1) * 2},
        {"odd size", 0x00E5D1A1, line.data(), line.size() * 2 - 1},
        {"oversized", 0x00E5D1A1, oversized.data(), oversized.size() * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        COPYDATASTRUCT copy{c.tag, static_cast<DWORD>(c.bytes), const_cast<void*>(c.data)};
        DWORD_PTR answer = 7;
        ASSERT_TRUE(SendMessageTimeoutW(resident, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG,
                                        30000, &answer));
        EXPECT_EQ(answer, 0u);
    }

    DeviceProgram second;
    ASSERT_TRUE(second.Start(kAgentExe, kRunAfterWakeup));
    ASSERT_TRUE(second.Wait(kWaitMs));
    EXPECT_EQ(second.ExitCode(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return Count(KestovarStarts(), kRunAfterWakeup) != 0; }, kWaitMs));
    EXPECT_EQ(KestovarStarts(), std::vector<std::string>{"KestoVarRunAfterWakeup"});
    EXPECT_TRUE(resident_.Running());
    EXPECT_TRUE(HasOwnNotification());

    Configure(0, 0, 3); // everything off: the notifications go
    DeviceProgram closing;
    ASSERT_TRUE(closing.Start(kAgentExe, u""));
    ASSERT_TRUE(closing.Wait(kWaitMs));
    EXPECT_EQ(closing.ExitCode(), 0u);
    ASSERT_TRUE(resident_.Wait(kWaitMs)) << "the resident agent stays";
    EXPECT_EQ(resident_.ExitCode(), 0u);
    for (const std::string& left : device_.Notifications())
        EXPECT_EQ(left.find("norvane_kestovar_agent"), std::string::npos) << left;
}

// ---------------------------------------------------------------------------------------------

using Icon = AgentTest;

constexpr uint32_t kIconRing = 0x1050B0; // the agent's icon: the blue ring of its clock face, 0x00RRGGBB

// The first point of `colour` within `area` of the device's screen, looked for until the time is up;
// `present` false waits until it has gone instead (the point is then meaningless).
std::optional<POINT> WaitForColour(uint32_t colour, RECT area, bool present) {
    std::optional<POINT> found;
    WaitUntil(
        [&] {
            found.reset();
            kvtool::ScreenImage shot;
            std::string error;
            if (!kvtool::CaptureDeviceScreen(&shot, &error)) return false;
            for (int y = area.top; y < area.bottom && y < shot.height && !found; ++y)
                for (int x = area.left; x < area.right && x < shot.width && !found; ++x)
                    if (shot.At(x, y) == colour) found = POINT{x, y};
            return found.has_value() == present;
        },
        kWaitMs);
    if (found.has_value() != present) return std::nullopt;
    return present ? found : std::optional<POINT>(POINT{});
}

// The screen as it is now, for a person to look at: written beside the test.
void KeepScreenshot(const wchar_t* file) {
    kvtool::ScreenImage shot;
    std::string error;
    EXPECT_TRUE(kvtool::CaptureDeviceScreen(&shot, &error) && kvtool::WritePng(shot, file, &error)) << error;
}

// The icon in the title bar opens the agent's menu; "Расписание…" tells when the next daily backup
// runs, "Выход" ends the agent and takes its icon away, and its device-change notification stays
// while automatic backups are configured.
TEST_F(Icon, MenuShowsTheScheduleAndEndsTheAgent) {
    std::string error;
    ASSERT_TRUE(device_.StartShell(&error)) << error;
    Configure(1, 0, kDailyAt);
    ASSERT_NE(StartResident(), nullptr);
    const RECT titleBar{0, 0, 240, 26};
    const std::optional<POINT> icon = WaitForColour(kIconRing, titleBar, true);
    ASSERT_TRUE(icon.has_value()) << "no icon in the title bar";

    // Clicks the icon, then the menu's first entry or its last.
    const auto choose = [&](bool first, const wchar_t* screenshot) {
        ASSERT_TRUE(desktop_.Click(*icon));
        const HWND menu = desktop_.WaitFor(L"#32768", nullptr, kWaitMs);
        ASSERT_NE(menu, nullptr) << "no menu; the device shows " << Utf8(desktop_.Describe());
        RECT rect{};
        ASSERT_TRUE(GetWindowRect(menu, &rect));
        EXPECT_TRUE(rect.left >= 0 && rect.top >= 0 && rect.right <= 240 && rect.bottom <= 320) << "off the screen";
        // At the icon: under it, right below the title bar.
        EXPECT_TRUE(rect.left <= icon->x && icon->x <= rect.right + 16 && rect.top <= titleBar.bottom + 2)
            << "the menu at " << rect.left << "," << rect.top << ", the icon at " << icon->x << "," << icon->y;
        if (screenshot != nullptr) {
            // Painted once its entries' text is there.
            EXPECT_TRUE(WaitForColour(0x000000, RECT{rect.left + 3, rect.top + 3, rect.right - 3, rect.bottom - 3}, true));
            KeepScreenshot(screenshot);
        }
        // A menu being tracked holds the mouse and reads its messages in screen coordinates.
        const LPARAM at = MAKELPARAM((rect.left + rect.right) / 2, first ? rect.top + 8 : rect.bottom - 8);
        ASSERT_TRUE(PostMessageW(menu, WM_LBUTTONDOWN, MK_LBUTTON, at) && PostMessageW(menu, WM_LBUTTONUP, 0, at));
    };

    choose(true, L"agent_menu.png");
    const HWND box = desktop_.WaitFor(L"#32770", L"Расписание…", kWaitMs);
    ASSERT_NE(box, nullptr) << Utf8(desktop_.Describe());
    const DialogView view = ReadDialog(box);
    EXPECT_EQ(view.text.rfind(L"Резервное копирование\r\nбудет выполнено в:\r\n14:06\r\n", 0), 0u) << Utf8(view.text);
    EXPECT_FALSE(view.hasOwner);
    // Painted once its text is there (the box is listed before it paints).
    RECT place{};
    ASSERT_TRUE(GetWindowRect(box, &place));
    EXPECT_TRUE(WaitForColour(0x000000, RECT{place.left + 3, place.top + 26, place.right - 3, place.bottom - 3}, true));
    KeepScreenshot(L"agent_schedule.png");
    ASSERT_TRUE(PressButton(box, IDOK));
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box); }, kWaitMs));

    choose(false, nullptr);
    ASSERT_TRUE(resident_.Wait(kWaitMs)) << "the agent stays after \"Выход\"";
    EXPECT_EQ(resident_.ExitCode(), 0u);
    EXPECT_TRUE(WaitForColour(kIconRing, titleBar, false).has_value()) << "the icon stays";
    EXPECT_TRUE(HasOwnNotification());
}

// ---------------------------------------------------------------------------------------------

using Restart = AgentTest;

// A Kestovar that died between suspending the automatic starts and resuming them left them off. The
// agent's next start puts them back, and stays resident for them, but not while a Kestovar is at
// work (an automatic run holds its mutex): that one puts them back itself.
TEST_F(Restart, AutomaticStartsADeadKestovarLeftOffComeBack) {
    Configure(1, 0, kDailyAt);
    ASSERT_NE(SuspendAutoRun(), 0); // as Kestovar does before a backup, and then it dies
    ASSERT_EQ(device_.Setting(u"onTime"), 0u);
    ASSERT_EQ(DailyStart(), "none");

    const std::u16string name = DevQualifiedName(u"KestovarMutexObject");
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()));
    ASSERT_NE(mutex, nullptr);
    DeviceProgram whileAtWork;
    ASSERT_TRUE(whileAtWork.Start(kAgentExe, u""));
    ASSERT_TRUE(whileAtWork.Wait(kWaitMs));
    EXPECT_EQ(whileAtWork.ExitCode(), 0u);
    EXPECT_EQ(device_.Setting(u"onTime"), 0u);
    EXPECT_EQ(DailyStart(), "none");
    CloseHandle(mutex);

    ASSERT_NE(StartResident(), nullptr);
    EXPECT_EQ(device_.Setting(u"onTime"), 1u);
    EXPECT_EQ(device_.Setting(u"WakeUpTime"), kDailyAt);
    EXPECT_EQ(DailyStart(), DailyStartOn(0));
    EXPECT_TRUE(HasOwnNotification());
}

// ---------------------------------------------------------------------------------------------

// The device tool in a process of its own, as a person runs it on the host; what it prints goes to a
// file. A tool still running when this goes is ended, as Ctrl+C ends `serve`.
class ToolProcess {
public:
    ToolProcess() = default;
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    ~ToolProcess() {
        if (process_ == nullptr) return;
        Stop();
        CloseHandle(process_);
    }

    bool Start(const std::filesystem::path& device, const std::wstring& command, const std::filesystem::path& output) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       CREATE_ALWAYS, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE) return false;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = startup.hStdError = out;
        PROCESS_INFORMATION info{};
        std::wstring line = L"\"" + std::filesystem::absolute(KV_KVDEVICE_EXE).wstring() + L"\" --device \"" +
                            device.wstring() + L"\" " + command;
        const bool started =
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
        CloseHandle(out);
        if (!started) return false;
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        return true;
    }
    bool Wait(uint32_t timeoutMs, DWORD* code) {
        if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return false;
        GetExitCodeProcess(process_, code);
        return true;
    }
    void Stop() {
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 130);
            WaitForSingleObject(process_, 10000);
        }
    }

private:
    HANDLE process_ = nullptr;
};

std::string FileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using Serve = AgentTest;

// The device left running: `kvdevice serve` switches it on as a handheld boots, which brings the
// agent back by its device-change notification; the device's clock reaches the daily time, serve
// fires the notification, and with nobody there the prompt counts down and the backup runs.
// `kvdevice off` then closes the agent, which keeps its notification for the next start.
TEST_F(Serve, DailyBackupWhileTheDeviceIsLeftRunning) {
    // The clock runs from 14:05:40; the daily backup is set for 14:06.
    ASSERT_TRUE(DevAdminSetClock(DevClockMode::Host, 0, nullptr));
    DevSystemTime now{};
    DevGetLocalTime(&now);
    uint64_t nowTime = 0, target = 0;
    DevSystemTime at = Day(0);
    at.hour = kHour;
    at.minute = kMinute;
    at.second = 40;
    ASSERT_TRUE(DevSystemTimeToFileTime(&now, &nowTime) && DevSystemTimeToFileTime(&at, &target));
    ASSERT_TRUE(DevAdminSetClock(DevClockMode::Offset, (static_cast<int64_t>(target) - static_cast<int64_t>(nowTime)) / 10000000, nullptr));

    // As Kestovar's settings leave a device: automatic backups on, and the agent, which Kestovar
    // started after the change, closed since.
    Configure(1, 0, kDailyAt);
    const HWND first = StartResident();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(PostMessageW(first, WM_CLOSE, 0, 0));
    ASSERT_TRUE(resident_.Wait(kWaitMs));
    ASSERT_TRUE(HasOwnNotification());

    const std::filesystem::path output = std::filesystem::temp_directory_path() / "kestovar-agent-serve.txt";
    ToolProcess serve;
    ASSERT_TRUE(serve.Start(device_.Dir(), L"serve", output));
    const HWND prompt = WaitForPrompt();
    ASSERT_NE(prompt, nullptr) << FileText(output);
    EXPECT_EQ(ControlText(prompt, IDC_PROMPT_REASON), L"Причина: Расписание");
    EXPECT_TRUE(WaitUntil([&] { return !Descriptions().empty(); }, kWaitMs)) << "no backup";
    EXPECT_EQ(Descriptions(), std::vector<std::string>{"AutoBackup: Time"});
    EXPECT_TRUE(WaitUntil([&] { return DailyStart() == DailyStartOn(1); }, kWaitMs)) << DailyStart();
    EXPECT_NE(AgentWindow(), nullptr) << "no resident agent";
    serve.Stop();
    const std::string said = FileText(output);
    EXPECT_NE(said.find("the device is on\n1 programs started at the start-up\n"), std::string::npos) << said;
    EXPECT_NE(said.find(" 1 programs started\n"), std::string::npos) << said; // the daily notification

    ToolProcess off;
    DWORD code = 1;
    ASSERT_TRUE(off.Start(device_.Dir(), L"off", output));
    ASSERT_TRUE(off.Wait(kWaitMs, &code));
    EXPECT_EQ(code, 0u) << FileText(output);
    EXPECT_TRUE(WaitUntil([&] { return AgentWindow() == nullptr; }, kWaitMs)) << "the agent stays";
    EXPECT_TRUE(HasOwnNotification());
    std::filesystem::remove(output);
}

// `kvdevice off` right after Kestovar closed: Kestovar starts the agent as it ends, and with
// automatic backups set the agent goes resident, putting up its window only seconds later. Off waits
// for it and closes it too: the device goes off with no program left, and no agent comes up after.
TEST_F(Serve, OffClosesWhatKestovarStartsAsItEnds) {
    Configure(1, 0, kDailyAt);
    DeviceProgram program;
    KestovarUi ui(device_, desktop_, program);
    std::string error;
    ASSERT_TRUE(device_.StartShell(&error)) << error;
    ASSERT_NE(ui.Start(L""), nullptr) << ui.Seen();
    const size_t before = Starts().size();
    ui.Command(IDM_QUIT);
    ASSERT_TRUE(program.Wait(kWaitMs));
    const std::filesystem::path output = std::filesystem::temp_directory_path() / "kestovar-agent-off.txt";
    ToolProcess off;
    DWORD code = 1;
    ASSERT_TRUE(off.Start(device_.Dir(), L"off", output));
    ASSERT_TRUE(off.Wait(kWaitMs, &code));
    EXPECT_EQ(code, 0u) << FileText(output);
    const std::vector<Started> starts = Starts();
    EXPECT_TRUE(std::any_of(starts.begin() + static_cast<std::ptrdiff_t>(before), starts.end(),
                            [](const Started& s) { return s.program == kAgent; }))
        << "Kestovar started no agent as it ended";
    EXPECT_TRUE(kvtool::DeviceProcesses().empty()) << "a program of the device still runs";
    EXPECT_FALSE(WaitUntil([&] { return AgentWindow() != nullptr; }, 4000)) << "the agent came up after off";
    std::filesystem::remove(output);
}

} // namespace
} // namespace kv::e2e
