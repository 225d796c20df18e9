// The reliability campaigns behind `./kestovar torture`: the engine, on the native platform, killed at
// random instants and handed damaged storages and stores, checked from outside after each trial.
//
// Every trial runs in processes of its own: a victim that does the work (and is killed with SIGKILL
// at a random instant), then a checker that attaches to what is left. A checker that crashes, or
// finds a restore that reported success and left the device unlike the session, is a fault.
//
//   kvtorture [--trials N] [--seed S] [--work DIR] [--keep] [--wine VICTIM.EXE] [CAMPAIGN...]
//
// With --wine the kill campaigns' victims are the Win32 build's kvtorture_victim under Wine, on the
// kernel's file path as Kestovar.exe runs there, each killed within 1.2 times what its work takes it
// unkilled on the prepared device; damage-flip, -cut and -extend have the victim do the restore
// over the damage. The checkers, and the other campaigns, stay in this build.
//
// Campaigns (all without a name): kill-backup, kill-restore, kill-journal-save, kill-store-write,
// kill-forget, damage-flip, damage-cut, damage-extend, damage-older-journal, damage-no-entry,
// damage-then-backup, full-card-backup, full-card-restore, full-card-forget, full-store-backup,
// full-store-restore. Exit code 0 when no trial found a fault.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/forget.h"
#include "engine/tests/tool_dump.h"
#include "scan/difference.h"
#include "scan/sessions.h"
#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"
#include "tools/kvdevice/storage_check.h"
#include "tools/torture/work.h"

namespace {

namespace fs = std::filesystem;
using Dump = std::vector<std::string>;

constexpr char16_t kStorageFolder[] = u"\\Storage Card\\Kestovar\\Storage\\";

// --- The device and its storage, in the process at hand.

using kvtorture::Attach;
using kvtorture::Backup;
using kvtorture::Num;
using kvtorture::OpenCurrent;
using kvtorture::ResetEngine;
using kvtorture::Restore;
using kvtorture::SetDword;

void WriteDeviceFile(const std::u16string& path, const std::vector<uint8_t>& bytes) {
    const kv::DevHandle f = kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_WRITE, 0, kv::DEV_CREATE_ALWAYS, 0);
    if (f == kv::DEV_INVALID_HANDLE) return;
    uint32_t written = 0;
    if (!bytes.empty()) kv::DevWriteFile(f, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    kv::DevCloseHandle(f);
}

// Changes files of several sizes (some over the 64 KiB of a copy's chunk), registry values and
// keys, and the records of a database, the same way for the same `round`.
void ChangeDevice(uint32_t round) {
    std::mt19937 random(round * 7919u + 1);
    kv::DevCreateDirectory(u"\\My Documents\\Torture");
    for (uint32_t i = 0; i < 12; ++i) {
        const std::u16string name = u"\\My Documents\\Torture\\f" + Num(i) + u".bin";
        switch (random() % 4) {
        case 0: kv::DevDeleteFile(name.c_str()); break;
        case 1: break;
        default: {
            std::vector<uint8_t> data(random() % 3 == 0 ? 70000 + random() % 90000 : random() % 3000);
            for (uint8_t& b : data) b = static_cast<uint8_t>(random());
            WriteDeviceFile(name, data);
        }
        }
    }
    const std::u16string folder = u"\\My Documents\\Torture\\d" + Num(round);
    kv::DevCreateDirectory(folder.c_str());
    WriteDeviceFile(folder + u"\\inside.txt", std::vector<uint8_t>(100 + round, static_cast<uint8_t>(round)));
    for (uint32_t i = 0; i < 8; ++i) SetDword(u"Software\\Torture", u"v" + Num(i), static_cast<uint32_t>(random()));
    SetDword(u"Software\\Torture\\R" + Num(round), u"made", round);
    if (round > 1) kv::DevRegDeleteKey(kv::DEV_HKEY_CURRENT_USER, (u"Software\\Torture\\R" + Num(round - 1)).c_str());

    uint32_t oid = 0;
    kv::DevHandle db = kv::DevOpenDatabase(&oid, u"Torture", 0, 0);
    if (db == kv::DEV_INVALID_HANDLE) {
        kv::DevCreateDatabase(u"Torture", 7, 0, nullptr);
        db = kv::DevOpenDatabase(&oid, u"Torture", 0, 0);
    }
    if (db == kv::DEV_INVALID_HANDLE) return;
    std::u16string text = u"record of round " + Num(round);
    kv::DevPropVal props[2]{};
    props[0].propid = (1u << 16) | kv::DEV_CEVT_LPWSTR;
    props[0].val.lpwstr = text.data();
    props[1].propid = (2u << 16) | kv::DEV_CEVT_I4;
    props[1].val.lVal = static_cast<int32_t>(random());
    kv::DevWriteRecordProps(db, 0, 2, props);
    kv::DevCloseHandle(db);
}

// --- The prepared world: a Pocket PC with Kestovar's storage on its card, sessions 1 and 2, and
// changes made after session 2. Trials start from copies of it.

struct World {
    fs::path base;
    Dump session[3]; // [1], [2]: what each session holds
    Dump changed;    // the device as the trials find it
    fs::path journal1; // the journal as session 1 left it
    double backupSeconds = 0, restoreSeconds = 0, saveSeconds = 0, forgetSeconds = 0;
    // What the operations take of the card and the store, for the full-volume campaigns: the card's
    // growth by the second backup, the journal's size, the changed files' bytes in the store.
    uint64_t backupBytes = 0, journalBytes = 0, changedBytes = 0;
    uint64_t storageBytes = 0; // the storage's two files
};

// Bytes of the host files below `dir`, as the platform counts a volume's use.
uint64_t HostBytes(const fs::path& dir) {
    uint64_t bytes = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->is_regular_file()) bytes += it->file_size();
    return bytes;
}

fs::path CardFolder(const fs::path& image) { return image / "cards" / "Storage Card"; }

fs::path FileWithExtension(const fs::path& dir, const char* extension) {
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == extension) return entry.path();
    return {};
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Lines of a dump, one per line, for a file the parent reads back.
void SaveDump(const Dump& dump, const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    for (const std::string& line : dump) out << line.size() << '\n' << line;
}
Dump LoadDump(const fs::path& file) {
    Dump dump;
    std::ifstream in(file, std::ios::binary);
    size_t size = 0;
    while (in >> size) {
        in.get();
        std::string line(size, '\0');
        in.read(line.data(), static_cast<std::streamsize>(size));
        dump.push_back(std::move(line));
    }
    return dump;
}

// Runs `body` in a child process; its exit code, or 128 + the signal that ended it.
int InChild(const std::function<int()>& body) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int code = body();
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Prepare(const fs::path& work, World* world) {
    world->base = work / "base";
    fs::remove_all(world->base);
    const int code = InChild([&] {
        std::string error;
        if (!kv::DevCreateImage(world->base.string(), &error)) {
            std::printf("can't create the device: %s\n", error.c_str());
            return 1;
        }
        ResetEngine();
        kvtool::TemplateOptions options;
        options.templateName = "pocketpc";
        if (!kvtool::FillDevice(options, &error)) {
            std::printf("can't fill the device: %s\n", error.c_str());
            return 1;
        }
        kv::WriteSettingString(u"StoragePath", kStorageFolder);
        kv::DevCreateDirectory(u"\\Storage Card\\Kestovar");
        kv::DevCreateDirectory(u"\\Storage Card\\Kestovar\\Storage");
        if (!kv::DeriveStorageNames() || !kv::CreateStorage(kv::DerivedStorageNames().journalPath, true) ||
            !OpenCurrent()) {
            std::printf("can't make the storage\n");
            return 1;
        }
        ChangeDevice(1);
        if (Backup(1) != kv::STATE_DONE) return 1;
        SaveDump(kvtest::ToolDump(), work / "session1.dump");
        fs::copy_file(FileWithExtension(CardFolder(world->base), ".jrn"), work / "journal1",
                      fs::copy_options::overwrite_existing);
        ChangeDevice(2);
        const uint64_t cardBefore = HostBytes(CardFolder(world->base));
        auto start = std::chrono::steady_clock::now();
        if (Backup(2) != kv::STATE_DONE) return 1;
        const double backup = Seconds(start);
        const uint64_t backupBytes = HostBytes(CardFolder(world->base)) - cardBefore;
        SaveDump(kvtest::ToolDump(), work / "session2.dump");
        start = std::chrono::steady_clock::now();
        kv::CloseJournal(&kv::JournalList, true, false);
        if (!kv::OpenJournal()) return 1;
        const double save = Seconds(start);
        start = std::chrono::steady_clock::now();
        if (Restore(1) != kv::STATE_DONE) return 1;
        const double restore = Seconds(start);
        if (Restore(2) != kv::STATE_DONE) return 1;
        ChangeDevice(3);
        SaveDump(kvtest::ToolDump(), work / "changed.dump");
        std::ofstream(work / "times") << backup << ' ' << restore << ' ' << save << ' ' << backupBytes << ' '
                                      << fs::file_size(FileWithExtension(CardFolder(world->base), ".jrn"))
                                      << ' ' << HostBytes(world->base / "fs" / "My Documents" / "Torture");
        kv::FreeScanLists();
        kv::CloseJournal(&kv::JournalList, false, false);
        kv::DevDetach();
        return 0;
    });
    if (code != 0) return false;
    world->session[1] = LoadDump(work / "session1.dump");
    world->session[2] = LoadDump(work / "session2.dump");
    world->changed = LoadDump(work / "changed.dump");
    world->journal1 = work / "journal1";
    std::ifstream(work / "times") >> world->backupSeconds >> world->restoreSeconds >> world->saveSeconds >>
        world->backupBytes >> world->journalBytes >> world->changedBytes;
    return world->session[1] != world->session[2] && world->session[2] != world->changed;
}

// --- Checks.

// The object a dump line describes: a file, folder, key, value or database by its name; a record
// stands for itself (it has no name).
std::string ObjectOf(const std::string& line) {
    if (line.rfind("record ", 0) == 0) return line;
    const int quoted = line.rfind("value ", 0) == 0 ? 2 : 1;
    int seen = 0;
    bool inside = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (inside && line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            inside = !inside;
            if (!inside && ++seen == quoted) return line.substr(0, i + 1);
        }
    }
    return line;
}

using Objects = std::map<std::string, std::multiset<std::string>>;
Objects ByObject(const Dump& dump) {
    Objects objects;
    for (const std::string& line : dump) objects[ObjectOf(line)].insert(line);
    return objects;
}

// What a restore may leave: every object as it was or as the session has it; with success reported,
// the device exactly as the session has it. Empty when it holds, else what is wrong.
std::string CheckRestore(const Dump& before, const Dump& session, const Dump& after, int state) {
    const bool success = state == kv::STATE_DONE || state == kv::STATE_NOTHING;
    if (success && after != session) {
        const std::set<std::string> want(session.begin(), session.end()), got(after.begin(), after.end());
        for (const std::string& line : want)
            if (!got.count(line)) return "state " + std::to_string(state) + " (success), yet missing " + line.substr(0, 200);
        for (const std::string& line : got)
            if (!want.count(line)) return "state " + std::to_string(state) + " (success), yet unexpected " + line.substr(0, 200);
        return "state " + std::to_string(state) + " (success), yet the device differs from the session";
    }
    const Objects was = ByObject(before), want = ByObject(session), now = ByObject(after);
    std::set<std::string> names;
    for (const Objects* side : {&was, &want, &now})
        for (const auto& [name, lines] : *side) names.insert(name);
    const std::multiset<std::string> none;
    auto at = [&](const Objects& side, const std::string& name) -> const std::multiset<std::string>& {
        const auto it = side.find(name);
        return it == side.end() ? none : it->second;
    };
    for (const std::string& name : names)
        if (at(now, name) != at(was, name) && at(now, name) != at(want, name))
            return "state " + std::to_string(state) + ": " + name.substr(0, 200) +
                   " is neither as it was nor as the session has it";
    return {};
}

// verify's verdict, with its first damage when there is one.
bool VerifySound(std::string* why) {
    kvtool::VerifyResult result;
    std::string error;
    std::u16string base = kv::DerivedStorageNames().journalPath;
    base.resize(base.size() - 4);
    if (!kvtool::VerifyStorage(base, &result, &error)) {
        *why = "verify can't open the storage: " + error;
        return false;
    }
    if (result.Sound()) return true;
    *why = !result.damages.empty() ? "verify: " + result.damages[0].name + ": " + result.damages[0].what
                                   : "verify: " + result.problems[0];
    return false;
}

std::set<uint16_t> Sessions() {
    std::set<uint16_t> sessions;
    kv::ListCursor cursor = kv::ListFirst(kv::JournalList);
    kv::JournalEntry* e = nullptr;
    while (kv::ListNext(&cursor, nullptr, &e))
        if (e->kind == kv::OBJ_TITLE) sessions.insert(e->session);
    return sessions;
}

// With KV_TORTURE_DEBUG set: the actions a restore to `session` would take, one a line.
void ShowDifference(uint16_t session) {
    if (!std::getenv("KV_TORTURE_DEBUG") || !kv::FindDifference(session)) return;
    const kv::DevHandle file = kv::OpenStorageFileShared();
    kv::ListCursor cursor = kv::ListFirst(kv::DiffList);
    kv::JournalEntry* e = nullptr;
    while (kv::ListNext(&cursor, nullptr, &e)) {
        kv::ObjectInfo info{};
        const bool named = e->propOffset != 0 ? kv::GetInfoFromStorage(e->propOffset, &info, file) != 0
                                              : kv::GetOIDInfo(e->KestOID, e->dwOID, &info) != 0;
        std::string name;
        for (uint32_t i = 0; named && i < info.nameLength / 2; ++i)
            name += info.name[i] < 0x80 ? static_cast<char>(info.name[i]) : '?';
        std::printf("  diff kind %u flags %x session %u oid %08x prop %u attr %x size %u: %s\n", e->kind, e->flags,
                    e->session, e->dwOID, e->propOffset, info.attr, info.dataSize, name.c_str());
    }
    if (file != kv::DEV_INVALID_HANDLE) kv::DevCloseHandle(file);
}

// --- Trials. Each returns an empty string when it found no fault, else the fault; `note` counts
// what happened that isn't a fault (killed or not, refused, ...).

struct Trial {
    fs::path image;
    std::mt19937* random;
    const World* world;
    std::string note;
};

// A checker's result, passed back through a file: its first line is the fault, its second the note.
std::string RunChecker(Trial* t, const std::function<std::string(std::string* note)>& check) {
    const fs::path report = t->image.string() + ".report";
    const int code = InChild([&] {
        std::string note;
        const std::string fault = check(&note);
        std::ofstream(report) << fault << '\n' << note << '\n';
        return 0;
    });
    if (code != 0) return "the checker ended with code " + std::to_string(code) + " (a crash when above 128)";
    std::ifstream in(report);
    std::string fault;
    std::getline(in, fault);
    std::getline(in, t->note);
    return fault;
}

// With --wine, the victims are the Win32 build's kvtorture_victim under Wine (on the kernel's file
// path, as Kestovar.exe runs): the program, and how long each work takes it when not killed.
struct WineVictim {
    std::string exe;
    std::map<std::string, double> seconds;
};
WineVictim g_wine;
const char kWineLoader[] = "/usr/lib/wine/wine64";

// Starts kvtorture_victim on `image` doing `work` under Wine; its pid, with `fromVictim` the read end
// of its output, or -1.
pid_t StartWineVictim(const fs::path& image, const char* work, int* fromVictim) {
    int pipe[2];
    if (::pipe(pipe) != 0) return -1;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe[1], 1);
        close(pipe[0]);
        close(pipe[1]);
        const std::string imagePath = image.string();
        execl(kWineLoader, kWineLoader, g_wine.exe.c_str(), imagePath.c_str(), work, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe[1]);
    *fromVictim = pipe[0];
    if (pid < 0) close(pipe[0]);
    return pid;
}
// Waits for the victim's "attached" line: Wine takes a while to start a program, and the kill's
// instant counts from the start of the work. False when it ended without attaching.
bool WaitAttached(int fromVictim, std::string* said) {
    for (std::string line;;) {
        char c = 0;
        if (read(fromVictim, &c, 1) != 1) return false;
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (line.rfind("attached", 0) == 0) {
            if (said) *said = line;
            return true;
        }
        line.clear();
    }
}

// The Wine victim's restore to `session` on `image`, run to its end: its state, and whether it named
// damaged objects. False when it didn't say.
bool RestoreInWine(const fs::path& image, uint16_t session, int* state, bool* damageNamed) {
    int fromVictim = -1;
    const pid_t victim = StartWineVictim(image, ("restore-" + std::to_string(session)).c_str(), &fromVictim);
    if (victim < 0) return false;
    std::string out;
    char c = 0;
    while (read(fromVictim, &c, 1) == 1) out.push_back(c);
    close(fromVictim);
    int status = 0;
    waitpid(victim, &status, 0);
    const size_t at = out.find("\nstate ");
    int damage = 0;
    if (at == std::string::npos || std::sscanf(out.c_str() + at + 1, "state %d damage %d", state, &damage) != 2) return false;
    *damageNamed = damage != 0;
    return true;
}

// Starts `work` (tools/torture/work.h) in a victim process and kills it with SIGKILL after a random
// delay up to `seconds` of its work; whether it ended on its own first.
bool KillDuring(Trial* t, double seconds, const char* work) {
    std::fflush(stdout);
    int fromVictim = -1;
    pid_t victim = -1;
    if (!g_wine.exe.empty()) {
        victim = StartWineVictim(t->image, work, &fromVictim);
        seconds = 1.2 * g_wine.seconds[work];
    } else {
        victim = fork();
        if (victim == 0) {
            std::string error;
            if (!Attach(t->image, &error)) _exit(3);
            kvtorture::VictimWork(work);
            _exit(0);
        }
    }
    const auto delay = std::chrono::microseconds(
        static_cast<int64_t>(std::uniform_real_distribution<double>(0, seconds)(*t->random) * 1e6));
    int status = 0;
    if (fromVictim >= 0) {
        const bool attached = WaitAttached(fromVictim, nullptr);
        close(fromVictim);
        if (!attached) {
            waitpid(victim, &status, 0);
            return WIFEXITED(status);
        }
    }
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(victim, &status, WNOHANG) == victim) return true;
        usleep(500);
    }
    kill(victim, SIGKILL);
    waitpid(victim, &status, 0);
    return WIFEXITED(status);
}

// After a kill: the storage opens, verify passes, and each of `sessions` restores to its dump.
std::string CheckSessions(const Trial& t, const std::map<uint16_t, const Dump*>& sessions) {
    std::string error;
    if (!Attach(t.image, &error)) return "can't attach after the kill: " + error;
    if (!OpenCurrent()) return "the storage doesn't open after the kill";
    std::string why;
    if (!VerifySound(&why)) return why;
    const std::set<uint16_t> listed = Sessions();
    for (const auto& [session, dump] : sessions) {
        if (!listed.count(session)) return "session " + std::to_string(session) + " is gone";
        const Dump before = kvtest::ToolDump();
        ShowDifference(session);
        const int state = Restore(session);
        if (state != kv::STATE_DONE && state != kv::STATE_NOTHING)
            return "the restore to session " + std::to_string(session) + " ends in state " + std::to_string(state);
        if (std::string fault = CheckRestore(before, *dump, kvtest::ToolDump(), state); !fault.empty())
            return "session " + std::to_string(session) + ": " + fault;
    }
    return {};
}

std::string KillBackup(Trial* t) {
    const bool finished = KillDuring(t, t->world->backupSeconds * 1.2, "backup");
    return RunChecker(t, [&](std::string* note) {
        std::map<uint16_t, const Dump*> sessions{{1, &t->world->session[1]}, {2, &t->world->session[2]}};
        // A session 3 there is complete: the device didn't change after it.
        std::string error;
        if (Attach(t->image, &error) && OpenCurrent() && Sessions().count(3)) sessions[3] = &t->world->changed;
        else if (finished) return std::string("the backup ended, yet session 3 isn't there");
        kv::FreeScanLists();
        kv::CloseJournal(&kv::JournalList, false, false);
        kv::DevDetach();
        std::string fault = CheckSessions(*t, sessions);
        *note = finished ? "ended first" : "killed";
        return fault;
    });
}

std::string KillRestore(Trial* t) {
    const bool finished = KillDuring(t, t->world->restoreSeconds * 1.2, "restore");
    return RunChecker(t, [&](std::string* note) {
        // The same restore again finishes the work; then the other session comes back too.
        std::string fault = CheckSessions(*t, {{1, &t->world->session[1]}});
        if (fault.empty()) fault = CheckSessions(*t, {{2, &t->world->session[2]}});
        *note = finished ? "ended first" : "killed";
        return fault;
    });
}

std::string KillJournalSave(Trial* t) {
    const bool finished = KillDuring(t, t->world->saveSeconds * 10 + 0.01, "journal-save");
    return RunChecker(t, [&](std::string* note) {
        std::string fault = CheckSessions(*t, {{2, &t->world->session[2]}, {1, &t->world->session[1]}});
        *note = finished ? "ended first" : "killed";
        return fault;
    });
}

// Registry values and folders written one after another: after the kill, the store holds the
// writes up to some point, each whole, and the device opens.
std::string KillStoreWrite(Trial* t) {
    constexpr uint32_t kSlots = kvtorture::kStoreSlots, kWrites = kvtorture::kStoreWrites;
    const bool finished = KillDuring(t, 0.002 * kWrites, "store-write");
    return RunChecker(t, [&](std::string* note) -> std::string {
        std::string error;
        if (!Attach(t->image, &error)) return "can't attach after the kill: " + error;
        uint32_t value[kSlots] = {}, last = 0;
        kv::DevHKey h = 0;
        if (kv::DevRegOpenKeyEx(kv::DEV_HKEY_CURRENT_USER, u"Software\\Writes", 0, kv::DEV_KEY_ALL_ACCESS, &h) == 0) {
            for (uint32_t j = 0; j < kSlots; ++j) {
                uint32_t type = 0, size = 4;
                if (kv::DevRegQueryValueEx(h, (u"v" + Num(j)).c_str(), &type, reinterpret_cast<uint8_t*>(&value[j]),
                                           &size) != 0)
                    value[j] = 0;
                last = std::max(last, value[j]);
            }
            kv::DevRegCloseKey(h);
        }
        for (uint32_t j = 0; j < kSlots; ++j) {
            // The newest write of each slot up to the last one made.
            const uint32_t expected = last >= j ? last - (last - j) % kSlots : 0;
            if (value[j] != expected)
                return "value v" + std::to_string(j) + " is " + std::to_string(value[j]) + ", the writes up to " +
                       std::to_string(last) + " make it " + std::to_string(expected);
        }
        uint32_t folders = 0;
        while (kv::DevGetFileAttributes((u"\\Writes" + Num(folders + 1)).c_str()) != kv::DEV_INVALID_FILE_ATTRIBUTES)
            ++folders;
        if (kv::DevGetFileAttributes((u"\\Writes" + Num(folders + 2)).c_str()) != kv::DEV_INVALID_FILE_ATTRIBUTES)
            return "folder " + std::to_string(folders + 2) + " is there without folder " + std::to_string(folders + 1);
        if (folders != last && folders + 1 != last)
            return std::to_string(last) + " values written, but " + std::to_string(folders) + " folders";
        if (finished && last != kWrites) return "the writes ended, yet only " + std::to_string(last) + " are there";
        *note = finished ? "ended first" : "killed";
        kv::DevDetach();
        return {};
    });
}

// --- Damage.

enum class Harm { Flip, Cut, Extend };

// The file a damage trial harms: the storage file, the journal, or a file of the device's store.
fs::path PickTarget(const Trial& t, int which) {
    if (which < 2) return FileWithExtension(t.image, which == 0 ? ".sav" : ".jrn");
    std::vector<fs::path> store;
    for (const auto& entry : fs::recursive_directory_iterator(t.image / "store"))
        if (entry.is_regular_file() && fs::file_size(entry.path()) > 0) store.push_back(entry.path());
    std::sort(store.begin(), store.end());
    return store.empty() ? fs::path() : store[(*t.random)() % store.size()];
}

void Harmed(const fs::path& file, Harm harm, std::mt19937& random) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    switch (harm) {
    case Harm::Flip:
        for (uint32_t n = 1 + random() % 3; n-- > 0 && !bytes.empty();)
            bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
        break;
    case Harm::Cut: bytes.resize(bytes.empty() ? 0 : random() % bytes.size()); break;
    case Harm::Extend:
        for (uint32_t n = 1 + random() % 300; n-- > 0;) bytes += static_cast<char>(random());
        break;
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A damaged file: every reader gives an error or a sound result, never a crash; a restore brings
// back the session's intact objects and leaves the others as they were, or changes nothing.
std::string Damage(Trial* t, Harm harm, int round) {
    const int which = round % 3;
    const fs::path target = PickTarget(*t, which);
    if (target.empty()) return "no file to damage";
    Harmed(target, harm, *t->random);
    const uint16_t session = static_cast<uint16_t>(1 + (*t->random)() % 2);
    const std::string what = which == 0 ? "storage file" : which == 1 ? "journal" : "store file";
    return RunChecker(t, [&](std::string* note) -> std::string {
        std::string error;
        if (!Attach(t->image, &error)) {
            *note = what + ": the device refuses to attach";
            return error.empty() ? "the device can't be attached, and no message says why" : "";
        }
        if (!OpenCurrent()) {
            *note = what + ": the storage doesn't open";
            return {};
        }
        std::string why;
        const bool sound = VerifySound(&why);
        uint32_t shown = 0;
        {
            uint32_t damaged = 0;
            std::vector<kvtool::SessionSummary> summary;
            std::u16string base = kv::DerivedStorageNames().journalPath;
            base.resize(base.size() - 4);
            if (kvtool::ReadSessions(base, &summary, &damaged, &error)) shown = static_cast<uint32_t>(summary.size());
        }
        if (shown > 2) return what + ": " + std::to_string(shown) + " sessions listed, the backups made 2";
        const Dump before = kvtest::ToolDump();
        int state = 0;
        bool damageNamed = false;
        if (!g_wine.exe.empty()) {
            // The restore is the Wine victim's, on the kernel's file path; this checker looks after.
            kv::FreeScanLists();
            kv::CloseJournal(&kv::JournalList, false, false);
            kv::DevDetach();
            if (!RestoreInWine(t->image, session, &state, &damageNamed))
                return what + ": the Wine victim's restore to " + std::to_string(session) + " didn't end with its state";
            if (!Attach(t->image, &error)) return what + ": can't attach after the Wine victim's restore: " + error;
            OpenCurrent();
        } else {
            state = Restore(session);
            damageNamed = !kv::OperationDamage().empty();
        }
        const Dump after = kvtest::ToolDump();
        if (std::string fault = CheckRestore(before, t->world->session[session], after, state); !fault.empty())
            return what + ", restore to " + std::to_string(session) + ": " + fault;
        if (state == kv::STATE_DAMAGED && !damageNamed) return what + ": state 10 without a damaged object named";
        // A cut storage file takes no new session.
        if (which == 0 && harm == Harm::Cut) {
            const auto size = fs::file_size(target);
            const int backup = Backup(3);
            if (backup == kv::STATE_DONE) return what + ": a backup was appended to the cut storage file";
            if (fs::file_size(target) != size) return what + ": the backup changed the cut storage file";
        }
        *note = what + (sound ? ": verify sound" : ": verify found it") + ", restore state " + std::to_string(state);
        return {};
    });
}

// --- Damage to the journal as a whole, and damage a backup meets.

std::string ReadHostFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A restore over a journal that can't be relied on as a whole (an older one beside the storage file,
// or one with no usable entry): verify says so, the restore refuses and names why, and the device
// stays as it was. The automatic restore, which skips a storage without sessions, restores here too.
std::string JournalUnfit(Trial* t, int round, bool older) {
    const fs::path journal = FileWithExtension(t->image, ".jrn");
    if (journal.empty()) return "no journal";
    std::string bytes = ReadHostFile(journal), what;
    if (older) {
        bytes = ReadHostFile(t->world->journal1);
        what = "journal of session 1 beside the storage file of session 2";
    } else if (round % 3 == 0) {
        bytes.clear();
        what = "journal cut to 0 bytes";
    } else if (round % 3 == 1) {
        bytes.assign(32, '\0');
        for (char& b : bytes) b = static_cast<char>((*t->random)());
        what = "journal of one garbage entry";
    } else {
        for (size_t at = 0; at + 32 <= bytes.size(); at += 32) std::rotate(&bytes[at], &bytes[at + 16], &bytes[at + 32]);
        what = "journal with every entry's halves swapped";
    }
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;
    return RunChecker(t, [&](std::string* note) -> std::string {
        std::string error;
        if (!Attach(t->image, &error)) return what + ": can't attach: " + error;
        if (!OpenCurrent()) {
            *note = what + ": the storage doesn't open";
            return {};
        }
        std::string why;
        if (VerifySound(&why)) return what + ": verify says sound";
        const uint16_t last = kv::LastSessionNumber();
        if (last == 0 && !kv::StorageDamaged() && !kv::StorageUnlistedTail().Unfit())
            return what + ": no session and no damage: the automatic restore would end with nothing said";
        const Dump before = kvtest::ToolDump();
        const int state = Restore(last);
        if (state != kv::STATE_DAMAGED) return what + ": the restore to " + std::to_string(last) + " ends in state " + std::to_string(state);
        if (kv::OperationDamage().empty()) return what + ": state 10 without a damaged object named";
        if (kvtest::ToolDump() != before) return what + ": the refused restore changed the device";
        *note = what + ": verify found it, restore refused";
        return {};
    });
}

// Bytes of the journal's entries that only the stored records contradict (checksums, identifiers),
// then a backup, then a restore: the backup takes no session over damage verify finds, and the
// restore leaves each object as it was or as the session has it.
std::string DamageThenBackup(Trial* t) {
    const fs::path journal = FileWithExtension(t->image, ".jrn");
    std::string bytes = ReadHostFile(journal);
    if (bytes.size() < 32) return "no journal entries";
    static const int fields[] = {4, 5, 6, 8, 9, 10, 11};
    for (uint32_t n = 1 + (*t->random)() % 4; n-- > 0;) {
        const size_t entry = (*t->random)() % (bytes.size() / 32);
        bytes[entry * 32 + static_cast<size_t>(fields[(*t->random)() % 7])] ^= static_cast<char>(1 + (*t->random)() % 255);
    }
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;
    return RunChecker(t, [&](std::string* note) -> std::string {
        std::string error;
        if (!Attach(t->image, &error)) return "can't attach: " + error;
        if (!OpenCurrent()) {
            *note = "the storage doesn't open";
            return {};
        }
        std::string why;
        const bool sound = VerifySound(&why);
        const int backup = Backup(3);
        if (!sound && backup != kv::STATE_DAMAGED)
            return "the backup over damage ends in state " + std::to_string(backup) + " (" + why + ")";
        kv::FreeScanLists();
        if (!OpenCurrent()) return "the storage doesn't open after the backup";
        const uint16_t session = Sessions().count(3) ? 3 : 2;
        const Dump before = kvtest::ToolDump();
        const int state = Restore(session);
        const Dump& target = session == 3 ? t->world->changed : t->world->session[2];
        if (std::string fault = CheckRestore(before, target, kvtest::ToolDump(), state); !fault.empty())
            return "restore to " + std::to_string(session) + " after the backup: " + fault;
        if (state == kv::STATE_DAMAGED && kv::OperationDamage().empty()) return "state 10 without a damaged object named";
        *note = std::string(sound ? "verify sound" : "verify found it") + ", backup state " + std::to_string(backup) +
                ", restore state " + std::to_string(state);
        return {};
    });
}

// --- Full card and full object store.

enum class Volume { Card, Store };

// Makes the card or the object store of `image` a volume of a set size with `room` bytes free, as
// the device counts them: writes beyond that fail as on a full device.
bool GiveRoom(const fs::path& image, Volume volume, uint64_t room) {
    uint64_t used = HostBytes(CardFolder(image));
    if (volume == Volume::Store) {
        std::string error;
        if (!Attach(image, &error)) return false;
        kv::DevStoreInformation info{};
        const bool known = kv::DevGetStoreInformation(&info);
        kv::DevDetach();
        if (!known) return false;
        used = info.storeSize - info.freeSize;
    }
    const uint64_t size = used + room;
    if (volume == Volume::Store && size > 0xFFFFFFFFu) return false;
    std::ifstream in(image / "device.ini", std::ios::binary);
    std::string text, line, section, card;
    while (std::getline(in, line)) {
        if (line.rfind('[', 0) == 0) section = line, card.clear();
        if (line.rfind("name = ", 0) == 0) card = line.substr(7);
        const bool mine = volume == Volume::Store ? section == "[memory]" : section == "[card]" && card == "Storage Card";
        if (mine && line.rfind("store_size = ", 0) == 0) line = "store_size = " + std::to_string(size);
        if (mine && line.rfind("total_bytes = ", 0) == 0) line = "total_bytes = " + std::to_string(size);
        if (mine && (line.rfind("store_free = ", 0) == 0 || line.rfind("free_bytes = ", 0) == 0))
            line = line.substr(0, line.find('=') + 1) + " auto";
        text += line + '\n';
    }
    in.close();
    std::ofstream(image / "device.ini", std::ios::binary | std::ios::trunc) << text;
    return true;
}

// The states whose end a person is told of (a message, or the errors view); any other failure
// would leave the device as it is without a word.
bool Reported(int state, bool backup) {
    static const std::set<int> backups{kv::STATE_DONE, kv::STATE_NOTHING, kv::STATE_DIFF_FAILED, kv::STATE_NO_FILES,
                                       kv::STATE_NO_JOURNAL, kv::STATE_NO_SPACE, kv::STATE_DAMAGED};
    static const std::set<int> restores{kv::STATE_DONE,       kv::STATE_NOTHING,       kv::STATE_NO_FILES,
                                        kv::STATE_NO_JOURNAL, kv::STATE_NO_SUCH_SESSION, kv::STATE_NO_MAPPING,
                                        kv::STATE_DAMAGED};
    return (backup ? backups : restores).count(state) != 0;
}

// A backup (session 3) or a restore (to session 1) on a card or an object store with a random amount
// of room. After it, with the room given back: the storage opens and verify passes; the operation
// succeeded, or ended in a state that is reported; a backup left the device alone and added session 3
// exactly when it succeeded; a restore left each object as it was or as the session has it (all of
// them when it succeeded); and every session restores to its exact dump.
std::string FullVolume(Trial* t, Volume volume, bool backup) {
    const World& w = *t->world;
    const uint64_t most = volume == Volume::Card ? (backup ? (w.backupBytes + w.journalBytes) * 3 / 2 + 20000
                                                           : w.journalBytes * 3 + 8192)
                                                 : (backup ? 65536 : w.changedBytes / 2);
    const uint64_t room = std::uniform_int_distribution<uint64_t>(0, most)(*t->random);
    const fs::path stateFile = t->image.string() + ".state";
    const fs::path beforeFile = t->image.string() + ".before";
    const uint32_t gone = static_cast<uint32_t>((*t->random)());
    const int code = InChild([&] {
        std::string error;
        // Removals come first in a restore and free room: with some of the changed files gone, the
        // restore has more to write back than it removes.
        if (volume == Volume::Store && !backup) {
            if (!Attach(t->image, &error)) return 4;
            for (uint32_t i = 0; i < 12; ++i)
                if (gone >> i & 1) kv::DevDeleteFile((u"\\My Documents\\Torture\\f" + Num(i) + u".bin").c_str());
            kv::DevDetach();
        }
        if (!GiveRoom(t->image, volume, room)) return 3;
        if (!Attach(t->image, &error)) return 4;
        SaveDump(kvtest::ToolDump(), beforeFile);
        const int state = !OpenCurrent() ? -1 : backup ? Backup(3) : Restore(1);
        std::ofstream(stateFile) << state;
        return 0;
    });
    if (code != 0) return "the operation ended with code " + std::to_string(code) + " (a crash when above 128)";
    int state = 0;
    std::ifstream(stateFile) >> state;
    const Dump before = LoadDump(beforeFile);
    fs::remove(stateFile);
    fs::remove(beforeFile);
    fs::copy_file(w.base / "device.ini", t->image / "device.ini", fs::copy_options::overwrite_existing);
    const std::string what = std::string(backup ? "backup" : "restore") + " with " + std::to_string(room) + " bytes free";
    return RunChecker(t, [&](std::string* note) -> std::string {
        *note = state < 0 ? "the storage doesn't open" : "state " + std::to_string(state);
        if (std::getenv("KV_TORTURE_DEBUG")) std::printf("  %s: state %d\n", what.c_str(), state);
        if (state >= 0 && !Reported(state, backup)) return what + ": it ends in state " + std::to_string(state) + ", of which nobody is told";
        std::string error;
        if (!Attach(t->image, &error)) return what + ": can't attach after it: " + error;
        if (!OpenCurrent()) return what + ": the storage doesn't open after it";
        std::string why;
        if (!VerifySound(&why)) return what + ": " + why;
        const Dump after = kvtest::ToolDump();
        std::map<uint16_t, const Dump*> sessions{{1, &w.session[1]}, {2, &w.session[2]}};
        if (backup) {
            if (after != before) return what + ": the backup changed the device";
            const bool added = Sessions().count(3) != 0;
            if (state == kv::STATE_DONE && !added) return what + ": the backup succeeded, yet session 3 isn't there";
            if (added) sessions[3] = &w.changed;
            if (added && state != kv::STATE_DONE) *note += ", session 3 added";
        } else if (std::string fault = CheckRestore(before, w.session[1], after, state); !fault.empty()) {
            return what + ": " + fault;
        }
        kv::FreeScanLists();
        kv::CloseJournal(&kv::JournalList, false, false);
        kv::DevDetach();
        // Each session on its own: the next restore starts from what the one before left.
        for (const auto& [session, dump] : sessions)
            if (std::string fault = CheckSessions(*t, {{session, dump}}); !fault.empty())
                return what + ", then " + fault;
        return {};
    });
}

// A copy of a device image with its files' times: the device's files take theirs from the host's.
void CopyImage(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(from))
        if (entry.is_regular_file())
            fs::last_write_time(to / fs::relative(entry.path(), from), fs::last_write_time(entry.path()));
}

// --- Forgetting session 1 of the two: whatever the instant of a kill, or the room on the card, the
// storage that opens afterwards is the old one (sessions 1 and 2) or the new one (session 2 alone),
// whole: verify passes, no file of the rewrite is left beside it, and each session restores exactly.

std::string ForgetLeftovers(const Trial& t) {
    for (const auto& entry : fs::recursive_directory_iterator(CardFolder(t.image))) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".sav_2" || ext == ".jrn_2" || ext == ".sav_0") return entry.path().filename().string() + " is left";
    }
    return {};
}

// The checker's part; with `mustBeNew` (the forget reported it ended) only the new storage will do.
std::string CheckForgetOutcome(const Trial& t, bool mustBeNew, std::string* note) {
    std::string error;
    if (!Attach(t.image, &error)) return "can't attach after it: " + error;
    if (!OpenCurrent()) return "the storage doesn't open after it";
    const std::set<uint16_t> listed = Sessions();
    const bool forgotten = listed == std::set<uint16_t>{2};
    if (!forgotten && listed != std::set<uint16_t>{1, 2})
        return "the sessions are neither the old storage's nor the new one's";
    if (mustBeNew && !forgotten) return "the forget ended, yet session 1 is still there";
    if (std::string left = ForgetLeftovers(t); !left.empty()) return left;
    kv::FreeScanLists();
    kv::CloseJournal(&kv::JournalList, false, false);
    kv::DevDetach();
    *note += forgotten ? ", new storage" : ", old storage";
    std::map<uint16_t, const Dump*> sessions{{2, &t.world->session[2]}};
    if (!forgotten) sessions[1] = &t.world->session[1];
    for (const auto& [session, dump] : sessions)
        if (std::string fault = CheckSessions(t, {{session, dump}}); !fault.empty()) return fault;
    return {};
}

std::string KillForget(Trial* t) {
    const bool finished = KillDuring(t, t->world->forgetSeconds * 1.2, "forget");
    return RunChecker(t, [&](std::string* note) {
        *note = finished ? "ended first" : "killed";
        return CheckForgetOutcome(*t, finished, note);
    });
}

std::string FullCardForget(Trial* t) {
    const World& w = *t->world;
    const uint64_t room = std::uniform_int_distribution<uint64_t>(0, w.storageBytes * 3 / 2)(*t->random);
    const fs::path stateFile = t->image.string() + ".state";
    const int code = InChild([&] {
        std::string error;
        if (!GiveRoom(t->image, Volume::Card, room) || !Attach(t->image, &error)) return 3;
        int state = -1;
        if (OpenCurrent()) kv::ForgetSessions(1, &state);
        std::ofstream(stateFile) << state;
        return 0;
    });
    if (code != 0) return "the forget ended with code " + std::to_string(code) + " (a crash when above 128)";
    int state = 0;
    std::ifstream(stateFile) >> state;
    fs::remove(stateFile);
    fs::copy_file(w.base / "device.ini", t->image / "device.ini", fs::copy_options::overwrite_existing);
    const std::string what = "forget with " + std::to_string(room) + " bytes free";
    return RunChecker(t, [&](std::string* note) -> std::string {
        *note = "state " + std::to_string(state);
        if (state != kv::FORGET_DONE && state != kv::FORGET_NO_SPACE && state != kv::FORGET_FAILED)
            return what + ": it ends in state " + std::to_string(state);
        std::string fault = CheckForgetOutcome(*t, state == kv::FORGET_DONE, note);
        return fault.empty() ? fault : what + ": " + fault;
    });
}

// What a victim's forget of session 1 takes on a copy of the prepared device, from its attach on, for
// the kills' instants.
double TimeForget(const World& world, const fs::path& work) {
    const fs::path copy = work / "forget-timing";
    fs::remove_all(copy);
    CopyImage(world.base, copy);
    const fs::path result = work / "forget-seconds";
    InChild([&] {
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        if (!Attach(copy, &error) || !OpenCurrent()) return 1;
        int state = 0;
        kv::ForgetSessions(1, &state);
        std::ofstream(result) << (state == kv::FORGET_DONE ? Seconds(start) : 0.0);
        return 0;
    });
    double seconds = 0;
    std::ifstream(result) >> seconds;
    fs::remove_all(copy);
    fs::remove(result);
    return seconds;
}

// How long the Wine victim's `victimWork` takes from its attach on, on a copy of the prepared device;
// negative when it doesn't run. `said` gets its "attached" line.
double WineSeconds(const World& world, const fs::path& work, const char* victimWork, std::string* said) {
    const fs::path copy = work / "wine-timing";
    fs::remove_all(copy);
    CopyImage(world.base, copy);
    int fromVictim = -1;
    const pid_t victim = StartWineVictim(copy, victimWork, &fromVictim);
    if (victim < 0) return -1;
    const bool attached = WaitAttached(fromVictim, said);
    close(fromVictim);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(victim, &status, 0);
    const double seconds = Seconds(start);
    fs::remove_all(copy);
    return attached && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

struct Campaign {
    const char* name;
    std::function<std::string(Trial*, int)> run;
};

} // namespace

int main(int argc, char** argv) {
    int trials = 100;
    uint32_t seed = static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
    fs::path work = fs::temp_directory_path() / ("kvtorture-" + std::to_string(getpid()));
    bool keep = false;
    std::set<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--trials" && i + 1 < argc) trials = std::atoi(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--keep") keep = true;
        else if (a == "--wine" && i + 1 < argc) g_wine.exe = argv[++i];
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr,
                         "usage: kvtorture [--trials N] [--seed S] [--work DIR] [--keep] [--wine VICTIM.EXE] [CAMPAIGN...]\n");
            return 2;
        } else wanted.insert(a);
    }
    const Campaign campaigns[] = {
        {"kill-backup", [](Trial* t, int) { return KillBackup(t); }},
        {"kill-restore", [](Trial* t, int) { return KillRestore(t); }},
        {"kill-journal-save", [](Trial* t, int) { return KillJournalSave(t); }},
        {"kill-store-write", [](Trial* t, int) { return KillStoreWrite(t); }},
        {"kill-forget", [](Trial* t, int) { return KillForget(t); }},
        {"damage-flip", [](Trial* t, int round) { return Damage(t, Harm::Flip, round); }},
        {"damage-cut", [](Trial* t, int round) { return Damage(t, Harm::Cut, round); }},
        {"damage-extend", [](Trial* t, int round) { return Damage(t, Harm::Extend, round); }},
        {"damage-older-journal", [](Trial* t, int round) { return JournalUnfit(t, round, true); }},
        {"damage-no-entry", [](Trial* t, int round) { return JournalUnfit(t, round, false); }},
        {"damage-then-backup", [](Trial* t, int) { return DamageThenBackup(t); }},
        {"full-card-backup", [](Trial* t, int) { return FullVolume(t, Volume::Card, true); }},
        {"full-card-restore", [](Trial* t, int) { return FullVolume(t, Volume::Card, false); }},
        {"full-card-forget", [](Trial* t, int) { return FullCardForget(t); }},
        {"full-store-backup", [](Trial* t, int) { return FullVolume(t, Volume::Store, true); }},
        {"full-store-restore", [](Trial* t, int) { return FullVolume(t, Volume::Store, false); }},
    };
    for (const std::string& name : wanted)
        if (std::none_of(std::begin(campaigns), std::end(campaigns), [&](const Campaign& c) { return name == c.name; })) {
            std::fprintf(stderr, "kvtorture: no campaign %s\n", name.c_str());
            return 2;
        }

    fs::create_directories(work);
    std::printf("kvtorture: seed %u, %d trials per campaign, in %s\n", seed, trials, work.c_str());
    World world;
    if (!Prepare(work, &world)) {
        std::printf("kvtorture: the device and its two sessions could not be prepared\n");
        return 1;
    }
    world.storageBytes = HostBytes(CardFolder(world.base));
    world.forgetSeconds = TimeForget(world, work);
    std::printf("prepared: backup %.2f s, restore %.2f s, journal save %.3f s, forget %.2f s\n", world.backupSeconds,
                world.restoreSeconds, world.saveSeconds, world.forgetSeconds);
    if (!g_wine.exe.empty()) {
        std::string said, times;
        for (const char* victimWork : {"backup", "restore", "journal-save", "store-write", "forget"}) {
            const double seconds = WineSeconds(world, work, victimWork, &said);
            if (seconds < 0) {
                std::printf("kvtorture: the victim %s doesn't %s under Wine (%s, WINEPREFIX)\n", g_wine.exe.c_str(),
                            victimWork, kWineLoader);
                return 1;
            }
            g_wine.seconds[victimWork] = seconds;
            char line[64];
            std::snprintf(line, sizeof line, "%s%s %.3f s", times.empty() ? "" : ", ", victimWork, seconds);
            times += line;
        }
        std::printf("victims: %s under Wine, %s; %s\n", g_wine.exe.c_str(), said.c_str(), times.c_str());
    }
    std::mt19937 random(seed);
    int faults = 0;
    std::vector<std::string> table;
    for (const Campaign& c : campaigns) {
        if (!wanted.empty() && !wanted.count(c.name)) continue;
        int found = 0;
        std::map<std::string, int> notes;
        const auto start = std::chrono::steady_clock::now();
        for (int round = 0; round < trials; ++round) {
            Trial t{work / (std::string(c.name) + "-" + std::to_string(round)), &random, &world, {}};
            fs::remove_all(t.image);
            CopyImage(world.base, t.image);
            const std::string fault = c.run(&t, round);
            if (!fault.empty()) {
                ++found;
                std::printf("FAULT %s trial %d: %s\n", c.name, round, fault.c_str());
                if (keep) std::printf("      kept in %s\n", t.image.c_str());
            }
            ++notes[t.note.empty() ? "(fault)" : t.note];
            if (fault.empty() || !keep) fs::remove_all(t.image);
            fs::remove(t.image.string() + ".report");
        }
        faults += found;
        char line[160];
        std::snprintf(line, sizeof line, "%-20s %6d trials %4d faults %7.1f s", c.name, trials, found,
                      Seconds(start));
        std::string text = line;
        for (const auto& [note, count] : notes) text += "\n    " + std::to_string(count) + " x " + note;
        table.push_back(text);
        std::printf("%s\n", text.c_str());
    }
    std::printf("\nkvtorture: %d faults (seed %u)\n", faults, seed);
    if (!keep) fs::remove_all(work);
    return faults == 0 ? 0 : 1;
}
