// The description dialog on screen: what OK stores, the 199-character limit, and Cancel.
#include "shell/description_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include <kv/platform.h>

#include "resources/resource.h"
#include "storage/settings.h"
#include "storage/storage_location.h"

namespace {

// Drives the modal dialog from a second thread, as a user would: waits for it, reads what it shows,
// types below the device block and presses a button.
struct DialogDriver {
    // Run fills these fields on the second thread, so a test reads them only after join().
    std::wstring shownText;
    DWORD selectionStart = 0, selectionEnd = 0;
    bool focusedEdit = false;
    bool found = false;
    int typedLength = 0;

    void Run(const std::wstring& typed, int button) {
        HWND dialog = nullptr;
        for (int i = 0; i < 400 && !dialog; ++i) {
            dialog = FindWindowW(L"#32770", L"Описание файла-хранилища");
            if (dialog && !IsWindowVisible(dialog)) dialog = nullptr;
            if (!dialog) Sleep(25);
        }
        found = dialog != nullptr;
        if (!found) return;
        // The dialog puts the caret and the focus on the edit before it shows itself, but the showing
        // activates it through the display, which takes a moment; a user looks once it settles, so
        // this waits for both (the test then checks where they landed).
        HWND edit = GetDlgItem(dialog, IDC_DESCRIPTION_EDIT);
        for (int i = 0; i < 400; ++i) {
            wchar_t buffer[1000] = {};
            GetWindowTextW(edit, buffer, 1000);
            shownText = buffer;
            SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&selectionStart),
                         reinterpret_cast<LPARAM>(&selectionEnd));
            GUITHREADINFO info{sizeof info};
            focusedEdit =
                GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info) && info.hwndFocus == edit;
            if (focusedEdit && selectionStart == shownText.size() && selectionEnd == shownText.size()) break;
            // Other tests' windows on the same display can take the activation; a user would tap the
            // dialog, and it gives the focus back to the control that had it.
            if (info.hwndActive != dialog) SetForegroundWindow(dialog);
            Sleep(25);
        }
        SetWindowTextW(edit, (shownText + typed).c_str());
        typedLength = GetWindowTextLengthW(edit);
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    }
};

class DescriptionDialogTest : public ::testing::Test {
protected:
    std::filesystem::path image;
    void SetUp() override {
        std::random_device rd;
        image = std::filesystem::temp_directory_path() / ("kv-dialog-" + std::to_string(rd()));
        std::string error;
        ASSERT_TRUE(kv::DevCreateImage(image.string(), &error)) << error;
        ASSERT_TRUE(kv::WriteSettingString(u"StoragePath", u"\\Archive\\"));
        ASSERT_TRUE(kv::DevCreateDirectory(u"\\Archive"));
        ASSERT_TRUE(kv::DeriveStorageNames());
    }
    void TearDown() override {
        // The prompt was a local of the test body and is already destroyed here, so its address
        // must not stay registered.
        kv::SetDescriptionPrompt(nullptr);
        kv::DevDetach();
        // With an error code remove_all doesn't throw, so a leftover folder can't fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(image, ignored);
    }
};

TEST_F(DescriptionDialogTest, OkStoresTheDeviceBlockAndTheTypedText) {
    kv::Win32DescriptionPrompt prompt(GetModuleHandleW(nullptr), nullptr);
    kv::SetDescriptionPrompt(&prompt);
    DialogDriver driver;
    // The driver must be running first: CreateStorage doesn't return until the modal dialog on
    // this thread is answered.
    std::thread user([&] { driver.Run(L"Моё хранилище", IDOK); });
    auto header = kv::CreateStorage(kv::DerivedStorageNames().journalPath, false);
    // Joined before the assertions, because a failed ASSERT returns and destroying a joinable
    // thread ends the process.
    user.join();
    ASSERT_TRUE(driver.found);
    ASSERT_TRUE(header);

    const std::u16string block = kv::FormatDeviceBlock(*header);
    EXPECT_EQ(driver.shownText, reinterpret_cast<const wchar_t*>(block.c_str()));
    // rfind from position 0 is a prefix test; what follows the "v" is left open.
    EXPECT_EQ(driver.shownText.rfind(L"Устройство: Неизвестный, Процессор:StrongARM(2577)\r\nWindows CE v", 0), 0u);
    EXPECT_EQ(driver.selectionStart, block.size()); // the caret waits at the end of the block
    EXPECT_EQ(driver.selectionEnd, block.size());
    EXPECT_TRUE(driver.focusedEdit);

    const std::u16string expected = block + u"Моё хранилище";
    EXPECT_EQ(std::u16string(header->description), expected);
    // The length counts bytes without a terminator: the 13 typed characters add 26.
    EXPECT_EQ(header->descriptionLength, 2 * expected.size());
    auto read = kv::ReadStorageHeader(kv::DerivedStorageNames().storageFilePath);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::u16string(read->description), expected);
}

TEST_F(DescriptionDialogTest, LongTextIsCutTo199CharactersAndCancelGivesNoDescription) {
    kv::Win32DescriptionPrompt prompt(GetModuleHandleW(nullptr), nullptr);
    kv::StorageHeader header{};
    kv::FillDeviceIdentity(&header);
    std::u16string text;
    DialogDriver driver;
    std::thread user([&] { driver.Run(std::wstring(300, L'ж'), IDOK); });
    ASSERT_TRUE(prompt.AskDescription(header, &text));
    user.join();
    // The limit covers the block too: block plus 300 letters comes back as 199 characters in all.
    EXPECT_EQ(text.size(), 199u) << driver.typedLength << " " << driver.shownText.size();

    kv::SetDescriptionPrompt(&prompt);
    // The same driver runs again and overwrites its fields, so `found` below speaks of this second
    // dialog.
    std::thread canceller([&] { driver.Run(L"забыть", IDCANCEL); });
    auto created = kv::CreateStorage(kv::DerivedStorageNames().journalPath, false);
    canceller.join();
    ASSERT_TRUE(driver.found);
    // Cancel drops only the description; the storage is still created.
    ASSERT_TRUE(created);
    EXPECT_EQ(created->descriptionLength, 0u);
    const kv::DevHandle file = kv::DevCreateFile(kv::DerivedStorageNames().storageFilePath.c_str(),
                                                 kv::DEV_GENERIC_READ, kv::DEV_FILE_SHARE_READ, kv::DEV_OPEN_EXISTING, 0);
    ASSERT_NE(file, kv::DEV_INVALID_HANDLE);
    // The length field alone wouldn't show stray text written to the file, so its size is checked
    // too.
    EXPECT_EQ(kv::DevGetFileSize(file, nullptr), 236u);
    kv::DevCloseHandle(file);
}

} // namespace
