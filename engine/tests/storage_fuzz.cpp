// libFuzzer target for the storage reading paths: the input is a journal and a storage file (the
// first two bytes give the journal's length); the storage is read back through the session
// differences, their enumeration and a special restore onto a small device.
#include <kv/platform.h>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "scan/difference.h"
#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace {

bool WriteDeviceFile(const std::u16string& path, const uint8_t* bytes, size_t size) {
    const kv::DevHandle f = kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_WRITE, 0, kv::DEV_CREATE_ALWAYS, 0);
    if (f == kv::DEV_INVALID_HANDLE) return false;
    uint32_t written = 0;
    const bool ok = size == 0 || kv::DevWriteFile(f, bytes, static_cast<uint32_t>(size), &written);
    kv::DevCloseHandle(f);
    return ok;
}

std::filesystem::path& Image() {
    static std::filesystem::path image;
    return image;
}

// libFuzzer ends with exit(): the device goes with the run, not into the temporary folder for good.
void RemoveDevice() {
    kv::DevDetach();
    std::error_code ignored;
    std::filesystem::remove_all(Image(), ignored);
}

bool SetUpDevice() {
    const auto image = std::filesystem::temp_directory_path() / ("kv-engine-fuzz-" + std::to_string(getpid()));
    std::error_code ignored;
    std::filesystem::remove_all(image, ignored);
    Image() = image;
    std::string error;
    const bool created = kv::DevCreateImage(image.string(), &error);
    // Registered once the platform's own statics exist, so it runs before they are destroyed.
    std::atexit(RemoveDevice);
    if (!created) return false;
    kv::WriteSettingString(u"StoragePath", u"\\Storage Card\\S\\");
    kv::DevCreateDirectory(u"\\Storage Card\\S");
    if (!kv::DeriveStorageNames()) return false;
    kv::CreateStorage(kv::DerivedStorageNames().journalPath, true);
    int result = 0;
    return kv::OpenStorage(kv::DerivedStorageNames().storageFilePath, &result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = SetUpDevice();
    if (!ready || size < 2) return 0;
    size_t journalSize = (data[0] | data[1] << 8) * 32u;
    data += 2;
    size -= 2;
    if (journalSize > size) journalSize = size - size % 32;
    WriteDeviceFile(kv::DerivedStorageNames().journalPath, data, journalSize);
    // The storage file starts with its 232-byte header, which the engine never reads.
    std::vector<uint8_t> storage(232, 0);
    storage.insert(storage.end(), data + journalSize, data + size);
    WriteDeviceFile(kv::DerivedStorageNames().storageFilePath, storage.data(), storage.size());

    if (!kv::OpenJournal()) return 0;
    const uint16_t last = kv::MaxSession(kv::JournalList);
    if (kv::FindDifferenceEx(last > 1 ? static_cast<uint16_t>(last - 1) : 0, last)) {
        intptr_t cursor = kv::kEnumStart;
        uintptr_t file = 0;
        for (int guard = 0; guard < 100000; ++guard) {
            uint8_t* buffer = nullptr;
            char16_t name[260];
            uint32_t value = 0;
            if (kv::EnumDifferences(nullptr, nullptr, name, 260, &value, &buffer, &cursor, &file) == kv::ENUM_END)
                break;
            if (buffer) kv::DevHeapFree(kv::EngineHeap(), 0, buffer);
        }
        kv::Settings.advancedDBRestoring = 1;
        int state = 0;
        kv::SpecialRestore((size & 1) != 0, &state);
        // Damage is a state of its own: a damaged input must end in it or in one of the others.
        if ((state < 1 || state > 7) && state != kv::STATE_DAMAGED) std::abort();
    }
    kv::FreeScanLists();
    kv::CloseJournal(&kv::JournalList, false, false);
    return 0;
}
