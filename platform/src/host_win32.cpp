// Win32 backend: every deliverable, under Wine and on Windows. Under Wine on a Linux host, the file
// work takes the direct path instead: the POSIX backend's own code (host_posix_files.cpp) on the
// kernel's calls, made by this program itself (see ChooseBackend).
#include "host.h"
#include "host_posix_files.h"
#include "linux_calls.h"

#include "util.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace kv::host {

namespace {
std::wstring W(const std::string& s) {
    std::u16string u = Utf8ToUtf16(s);
    return std::wstring(u.begin(), u.end());
}
std::string U(const wchar_t* s, size_t n) {
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}
uint32_t FromWin(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND: return 2;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY: return 3;
    case ERROR_ACCESS_DENIED: return 5;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return 32;
    case ERROR_FILE_EXISTS: return 80;
    case ERROR_ALREADY_EXISTS: return 183;
    case ERROR_DIR_NOT_EMPTY: return 145;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return 112;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return 8;
    default: return e ? static_cast<uint32_t>(e) : 31;
    }
}
uint64_t Ft(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
FILETIME ToFt(uint64_t v) {
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(v);
    f.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return f;
}
HANDLE H(File f) { return reinterpret_cast<HANDLE>(f); }

// The event each program started here sets as it exits, by the program's process id.
std::wstring EndEventName(DWORD pid) { return L"Local\\KestovarEnded." + std::to_wstring(pid); }
struct EndEventTable {
    std::mutex mutex;
    std::map<HANDLE, HANDLE> byProcess;
};
EndEventTable& EndEvents() {
    static EndEventTable table;
    return table;
}
} // namespace

// The file work, served to the platform through the table at the end.
namespace win32 {

// No look at the path before the open: under Wine every look-up of a name that doesn't exist reads the
// whole folder (to match it without regard to case), so a separate check doubled the cost of creating
// a file. Whether the file was there comes from the open itself; folders and links are refused after.
File Open(const std::string& path, bool read, bool write, uint32_t share, Disposition disp, uint32_t* error,
          bool* existed) {
    DWORD access = (read ? GENERIC_READ : 0) | (write ? GENERIC_WRITE : 0);
    DWORD shareMode = ((share & kShareRead) ? FILE_SHARE_READ : 0) | ((share & kShareWrite) ? FILE_SHARE_WRITE : 0) |
                      ((share & kShareDelete) ? FILE_SHARE_DELETE : 0);
    DWORD creation = OPEN_EXISTING;
    switch (disp) {
    case Disposition::CreateNew: creation = CREATE_NEW; break;
    case Disposition::CreateAlways: creation = CREATE_ALWAYS; break;
    case Disposition::OpenExisting: creation = OPEN_EXISTING; break;
    case Disposition::OpenAlways: creation = OPEN_ALWAYS; break;
    case Disposition::TruncateExisting: creation = TRUNCATE_EXISTING; break;
    }
    if (creation == TRUNCATE_EXISTING && !write) access |= GENERIC_WRITE;
    // Without backup semantics a folder can't be opened (access denied); a link is opened itself,
    // never what it points to.
    HANDLE h = CreateFileW(W(path).c_str(), access, shareMode, nullptr, creation,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (existed) *existed = e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND;
        *error = FromWin(e);
        return kNoFile;
    }
    bool was = creation == OPEN_EXISTING || creation == TRUNCATE_EXISTING ||
               ((creation == OPEN_ALWAYS || creation == CREATE_ALWAYS) && GetLastError() == ERROR_ALREADY_EXISTS);
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(h);
        *error = 5;
        return kNoFile;
    }
    if (existed) *existed = was;
    return reinterpret_cast<File>(h);
}

File OpenShared(const std::string& path, bool create, uint32_t* error) {
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = FromWin(GetLastError());
        return kNoFile;
    }
    return reinterpret_cast<File>(h);
}

void Close(File f) {
    if (f != kNoFile) CloseHandle(H(f));
}

// Positioned I/O by moving the file pointer: with an OVERLAPPED offset Wine makes a round trip to its
// server for every read and write (to post a completion), which costs more than the I/O. Every caller
// holds the platform's lock, so nobody moves the pointer in between.
bool Seek(File f, uint64_t offset) {
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(H(f), li, nullptr, FILE_BEGIN) != 0;
}

bool ReadAt(File f, uint64_t offset, void* buffer, size_t bytes, size_t* done) {
    size_t total = 0;
    *done = 0;
    if (!Seek(f, offset)) return false;
    while (total < bytes) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes - total, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(H(f), static_cast<char*>(buffer) + total, chunk, &n, nullptr)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            *done = total;
            return false;
        }
        if (n == 0) break;
        total += n;
    }
    *done = total;
    return true;
}

bool WriteAt(File f, uint64_t offset, const void* buffer, size_t bytes) {
    size_t total = 0;
    if (!Seek(f, offset)) return false;
    while (total < bytes) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes - total, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(H(f), static_cast<const char*>(buffer) + total, chunk, &n, nullptr) || n == 0) return false;
        total += n;
    }
    return true;
}

bool Size(File f, uint64_t* size) {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(H(f), &li)) return false;
    *size = static_cast<uint64_t>(li.QuadPart);
    return true;
}
bool Truncate(File f, uint64_t size) {
    FILE_END_OF_FILE_INFO info;
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(H(f), FileEndOfFileInfo, &info, sizeof info) != 0;
}
bool Flush(File f) { return FlushFileBuffers(H(f)) != 0; }
// Windows syncs a whole volume only for an administrator, so each file of a batch is flushed on its
// own; but all of them at the batch's end and from several threads at once, so that the disk takes
// them together instead of one after another (each flush waits for the disk).
struct OwedFlushes {
    std::mutex mutex;
    std::vector<HANDLE> files; // duplicates: the device's handle may be closed before the flush
};
OwedFlushes& Owed() {
    static OwedFlushes owed;
    return owed;
}
bool FlushLater(File f) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), H(f), GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    std::lock_guard lock(Owed().mutex);
    Owed().files.push_back(copy);
    return true;
}
struct FlushWork {
    const std::vector<HANDLE>* files;
    volatile LONG next = 0, failed = 0;
};
DWORD WINAPI FlushSome(void* param) {
    auto* work = static_cast<FlushWork*>(param);
    for (;;) {
        const LONG i = InterlockedIncrement(&work->next) - 1;
        if (static_cast<size_t>(i) >= work->files->size()) return 0;
        if (!FlushFileBuffers((*work->files)[static_cast<size_t>(i)])) InterlockedExchange(&work->failed, 1);
    }
}
bool SyncOwed() {
    std::vector<HANDLE> files;
    {
        std::lock_guard lock(Owed().mutex);
        files.swap(Owed().files);
    }
    if (files.empty()) return true;
    constexpr size_t kHelpers = 7; // with this thread, eight flushes under way
    FlushWork work;
    work.files = &files;
    HANDLE helpers[kHelpers];
    DWORD started = 0;
    while (started < std::min(kHelpers, files.size() - 1)) {
        HANDLE t = CreateThread(nullptr, 64 * 1024, FlushSome, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!t) break; // the threads there are (this one at least) do the rest
        helpers[started++] = t;
    }
    FlushSome(&work);
    if (started) WaitForMultipleObjects(started, helpers, TRUE, INFINITE);
    for (DWORD i = 0; i < started; ++i) CloseHandle(helpers[i]);
    for (HANDLE f : files) CloseHandle(f);
    return work.failed == 0;
}
bool SetTimes(File f, const uint64_t* lastAccess, const uint64_t* lastWrite) {
    FILETIME a, w;
    if (lastAccess) a = ToFt(*lastAccess);
    if (lastWrite) w = ToFt(*lastWrite);
    return SetFileTime(H(f), nullptr, lastAccess ? &a : nullptr, lastWrite ? &w : nullptr) != 0;
}
// Not GetFileInformationByHandle: under Wine it also asks for the volume's serial number, which costs
// about a millisecond a call.
bool FileStat(File f, Stat* st) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(H(f), FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(H(f), FileStandardInfo, &standard, sizeof standard))
        return false;
    st->isDir = standard.Directory != 0;
    st->isOther = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    st->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    st->lastWrite = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
    st->lastAccess = static_cast<uint64_t>(basic.LastAccessTime.QuadPart);
    st->creation = static_cast<uint64_t>(basic.CreationTime.QuadPart);
    return true;
}

bool StatPath(const std::string& path, Stat* st) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(W(path).c_str(), GetFileExInfoStandard, &data)) return false;
    st->isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    st->isOther = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    st->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    st->lastWrite = Ft(data.ftLastWriteTime);
    st->lastAccess = Ft(data.ftLastAccessTime);
    st->creation = Ft(data.ftCreationTime);
    return true;
}

namespace {
void FillEntry(const WIN32_FIND_DATAW& fd, DirEntry* e) {
    e->name = U(fd.cFileName, wcslen(fd.cFileName));
    e->st.isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e->st.isOther = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    e->st.size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    e->st.lastWrite = Ft(fd.ftLastWriteTime);
    e->st.lastAccess = Ft(fd.ftLastAccessTime);
    e->st.creation = Ft(fd.ftCreationTime);
}
} // namespace

// A search for the name alone gives it as the folder holds it, whatever case `path` has.
bool LookUp(const std::string& path, DirEntry* entry) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(W(path).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    FillEntry(fd, entry);
    return true;
}

bool ListDir(const std::string& path, std::vector<DirEntry>* entries, uint32_t* error) {
    WIN32_FIND_DATAW fd;
    std::wstring pattern = W(path) + L"\\*";
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return true;
        *error = e == ERROR_FILE_NOT_FOUND ? 3 : FromWin(e);
        if (*error == 2) *error = 3;
        return false;
    }
    do {
        if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
        DirEntry e;
        FillEntry(fd, &e);
        entries->push_back(std::move(e));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return true;
}

// The host matches names without regard to case itself: nothing to keep.
bool FolderStamp(const std::string&, Stamp*) { return false; }

bool ListNames(const std::string& path, std::vector<std::string>* names, uint32_t* error) {
    std::vector<DirEntry> entries;
    if (!win32::ListDir(path, &entries, error)) return false;
    for (auto& e : entries) names->push_back(std::move(e.name));
    return true;
}

bool MakeDir(const std::string& path, uint32_t* error) {
    if (CreateDirectoryW(W(path).c_str(), nullptr)) return true;
    *error = FromWin(GetLastError());
    if (*error == 80) *error = 183;
    return false;
}
bool RemoveDir(const std::string& path, uint32_t* error) {
    if (RemoveDirectoryW(W(path).c_str())) return true;
    *error = FromWin(GetLastError());
    return false;
}
bool RemoveFile(const std::string& path, uint32_t* error) {
    if (DeleteFileW(W(path).c_str())) return true;
    *error = FromWin(GetLastError());
    return false;
}
bool Rename(const std::string& from, const std::string& to, bool replace, uint32_t* error) {
    const std::wstring a = W(from), b = W(to);
    // Wine keeps the old name when only its case changes (the new name finds the old entry), so such
    // a rename goes through a name of its own; should the second step fail, the first is undone.
    if (a != b && CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL) {
        const std::wstring step = a + L".~kvcase";
        if (MoveFileExW(a.c_str(), step.c_str(), 0)) {
            if (MoveFileExW(step.c_str(), b.c_str(), 0)) return true;
            const DWORD e = GetLastError();
            MoveFileExW(step.c_str(), a.c_str(), 0);
            SetLastError(e);
        }
        *error = FromWin(GetLastError());
        return false;
    }
    if (MoveFileExW(a.c_str(), b.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
    *error = FromWin(GetLastError());
    if (*error == 80) *error = 183;
    return false;
}
bool FreeSpace(const std::string& path, uint64_t* freeBytes, uint64_t* totalBytes) {
    ULARGE_INTEGER avail, total, totalFree;
    if (!GetDiskFreeSpaceExW(W(path).c_str(), &avail, &total, &totalFree)) return false;
    *freeBytes = avail.QuadPart;
    *totalBytes = total.QuadPart;
    return true;
}

const void* Map(File f, uint64_t offset, size_t bytes) {
    HANDLE m = CreateFileMappingW(H(f), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m) return nullptr;
    void* p = MapViewOfFile(m, FILE_MAP_READ, static_cast<DWORD>(offset >> 32), static_cast<DWORD>(offset), bytes);
    CloseHandle(m); // the view keeps the section alive
    return p;
}
void Unmap(const void* view, size_t) { UnmapViewOfFile(view); }
void* MapShared(File f, size_t bytes) {
    HANDLE m = CreateFileMappingW(H(f), nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(bytes), nullptr);
    if (!m) return nullptr;
    void* p = MapViewOfFile(m, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
    CloseHandle(m);
    return p;
}
void UnmapShared(void* view, size_t) { UnmapViewOfFile(view); }

// The lock and turn bytes lie far beyond any data, so locked regions never get in the way of reads.
// Each is asked for without waiting, again and again: Wine's waiting lock is granted even while a POSIX
// process holds the byte on the host (only a request that fails at once sees it), and the POSIX build
// takes exactly such a lock.
static OVERLAPPED At(uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}
static bool LockByte(File f, uint64_t offset) {
    OVERLAPPED ov = At(offset);
    for (unsigned attempt = 0;; ++attempt) {
        if (LockFileEx(H(f), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return true;
        DWORD e = GetLastError();
        if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) return false;
        Sleep(attempt < 20 ? 0 : 1);
    }
}
static void UnlockByte(File f, uint64_t offset) {
    OVERLAPPED ov = At(offset);
    UnlockFileEx(H(f), 0, 1, 0, &ov);
}
bool Lock(File f) {
    if (!LockByte(f, kTurnOffset)) return false;
    bool locked = LockByte(f, kLockOffset);
    UnlockByte(f, kTurnOffset);
    return locked;
}
void Unlock(File f) { UnlockByte(f, kLockOffset); }

std::string ExecutablePath() {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    if (n == 0 || n >= std::size(buf)) return {};
    return U(buf, n);
}
// Under Wine a Linux path ("/home/x/dev") names the same folder as "Z:\home\x\dev".
std::string NormalizeEnvPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        std::string out = "Z:";
        for (char c : path) out.push_back(c == '/' ? '\\' : c);
        return out;
    }
    std::string out = path;
    for (auto& c : out)
        if (c == '/') c = '\\';
    return out;
}
std::string AbsolutePath(const std::string& path) {
    std::wstring wp = W(NormalizeEnvPath(path));
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetFullPathNameW(wp.c_str(), static_cast<DWORD>(std::size(buf)), buf, nullptr);
    if (n == 0 || n >= std::size(buf)) return path;
    return U(buf, n);
}

bool AppendToFile(const std::string& path, const std::string& text) {
    HANDLE h = CreateFileW(W(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(h);
    return ok && n == text.size();
}

const Backend kBackend{"win32", Open, OpenShared, Close, ReadAt, WriteAt, Size, Truncate, Flush, FlushLater,
                       SyncOwed, SetTimes, FileStat, StatPath, ListDir, LookUp, FolderStamp, ListNames, MakeDir,
                       RemoveDir, RemoveFile, Rename, FreeSpace, Map, Unmap, MapShared, UnmapShared, Lock, Unlock,
                       AppendToFile, '\\', NormalizeEnvPath, AbsolutePath, ExecutablePath};

} // namespace win32

// The direct path's host paths are the Linux host's own: Wine names them as its drives show them.
namespace direct {

using ToUnix = char*(CDECL*)(LPCWSTR);
using ToDos = WCHAR*(CDECL*)(const char*);
ToUnix g_toUnix = nullptr;
ToDos g_toDos = nullptr;

// Wine's Linux name of a DOS path, or "" when it has none.
std::string WineName(const std::string& path) {
    char* unix = g_toUnix ? g_toUnix(W(path).c_str()) : nullptr;
    if (!unix) return {};
    std::string out = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}
bool Exists(const std::string& path) {
    sys::Status st;
    return sys::StatPath(path.c_str(), true, &st) == 0;
}
// A name of Wine's is taken when it, or the folder it lies in, exists on the host: Wine also names
// what lies on a drive it doesn't have, inside its own prefix, where a new image's folders must never
// be made. Below the deepest folder that exists the names are added as they stand; a path with no such
// folder stays a DOS name, which the kernel's calls refuse.
std::string UnixName(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    const std::string name = WineName(path);
    if (!name.empty() && name[0] == '/') {
        const size_t slash = name.find_last_of('/');
        if (Exists(name) || (slash != std::string::npos && slash > 0 && Exists(name.substr(0, slash)))) return name;
    }
    const size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut < 3) return path;
    const std::string parent = UnixName(path.substr(0, cut));
    return parent.empty() || parent[0] != '/' ? path : parent + "/" + path.substr(cut + 1);
}
std::string NormalizeEnvPath(const std::string& path) { return UnixName(path); }
std::string AbsolutePath(const std::string& path) {
    return !path.empty() && path[0] == '/' ? path : UnixName(win32::AbsolutePath(path));
}
std::string ExecutablePath() { return UnixName(win32::ExecutablePath()); }

// A file written through Wine reads back the same through the kernel, and the other way round.
bool SelfTest() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH, folder);
    if (n == 0 || n > MAX_PATH) return false;
    const std::wstring path = folder + std::wstring(L"kestovar-direct-") + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    const char first[] = "written by Wine", second[] = "and by the kernel";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0, got = 0;
    bool ok = WriteFile(h, first, sizeof first, &put, nullptr) && put == sizeof first;
    const std::string unix = UnixName(U(path.c_str(), path.size()));
    const int fd = ok && !unix.empty() && unix[0] == '/' ? sys::Open(unix.c_str(), sys::kReadWrite | sys::kCloseOnExec, 0) : -1;
    char buffer[sizeof second] = {};
    ok = fd >= 0 && sys::ReadAt(fd, buffer, sizeof first, 0) == static_cast<int64_t>(sizeof first) &&
         std::memcmp(buffer, first, sizeof first) == 0 &&
         sys::WriteAt(fd, second, sizeof second, 0) == static_cast<int64_t>(sizeof second);
    if (fd >= 0) sys::Close(fd);
    std::memset(buffer, 0, sizeof buffer);
    ok = ok && SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && ReadFile(h, buffer, sizeof second, &got, nullptr) &&
         got == sizeof second && std::memcmp(buffer, second, sizeof second) == 0;
    CloseHandle(h);
    DeleteFileW(path.c_str());
    return ok;
}

} // namespace direct

// The Win32 calls under Wine where the direct path could be had: Wine keeps its share modes among its
// own handles alone, so beside each open file a descriptor of the kernel's holds the direct path's
// sharing locks (host_posix_files.cpp), and removals and replaces look for other processes' opens as
// the direct path does. Programs on either path then keep the same sharing with each other.
namespace bridged {

struct Shadows {
    std::mutex mutex;
    std::map<File, int> byFile;
};
Shadows& Descriptors() {
    static Shadows shadows;
    return shadows;
}

File Open(const std::string& path, bool read, bool write, uint32_t share, Disposition disp, uint32_t* error,
          bool* existed) {
    // A truncation waits until the sharing allows the open: another process's file stays whole.
    const bool truncates = disp == Disposition::CreateAlways || disp == Disposition::TruncateExisting;
    const Disposition first = disp == Disposition::CreateAlways      ? Disposition::OpenAlways
                              : disp == Disposition::TruncateExisting ? Disposition::OpenExisting
                                                                      : disp;
    const File f = win32::Open(path, read, write || truncates, share, first, error, existed);
    if (f == kNoFile) return kNoFile;
    // A file the kernel can't open for reading shares as Wine alone keeps it.
    const std::string unix = direct::UnixName(path);
    const int fd = sys::Open(unix.c_str(), sys::kReadOnly | sys::kNonBlock | sys::kCloseOnExec | sys::kNoFollow, 0);
    *error = fd < 0 ? 0 : posix::TakeShare(fd, read, write || truncates, share);
    if (*error == 0 && truncates && !win32::Truncate(f, 0)) *error = FromWin(GetLastError());
    if (*error != 0) {
        if (fd >= 0) sys::Close(fd);
        win32::Close(f);
        return kNoFile;
    }
    if (fd >= 0) {
        std::lock_guard lock(Descriptors().mutex);
        Descriptors().byFile[f] = fd;
    }
    return f;
}
void Close(File f) {
    if (f == kNoFile) return;
    {
        std::lock_guard lock(Descriptors().mutex);
        auto it = Descriptors().byFile.find(f);
        if (it != Descriptors().byFile.end()) {
            sys::Close(it->second);
            Descriptors().byFile.erase(it);
        }
    }
    win32::Close(f);
}
bool RemoveFile(const std::string& path, uint32_t* error) {
    if (posix::HeldElsewhere(direct::UnixName(path))) {
        *error = 32;
        return false;
    }
    return win32::RemoveFile(path, error);
}
bool Rename(const std::string& from, const std::string& to, bool replace, uint32_t* error) {
    if (replace && posix::HeldElsewhere(direct::UnixName(to))) {
        *error = 32;
        return false;
    }
    return win32::Rename(from, to, replace, error);
}

} // namespace bridged

namespace {
// The direct path where Wine runs us on a Linux host and it passes its test; the Win32 calls on
// Windows, elsewhere, and when the test fails. With KESTOVAR_HOST "win32" the Win32 calls, which
// keep the direct path's sharing too where that path could be had.
const Backend& ChooseBackend() {
    std::string forced;
    const bool win32Forced = GetEnv("KESTOVAR_HOST", &forced) && forced == "win32";
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    using HostVersion = void(CDECL*)(const char** sysname, const char** release);
    const auto hostVersion = reinterpret_cast<HostVersion>(
        reinterpret_cast<void*>(ntdll ? GetProcAddress(ntdll, "wine_get_host_version") : nullptr));
    if (!hostVersion || !kernel) return win32::kBackend;
    const char* sysname = nullptr;
    const char* release = nullptr;
    hostVersion(&sysname, &release);
    if (!sysname || std::strcmp(sysname, "Linux") != 0) return win32::kBackend;
    direct::g_toUnix = reinterpret_cast<direct::ToUnix>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    direct::g_toDos = reinterpret_cast<direct::ToDos>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
    if (!direct::g_toUnix || !direct::g_toDos || !direct::SelfTest()) return win32::kBackend;
    if (win32Forced) {
        static Backend calls = win32::kBackend;
        calls.open = bridged::Open;
        calls.close = bridged::Close;
        calls.removeFile = bridged::RemoveFile;
        calls.rename = bridged::Rename;
        return calls;
    }
    static Backend backend = posix::Files('/', direct::NormalizeEnvPath, direct::AbsolutePath, direct::ExecutablePath);
    backend.name = "direct";
    return backend;
}
} // namespace

const Backend& StartBackend() {
    static const Backend& chosen = ChooseBackend();
    return chosen;
}

uint64_t NowFileTime() {
    FILETIME f;
    GetSystemTimeAsFileTime(&f);
    return Ft(f);
}
uint32_t ProcessId() { return GetCurrentProcessId(); }
bool GetEnv(const char* name, std::string* value) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(W(name).c_str(), buf, static_cast<DWORD>(std::size(buf)));
    if (n == 0 || n >= std::size(buf)) return false;
    *value = U(buf, n);
    return true;
}

// Wine shows a desktop whose name has a size under this key as one window of that size (a virtual
// desktop), made when the desktop's first program starts. Windows ignores the key.
static void SizeDesktop(const std::wstring& desktop, uint32_t width, uint32_t height) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    const std::wstring size = std::to_wstring(width) + L"x" + std::to_wstring(height);
    wchar_t current[32] = {};
    DWORD bytes = sizeof current - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, desktop.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(current), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ || size != current)
        RegSetValueExW(key, desktop.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(size.c_str()),
                       static_cast<DWORD>((size.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

bool StartProcess(const std::string& exe, const std::u16string& commandLine, const std::string& deviceRoot,
                  const Screen& screen, Process* out, uint32_t* error) {
    std::wstring app = W(exe);
    // A program named by its Linux path (the direct path's host paths) is started by its DOS name.
    if (!exe.empty() && exe[0] == '/' && direct::g_toDos) {
        if (WCHAR* dos = direct::g_toDos(exe.c_str())) {
            app = dos;
            HeapFree(GetProcessHeap(), 0, dos);
        }
    }
    // The program's own name comes first, as Windows expects; WinMain's command line is what follows.
    std::wstring line = L"\"" + app + L"\"";
    if (!commandLine.empty()) line += L" " + std::wstring(commandLine.begin(), commandLine.end());
    // Environment: ours with KESTOVAR_DEVICE set to the device.
    std::wstring env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
            if (_wcsnicmp(p, L"KESTOVAR_DEVICE=", 16) == 0) continue;
            env.append(p);
            env.push_back(L'\0');
        }
        FreeEnvironmentStringsW(block);
    }
    env += L"KESTOVAR_DEVICE=" + W(deviceRoot);
    env.push_back(L'\0');
    env.push_back(L'\0');
    std::wstring desk(screen.desktop.begin(), screen.desktop.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!desk.empty()) {
        if (screen.width && screen.height) SizeDesktop(desk, screen.width, screen.height);
        si.lpDesktop = desk.data();
    }
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> mutableLine(line.begin(), line.end());
    mutableLine.push_back(0);
    // Started held, so the event it sets when it exits (see NoteNormalEnd) is there before it runs.
    if (!CreateProcessW(app.c_str(), mutableLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, env.data(), nullptr, &si, &pi)) {
        *error = FromWin(GetLastError());
        return false;
    }
    HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, EndEventName(pi.dwProcessId).c_str());
    if (ended) {
        std::lock_guard lock(EndEvents().mutex);
        EndEvents().byProcess[pi.hProcess] = ended;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    out->handle = reinterpret_cast<intptr_t>(pi.hProcess);
    out->pid = pi.dwProcessId;
    return true;
}

void NoteNormalEnd() {
    HANDLE ended = OpenEventW(EVENT_MODIFY_STATE, FALSE, EndEventName(GetCurrentProcessId()).c_str());
    if (!ended) return;
    SetEvent(ended);
    CloseHandle(ended);
}

uint32_t WaitProcess(intptr_t handle, uint32_t timeoutMs) {
    DWORD r = WaitForSingleObject(reinterpret_cast<HANDLE>(handle), timeoutMs);
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_TIMEOUT) return 258;
    return 0xFFFFFFFF;
}
// A program killed under Wine reads as having exited with 0: what tells it apart is that it never set
// the event a program sets as it exits. One that isn't ours (no platform) counts as killed too.
bool ExitCodeProcess(intptr_t handle, uint32_t* code, bool* killed) {
    DWORD c = 0;
    if (!GetExitCodeProcess(reinterpret_cast<HANDLE>(handle), &c)) return false;
    *code = c;
    if (killed) {
        std::lock_guard lock(EndEvents().mutex);
        auto it = EndEvents().byProcess.find(reinterpret_cast<HANDLE>(handle));
        *killed = c != STILL_ACTIVE && it != EndEvents().byProcess.end() && WaitForSingleObject(it->second, 0) != WAIT_OBJECT_0;
    }
    return true;
}
void CloseProcess(intptr_t handle) {
    {
        std::lock_guard lock(EndEvents().mutex);
        auto it = EndEvents().byProcess.find(reinterpret_cast<HANDLE>(handle));
        if (it != EndEvents().byProcess.end()) {
            CloseHandle(it->second);
            EndEvents().byProcess.erase(it);
        }
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}
bool KillProcess(intptr_t handle) { return TerminateProcess(reinterpret_cast<HANDLE>(handle), 9) != 0; }
void SleepMs(uint32_t ms) { Sleep(ms); }

} // namespace kv::host
