// The device's installer with Kestovar's package and hooks on device images: without a person through
// `kvdevice install`, and as a person uses it on the device's screen.
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace kv::e2e {
namespace {

constexpr uint32_t kWindowTimeoutMs = 60000;

// The device's dump without the installer itself, which the first `kvdevice install` puts in place.
std::string DumpWithoutInstaller(DeviceImage& device) {
    std::istringstream in(device.Dump());
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("wceload.exe") == std::string::npos) out += line + "\n";
    return out;
}

std::string ReadHost(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Installer : public ::testing::Test {
public:
    void SetUp() override {
        std::string error;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        ASSERT_TRUE(device_.Create(std::string("inst-") + info->name(), "pocketpc", &error)) << error;
    }
    int Install(std::vector<std::string> extra, std::string* output, const std::string& package = KV_PACKAGE_CAB) {
        std::vector<std::string> args = {"install", package, "--installer", KV_INSTALLER_EXE};
        args.insert(args.end(), extra.begin(), extra.end());
        return device_.Tool(args, output);
    }
    // A copy of the package with `change` applied, in the image's folder.
    std::string DamagedPackage(const std::function<void(std::string&)>& change) {
        std::string bytes = ReadHost(KV_PACKAGE_CAB);
        change(bytes);
        const std::filesystem::path copy = device_.Dir() / "damaged.cab";
        std::ofstream(copy, std::ios::binary) << bytes;
        return copy.string();
    }
    DeviceImage device_;
};

struct NoUiCase {
    const char* what;
    std::function<std::string(Installer&)> prepare; // returns the package to install ("" the built one)
    std::vector<std::string> args;
    int code;
    const char* says;
};

class InstallWithoutPerson : public Installer, public ::testing::WithParamInterface<NoUiCase> {};

// Whatever the hooks or the installer refuse, the device is left as it was.
TEST_P(InstallWithoutPerson, RefusesAndLeavesTheDeviceAsItWas) {
    const NoUiCase& c = GetParam();
    std::string output;
    ASSERT_EQ(device_.Tool({"uninstall", "--installer", KV_INSTALLER_EXE}, &output), 1) << output; // puts the installer there
    const std::string package = c.prepare ? c.prepare(*this) : std::string(KV_PACKAGE_CAB);
    const std::string before = DumpWithoutInstaller(device_);
    EXPECT_EQ(Install(c.args, &output, package.empty() ? KV_PACKAGE_CAB : package), c.code) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(DumpWithoutInstaller(device_), before);
    EXPECT_EQ(device_.Setting(u"onTime"), kMissing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallWithoutPerson,
    ::testing::Values(
        NoUiCase{"main memory", nullptr, {"--to", "main"}, 1,
                 "Карта памяти не найдена, но Kestovar может быть установлен только на \\Storage Card"},
        NoUiCase{"no room on the card: main memory is asked for with the first-call flag off",
                 [](Installer& t) {
                     t.device_.SetCardSpace("Storage Card", 2000000, 1000000);
                     return std::string();
                 },
                 {},
                 1,
                 "Недостаточно места для установки Kestovar."},
        NoUiCase{"a block of the package damaged",
                 [](Installer& t) { return t.DamagedPackage([](std::string& b) { b[b.size() / 2] ^= 0x5A; }); },
                 {},
                 1,
                 "damaged"},
        NoUiCase{"the package cut short",
                 [](Installer& t) { return t.DamagedPackage([](std::string& b) { b.resize(b.size() * 2 / 3); }); },
                 {},
                 1,
                 "Nothing was changed"},
        NoUiCase{"not a package at all",
                 [](Installer& t) { return t.DamagedPackage([](std::string& b) { b.assign(5000, 'x'); }); },
                 {},
                 1,
                 "not a cabinet"},
        NoUiCase{"no hooks, and its one file can't be written: a failure, not an installation",
                 [](Installer& t) {
                     std::filesystem::create_directories(t.device_.HostPath(u"\\Storage Card\\Plain\\readme.txt"));
                     return std::string(KV_PLAIN_CAB);
                 },
                 {},
                 1,
                 "The installation of Acme Plain failed: 1 of its files, folders or settings could not be written"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(Installer, InstallImportsTheRegistryFileReinstallKeepsSettingsAndRemovalTakesItAllBack) {
    std::string output;
    ASSERT_EQ(device_.Tool({"uninstall", "--installer", KV_INSTALLER_EXE}, &output), 1) << output;

    // A registry file beside the package: a merge section over a longer value, and a number.
    ASSERT_EQ(device_.Tool({"reg", "set", "HKCU\\Software\\Other", "Greeting", "sz", "Hello, world"}, &output), 0);
    const std::string before = DumpWithoutInstaller(device_);
    const std::filesystem::path reg = device_.Dir() / "extra.reg";
    std::ofstream(reg, std::ios::binary) << "<HKEY_CURRENT_USER\\Software\\Other>\r\n\"Greeting\"=\"Bye\"\r\n"
                                            "[HKEY_CURRENT_USER\\Software\\Norvane2\\Kestovar]\r\n"
                                            "\"WakeUpTime\"=dword:00000007\r\n";
    ASSERT_EQ(Install({"--reg", reg.string()}, &output), 0) << output;
    EXPECT_NE(output.find("Установка Kestovar / успешно установлен"), std::string::npos) << output;
    EXPECT_EQ(device_.Setting(u"WakeUpTime"), 7u);
    EXPECT_EQ(device_.Setting(u"Reminders"), 14u);
    ASSERT_EQ(device_.Tool({"reg", "query", "HKCU\\Software\\Other"}, &output), 0);
    // "Bye" and its terminator over the start of "Hello, world", the length kept.
    EXPECT_NE(output.find("\"Greeting\" sz hex:42007900650000006f002c00200077006f0072006c0064000000"),
              std::string::npos)
        << output;
    EXPECT_TRUE(std::filesystem::exists(device_.HostPath(kKestovarExe)));
    EXPECT_TRUE(std::filesystem::is_directory(device_.HostPath(u"\\Storage Card\\Kestovar\\Storage")));
    EXPECT_FALSE(std::filesystem::exists(device_.HostPath(u"\\Windows\\AppMgr")));

    // Installed again: the hooks remind to close the program; the user's settings stay.
    ASSERT_TRUE(device_.SetSetting(u"onTime", 1u));
    ASSERT_EQ(Install({}, &output), 0) << output;
    EXPECT_NE(output.find("обнаружен на Вашем устройстве"), std::string::npos) << output;
    EXPECT_EQ(device_.Setting(u"onTime"), 1u);

    // The agent's notifications go with the program; a storage the user made keeps its folder.
    DevNotificationTrigger trigger{};
    trigger.type = DEV_CNT_EVENT;
    trigger.event = DEV_NOTIFICATION_EVENT_WAKEUP;
    trigger.application = u"norvane_kestovar_agent.exe";
    trigger.arguments = u"KestoVarRunAfterWakeup";
    ASSERT_NE(DevSetUserNotification(0, &trigger), 0u);
    ASSERT_TRUE(device_.WriteFile(u"\\Storage Card\\Kestovar\\Storage\\storage0.jrn", "journal"));
    ASSERT_EQ(device_.Tool({"uninstall", "--installer", KV_INSTALLER_EXE}, &output), 0) << output;
    for (const std::string& n : device_.Notifications()) EXPECT_EQ(n.find("norvane_kestovar_agent"), std::string::npos) << n;
    EXPECT_TRUE(std::filesystem::exists(device_.HostPath(u"\\Storage Card\\Kestovar\\Storage\\storage0.jrn")));
    EXPECT_FALSE(std::filesystem::exists(device_.HostPath(kKestovarExe)));
    // What the hooks imported stays, as a registry file's values do; all else is as before (the dump
    // leaves the card out: the agent's copy goes, its "My Documents" folder stays there on purpose).
    ASSERT_EQ(device_.Tool({"reg", "set", "HKCU\\Software\\Other", "Greeting", "sz", "Hello, world"}, &output), 0);
    EXPECT_EQ(DumpWithoutInstaller(device_), before);
}

// The hooks accepted and copied the agent, then the installer can't record the installation (a folder
// stands where it keeps the hook library): undoing it takes the hooks' part back too.
TEST_F(Installer, UndoneAfterTheHooksAcceptedLeavesNothingOfTheirs) {
    std::string output;
    ASSERT_EQ(device_.Tool({"uninstall", "--installer", KV_INSTALLER_EXE}, &output), 1) << output;
    std::filesystem::create_directories(device_.HostPath(u"\\Windows\\Norvane Kestovar.dll"));
    const std::u16string agentCopy = u"\\Storage Card\\My Documents\\norvane_kestovar_agent.exe";
    const std::string before = DumpWithoutInstaller(device_);
    EXPECT_EQ(Install({}, &output), 1) << output;
    EXPECT_NE(output.find("was undone"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(device_.HostPath(agentCopy)));
    EXPECT_FALSE(std::filesystem::exists(device_.HostPath(kKestovarExe)));
    for (const std::string& n : device_.Notifications()) EXPECT_EQ(n.find("norvane_kestovar_agent"), std::string::npos) << n;
    EXPECT_EQ(DumpWithoutInstaller(device_), before);
}

// A person installs on the card from the device's screen, then removes the program from the list
// of installed programs.
TEST_F(Installer, APersonInstallsAndRemovesThroughTheDialogs) {
    std::string output;
    ASSERT_EQ(device_.Tool({"uninstall", "--installer", KV_INSTALLER_EXE}, &output), 1) << output;
    const std::string before = DumpWithoutInstaller(device_);
    ASSERT_TRUE(device_.WriteFile(u"\\Temp\\Kestovar_ppc.cab", ReadHost(KV_PACKAGE_CAB)));
    DeviceDesktop desktop;

    DeviceProgram install;
    ASSERT_TRUE(install.Start(u"\\Windows\\wceload.exe", u"\"\\Temp\\Kestovar_ppc.cab\""));
    const HWND where = desktop.WaitFor(L"#32770", L"Куда установить", kWindowTimeoutMs, &install);
    ASSERT_NE(where, nullptr) << Utf8(desktop.Describe());
    EXPECT_EQ(SendMessageW(GetDlgItem(where, 1002), LB_GETCOUNT, 0, 0), 2); // main memory and the card
    ASSERT_TRUE(PressButton(where, IDOK));

    // The hooks' dialogs (the success dialog last), then the installer's own word.
    bool success = false;
    while (!success) {
        const HWND box = desktop.WaitFor(L"#32770", L"Установка Kestovar", kWindowTimeoutMs, &install);
        ASSERT_NE(box, nullptr) << Utf8(desktop.Describe());
        success = ControlText(box, 1003) == L"Установка Kestovar";
        ASSERT_TRUE(PressButton(box, IDOK));
        while (IsWindow(box)) Sleep(50);
    }
    const HWND done = desktop.WaitFor(L"#32770", L"Установка", kWindowTimeoutMs, &install);
    ASSERT_NE(done, nullptr) << Utf8(desktop.Describe());
    EXPECT_EQ(ReadDialog(done).text, L"Norvane Kestovar установлен в \\Storage Card\\Kestovar.");
    ASSERT_TRUE(PressButton(done, IDOK));
    ASSERT_TRUE(install.Wait(kWindowTimeoutMs));
    EXPECT_EQ(install.ExitCode(), 0u);
    EXPECT_TRUE(std::filesystem::exists(device_.HostPath(kKestovarExe)));
    EXPECT_FALSE(std::filesystem::exists(device_.HostPath(u"\\Temp\\Kestovar_ppc.cab")));

    DeviceProgram remove;
    ASSERT_TRUE(remove.Start(u"\\Windows\\wceload.exe", u""));
    const HWND list = desktop.WaitFor(L"#32770", L"Удаление программ", kWindowTimeoutMs, &remove);
    ASSERT_NE(list, nullptr) << Utf8(desktop.Describe());
    const HWND programs = GetDlgItem(list, 1004);
    const LRESULT item = SendMessageW(programs, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(L"Norvane Kestovar"));
    ASSERT_NE(item, LB_ERR);
    SendMessageW(programs, LB_SETCURSEL, static_cast<WPARAM>(item), 0);
    ASSERT_TRUE(PressButton(list, 1005));
    const HWND confirm = desktop.WaitFor(L"#32770", L"Установка", kWindowTimeoutMs, &remove);
    ASSERT_NE(confirm, nullptr) << Utf8(desktop.Describe());
    EXPECT_EQ(ReadDialog(confirm).buttons, (std::vector<int>{IDYES, IDNO}));
    ASSERT_TRUE(PressButton(confirm, IDYES));
    while (IsWindow(confirm)) Sleep(50);
    const HWND removed = desktop.WaitFor(L"#32770", L"Установка", kWindowTimeoutMs, &remove);
    ASSERT_NE(removed, nullptr) << Utf8(desktop.Describe());
    EXPECT_EQ(ReadDialog(removed).text, L"Norvane Kestovar удалён.");
    ASSERT_TRUE(PressButton(removed, IDOK));
    while (IsWindow(removed)) Sleep(50);
    EXPECT_EQ(SendMessageW(programs, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                           reinterpret_cast<LPARAM>(L"Norvane Kestovar")),
              LB_ERR);
    ASSERT_TRUE(PressButton(list, IDCANCEL));
    ASSERT_TRUE(remove.Wait(kWindowTimeoutMs));
    EXPECT_EQ(remove.ExitCode(), 0u);
    EXPECT_EQ(DumpWithoutInstaller(device_), before);
}

} // namespace
} // namespace kv::e2e
