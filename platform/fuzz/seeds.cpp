// Writes seed inputs for the fuzz targets: store logs with every kind of operation (some folded into
// a base), and device.ini files, into the folders given.
#include "core.h"
#include "store.h"
#include "util.h"

#include <cstdio>
#include <fstream>
#include <string>

using namespace kv;

namespace {

// Binary mode keeps newline bytes as they are on every host. The stream is a temporary, so the
// file is closed by the end of the statement; an existing file of that name is replaced.
void Save(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// A log as the store writes it: an empty base, then operations appended one by one.
struct Log {
    store::MemoryLog file;
    store::State state;
    uint64_t end = 0;
    // The base goes in first, after the room kept for the header, because the header needs the
    // directory offset that WriteAll returns. LoadBase then starts the state from that base.
    Log() {
        uint64_t dir = 0;
        state.WriteAll(&file, store::kLogHeaderBytes, &dir, &end);
        store::WriteLogHeader(&file, 1, dir);
        state.LoadBase(&file, "seed", dir, &end);
    }
    // Writes the framed operation at the end of the log and applies the bare one to the state.
    // Both must happen: Fold writes from the state, not from the log's records.
    void Add(const std::string& op) {
        std::string rec = store::Frame(op);
        file.Write(end, rec.data(), rec.size());
        end += rec.size();
        state.Apply(reinterpret_cast<const uint8_t*>(op.data()), op.size());
    }
    // Folds what was added into the base, as a store does when its tail grows.
    void Fold() {
        // The new base is appended at end, behind the operations it folds, and end moves past it,
        // so later calls to Add continue after it.
        uint64_t dir = 0;
        state.WriteChanges(&file, end, &dir, &end);
        state.LoadBase(&file, "seed", dir, &end);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: seeds STORE_DIR INI_DIR\n");
        return 2;
    }
    std::string storeDir = argv[1], iniDir = argv[2];
    Log log;
    auto add = [&](const std::string& op) { log.Add(op); };
    add(store::EncRegCreateKey(2, u"Software\\Apps\\Vendor Product", 1));
    // The length is given because a string built from the literal alone would stop at its first
    // zero byte: one byte instead of the four of a DWORD.
    add(store::EncRegSetValue(1, u"Software\\Norvane2\\Kestovar", u"onTime", 4, std::string("\1\0\0\0", 4), 2));
    add(store::EncRegSetValue(1, u"Software\\Norvane2\\Kestovar", u"", 1, std::string("a\0\0\0", 4), 2));
    add(store::EncRegDeleteValue(1, u"Software\\Norvane2\\Kestovar", u""));
    add(store::EncFileAssign({{0x10001, u"\\Windows", 0x10, 5}, {0x10002, u"\\Windows\\wince.nls", 0x41, 6}}));
    add(store::EncFileAttributes(0x10002, 0x2040));
    add(store::EncFileCreation(0x10002, 77));
    add(store::EncFileMoveTree(u"\\Windows", u"\\Win"));
    store::Database db;
    db.oid = 0x10003;
    db.name = u"Contacts Database";
    db.type = 0x10;
    // A property identifier holds its number in the high 16 bits and its type in the low ones:
    // number 1 with type 31, a string, is 0x1001F. The records below use the same identifier.
    db.sorts = {{(1u << 16) | 31, 2}};
    add(store::EncDbCreate(db));
    store::Prop s;
    s.propid = (1u << 16) | 31;
    s.str = u"Иванов";
    store::Prop b;
    b.propid = (2u << 16) | 65;
    b.blob = "blob";
    store::Prop n;
    n.propid = (3u << 16) | 3;
    n.num = 42;
    add(store::EncRecWrite(0x10003, 0x10004, {s, b, n}, 9));
    add(store::EncRecWrite(0x10003, 0x10005, {n}, 10));
    // Deletes only the second record; the first stays in the database until the database itself is
    // deleted further down.
    add(store::EncRecDelete(0x10003, 0x10005, 11));
    db.name = u"Renamed";
    add(store::EncDbSetInfo(db));
    store::Notification note;
    note.handle = 1;
    note.type = 2;
    note.application = u"norvane_kestovar_agent.exe";
    note.arguments = u"KestoVarRunAtTime";
    note.start = {2026, 12, 0, 16, 8, 30, 0, 0};
    add(store::EncNoteSet(note));
    add(store::EncNoteFired(1));
    add(store::EncDeviceChanged());
    add(store::EncCounters(0x20000, 5));
    // Saved before the fold, so this seed has every operation so far still standing behind the
    // empty base.
    Save(storeDir, "all-operations", log.file.bytes.substr(0, log.end));
    log.Fold();
    Save(storeDir, "folded", log.file.bytes.substr(0, log.end));
    // These follow the fold, so they act on contents held in the new base. The folder is removed
    // as \Win, the name the move above gave it.
    add(store::EncRegDeleteKey(2, u"Software"));
    add(store::EncFileRemoveTree(u"\\Win"));
    add(store::EncDbDelete(0x10003));
    add(store::EncNoteClear(1));
    Save(storeDir, "deletions", log.file.bytes.substr(0, log.end));
    Save(storeDir, "empty", Log().file.bytes);
    // Half of the log by bytes, wherever that falls, as a seed for input that ends early.
    Save(storeDir, "cut", log.file.bytes.substr(0, log.end / 2));
    core::DeviceConfig cfg;
    Save(iniDir, "defaults.ini", core::FormatDeviceIni(cfg));
    cfg.clockMode = DevClockMode::Fixed;
    cfg.clockFixedLocal = 134000000000000000ULL;
    cfg.cards.push_back({"SD", false, 1000, 10});
    Save(iniDir, "fixed.ini", core::FormatDeviceIni(cfg));
    // Written out by hand, as FormatDeviceIni only formats a DeviceConfig.
    Save(iniDir, "broken.ini", "[device]\nprocessor = x\n");
    return 0;
}
