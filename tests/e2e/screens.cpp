// kv_screens.exe: pictures of the interactive Kestovar for the documentation. On a demo device of its
// own, with the device's shell on its 240 by 320 screen (or the size given), it walks every page, both
// restore modes with a tree, every dialog and the main messages as a person would, then the message
// boxes of the device's other programs, and writes each screen as a PNG into the folder given
// (./kestovar screens runs it under Xvfb into docs/screens).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "resources/resource.h"
#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/kestovar_ui.h"
#include "tools/kvdevice/screen/device_screen.h"

namespace kv::e2e {
namespace {

class Screens {
public:
    explicit Screens(std::wstring folder) : folder_(std::move(folder)) {}

    // The screen once it has stopped changing (painting is asynchronous), written as NAME.png.
    // `firstWait`: how long the screen is given to paint before the first look.
    bool Shot(const char* name, bool settle = true, DWORD firstWait = 400) {
        kvtool::ScreenImage image, previous;
        std::string error;
        const ULONGLONG start = GetTickCount64();
        Sleep(firstWait);
        while (kvtool::CaptureDeviceScreen(&image, &error)) {
            if (!settle || (image.pixels == previous.pixels && !previous.pixels.empty()) ||
                GetTickCount64() - start > 8000)
                break;
            previous = image;
            Sleep(300);
        }
        if (image.pixels.empty()) return Fail(std::string(name) + ": " + error);
        const std::wstring file = folder_ + L"\\" + std::wstring(name, name + std::strlen(name)) + L".png";
        if (!kvtool::WritePng(image, file, &error)) return Fail(std::string(name) + ": " + error);
        std::printf("  %s.png\n", name);
        return true;
    }

    bool Fail(const std::string& what) {
        std::fprintf(stderr, "kv_screens: %s\n", what.c_str());
        ok_ = false;
        return false;
    }
    bool Ok() const { return ok_; }

private:
    std::wstring folder_;
    bool ok_ = true;
};

bool SetRegistryText(uint32_t root, const char16_t* key, const char16_t* name, const std::u16string& text) {
    DevHKey handle = 0;
    uint32_t disposition = 0;
    if (DevRegCreateKeyEx(root, key, &handle, &disposition) != 0) return false;
    std::vector<uint8_t> bytes;
    for (char16_t c : text + u'\0') {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    const bool ok = DevRegSetValueEx(handle, name, DEV_REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
    DevRegCloseKey(handle);
    return ok;
}

// What a person changes on the device between two backups: a program installed, documents written
// and changed, a setting of the registry.
bool ChangeDevice(DeviceImage& device) {
    return DevCreateDirectory(u"\\Program Files\\Карты") &&
           device.WriteFile(u"\\Program Files\\Карты\\maps.exe", std::string(180000, 'M')) &&
           SetRegistryText(DEV_HKEY_LOCAL_MACHINE, u"Software\\Apps\\Norvane Карты", u"InstlDir",
                           u"\\Program Files\\Карты") &&
           device.WriteFile(u"\\My Documents\\Маршрут.txt", "Москва - Тверь - Новгород\r\n") &&
           device.WriteFile(u"\\My Documents\\Notes.txt", "Купить билеты, забрать паспорт.\r\n") &&
           SetRegistryText(DEV_HKEY_CURRENT_USER, u"ControlPanel\\Owner", u"Name", u"Анна Петрова");
}

constexpr uint32_t kProcessorOffset = 200;
constexpr uint32_t kOtherProcessor = 4000; // a MIPS device's storage

// The walk through the program. Every step waits for what a person would see before the picture.
int Walk(Screens& screens, DeviceImage& device, DeviceDesktop& desktop) {
    DeviceProgram program;
    KestovarUi ui(device, desktop, program);
    auto fail = [&](const std::string& what) {
        screens.Fail(what + "; " + ui.Seen());
        return 1;
    };
    if (!program.Start(kKestovarExe, u"")) return fail("Kestovar doesn't start");

    // The first start: no storage yet, so it is created with a description.
    const HWND describe = ui.WaitForDescriptionDialog();
    if (describe == nullptr) return fail("no description dialog");
    SetText(GetDlgItem(describe, IDC_DESCRIPTION_EDIT), Text(GetDlgItem(describe, IDC_DESCRIPTION_EDIT)) + L"Рабочий КПК");
    screens.Shot("dialog-description");
    ui.Describe(describe, L"");
    // Made, the storage leaves the program on its first tab.
    if (ui.WaitForMainDialog() == nullptr || !ui.WaitForPage(IDC_SAVE)) return fail("no backup page");
    ui.SelectTab(kTabStorage);
    if (!ui.WaitForPage(IDC_STORAGE_OPEN)) return fail("no storage page");
    screens.Shot("page-storage");
    ui.SelectTab(kTabSettings);
    if (!ui.WaitForPage(IDC_TREE_SIMPLE)) return fail("no settings page");
    screens.Shot("page-settings");
    ui.SelectTab(kTabAbout);
    if (!ui.WaitForPage(IDC_VERSION)) return fail("no about page");
    screens.Shot("page-about", /*settle=*/false);

    // The first backup, with its reminder and its progress.
    ui.SelectTab(kTabBackup);
    if (!ui.WaitForPage(IDC_SAVE)) return fail("no backup page");
    const HWND backup = ui.PageWith(IDC_SAVE);
    SetText(GetDlgItem(backup, IDC_SESSION_DESCRIPTION), L"Перед поездкой");
    screens.Shot("page-backup");
    PressButton(backup, IDC_SAVE);
    if (ui.WaitForDialog(L"Напоминание") == nullptr) return fail("no reminder");
    screens.Shot("dialog-reminder-backup");
    ui.AnswerReminder(true);
    const HWND progress = ui.WaitForDialog(L"Идет сохранение...");
    if (progress == nullptr) return fail("no progress window");
    // Its first step's text, once written.
    for (int i = 0; i < 200 && IsWindow(progress) && Text(GetDlgItem(progress, IDC_PROGRESS_STATUS)).empty(); ++i)
        Sleep(10);
    // A passing window: taken as soon as it has painted.
    screens.Shot("dialog-progress", /*settle=*/false, /*firstWait=*/60);
    std::wstring message;
    if (!ui.WaitForSessions(1, &message)) return fail("no first session: " + Utf8(message));

    // A second session after a person's changes, then a third backup that finds nothing new.
    if (!ChangeDevice(device)) return fail("the device can't be changed");
    if (!ui.WaitForPage(IDC_RESTORE)) return fail("no restore page after the backup");
    ui.SelectTab(kTabBackup);
    if (!ui.WaitForPage(IDC_SAVE)) return fail("no backup page");
    SetText(GetDlgItem(backup, IDC_SESSION_DESCRIPTION), L"Карты и маршрут");
    PressButton(backup, IDC_SAVE);
    ui.AnswerReminder(true, /*hideNextTime=*/true);
    if (!ui.WaitForSessions(2, &message)) return fail("no second session: " + Utf8(message));
    if (!ui.WaitForPage(IDC_RESTORE)) return fail("no restore page after the backup");
    ui.Sessions(2);
    screens.Shot("page-restore");
    ui.SelectTab(kTabBackup);
    if (!ui.WaitForPage(IDC_SAVE)) return fail("no backup page");
    PressButton(backup, IDC_SAVE);
    if (ui.WaitForMessage(nullptr).empty()) return fail("no message for a backup without changes");
    screens.Shot("message-no-differences");
    ui.Answer(desktop.Find(L"#32770", L"Kestovar", program.ProcessId()), IDOK);

    // A document changed after the last session, then a restore of that session and the notice after
    // it, whose "Отмена" keeps the program open.
    if (!device.WriteFile(u"\\My Documents\\Маршрут.txt", "Москва - Тверь\r\n")) return fail("no change");
    ui.SelectTab(kTabRestore);
    if (!ui.WaitForPage(IDC_RESTORE)) return fail("no restore page");
    const HWND restoreTab = ui.PageWith(IDC_RESTORE);
    Ask(GetDlgItem(restoreTab, IDC_SESSION_LIST), LB_SETCURSEL, 0, 0);
    PressButton(restoreTab, IDC_RESTORE);
    if (!ui.AnswerReminder(true)) return fail("no restore reminder");
    DialogView question;
    if (ui.WaitForMessage(&question, kUiWindowTimeoutMs).empty())
        return fail("no question before the restore");
    screens.Shot("message-save-first");
    ui.Answer(question.window, IDNO);
    if (const HWND notice = ui.WaitForDialog(L"Напоминание", kUiRunTimeoutMs)) {
        screens.Shot("dialog-restored");
        ui.Answer(notice, IDCANCEL);
    } else {
        screens.Fail("no restored notice; " + ui.Seen());
    }

    // The special restore: the hint, then the tree of the second session in both views.
    ui.SelectTab(kTabSpecial);
    if (!ui.WaitForPage(IDC_SPECIAL_ADD) || ui.Sessions(2).size() != 2) return fail("no special-restore page");
    screens.Shot("page-special");
    if (!ui.OpenSessionDifferences(0)) screens.Fail("no differences tree; " + ui.Seen());
    const HWND restorePage = ui.PageWith(IDC_SPECIAL_ADD);
    screens.Shot("page-special-tree");
    // A tap held on a group: its menu.
    if (!ui.ChooseFromTreeItemMenu({L"Документы"}, -1, false, [&] { screens.Shot("menu-tree-item"); }))
        screens.Fail("no menu of a tree item; " + ui.Seen());
    ui.SelectTab(kTabSettings);
    if (!ui.WaitForPage(IDC_TREE_DETAILED)) return fail("no settings page");
    ui.Click(IDC_TREE_DETAILED);
    ui.SelectTab(kTabSpecial);
    if (!ui.WaitForPage(IDC_SPECIAL_ADD)) return fail("no special-restore page");
    screens.Shot("page-special-tree-detailed");

    // "--" takes the second session's changes back; a read-only document can't be put back, which the
    // errors view then shows (a document held open by another program would do the same on a handheld,
    // but on the kernel's file path another process's open doesn't stop a rename).
    const char16_t* const notes = u"\\My Documents\\Notes.txt";
    const uint32_t notesAttributes = DevGetFileAttributes(notes);
    DevSetFileAttributes(notes, notesAttributes | DEV_FILE_ATTRIBUTE_READONLY);
    PressButton(restorePage, IDC_SPECIAL_REMOVE);
    if (ui.WaitForDialog(L"Напоминание") == nullptr) return fail("no restore reminder");
    screens.Shot("dialog-reminder-restore");
    ui.AnswerReminder(true);
    ui.AnswerSaveFirst(IDNO);
    for (int i = 0; i < 3600 && !Visible(GetDlgItem(restorePage, IDC_ERRORS_OK)); ++i) Sleep(50);
    DevSetFileAttributes(notes, notesAttributes);
    if (Visible(GetDlgItem(restorePage, IDC_ERRORS_OK))) {
        screens.Shot("page-restore-errors");
        PressButton(restorePage, IDC_ERRORS_OK);
    } else {
        screens.Fail("the errors view didn't come");
    }

    // The storage's upkeep: the first session forgotten, then the check of what is left.
    ui.SelectTab(kTabStorage);
    if (!ui.WaitForPage(IDC_STORAGE_FORGET)) return fail("no storage page");
    const HWND storagePage = ui.PageWith(IDC_STORAGE_FORGET);
    PressButton(storagePage, IDC_STORAGE_FORGET);
    if (const HWND forget = ui.WaitForDialog(L"Удалить старые сессии")) {
        screens.Shot("dialog-forget");
        PressButton(forget, IDOK);
        if (ui.WaitForMessage(nullptr, kUiRunTimeoutMs).empty()) return fail("no message after the forget");
        screens.Shot("message-forget-done");
        ui.Answer(desktop.Find(L"#32770", L"Kestovar", program.ProcessId()), IDOK);
    } else {
        screens.Fail("no forget dialog; " + ui.Seen());
    }
    PressButton(storagePage, IDC_STORAGE_CHECK);
    if (ui.WaitForMessage(nullptr, kUiRunTimeoutMs).empty()) return fail("no message after the check");
    screens.Shot("message-check-sound");
    ui.Answer(desktop.Find(L"#32770", L"Kestovar", program.ProcessId()), IDOK);

    ui.Command(IDM_QUIT);
    if (!program.Wait(kUiRunTimeoutMs)) return fail("Kestovar didn't end");
    return 0;
}

// A storage of another device at start, then the backup tab without a storage.
int DamagedStart(Screens& screens, DeviceImage& device, DeviceDesktop& desktop) {
    if (!PatchStorageHeader(device, kProcessorOffset, kOtherProcessor)) return screens.Fail("can't change the storage"), 1;
    DeviceProgram program;
    KestovarUi ui(device, desktop, program);
    if (!program.Start(kKestovarExe, u"")) return screens.Fail("Kestovar doesn't start"), 1;
    if (ui.WaitForMessage(nullptr, kUiWindowTimeoutMs).empty()) return screens.Fail("no message: " + ui.Seen()), 1;
    screens.Shot("message-incompatible");
    ui.Answer(desktop.Find(L"#32770", L"Kestovar", program.ProcessId()), IDOK);
    if (ui.WaitForMainDialog() == nullptr) return screens.Fail("no main dialog: " + ui.Seen()), 1;
    ui.SelectTab(kTabBackup);
    if (ui.WaitForMessage(nullptr, kUiWindowTimeoutMs).empty()) return screens.Fail("no message: " + ui.Seen()), 1;
    screens.Shot("message-choose-storage");
    ui.Answer(desktop.Find(L"#32770", L"Kestovar", program.ProcessId()), IDOK);
    // The help of the storage page.
    ui.Command(IDM_HELP);
    if (desktop.WaitFor(L"PegHelpViewer", nullptr, kUiWindowTimeoutMs) != nullptr) screens.Shot("help-storage");
    else screens.Fail("no help viewer");
    ui.Command(IDM_QUIT);
    if (!program.Wait(kUiRunTimeoutMs)) return screens.Fail("Kestovar didn't end: " + ui.Seen()), 1;
    return 0;
}

// The prompt of a daily backup that a notification started.
int Prompt(Screens& screens, DeviceImage& device, DeviceDesktop& desktop) {
    if (!device.SetSetting(u"onTime", 1) || !device.SetSetting(u"WakeUpTime", 14)) return screens.Fail("settings"), 1;
    DeviceProgram program;
    if (!program.Start(kKestovarExe, u"KestoVarRunAtTime")) return screens.Fail("Kestovar doesn't start"), 1;
    const HWND prompt = desktop.WaitFor(L"#32770", L"Автосохранение", kUiWindowTimeoutMs, &program);
    if (prompt == nullptr) return screens.Fail("no prompt"), 1;
    Sleep(2200); // a few seconds of the countdown
    screens.Shot("dialog-prompt");
    PressButton(prompt, IDCANCEL);
    program.Wait(kUiRunTimeoutMs);
    return 0;
}

std::string ReadHost(const char* file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for a message box or dialog of this caption (of any program: a second agent hands its work to
// the resident one), takes its picture and presses `button`.
bool ShotAndPress(Screens& screens, DeviceDesktop& desktop, const wchar_t* caption, const char* name, int button) {
    const HWND box = desktop.WaitFor(L"#32770", caption, kUiWindowTimeoutMs);
    if (box == nullptr) return screens.Fail(std::string("no ") + name + ": " + Utf8(desktop.Describe()));
    screens.Shot(name);
    PressButton(box, button);
    for (int i = 0; i < 200 && IsWindow(box); ++i) Sleep(50);
    return true;
}

// The message boxes of the device's other programs, each with the longest text a person meets there:
// the hooks' word when Kestovar is installed again and the installer's word after it, the installer's
// question before a removal, the agent's when Kestovar can't be started, the shell's when a shortcut's
// program is gone.
void OtherPrograms(Screens& screens, DeviceImage& device, DeviceDesktop& desktop) {
    if (!device.WriteFile(u"\\Temp\\Kestovar_ppc.cab", ReadHost(KV_PACKAGE_CAB))) {
        screens.Fail("no package");
        return;
    }
    DeviceProgram install;
    if (install.Start(u"\\Windows\\wceload.exe", u"\"\\Temp\\Kestovar_ppc.cab\"") &&
        ShotAndPress(screens, desktop, L"Куда установить", "installer-destination", IDOK) &&
        ShotAndPress(screens, desktop, L"Установка Kestovar", "setup-reinstall", IDOK)) {
        if (HWND success = desktop.WaitFor(L"#32770", L"Установка Kestovar", kUiWindowTimeoutMs, &install))
            PressButton(success, IDOK);
        ShotAndPress(screens, desktop, L"Установка", "installer-message", IDOK);
        // Its word may send the person back to the choice of a place (no room on the card).
        if (HWND where = desktop.WaitFor(L"#32770", L"Куда установить", 5000, &install)) PressButton(where, IDCANCEL);
    }
    install.Wait(kUiRunTimeoutMs);

    DeviceProgram remove;
    if (remove.Start(u"\\Windows\\wceload.exe", u"")) {
        if (HWND list = desktop.WaitFor(L"#32770", L"Удаление программ", kUiWindowTimeoutMs, &remove)) {
            const HWND programs = GetDlgItem(list, 1004);
            const LRESULT item = SendMessageW(programs, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                              reinterpret_cast<LPARAM>(L"Norvane Kestovar"));
            SendMessageW(programs, LB_SETCURSEL, static_cast<WPARAM>(item), 0);
            PressButton(list, 1005);
            ShotAndPress(screens, desktop, L"Установка", "installer-remove", IDNO);
            PressButton(list, IDCANCEL);
        } else {
            screens.Fail("no list of installed programs");
        }
        remove.Wait(kUiRunTimeoutMs);
    }

    // The agent started by the daily notification while Kestovar's program file is missing.
    const std::u16string aside = std::u16string(kKestovarExe) + u".aside";
    if (DevMoveFile(kKestovarExe, aside.c_str())) {
        DeviceProgram agent;
        if (agent.Start(u"\\Windows\\norvane_kestovar_agent.exe", u"KestoVarRunAtTime"))
            ShotAndPress(screens, desktop, L"Расписание…", "agent-not-started", IDOK);
        agent.Wait(5000);
        agent.Kill();
        DevMoveFile(aside.c_str(), kKestovarExe);
    }

    // A shortcut whose program the special restore took back, chosen from the Start menu.
    if (!device.WriteFile(u"\\Windows\\Start Menu\\Карты.lnk", "29#\"\\Program Files\\Карты\\maps.exe\"\r\n") ||
        !desktop.Click(POINT{12, 12})) {
        screens.Fail("no Start menu");
        return;
    }
    const HWND menu = desktop.WaitFor(L"#32768", nullptr, kUiWindowTimeoutMs);
    if (menu == nullptr) {
        screens.Fail("no Start menu: " + Utf8(desktop.Describe()));
        return;
    }
    // "Карты" sorts last: up from no selection is the last entry.
    PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    ShotAndPress(screens, desktop, L"Пуск", "shell-start-failed", IDOK);
}

int Run(const std::wstring& folder, uint32_t width, uint32_t height) {
    Screens screens(folder);
    DeviceImage device;
    DeviceDesktop desktop;
    std::string error;
    std::printf("kv_screens: a demo device with Kestovar installed\n");
    // A large photo keeps the first backup on the screen long enough for its progress; the object
    // store keeps room for the programs the shell and the installation put into \Windows.
    if (!device.Create("screens", "pocketpc", &error) || !DevAdminSetDisplay(width, height) ||
        !device.SetClock(14, 5) || !device.InstallKestovar(&error)) {
        screens.Fail("the demo device: " + error);
        return 1;
    }
    if (!device.WriteFile(u"\\My Documents\\Фото.jpg", std::string(8000000, 'J'))) {
        screens.Fail("no room for the photo in the object store");
        return 1;
    }
    if (!device.StartShell(&error)) {
        screens.Fail("the device's shell: " + error);
        return 1;
    }
    Walk(screens, device, desktop);
    DamagedStart(screens, device, desktop);
    Prompt(screens, device, desktop);
    OtherPrograms(screens, device, desktop);
    return screens.Ok() ? 0 : 1;
}

} // namespace
} // namespace kv::e2e

int wmain(int argc, wchar_t** argv) {
    unsigned width = 240, height = 320;
    if ((argc != 2 && argc != 3) || (argc == 3 && std::swscanf(argv[2], L"%ux%u", &width, &height) != 2)) {
        std::fprintf(stderr, "usage: kv_screens OUTPUT_FOLDER [WIDTHxHEIGHT]\n");
        return 2;
    }
    CreateDirectoryW(argv[1], nullptr);
    return kv::e2e::Run(argv[1], width, height);
}
