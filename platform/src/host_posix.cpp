// POSIX backend: native tests, fuzzing and benchmarks.
#include "host.h"

#include "util.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace kv::host {

namespace {
uint32_t FromErrno(int e, bool forDir = false) {
    switch (e) {
    case ENOENT: return forDir ? 3 : 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return 5;
    case EEXIST: return 80;
    case ENOTEMPTY: return 145;
    case ENOSPC: return 112;
    case ENAMETOOLONG: return 206;
    case ENOMEM: return 8;
    default: return 31;
    }
}
uint64_t ToFileTime(const struct timespec& ts) {
    return util::kUnixEpochFileTime + static_cast<uint64_t>(ts.tv_sec) * util::kTicksPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}
struct timespec FromFileTime(uint64_t ft) {
    struct timespec ts{};
    int64_t t = static_cast<int64_t>(ft) - static_cast<int64_t>(util::kUnixEpochFileTime);
    int64_t secs = t / static_cast<int64_t>(util::kTicksPerSecond);
    int64_t rem = t % static_cast<int64_t>(util::kTicksPerSecond);
    if (rem < 0) {
        rem += util::kTicksPerSecond;
        --secs;
    }
    ts.tv_sec = static_cast<time_t>(secs);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}
void FillStat(const struct stat& s, Stat* st) {
    st->isDir = S_ISDIR(s.st_mode);
    st->isOther = !S_ISDIR(s.st_mode) && !S_ISREG(s.st_mode);
    st->size = static_cast<uint64_t>(s.st_size);
    st->lastWrite = ToFileTime(s.st_mtim);
    st->lastAccess = ToFileTime(s.st_atim);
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
constexpr off_t kShareBytes = LLONG_MAX - 8;
// 0, or the error of an open the sharing refuses (32) or the host fails.
uint32_t TakeShare(int fd, bool read, bool write, uint32_t share) {
    if (!read && !write) return 0; // an open for attributes alone shares with everything
    const bool mine[4] = {!(share & 2), read, !(share & 1), write};
    struct flock l{};
    l.l_whence = SEEK_SET;
    for (const bool look : {false, true}) {
        const auto wanted = [&](int b) { return look ? mine[3 - b] : mine[b]; };
        for (int b = 0; b < 4;) {
            if (!wanted(b)) {
                ++b;
                continue;
            }
            int end = b;
            while (end < 4 && wanted(end)) ++end;
            l.l_type = look ? F_WRLCK : F_RDLCK;
            l.l_start = kShareBytes + b;
            l.l_len = end - b;
            if (::fcntl(fd, look ? F_OFD_GETLK : F_OFD_SETLK, &l) != 0) {
                // A file system without such locks: sharing is kept within this process only.
                if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
                return FromErrno(errno);
            }
            if (look && l.l_type != F_UNLCK) return 32;
            b = end;
        }
    }
    return 0;
}
} // namespace

// The file work, served to the platform through the table at the end.
namespace posix {

File Open(const std::string& path, bool read, bool write, uint32_t share, Disposition disp, uint32_t* error,
          bool* existed) {
    // A truncation waits until the sharing allows the open: another process's file stays whole.
    const bool truncates = disp == Disposition::CreateAlways || disp == Disposition::TruncateExisting;
    // A writer opens for reading too: the sharing's shared locks need a readable descriptor, and the
    // device's own handle keeps a write-only open from reading.
    int flags = O_CLOEXEC | O_NOFOLLOW | (write || truncates ? O_RDWR : O_RDONLY);
    struct stat s{};
    bool exists = ::lstat(path.c_str(), &s) == 0;
    if (existed) *existed = exists;
    if (exists && !S_ISREG(s.st_mode)) {
        *error = S_ISDIR(s.st_mode) ? 5 : 5;
        return kNoFile;
    }
    switch (disp) {
    case Disposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::CreateAlways:
    case Disposition::OpenAlways: flags |= O_CREAT; break;
    case Disposition::OpenExisting:
    case Disposition::TruncateExisting: break;
    }
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        *error = errno == EEXIST ? 80 : FromErrno(errno);
        return kNoFile;
    }
    if ((*error = TakeShare(fd, read, write || truncates, share)) != 0) {
        ::close(fd);
        return kNoFile;
    }
    if (truncates && ::ftruncate(fd, 0) != 0) {
        *error = FromErrno(errno);
        ::close(fd);
        return kNoFile;
    }
    return fd;
}

File OpenShared(const std::string& path, bool create, uint32_t* error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
        *error = FromErrno(errno);
        return kNoFile;
    }
    return fd;
}

void Close(File f) {
    if (f != kNoFile) ::close(Fd(f));
}

bool ReadAt(File f, uint64_t offset, void* buffer, size_t bytes, size_t* done) {
    size_t total = 0;
    while (total < bytes) {
        ssize_t n = ::pread(Fd(f), static_cast<char*>(buffer) + total, bytes - total,
                            static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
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
        ssize_t n = ::pwrite(Fd(f), static_cast<const char*>(buffer) + total, bytes - total,
                             static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        total += static_cast<size_t>(n);
    }
    return true;
}

bool Size(File f, uint64_t* size) {
    struct stat s{};
    if (::fstat(Fd(f), &s) != 0) return false;
    *size = static_cast<uint64_t>(s.st_size);
    return true;
}
bool Truncate(File f, uint64_t size) { return ::ftruncate(Fd(f), static_cast<off_t>(size)) == 0; }
bool Flush(File f) { return ::fsync(Fd(f)) == 0; }

namespace {
// One descriptor on each volume that holds files owed a sync.
struct Owed {
    std::mutex mutex;
    std::vector<std::pair<dev_t, int>> volumes;
};
Owed& OwedSyncs() {
    static Owed owed;
    return owed;
}
} // namespace

bool FlushLater(File f) {
#ifdef __linux__
    struct stat s{};
    if (::fstat(Fd(f), &s) != 0) return false;
    Owed& owed = OwedSyncs();
    std::lock_guard lock(owed.mutex);
    for (const auto& v : owed.volumes)
        if (v.first == s.st_dev) return true;
    const int fd = ::fcntl(Fd(f), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    owed.volumes.emplace_back(s.st_dev, fd);
    return true;
#else
    (void)f;
    return false;
#endif
}

bool SyncOwed() {
    bool ok = true;
#ifdef __linux__
    Owed& owed = OwedSyncs();
    std::lock_guard lock(owed.mutex);
    for (const auto& v : owed.volumes) {
        if (::syncfs(v.second) != 0) ok = false;
        ::close(v.second);
    }
    owed.volumes.clear();
#endif
    return ok;
}
bool SetTimes(File f, const uint64_t* lastAccess, const uint64_t* lastWrite) {
    struct timespec ts[2];
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_nsec = UTIME_OMIT;
    if (lastAccess) ts[0] = FromFileTime(*lastAccess);
    if (lastWrite) ts[1] = FromFileTime(*lastWrite);
    return ::futimens(Fd(f), ts) == 0;
}
bool FileStat(File f, Stat* st) {
    struct stat s{};
    if (::fstat(Fd(f), &s) != 0) return false;
    FillStat(s, st);
    return true;
}

bool StatPath(const std::string& path, Stat* st) {
    struct stat s{};
    if (::lstat(path.c_str(), &s) != 0) return false;
    FillStat(s, st);
    return true;
}

namespace {

// A folder opened for reading its entries, never through a link; null with the error on failure.
DIR* OpenFolder(const std::string& path, uint32_t* error) {
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dfd < 0) {
        *error = FromErrno(errno, true);
        return nullptr;
    }
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        *error = FromErrno(errno, true);
        ::close(dfd);
    }
    return dir;
}

bool IsFolderItself(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

} // namespace

bool ListDir(const std::string& path, std::vector<DirEntry>* entries, uint32_t* error) {
    DIR* dir = OpenFolder(path, error);
    if (!dir) return false;
    while (struct dirent* e = ::readdir(dir)) {
        if (IsFolderItself(e->d_name)) continue;
        DirEntry entry;
        entry.name = e->d_name;
        struct stat s{};
        if (::fstatat(::dirfd(dir), e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FillStat(s, &entry.st);
        entries->push_back(std::move(entry));
    }
    ::closedir(dir);
    return true;
}

// The caller has found the name's case already (this host's names are case-sensitive).
bool LookUp(const std::string& path, DirEntry* entry) {
    if (!posix::StatPath(path, &entry->st)) return false;
    entry->name = path.substr(path.find_last_of('/') + 1);
    return true;
}

bool FolderStamp(const std::string& path, Stamp* stamp) {
    struct stat s{};
    if (::stat(path.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) return false;
    auto ns = [](const struct timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
    };
    stamp->id = (static_cast<uint64_t>(s.st_dev) << 40) ^ static_cast<uint64_t>(s.st_ino);
    stamp->modified = ns(s.st_mtim);
    stamp->changed = ns(s.st_ctim);
    return true;
}

bool ListNames(const std::string& path, std::vector<std::string>* names, uint32_t* error) {
    DIR* dir = OpenFolder(path, error);
    if (!dir) return false;
    while (struct dirent* e = ::readdir(dir))
        if (!IsFolderItself(e->d_name)) names->emplace_back(e->d_name);
    ::closedir(dir);
    return true;
}

bool MakeDir(const std::string& path, uint32_t* error) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    *error = errno == EEXIST ? 183 : FromErrno(errno, true);
    return false;
}
bool RemoveDir(const std::string& path, uint32_t* error) {
    if (::rmdir(path.c_str()) == 0) return true;
    *error = (errno == ENOTEMPTY || errno == EEXIST) ? 145 : FromErrno(errno, true);
    return false;
}
bool RemoveFile(const std::string& path, uint32_t* error) {
    if (::unlink(path.c_str()) == 0) return true;
    *error = FromErrno(errno);
    return false;
}
bool Rename(const std::string& from, const std::string& to, bool replace, uint32_t* error) {
    if (!replace) {
        struct stat s{};
        if (::lstat(to.c_str(), &s) == 0) {
            *error = 183;
            return false;
        }
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    *error = FromErrno(errno);
    return false;
}
bool FreeSpace(const std::string& path, uint64_t* freeBytes, uint64_t* totalBytes) {
    struct statvfs v{};
    if (::statvfs(path.c_str(), &v) != 0) return false;
    *freeBytes = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    *totalBytes = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
    return true;
}

const void* Map(File f, uint64_t offset, size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, Fd(f), static_cast<off_t>(offset));
    return p == MAP_FAILED ? nullptr : p;
}
void Unmap(const void* view, size_t bytes) { ::munmap(const_cast<void*>(view), bytes); }
void* MapShared(File f, size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, Fd(f), 0);
    return p == MAP_FAILED ? nullptr : p;
}
void UnmapShared(void* view, size_t bytes) { ::munmap(view, bytes); }

// POSIX record locks on the bytes the Win32 build locks: Wine turns LockFileEx into the same kind of
// lock on the host file, so writers of both builds exclude each other (flock and open-file-description
// locks are invisible to Wine). Record locks belong to the process: closing any other descriptor of the
// commit file in this process would drop it, and nothing here does.
static bool LockByte(File f, uint64_t offset, short type) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(offset);
    l.l_len = 1;
    while (::fcntl(Fd(f), type == F_UNLCK ? F_SETLK : F_SETLKW, &l) != 0)
        if (errno != EINTR) return false;
    return true;
}
bool Lock(File f) {
    if (!LockByte(f, kTurnOffset, F_WRLCK)) return false;
    bool locked = LockByte(f, kLockOffset, F_WRLCK);
    LockByte(f, kTurnOffset, F_UNLCK);
    return locked;
}
void Unlock(File f) { LockByte(f, kLockOffset, F_UNLCK); }

std::string ExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}
std::string NormalizeEnvPath(const std::string& path) { return path; }
std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

bool AppendToFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

const Backend kBackend{"posix", Open, OpenShared, Close, ReadAt, WriteAt, Size, Truncate, Flush, FlushLater,
                       SyncOwed, SetTimes, FileStat, StatPath, ListDir, LookUp, FolderStamp, ListNames, MakeDir,
                       RemoveDir, RemoveFile, Rename, FreeSpace, Map, Unmap, MapShared, UnmapShared, Lock, Unlock,
                       AppendToFile, '/', NormalizeEnvPath, AbsolutePath, ExecutablePath};

} // namespace posix

const Backend& StartBackend() { return posix::kBackend; }

bool GetEnv(const char* name, std::string* value) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    *value = v;
    return true;
}
uint64_t NowFileTime() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ToFileTime(ts);
}
uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

namespace {
// Splits a command line as the Windows C runtime does, so a program started through Wine gets the
// same words back.
std::vector<std::string> SplitCommandLine(const std::u16string& line) {
    std::vector<std::string> words;
    std::u16string cur;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size();) {
        char16_t c = line[i];
        if (!quoted && (c == u' ' || c == u'\t')) {
            if (inWord) words.push_back(Utf16ToUtf8(cur));
            cur.clear();
            inWord = false;
            ++i;
            continue;
        }
        inWord = true;
        if (c == u'\\') {
            size_t n = 0;
            while (i < line.size() && line[i] == u'\\') ++n, ++i;
            if (i < line.size() && line[i] == u'"') {
                cur.append(n / 2, u'\\');
                if (n % 2) {
                    cur.push_back(u'"');
                    ++i;
                }
            } else {
                cur.append(n, u'\\');
            }
            continue;
        }
        if (c == u'"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        cur.push_back(c);
        ++i;
    }
    if (inWord) words.push_back(Utf16ToUtf8(cur));
    return words;
}
bool FindWine(std::string* wine) {
    for (const char* p : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"})
        if (::access(p, X_OK) == 0) {
            *wine = p;
            return true;
        }
    return false;
}
} // namespace

bool StartProcess(const std::string& exe, const std::u16string& commandLine, const std::string& deviceRoot,
                  const Screen&, Process* out, uint32_t* error) {
    std::vector<std::string> args;
    bool isWindowsProgram = exe.size() > 4 && util::EqualNoCase(Utf8ToUtf16(exe.substr(exe.size() - 4)), u".exe");
    if (isWindowsProgram) {
        std::string wine;
        if (!FindWine(&wine)) {
            *error = 193; // not a program this host can run
            return false;
        }
        args.push_back(wine);
        args.push_back(exe);
        for (auto& w : SplitCommandLine(commandLine)) args.push_back(w);
    } else {
        if (::access(exe.c_str(), X_OK) != 0) {
            *error = 193;
            return false;
        }
        args.push_back(exe);
        for (auto& w : SplitCommandLine(commandLine)) args.push_back(w);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KESTOVAR_DEVICE=", 16) != 0) env.emplace_back(*e);
    env.push_back("KESTOVAR_DEVICE=" + deviceRoot);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) {
        *error = FromErrno(rc);
        return false;
    }
    out->handle = pid;
    out->pid = static_cast<uint32_t>(pid);
    return true;
}

namespace {
struct Reaped {
    pid_t pid;
    int status;
};
std::vector<Reaped>& ReapedList() {
    static std::vector<Reaped> list;
    return list;
}
std::mutex& ReapedMutex() {
    static std::mutex m;
    return m;
}
bool LookupReaped(pid_t pid, int* status) {
    std::lock_guard lock(ReapedMutex());
    for (auto& r : ReapedList())
        if (r.pid == pid) {
            *status = r.status;
            return true;
        }
    return false;
}
} // namespace

uint32_t WaitProcess(intptr_t handle, uint32_t timeoutMs) {
    pid_t pid = static_cast<pid_t>(handle);
    int status = 0;
    if (LookupReaped(pid, &status)) return 0;
    uint64_t waited = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            std::lock_guard lock(ReapedMutex());
            ReapedList().push_back({pid, status});
            return 0;
        }
        if (r < 0 && errno != EINTR) return 0xFFFFFFFF;
        if (timeoutMs != 0xFFFFFFFF && waited >= timeoutMs) return 258;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        waited += 2;
    }
}

bool ExitCodeProcess(intptr_t handle, uint32_t* code, bool* killed) {
    pid_t pid = static_cast<pid_t>(handle);
    int status = 0;
    if (!LookupReaped(pid, &status)) {
        if (WaitProcess(handle, 0) != 0) {
            *code = 259; // still active
            return true;
        }
        LookupReaped(pid, &status);
    }
    *code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 128u + static_cast<uint32_t>(WTERMSIG(status));
    if (killed) *killed = WIFSIGNALED(status);
    return true;
}

// The parent learns a signal from waitpid.
void NoteNormalEnd() {}

void CloseProcess(intptr_t handle) {
    pid_t pid = static_cast<pid_t>(handle);
    std::lock_guard lock(ReapedMutex());
    auto& list = ReapedList();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].pid == pid) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    // A process still running stays a zombie until it ends; reap it without waiting if it has.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
}

bool KillProcess(intptr_t handle) { return ::kill(static_cast<pid_t>(handle), SIGKILL) == 0; }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace kv::host
