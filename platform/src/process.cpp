// Starting device programs.
#include "core.h"
#include "paths.h"
#include "util.h"

namespace kv {

using namespace core;

namespace {

// Owns one host process handle: whoever drops the last hold on the object closes it through the
// destructor, so the number must not be closed anywhere else as well.
struct ProcessObj : Object {
    intptr_t handle = -1;
    uint32_t pid = 0;
    ~ProcessObj() override { host::CloseProcess(handle); }
};

// Names the caller for the trace. The cut accepts both separators, so "/opt/bin/demo" with process
// id 12 gives "demo (pid 12)"; a path without a separator is used whole.
std::string ThisProgram() {
    std::string exe = host::ExecutablePath();
    size_t cut = exe.find_last_of("/\\");
    return (cut == std::string::npos ? exe : exe.substr(cut + 1)) + " (pid " + std::to_string(host::ProcessId()) + ")";
}

// Puts text between quotes for a trace line, with a backslash before each inner quote: a"b becomes
// "a\"b".
std::string Quote(const std::u16string& s) {
    std::string out = "\"";
    for (char c : Utf16ToUtf8(s)) {
        if (c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

} // namespace

namespace core {

bool StartDeviceProgram(const std::u16string& path, const std::u16string& commandLine, const std::string& by,
                        DevProcessInfo* info) {
    std::u16string devicePath = path;
    // A bare name is looked for in the Windows folder: "calc.exe" becomes "\Windows\calc.exe". An
    // empty path is left empty and refused by ResolvePath.
    if (!devicePath.empty() && devicePath.find(u'\\') == std::u16string::npos) devicePath = u"\\Windows\\" + devicePath;
    paths::Location loc;
    uint32_t err = 0;
    if (commandLine.size() > 32767 || commandLine.find(u'\0') != std::u16string::npos) {
        Trace("start refused " + Quote(devicePath) + ": the command line is not valid");
        return Fail(DEV_ERROR_INVALID_PARAMETER);
    }
    if (!paths::ResolvePath(devicePath.c_str(), &loc, &err)) {
        Trace("start refused " + Quote(devicePath) + " by " + by);
        return Fail(err);
    }
    host::Stat st;
    // ResolvePath also succeeds for paths that don't exist, so the host object is looked at here
    // before the start. Roots and folders can't be run and give the same error as a missing file.
    if (loc.isRoot || loc.isCardRoot || !host::StatPath(loc.host, &st) || st.isDir || st.isOther) {
        Trace("start failed " + Quote(loc.device) + " " + Quote(commandLine) + " by " + by + ": no such program");
        return Fail(DEV_ERROR_FILE_NOT_FOUND);
    }
    host::Process p;
    const host::Screen screen{DevQualifiedName(u"Kestovar"), Dev()->cfg.displayWidth, Dev()->cfg.displayHeight};
    if (!host::StartProcess(loc.host, commandLine, Dev()->root, screen, &p, &err)) {
        Trace("start failed " + Quote(loc.device) + " " + Quote(commandLine) + " by " + by + ": error " +
              std::to_string(err));
        return Fail(err);
    }
    Trace("start " + Quote(loc.device) + " " + Quote(commandLine) + " by " + by + " pid " + std::to_string(p.pid));
    // The host handle needs one owner. With `info` it passes to a ProcessObj behind a device
    // handle; without it nobody could close it later, so it is closed at once.
    if (info) {
        auto obj = std::make_unique<ProcessObj>();
        obj->handle = p.handle;
        obj->pid = p.pid;
        info->processId = p.pid;
        info->process = AddHandle(std::move(obj));
    } else {
        host::CloseProcess(p.handle);
    }
    return true;
}

} // namespace core

bool DevCreateProcess(const char16_t* path, const char16_t* commandLine, DevProcessInfo* info) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    if (!path) return Fail(DEV_ERROR_INVALID_PARAMETER);
    size_t len = util::Length16(path, DEV_MAX_PATH);
    if (len >= DEV_MAX_PATH) return Fail(206);
    // The scan stops at 32768 units, one more than StartDeviceProgram accepts, so an overlong line
    // arrives with 32768 and is refused there instead of being cut short. A null line counts as
    // empty.
    std::u16string line = commandLine ? std::u16string(commandLine, util::Length16(commandLine, 32768)) : u"";
    return StartDeviceProgram(std::u16string(path, len), line, ThisProgram(), info);
}

// The mutex covers only the lookup. The wait runs on a copy of the host handle after the block
// ends, or every other call that takes the mutex would stand still until the program finished.
uint32_t DevWaitForProcess(DevHandle process, uint32_t timeoutMs) {
    intptr_t h;
    {
        std::lock_guard lock(Mutex());
        // A timeout of 0 is only a poll and leaves the store as it is.
        if (Dev() && timeoutMs > 0) Dev()->store.Pause(); // the program may want to write the store
        auto* p = GetHandle<ProcessObj>(process);
        if (!p) {
            Fail(DEV_ERROR_INVALID_HANDLE);
            return 0xFFFFFFFF;
        }
        h = p->handle;
    }
    return host::WaitProcess(h, timeoutMs);
}

bool DevGetExitCodeProcess(DevHandle process, uint32_t* exitCode) {
    // DevGetProcessEnd refuses null pointers, so it gets a local flag whose value is then dropped.
    bool killed = false;
    return DevGetProcessEnd(process, exitCode, &killed);
}

bool DevGetProcessEnd(DevHandle process, uint32_t* exitCode, bool* killed) {
    std::lock_guard lock(Mutex());
    auto* p = GetHandle<ProcessObj>(process);
    if (!p || !exitCode || !killed) return Fail(DEV_ERROR_INVALID_HANDLE);
    return host::ExitCodeProcess(p->handle, exitCode, killed) || Fail(DEV_ERROR_INVALID_HANDLE);
}

} // namespace kv
