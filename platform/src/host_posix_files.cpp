// The POSIX backend's file work, on the kernel's calls (linux_calls.h): the native build's backend,
// and the Win32 build's direct path under Wine. Host paths are the host's own ("/" between names).
#include "host_posix_files.h"

#include "linux_calls.h"
#include "util.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace kv::host::posix {

namespace {

uint32_t FromErrno(int e, bool forDir = false) {
    switch (e) {
    case sys::kENOENT: return forDir ? 3 : 2;
    case sys::kENOTDIR: return 3;
    case sys::kEACCES:
    case sys::kEPERM:
    case sys::kEISDIR:
    case sys::kEROFS: return 5;
    case sys::kEEXIST: return 80;
    case sys::kENOTEMPTY: return 145;
    case sys::kENOSPC: return 112;
    case sys::kENAMETOOLONG: return 206;
    case sys::kENOMEM: return 8;
    default: return 31;
    }
}
uint64_t ToFileTime(int64_t sec, int64_t nsec) {
    return util::kUnixEpochFileTime + static_cast<uint64_t>(sec) * util::kTicksPerSecond + static_cast<uint64_t>(nsec) / 100;
}
sys::Time FromFileTime(uint64_t ft) {
    int64_t t = static_cast<int64_t>(ft) - static_cast<int64_t>(util::kUnixEpochFileTime);
    int64_t secs = t / static_cast<int64_t>(util::kTicksPerSecond);
    int64_t rem = t % static_cast<int64_t>(util::kTicksPerSecond);
    if (rem < 0) {
        rem += util::kTicksPerSecond;
        --secs;
    }
    return {secs, static_cast<long>(rem * 100)};
}
bool IsDir(const sys::Status& s) { return (s.mode & sys::kTypeMask) == sys::kTypeDir; }
bool IsFile(const sys::Status& s) { return (s.mode & sys::kTypeMask) == sys::kTypeFile; }
void FillStat(const sys::Status& s, Stat* st) {
    st->isDir = IsDir(s);
    st->isOther = !IsDir(s) && !IsFile(s);
    st->size = static_cast<uint64_t>(s.size);
    st->lastWrite = ToFileTime(s.writeSec, s.writeNsec);
    st->lastAccess = ToFileTime(s.accessSec, s.accessNsec);
    st->creation = 0;
}
int Fd(File f) { return static_cast<int>(f); }

// Sharing between processes, as Windows keeps it: an open holds a shared open-file-description lock
// on one byte for each access it has and for each it denies, and fails when another open holds the
// byte that conflicts (a denial of what it asks, or an access to what it denies). Taking its own bytes
// before looking means two conflicting opens at the same instant both fail rather than both succeed.
// The bytes lie far beyond any file's end, in the order denies writing, reading, denies reading,
// writing: each conflicts with its mirror (3 - b), and the usual open (reading, letting others read)
// takes one run and looks at one. The locks go with the descriptor's last close.
constexpr int64_t kShareBytes = INT64_MAX - 8;
// An open that denies deletion also holds the byte of its process among these, one for each process
// id the kernel can give: a removal or a replace looks for any but its own. These locks carry no owner,
// so without a byte of its own a process would be stopped by its own descriptors, which may outlive
// the device's handle (a mapping keeps one); its own handles are the platform's to judge.
constexpr int64_t kPidLimit = int64_t{1} << 22;
constexpr int64_t kHeldBytes = kShareBytes - 2 * kPidLimit;

// A file system without such locks: sharing is kept within each process only.
bool NoLocksHere(int e) { return e == sys::kEINVAL || e == sys::kENOLCK || e == sys::kEOPNOTSUPP || e == sys::kENOSYS; }

int64_t OwnHeldByte() {
    static const int64_t byte = kHeldBytes + sys::ProcessId() % kPidLimit;
    return byte;
}

} // namespace

uint32_t TakeShare(int fd, bool read, bool write, uint32_t share) {
    if (!(share & kShareDelete)) {
        sys::Lock held;
        held.type = sys::kReadLock;
        held.start = OwnHeldByte();
        held.len = 1;
        if (sys::LockCall(fd, sys::kOfdSetLock, &held) != 0) return NoLocksHere(sys::Err()) ? 0 : FromErrno(sys::Err());
    }
    if (!read && !write) return 0; // an open for attributes alone shares reading and writing
    const bool mine[4] = {!(share & kShareWrite), read, !(share & kShareRead), write};
    for (const bool look : {false, true}) {
        const auto wanted = [&](int b) { return look ? mine[3 - b] : mine[b]; };
        for (int b = 0; b < 4;) {
            if (!wanted(b)) {
                ++b;
                continue;
            }
            int end = b;
            while (end < 4 && wanted(end)) ++end;
            sys::Lock l;
            l.type = look ? sys::kWriteLock : sys::kReadLock;
            l.start = kShareBytes + b;
            l.len = end - b;
            if (sys::LockCall(fd, look ? sys::kOfdGetLock : sys::kOfdSetLock, &l) != 0)
                return NoLocksHere(sys::Err()) ? 0 : FromErrno(sys::Err());
            if (look && l.type != sys::kUnlock) return 32;
            b = end;
        }
    }
    return 0;
}

bool HeldElsewhere(const std::string& path) {
    // What can't be opened for reading, nobody holds as a device's file.
    const int fd = sys::Open(path.c_str(), sys::kReadOnly | sys::kNonBlock | sys::kCloseOnExec | sys::kNoFollow, 0);
    if (fd < 0) return false;
    const int64_t own = OwnHeldByte();
    bool held = false;
    for (const auto& [from, to] : {std::pair{kHeldBytes, own}, std::pair{own + 1, kHeldBytes + kPidLimit}}) {
        if (held || from == to) continue; // a length of 0 would reach to the end of the file
        sys::Lock l;
        l.type = sys::kWriteLock;
        l.start = from;
        l.len = to - from;
        held = sys::LockCall(fd, sys::kOfdGetLock, &l) == 0 && l.type != sys::kUnlock;
    }
    sys::Close(fd);
    return held;
}

File Open(const std::string& path, bool read, bool write, uint32_t share, Disposition disp, uint32_t* error,
          bool* existed) {
    // A truncation waits until the sharing allows the open: another process's file stays whole.
    const bool truncates = disp == Disposition::CreateAlways || disp == Disposition::TruncateExisting;
    // A writer opens for reading too: the sharing's shared locks need a readable descriptor, and the
    // device's own handle keeps a write-only open from reading.
    int flags = sys::kCloseOnExec | sys::kNoFollow | (write || truncates ? sys::kReadWrite : sys::kReadOnly);
    // A new file needs no look first: the exclusive create refuses whatever stands there.
    sys::Status s;
    bool exists = disp != Disposition::CreateNew && sys::StatPath(path.c_str(), false, &s) == 0;
    if (existed) *existed = exists;
    if (exists && !IsFile(s)) {
        *error = 5;
        return kNoFile;
    }
    switch (disp) {
    case Disposition::CreateNew: flags |= sys::kCreate | sys::kExclusive; break;
    case Disposition::CreateAlways:
    case Disposition::OpenAlways: flags |= sys::kCreate; break;
    case Disposition::OpenExisting:
    case Disposition::TruncateExisting: break;
    }
    int fd = sys::Open(path.c_str(), flags, 0644);
    if (fd < 0) {
        *error = sys::Err() == sys::kEEXIST ? 80 : FromErrno(sys::Err());
        return kNoFile;
    }
    if ((*error = TakeShare(fd, read, write || truncates, share)) != 0) {
        sys::Close(fd);
        return kNoFile;
    }
    if (truncates && sys::Truncate(fd, 0) != 0) {
        *error = FromErrno(sys::Err());
        sys::Close(fd);
        return kNoFile;
    }
    return fd;
}

File OpenShared(const std::string& path, bool create, uint32_t* error) {
    int fd = sys::Open(path.c_str(), sys::kReadWrite | sys::kCloseOnExec | sys::kNoFollow | (create ? sys::kCreate : 0), 0644);
    if (fd < 0) {
        *error = FromErrno(sys::Err());
        return kNoFile;
    }
    return fd;
}

void Close(File f) {
    if (f != kNoFile) sys::Close(Fd(f));
}

bool ReadAt(File f, uint64_t offset, void* buffer, size_t bytes, size_t* done) {
    size_t total = 0;
    while (total < bytes) {
        int64_t n = sys::ReadAt(Fd(f), static_cast<char*>(buffer) + total, bytes - total, static_cast<int64_t>(offset + total));
        if (n < 0) {
            *done = total;
            return false;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    *done = total;
    return true;
}

bool WriteAt(File f, uint64_t offset, const void* buffer, size_t bytes) {
    size_t total = 0;
    while (total < bytes) {
        int64_t n = sys::WriteAt(Fd(f), static_cast<const char*>(buffer) + total, bytes - total,
                                 static_cast<int64_t>(offset + total));
        if (n < 0) return false;
        total += static_cast<size_t>(n);
    }
    return true;
}

bool Size(File f, uint64_t* size) {
    sys::Status s;
    if (sys::StatFile(Fd(f), &s) != 0) return false;
    *size = static_cast<uint64_t>(s.size);
    return true;
}
bool Truncate(File f, uint64_t size) { return sys::Truncate(Fd(f), static_cast<int64_t>(size)) == 0; }
bool Flush(File f) { return sys::Sync(Fd(f)) == 0; }

namespace {
// One descriptor on each volume that holds files owed a sync.
struct Owed {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, int>> volumes;
};
Owed& OwedSyncs() {
    static Owed owed;
    return owed;
}
} // namespace

bool FlushLater(File f) {
    sys::Status s;
    if (sys::StatFile(Fd(f), &s) != 0) return false;
    Owed& owed = OwedSyncs();
    std::lock_guard lock(owed.mutex);
    for (const auto& v : owed.volumes)
        if (v.first == s.dev) return true;
    const int fd = sys::Duplicate(Fd(f));
    if (fd < 0) return false;
    owed.volumes.emplace_back(s.dev, fd);
    return true;
}

bool SyncOwed() {
    bool ok = true;
    Owed& owed = OwedSyncs();
    std::lock_guard lock(owed.mutex);
    for (const auto& v : owed.volumes) {
        if (sys::SyncVolume(v.second) != 0) ok = false;
        sys::Close(v.second);
    }
    owed.volumes.clear();
    return ok;
}
bool SetTimes(File f, const uint64_t* lastAccess, const uint64_t* lastWrite) {
    sys::Time ts[2] = {{0, sys::kTimeOmit}, {0, sys::kTimeOmit}};
    if (lastAccess) ts[0] = FromFileTime(*lastAccess);
    if (lastWrite) ts[1] = FromFileTime(*lastWrite);
    return sys::SetTimes(Fd(f), ts) == 0;
}
bool FileStat(File f, Stat* st) {
    sys::Status s;
    if (sys::StatFile(Fd(f), &s) != 0) return false;
    FillStat(s, st);
    return true;
}

bool StatPath(const std::string& path, Stat* st) {
    sys::Status s;
    if (sys::StatPath(path.c_str(), false, &s) != 0) return false;
    FillStat(s, st);
    return true;
}

namespace {

bool IsFolderItself(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Calls `each(name)` for every entry of a folder (opened never through a link), the folder's own two
// names left out; `each` gets the folder's descriptor too. False with the error when it can't be read.
template <class Each>
bool ReadFolder(const std::string& path, uint32_t* error, Each each) {
    const int dfd = sys::Open(path.c_str(), sys::kReadOnly | sys::kDirectory | sys::kCloseOnExec | sys::kNoFollow, 0);
    if (dfd < 0) {
        *error = FromErrno(sys::Err(), true);
        return false;
    }
    alignas(8) char buffer[32768];
    for (;;) {
        const int64_t n = sys::ReadEntries(dfd, buffer, sizeof buffer);
        if (n < 0) {
            *error = FromErrno(sys::Err(), true);
            sys::Close(dfd);
            return false;
        }
        if (n == 0) break;
        for (int64_t at = 0; at < n;) {
            uint16_t length = 0;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            const char* name = buffer + at + 19;
            if (!IsFolderItself(name)) each(dfd, name);
            at += length;
        }
    }
    sys::Close(dfd);
    return true;
}

} // namespace

bool ListDir(const std::string& path, std::vector<DirEntry>* entries, uint32_t* error) {
    return ReadFolder(path, error, [&](int dfd, const char* name) {
        sys::Status s;
        if (sys::StatAt(dfd, name, &s) != 0) return;
        DirEntry entry;
        entry.name = name;
        FillStat(s, &entry.st);
        entries->push_back(std::move(entry));
    });
}

// The caller has found the name's case already (this host's names are case-sensitive).
bool LookUp(const std::string& path, DirEntry* entry) {
    if (!posix::StatPath(path, &entry->st)) return false;
    entry->name = path.substr(path.find_last_of('/') + 1);
    return true;
}

bool FolderStamp(const std::string& path, Stamp* stamp) {
    sys::Status s;
    if (sys::StatPath(path.c_str(), true, &s) != 0 || !IsDir(s)) return false;
    auto ns = [](int64_t sec, int64_t nsec) { return static_cast<uint64_t>(sec) * 1000000000u + static_cast<uint64_t>(nsec); };
    stamp->id = (s.dev << 40) ^ s.ino;
    stamp->modified = ns(s.writeSec, s.writeNsec);
    stamp->changed = ns(s.changeSec, s.changeNsec);
    return true;
}

bool ListNames(const std::string& path, std::vector<std::string>* names, uint32_t* error) {
    return ReadFolder(path, error, [&](int, const char* name) { names->emplace_back(name); });
}

bool MakeDir(const std::string& path, uint32_t* error) {
    if (sys::MakeFolder(path.c_str(), 0755) == 0) return true;
    *error = sys::Err() == sys::kEEXIST ? 183 : FromErrno(sys::Err(), true);
    return false;
}
bool RemoveDir(const std::string& path, uint32_t* error) {
    if (sys::RemoveFolder(path.c_str()) == 0) return true;
    *error = (sys::Err() == sys::kENOTEMPTY || sys::Err() == sys::kEEXIST) ? 145 : FromErrno(sys::Err(), true);
    return false;
}
bool RemoveFile(const std::string& path, uint32_t* error) {
    if (HeldElsewhere(path)) {
        *error = 32;
        return false;
    }
    if (sys::RemoveFile(path.c_str()) == 0) return true;
    *error = FromErrno(sys::Err());
    return false;
}
bool Rename(const std::string& from, const std::string& to, bool replace, uint32_t* error) {
    if (!replace) {
        // One call that refuses an existing target, where the file system has it; else a look first.
        if (sys::RenameNoReplace(from.c_str(), to.c_str()) == 0) return true;
        const int why = sys::Err();
        if (why == sys::kEEXIST) {
            *error = 183;
            return false;
        }
        if (why != sys::kEINVAL && why != sys::kENOSYS) {
            *error = FromErrno(why);
            return false;
        }
        sys::Status s;
        if (sys::StatPath(to.c_str(), false, &s) == 0) {
            *error = 183;
            return false;
        }
    } else if (HeldElsewhere(to)) {
        *error = 32;
        return false;
    }
    if (sys::Rename(from.c_str(), to.c_str()) == 0) return true;
    *error = FromErrno(sys::Err());
    return false;
}
bool FreeSpace(const std::string& path, uint64_t* freeBytes, uint64_t* totalBytes) {
    sys::Space v;
    if (sys::VolumeSpace(path.c_str(), &v) != 0) return false;
    *freeBytes = v.available * v.blockSize;
    *totalBytes = v.blocks * v.blockSize;
    return true;
}

const void* Map(File f, uint64_t offset, size_t bytes) { return sys::MapFile(bytes, false, Fd(f), static_cast<int64_t>(offset)); }
void Unmap(const void* view, size_t bytes) { sys::UnmapFile(const_cast<void*>(view), bytes); }
void* MapShared(File f, size_t bytes) { return sys::MapFile(bytes, true, Fd(f), 0); }
void UnmapShared(void* view, size_t bytes) { sys::UnmapFile(view, bytes); }

// POSIX record locks on the bytes the Win32 build locks: Wine turns LockFileEx into the same kind of
// lock on the host file, so writers of both builds exclude each other (flock and open-file-description
// locks are invisible to Wine). Record locks belong to the process: closing any other descriptor of the
// commit file in this process would drop it, and nothing here does.
static bool LockByte(File f, uint64_t offset, short type) {
    sys::Lock l;
    l.type = type;
    l.start = static_cast<int64_t>(offset);
    l.len = 1;
    return sys::LockCall(Fd(f), type == sys::kUnlock ? sys::kSetLock : sys::kSetLockWait, &l) == 0;
}
bool Lock(File f) {
    if (!LockByte(f, kTurnOffset, sys::kWriteLock)) return false;
    bool locked = LockByte(f, kLockOffset, sys::kWriteLock);
    LockByte(f, kTurnOffset, sys::kUnlock);
    return locked;
}
void Unlock(File f) { LockByte(f, kLockOffset, sys::kUnlock); }

bool AppendToFile(const std::string& path, const std::string& text) {
    int fd = sys::Open(path.c_str(), sys::kWriteOnly | sys::kAppend | sys::kCreate | sys::kCloseOnExec, 0644);
    if (fd < 0) return false;
    bool ok = sys::Write(fd, text.data(), text.size()) == static_cast<int64_t>(text.size());
    sys::Close(fd);
    return ok;
}

// Path spelling is the build's own: Files(...) fills it in.
Backend Files(char separator, std::string (*normalizeEnvPath)(const std::string&),
              std::string (*absolutePath)(const std::string&), std::string (*executablePath)()) {
    return Backend{"posix",  Open,      OpenShared,  Close,       ReadAt,     WriteAt,   Size,     Truncate,
                   Flush,    FlushLater, SyncOwed,   SetTimes,    FileStat,   StatPath,  ListDir,  LookUp,
                   FolderStamp, ListNames, MakeDir,  RemoveDir,   RemoveFile, Rename,    FreeSpace, Map,
                   Unmap,    MapShared, UnmapShared, Lock,        Unlock,     AppendToFile, separator,
                   normalizeEnvPath, absolutePath, executablePath};
}

} // namespace kv::host::posix
