// A process saving a large journal is killed at random moments inside its saves; the journal under
// its name must load complete every time, either the one before the interrupted save or the new one.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <kv/platform.h>

#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_location.h"

namespace {

constexpr uint32_t kEntries = 60000;

std::wstring SaverPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(self).parent_path() / L"journal_saver.exe").wstring();
}

// The saver, with its standard output on a pipe.
struct Saver {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;

    bool Start(const std::filesystem::path& image) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&output, &write, &inherit, 0)) return false;
        SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
        std::wstring command =
            L"\"" + SaverPath() + L"\" \"" + image.wstring() + L"\" " + std::to_wstring(kEntries);
        STARTUPINFOW startup{sizeof startup};
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        const bool started =
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
        CloseHandle(write);
        return started;
    }
    // The next line it printed; empty when it ended.
    std::string ReadLine() {
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(output, &c, 1, &got, nullptr) && got == 1) {
            if (c == '\n') return line;
            if (c == '\r') continue; // text-mode line ends
            line += c;
        }
        return line;
    }
    void Kill() {
        TerminateProcess(process.hProcess, 9);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        CloseHandle(output);
    }
};

kv::JournalEntry Entry(uint32_t oid, uint32_t generation) {
    kv::JournalEntry e{};
    e.dwOID = oid;
    e.session = 1;
    e.kind = kv::OBJ_FILE;
    e.flags = kv::JF_ADD;
    e.propOffset = 232;
    e.dataOffset = generation;
    return e;
}

TEST(JournalCrash, KilledSaveLeavesACompleteJournal) {
    std::random_device rd;
    const std::filesystem::path image = std::filesystem::temp_directory_path() / ("kv-crash-" + std::to_string(rd()));
    std::string error;
    ASSERT_TRUE(kv::DevCreateImage(image.string(), &error)) << error;
    ASSERT_TRUE(kv::WriteSettingString(u"StoragePath", u"\\Archive\\"));
    ASSERT_TRUE(kv::DevCreateDirectory(u"\\Archive"));
    ASSERT_TRUE(kv::DeriveStorageNames());

    // Generation 0, saved here: a journal exists before the first kill.
    kv::JournalList = kv::CreateList();
    for (uint32_t i = 0; i < kEntries; ++i) kv::AddEntry(kv::JournalList, Entry(i, 0));
    kv::CloseJournal(&kv::JournalList, true, false);

    std::mt19937 rng(rd());
    std::set<uint32_t> generationsSeen;
    for (int round = 0; round < 12; ++round) {
        Saver saver;
        ASSERT_TRUE(saver.Start(image)) << GetLastError();
        // Time one whole save, then kill the next one at a random moment within that time.
        ASSERT_EQ(saver.ReadLine(), "start");
        const ULONGLONG begin = GetTickCount64();
        ASSERT_EQ(saver.ReadLine(), "done");
        const ULONGLONG duration = GetTickCount64() - begin + 1;
        ASSERT_EQ(saver.ReadLine(), "start");
        Sleep(static_cast<DWORD>(rng() % duration));
        saver.Kill();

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
    // Each saver finished its first save, so the old journal was seen replaced at least once.
    EXPECT_TRUE(generationsSeen.count(1) || generationsSeen.count(2));
    kv::DevDetach();
    std::error_code ignored;
    std::filesystem::remove_all(image, ignored);
}

} // namespace
