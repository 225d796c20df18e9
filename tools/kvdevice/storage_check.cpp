// A read-only look at a Kestovar storage on the device: where it is, its sessions and the check of
// every stored record (engine/storage_check.h), in the tool's words.
#include "tools/kvdevice/storage_check.h"

#include <kv/platform.h>

#include "engine/storage_check.h"
#include "formats/regfile.h"
#include "formats/stored_names.h"
#include "formats/text.h"
#include "model/journal_entry.h"
#include "model/object_list.h"
#include "model/reg_items.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"
#include "tools/kvdevice/devaccess.h"

using namespace kv;

namespace kvtool {

namespace {

std::string Narrow(std::u16string_view text) { return Utf16ToUtf8(text); }

// The length test comes first because substr would throw, or the subtraction wrap, for a text
// shorter than the tail.
bool EndsWithNoCase(const std::u16string& text, std::u16string_view tail) {
    return text.size() >= tail.size() && NameEquals(std::u16string_view(text).substr(text.size() - tail.size()), tail);
}

// Opens the storage with the core's checks (header, compatibility with this device) and lets go of
// what the open leaves behind for Kestovar's own lists.
bool CheckStorageOpens(const std::u16string& basePath, std::string* error) {
    int result = 0;
    const std::u16string journal = basePath + u".jrn";
    const bool opened = OpenStorage(journal, &result) != 0;
    // These are globals of the core, not results of this function, so they are released before the
    // outcome is looked at, on success and failure alike. The callers build their own list from
    // the journal afterwards.
    DestroyList(&FirstList);
    DestroyList(&SecondList);
    DropCurrentStorageHeader();
    if (opened) return true;
    const std::string base = Narrow(basePath);
    // Reached only when the open failed. `result` holds the core's reason, and a code without a
    // case of its own is shown as a number.
    switch (result) {
    case OPEN_NO_STORAGE:
        // The open asks for the journal unshared, so a storage Kestovar is working on can't be opened.
        if (DevGetFileAttributes(journal.c_str()) != DEV_INVALID_FILE_ATTRIBUTES)
            *error = Narrow(journal) + " is in use (is Kestovar backing up or restoring?); try again later";
        else
            *error = "no storage at " + base + " (" + Narrow(journal) + " can't be opened)";
        break;
    case OPEN_NO_HEADER: *error = "the header of " + base + ".sav can't be read"; break;
    case OPEN_INCOMPATIBLE:
        *error = base + " was made on another kind of device or by a newer Kestovar (its header doesn't match this device)";
        break;
    case OPEN_OLD_FORMAT: *error = base + " is in the old format 1.0"; break;
    case OPEN_NO_MEMORY: *error = "no memory to open " + base; break;
    default: *error = base + " can't be opened (code " + std::to_string(result) + ")"; break;
    }
    return false;
}

} // namespace

bool StorageBasePath(const std::string& arg, std::u16string* basePath, std::string* error) {
    if (!arg.empty()) {
        // Either file of the pair names the storage: "\Card\Backup.SAV" and "\Card\Backup" both
        // give "\Card\Backup". Whether the storage exists isn't checked until it is opened.
        std::u16string path = DevicePathArg(arg);
        if (EndsWithNoCase(path, u".jrn") || EndsWithNoCase(path, u".sav")) path.resize(path.size() - 4);
        *basePath = path;
        return true;
    }
    // Where Kestovar finds it: the settings, else the "Storage" folder beside the installed program.
    std::u16string folder;
    // GetStoragePath is given no program path, so the one it falls back on has to be set before
    // the call.
    SetProgramFileName(ReadSettingString(u"InstDir", &folder) ? folder + u"\\Kestovar.exe" : std::u16string());
    if (!GetStoragePath(basePath)) {
        *error = "Kestovar isn't installed on this device (no \"StoragePath\" or \"InstDir\" setting); name the storage";
        return false;
    }
    return true;
}

bool ReadSessions(const std::u16string& basePath, std::vector<SessionSummary>* sessions, uint32_t* damaged,
                  std::string* error) {
    sessions->clear();
    if (!CheckStorageOpens(basePath, error)) return false;
    std::u16string why;
    if (ReadSessionSummaries(basePath + u".jrn", basePath + u".sav", sessions, damaged, &why)) return true;
    *error = Narrow(why);
    return false;
}

bool VerifyStorage(const std::u16string& basePath, VerifyResult* result, std::string* error, bool readData,
                   const std::function<void(uint64_t bytesRead)>& progress) {
    *result = VerifyResult{};
    if (!CheckStorageOpens(basePath, error)) return false;
    StorageCheck check;
    std::u16string why;
    if (!CheckStorageFiles(basePath + u".jrn", basePath + u".sav", &check, &why, readData, progress)) {
        *error = Narrow(why);
        return false;
    }
    result->entries = check.entries;
    result->sessions = check.sessions;
    result->dataBytes = check.dataBytes;
    for (const StoredDamage& s : check.damages) {
        Damage d;
        d.session = s.session;
        d.kind = s.kind;
        d.folder = s.folder;
        if (s.named) d.name = DisplayName(s.kind, s.root, s.name);
        d.dwOID = s.dwOID;
        d.KestOID = s.KestOID;
        d.what = Narrow(s.what);
        result->damages.push_back(std::move(d));
    }
    for (const std::u16string& problem : check.problems) result->problems.push_back(Narrow(problem));
    return true;
}

} // namespace kvtool
