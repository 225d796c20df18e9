// The OS backend: the few host services the platform needs (files, folders, mapping, the
// cross-process lock, process start, host time). Host paths are UTF-8; the Win32 backend converts.
// Errors come back as CE error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::host {

using File = intptr_t;
inline constexpr File kNoFile = -1;

struct Stat {
    bool isDir = false;
    bool isOther = false; // symlink, device, socket: never served to the device
    uint64_t size = 0;
    uint64_t lastWrite = 0;  // FILETIME
    uint64_t lastAccess = 0; // FILETIME
    uint64_t creation = 0;   // FILETIME; 0 when the host doesn't keep it
};

struct DirEntry {
    std::string name;
    Stat st;
};

enum class Disposition { CreateNew, CreateAlways, OpenExisting, OpenAlways, TruncateExisting };

// share: bit 1 read, bit 2 write (as CE); another process's open that conflicts fails with 32.
File Open(const std::string& path, bool read, bool write, uint32_t share, Disposition disp, uint32_t* error,
          bool* existed = nullptr);
// Opens the store's own files: read/write, shared for everything, created when missing.
File OpenShared(const std::string& path, bool create, uint32_t* error);
void Close(File f);
bool ReadAt(File f, uint64_t offset, void* buffer, size_t bytes, size_t* done);
bool WriteAt(File f, uint64_t offset, const void* buffer, size_t bytes);
bool Size(File f, uint64_t* size);
bool Truncate(File f, uint64_t size);
bool Flush(File f);
// Takes the place of Flush for a file written in a batch where the host can sync a whole volume at
// once: the file's data is on disk once SyncOwed returns. False where it can't (then Flush it).
bool FlushLater(File f);
// Syncs every volume that holds a file given to FlushLater since the last call; false when one
// failed.
bool SyncOwed();
bool SetTimes(File f, const uint64_t* lastAccess, const uint64_t* lastWrite);
bool FileStat(File f, Stat* st);

bool StatPath(const std::string& path, Stat* st);
bool ListDir(const std::string& path, std::vector<DirEntry>* entries, uint32_t* error);
// The entry of `path` as ListDir would give it (its name as the folder holds it); false when missing.
bool LookUp(const std::string& path, DirEntry* entry);
// What changes whenever a folder's entries change (identity, last change, last status change);
// false where the host has no such thing.
struct Stamp {
    uint64_t id = 0, modified = 0, changed = 0;
    bool operator==(const Stamp&) const = default;
};
bool FolderStamp(const std::string& path, Stamp* stamp);
// The names in a folder alone: no look at each entry.
bool ListNames(const std::string& path, std::vector<std::string>* names, uint32_t* error);
bool MakeDir(const std::string& path, uint32_t* error);
bool RemoveDir(const std::string& path, uint32_t* error);
bool RemoveFile(const std::string& path, uint32_t* error);
// replace: put `from` in place of an existing `to` atomically; otherwise fail when `to` exists.
bool Rename(const std::string& from, const std::string& to, bool replace, uint32_t* error);
bool FreeSpace(const std::string& path, uint64_t* freeBytes, uint64_t* totalBytes);

// Read-only mapping of [offset, offset+bytes) of an open file.
const void* Map(File f, uint64_t offset, size_t bytes);
void Unmap(const void* view, size_t bytes);
// A shared read-write mapping of the first `bytes` of a file (the store's commit header).
void* MapShared(File f, size_t bytes);
void UnmapShared(void* view, size_t bytes);

// Exclusive cross-process lock held on an open file (blocks until granted). Both backends lock the
// same bytes far beyond any data, so processes of either build exclude each other on one host.
// Byte locks are not fair: a writer that unlocks and locks again at once can keep a waiting process
// out for good. So a process first takes the turn byte, then the lock byte, and lets the turn byte go
// once it holds the lock: whoever waits for the lock holds the turn, and the writer queues behind it.
inline constexpr uint64_t kLockOffset = 0x7FFFFFFF00ull;
inline constexpr uint64_t kTurnOffset = kLockOffset + 1;
bool Lock(File f);
void Unlock(File f);

uint64_t NowFileTime(); // host UTC
uint32_t ProcessId();
std::string ExecutablePath();
bool GetEnv(const char* name, std::string* value);
// The host path a program receives in KESTOVAR_DEVICE may be a Linux path under Wine: map it.
std::string NormalizeEnvPath(const std::string& path);
std::string AbsolutePath(const std::string& path);
char Separator();

bool AppendToFile(const std::string& path, const std::string& text);

struct Process {
    intptr_t handle = -1;
    uint32_t pid = 0;
};
// Where a device's programs show their windows: a desktop of the host named after the device, the
// size of the device's screen. Hosts without desktops ignore it.
struct Screen {
    std::u16string desktop;
    uint32_t width = 0, height = 0;
};
// Starts `exe` with the CE-style command line `commandLine` (UTF-16), KESTOVAR_DEVICE set to
// `deviceRoot`, on the device's screen.
bool StartProcess(const std::string& exe, const std::u16string& commandLine, const std::string& deviceRoot,
                  const Screen& screen, Process* out, uint32_t* error);
uint32_t WaitProcess(intptr_t handle, uint32_t timeoutMs); // 0 ended, 258 time-out, 0xFFFFFFFF failure
// The exit code; `killed` (when given) whether the program ended without exiting: a signal, or
// another process ending it.
bool ExitCodeProcess(intptr_t handle, uint32_t* code, bool* killed = nullptr);
// Tells whoever started this program through StartProcess that it ends by exiting (called as it
// exits; a program killed never gets here).
void NoteNormalEnd();
void CloseProcess(intptr_t handle);
// Ends a process at once (tests that kill a writer mid-way).
bool KillProcess(intptr_t handle);
void SleepMs(uint32_t ms);

} // namespace kv::host
