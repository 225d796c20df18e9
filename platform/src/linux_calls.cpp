// The kernel's file calls (linux_calls.h): through the C library in the native build, as system calls
// of our own in the Win32 build.
#include "linux_calls.h"

#ifndef _WIN32

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::host::sys {

// The constants go to the kernel unconverted in both builds, so a value that differed from the
// system's own would open or lock files in the wrong way. These asserts stop the native build
// instead.
static_assert(kNonBlock == O_NONBLOCK && kCreate == O_CREAT && kExclusive == O_EXCL && kDirectory == O_DIRECTORY && kNoFollow == O_NOFOLLOW &&
              kCloseOnExec == O_CLOEXEC && kAppend == O_APPEND);
static_assert(kENOENT == ENOENT && kENOTEMPTY == ENOTEMPTY && kENOSPC == ENOSPC && kEOPNOTSUPP == EOPNOTSUPP &&
              kENAMETOOLONG == ENAMETOOLONG);
static_assert(kOfdGetLock == F_OFD_GETLK && kOfdSetLock == F_OFD_SETLK && kSetLockWait == F_SETLKW &&
              kDupCloseOnExec == F_DUPFD_CLOEXEC && kTimeOmit == UTIME_OMIT);

namespace {
// A call a signal interrupted is made again (never a close, which may have closed the descriptor
// all the same).
template <class F>
auto Again(F call) {
    for (;;) {
        const auto r = call();
        if (r != -1 || errno != EINTR) return r;
    }
}
void Fill(const struct stat& s, Status* st) {
    st->dev = s.st_dev;
    st->ino = s.st_ino;
    st->mode = s.st_mode;
    st->size = s.st_size;
    st->accessSec = s.st_atim.tv_sec;
    st->accessNsec = s.st_atim.tv_nsec;
    st->writeSec = s.st_mtim.tv_sec;
    st->writeNsec = s.st_mtim.tv_nsec;
    st->changeSec = s.st_ctim.tv_sec;
    st->changeNsec = s.st_ctim.tv_nsec;
}
// On failure *st keeps what it held. The callers hand over s by reference, so it is read here only
// after the system call has filled it.
int Stat(int rc, const struct stat& s, Status* st) {
    if (rc == 0) Fill(s, st);
    return rc;
}
struct flock ToFlock(const Lock& l) {
    // Zeroed first because the kernel refuses an open-file-description lock whose l_pid isn't 0.
    struct flock f{};
    f.l_type = l.type;
    f.l_whence = SEEK_SET;
    f.l_start = l.start;
    // A length of 0 reaches to the end of the file, however far it grows.
    f.l_len = l.len;
    return f;
}
} // namespace

// Meaningful only straight after a call that failed, before another call can overwrite errno.
int Err() { return errno; }
int Open(const char* path, int flags, int mode) {
    return Again([&] { return ::open(path, flags, mode); });
}
int Close(int fd) { return ::close(fd); }
int StatPath(const char* path, bool follow, Status* st) {
    struct stat s{};
    return Stat(Again([&] { return follow ? ::stat(path, &s) : ::lstat(path, &s); }), s, st);
}
int StatFile(int fd, Status* st) {
    struct stat s{};
    return Stat(Again([&] { return ::fstat(fd, &s); }), s, st);
}
int StatAt(int dirfd, const char* name, Status* st) {
    struct stat s{};
    return Stat(Again([&] { return ::fstatat(dirfd, name, &s, AT_SYMLINK_NOFOLLOW); }), s, st);
}
// Leaves the descriptor's position alone. The count may be less than asked for, and is 0 at the
// end of the file, so a caller needing the full amount has to go on from where it stopped.
int64_t ReadAt(int fd, void* buffer, size_t bytes, int64_t offset) {
    return Again([&] { return ::pread(fd, buffer, bytes, offset); });
}
int64_t WriteAt(int fd, const void* buffer, size_t bytes, int64_t offset) {
    return Again([&] { return ::pwrite(fd, buffer, bytes, offset); });
}
// Writes at the descriptor's own position and moves it, or at the end of the file when it was
// opened with kAppend. It too may write less than asked.
int64_t Write(int fd, const void* buffer, size_t bytes) {
    return Again([&] { return ::write(fd, buffer, bytes); });
}
int Truncate(int fd, int64_t size) {
    return Again([&] { return ::ftruncate(fd, size); });
}
int Sync(int fd) {
    return Again([&] { return ::fsync(fd); });
}
int SyncVolume(int fd) {
    return Again([&] { return ::syncfs(fd); });
}
int LockCall(int fd, int command, Lock* lock) {
    struct flock f = ToFlock(*lock);
    // A waiting kSetLockWait that a signal interrupts goes back to waiting, so a signal handler
    // can't be used to cut the wait short.
    const int rc = Again([&] { return ::fcntl(fd, command, &f); });
    // The query commands answer in the struct: F_UNLCK if the lock could be taken, otherwise the
    // type of a lock in the way. Only the type is handed back; start and len stay as the caller
    // set them.
    if (rc == 0 && (command == kGetLock || command == kOfdGetLock)) lock->type = f.l_type;
    return rc;
}
// The new descriptor shares the open file with the old one, and so its position and its
// open-file-description locks.
int Duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
// times[0] is the access time and times[1] the write time. An nsec of kTimeOmit leaves that time
// as it is.
int SetTimes(int fd, const Time times[2]) {
    struct timespec ts[2];
    for (int i = 0; i < 2; ++i) {
        ts[i].tv_sec = static_cast<time_t>(times[i].sec);
        ts[i].tv_nsec = times[i].nsec;
    }
    return Again([&] { return ::futimens(fd, ts); });
}
// Fills the buffer with the kernel's variable-length directory records and returns the bytes used,
// 0 once the folder is exhausted. The descriptor remembers the place between calls.
int64_t ReadEntries(int fd, void* buffer, size_t bytes) {
    return Again([&] { return ::syscall(SYS_getdents64, fd, buffer, bytes); });
}
int MakeFolder(const char* path, int mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }
int RemoveFolder(const char* path) { return ::rmdir(path); }
int RemoveFile(const char* path) { return ::unlink(path); }
int Rename(const char* from, const char* to) {
    return Again([&] { return ::rename(from, to); });
}
int RenameNoReplace(const char* from, const char* to) {
    // The closing 1 is renameat2's no-replace flag: if the target exists, the call fails with
    // EEXIST and leaves it untouched.
    return Again([&] { return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1)); });
}
int VolumeSpace(const char* path, Space* space) {
    struct statfs v{};
    if (Again([&] { return ::statfs(path, &v); }) != 0) return -1;
    // The block counts are in units of f_frsize; f_bsize stands in where a file system leaves that
    // at 0. With 4096-byte blocks and 1000 available, 4,096,000 bytes are free to an ordinary
    // user.
    space->blockSize = static_cast<uint64_t>(v.f_frsize ? v.f_frsize : v.f_bsize);
    space->blocks = v.f_blocks;
    space->available = v.f_bavail;
    return 0;
}
// The offset must be a multiple of the page size, and a length of 0 fails. The mapping is shared,
// so writes reach the file, and it outlives the closing of fd. Failure is turned into null, since
// MAP_FAILED is not null.
void* MapFile(size_t bytes, bool writable, int fd, int64_t offset) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, offset);
    return p == MAP_FAILED ? nullptr : p;
}
int UnmapFile(void* view, size_t bytes) { return ::munmap(view, bytes); }
int ProcessId() { return static_cast<int>(::getpid()); }

} // namespace kv::host::sys

#else // the Win32 build: the kernel's calls made directly (x86-64 Linux numbers and layouts)

namespace kv::host::sys {

namespace {

// Plays the part of errno, one per thread. Success doesn't clear it, so it is worth reading only
// after a failure.
thread_local int t_error = 0;

// 64-bit arguments whatever `long` is (32 bits in the Win32 build).
using Arg = int64_t;
// The fourth argument travels in r10 because the syscall instruction itself overwrites rcx and
// r11, which are listed as clobbered for the same reason. The register variables are there to pin
// r10, r8 and r9. "memory" tells the compiler that the kernel reads and writes through pointers it
// sees only as integers; without it, a zeroed struct could be taken as still zero after the call.
Arg Raw(Arg n, Arg a, Arg b, Arg c, Arg d, Arg e, Arg f) {
    Arg ret;
    register Arg r10 asm("r10") = d;
    register Arg r8 asm("r8") = e;
    register Arg r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return ret;
}
// A call a signal interrupted is made again (Wine's own signals come at any time); never a close,
// which may have closed the descriptor all the same.
Arg Call(Arg n, Arg a = 0, Arg b = 0, Arg c = 0, Arg d = 0, Arg e = 0, Arg f = 0) {
    for (;;) {
        const Arg r = Raw(n, a, b, c, d, e, f);
        // Raw gives the kernel's bare answer, so an interruption shows as a negative number rather
        // than through t_error. The 3 is kSysClose.
        if (r != -kEINTR || n == 3) return r;
    }
}
// The kernel answers -errno: kept for Err, -1 for the caller.
Arg Result(Arg r) {
    // Errors lie in -4095 to -1: an answer of -2 sets t_error to 2 and returns -1. Other values,
    // such as a count or a mapped address, pass unchanged, so -1 from here always means failure.
    if (r < 0 && r > -4096) {
        t_error = static_cast<int>(-r);
        return -1;
    }
    return r;
}
Arg P(const void* p) { return static_cast<Arg>(reinterpret_cast<intptr_t>(p)); }
// A host path here is a Linux path from the root. Anything else (a DOS name Wine couldn't map) would
// name a file in the current folder: refused as missing.
bool Rooted(const char* path) {
    if (path && path[0] == '/') return true;
    t_error = kENOENT;
    return false;
}

enum : Arg {
    kSysWrite = 1, kSysClose = 3, kSysFstat = 5, kSysMmap = 9, kSysMunmap = 11, kSysPread = 17, kSysPwrite = 18,
    kSysGetpid = 39, kSysFcntl = 72, kSysFsync = 74, kSysFtruncate = 77, kSysStatfs = 137, kSysGetdents64 = 217, kSysOpenat = 257,
    kSysMkdirat = 258, kSysNewfstatat = 262, kSysUnlinkat = 263, kSysRenameat = 264, kSysUtimensat = 280,
    kSysSyncfs = 306, kSysRenameat2 = 316
};
// The kernel ignores the directory argument for a path from the root, so kAtCwd merely fills the
// place.
constexpr Arg kAtCwd = -100, kAtNoFollow = 0x100, kAtRemoveDir = 0x200;

// The kernel's struct stat (144 bytes), struct flock (32) and struct statfs (120).
struct KStat {
    // Fixed-width fields, because `long` would be too short here. They add up as 24 + 16 + 8 + 24
    // + 48 + 24 = 144 bytes; a field of another size would shift the ones after it.
    uint64_t dev, ino, nlink;
    uint32_t mode, uid, gid, pad;
    uint64_t rdev;
    int64_t size, blksize, blocks;
    int64_t atime, atimeNsec, mtime, mtimeNsec, ctime, ctimeNsec;
    int64_t unused[3];
};
static_assert(sizeof(KStat) == 144);
struct KFlock {
    short type, whence;
    // Written out to show the gap that puts start at byte 8.
    int32_t pad;
    int64_t start, len;
    int32_t pid, pad2;
};
static_assert(sizeof(KFlock) == 32);
struct KStatfs {
    int64_t type, bsize;
    uint64_t blocks, bfree, bavail, files, ffree;
    int32_t fsid[2];
    int64_t namelen, frsize, flags, spare[4];
};
static_assert(sizeof(KStatfs) == 120);

int Stat(Arg rc, const KStat& s, Status* st) {
    if (rc != 0) return -1;
    st->dev = s.dev;
    st->ino = s.ino;
    st->mode = s.mode;
    st->size = s.size;
    st->accessSec = s.atime;
    st->accessNsec = s.atimeNsec;
    st->writeSec = s.mtime;
    st->writeNsec = s.mtimeNsec;
    st->changeSec = s.ctime;
    st->changeNsec = s.ctimeNsec;
    return 0;
}

} // namespace

int Err() { return t_error; }
int Open(const char* path, int flags, int mode) {
    if (!Rooted(path)) return -1;
    return static_cast<int>(Result(Call(kSysOpenat, kAtCwd, P(path), flags, mode)));
}
int Close(int fd) { return static_cast<int>(Result(Call(kSysClose, fd))); }
int StatPath(const char* path, bool follow, Status* st) {
    if (!Rooted(path)) return -1;
    KStat s{};
    return Stat(Result(Call(kSysNewfstatat, kAtCwd, P(path), P(&s), follow ? 0 : kAtNoFollow)), s, st);
}
int StatFile(int fd, Status* st) {
    KStat s{};
    return Stat(Result(Call(kSysFstat, fd, P(&s))), s, st);
}
int StatAt(int dirfd, const char* name, Status* st) {
    KStat s{};
    return Stat(Result(Call(kSysNewfstatat, dirfd, P(name), P(&s), kAtNoFollow)), s, st);
}
int64_t ReadAt(int fd, void* buffer, size_t bytes, int64_t offset) {
    return Result(Call(kSysPread, fd, P(buffer), static_cast<Arg>(bytes), offset));
}
int64_t WriteAt(int fd, const void* buffer, size_t bytes, int64_t offset) {
    return Result(Call(kSysPwrite, fd, P(buffer), static_cast<Arg>(bytes), offset));
}
int64_t Write(int fd, const void* buffer, size_t bytes) { return Result(Call(kSysWrite, fd, P(buffer), static_cast<Arg>(bytes))); }
int Truncate(int fd, int64_t size) { return static_cast<int>(Result(Call(kSysFtruncate, fd, size))); }
int Sync(int fd) { return static_cast<int>(Result(Call(kSysFsync, fd))); }
int SyncVolume(int fd) { return static_cast<int>(Result(Call(kSysSyncfs, fd))); }
int LockCall(int fd, int command, Lock* lock) {
    // Zeroed so that pid is 0, as the open-file-description commands demand.
    KFlock f{};
    f.type = lock->type;
    // Start is counted from the beginning of the file, like SEEK_SET in the native build.
    f.whence = 0;
    f.start = lock->start;
    f.len = lock->len;
    const int rc = static_cast<int>(Result(Call(kSysFcntl, fd, command, P(&f))));
    if (rc == 0 && (command == kGetLock || command == kOfdGetLock)) lock->type = f.type;
    return rc;
}
int Duplicate(int fd) { return static_cast<int>(Result(Call(kSysFcntl, fd, kDupCloseOnExec, 0))); }
int SetTimes(int fd, const Time times[2]) {
    // Two 64-bit fields, the layout the kernel reads.
    struct {
        int64_t sec;
        long long nsec;
    } ts[2] = {{times[0].sec, times[0].nsec}, {times[1].sec, times[1].nsec}};
    // A null path makes utimensat act on the descriptor itself.
    return static_cast<int>(Result(Call(kSysUtimensat, fd, 0, P(ts), 0)));
}
int64_t ReadEntries(int fd, void* buffer, size_t bytes) {
    return Result(Call(kSysGetdents64, fd, P(buffer), static_cast<Arg>(bytes)));
}
int MakeFolder(const char* path, int mode) {
    return Rooted(path) ? static_cast<int>(Result(Call(kSysMkdirat, kAtCwd, P(path), mode))) : -1;
}
int RemoveFolder(const char* path) {
    // The flag makes unlinkat remove an empty folder; without it, as in RemoveFile, a folder is
    // refused.
    return Rooted(path) ? static_cast<int>(Result(Call(kSysUnlinkat, kAtCwd, P(path), kAtRemoveDir))) : -1;
}
int RemoveFile(const char* path) {
    return Rooted(path) ? static_cast<int>(Result(Call(kSysUnlinkat, kAtCwd, P(path), 0))) : -1;
}
int Rename(const char* from, const char* to) {
    if (!Rooted(from) || !Rooted(to)) return -1;
    return static_cast<int>(Result(Call(kSysRenameat, kAtCwd, P(from), kAtCwd, P(to))));
}
int RenameNoReplace(const char* from, const char* to) {
    if (!Rooted(from) || !Rooted(to)) return -1;
    return static_cast<int>(Result(Call(kSysRenameat2, kAtCwd, P(from), kAtCwd, P(to), 1)));
}
int VolumeSpace(const char* path, Space* space) {
    if (!Rooted(path)) return -1;
    KStatfs v{};
    if (Result(Call(kSysStatfs, P(path), P(&v))) != 0) return -1;
    space->blockSize = static_cast<uint64_t>(v.frsize ? v.frsize : v.bsize);
    space->blocks = v.blocks;
    space->available = v.bavail;
    return 0;
}
void* MapFile(size_t bytes, bool writable, int fd, int64_t offset) {
    // Address 0 lets the kernel choose the place. Protection is 1 for read, plus 2 for write, so 3
    // for a writable view.
    const Arg r = Result(Call(kSysMmap, 0, static_cast<Arg>(bytes), 1 | (writable ? 2 : 0), 1 /* shared */, fd, offset));
    return r == -1 ? nullptr : reinterpret_cast<void*>(static_cast<intptr_t>(r));
}
int UnmapFile(void* view, size_t bytes) { return static_cast<int>(Result(Call(kSysMunmap, P(view), static_cast<Arg>(bytes)))); }
// This call can't fail, so it needs no Result. The number is the Linux process id, not the one
// Win32 calls report.
int ProcessId() { return static_cast<int>(Call(kSysGetpid)); }

} // namespace kv::host::sys

#endif
