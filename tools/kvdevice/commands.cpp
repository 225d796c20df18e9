// kvdevice's command line: the usage, the pieces every command uses, and the look-up of a command in
// the tables of the groups (commands_*.cpp).
#include "tools/kvdevice/command.h"

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace kv;

namespace kvtool {

// Runs one command line against a device image and returns the process exit code. RunDeviceTool
// takes the global --device option off the front, finds the command's function in a table,
// attaches to the device (create makes its own instead), calls the function with a Context and
// detaches again. Commands share no state beyond that Context and the attached device: they turn
// their words into Args with ParseArgs, call the platform, print to the context's streams and
// return a code. Errors travel as exceptions thrown by Usage and Fail, which RunDeviceTool turns
// into a message and exit code 2 or 1.
const char* DeviceToolUsage() {
    return R"(usage: kvdevice [--device DIR] COMMAND [ARGS...]

The device is --device DIR, else $KESTOVAR_DEVICE, else the nearest folder with a device.ini above
this program. Device paths use backslashes ('/' is accepted too); registry paths start with a root
(HKCR HKCU HKLM HKU or the HKEY_ names). Times are device local time, "YYYY-MM-DD HH:MM:SS".

Images
  create DIR [--template pocketpc|empty] [--files N] [--registry N] [--records N] [--seed S]
              [--store-size BYTES]
  dump [--oids] [--no-data] [--no-cards]     the whole device as canonical text
  info                                       identity, clock, power, memory, cards
Files
  ls [PATH]   cat PATH   put HOSTFILE DEVICEPATH   get DEVICEPATH HOSTFILE|-
  rm [-r] PATH   mkdir PATH   attrib PATH [+|-r h s a rom module]...   touch PATH TIME
Registry
  reg query [ROOT\PATH] [-s]
  reg set ROOT\PATH NAME sz|expand_sz|multi_sz|dword|binary DATA... [--sep C]
  reg delete ROOT\PATH [NAME]
  reg export FILE|- [ROOT\PATH] [--utf8]     reg import FILE
Databases
  db list   db show NAME   db create NAME TYPE [--sort PROPID[:FLAGS]]...
  db put NAME [RECORD_OID] PROPID:TYPE=VALUE...   (PROPID:TYPE alone removes the property)
  db delete NAME [RECORD_OID]
Notifications and events
  notify list   notify clear HANDLE
  notify set time "YYYY-MM-DD HH:MM:SS" APP [ARGS...] [--handle H]
  notify set event time|tz|acpower-off|wakeup|device-change|CODE APP [ARGS...] [--handle H]
  event time|tz|acpower-off|wakeup|device-change|CODE
  due                                        fire the time notifications whose start has come
  serve [--for SECONDS]                      switch the device on and run it: its shell, the
                                             cards' arrival, notifications as the clock reaches them
Hardware
  power [--ac on|off] [--battery PCT] [--flag N]
  card insert|eject NAME
  clock [host | offset SECONDS | set "YYYY-MM-DD HH:MM:SS" | tz BIAS_MINUTES]
  memory [--available BYTES] [--store-free BYTES]
  display [WIDTHxHEIGHT]                     the screen's size (240x320; the next start takes it)
Screen
  screenshot FILE.png                        the device's screen as it is now
  windows                                    its top-level windows: visibility, place, class, caption
  off                                        close the device's programs and its shell
Programs
  run [--no-wait] DEVICEPATH [ARGS...]       exit code of the program (137: killed; switches on)
  trace                                      the device's trace.log
Kestovar
  install PACKAGE [--to main|CARD] [--reg FILE] [--interactive]
                                             Kestovar through the device's installer (PACKAGE: the .cab
                                             or its folder, e.g. build/win32/package; default: first card)
  uninstall ["PROVIDER NAME"] [--interactive]  removes it again (default "Norvane Kestovar")
  sessions [STORAGE]                         the sessions of a storage (default: Kestovar's own)
  verify [STORAGE]                           check every stored object against the journal
See docs/DEVICE.md.
)";
}

namespace {

// Tells a negative number from an option: a minus followed by a digit. ParseArgs thus keeps the
// -60 of "clock tz -60" as a positional word, while "-r" stays an option. Only the first digit is
// looked at, so "-5x" passes here as a number too.
bool LooksLikeNumber(const std::string& s) {
    return s.size() > 1 && s[0] == '-' && (std::isdigit(static_cast<unsigned char>(s[1])) != 0);
}

} // namespace

void Usage(const std::string& message) { throw UsageError{message}; }
void Fail(const std::string& message) { throw Failure{message}; }

bool Args::Has(const std::string& name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}
const std::string* Args::Get(const std::string& name) const {
    const std::string* found = nullptr;
    for (const auto& o : options)
        if (o.first == name) found = &o.second;
    return found;
}
std::vector<std::string> Args::All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& o : options)
        if (o.first == name) out.push_back(o.second);
    return out;
}

// Options may stand anywhere; "--" ends them. `valued` options take the next word (or "=value").
Args ParseArgs(const std::vector<std::string>& in, size_t start, std::initializer_list<const char*> valued,
               std::initializer_list<const char*> flags) {
    Args args;
    bool options = true;
    for (size_t i = start; i < in.size(); ++i) {
        const std::string& a = in[i];
        if (options && a == "--") {
            options = false;
            continue;
        }
        // A word is positional after "--", when it has fewer than two characters (so "-" can stand
        // for the output stream in get and reg export), when it doesn't begin with '-', or when it
        // is a negative number.
        if (!options || a.size() < 2 || a[0] != '-' || LooksLikeNumber(a)) {
            args.positional.push_back(a);
            continue;
        }
        std::string name = a, value;
        // The name ends at the first '=', so a value may contain that character itself: "--sep=="
        // gives the name --sep and the value "=". An empty value after '=' is accepted here, and a
        // command that can't use one has to refuse it, as RegSet does for --sep.
        const size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        const bool isValued = std::any_of(valued.begin(), valued.end(), [&](const char* v) { return name == v; });
        const bool isFlag = std::any_of(flags.begin(), flags.end(), [&](const char* v) { return name == v; });
        if (isValued) {
            // The next word is taken as the value whatever it looks like, even when it begins with
            // '-', and ++i keeps the loop from reading it a second time. In the "--name=value"
            // form the following word is left alone.
            if (eq == std::string::npos) {
                if (i + 1 >= in.size()) Usage(name + " needs a value");
                value = in[++i];
            }
        } else if (isFlag) {
            if (eq != std::string::npos) Usage(name + " takes no value");
        } else {
            // An unknown option is an error, not a positional word, so a path or data word that
            // begins with '-' and a non-digit has to stand after "--".
            Usage("unknown option " + name);
        }
        args.options.emplace_back(name, value);
    }
    return args;
}

// Looks at positional words only, since ParseArgs has already refused unknown options. Pass the
// same number twice for a fixed count, or 0 and 0 for a command that takes none.
void ExpectCount(const Args& args, size_t minimum, size_t maximum, const char* usage) {
    if (args.positional.size() < minimum || args.positional.size() > maximum) Usage(std::string("usage: ") + usage);
}

// Throws instead of returning a status, so a call can stand inside an expression or an
// initializer. The second argument names the value in the message: "abc" as a record count gives
// "bad record count: abc".
uint32_t U32Arg(const std::string& text, const char* what) {
    uint32_t v = 0;
    if (!ParseU32(text, &v)) Usage(std::string("bad ") + what + ": " + text);
    return v;
}

// Goes through std::u8string because a path built from a plain std::string is read in the
// platform's narrow encoding, which on Windows need not be UTF-8; host names with non-ASCII
// letters would then come out wrong.
std::filesystem::path HostPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Opens in binary mode so that Windows doesn't change line ends or stop at a Ctrl-Z byte; packages
// and programs have to arrive byte for byte. An empty file gives an empty string: inserting
// nothing sets the fail bit of the string stream, which isn't tested, and not the bad bit of the
// input.
std::string ReadHostFile(const std::string& name) {
    std::ifstream in(HostPath(name), std::ios::binary);
    if (!in) Fail("can't open " + name);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) Fail("can't read " + name);
    return bytes.str();
}

// The name "-" sends the bytes to the command's output stream and creates no file. Otherwise an
// existing host file is cut to nothing on opening, so callers should have their data complete
// before they call.
void WriteHostFile(const std::string& name, const std::string& bytes, std::ostream& out) {
    if (name == "-") {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    std::ofstream file(HostPath(name), std::ios::binary | std::ios::trunc);
    if (!file) Fail("can't create " + name);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the last buffered bytes, so the test after it also catches an error, such as
    // a full disk, that shows up only at the final write.
    file.close();
    if (!file) Fail("can't write " + name);
}

std::string Narrow(std::u16string_view text) { return Utf16ToUtf8(text); }

// Takes the characters up to the first zero but looks at no more than DEV_MAX_PATH of them, so a
// name that fills its field without a terminator still ends.
std::u16string FindName(const DevFindData& d) {
    size_t n = 0;
    while (n < DEV_MAX_PATH && d.name[n]) ++n;
    return std::u16string(d.name, n);
}

// Device local time <-> FILETIME (UTC).
uint64_t LocalTextToUtc(const std::string& text) {
    CivilTime civil{};
    uint64_t local = 0, utc = 0;
    // A text that isn't a date, or a date that has no FILETIME, is the user's mistake and ends as
    // a usage error. A refusal by the zone conversion below comes from the device and ends as a
    // Failure instead.
    if (!ParseCivil(text, &civil) || !CivilToFileTime(civil, &local)) Usage("bad time \"" + text + "\" (YYYY-MM-DD HH:MM:SS)");
    if (!DevLocalFileTimeToFileTime(local, &utc)) Fail("can't convert the time: " + ErrorText(DevGetLastError()));
    return utc;
}

// If the device can't convert the time, the UTC value is printed as it is, so one odd time stamp
// doesn't end a whole listing.
std::string UtcToLocalText(uint64_t utc) {
    uint64_t local = 0;
    if (!DevFileTimeToLocalFileTime(utc, &local)) local = utc;
    return FormatFileTime(local, false);
}

// Does no zone conversion, unlike LocalTextToUtc: the fields are handed on as typed, for the start
// of a time notification and for "clock set". The day of the week isn't in the text; it is taken
// from what ParseCivil filled in.
DevSystemTime SystemTimeFromText(const std::string& text) {
    CivilTime c{};
    if (!ParseCivil(text, &c)) Usage("bad time \"" + text + "\" (YYYY-MM-DD HH:MM:SS)");
    DevSystemTime st{};
    st.year = static_cast<uint16_t>(c.year);
    st.month = static_cast<uint16_t>(c.month);
    st.dayOfWeek = static_cast<uint16_t>(c.dayOfWeek);
    st.day = static_cast<uint16_t>(c.day);
    st.hour = static_cast<uint16_t>(c.hour);
    st.minute = static_cast<uint16_t>(c.minute);
    st.second = static_cast<uint16_t>(c.second);
    return st;
}

// Puts single spaces between the words and adds no quotes of its own. When from is at the end the
// result is empty, which is how run and notify set pass no arguments.
std::string JoinWords(const std::vector<std::string>& words, size_t from) {
    std::string s;
    for (size_t i = from; i < words.size(); ++i) s += (i > from ? " " : "") + words[i];
    return s;
}

// The folder of the tool itself, where SwitchOn and CmdCreate have the ROM programs looked for.
// Both kinds of separator count, and a path without one gives ".". The conditional yields a
// temporary string, which the const reference keeps alive to the end of the function.
std::string ExeFolder(const Context& c) {
    const std::string& exe = c.io ? c.io->exePath : std::string();
    const size_t cut = exe.find_last_of("/\\");
    return cut == std::string::npos ? std::string(".") : exe.substr(0, cut);
}

// Switches the device on when it has a screen and its shell isn't running: the ROM programs are
// brought up to date, the shell starts, and this waits until its desktop window is there, so that a
// program started next finds the work area. Returns whether the device was off.
bool SwitchOn(Context& c) {
    ScreenAccess* screen = c.io ? c.io->screen : nullptr;
    // With no screen to show it on, or with the shell already running, nothing is started. The
    // false tells CmdServe that this wasn't a start-up, so it doesn't raise the device change
    // event.
    if (screen == nullptr || screen->ShellRunning()) return false;
    std::string error;
    // A failure is only reported, not thrown: the image may hold usable programs from before, and
    // whether the shell is among them is checked next.
    if (!InstallRomPrograms(ExeFolder(c), &error)) c.err << "kvdevice: " << error << "\n";
    // An image need not contain a shell. It then stays off without a message, and run and serve
    // carry on without one.
    if (DevGetFileAttributes(u"\\Windows\\shell32.exe") == DEV_INVALID_FILE_ATTRIBUTES) return false;
    if (!DevCreateProcess(u"\\Windows\\shell32.exe", u"", nullptr)) {
        c.err << "kvdevice: can't start the device's shell: " << ErrorText(DevGetLastError()) << "\n";
        return false;
    }
    // Waits up to 100 times 100 ms, about ten seconds. If the desktop window still isn't there,
    // the function returns true all the same, since the shell's process was started.
    for (int i = 0; i < 100 && !screen->ShellRunning(); ++i) DevSleep(100);
    return true;
}

int RunDeviceTool(const std::vector<std::string>& argsIn, const ToolStreams& io) {
    std::ostream& out = *io.out;
    std::ostream& err = *io.err;
    std::vector<std::string> args = argsIn;
    std::string deviceDir;
    // Global options come before the command.
    while (!args.empty() && (args[0] == "--device" || args[0].rfind("--device=", 0) == 0)) {
        if (args[0] == "--device") {
            if (args.size() < 2) {
                err << "kvdevice: --device needs a folder\n";
                return 2;
            }
            deviceDir = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else {
            deviceDir = args[0].substr(9);
            args.erase(args.begin());
        }
    }
    if (args.empty()) {
        err << DeviceToolUsage();
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << DeviceToolUsage();
        return 0;
    }
    const Command* found = nullptr;
    for (CommandTable group : {ImageCommands(), FileCommands(), RegistryCommands(), DatabaseCommands(),
                               NotificationCommands(), HardwareCommands(), ProgramCommands(), ScreenCommands(),
                               KestovarCommands()})
        for (const Command& command : group)
            if (args[0] == command.name) found = &command;
    if (found == nullptr) {
        err << "kvdevice: unknown command " << args[0] << " (kvdevice --help lists them)\n";
        return 2;
    }
    Context context{args, out, err, &io};
    try {
        if (args[0] != std::string("create")) {
            std::string error;
            const bool attached = deviceDir.empty() ? DevAttachFromEnvironment(io.exePath, &error)
                                                    : DevAttach(deviceDir, &error);
            if (!attached) {
                err << "kvdevice: no device: " << error << "\n";
                return 1;
            }
        }
        const int rc = found->run(context);
        out.flush();
        if (DevIsAttached()) DevDetach();
        return rc;
    } catch (const UsageError& e) {
        if (DevIsAttached()) DevDetach();
        err << "kvdevice: " << e.message << "\n";
        return 2;
    } catch (const Failure& e) {
        if (DevIsAttached()) DevDetach();
        err << "kvdevice: " << e.message << "\n";
        return 1;
    }
}

} // namespace kvtool
