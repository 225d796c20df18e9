// Where the storage is: a folder and a base name kept in the settings, with defaults beside the
// program, and every name derived from them (the paths that are opened, and the short names the
// scans leave out).
#pragma once
#include <string>

namespace kv {

// The device path of the running program file ("\Storage Card\Kestovar\Kestovar.exe"); the program
// entry sets it. With none, a storage folder can only come from the settings.
void SetProgramFileName(const std::u16string& devicePath);

void GetStorageBaseName(std::u16string* baseName); // always succeeds ("storage0" by default)
// The storage folder, ending in a backslash; returns its length, 0 (and empty) when none can be had.
size_t GetStorageFolder(std::u16string* folder);
// Folder + base name, no extension. 0 (and empty) when there is no folder, or when the journal's
// temporary path (the longest derived path) would not fit in 259 characters.
int GetStoragePath(std::u16string* path);

struct StorageNames {
    std::u16string journalFileName;     // 1: base + ".jrn"
    std::u16string tempJournalFileName; // 2: base + ".jrn_1"
    std::u16string storageFileName;     // 3: base + ".sav"
    std::u16string programFileName;     // 4: "Kestovar.exe"
    std::u16string journalPath;         // 5: storage path + ".jrn"
    std::u16string tempJournalPath;     // 6: storage path + ".jrn_1"
    std::u16string storageFilePath;     // 7: storage path + ".sav"
    std::u16string topFolders[3];       // 8-10: StorageTopFolder, + "1", + "2"
    std::u16string topFolderRoots[3];   // 11-13: "\" + each of 8-10
};
// The names of the last DeriveStorageNames (names 1-4 even when it failed).
const StorageNames& DerivedStorageNames();
int DeriveStorageNames(); // 0 when the storage path can't be had

// Whether the first folder of the storage folder ("\Storage Card") is gone: the memory card the
// storage lives on was taken out. False when there is no storage folder.
bool StorageCardMissing();
// Creates the missing folders of `path` below its first folder, which is never made: a missing first
// folder is a card taken out, and a storage made in its place would lie in the object store, hidden
// by the card once it is back.
void CreateStorageFolders(const std::u16string& path);

int CreateEmptyStorage(); // storage file anew, journal kept or created empty; non-zero when the journal is there
int DeleteStorage();      // non-zero only when both files were deleted

// The storage page's two boxes.
class StoragePageView {
public:
    virtual ~StoragePageView() = default;
    virtual void SetNameText(const std::u16string& text) = 0;        // box 1019
    virtual void SetDescriptionText(const std::u16string& text) = 0; // box 1026
};

// Writes the base name (the file name without its extension) and, only when that value already exists, the
// folder of `journalPath` into the settings, and shows the new base name on `page`.
void SaveStorageLocation(StoragePageView* page, const std::u16string& journalPath);
void ShowStorageName(StoragePageView* page);
void ShowStorageDescription(StoragePageView* page);

} // namespace kv
