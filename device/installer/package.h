// The device's package installer, portable half: the package description that a package (a cabinet
// archive) carries, what an installation did (so that it can be taken back, at once or on removal),
// and the device's list of installed programs.
//
// The description is a UTF-8 text named kPackageDescriptionName inside the cabinet:
//
//   [Package]
//   Provider = Norvane
//   Name = Kestovar
//   InstallDir = Kestovar                 folder under the chosen volume ("Program Files\X" works too)
//   SetupDll = KVSetupDll.dll             optional: the hook library, loaded but not installed
//   [Files]
//   "Kestovar.exe" "%InstallDir%"         cabinet file name, destination folder
//   "norvane_kestovar_agent.exe" "%Windows%"
//   [Folders]
//   "%InstallDir%\Storage"               an empty folder the program wants (removed only when empty)
//   [Shortcuts]
//   "Kestovar.lnk" "%Windows%\Start Menu\Programs" "%InstallDir%\Kestovar.exe"
//   [Registry]
//   HKCU "Software\Norvane2\Kestovar" "StorageFile" sz "storage0" keep
//   HKCU "Software\Norvane2\Kestovar" "onTime" dword 0 keep
//
// Registry lines: root (HKCR HKCU HKLM HKU), key path, value name ("" the default value), type (sz,
// dword, binary as hex digits), data, and "keep" to leave a value that exists alone. "%InstallDir%"
// in a destination or in sz data is the folder the program goes into. Tokens are bare words or
// double-quoted (no quote inside); ';' starts a comment line.
#pragma once

#include <kv/platform.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr char kPackageDescriptionName[] = "_package.ini";
inline constexpr size_t kPackageDescriptionMaxBytes = 64 * 1024;

struct PackageFile {
    std::string cabName;             // as in the cabinet (UTF-8)
    std::u16string destination;      // "%InstallDir%" or "%Windows%", optionally followed by "\sub"
};

struct PackageRegValue {
    DevHKey root = 0;
    std::u16string keyPath;
    std::u16string name;
    uint32_t type = 0;    // DEV_REG_SZ, DEV_REG_DWORD or DEV_REG_BINARY
    std::u16string text;  // sz data before %InstallDir% is put in
    std::vector<uint8_t> bytes; // dword and binary data
    bool keep = false;
};

struct Package {
    std::u16string provider, name, installDir;
    std::string setupDll; // empty: no hooks
    std::vector<PackageFile> files;
    std::vector<std::u16string> folders; // destinations, as for files
    struct Shortcut {
        std::u16string name, folder, target; // folder as a destination; target may hold %InstallDir%
    };
    std::vector<Shortcut> shortcuts;
    std::vector<PackageRegValue> registry;

    std::u16string AppName() const { return provider + u" " + name; } // the key under Software\Apps
};

// Parses a description; on failure `error` says which line and why.
bool ParsePackageDescription(std::string_view text, Package* package, std::string* error);

// Checks the description against the cabinet's file names: each file it names is there (names
// compare without regard to case) and every file of the cabinet is named.
bool CheckPackageContents(const Package& package, const std::vector<std::string>& cabNames, std::string* error);

// The device folder of a destination, for a program going into `installDir`.
std::u16string ResolveDestination(std::u16string_view destination, std::u16string_view installDir);

// The install folder on a volume: "" is main memory, otherwise a card's folder name.
std::u16string InstallDirOnVolume(const Package& package, std::u16string_view volume);

// ---------------------------------------------------------------------------------------------
// Installing and taking back.

struct InstallCounts {
    uint16_t directories = 0, files = 0, registryKeys = 0, registryValues = 0, shortcuts = 0;
};

// What an installation changed, in order, with what it replaced: enough to take it back exactly, and
// the record that a later removal works from.
struct InstallLog {
    struct Step {
        enum Kind { Directory, File, Key, Value } kind;
        std::u16string path;             // directory, file or key path
        DevHKey root = 0;                // Key, Value
        std::u16string name;             // Value
        bool existed = false;            // File, Value: it was there before and has been replaced
        std::u16string backup;           // File: where the replaced file waits until the end
        uint32_t oldType = 0;            // Value: what was there before
        std::vector<uint8_t> oldBytes;
    };
    std::vector<Step> steps;
};

// Puts the package's files and registry section on the device for a program in `installDir`.
// `contents` holds every cabinet file by its name. Every failure is counted, none stops the rest.
InstallCounts InstallPackageContents(const Package& package, const std::map<std::string, std::string>& contents,
                                     std::u16string_view installDir, InstallLog* log);
// Takes back what the log says, newest first: values and files get their old data again, what was
// created goes (a folder only when empty).
void TakeBack(const InstallLog& log);
// Once the installation stands: deletes the replaced files kept aside.
void DiscardBackups(const InstallLog& log);

// ---------------------------------------------------------------------------------------------
// The list of installed programs: HKLM\Software\Apps\<Provider Name> with "Instl" 1, "InstlDir" and
// "CabFile", and the removal record "\Windows\<Provider Name>.unload" with the hook library beside it
// ("\Windows\<Provider Name>.dll").

struct InstalledProgram {
    std::u16string appName, installDir, cabFile;
    bool removable = false; // a removal record exists
};

std::vector<InstalledProgram> ListInstalledPrograms();
bool FindInstalledProgram(std::u16string_view appName, InstalledProgram* program);
std::u16string UnloadFilePath(std::u16string_view appName);
std::u16string StoredSetupDllPath(std::u16string_view appName);

// After a finished installation: the list entry, the removal record (merged with an earlier one of
// the same program, so a reinstall keeps what the first installation created) and the hook library.
bool RecordInstallation(const Package& package, std::u16string_view installDir, std::u16string_view cabFile,
                        const InstallLog& log, const std::string* setupDllBytes, std::string* error);

// Removes what the removal record names: files, values, keys (only when nothing but what the
// program made is left below them), empty folders; then the record, the list entry and the stored
// hook library. Returns false with `error` when there is no record, or when some of its files can't
// be deleted: then the program stays listed, so that removing it again finishes the job.
bool RemoveInstalledProgram(std::u16string_view appName, std::string* error);

// The device's file as bytes; false when it can't be read. Files above `maxBytes` are refused.
bool ReadDeviceFileBytes(const std::u16string& path, size_t maxBytes, std::string* bytes);
bool WriteDeviceFileBytes(const std::u16string& path, std::string_view bytes);

} // namespace kv
