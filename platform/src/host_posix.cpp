// POSIX backend: native tests, fuzzing and benchmarks. Its file work is in host_posix_files.cpp.
#include "host.h"
#include "host_posix_files.h"

#include "util.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Supplies the POSIX side of the host calls: the backend table, the clock, the environment, and
// starting, waiting for and ending child processes. A process handle here is simply the pid.
// StartProcess builds the argument and environment lists and spawns, then WaitProcess polls the
// child and records its status in a mutex-guarded list. ExitCodeProcess reads that list, and
// CloseProcess drops the entry. The list exists because waitpid hands out a child's status only
// once.
extern char** environ;

namespace kv::host {

namespace {
// Errors without a case of their own become 31.
uint32_t FromErrno(int e, bool forDir = false) {
    switch (e) {
    case ENOENT: return forDir ? 3 : 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return 5;
    case EEXIST: return 80;
    case ENOTEMPTY: return 145;
    case ENOSPC: return 112;
    case ENAMETOOLONG: return 206;
    case ENOMEM: return 8;
    default: return 31;
    }
}
// A tick is 100 ns, so a remainder of 250 ns counts as 2 ticks. For times before 1970 the unsigned
// arithmetic wraps and still lands below the epoch value.
uint64_t ToFileTime(const struct timespec& ts) {
    return util::kUnixEpochFileTime + static_cast<uint64_t>(ts.tv_sec) * util::kTicksPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}
} // namespace

namespace posix {

std::string ExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length has to come from its result.
    return std::string(buf, static_cast<size_t>(n));
}
std::string NormalizeEnvPath(const std::string& path) { return path; }
// Only puts the current folder in front: "." and ".." parts and links stay as they are. When the
// current folder can't be read, the path comes back unchanged.
std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

} // namespace posix

const Backend& StartBackend() {
    static const Backend backend = posix::Files('/', posix::NormalizeEnvPath, posix::AbsolutePath, posix::ExecutablePath);
    return backend;
}

// A variable set to an empty string counts as not set, and `value` is then left untouched.
bool GetEnv(const char* name, std::string* value) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    *value = v;
    return true;
}
uint64_t NowFileTime() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ToFileTime(ts);
}
uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

namespace {
// Splits a command line as the Windows C runtime does, so a program started through Wine gets the
// same words back.
std::vector<std::string> SplitCommandLine(const std::u16string& line) {
    std::vector<std::string> words;
    std::u16string cur;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size();) {
        char16_t c = line[i];
        if (!quoted && (c == u' ' || c == u'\t')) {
            if (inWord) words.push_back(Utf16ToUtf8(cur));
            cur.clear();
            inWord = false;
            ++i;
            continue;
        }
        // Set before quotes are looked at, so a bare "" still yields an empty word.
        inWord = true;
        if (c == u'\\') {
            size_t n = 0;
            while (i < line.size() && line[i] == u'\\') ++n, ++i;
            // Backslashes are special only before a quote. Three and a quote give one backslash
            // and a literal quote; four and a quote give two backslashes, and the quote is left
            // for the next round to open or close quoting.
            if (i < line.size() && line[i] == u'"') {
                cur.append(n / 2, u'\\');
                if (n % 2) {
                    cur.push_back(u'"');
                    ++i;
                }
            } else {
                cur.append(n, u'\\');
            }
            continue;
        }
        if (c == u'"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        cur.push_back(c);
        ++i;
    }
    if (inWord) words.push_back(Utf16ToUtf8(cur));
    return words;
}
bool FindWine(std::string* wine) {
    for (const char* p : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"})
        if (::access(p, X_OK) == 0) {
            *wine = p;
            return true;
        }
    return false;
}
} // namespace

// Writes `out` only on success and `error` only on failure. The program's path goes in as the
// first argument, ahead of the words of `commandLine`.
bool StartProcess(const std::string& exe, const std::u16string& commandLine, const std::string& deviceRoot,
                  const Screen&, Process* out, uint32_t* error) {
    std::vector<std::string> args;
    bool isWindowsProgram = exe.size() > 4 && util::EqualNoCase(Utf8ToUtf16(exe.substr(exe.size() - 4)), u".exe");
    if (isWindowsProgram) {
        std::string wine;
        if (!FindWine(&wine)) {
            *error = 193; // not a program this host can run
            return false;
        }
        args.push_back(wine);
        args.push_back(exe);
        for (auto& w : SplitCommandLine(commandLine)) args.push_back(w);
    } else {
        // A missing file fails here too, so it also gives 193.
        if (::access(exe.c_str(), X_OK) != 0) {
            *error = 193;
            return false;
        }
        args.push_back(exe);
        for (auto& w : SplitCommandLine(commandLine)) args.push_back(w);
    }
    std::vector<std::string> env;
    // Drops an inherited device setting so the child sees only the new one. The 16 characters
    // compared include the "=", which keeps variables whose names merely begin the same way.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KESTOVAR_DEVICE=", 16) != 0) env.emplace_back(*e);
    env.push_back("KESTOVAR_DEVICE=" + deviceRoot);
    // These point into the strings of `args` and `env`, so neither vector may change from here
    // until the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error code instead of setting errno.
    int rc = ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) {
        *error = FromErrno(rc);
        return false;
    }
    out->handle = pid;
    out->pid = static_cast<uint32_t>(pid);
    return true;
}

namespace {
struct Reaped {
    pid_t pid;
    int status;
};
// Hold ReapedMutex for as long as the returned reference is in use.
std::vector<Reaped>& ReapedList() {
    static std::vector<Reaped> list;
    return list;
}
std::mutex& ReapedMutex() {
    static std::mutex m;
    return m;
}
bool LookupReaped(pid_t pid, int* status) {
    std::lock_guard lock(ReapedMutex());
    for (auto& r : ReapedList())
        if (r.pid == pid) {
            *status = r.status;
            return true;
        }
    return false;
}
} // namespace

uint32_t WaitProcess(intptr_t handle, uint32_t timeoutMs) {
    pid_t pid = static_cast<pid_t>(handle);
    int status = 0;
    // Must come before waitpid, which fails for a child already reaped.
    if (LookupReaped(pid, &status)) return 0;
    uint64_t waited = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            std::lock_guard lock(ReapedMutex());
            ReapedList().push_back({pid, status});
            return 0;
        }
        if (r < 0 && errno != EINTR) return 0xFFFFFFFF;
        // Tested after the poll, so a time-out of 0 still looks once. Only the nominal sleeps are
        // counted: 5 ms ends after three of them, at 6.
        if (timeoutMs != 0xFFFFFFFF && waited >= timeoutMs) return 258;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        waited += 2;
    }
}

// A child ended by signal 9 gives 137; `killed` tells that apart from a program that itself exits
// with 137.
bool ExitCodeProcess(intptr_t handle, uint32_t* code, bool* killed) {
    pid_t pid = static_cast<pid_t>(handle);
    int status = 0;
    if (!LookupReaped(pid, &status)) {
        if (WaitProcess(handle, 0) != 0) {
            *code = 259; // still active
            return true;
        }
        // WaitProcess returned 0, so the status is in the list by now.
        LookupReaped(pid, &status);
    }
    *code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 128u + static_cast<uint32_t>(WTERMSIG(status));
    if (killed) *killed = WIFSIGNALED(status);
    return true;
}

// The parent learns a signal from waitpid.
void NoteNormalEnd() {}

void CloseProcess(intptr_t handle) {
    pid_t pid = static_cast<pid_t>(handle);
    std::lock_guard lock(ReapedMutex());
    auto& list = ReapedList();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].pid == pid) {
            // Without this, a later child given the same pid would be taken for one that has
            // ended.
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    // A process still running stays a zombie until it ends; reap it without waiting if it has.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
}

// Only sends the signal; the child's status is still collected by a wait, an exit code query or
// CloseProcess.
bool KillProcess(intptr_t handle) { return ::kill(static_cast<pid_t>(handle), SIGKILL) == 0; }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace kv::host
