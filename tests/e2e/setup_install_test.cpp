// From Setup.exe on the desktop to Kestovar installed on a device, as a person does it: Setup's dialogs,
// the application manager's question and result on the desktop, the device installer's choice of the
// memory card and the hooks' dialogs on the device's screen; then Kestovar backs the device up.
#include "desktop_setup/setup_res.h"
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kAppPathsKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE";
constexpr int kPlacesList = 1002; // the device installer's list of places
constexpr char16_t kAppKey[] = u"Software\\Apps\\Norvane Kestovar";
constexpr DWORD kDeadlineMs = 10 * 60 * 1000; // a hang, not a slow machine

// Setup runs on a desktop of its own (its maximised splash would cover other tests' windows); the
// application manager it starts lives there too.
constexpr wchar_t kDesktop[] = L"KestovarSetupInstall";

std::wstring ClassOf(HWND window) {
    wchar_t type[64] = {};
    GetClassNameW(window, type, 64);
    return type;
}

bool ShownDialog(HWND window) {
    return (GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE) && ClassOf(window) == L"#32770";
}

// A string value of the device's registry; "" when it can't be read.
std::u16string DeviceString(DevHKey root, const char16_t* key, const char16_t* name) {
    DevHKey h = 0;
    if (DevRegOpenKeyEx(root, key, 0, 0, &h) != 0) return u"";
    char16_t text[260] = {};
    uint32_t type = 0, size = sizeof text - sizeof(char16_t);
    const bool ok = DevRegQueryValueEx(h, name, &type, reinterpret_cast<uint8_t*>(text), &size) == 0;
    DevRegCloseKey(h);
    return ok && type == DEV_REG_SZ ? std::u16string(text) : u"";
}

class SetupInstall : public ::testing::Test {
protected:
    DeviceImage device;
    fs::path desktopRoot, apps;
    std::wstring registration;
    bool hadRegistration = false;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(device.Create("setup", "pocketpc", &error)) << error;
        // The device's own installer where its ROM keeps it, and its shell on the screen.
        ASSERT_TRUE(device.CopyProgram(KV_INSTALLER_EXE, u"\\Windows\\wceload.exe"));
        ASSERT_TRUE(device.StartShell(&error)) << error;

        // A desktop with the application manager where such a desktop keeps it, registered for Setup.
        wchar_t value[1024] = {};
        DWORD size = sizeof value;
        hadRegistration = RegGetValueW(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr, RRF_RT_REG_SZ, nullptr, value,
                                       &size) == ERROR_SUCCESS;
        registration = value;
        desktopRoot = device.Dir().parent_path() / (device.Dir().filename().string() + "-desktop");
        apps = desktopRoot / "CE Services";
        fs::remove_all(desktopRoot, ignored_);
        fs::create_directories(apps);
        fs::copy_file(KV_APP_MANAGER_EXE, apps / "CEAppMgr.exe");
        Register((apps / "CEAppMgr.exe").wstring());
        // Setup passes its environment on to the manager, which attaches to this device by it.
        SetEnvironmentVariableW(L"KESTOVAR_DEVICE", device.Dir().wstring().c_str());
    }
    void TearDown() override {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAppPathsKey);
        if (hadRegistration) Register(registration);
        fs::remove_all(desktopRoot, ignored_);
    }
    static void Register(const std::wstring& path) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr, REG_SZ, path.c_str(),
                        static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    }

private:
    std::error_code ignored_;
};

TEST_F(SetupInstall, SetupInstallsKestovarOnTheCardAndKestovarBacksUp) {
    STARTUPINFOW startup{sizeof startup};
    std::wstring desktop = kDesktop;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION setup{};
    const fs::path dist = KV_DIST_DIR;
    std::wstring commandLine = L"\"" + (dist / "Setup.exe").wstring() + L"\"";
    // Setup's own texts (code page 1251) are setup_tests' business, on a Russian desktop; here the
    // desktop keeps the host's locale, since Wine under a Russian one the host lacks names no file
    // outside ASCII, and the device has Cyrillic names.
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        dist.c_str(), &startup, &setup);
    ASSERT_TRUE(started);
    CloseHandle(setup.hThread);

    // Answers whatever shows, as a person who wants Kestovar on the card would, until Setup has ended.
    // A dialog may be seen again before its answer has taken it away: it is answered alike.
    DeviceDesktop deviceScreen;
    std::wstring log, managerQuestion, managerResult;
    std::set<std::wstring> seen;
    bool agreed = false, choseCard = false;
    auto note = [&](const wchar_t* where, HWND window) {
        const DialogView view = ReadDialog(window);
        std::wstring line = std::wstring(where) + L" " + view.caption + L": " + view.text;
        if (seen.insert(line).second) log += line + L"\n";
        return view;
    };
    const DWORD start = GetTickCount();
    while (WaitForSingleObject(setup.hProcess, 100) == WAIT_TIMEOUT && GetTickCount() - start < kDeadlineMs) {
        for (HWND window : DesktopWindows(kDesktop)) {
            if (!ShownDialog(window)) continue;
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (pid == setup.dwProcessId) { // the agreement, the welcome, "Memory Card"
                note(L"[setup]", window);
                if (GetDlgItem(window, IDC_AGREEMENT_TEXT)) agreed = true;
                PressButton(window, IDOK);
                continue;
            }
            const DialogView view = note(L"[manager]", window); // the application manager's boxes
            if (view.text.find(L"default application install directory") != std::wstring::npos) {
                managerQuestion = view.text;
                PressButton(window, IDNO); // the device asks where, and the card is chosen there
            } else {
                managerResult = view.text;
                PressButton(window, IDOK);
            }
        }
        for (HWND window : deviceScreen.Windows()) {
            if (!ShownDialog(window)) continue;
            note(L"[device]", window);
            if (HWND places = GetDlgItem(window, kPlacesList)) {
                choseCard = SendMessageW(places, LB_SELECTSTRING, static_cast<WPARAM>(-1),
                                         reinterpret_cast<LPARAM>(L"Storage Card")) != LB_ERR;
                if (!choseCard) continue;
            }
            if (!PressButton(window, IDOK)) PressButton(window, IDYES);
        }
    }
    const bool ended = WaitForSingleObject(setup.hProcess, 0) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(setup.hProcess, 9);
    CloseHandle(setup.hProcess);
    ASSERT_TRUE(ended) << Utf8(log + deviceScreen.Describe());
    EXPECT_TRUE(agreed) << Utf8(log);
    EXPECT_EQ(managerQuestion, L"Install \"Norvane Kestovar\" using the default application install directory?")
        << Utf8(log);
    EXPECT_TRUE(choseCard) << Utf8(log);
    EXPECT_EQ(managerResult, L"\"Norvane Kestovar\" has been installed on the device.") << Utf8(log);

    // The distribution went beside the application manager; the package didn't stay on the device.
    EXPECT_TRUE(fs::exists(apps / "PPC Applications" / "Kestovar" / "Kestovar_ppc.cab"));
    EXPECT_FALSE(fs::exists(device.HostPath(u"\\Windows\\AppMgr\\Install\\Kestovar_ppc.cab")));

    // Kestovar is on the card, listed as installed there, and backs the device up.
    EXPECT_EQ(Narrow(DeviceString(DEV_HKEY_LOCAL_MACHINE, kAppKey, u"InstlDir")), Narrow(kInstallFolder));
    ASSERT_TRUE(fs::exists(device.HostPath(kKestovarExe)));
    DeviceProgram kestovar;
    ASSERT_TRUE(kestovar.Start(kKestovarExe, u"AutoBackup: External"));
    ASSERT_TRUE(kestovar.Wait(kDeadlineMs));
    EXPECT_EQ(kestovar.ExitCode(), 0u);
    const std::vector<Session> sessions = device.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(Narrow(sessions[0].description), "AutoBackup: External");
    EXPECT_GT(sessions[0].entries, 100u); // the whole device: files, registry, databases
}

} // namespace
} // namespace kv::e2e
