// What the host's own calls cost a Win32 program for the jobs Kestovar does, with nothing of Kestovar
// in between: the least any Win32 backup or restore pays on this host (under Wine, its per-call cost).
// The comparison runs it on each device's files beside Kestovar.exe and restic.
//
// On the files of FOLDER (a host folder, as the program sees it: Z:\... under Wine), each step timed:
//   list       every folder read with FindFirstFileExW / FindNextFileW;
//   read       every file opened, read whole and closed: the least a checksum of every file costs;
//   store      as read, each file's contents appended to one file in OUT, flushed at the end: the
//              least a first backup into one storage file costs;
//   create     every file written anew into a fresh tree under OUT: created, written, closed
//              (as restic restores);
//   replace    the same through a copy beside its name, renamed into place once closed (as a restore
//              that leaves the old file whole until the new one is complete);
//   flush      as replace, the copy flushed before it is closed (as every file of Kestovar's restore).
// Each writing step starts from an empty OUT, which is removed at the end (untimed). The contents
// written are of each file's size, from memory: where a restore's data comes from is not the floor.
// "start" starts the program once more, which ends at once, and waits for it: the least the start of a
// program by another costs (kvdevice.exe starting Kestovar.exe).
//
// usage: wine_floor.exe start | wine_floor.exe FOLDER OUT
// prints one line per step: the step's name, seconds, files
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double Now() {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Found {
    std::wstring relative; // below the folder walked, "\"-separated
    uint64_t size = 0;
    bool folder = false;
};

bool Skip(const wchar_t* name) { return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0; }

// Every folder and file below `root`, folders before what they hold.
void Walk(const std::wstring& root, const std::wstring& relative, std::vector<Found>* out) {
    WIN32_FIND_DATAW fd;
    const std::wstring pattern = root + relative + L"\\*";
    const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> folders;
    do {
        if (Skip(fd.cFileName)) continue;
        Found f;
        f.relative = relative + L"\\" + fd.cFileName;
        f.folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        f.size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        if (f.folder) folders.push_back(f.relative);
        out->push_back(std::move(f));
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    for (const std::wstring& folder : folders) Walk(root, folder, out);
}

// Reads the file whole; each piece read is appended to `storage` when there is one.
bool ReadWhole(const std::wstring& path, std::vector<char>* buffer, HANDLE storage) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0, put = 0;
    bool ok;
    while ((ok = ReadFile(h, buffer->data(), static_cast<DWORD>(buffer->size()), &n, nullptr) != 0) && n != 0)
        if (storage != INVALID_HANDLE_VALUE && !(WriteFile(storage, buffer->data(), n, &put, nullptr) && put == n)) {
            ok = false;
            break;
        }
    CloseHandle(h);
    return ok;
}

enum class Write { Create, Replace, Flush };

bool WriteOne(const std::wstring& target, uint64_t size, const std::vector<char>& data, Write how) {
    const std::wstring name = how == Write::Create ? target : target + L".~floor";
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    for (uint64_t left = size; ok && left > 0;) {
        const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(left, data.size()));
        DWORD n = 0;
        ok = WriteFile(h, data.data(), chunk, &n, nullptr) && n == chunk;
        left -= chunk;
    }
    if (ok && how == Write::Flush) ok = FlushFileBuffers(h) != 0;
    CloseHandle(h);
    return ok && (how == Write::Create || MoveFileExW(name.c_str(), target.c_str(), 0));
}

void RemoveTree(const std::wstring& root, const std::vector<Found>& found) {
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        const std::wstring path = root + it->relative;
        if (it->folder) RemoveDirectoryW(path.c_str());
        else DeleteFileW(path.c_str());
    }
    RemoveDirectoryW(root.c_str());
}

} // namespace

// Starts this program again with "end" and waits for it.
int StartAgain() {
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 1;
    std::wstring commandLine = std::wstring(L"\"") + self + L"\" end";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && wcscmp(argv[1], L"end") == 0) return 0;
    if (argc == 2 && wcscmp(argv[1], L"start") == 0) return StartAgain();
    if (argc != 3) {
        std::fprintf(stderr, "usage: wine_floor.exe start | wine_floor.exe FOLDER OUT\n");
        return 2;
    }
    const std::wstring folder = argv[1], out = argv[2];
    if (GetFileAttributesW(out.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr, "wine_floor: %ls exists already\n", out.c_str());
        return 2;
    }
    std::vector<Found> found;
    double start = Now();
    Walk(folder, L"", &found);
    const size_t files = static_cast<size_t>(std::count_if(found.begin(), found.end(), [](const Found& f) { return !f.folder; }));
    std::printf("list %.3f %zu\n", Now() - start, files);

    std::vector<char> buffer(1 << 20, 'k');
    start = Now();
    size_t unread = 0;
    for (const Found& f : found)
        if (!f.folder && !ReadWhole(folder + f.relative, &buffer, INVALID_HANDLE_VALUE)) ++unread;
    std::printf("read %.3f %zu\n", Now() - start, files - unread);

    if (!CreateDirectoryW(out.c_str(), nullptr)) {
        std::fprintf(stderr, "wine_floor: can't make %ls (%lu)\n", out.c_str(), GetLastError());
        return 1;
    }
    const std::wstring storagePath = out + L"\\storage";
    const HANDLE storage =
        CreateFileW(storagePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    start = Now();
    unread = 0;
    for (const Found& f : found)
        if (!f.folder && !ReadWhole(folder + f.relative, &buffer, storage)) ++unread;
    const bool stored = storage != INVALID_HANDLE_VALUE && FlushFileBuffers(storage);
    std::printf("store %.3f %zu\n", Now() - start, stored ? files - unread : 0);
    CloseHandle(storage);
    DeleteFileW(storagePath.c_str());
    RemoveDirectoryW(out.c_str());

    for (const auto& [step, how] : {std::pair{"create", Write::Create}, {"replace", Write::Replace}, {"flush", Write::Flush}}) {
        // The folders are made untimed: a restore's folders are few beside its files.
        bool ok = CreateDirectoryW(out.c_str(), nullptr) != 0;
        for (const Found& f : found)
            if (f.folder) ok = ok && CreateDirectoryW((out + f.relative).c_str(), nullptr) != 0;
        if (!ok) {
            std::fprintf(stderr, "wine_floor: can't make the folders under %ls (%lu)\n", out.c_str(), GetLastError());
            return 1;
        }
        start = Now();
        size_t failed = 0;
        for (const Found& f : found)
            if (!f.folder && !WriteOne(out + f.relative, f.size, buffer, how)) ++failed;
        std::printf("%s %.3f %zu\n", step, Now() - start, files - failed);
        std::fflush(stdout);
        RemoveTree(out, found);
        if (failed != 0) {
            std::fprintf(stderr, "wine_floor: %s failed on %zu files\n", step, failed);
            return 1;
        }
    }
    return 0;
}
