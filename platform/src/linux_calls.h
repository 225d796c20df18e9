// The Linux kernel's file calls, for the POSIX backend's file work. The native build makes them
// through the C library; the Win32 build, run under Wine on a Linux host, makes the same calls
// itself (the direct path of host_win32.cpp), so a device program pays the kernel's cost per file
// instead of Wine's. Values and layouts are those of the x86-64 kernel interface. Each call returns
// -1 on failure, with the kernel's error number in Err().
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::host::sys {

// Open flags, file types, error numbers and commands as the kernel has them (not as the Win32
// build's C library numbers its own errors).
inline constexpr int kReadOnly = 0, kReadWrite = 02, kWriteOnly = 01, kCreate = 0100, kExclusive = 0200,
                     kAppend = 02000, kNonBlock = 04000, kDirectory = 0200000, kNoFollow = 0400000, kCloseOnExec = 02000000;
inline constexpr uint32_t kTypeMask = 0170000, kTypeDir = 0040000, kTypeFile = 0100000;
inline constexpr int kEPERM = 1, kENOENT = 2, kEINTR = 4, kENOMEM = 12, kEACCES = 13, kEEXIST = 17, kENOTDIR = 20,
                     kEISDIR = 21, kEINVAL = 22, kENOSPC = 28, kEROFS = 30, kENAMETOOLONG = 36, kENOLCK = 37,
                     kENOSYS = 38, kENOTEMPTY = 39, kEOPNOTSUPP = 95;
inline constexpr int kGetLock = 5, kSetLock = 6, kSetLockWait = 7, kDupCloseOnExec = 1030, kOfdGetLock = 36,
                     kOfdSetLock = 37;
inline constexpr short kReadLock = 0, kWriteLock = 1, kUnlock = 2;
inline constexpr long kTimeOmit = (1l << 30) - 2;

struct Status {
    uint64_t dev = 0, ino = 0;
    uint32_t mode = 0;
    int64_t size = 0;
    int64_t accessSec = 0, accessNsec = 0, writeSec = 0, writeNsec = 0, changeSec = 0, changeNsec = 0;
};
struct Lock {
    short type = 0;
    short whence = 0; // from the start
    int64_t start = 0, len = 0;
    int32_t pid = 0;
};
struct Time {
    int64_t sec = 0;
    long nsec = 0;
};
struct Space {
    uint64_t blockSize = 0, blocks = 0, available = 0;
};

int Err();
int Open(const char* path, int flags, int mode);
int Close(int fd);
// Status of a path (follow: through a final link), of an open file, of a name in an open folder.
int StatPath(const char* path, bool follow, Status* st);
int StatFile(int fd, Status* st);
int StatAt(int dirfd, const char* name, Status* st); // never through a link
int64_t ReadAt(int fd, void* buffer, size_t bytes, int64_t offset);
int64_t WriteAt(int fd, const void* buffer, size_t bytes, int64_t offset);
int64_t Write(int fd, const void* buffer, size_t bytes);
int Truncate(int fd, int64_t size);
int Sync(int fd);
int SyncVolume(int fd);
int LockCall(int fd, int command, Lock* lock);
int Duplicate(int fd); // close-on-exec
int SetTimes(int fd, const Time times[2]);
// Folder entries in the kernel's 64-bit record form: inode 8, offset 8, length 2, type 1, name.
int64_t ReadEntries(int fd, void* buffer, size_t bytes);
int MakeFolder(const char* path, int mode);
int RemoveFolder(const char* path);
int RemoveFile(const char* path);
int Rename(const char* from, const char* to);
// A rename that fails with kEEXIST where `to` exists, in one step; kEINVAL where the file system
// can't (kENOSYS where the kernel can't).
int RenameNoReplace(const char* from, const char* to);
int VolumeSpace(const char* path, Space* space);
void* MapFile(size_t bytes, bool writable, int fd, int64_t offset); // null on failure
int UnmapFile(void* view, size_t bytes);
int ProcessId(); // the host's own number for this process (under Wine not Wine's)

} // namespace kv::host::sys
