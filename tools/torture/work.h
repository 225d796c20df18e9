// What the campaigns' victims do, and the few engine steps they share with the checkers: one copy for
// kvtorture, which runs victims in processes of its own, and for kvtorture_victim, the Win32 build's
// victim that runs them under Wine on the kernel's file path.
#pragma once

#include <kv/platform.h>

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/forget.h"
#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kvtorture {

inline void ResetEngine() {
    kv::Settings = kv::ProgramSettings{};
    kv::NotInstalled = false;
    kv::CurrentRestoreCommand = kv::kCmdRestore;
    kv::DropCurrentStorageHeader();
}

inline bool Attach(const std::string& image, std::string* error) {
    ResetEngine();
    return kv::DevAttach(image, error);
}

// Opens the storage as Kestovar does at its start; false when it can't be opened.
inline bool OpenCurrent() {
    if (!kv::DeriveStorageNames()) return false;
    int result = 0;
    return kv::OpenStorage(kv::DerivedStorageNames().storageFilePath, &result) && kv::OpenJournal();
}

inline int Backup(uint16_t session) {
    int state = 0;
    kv::BackupSession(session, u"torture", false, &state, nullptr);
    return state;
}

inline int Restore(uint16_t session) {
    int state = 0;
    kv::RestoreToSession(session, &state);
    return state;
}

inline std::u16string Num(uint32_t n) {
    const std::string s = std::to_string(n);
    return {s.begin(), s.end()};
}

inline void SetDword(const std::u16string& key, const std::u16string& name, uint32_t value) {
    kv::DevHKey h = 0;
    uint32_t disposition = 0;
    if (kv::DevRegCreateKeyEx(kv::DEV_HKEY_CURRENT_USER, key.c_str(), &h, &disposition) != 0) return;
    kv::DevRegSetValueEx(h, name.c_str(), kv::DEV_REG_DWORD, reinterpret_cast<const uint8_t*>(&value), 4);
    kv::DevRegCloseKey(h);
}

// kill-store-write's writes: registry values in kStoreSlots slots and a folder for each write.
constexpr uint32_t kStoreSlots = 16, kStoreWrites = 400;

// A victim's work on the attached device, by name; false for a name no campaign has.
inline bool VictimWork(const std::string& work) {
    if (work == "backup") {
        if (OpenCurrent()) Backup(3);
    } else if (work == "restore") {
        if (OpenCurrent()) Restore(1);
    } else if (work == "journal-save") {
        if (!OpenCurrent()) return true;
        for (int i = 0; i < 10; ++i) {
            kv::CloseJournal(&kv::JournalList, true, false);
            if (!kv::OpenJournal()) return true;
        }
    } else if (work == "store-write") {
        for (uint32_t i = 1; i <= kStoreWrites; ++i) {
            SetDword(u"Software\\Writes", u"v" + Num(i % kStoreSlots), i);
            kv::DevCreateDirectory((u"\\Writes" + Num(i)).c_str());
        }
    } else if (work == "forget") {
        int state = 0;
        if (OpenCurrent()) kv::ForgetSessions(1, &state);
    } else {
        return false;
    }
    return true;
}

} // namespace kvtorture
