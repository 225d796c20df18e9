// kvstorage: a card's storage (BASE.sav and BASE.jrn copied to a PC) read without the handheld: its
// sessions, the device as it was at any of them, what changed between two, a check of everything
// stored, files restored into a host folder and the registry, contacts, appointments and tasks
// exported in desktop formats, old sessions forgotten as the handheld forgets them. The commands are portable
// (no <windows.h>); main_posix.cpp and main_win32.cpp only hand over the command line, the streams and what
// the host file system needs.
//
// The storage is read with Kestovar's own code (storage/, scan/, engine/ and kvdevice's storage
// check) on a private device image in a temporary folder, which holds a copy of the pair: the files
// given are only ever read, except by `forget --in-place`, which replaces them by renames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace kvtool {

// What differs between hosts in writing restored files.
class HostFiles {
  public:
    virtual ~HostFiles() = default;
    // The host path a UTF-8 argument names.
    virtual std::filesystem::path Path(const std::string& utf8);
    // Sets a file's or folder's last-change time, a FILETIME (UTC).
    virtual bool SetWriteTime(const std::filesystem::path& path, uint64_t filetime);
    // Puts a written file's data on the disk. The portable library can't: it trusts the OS's cache.
    virtual bool Flush(const std::filesystem::path& path);
};

struct StorageToolIo {
    std::ostream* out;         // UTF-8 text
    std::ostream* err;         // messages, and the progress bar when `progress`
    bool progress = false;     // stderr is a terminal
    HostFiles* host = nullptr; // null: the portable defaults
};

// Exit codes.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // an error, or `check` found damage
inline constexpr int EXIT_PARTIAL = 3; // restore or export left something out

// Runs one command line (without the program name); returns the exit code.
int RunStorageTool(const std::vector<std::string>& args, const StorageToolIo& io);

// Whether `name` (one component of a stored path) can be a file name on every host: not empty, not
// "." or "..", no separators, colons, wildcards or control characters, no trailing dot or space, not
// a reserved device name (CON, NUL, COM1, ...), at most 255 units.
bool HostSafeName(const std::u16string& name);

// Whether a device path matches a pattern: case-insensitive, `*` any run of characters within one
// name, `?` one character; a pattern that names a folder matches everything below it.
bool DevicePathMatches(const std::u16string& pattern, const std::u16string& path);

} // namespace kvtool
