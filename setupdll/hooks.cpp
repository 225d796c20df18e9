// The installation hooks' work: the card check, recording the install folder, the registry file, the
// agent's copy on the card, and on removal the agent's notifications and its copy.
#include "setupdll/hooks.h"

#include "setupdll/reg_import.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <kv/notification_list.h>

namespace kv {

namespace {

constexpr char16_t kProduct[] = u"Kestovar";
// Relative to HKEY_CURRENT_USER, where RecordInstallDir opens it.
constexpr char16_t kSettingsKeyPath[] = u"Software\\Norvane2\\Kestovar";
constexpr size_t kMessageMaxChars = 999; // the message buffer holds 1000 characters with its terminator

std::u16string Compose(std::initializer_list<std::u16string_view> pieces) {
    std::u16string text;
    for (std::u16string_view piece : pieces) text += piece;
    // Longer text is cut, not rejected: 1200 characters become the first 999.
    if (text.size() > kMessageMaxChars) text.resize(kMessageMaxChars);
    return text;
}

// The first inserted card whose folder name occurs in the install folder.
bool InstallDirOnCard(std::u16string_view installDir) {
    DevFindData data{};
    const DevHandle find = DevFindFirstFlashCard(&data);
    if (find == DEV_INVALID_HANDLE) return false;
    bool found = false;
    do {
        const std::u16string_view name(data.name);
        // An empty name would be found at position 0 of every path, so it is excluded. A card
        // named "Storage Card" matches "\Storage Card\Kestovar"; the comparison is case-sensitive.
        found = !name.empty() && installDir.find(name) != std::u16string_view::npos;
    } while (!found && DevFindNextFlashCard(find, &data));
    DevCloseHandle(find);
    return found;
}

bool RecordInstallDir(std::u16string_view installDir) {
    DevHKey key = 0;
    // This opens the key but does not create it, so the key must already exist by the time the
    // exit hook runs. A missing key returns false, and SetupInstallExit then asks for an
    // uninstall.
    if (DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, kSettingsKeyPath, 0, 0, &key) != 0) return false;
    std::vector<uint8_t> bytes;
    // The characters are stored low byte first, as registry strings hold UTF-16: 'A' becomes 41
    // 00.
    for (char16_t c : installDir) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The terminator is part of the stored size, so a path of 10 characters is written as 22
    // bytes.
    bytes.insert(bytes.end(), {0, 0});
    const bool ok =
        DevRegSetValueEx(key, u"InstDir", DEV_REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
    DevRegCloseKey(key);
    return ok;
}

bool CopyAgentToCard(std::u16string_view installDir) {
    const std::u16string folder = AgentCopyFolder(installDir);
    const std::u16string target = folder + u"\\" + kAgentFileName;
    // The limit includes the terminator, so a path of exactly DEV_MAX_PATH characters is already
    // too long.
    if (target.size() >= DEV_MAX_PATH) return false;
    // A folder left from earlier is fine; any other failure to create it ends the copy.
    if (!DevCreateDirectory(folder.c_str()) && DevGetLastError() != DEV_ERROR_ALREADY_EXISTS) return false;
    // The final false lets the copy replace an existing file, so an update overwrites the agent
    // already on the card.
    return DevCopyFile((std::u16string(u"\\Windows\\") + kAgentFileName).c_str(), target.c_str(), false);
}

// Clears every notification that starts the agent, whatever its trigger.
void ClearAgentNotifications() {
    std::vector<uint64_t> buffer;
    for (uint32_t handle : ReadNotificationHandles()) {
        if (!ReadNotification(handle, &buffer)) continue;
        const auto* trigger = reinterpret_cast<const DevNotificationTrigger*>(buffer.data());
        if (trigger->application &&
            std::u16string_view(trigger->application).find(u"norvane_kestovar_agent") != std::u16string_view::npos)
            DevClearUserNotification(handle);
    }
}

} // namespace

// Replaces the last path component: "\Storage Card\Kestovar" gives "\Storage Card\My Documents". A
// path without a backslash is kept whole. Install and removal both use this function, so they
// agree on where the copy lies.
std::u16string AgentCopyFolder(std::u16string_view installDir) {
    const size_t cut = installDir.rfind(u'\\');
    return std::u16string(installDir.substr(0, cut == std::u16string_view::npos ? installDir.size() : cut)) +
           u"\\My Documents";
}

int SetupInstallInit(SetupUi& ui, bool firstCall, bool previouslyInstalled, std::u16string_view installDir) {
    // A repeated call is reported as a lack of space and cancelled before the card is even looked
    // for.
    if (!firstCall) {
        ui.Message(Compose({u"Недостаточно места для установки ", kProduct, u"."}));
        return INSTALL_INIT_CANCEL;
    }
    if (!InstallDirOnCard(installDir)) {
        ui.Message(Compose({u"Карта памяти не найдена, но ", kProduct, u" может быть установлен только на ",
                            u"\\Storage Card"}));
        return INSTALL_INIT_CANCEL;
    }
    // A fresh install continues silently. An update only shows a notice and then continues too,
    // since the message offers no choice.
    if (!previouslyInstalled) return INSTALL_INIT_CONTINUE;
    ui.Message(Compose({kProduct,
                        u"  обнаружен на Вашем устройстве. Перед обновлением текущей установки убедитесь, что ",
                        kProduct, u" закрыт."}));
    return INSTALL_INIT_CONTINUE;
}

// The steps run from fatal to optional: failed items or an unrecorded folder ask the installer to
// undo the installation, while the registry import and the agent copy cannot change the result.
int SetupInstallExit(SetupUi& ui, std::u16string_view installDir, const InstallFailures& failed,
                     std::u16string_view installerCommandLine) {
    // Added without wrapping: 65536 failures must not read as none.
    const uint32_t failures = uint32_t{failed.files} + failed.registryKeys + failed.registryValues;
    // Failed directories and shortcuts are not part of the sum, so they alone do not undo the
    // installation.
    if (failures != 0) {
        ui.Message(Compose({u"Некоторые данные не были скопированы!\nПожалуйста переустановите ", kProduct, u"."}));
        return INSTALL_EXIT_UNINSTALL;
    }
    if (!RecordInstallDir(installDir)) {
        ui.Message(Compose({u"Нет доступа к директории установки. ", kProduct, u"-установка будет прервана."}));
        return INSTALL_EXIT_UNINSTALL;
    }
    // The number of values written is ignored, so a package without a registry file installs
    // normally.
    ImportRegistryFile(installerCommandLine);
    // A failed copy only asks the user to copy the file by hand; the success dialog still follows.
    if (!CopyAgentToCard(installDir))
        ui.Message(Compose({u"Программа установки не может скопировать \"norvane_kestovar_agent.exe\" в папку "
                            u"\"My Documents\", находящуюся на карте памяти.\r\n Пожалуйста найдите этот файл в "
                            u"директории \\Windows и скопируйте его в папку \"My Documents\" на \"Storage Card\" "
                            u"вручную."}));
    ui.SuccessDialog();
    return INSTALL_EXIT_DONE;
}

int SetupUninstallInit(std::u16string_view installDir) {
    // Notifications go first, so none is left to start the agent once its copy is deleted.
    ClearAgentNotifications();
    const std::u16string copy = AgentCopyFolder(installDir) + u"\\" + kAgentFileName;
    // CopyAgentToCard refuses paths of this length, so there is no copy to delete beyond the
    // limit. The result is ignored: a copy that is already gone must not stop the removal.
    if (copy.size() < DEV_MAX_PATH) DevDeleteFile(copy.c_str());
    return UNINSTALL_INIT_CONTINUE;
}

} // namespace kv
