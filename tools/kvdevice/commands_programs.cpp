// The device's programs: start one and wait for its end, and read what the device traced.
#include "tools/kvdevice/command.h"

#include <fstream>

using namespace kv;

namespace kvtool {

namespace {

// What run returns for a program that was killed: as a shell reports a program ended by SIGKILL.
constexpr int kKilledExitCode = 137;

int CmdRun(Context& c) {
    // Options only before the program; everything after it is the program's command line.
    size_t i = 1;
    bool wait = true;
    while (i < c.argv.size() && c.argv[i] == "--no-wait") {
        wait = false;
        ++i;
    }
    if (i >= c.argv.size()) Usage("usage: run [--no-wait] DEVICEPATH [ARGS...]");
    const std::string& program = c.argv[i];
    // A bare file name is the device's to resolve (\Windows\NAME).
    const bool bare = program.find('\\') == std::string::npos && program.find('/') == std::string::npos;
    const std::u16string path = bare ? Utf8ToUtf16(program) : DevicePathArg(program);
    const std::u16string commandLine = Utf8ToUtf16(JoinWords(c.argv, i + 1));
    SwitchOn(c);
    DevProcessInfo info{};
    if (!DevCreateProcess(path.c_str(), commandLine.c_str(), &info))
        Fail("can't start " + program + ": " + ErrorText(DevGetLastError()));
    if (!wait) {
        c.out << "started " << program << " (process " << info.processId << ")\n";
        DevCloseHandle(info.process);
        return 0;
    }
    DevWaitForProcess(info.process, 0xFFFFFFFF);
    uint32_t exitCode = 0;
    bool killed = false;
    const bool ok = DevGetProcessEnd(info.process, &exitCode, &killed);
    DevCloseHandle(info.process);
    if (!ok) Fail("can't read the exit code of " + program + ": " + ErrorText(DevGetLastError()));
    // Under Wine a killed program's code reads 0: a caller must not take it for a good run.
    if (killed) {
        c.err << "kvdevice: " << program << " was killed (it ended without exiting)\n";
        return kKilledExitCode;
    }
    if (exitCode != 0) c.err << "kvdevice: " << program << " ended with exit code " << exitCode << "\n";
    return static_cast<int>(exitCode);
}

int CmdTrace(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 0, "trace");
    std::string root = DevHostRoot();
    std::ifstream in(HostPath(root) / "trace.log", std::ios::binary);
#ifdef _WIN32
    // Under Wine the image may be named by its Linux path; Wine shows "/" as drive Z:.
    if (!in && !root.empty() && root[0] == '/') in.open(HostPath("Z:" + root) / "trace.log", std::ios::binary);
#endif
    if (!in) return 0; // nothing traced yet
    c.out << in.rdbuf();
    return 0;
}

} // namespace

CommandTable ProgramCommands() {
    static const Command commands[] = {
        {"run", CmdRun},
        {"trace", CmdTrace},
    };
    return commands;
}

} // namespace kvtool
