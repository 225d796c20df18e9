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

// What changes whenever a folder's entries change (identity, last change, last status change).
struct Stamp {
    uint64_t id = 0, modified = 0, changed = 0;
    bool operator==(const Stamp&) const = default;
};

// The share bits of Backend::open.
inline constexpr uint32_t kShareRead = 1, kShareWrite = 2, kShareDelete = 4;

enum class Disposition { CreateNew, CreateAlways, OpenExisting, OpenAlways, TruncateExisting };

// The lock and turn bytes of Lock (below): both backends lock the same bytes far beyond any data, so
// processes of either build exclude each other on one host.
inline constexpr uint64_t kLockOffset = 0x7FFFFFFF00ull;
inline constexpr uint64_t kTurnOffset = kLockOffset + 1;

struct Backend {
    const char* name;
    // share: kShareRead, kShareWrite (as CE), kShareDelete; another process's open that conflicts
    // fails with 32. An open that doesn't share deletion keeps other processes from removing the file
    // or replacing it (removeFile and rename fail with 32), as the device's opens do. existed may be
    // null.
    File (*open)(const std::string& path, bool read, bool write, uint32_t share, Disposition disp, uint32_t* error,
                 bool* existed);
    // The store's own files: read/write, shared for everything, created when missing and asked to.
    File (*openShared)(const std::string& path, bool create, uint32_t* error);
    void (*close)(File f);
    bool (*readAt)(File f, uint64_t offset, void* buffer, size_t bytes, size_t* done);
    bool (*writeAt)(File f, uint64_t offset, const void* buffer, size_t bytes);
    bool (*size)(File f, uint64_t* size);
    bool (*truncate)(File f, uint64_t size);
    bool (*flush)(File f);
    // Takes the place of flush for a file written in a batch where the host can sync a whole volume at
    // once: the file's data is on disk once syncOwed returns. False where it can't (then flush it).
    bool (*flushLater)(File f);
    // Syncs every volume that holds a file given to flushLater since the last call; false when one
    // failed.
    bool (*syncOwed)();
    bool (*setTimes)(File f, const uint64_t* lastAccess, const uint64_t* lastWrite);
    bool (*fileStat)(File f, Stat* st);
    bool (*statPath)(const std::string& path, Stat* st);
    bool (*listDir)(const std::string& path, std::vector<DirEntry>* entries, uint32_t* error);
    // The entry of `path` as listDir would give it (its name as the folder holds it); false when missing.
    bool (*lookUp)(const std::string& path, DirEntry* entry);
    // False where the host has no such thing (see Stamp).
    bool (*folderStamp)(const std::string& path, Stamp* stamp);
    // The names in a folder alone: no look at each entry.
    bool (*listNames)(const std::string& path, std::vector<std::string>* names, uint32_t* error);
    bool (*makeDir)(const std::string& path, uint32_t* error);
    bool (*removeDir)(const std::string& path, uint32_t* error);
    bool (*removeFile)(const std::string& path, uint32_t* error);
    // replace: put `from` in place of an existing `to` atomically; otherwise fail when `to` exists.
    bool (*rename)(const std::string& from, const std::string& to, bool replace, uint32_t* error);
    bool (*freeSpace)(const std::string& path, uint64_t* freeBytes, uint64_t* totalBytes);
    // Read-only mapping of [offset, offset+bytes) of an open file.
    const void* (*map)(File f, uint64_t offset, size_t bytes);
    void (*unmap)(const void* view, size_t bytes);
    // A shared read-write mapping of the first `bytes` of a file (the store's commit header).
    void* (*mapShared)(File f, size_t bytes);
    void (*unmapShared)(void* view, size_t bytes);
    // Exclusive cross-process lock held on an open file (blocks until granted), on kLockOffset.
    // Byte locks are not fair: a writer that unlocks and locks again at once can keep a waiting
    // process out for good. So a process first takes the turn byte, then the lock byte, and lets the
    // turn byte go once it holds the lock: whoever waits for the lock holds the turn, and the writer
    // queues behind it.
    bool (*lock)(File f);
    void (*unlock)(File f);
    bool (*appendToFile)(const std::string& path, const std::string& text);
    char separator;
    // The host path a program receives in KESTOVAR_DEVICE may be a Linux path under Wine: map it.
    std::string (*normalizeEnvPath)(const std::string& path);
    std::string (*absolutePath)(const std::string& path);
    std::string (*executablePath)();
};

// The build's own backend, chosen at the first call.
const Backend& StartBackend();
// The table in use.
const Backend& CurrentBackend();
// Puts `backend` in place of the table in use (null: back to the one chosen at start). Swapped
// between operations, never while another thread is in a host call.
void UseBackend(const Backend* backend);

inline File Open(const std::string& path, bool read, bool write, uint32_t share, Disposition disp,
                 uint32_t* error, bool* existed = nullptr) {
    return CurrentBackend().open(path, read, write, share, disp, error, existed);
}
inline File OpenShared(const std::string& path, bool create, uint32_t* error) {
    return CurrentBackend().openShared(path, create, error);
}
inline void Close(File f) { CurrentBackend().close(f); }
inline bool ReadAt(File f, uint64_t offset, void* buffer, size_t bytes, size_t* done) {
    return CurrentBackend().readAt(f, offset, buffer, bytes, done);
}
inline bool WriteAt(File f, uint64_t offset, const void* buffer, size_t bytes) {
    return CurrentBackend().writeAt(f, offset, buffer, bytes);
}
inline bool Size(File f, uint64_t* size) { return CurrentBackend().size(f, size); }
inline bool Truncate(File f, uint64_t size) { return CurrentBackend().truncate(f, size); }
inline bool Flush(File f) { return CurrentBackend().flush(f); }
inline bool FlushLater(File f) { return CurrentBackend().flushLater(f); }
inline bool SyncOwed() { return CurrentBackend().syncOwed(); }
inline bool SetTimes(File f, const uint64_t* lastAccess, const uint64_t* lastWrite) {
    return CurrentBackend().setTimes(f, lastAccess, lastWrite);
}
inline bool FileStat(File f, Stat* st) { return CurrentBackend().fileStat(f, st); }
inline bool StatPath(const std::string& path, Stat* st) { return CurrentBackend().statPath(path, st); }
inline bool ListDir(const std::string& path, std::vector<DirEntry>* entries, uint32_t* error) {
    return CurrentBackend().listDir(path, entries, error);
}
inline bool LookUp(const std::string& path, DirEntry* entry) { return CurrentBackend().lookUp(path, entry); }
inline bool FolderStamp(const std::string& path, Stamp* stamp) { return CurrentBackend().folderStamp(path, stamp); }
inline bool ListNames(const std::string& path, std::vector<std::string>* names, uint32_t* error) {
    return CurrentBackend().listNames(path, names, error);
}
inline bool MakeDir(const std::string& path, uint32_t* error) { return CurrentBackend().makeDir(path, error); }
inline bool RemoveDir(const std::string& path, uint32_t* error) { return CurrentBackend().removeDir(path, error); }
inline bool RemoveFile(const std::string& path, uint32_t* error) { return CurrentBackend().removeFile(path, error); }
inline bool Rename(const std::string& from, const std::string& to, bool replace, uint32_t* error) {
    return CurrentBackend().rename(from, to, replace, error);
}
inline bool FreeSpace(const std::string& path, uint64_t* freeBytes, uint64_t* totalBytes) {
    return CurrentBackend().freeSpace(path, freeBytes, totalBytes);
}
inline const void* Map(File f, uint64_t offset, size_t bytes) { return CurrentBackend().map(f, offset, bytes); }
inline void Unmap(const void* view, size_t bytes) { CurrentBackend().unmap(view, bytes); }
inline void* MapShared(File f, size_t bytes) { return CurrentBackend().mapShared(f, bytes); }
inline void UnmapShared(void* view, size_t bytes) { CurrentBackend().unmapShared(view, bytes); }
inline bool Lock(File f) { return CurrentBackend().lock(f); }
inline void Unlock(File f) { CurrentBackend().unlock(f); }
inline bool AppendToFile(const std::string& path, const std::string& text) {
    return CurrentBackend().appendToFile(path, text);
}
inline char Separator() { return CurrentBackend().separator; }
inline std::string NormalizeEnvPath(const std::string& path) { return CurrentBackend().normalizeEnvPath(path); }
inline std::string AbsolutePath(const std::string& path) { return CurrentBackend().absolutePath(path); }
inline std::string ExecutablePath() { return CurrentBackend().executablePath(); }

uint64_t NowFileTime(); // host UTC
uint32_t ProcessId();
bool GetEnv(const char* name, std::string* value);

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
