// The device's ROM programs, kept up to date from the build.
#include "formats/text.h"
#include "tools/kvdevice/devaccess.h"
#include "tools/kvdevice/devicetool.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kv;

namespace kvtool {

namespace {
// The ROM's own date (2025-03-01 00:00 UTC): the same on every device, so that images made alike dump
// alike.
constexpr uint64_t kRomTime = 133852608000000000ULL;
} // namespace

bool InstallRomPrograms(const std::string& hostFolder, std::string* error) {
    const std::filesystem::path folder(std::u8string(hostFolder.begin(), hostFolder.end()));
    for (const char* name : kRomPrograms) {
        std::ifstream in(folder / name, std::ios::binary);
        if (!in) continue; // not built here: the device keeps what it has
        std::ostringstream read;
        read << in.rdbuf();
        const std::string program = read.str();
        const std::u16string path = u"\\Windows\\" + Utf8ToUtf16(name);
        std::string current;
        uint32_t err = 0;
        if (ReadDeviceFile(path, &current, &err) && current == program) continue;
        DevCreateDirectory(u"\\Windows");
        // Files in ROM can't be written; the ROM is being replaced, as a device's update would.
        if (DevGetFileAttributes(path.c_str()) != DEV_INVALID_FILE_ATTRIBUTES)
            DevAdminSetFileAttributes(path.c_str(), DEV_FILE_ATTRIBUTE_NORMAL);
        if (!WriteDeviceFile(path, program.data(), program.size(), kRomTime, &err) ||
            !DevAdminSetFileAttributes(path.c_str(), DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE)) {
            if (error) *error = "can't put " + std::string(name) + " into \\Windows: " + ErrorText(err ? err : DevGetLastError());
            return false;
        }
    }
    return true;
}

} // namespace kvtool
