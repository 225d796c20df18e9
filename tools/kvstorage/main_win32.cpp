// kvstorage.exe: the Win32 console program. The command line arrives in UTF-16 and is handed on in
// UTF-8; output goes out as UTF-8 bytes. Restored files get their times through the file handle,
// to the 100 ns the storage holds.
#include "formats/text.h"
#include "tools/kvstorage/storage_tool.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <iostream>

namespace {

class Win32Files : public kvtool::HostFiles {
  public:
    std::filesystem::path Path(const std::string& utf8) override {
        // Under Wine a Linux path names drive Z:.
        return HostFiles::Path(!utf8.empty() && utf8[0] == '/' ? "Z:" + utf8 : utf8);
    }
    bool SetWriteTime(const std::filesystem::path& path, uint64_t filetime) override {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        const HANDLE h = CreateFileW(
            path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                ? FILE_FLAG_BACKUP_SEMANTICS
                : 0,
            nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        FILETIME ft{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)};
        const bool ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
        CloseHandle(h);
        return ok;
    }
    bool Flush(const std::filesystem::path& path) override {
        const HANDLE h =
            CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const bool ok = FlushFileBuffers(h) != 0;
        CloseHandle(h);
        return ok;
    }
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(kvtool::Utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
    Win32Files files;
    kvtool::StorageToolIo io{&std::cout, &std::cerr, _isatty(_fileno(stderr)) != 0, &files};
    const int rc = kvtool::RunStorageTool(args, io);
    std::cout.flush();
    std::cerr.flush();
    return rc;
}
