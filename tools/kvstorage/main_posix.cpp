// kvstorage on Linux: the command line is UTF-8 already; the progress bar when stderr is a terminal.
#include "tools/kvstorage/storage_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

namespace {

// Times to the nanosecond, where the portable file clock would round.
class PosixFiles : public kvtool::HostFiles {
  public:
    bool SetWriteTime(const std::filesystem::path& path, uint64_t filetime) override {
        constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
        if (filetime < kUnixEpoch) return false;
        const uint64_t ticks = filetime - kUnixEpoch;
        const timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(ticks / 10000000), static_cast<long>(ticks % 10000000) * 100}};
        return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    }
    bool Flush(const std::filesystem::path& path) override {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        const bool ok = fsync(fd) == 0;
        close(fd);
        return ok;
    }
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    PosixFiles files;
    kvtool::StorageToolIo io{&std::cout, &std::cerr, isatty(STDERR_FILENO) == 1, &files};
    const int rc = kvtool::RunStorageTool(args, io);
    std::cout.flush();
    return rc;
}
