// Writes seed inputs for engine_storage_fuzz: the journal and storage file of real backups (two
// sessions of a small device, and one session), in the fuzz target's input form.
#include <kv/platform.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace {

// Builds a small device, backs it up twice and writes the storage after each backup as one seed
// for the fuzz target. For each session main calls Change to alter files, a registry value and a
// database, then BackupSession, then SaveSeed, which reads the journal and the storage file
// through ReadDeviceFile and joins them. Both sessions go into the same storage, so the first seed
// holds one session and the second holds two. The storage must be created and opened before the
// first change is backed up.
std::vector<uint8_t> ReadDeviceFile(const std::u16string& path) {
    std::vector<uint8_t> bytes;
    // Sharing for writing is allowed because main doesn't close the storage or the journal before
    // they are read here.
    const kv::DevHandle f = kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_READ,
                                              kv::DEV_FILE_SHARE_READ | kv::DEV_FILE_SHARE_WRITE, kv::DEV_OPEN_EXISTING, 0);
    if (f == kv::DEV_INVALID_HANDLE) return bytes;
    uint8_t buffer[4096];
    uint32_t n = 0;
    while (kv::DevReadFile(f, buffer, sizeof buffer, &n) && n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    kv::DevCloseHandle(f);
    return bytes;
}

void WriteDeviceFile(const std::u16string& path, const std::string& text) {
    const kv::DevHandle f = kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_WRITE, 0, kv::DEV_CREATE_ALWAYS, 0);
    uint32_t written = 0;
    kv::DevWriteFile(f, text.data(), static_cast<uint32_t>(text.size()), &written);
    kv::DevCloseHandle(f);
}

// Session 1 writes 50 letters b and session 2 writes 100 letters c. So file.txt changes in both
// content and size, one.txt stays as it was and two.txt is new, which gives the second backup
// several kinds of difference.
void Change(int session) {
    const std::string tag(static_cast<size_t>(session * 50), static_cast<char>('a' + session));
    kv::DevCreateDirectory(u"\\Data");
    WriteDeviceFile(u"\\Data\\file.txt", tag);
    WriteDeviceFile(session == 1 ? u"\\Data\\one.txt" : u"\\Data\\two.txt", tag);
    kv::DevHKey key = 0;
    uint32_t disposition = 0;
    kv::DevRegCreateKeyEx(kv::DEV_HKEY_CURRENT_USER, u"Software\\Seed", &key, &disposition);
    const uint32_t v = static_cast<uint32_t>(session);
    kv::DevRegSetValueEx(key, u"v", kv::DEV_REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4);
    kv::DevRegCloseKey(key);
    uint32_t oid = 0;
    kv::DevHandle db = kv::DevOpenDatabase(&oid, u"Seeds", 0, 0);
    // Only the first session has to create the database; the second opens it and adds another
    // record.
    if (db == kv::DEV_INVALID_HANDLE) {
        kv::DevCreateDatabase(u"Seeds", 5, 0, nullptr);
        db = kv::DevOpenDatabase(&oid, u"Seeds", 0, 0);
    }
    std::u16string text = session == 1 ? u"first" : u"second";
    uint8_t blob[3] = {1, 2, static_cast<uint8_t>(session)};
    kv::DevPropVal props[3]{};
    props[0].propid = (1u << 16) | kv::DEV_CEVT_LPWSTR;
    props[0].val.lpwstr = text.data();
    props[1].propid = (2u << 16) | kv::DEV_CEVT_BLOB;
    props[1].val.blob = {3, blob};
    props[2].propid = (3u << 16) | kv::DEV_CEVT_I2;
    props[2].val.iVal = static_cast<int16_t>(-session);
    kv::DevWriteRecordProps(db, 0, 3, props);
    kv::DevCloseHandle(db);
}

void SaveSeed(const std::string& path) {
    const auto jrn = ReadDeviceFile(kv::DerivedStorageNames().journalPath);
    const auto sav = ReadDeviceFile(kv::DerivedStorageNames().storageFilePath);
    std::string seed;
    // The count is in journal entries of 32 bytes, low byte first, as the fuzz target reads it.
    // For 300 entries the bytes are 0x2C and 0x01, and the target takes 300 * 32 = 9600 bytes as
    // the journal.
    const size_t entries = jrn.size() / 32;
    seed += static_cast<char>(entries & 0xFF);
    seed += static_cast<char>(entries >> 8);
    seed.append(jrn.begin(), jrn.end());
    // The 232-byte header is left out because the fuzz target puts zeros in its place; with it the
    // data would be shifted by 232 bytes.
    if (sav.size() > 232) seed.append(sav.begin() + 232, sav.end());
    std::ofstream(path, std::ios::binary) << seed;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: storage_fuzz_seeds CORPUS_DIR\n");
        return 2;
    }
    const auto image = std::filesystem::temp_directory_path() / "kv-engine-fuzz-seeds";
    std::error_code ignored;
    // The folder name is fixed, so an image left by an earlier run has to go first.
    std::filesystem::remove_all(image, ignored);
    std::string error;
    if (!kv::DevCreateImage(image.string(), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    kv::WriteSettingString(u"StoragePath", u"\\Storage Card\\S\\");
    kv::DevCreateDirectory(u"\\Storage Card\\S");
    kv::DeriveStorageNames();
    kv::CreateStorage(kv::DerivedStorageNames().journalPath, true);
    int result = 0;
    if (!kv::OpenStorage(kv::DerivedStorageNames().storageFilePath, &result) || !kv::OpenJournal()) return 1;
    const std::string dir = argv[1];
    for (int session = 1; session <= 2; ++session) {
        Change(session);
        int state = 0;
        kv::BackupSession(static_cast<uint16_t>(session), u"seed", false, &state);
        // A seed is written only from a finished backup.
        if (state != kv::STATE_DONE) return 1;
        SaveSeed(dir + "/session" + std::to_string(session));
    }
    kv::DevDetach();
    std::filesystem::remove_all(image, ignored);
    return 0;
}
