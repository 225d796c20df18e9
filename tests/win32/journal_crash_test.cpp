// A process saving a large journal is killed at random moments; the journal under its name must load
// complete every time, either the one before the interrupted save or the one it was writing.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include <kv/platform.h>

#include "journal.h"
#include "settings.h"
#include "storage_location.h"

namespace {

constexpr uint32_t kEntries = 60000;

std::wstring SaverPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(self).parent_path() / L"journal_saver.exe").wstring();
}

TEST(JournalCrash, KilledSaveLeavesACompleteJournal) {
    std::random_device rd;
    const std::filesystem::path image =
        std::filesystem::temp_directory_path() / ("kv-crash-" + std::to_string(rd()));
    std::string error;
    ASSERT_TRUE(kv::DevCreateImage(image.string(), &error)) << error;
    ASSERT_TRUE(kv::WriteSettingString(u"StoragePath", u"\\Archive\\"));
    ASSERT_TRUE(kv::DevCreateDirectory(u"\\Archive"));
    ASSERT_TRUE(kv::DeriveStorageNames());

    // Generation 0, saved here: a journal exists before the first kill.
    kv::JournalList = kv::CreateList();
    for (uint32_t i = 0; i < kEntries; ++i) {
        kv::JournalEntry e{};
        e.dwOID = i;
        e.session = 1;
        e.kind = kv::OBJ_FILE;
        kv::AddEntry(kv::JournalList, e);
    }
    kv::CloseJournal(&kv::JournalList, true, false);

    std::mt19937 rng(rd());
    std::set<uint32_t> generationsSeen;
    for (int round = 0; round < 12; ++round) {
        std::wstring command = L"\"" + SaverPath() + L"\" \"" + image.wstring() + L"\" " + std::to_wstring(kEntries);
        STARTUPINFOW startup{sizeof startup};
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &process))
            << GetLastError();
        const DWORD lifetime = 100 + rng() % 900;
        const bool ended = WaitForSingleObject(process.hProcess, lifetime) == WAIT_OBJECT_0;
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        ASSERT_FALSE(ended) << "the saver ended by itself with " << code;
        TerminateProcess(process.hProcess, 9);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);

        kv::ObjectList* list = kv::CreateList();
        ASSERT_NE(kv::DevGetFileAttributes(kv::DerivedStorageNames().journalPath.c_str()),
                  kv::DEV_INVALID_FILE_ATTRIBUTES)
            << "round " << round << ": the journal vanished";
        ASSERT_TRUE(kv::LoadJournal(list)) << "round " << round;
        ASSERT_EQ(kv::CountList(list), kEntries) << "round " << round;
        std::set<uint32_t> generations, oids;
        kv::ListCursor cursor = kv::ListFirst(list);
        kv::JournalEntry* entry = nullptr;
        while (kv::ListNext(&cursor, nullptr, &entry)) {
            generations.insert(entry->dataOffset);
            oids.insert(entry->dwOID);
        }
        kv::DestroyList(&list);
        ASSERT_EQ(generations.size(), 1u) << "round " << round << ": entries of two saves mixed";
        ASSERT_EQ(oids.size(), kEntries);
        generationsSeen.insert(*generations.begin());
    }
    // The saver got through whole saves, so the kills also met saves in progress.
    EXPECT_GT(generationsSeen.size(), 1u);
    kv::DevDetach();
    std::error_code ignored;
    std::filesystem::remove_all(image, ignored);
}

} // namespace
