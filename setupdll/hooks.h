// What the installation hooks do, without their windows: the device's package installer calls the
// four exports of KVSetupDll.dll, which forward here with a SetupUi that shows the message boxes and
// the success dialog. Results are the installer's codes.
#pragma once

#include <kv/platform.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

enum : int { INSTALL_INIT_CONTINUE = 0, INSTALL_INIT_CANCEL = 1 };
enum : int { INSTALL_EXIT_DONE = 0, INSTALL_EXIT_UNINSTALL = 1 };
enum : int { UNINSTALL_INIT_CONTINUE = 0, UNINSTALL_EXIT_DONE = 0 };

inline constexpr char16_t kAgentFileName[] = u"norvane_kestovar_agent.exe";
inline constexpr char16_t kSetupCaption[] = u"Установка Kestovar";

class SetupUi {
public:
    virtual ~SetupUi() = default;
    virtual void Message(const std::u16string& text) = 0; // OK button, caption kSetupCaption
    virtual void SuccessDialog() = 0;                      // dialog 101, modal
};

// The counts of what the installer failed to create, as it passes them to Install_Exit.
struct InstallFailures {
    uint16_t directories = 0, files = 0, registryKeys = 0, registryValues = 0, shortcuts = 0;
};

int SetupInstallInit(SetupUi& ui, bool firstCall, bool previouslyInstalled, std::u16string_view installDir);
// `installerCommandLine` is the installer's command line without its program name; the registry file
// is looked for in the folder of the package it names.
int SetupInstallExit(SetupUi& ui, std::u16string_view installDir, const InstallFailures& failed,
                     std::u16string_view installerCommandLine);
int SetupUninstallInit(std::u16string_view installDir);

// The folder that gets the agent's copy: the install folder's parent + "\My Documents".
std::u16string AgentCopyFolder(std::u16string_view installDir);

} // namespace kv
