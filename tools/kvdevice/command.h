// What kvdevice's commands share: the command line as a command sees it, its options, the errors
// that end a command, and the host files and times they read and write. Each group of commands
// (commands_*.cpp) offers a table of its commands; RunDeviceTool looks a command up in them.
#pragma once

#include "formats/text.h"
#include "tools/kvdevice/devaccess.h"
#include "tools/kvdevice/devicetool.h"

#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvtool {

struct UsageError {
    std::string message;
};
struct Failure {
    std::string message;
};

[[noreturn]] void Usage(const std::string& message);
[[noreturn]] void Fail(const std::string& message);

struct Args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;

    bool Has(const std::string& name) const;
    const std::string* Get(const std::string& name) const;
    std::vector<std::string> All(const std::string& name) const;
};

// Options may stand anywhere; "--" ends them. `valued` options take the next word (or "=value").
Args ParseArgs(const std::vector<std::string>& in, size_t start, std::initializer_list<const char*> valued,
               std::initializer_list<const char*> flags);
void ExpectCount(const Args& args, size_t minimum, size_t maximum, const char* usage);
uint32_t U32Arg(const std::string& text, const char* what);

std::filesystem::path HostPath(const std::string& utf8);
std::string ReadHostFile(const std::string& name);
// "-" writes to `out`.
void WriteHostFile(const std::string& name, const std::string& bytes, std::ostream& out);

std::string Narrow(std::u16string_view text);
std::u16string FindName(const kv::DevFindData& d);

// Device local time <-> FILETIME (UTC).
uint64_t LocalTextToUtc(const std::string& text);
std::string UtcToLocalText(uint64_t utc);
kv::DevSystemTime SystemTimeFromText(const std::string& text);

std::string JoinWords(const std::vector<std::string>& words, size_t from);

struct Context {
    const std::vector<std::string>& argv; // starting with the command
    std::ostream& out;
    std::ostream& err;
    const ToolStreams* io = nullptr;
};

// The folder kvdevice runs from, where the build puts the device's own programs.
std::string ExeFolder(const Context& c);
// Switches the device on when it has a screen and its shell isn't running: the ROM programs are
// brought up to date, the shell starts, and this waits until its desktop window is there, so that a
// program started next finds the work area. Returns whether the device was off.
bool SwitchOn(Context& c);
// Creates a folder with its missing parents.
void MakeDeviceFolders(const std::u16string& path);

struct Command {
    const char* name;
    int (*run)(Context&);
};
using CommandTable = std::span<const Command>;

CommandTable ImageCommands();        // create, dump
CommandTable FileCommands();         // ls, cat, put, get, rm, mkdir, attrib, touch
CommandTable RegistryCommands();     // reg
CommandTable DatabaseCommands();     // db
CommandTable NotificationCommands(); // notify, event, due, serve
CommandTable HardwareCommands();     // info, power, card, clock, memory
CommandTable ProgramCommands();      // run, trace
CommandTable ScreenCommands();       // display, screenshot, windows, off
CommandTable KestovarCommands();     // install, uninstall, sessions, verify

} // namespace kvtool
