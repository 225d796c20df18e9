// The storage file (".sav"): a 232-byte header, the storage's description, then the object records
// appended by every backup session. This module owns the current header of the open storage.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kv {

inline constexpr size_t kStorageHeaderSize = 232;     // fixed part on disk
inline constexpr size_t kDeviceNameUnits = 100;       // terminator included
inline constexpr size_t kMaxDescriptionChars = 199;   // kept in memory, terminator not counted
inline constexpr uint32_t kFormatMajor = 1;
inline constexpr uint32_t kFormatMinor = 4;

// Result codes of OpenStorage.
enum : int {
    OPEN_NO_HEADER = 1,    // the storage file or its header can't be read
    OPEN_INCOMPATIBLE = 3, // another kind of device, or a newer format
    OPEN_NO_STORAGE = 4,   // nothing at the path
    OPEN_NO_MEMORY = 5,    // the working lists can't be created
    OPEN_OLD_FORMAT = 6,   // format 1.0
};

struct StorageHeader {
    char16_t deviceName[kDeviceNameUnits];
    uint32_t processorType;
    uint32_t osMajor;
    uint32_t osMinor;
    uint32_t formatMajor;
    uint32_t formatMinor;
    uint64_t createdTime;       // FILETIME, UTC
    uint32_t descriptionLength; // bytes on disk, no terminator; 0 = none
    char16_t description[kMaxDescriptionChars + 1];
};

void EncodeStorageHeader(const StorageHeader& header, uint8_t* out232);
// Reads the fixed part; the description is left empty.
void DecodeStorageHeader(const uint8_t* in232, StorageHeader* header);

const char16_t* ProcessorName(uint32_t processorType);

// This device's identity: name (HKLM\Ident "OrigName", else "Неизвестный"), processor, OS version,
// format 1.4, no description.
void FillDeviceIdentity(StorageHeader* header);

// The header of an existing storage file, or null. A description longer than 199 characters is cut.
std::unique_ptr<StorageHeader> ReadStorageHeader(const std::u16string& storageFilePath);

// The ".sav" path for the ".jrn" or ".sav" path of a storage.
std::u16string StorageFilePathFor(const std::u16string& path);

// Asks the user for the description of a new storage (the description dialog).
class DescriptionPrompt {
public:
    virtual ~DescriptionPrompt() = default;
    // True with the text when confirmed; false when cancelled.
    virtual bool AskDescription(const StorageHeader& header, std::u16string* text) = 0;
};
DescriptionPrompt* SetDescriptionPrompt(DescriptionPrompt* prompt); // returns the previous one
// The block the description dialog starts with: device, processor, OS version and creation time.
std::u16string FormatDeviceBlock(const StorageHeader& header);

// Creates (or truncates) the storage file for `path` and writes its header; unless `withoutDialog`
// (or when no prompt is installed) the description is asked first. Null when the file can't be made.
std::unique_ptr<StorageHeader> CreateStorage(const std::u16string& path, bool withoutDialog);

// Opens the storage whose ".jrn" or ".sav" path is given. On success the header read becomes the
// current one and FirstList and SecondList exist, empty; on failure `*result` holds a code above
// and there is no current header.
int OpenStorage(const std::u16string& path, int* result);

// A storage rewritten beside itself (old sessions forgotten) is the pair base + ".sav_2" and
// base + ".jrn_2"; while it takes the old one's place the old storage file waits at base + ".sav_0".
struct RewriteNames {
    std::u16string newStorageFile, newJournal, oldStorageFile;
};
RewriteNames RewriteNamesFor(const std::u16string& basePath);
// Puts the complete, checked rewritten pair in the place of the storage at `basePath`: the old storage
// file is set aside (from then on the switch goes forward), the new one takes its name, the new
// journal replaces the old one in one step, and the old storage file goes. A kill between any two
// steps leaves files FinishStorageSwitch settles on one whole storage. False when the switch didn't
// happen; the old storage is then in place.
bool SwitchToRewrittenStorage(const std::u16string& basePath);
// Settles a switch a kill or a pulled card cut short: forward when the old storage file was set aside,
// else back to the old storage, without the half-written rewrite. OpenStorage calls it first.
void FinishStorageSwitch(const std::u16string& basePath);

const StorageHeader* CurrentStorageHeader();
void SetCurrentStorageHeader(std::unique_ptr<StorageHeader> header);
void DropCurrentStorageHeader();

// The registry scan's item table is emptied whenever a storage is opened; the scan registers here.
void SetRegItemsClearer(void (*clear)());

} // namespace kv
