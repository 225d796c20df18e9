// The four hooks on a fresh device with its memory card: where the program may go, what the end of an
// installation records and copies, and what removal clears.
#include "setupdll/hooks.h"

#include "platform/tests/fixture.h"
#include "platform/tests/notification_race.h"
#include "setupdll/tests/test_registry.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// Checks the setup hooks by what they leave behind: result codes, messages and dialogs caught by a
// recording SetupUi, and registry values, files and notifications read back from the test device.
// The install check is a table of InitCase rows. The other hooks share a fixture that puts the
// agent program and the settings key in place before each test, because the exit hook needs both
// to finish without a message. A test then removes or adds one thing, calls the hook and compares
// the state.
struct RecordingUi : SetupUi {
    std::vector<std::u16string> messages;
    int dialogs = 0;
    void Message(const std::u16string& text) override { messages.push_back(text); }
    void SuccessDialog() override { ++dialogs; }
};

// Encodes each UTF-16 unit on its own so that a failed comparison prints readable Cyrillic.
// U+041A, for instance, gives 0xC0 | 0x10 and 0x80 | 0x1A, the bytes D0 9A. Surrogate pairs are
// not joined, so the input must stay within the BMP.
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
        else
            out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
}

// One call of SetupInstallInit with its expected outcome. `cardInserted` is not an argument of the
// hook: the test arranges it on the device beforehand.
struct InitCase {
    const char* what;
    bool firstCall, previouslyInstalled, cardInserted;
    const char16_t* installDir;
    int result;
    const char16_t* message; // nullptr: no message
};

class InstallInit : public kvtest::BareDeviceTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InstallInit, AcceptsOnlyAFolderOnAMemoryCard) {
    const InitCase& c = GetParam();
    // The device starts with its card inserted, so only removal needs a step. It is an ASSERT
    // because with the card still there the row would test another case.
    if (!c.cardInserted) {
        ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", false));
    }
    RecordingUi ui;
    EXPECT_EQ(SetupInstallInit(ui, c.firstCall, c.previouslyInstalled, c.installDir), c.result) << c.what;
    if (c.message) {
        // Must stop the test on a mismatch, as the next line indexes the first message.
        ASSERT_EQ(ui.messages.size(), 1u) << c.what;
        EXPECT_EQ(Utf8(ui.messages[0]), Utf8(c.message)) << c.what;
    } else {
        EXPECT_TRUE(ui.messages.empty()) << c.what;
    }
}

// Shared by three refusals: a folder off the card, a card name in the wrong case, and a card that
// isn't inserted. The user gets the same text for each.
constexpr char16_t kNoCard[] = u"Карта памяти не найдена, но Kestovar может быть установлен только на \\Storage Card";

// The second-call row uses the same folder as the accepted first row, so `firstCall` being false
// is the only thing that can cause its cancel. The last row shows that a message alone doesn't
// stop the installation. Test names are built from the row index, Case0 to Case6, because gtest
// names can't hold the spaces in `what`; a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallInit,
    ::testing::Values(
        InitCase{"card install", true, false, true, u"\\Storage Card\\Kestovar", INSTALL_INIT_CONTINUE, nullptr},
        InitCase{"card folder deeper down", true, false, true, u"\\Storage Card\\Program Files\\Kestovar",
                 INSTALL_INIT_CONTINUE, nullptr},
        InitCase{"main memory is refused", true, false, true, u"\\Program Files\\Kestovar", INSTALL_INIT_CANCEL,
                 kNoCard},
        InitCase{"the card's name must be there in its case", true, false, true, u"\\storage card\\Kestovar",
                 INSTALL_INIT_CANCEL, kNoCard},
        InitCase{"a card that is not inserted doesn't count", true, false, false, u"\\Storage Card\\Kestovar",
                 INSTALL_INIT_CANCEL, kNoCard},
        InitCase{"the second call after lack of space cancels, wherever it goes", false, false, true,
                 u"\\Storage Card\\Kestovar", INSTALL_INIT_CANCEL, u"Недостаточно места для установки Kestovar."},
        InitCase{"previously installed: a reminder to close the program", true, true, true,
                 u"\\Storage Card\\Kestovar", INSTALL_INIT_CONTINUE,
                 u"Kestovar  обнаружен на Вашем устройстве. Перед обновлением текущей установки убедитесь, что "
                 u"Kestovar закрыт."}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class Hooks : public kvtest::BareDeviceTest {
protected:
    void SetUp() override {
        kvtest::BareDeviceTest::SetUp();
        DevCreateDirectory(u"\\Windows");
        ASSERT_TRUE(kvtest::WriteDeviceFile(u"\\Windows\\norvane_kestovar_agent.exe", "agent program"));
        ASSERT_TRUE(kvtest::WriteValue(DEV_HKEY_CURRENT_USER, u"Software\\Norvane2\\Kestovar", u"onTime",
                                       kvtest::Dword(0)));
    }
    static std::string ReadDeviceFile(const char16_t* path) {
        const DevHandle f = DevCreateFile(path, DEV_GENERIC_READ, DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING, 0);
        if (f == DEV_INVALID_HANDLE) return "(missing)";
        std::string bytes(DevGetFileSize(f, nullptr), '\0');
        uint32_t read = 0;
        DevReadFile(f, bytes.data(), static_cast<uint32_t>(bytes.size()), &read);
        DevCloseHandle(f);
        return bytes;
    }
    RecordingUi ui_;
};

TEST_F(Hooks, InstallExitRecordsTheFolderImportsTheFileCopiesTheAgentAndShowsTheDialog) {
    // Placed in the root folder, which ReadRegistryFile searches first.
    ASSERT_TRUE(kvtest::WriteDeviceFile(u"\\Kestovar.reg",
                                        "[HKEY_CURRENT_USER\\Software\\Norvane2\\Kestovar]\r\n\"onTime\"=dword:1\r\n"));
    EXPECT_EQ(SetupInstallExit(ui_, u"\\Storage Card\\Kestovar", {}, u""), INSTALL_EXIT_DONE);
    EXPECT_EQ(kvtest::ReadValue(DEV_HKEY_CURRENT_USER, u"Software\\Norvane2\\Kestovar", u"InstDir"),
              kvtest::Sz(u"\\Storage Card\\Kestovar"));
    EXPECT_EQ(kvtest::ReadValue(DEV_HKEY_CURRENT_USER, u"Software\\Norvane2\\Kestovar", u"onTime"), kvtest::Dword(1));
    // The copy goes to My Documents on the card, not into the installation folder. The test makes
    // no such folder itself, so the hook has to.
    EXPECT_EQ(ReadDeviceFile(u"\\Storage Card\\My Documents\\norvane_kestovar_agent.exe"), "agent program");
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_EQ(ui_.dialogs, 1);

    // Again over the first: the folder exists, the copy is overwritten.
    ASSERT_TRUE(kvtest::WriteDeviceFile(u"\\Windows\\norvane_kestovar_agent.exe", "agent, version 2"));
    EXPECT_EQ(SetupInstallExit(ui_, u"\\Storage Card\\Kestovar", {}, u""), INSTALL_EXIT_DONE);
    EXPECT_EQ(ReadDeviceFile(u"\\Storage Card\\My Documents\\norvane_kestovar_agent.exe"), "agent, version 2");
    EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(Hooks, InstallExitUndoesOnFailedFilesOrRegistryButNotOnFolderOrShortcutCounts) {
    // The first row fills only the two counts that must be ignored. The next three set one
    // relevant count each, so leaving any of them out of the sum fails a row.
    struct {
        InstallFailures failed;
        int result;
    } cases[] = {{{3, 0, 0, 0, 2}, INSTALL_EXIT_DONE},
                 {{0, 1, 0, 0, 0}, INSTALL_EXIT_UNINSTALL},
                 {{0, 0, 1, 0, 0}, INSTALL_EXIT_UNINSTALL},
                 {{0, 0, 0, 1, 0}, INSTALL_EXIT_UNINSTALL},
                 {{0, 65535, 0, 1, 0}, INSTALL_EXIT_UNINSTALL}}; // a sum that a 16-bit counter would wrap to 0
    for (const auto& c : cases) {
        // A recorder per row, so that messages and dialogs of earlier rows don't add to the counts
        // checked below.
        RecordingUi ui;
        EXPECT_EQ(SetupInstallExit(ui, u"\\Storage Card\\Kestovar", c.failed, u""), c.result);
        if (c.result == INSTALL_EXIT_UNINSTALL) {
            ASSERT_EQ(ui.messages.size(), 1u);
            EXPECT_EQ(Utf8(ui.messages[0]), "Некоторые данные не были скопированы!\nПожалуйста переустановите Kestovar.");
            EXPECT_EQ(ui.dialogs, 0);
        }
    }
}

TEST_F(Hooks, InstallExitWithoutTheSettingsKeyUndoes) {
    ASSERT_EQ(DevRegDeleteKey(DEV_HKEY_CURRENT_USER, u"Software\\Norvane2\\Kestovar"), 0);
    EXPECT_EQ(SetupInstallExit(ui_, u"\\Storage Card\\Kestovar", {}, u""), INSTALL_EXIT_UNINSTALL);
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(Utf8(ui_.messages[0]), "Нет доступа к директории установки. Kestovar-установка будет прервана.");
    // The hook must open the key, not create it: had it created the key to store InstDir, the key
    // would exist now.
    EXPECT_FALSE(kvtest::KeyExists(DEV_HKEY_CURRENT_USER, u"Software\\Norvane2\\Kestovar"));
}

TEST_F(Hooks, InstallExitWithoutTheAgentSaysSoAndFinishes) {
    ASSERT_TRUE(DevDeleteFile(u"\\Windows\\norvane_kestovar_agent.exe"));
    EXPECT_EQ(SetupInstallExit(ui_, u"\\Storage Card\\Kestovar", {}, u""), INSTALL_EXIT_DONE);
    ASSERT_EQ(ui_.messages.size(), 1u);
    // Only the part that names the program is compared. A failed copy of the agent is reported but
    // isn't fatal, so the result stays INSTALL_EXIT_DONE and the success dialog still appears.
    EXPECT_NE(Utf8(ui_.messages[0]).find("не может скопировать \"norvane_kestovar_agent.exe\""), std::string::npos);
    EXPECT_EQ(ui_.dialogs, 1);
}

TEST_F(Hooks, UninstallInitClearsTheAgentsNotificationsAndItsCopyOnly) {
    // The 0 passed as handle asks for a new notification; a returned 0 means that none was made.
    auto add = [](const char16_t* application, const char16_t* arguments) {
        DevNotificationTrigger trigger{};
        trigger.type = DEV_CNT_EVENT;
        trigger.event = DEV_NOTIFICATION_EVENT_WAKEUP;
        trigger.application = application;
        trigger.arguments = arguments;
        return DevSetUserNotification(0, &trigger);
    };
    // The agent is registered once by bare name and once by full path, so removal has to recognise
    // both forms. The third entry, another program in the same \Windows folder, must survive.
    ASSERT_NE(add(u"norvane_kestovar_agent.exe", u"KestoVarRunAfterWakeup"), 0u);
    ASSERT_NE(add(u"\\Windows\\norvane_kestovar_agent.exe", u"AgentInternalRunDeviceChange"), 0u);
    const uint32_t other = add(u"\\Windows\\repllog.exe", u"AppRunAtRs232Detect");
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(DevCreateDirectory(u"\\Storage Card\\My Documents"));
    ASSERT_TRUE(kvtest::WriteDeviceFile(u"\\Storage Card\\My Documents\\norvane_kestovar_agent.exe", "agent"));
    // A neighbour of the agent's copy, to show that removal deletes the one file and doesn't empty
    // the folder.
    ASSERT_TRUE(kvtest::WriteDeviceFile(u"\\Storage Card\\My Documents\\letter.txt", "mine"));

    EXPECT_EQ(SetupUninstallInit(u"\\Storage Card\\Kestovar"), UNINSTALL_INIT_CONTINUE);
    // Room for more than the three notifications added, so any that were wrongly kept appear in
    // `count`.
    uint32_t handles[8] = {}, count = 0;
    ASSERT_TRUE(DevGetUserNotificationHandles(handles, 8, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(handles[0], other);
    EXPECT_EQ(ReadDeviceFile(u"\\Storage Card\\My Documents\\norvane_kestovar_agent.exe"), "(missing)");
    EXPECT_EQ(ReadDeviceFile(u"\\Storage Card\\My Documents\\letter.txt"), "mine");
}

// A registration by another program between the count and the fetch, or an agent notification
// replaced by a longer one before it is read, leaves none of the agent's behind.
TEST_F(Hooks, UninstallInitClearsTheAgentsNotificationsWhileTheStoreChanges) {
    for (void (*race)() : {+[] { kvtest::GrowListBeforeNextFetch(2); }, +[] { kvtest::GrowRecordBeforeNextFetch(); }}) {
        uint32_t left[8] = {}, leftCount = 0;
        ASSERT_TRUE(DevGetUserNotificationHandles(left, 8, &leftCount));
        for (uint32_t i = 0; i < leftCount; ++i) DevClearUserNotification(left[i]);
        DevNotificationTrigger trigger{};
        trigger.type = DEV_CNT_EVENT;
        trigger.event = DEV_NOTIFICATION_EVENT_WAKEUP;
        trigger.application = u"norvane_kestovar_agent.exe";
        trigger.arguments = u"KestoVarRunAfterWakeup";
        ASSERT_NE(DevSetUserNotification(0, &trigger), 0u);
        race();
        EXPECT_EQ(SetupUninstallInit(u"\\Storage Card\\Kestovar"), UNINSTALL_INIT_CONTINUE);
        uint32_t handles[8] = {}, count = 0;
        ASSERT_TRUE(DevGetUserNotificationHandles(handles, 8, &count));
        for (uint32_t i = 0; i < count; ++i) {
            std::vector<uint64_t> words(64);
            uint32_t needed = 0;
            ASSERT_TRUE(DevGetUserNotification(handles[i], 512, &needed, reinterpret_cast<uint8_t*>(words.data())));
            EXPECT_EQ(std::u16string(reinterpret_cast<const DevNotificationTrigger*>(words.data())->application),
                      u"\\Windows\\other.exe");
        }
    }
}

} // namespace
} // namespace kv
