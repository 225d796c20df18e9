// The storage's location: folder and base name from the settings or beside the program, and every
// name derived from them.
#include "storage/storage_location.h"

#include <kv/platform.h>

#include "storage/settings.h"
#include "storage/storage_file.h"

namespace kv {

namespace {

// Works out where the storage's files lie and what they are called. A folder and a base name come
// from the settings or the defaults, GetStoragePath joins them, and DeriveStorageNames builds the
// table g_names from the result. That table is a snapshot: after a change of the settings or the
// program's path it stays old until DeriveStorageNames runs again, whereas CreateEmptyStorage and
// DeleteStorage work out the path afresh. SetProgramFileName has to come first when the settings
// hold no folder.
std::u16string g_programFileName;
StorageNames g_names;

constexpr char16_t kTempSuffix[] = u"_1";
constexpr size_t kLongestSuffix = 6; // ".jrn_1"

} // namespace

void SetProgramFileName(const std::u16string& devicePath) {
    g_programFileName = devicePath;
}

void GetStorageBaseName(std::u16string* baseName) {
    if (!ReadSettingString(u"StorageFile", baseName)) *baseName = u"storage0";
}

size_t GetStorageFolder(std::u16string* folder) {
    // A stored folder is used as it stands and the base name is joined straight to it, so it has
    // to be stored with its final backslash, as SaveStorageLocation does.
    if (ReadSettingString(u"StoragePath", folder)) return folder->size();
    // "\Storage Card\Kestovar\Kestovar.exe" leads to "\Storage Card\Kestovar\Storage\".
    const size_t slash = g_programFileName.rfind(u'\\');
    if (g_programFileName.empty() || slash == std::u16string::npos) {
        folder->clear();
        return 0;
    }
    *folder = g_programFileName.substr(0, slash) + u"\\Storage\\";
    return folder->size();
}

int GetStoragePath(std::u16string* path) {
    if (GetStorageFolder(path) == 0) return 0;
    std::u16string base;
    GetStorageBaseName(&base);
    *path += base;
    // A path of 253 characters still passes, as 253 + 6 = 259; one of 254 is refused.
    if (path->size() + kLongestSuffix > DEV_MAX_PATH - 1) {
        path->clear();
        return 0;
    }
    return 1;
}

const StorageNames& DerivedStorageNames() {
    return g_names;
}

int DeriveStorageNames() {
    g_names.programFileName = u"Kestovar.exe";
    std::u16string base;
    GetStorageBaseName(&base);
    g_names.journalFileName = base + u".jrn";
    g_names.storageFileName = base + u".sav";
    g_names.tempJournalFileName = g_names.journalFileName + kTempSuffix;

    std::u16string path;
    if (!GetStoragePath(&path)) {
        // No stale paths of an earlier location stay usable.
        const StorageNames shortNames{g_names.journalFileName, g_names.tempJournalFileName, g_names.storageFileName,
                                      g_names.programFileName};
        // Replaces the whole table, which empties the paths and the top folders. The list above
        // goes by position, so it depends on the order of the fields in StorageNames.
        g_names = shortNames;
        return 0;
    }
    g_names.journalPath = path + u".jrn";
    g_names.storageFilePath = path + u".sav";
    g_names.tempJournalPath = g_names.journalPath + kTempSuffix;

    // The first folder of the storage folder is the memory card's; a card inserted as a second or
    // third card gets a digit appended, so the scans leave out all three spellings.
    std::u16string top;
    GetStorageFolder(&top);
    // "\Storage Card2\Kestovar\Storage\" is cut to "\Storage Card2" here. Without its backslash
    // and digit that becomes "Storage Card", and the three names are "Storage Card", "Storage
    // Card1" and "Storage Card2".
    const size_t slash = top.find(u'\\', 2);
    if (slash != std::u16string::npos) top.resize(slash);
    top = top.size() > 1 ? top.substr(1) : std::u16string();
    if (!top.empty() && top.back() >= u'0' && top.back() <= u'9') top.pop_back();
    g_names.topFolders[0] = top;
    g_names.topFolders[1] = top + u"1";
    g_names.topFolders[2] = top + u"2";
    for (int i = 0; i < 3; ++i) g_names.topFolderRoots[i] = u"\\" + g_names.topFolders[i];
    return 1;
}

namespace {

// The first folder of a path ("\Storage Card" of "\Storage Card\Kestovar\Storage\"); empty when the
// path has none.
std::u16string FirstFolder(const std::u16string& path) {
    const size_t slash = path.find(u'\\', 1);
    return path.size() > 1 && path[0] == u'\\' && slash != std::u16string::npos ? path.substr(0, slash) : u"";
}

} // namespace

bool StorageCardMissing() {
    std::u16string folder;
    if (GetStorageFolder(&folder) == 0) return false;
    const std::u16string first = FirstFolder(folder);
    return !first.empty() && DevGetFileAttributes(first.c_str()) == DEV_INVALID_FILE_ATTRIBUTES;
}

void CreateStorageFolders(const std::u16string& path) {
    const std::u16string first = FirstFolder(path);
    if (first.empty() || DevGetFileAttributes(first.c_str()) == DEV_INVALID_FILE_ATTRIBUTES) return;
    for (size_t slash = path.find(u'\\', first.size() + 1); slash != std::u16string::npos;
         slash = path.find(u'\\', slash + 1))
        DevCreateDirectory(path.substr(0, slash).c_str());
}

int CreateEmptyStorage() {
    std::u16string path;
    if (!GetStoragePath(&path)) return 0;
    // The default folder beside the program doesn't exist until the first storage is made in it.
    CreateStorageFolders(path);
    const std::u16string journal = path + u".jrn";
    CreateStorage(journal, /*withoutDialog=*/true);
    const DevHandle file = DevCreateFile(journal.c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ,
                                         DEV_OPEN_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL);
    if (file == DEV_INVALID_HANDLE) return 0;
    DevCloseHandle(file);
    return 1;
}

int DeleteStorage() {
    std::u16string path;
    if (!GetStoragePath(&path)) return 0;
    // The storage file first: when another program holds it open, the journal stays and the storage
    // is whole, where the journal gone first would leave every session lost and nothing deleted.
    if (!DevDeleteFile((path + u".sav").c_str())) return 0;
    return DevDeleteFile((path + u".jrn").c_str()) ? 1 : 0;
}

void SaveStorageLocation(StoragePageView* page, const std::u16string& journalPath) {
    const size_t slash = journalPath.rfind(u'\\');
    if (slash == std::u16string::npos) return;
    std::u16string base = journalPath.substr(slash + 1);
    // Only the journal's extension goes: a name with a full stop of its own ("my.store") is kept whole,
    // as the storage file beside the journal is named from it.
    if (const size_t dot = base.rfind(u'.'); dot != std::u16string::npos) base.resize(dot);
    WriteSettingString(u"StorageFile", base);
    if (page) page->SetNameText(base);

    std::u16string folder = journalPath.substr(0, slash);
    if (folder.empty() || folder.back() != u'\\') folder += u'\\';
    if (SettingExists(u"StoragePath")) WriteSettingString(u"StoragePath", folder);
}

void ShowStorageName(StoragePageView* page) {
    std::u16string base;
    GetStorageBaseName(&base);
    if (page) page->SetNameText(base);
}

// The text comes from the open storage's header, so without a current header the box gets a single
// blank, just as it does for a storage without description.
void ShowStorageDescription(StoragePageView* page) {
    if (!page) return;
    const StorageHeader* header = CurrentStorageHeader();
    if (header && header->descriptionLength != 0)
        page->SetDescriptionText(header->description);
    else
        page->SetDescriptionText(u" ");
}

} // namespace kv
