// Kestovar on the device: install and remove its package through the device's installer, and check
// its storage (the sessions, and every stored record against the journal).
#include "tools/kvdevice/command.h"

#include "storage/settings.h"
#include "tools/kvdevice/storage_check.h"

#include <cstdio>
#include <fstream>

using namespace kv;

namespace kvtool {

namespace {

// Changes A to Z only and needs no locale; the bytes of other UTF-8 characters pass through
// untouched.
std::string LowerAscii(std::string text) {
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

// A host file or folder named on the command line; under Wine a Linux path is found through Z:.
std::filesystem::path HostEntry(const std::string& name) {
    // The name is tried as given first, and the Z: form only if that isn't found: /home/me/a.cab
    // becomes Z:/home/me/a.cab. The error code overload keeps exists from throwing; a path that
    // can't be examined counts as missing.
    std::filesystem::path path = HostPath(name);
    std::error_code ec;
#ifdef _WIN32
    if (!std::filesystem::exists(path, ec) && !name.empty() && name[0] == '/') path = HostPath("Z:" + name);
#endif
    if (!std::filesystem::exists(path, ec)) Fail(name + " doesn't exist");
    return path;
}

std::string HostPathText(const std::filesystem::path& path) {
    // u8string gives UTF-8 on each platform, where string() on Windows would go through the code
    // page and could lose characters. Its elements are char8_t, so they are copied one by one into
    // a plain string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The package: a .cab file, or the one Kestovar*.cab (else the one .cab) in a folder.
std::filesystem::path PackageArg(const std::string& name) {
    const std::filesystem::path path = HostEntry(name);
    std::error_code ec;
    // A path that isn't a folder is taken as the package whatever its extension; the .cab test is
    // for folders only.
    if (!std::filesystem::is_directory(path, ec)) return path;
    std::vector<std::filesystem::path> cabs, ours;
    for (const auto& item : std::filesystem::directory_iterator(path, ec)) {
        const std::string file = LowerAscii(HostPathText(item.path().filename()));
        // The length test must come before the compare: for a name shorter than four characters,
        // size() - 4 would wrap round and compare would throw. The name is already in lower case,
        // so X.CAB counts too.
        if (!item.is_regular_file(ec) || file.size() < 4 || file.compare(file.size() - 4, 4, ".cab") != 0) continue;
        cabs.push_back(item.path());
        if (file.rfind("kestovar", 0) == 0) ours.push_back(item.path());
    }
    // A single Kestovar package wins over other packages beside it: Kestovar.cab and Other.cab
    // give the first. Two Kestovar packages give no choice, and since they are both in cabs as
    // well, the second test fails too and the command ends with an error.
    if (ours.size() == 1) return ours[0];
    if (cabs.size() == 1) return cabs[0];
    Fail(cabs.empty() ? "no package (.cab) in " + name + " (build it first)" : "more than one package (.cab) in " + name);
}

constexpr char16_t kInstaller[] = u"\\Windows\\wceload.exe";

// The device's installer is one of its own programs, kept in ROM; it comes from beside kvdevice.exe
// (or --installer) and is put in place, or replaced, when the device's copy differs.
void PlaceInstaller(Context& c, const Args& args) {
    std::filesystem::path source;
    // A file named with --installer must exist, which HostEntry checks; the default path is
    // checked below.
    if (const auto* given = args.Get("--installer")) source = HostEntry(*given);
    else source = HostPath(c.io ? c.io->exePath : std::string()).parent_path() / "wceload.exe";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source, ec))
        Fail("the device's installer " + HostPathText(source) + " is missing (build it first, or name it with --installer)");
    const std::string bytes = ReadHostFile(HostPathText(source));
    std::string onDevice;
    uint32_t code = 0;
    // Compares the contents, not dates or sizes alone, and leaves an equal copy untouched with its
    // attributes.
    if (ReadDeviceFile(kInstaller, &onDevice, &code) && onDevice == bytes) return;
    MakeDeviceFolders(u"\\Windows");
    // An earlier run left the file read-only, so its attributes are reset before it is written
    // over. The result isn't checked, since on a new device there is no such file yet.
    DevAdminSetFileAttributes(kInstaller, DEV_FILE_ATTRIBUTE_NORMAL);
    if (!WriteDeviceFile(kInstaller, bytes.data(), bytes.size(), 0, &code))
        Fail(Narrow(kInstaller) + ": " + ErrorText(code));
    // Set last, because the read-only bit must not be there during the write. The value is 0x2000
    // + 0x40 + 0x04 + 0x01.
    DevAdminSetFileAttributes(kInstaller, 0x2045); // in ROM, a ROM module, system, read-only
}

// Runs the installer with a command line and waits; its messages (traced by it without a person)
// are shown as they were said.
int RunInstaller(Context& c, const std::u16string& commandLine) {
    const std::string root = DevHostRoot();
    std::filesystem::path trace = HostPath(root) / "trace.log";
#ifdef _WIN32
    std::error_code ec;
    if (!std::filesystem::exists(HostPath(root), ec) && !root.empty() && root[0] == '/') trace = HostPath("Z:" + root) / "trace.log";
#endif
    std::error_code sizeError;
    // The length before the start marks where this run's lines begin, so it must be taken before
    // the process is created. If there is no trace yet, sizeError is set and the file is read from
    // its beginning.
    const uintmax_t before = std::filesystem::file_size(trace, sizeError);
    DevProcessInfo info{};
    if (!DevCreateProcess(kInstaller, commandLine.c_str(), &info))
        Fail("can't start the device's installer: " + ErrorText(DevGetLastError()));
    // Waits without a time limit; the trace is opened only after the end, when the installer has
    // written all it will.
    DevWaitForProcess(info.process, 0xFFFFFFFF);
    uint32_t exitCode = 0;
    const bool ok = DevGetExitCodeProcess(info.process, &exitCode);
    DevCloseHandle(info.process);
    if (!ok) Fail("can't read the installer's exit code: " + ErrorText(DevGetLastError()));
    std::ifstream in(trace, std::ios::binary);
    if (in && !sizeError) in.seekg(static_cast<std::streamoff>(before));
    const std::string mark = " wceload: ";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(mark);
        // What stands before the mark is cut off, so a line ending in " wceload: Copying files" is
        // shown as "Copying files". The exit code line is left out, as the code itself is
        // returned.
        if (at != std::string::npos && line.find("wceload: exit code") == std::string::npos)
            c.out << "  " << line.substr(at + mark.size()) << "\n";
    }
    return static_cast<int>(exitCode);
}

// Puts the installer in place, copies the package and any registry file to the device, runs the
// installer on them and clears up before it looks at the exit code, so the copies go after a
// failed installation too.
int CmdInstall(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--to", "--reg", "--installer"}, {"--interactive"});
    ExpectCount(args, 1, 1, "install PACKAGE [--to main|CARD] [--reg FILE] [--interactive] [--installer FILE]");
    const std::filesystem::path package = PackageArg(args.positional[0]);
    PlaceInstaller(c, args);

    // The package goes where the desktop's application manager puts it, the registry file beside it.
    const std::u16string folder = u"\\Windows\\AppMgr\\Install";
    // Notes which folders are missing before they are made, outer one first, so that only those
    // made here are removed afterwards.
    std::vector<std::u16string> made;
    for (const std::u16string& f : {std::u16string(u"\\Windows\\AppMgr"), folder})
        if (DevGetFileAttributes(f.c_str()) == DEV_INVALID_FILE_ATTRIBUTES) made.push_back(f);
    MakeDeviceFolders(folder);
    const std::u16string cab = folder + u"\\" + Utf8ToUtf16(HostPathText(package.filename()));
    // Takes the package's name with another extension: Kestovar.cab goes with Kestovar.reg,
    // whatever the file given to --reg is called.
    const std::u16string reg = folder + u"\\" + Utf8ToUtf16(HostPathText(package.stem())) + u".reg";
    uint32_t code = 0;
    const std::string bytes = ReadHostFile(HostPathText(package));
    if (!WriteDeviceFile(cab, bytes.data(), bytes.size(), 0, &code)) Fail(Narrow(cab) + ": " + ErrorText(code));
    if (const auto* r = args.Get("--reg")) {
        const std::string text = ReadHostFile(HostPathText(HostEntry(*r)));
        if (!WriteDeviceFile(reg, text.data(), text.size(), 0, &code)) Fail(Narrow(reg) + ": " + ErrorText(code));
    }

    // The package's path comes first: the hooks look for the registry file in its folder.
    std::u16string line = u"\"" + cab + u"\"";
    if (!args.Has("--interactive")) line += u" /noui";
    if (const auto* to = args.Get("--to")) line += u" /dest \"" + Utf8ToUtf16(*to) + u"\"";
    c.out << "installing " << HostPathText(package.filename()) << " with " << Narrow(kInstaller) << "\n";
    const int rc = RunInstaller(c, line);
    DevDeleteFile(cab.c_str()); // the installer deletes it after a success; not after a failure
    DevDeleteFile(reg.c_str());
    // Backwards, so that Install goes before the AppMgr folder that holds it.
    for (auto f = made.rbegin(); f != made.rend(); ++f) DevRemoveDirectory(f->c_str());
    if (rc == 0) {
        std::u16string dir;
        // The setting is read after the installer has ended. If it isn't there, the line is left
        // out and the command still succeeds.
        if (ReadSettingString(u"InstDir", &dir)) c.out << "Kestovar is installed in " << Narrow(dir) << "\n";
        return 0;
    }
    // Code 1 is told apart from other failures.
    Fail(rc == 1 ? "the installation was cancelled or undone; the device is as it was"
                 : "the installer failed (exit code " + std::to_string(rc) + ")");
}

int CmdUninstall(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--installer"}, {"--interactive"});
    ExpectCount(args, 0, 1, "uninstall [\"PROVIDER NAME\"] [--interactive] [--installer FILE]");
    // The name is passed on as typed and has to be the one the installer knows the program by.
    const std::string name = args.positional.empty() ? "Norvane Kestovar" : args.positional[0];
    PlaceInstaller(c, args);
    std::u16string line = u"/remove \"" + Utf8ToUtf16(name) + u"\"";
    if (!args.Has("--interactive")) line += u" /noui";
    const int rc = RunInstaller(c, line);
    if (rc == 0) {
        c.out << name << " is removed\n";
        return 0;
    }
    Fail(rc == 1 ? "the removal was cancelled" : "the removal failed (exit code " + std::to_string(rc) + ")");
}

std::u16string StorageArg(const Args& args) {
    std::u16string base;
    std::string error;
    if (!StorageBasePath(args.positional.empty() ? std::string() : args.positional[0], &base, &error)) Fail(error);
    return base;
}

// Puts a description on one line for the table. A run of line breaks becomes one " / ", written
// only when another character follows, so breaks at the start and the end vanish:
// "Full\r\n\r\nweekly\r\n" becomes "Full / weekly".
std::string OneLine(const std::u16string& text) {
    std::string line;
    bool pendingBreak = false;
    for (const char ch : Narrow(text)) {
        if (ch == '\r' || ch == '\n') {
            // Stays false while nothing has been written yet, which drops leading breaks.
            pendingBreak = !line.empty();
            continue;
        }
        if (pendingBreak) line += " / ";
        pendingBreak = false;
        line += ch;
    }
    return line;
}

// Damage doesn't stop the listing: what can be read is printed first, and the command then ends in
// an error that sends the reader to verify.
int CmdSessions(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 1, "sessions [STORAGE]");
    const std::u16string base = StorageArg(args);
    std::vector<SessionSummary> sessions;
    uint32_t damaged = 0;
    std::string error;
    if (!ReadSessions(base, &sessions, &damaged, &error)) Fail(error);
    c.out << "storage " << Narrow(base) << " (.jrn, .sav)\n";
    const std::string damagedText =
        std::to_string(damaged) + " damaged journal entries are left out (kvdevice verify tells which)";
    if (sessions.empty()) {
        c.out << "no sessions yet\n";
        // An empty list with damaged entries is a failure, since the sessions may be missing
        // because of them.
        if (damaged != 0) Fail(damagedText);
        return 0;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%7s  %-19s  %7s  %5s  %12s  %s\n", "session", "date", "stored", "gone", "bytes",
                  "description");
    c.out << line;
    uint32_t unreadable = 0;
    for (const SessionSummary& s : sessions) {
        unreadable += s.unreadable;
        const std::string date = s.titleRead ? UtcToLocalText(s.time) : std::string("?");
        // Only the columns of limited width go through the buffer. The description can be of any
        // length and is written straight to the stream.
        std::snprintf(line, sizeof line, "%7u  %-19s  %7u  %5u  %12llu  ", static_cast<unsigned>(s.session),
                      date.c_str(), s.stored, s.gone, static_cast<unsigned long long>(s.bytes));
        c.out << line << (s.titleRead ? OneLine(s.description) : std::string("(no readable title)")) << "\n";
    }
    // Damaged journal entries are reported before unreadable records; when there are both, only
    // the first message appears.
    if (damaged != 0) Fail(damagedText);
    if (unreadable != 0)
        Fail(std::to_string(unreadable) + " stored records of the storage can't be read (kvdevice verify tells which)");
    return 0;
}

int CmdVerify(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 1, "verify [STORAGE]");
    const std::u16string base = StorageArg(args);
    VerifyResult result;
    std::string error;
    // This is for a storage that couldn't be checked at all. Damage that the check finds comes
    // back in the result and is listed below.
    if (!VerifyStorage(base, &result, &error)) Fail(error);
    c.out << "storage " << Narrow(base) << ": " << result.entries << " journal entries in " << result.sessions
          << " sessions, " << result.dataBytes << " bytes of data checked\n";
    for (const std::string& problem : result.problems) c.out << "DAMAGED  " << problem << "\n";
    for (const Damage& d : result.damages) {
        c.out << "DAMAGED  session " << d.session << "  " << KindName(d.kind, d.folder) << "  ";
        // An object whose name couldn't be found is shown by its two identifiers instead.
        if (!d.name.empty()) c.out << d.name;
        else c.out << "(name unknown: dwOID " << Hex32(d.dwOID) << ", KestOID " << Hex32(d.KestOID) << ")";
        c.out << ": " << d.what << "\n";
    }
    if (result.Sound()) {
        c.out << "sound: every stored record and its data match the journal\n";
        return 0;
    }
    // Adds the plural s for all numbers but one: "0 problems", "1 problem", "2 problems".
    auto count = [](size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    c.out << "NOT SOUND: " << count(result.damages.size(), "damaged object") << ", "
          << count(result.problems.size(), "problem") << " of the storage as a whole\n";
    // Returned rather than raised through Fail, as the findings are already in the output; a
    // script can tell a damaged storage by the code.
    return 1;
}

} // namespace

CommandTable KestovarCommands() {
    static const Command commands[] = {
        {"install", CmdInstall},
        {"uninstall", CmdUninstall},
        {"sessions", CmdSessions},
        {"verify", CmdVerify},
    };
    return commands;
}

} // namespace kvtool
