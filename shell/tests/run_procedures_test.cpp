// The run procedures' messages, the memory check and the replacement of a storage on a full card.
#include "shell/run_procedures.h"

#include "engine/forget.h"
#include "engine/tests/device_dump.h"
#include "model/object_info.h"
#include "scan/sessions.h"
#include "shell/startup.h"
#include "shell/tests/shell_fixture.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Utf8;

constexpr uint32_t kBox = kv::MSG_OK | kv::MSG_FOREGROUND;
const std::u16string kForgetQuestion =
    u"Недостаточно места для сохранения. Старые сессии хранилища, по 1-ю включительно, могут быть удалены, "
    u"более новые останутся.\r\nПродолжить?";
const std::u16string kForgetHint = u" Старые сессии можно удалить на вкладке \"Хранилище\".";
const std::u16string kQuestion =
    u"Недостаточно места для сохранения. Старое хранилище может быть удалено для увеличения дискового "
    u"пространства, все его сессии будут потеряны.\r\nПродолжить?";

class RunProcedures : public kvtest::ShellTest {
protected:
    // A storage of `sessions` sessions whose first holds a large file the device no longer has, and a
    // new file that doesn't fit on the card beside it; it would fit once the first session is
    // forgotten, or in a storage started anew.
    void FillCardToTheBrim(uint16_t sessions) {
        WriteFile(u"\\My Documents\\old.bin", std::vector<uint8_t>(200000, 0x11));
        ASSERT_EQ(kv::RunBackup(1, u"one", false), 1);
        ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\old.bin"));
        for (uint16_t s = 2; s <= sessions; ++s) {
            WriteText(u"\\My Documents\\s" + std::u16string(1, char16_t(u'0' + s)) + u".txt", "small");
            ASSERT_EQ(kv::RunBackup(s, u"more", false), 1);
        }
        WriteFile(u"\\My Documents\\new.bin", std::vector<uint8_t>(150000, 0x22));
        SetCardCapacity(std::to_string(CardBytesUsed(image) + 100000));
        ASSERT_TRUE(kv::OpenJournal()); // the attachment was renewed
    }

    void SetCardCapacity(const std::string& bytes) {
        const fs::path ini = image / "device.ini";
        std::ifstream in(ini);
        std::string out, line;
        while (std::getline(in, line))
            out += (line.rfind("total_bytes", 0) == 0 ? "total_bytes = " + bytes : line) + "\n";
        in.close();
        std::ofstream(ini, std::ios::trunc) << out;
        std::string error;
        kv::DevDetach();
        ASSERT_TRUE(kv::DevAttach(Utf8(image), &error)) << error;
    }

    // The bytes a card-full message says are missing; 0 when it isn't one.
    static uint64_t MissingBytes(const std::u16string& text) {
        const std::u16string head = u"Недостаточно места для сохранения. Необходимо освободить ";
        if (text.rfind(head, 0) != 0) return 0;
        uint64_t n = 0;
        for (size_t i = head.size(); i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) n = n * 10 + (text[i] - u'0');
        return n;
    }

    static uint64_t CardBytesUsed(const fs::path& image) {
        uint64_t used = 0;
        for (const auto& e : fs::recursive_directory_iterator(image / "cards" / "Storage Card"))
            if (e.is_regular_file()) used += e.file_size();
        return used;
    }

    static bool CardFullMessage(const std::u16string& text) {
        return text.rfind(u"Недостаточно места для сохранения. Необходимо освободить ", 0) == 0 &&
               text.size() > 60 && text.find(u" байт на карте памяти.") != std::u16string::npos;
    }
};

TEST_F(RunProcedures, BackupStatesAndTheirMessages) {
    struct Case {
        int state;
        bool firstPass;
        uint64_t number;
        const char16_t* text; // null: no message
        uint32_t icon;
        int result;
    };
    const Case cases[] = {
        {0, true, 0, nullptr, 0, 1},
        {1, true, 0, nullptr, 0, 1},
        {2, true, 0, u"Различия не найдены. Сохранять - нечего.", kv::MSG_ICON_INFORMATION, 0},
        {3, true, 0, u"Сбой при поиске различий.", kv::MSG_ICON_ERROR, 0},
        {4, true, 0, u"Сбой при сохранении.", kv::MSG_ICON_ERROR, 0},
        {5, true, 0, u"Сбой при чтении журнала.", kv::MSG_ICON_ERROR, 0},
        {6, true, 5000, nullptr, 0, 0}, // the first pass may still replace the storage
        {6, false, 5000000000,
         u"Недостаточно места для сохранения. Необходимо освободить 5000000000 байт на карте памяти. Старые сессии "
         u"можно удалить на вкладке \"Хранилище\".",
         kv::MSG_ICON_ERROR, 0},
        {7, true, 0, nullptr, 0, 1},
        {8, true, 0, u"Сбой при запуске. Повторите еще раз.", kv::MSG_ICON_WARNING, 0},
        {9, true, 2 * 1048576 - 1,
         u"Недостаточно места для начала операции. Необходимо освободить как минимум 1 Mb памяти программ.",
         kv::MSG_ICON_ERROR, 0},
        {10, true, 0,
         u"Хранилище повреждено: записи журнала не соответствуют файлу-хранилищу (0). Сохранять в него нельзя - "
         u"создайте новое хранилище.",
         kv::MSG_ICON_ERROR, 0},
        {11, true, 0, nullptr, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        ui.shown.clear();
        EXPECT_EQ(kv::ReportBackupState(c.state, false, c.firstPass, c.number), c.result);
        if (c.text == nullptr) {
            EXPECT_TRUE(ui.shown.empty());
        } else {
            ASSERT_EQ(ui.shown.size(), 1u);
            EXPECT_EQ(ui.shown[0].first, c.text);
            EXPECT_EQ(ui.shown[0].second, kBox | c.icon);
        }
        // The automatic mode says nothing, and still tells a problem from success.
        ui.shown.clear();
        EXPECT_EQ(kv::ReportBackupState(c.state, true, false, c.number), c.result);
        EXPECT_TRUE(ui.shown.empty());
    }
}

// With the storage's card out, every failure to reach the storage is told as that; the others keep
// their own messages.
TEST_F(RunProcedures, CardTakenOutIsToldInsteadOfTheStoragesFailure) {
    ASSERT_TRUE(kv::DevAdminSetCardInserted("Storage Card", false));
    const std::u16string card = kv::kCardRemovedMessage;
    for (int state : {3, 4, 5, 7, 10}) {
        SCOPED_TRACE("state " + std::to_string(state));
        ui.shown.clear();
        EXPECT_EQ(kv::ReportBackupState(state, false, true, 0), 0);
        EXPECT_EQ(kv::ReportRestoreState(state), 0);
        ASSERT_EQ(ui.shown.size(), 2u);
        for (const auto& [text, style] : ui.shown) {
            EXPECT_EQ(text, card);
            EXPECT_EQ(style, kBox | kv::MSG_ICON_WARNING);
        }
        ui.shown.clear();
        EXPECT_EQ(kv::ReportBackupState(state, true, true, 0), 0); // the automatic mode stays quiet
        EXPECT_TRUE(ui.shown.empty());
    }
    ui.shown.clear();
    kv::ReportBackupState(8, false, true, 0);
    kv::ReportRestoreState(2);
    ASSERT_EQ(ui.shown.size(), 2u);
    EXPECT_EQ(ui.shown[0].first, u"Сбой при запуске. Повторите еще раз.");
    EXPECT_EQ(ui.shown[1].first, u"Различия не найдены. Восстанавливать - нечего.");
    ASSERT_TRUE(kv::DevAdminSetCardInserted("Storage Card", true));
}

TEST_F(RunProcedures, TooLittleProgramMemory) {
    ASSERT_TRUE(kv::DevAdminSetMemory(7 * 1048576, 0));
    uint64_t estimate = 0;
    EXPECT_FALSE(kv::CheckFreeMemory(&estimate));
    EXPECT_EQ(estimate, 7u * 1048576);

    WriteText(u"\\My Documents\\a.txt", "a");
    EXPECT_EQ(kv::RunBackup(1, u"", false), 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].first,
              u"Недостаточно места для начала операции. Необходимо освободить как минимум 1 Mb памяти программ.");
    EXPECT_EQ(kv::LastSessionNumber(), 0);

    ui.shown.clear();
    EXPECT_EQ(kv::RunRestoreAndReport(1), 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].first,
              u"Недостаточно места для начала операции. Необходимо освободить как минимум 8 Mb памяти программ.");

    // Three quarters of the free object store count.
    ASSERT_TRUE(kv::DevAdminSetMemory(2 * 1048576, 8 * 1048576));
    EXPECT_TRUE(kv::CheckFreeMemory(&estimate));
    EXPECT_EQ(estimate, 8u * 1048576);
}

TEST_F(RunProcedures, RestoreOutcomes) {
    WriteText(u"\\My Documents\\a.txt", "kept");
    ASSERT_EQ(kv::RunBackup(1, u"", false), 1);
    ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\a.txt"));
    ui.shown.clear();
    EXPECT_EQ(kv::RunRestoreAndReport(1), 1);
    EXPECT_TRUE(ui.shown.empty());
    EXPECT_EQ(ReadFile(u"\\My Documents\\a.txt"), Bytes("kept"));

    EXPECT_EQ(kv::RunRestoreAndReport(1), 1); // the device is as saved: nothing to do
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].first, u"Различия не найдены. Восстанавливать - нечего.");
    EXPECT_EQ(ui.shown[0].second, kBox | kv::MSG_ICON_INFORMATION);

    // A session the storage doesn't hold is named, and nothing is touched.
    ui.shown.clear();
    EXPECT_EQ(kv::RunRestoreAndReport(5), 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].first, u"Сессии 5 в хранилище нет. Ничего не изменено.");
    EXPECT_EQ(ui.shown[0].second, kBox | kv::MSG_ICON_WARNING);
    EXPECT_EQ(ReadFile(u"\\My Documents\\a.txt"), Bytes("kept"));

    // Another program holds the storage file: the restore can't start, and says so.
    const kv::DevHandle held = kv::DevCreateFile(kv::DerivedStorageNames().storageFilePath.c_str(),
                                                 kv::DEV_GENERIC_READ, kv::DEV_FILE_SHARE_READ, kv::DEV_OPEN_EXISTING, 0);
    ASSERT_NE(held, kv::DEV_INVALID_HANDLE);
    ui.shown.clear();
    EXPECT_EQ(kv::RunRestoreAndReport(1), 0);
    kv::DevCloseHandle(held);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].first, u"Сбой при поиске различий.");
    EXPECT_EQ(ui.shown[0].second, kBox | kv::MSG_ICON_ERROR);
}

TEST_F(RunProcedures, FullCardWithoutLeaveToDeleteTheOldStorage) {
    ASSERT_NO_FATAL_FAILURE(FillCardToTheBrim(2));
    ui.shown.clear();
    kv::Settings.mayDeleteOldStorage = 0;
    EXPECT_EQ(kv::RunBackup(3, u"three", false), 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_TRUE(CardFullMessage(ui.shown[0].first));
    EXPECT_TRUE(ui.shown[0].first.ends_with(kForgetHint));
    EXPECT_EQ(ui.shown[0].second, kBox | kv::MSG_ICON_ERROR);
    EXPECT_EQ(kv::LastSessionNumber(), 2);

    // Allowed, but the user says No.
    ui.shown.clear();
    kv::Settings.mayDeleteOldStorage = 1;
    ui.answers = {kv::MSG_ANSWER_NO};
    EXPECT_EQ(kv::RunBackup(3, u"three", false), 0);
    ASSERT_EQ(ui.shown.size(), 2u);
    EXPECT_EQ(ui.shown[0].first, kForgetQuestion);
    EXPECT_EQ(ui.shown[0].second, kv::MSG_YES_NO | kv::MSG_ICON_QUESTION | kv::MSG_FOREGROUND);
    EXPECT_TRUE(CardFullMessage(ui.shown[1].first));
    EXPECT_EQ(kv::LastSessionNumber(), 2);
}

// With one session there is nothing to forget. The interactive run asks and uses the loaded settings;
// the automatic one asks the registry.
TEST_F(RunProcedures, FullCardReplacesTheOldStorage) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic" : "interactive");
        ASSERT_NO_FATAL_FAILURE(FillCardToTheBrim(1));
        ui.shown.clear();
        ui.answers = {kv::MSG_ANSWER_YES};
        kv::Settings.mayDeleteOldStorage = automatic ? 0 : 1;
        ASSERT_TRUE(kv::WriteSettingDword(kv::DEV_HKEY_CURRENT_USER, kv::kSettingsKey, u"MayDeleteOldStorage",
                                          automatic ? 1 : 0));
        EXPECT_EQ(kv::RunBackup(2, u"two", automatic), 1);
        if (automatic) {
            EXPECT_TRUE(ui.shown.empty());
        } else {
            ASSERT_EQ(ui.shown.size(), 1u);
            EXPECT_EQ(ui.shown[0].first, kQuestion);
        }
        // A new storage whose first session holds the whole device. (An automatic backup leaves the
        // journal unloaded: its process ends.)
        if (automatic) {
            ASSERT_TRUE(kv::OpenJournal());
        }
        EXPECT_EQ(kv::LastSessionNumber(), 1);
        ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\new.bin"));
        ui.shown.clear();
        EXPECT_EQ(kv::RunRestoreAndReport(1), 1);
        EXPECT_TRUE(ui.shown.empty());
        EXPECT_EQ(ReadFile(u"\\My Documents\\new.bin"), std::vector<uint8_t>(150000, 0x22));
        EXPECT_FALSE(Exists(u"\\My Documents\\old.bin"));

        // Back to an empty storage on a card without a set size for the next round.
        ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\new.bin"));
        SetCardCapacity("auto");
        kv::ReleaseAll();
        ASSERT_TRUE(kv::DeleteStorage());
        ASSERT_TRUE(kv::CreateStorage(kv::DerivedStorageNames().journalPath, true));
        OpenCurrentStorage();
    }
}

// The question before a restore a person asked for: No goes on as before, Cancel stops, Yes first
// saves the device's state as a new session, which brings the device back exactly.
TEST_F(RunProcedures, OffersToSaveTheStateBeforeARestore) {
    WriteText(u"\\My Documents\\a.txt", "one");
    ASSERT_EQ(kv::RunBackup(1, u"one", false), 1);
    WriteText(u"\\My Documents\\a.txt", "changed since");
    WriteText(u"\\My Documents\\b.txt", "new");
    SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Mine", u"v", kv::DEV_REG_DWORD, Dword(7));
    const auto unsaved = kvtest::DumpDevice();

    const std::u16string question = u"Сохранить текущее состояние устройства перед восстановлением?\r\n"
                                    u"Тогда восстановление можно будет отменить.";
    const struct {
        int answer, goOn;
        uint16_t lastSession;
    } cases[] = {{kv::MSG_ANSWER_NO, 1, 1}, {kv::MSG_ANSWER_CANCEL, 0, 1}, {kv::MSG_ANSWER_YES, 1, 2}};
    for (const auto& c : cases) {
        ui.shown.clear();
        ui.answers = {c.answer};
        EXPECT_EQ(kv::OfferBackupBeforeRestore(), c.goOn) << c.answer;
        ASSERT_EQ(ui.shown.size(), 1u) << c.answer;
        EXPECT_EQ(ui.shown[0].first, question);
        EXPECT_EQ(ui.shown[0].second, kv::MSG_YES_NO_CANCEL | kv::MSG_ICON_QUESTION | kv::MSG_FOREGROUND);
        EXPECT_EQ(kv::LastSessionNumber(), c.lastSession) << c.answer;
    }

    // The new session's description: the words and the date and time.
    const kv::JournalEntry* title = nullptr;
    kv::ListCursor walk = kv::ListFirst(kv::JournalList);
    kv::JournalEntry* e = nullptr;
    while (kv::ListNext(&walk, nullptr, &e))
        if (e->kind == kv::OBJ_TITLE && e->session == 2) title = e;
    ASSERT_NE(title, nullptr);
    const auto stored = ReadFile(kv::DerivedStorageNames().storageFilePath);
    const kv::DevHandle file =
        kv::DevCreateFile(kv::DerivedStorageNames().storageFilePath.c_str(), kv::DEV_GENERIC_READ,
                          kv::DEV_FILE_SHARE_READ, kv::DEV_OPEN_EXISTING, 0);
    kv::ObjectInfo info{};
    ASSERT_TRUE(kv::GetInfoFromStorage(title->propOffset, &info, file));
    kv::DevCloseHandle(file);
    ASSERT_LE(title->dataOffset + info.dataSize, stored.size());
    std::u16string description;
    for (uint32_t at = title->dataOffset; at + 1 < title->dataOffset + info.dataSize; at += 2)
        description.push_back(static_cast<char16_t>(stored[at] | stored[at + 1] << 8));
    while (!description.empty() && description.back() == 0)
        description.pop_back();
    EXPECT_EQ(description.rfind(u"Перед восстановлением ", 0), 0u);
    EXPECT_GT(description.size(), std::u16string(u"Перед восстановлением 1.1.2000").size());

    int state = 0;
    ASSERT_EQ(kv::RunRestore(1, &state), 1);
    ASSERT_EQ(state, kv::STATE_DONE);
    EXPECT_NE(kvtest::DumpDevice(), unsaved);
    ASSERT_EQ(kv::RunRestore(2, &state), 1);
    ASSERT_EQ(state, kv::STATE_DONE);
    EXPECT_EQ(kvtest::DumpDevice(), unsaved);

    // Nothing changed since the last session: that session is the way back, and the restore goes on.
    ui.shown.clear();
    ui.answers = {kv::MSG_ANSWER_YES};
    EXPECT_EQ(kv::OfferBackupBeforeRestore(), 1);
    EXPECT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(kv::LastSessionNumber(), 2);
}

// The oldest session is forgotten, and no more: the newer ones stay and the new one is written.
TEST_F(RunProcedures, FullCardForgetsTheOldestSessionsFirst) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic" : "interactive");
        ASSERT_NO_FATAL_FAILURE(FillCardToTheBrim(3));
        kv::Settings.mayDeleteOldStorage = 1;
        ASSERT_TRUE(kv::WriteSettingDword(kv::DEV_HKEY_CURRENT_USER, kv::kSettingsKey, u"MayDeleteOldStorage", 1));
        ui.shown.clear();
        ui.answers = {kv::MSG_ANSWER_YES};
        EXPECT_EQ(kv::RunBackup(4, u"four", automatic), 1);
        if (automatic) {
            EXPECT_TRUE(ui.shown.empty());
            ASSERT_TRUE(kv::OpenJournal());
        } else {
            ASSERT_EQ(ui.shown.size(), 1u);
            EXPECT_EQ(ui.shown[0].first, kForgetQuestion);
        }
        EXPECT_EQ(kv::StorageSessionCount(), 3u);
        EXPECT_EQ(kv::LastSessionNumber(), 4);
        ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\new.bin"));
        EXPECT_EQ(kv::RunRestoreAndReport(4), 1);
        EXPECT_EQ(ReadFile(u"\\My Documents\\new.bin"), std::vector<uint8_t>(150000, 0x22));
        EXPECT_EQ(kv::RunRestoreAndReport(2), 1);
        EXPECT_FALSE(Exists(u"\\My Documents\\new.bin"));
        EXPECT_FALSE(Exists(u"\\My Documents\\s3.txt"));
        EXPECT_EQ(ReadFile(u"\\My Documents\\s2.txt"), Bytes("small"));

        for (const char16_t* name : {u"\\My Documents\\s2.txt", u"\\My Documents\\s3.txt"}) kv::DevDeleteFile(name);
        SetCardCapacity("auto");
        kv::ReleaseAll();
        ASSERT_TRUE(kv::DeleteStorage());
        ASSERT_TRUE(kv::CreateStorage(kv::DerivedStorageNames().journalPath, true));
        OpenCurrentStorage();
    }
}

// A device that a storage started anew couldn't hold either: the old storage stays, every session of
// it, and the message says how much is missing, not what the whole backup takes.
TEST_F(RunProcedures, FullCardKeepsTheStorageWhenANewOneWouldNotHoldTheBackup) {
    WriteFile(u"\\My Documents\\kept.bin", std::vector<uint8_t>(200000, 0x11));
    ASSERT_EQ(kv::RunBackup(1, u"one", false), 1);
    WriteFile(u"\\My Documents\\new.bin", std::vector<uint8_t>(150000, 0x22));
    SetCardCapacity(std::to_string(CardBytesUsed(image) + 100000));
    ASSERT_TRUE(kv::OpenJournal());
    const uint64_t storageBytes = CardBytesUsed(image);
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic" : "interactive");
        kv::Settings.mayDeleteOldStorage = 1;
        ASSERT_TRUE(kv::WriteSettingDword(kv::DEV_HKEY_CURRENT_USER, kv::kSettingsKey, u"MayDeleteOldStorage", 1));
        ui.shown.clear();
        ui.answers = {kv::MSG_ANSWER_YES};
        int state = 0;
        EXPECT_EQ(kv::RunBackup(2, u"two", automatic, &state), 0);
        EXPECT_EQ(state, kv::STATE_NO_SPACE);
        if (automatic) {
            EXPECT_TRUE(ui.shown.empty());
        } else {
            // No question: there is nothing to ask about.
            ASSERT_EQ(ui.shown.size(), 1u);
            const uint64_t missing = MissingBytes(ui.shown[0].first);
            EXPECT_GT(missing, 0u);
            EXPECT_LT(missing, 150000u);
        }
        if (!kv::JournalList) {
            ASSERT_TRUE(kv::OpenJournal());
        }
        EXPECT_EQ(kv::LastSessionNumber(), 1);
        EXPECT_EQ(CardBytesUsed(image), storageBytes);
    }
    ASSERT_TRUE(kv::DevDeleteFile(u"\\My Documents\\kept.bin"));
    EXPECT_EQ(kv::RunRestoreAndReport(1), 1);
    EXPECT_EQ(ReadFile(u"\\My Documents\\kept.bin"), std::vector<uint8_t>(200000, 0x11));
}

// The storage page's two jobs: forgetting says what it freed; the check says the storage is sound, or
// names the damaged object by session and name, and a forget then refuses to copy the damage.
TEST_F(RunProcedures, ForgetAndCheckTheStorage) {
    WriteText(u"\\My Documents\\a.txt", "one");
    ASSERT_EQ(kv::RunBackup(1, u"", false), 1);
    WriteText(u"\\My Documents\\a.txt", "two");
    ASSERT_EQ(kv::RunBackup(2, u"", false), 1);
    WriteFile(u"\\My Documents\\b.bin", std::vector<uint8_t>(5000, 0x33));
    ASSERT_EQ(kv::RunBackup(3, u"", false), 1);

    ui.shown.clear();
    EXPECT_EQ(kv::RunStorageCheck(), 1);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].first, u"Хранилище в порядке: сессий - 3, все данные совпадают с контрольными суммами.");
    EXPECT_EQ(ui.shown[0].second, kBox | kv::MSG_ICON_INFORMATION);

    ui.shown.clear();
    EXPECT_EQ(kv::RunForget(2), 1);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].first.rfind(u"Старые сессии удалены. Освобождено ", 0), 0u);
    EXPECT_EQ(kv::StorageSessionCount(), 2u);

    // One byte of b.bin's stored data changed.
    const std::u16string sav = kv::DerivedStorageNames().storageFilePath;
    std::vector<uint8_t> bytes = ReadFile(sav);
    const std::vector<uint8_t> run(64, 0x33);
    const auto at = std::search(bytes.begin(), bytes.end(), run.begin(), run.end());
    ASSERT_NE(at, bytes.end());
    *at ^= 1;
    WriteFile(sav, bytes);
    ui.shown.clear();
    EXPECT_EQ(kv::RunStorageCheck(), 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_NE(ui.shown[0].first.find(u"Повреждены: сессия 3 - \\My Documents\\b.bin."), std::u16string::npos)
        << Utf8(ui.shown[0].first);
    EXPECT_EQ(ui.shown[0].second, kBox | kv::MSG_ICON_WARNING);

    ui.shown.clear();
    EXPECT_EQ(kv::RunForget(1), 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].first, u"Сбой при удалении старых сессий. Хранилище оставлено как было.");
    EXPECT_EQ(ReadFile(sav), bytes);
    EXPECT_EQ(kv::StorageSessionCount(), 2u);
}

} // namespace
