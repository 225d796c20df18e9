// kvdevice: create, inspect and change device images, fire the device's events and run its programs.
// The commands live here, portable (no <windows.h>), so they run natively in the unit tests and in
// the Win32 program; main_win32.cpp only converts the command line and the streams.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kvtool {

// What only the Win32 program can reach: the device's screen (the desktop its programs run on).
struct ScreenAccess {
    virtual ~ScreenAccess() = default;
    virtual bool ShellRunning() = 0;
    virtual bool Screenshot(const std::string& pngFile, std::string* error) = 0;
    virtual void ListWindows(std::ostream& out) = 0;
    // Asks the device's programs to close, then the shell; false when some are still open.
    virtual bool SwitchOff(std::string* error) = 0;
};

struct ToolStreams {
    std::ostream* out; // UTF-8 text (and file contents for `cat`)
    std::ostream* err; // messages; every failure writes one here
    std::string exePath; // the program's own host path, to find the device by walking up
    ScreenAccess* screen = nullptr; // null where there is no screen (the portable tests)
};

// Runs one kvdevice command line (without the program name). Returns the exit code: 0 success,
// 1 a failure, 2 a usage error; `run` returns the device program's exit code.
int RunDeviceTool(const std::vector<std::string>& args, const ToolStreams& io);

// The usage text printed for no arguments and --help.
const char* DeviceToolUsage();

// --- Pieces the commands are built of, for the tests.

struct TemplateOptions {
    std::string templateName = "pocketpc"; // or "empty"
    uint32_t files = 0;
    uint32_t registryItems = 0;
    uint32_t records = 0;
    uint64_t seed = 1;
};
// Fills the attached (new) device with the template and the generated objects. Messages go to
// `error` on failure.
bool FillDevice(const TemplateOptions& options, std::string* error);

struct DumpOptions {
    bool oids = false;
    bool data = true;   // content hashes of files
    bool cards = true;  // the memory cards' folders
};
// The device's own programs, which a handheld has in ROM: the shell and the help viewer. Taken
// from `hostFolder` (where the build puts them, beside kvdevice) into \Windows, in ROM, when the
// attached device lacks them or has other ones; none of them there is no error.
inline constexpr const char* kRomPrograms[] = {"shell32.exe", "peghelp.exe"};
bool InstallRomPrograms(const std::string& hostFolder, std::string* error);

// The canonical text of the attached device.
bool DumpDevice(const DumpOptions& options, std::string* text, std::string* error);

} // namespace kvtool
