// The kvstorage commands over a storage pair on the host.
//
// Every command opens the pair on a private device (Storage) and reads it with Kestovar's code. A
// restore plans first: the session's files that match, their host paths checked name by name, then
// folders before files and files in the order of their data in the storage file, which is so read
// front to back. Each folder is made once and looked at for links on its way; each file is written
// beside its place and renamed into it only once its data matched its checksum, then gets its stored
// time; the folders' times come last, since writing into a folder moves its time. A restore stopped
// half way leaves whole files and at most one NAME.kvstorage-part.
#include "tools/kvstorage/storage_tool.h"

#include <kv/platform.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/engine.h"
#include "engine/forget.h"
#include "engine/record_buffer.h"
#include "engine/storage_check.h"
#include "engine/stored_check.h"
#include "formats/regfile.h"
#include "formats/stored_names.h"
#include "formats/text.h"
#include "model/crc16.h"
#include "model/le_bytes.h"
#include "model/object_info.h"
#include "model/object_list.h"
#include "model/reg_items.h"
#include "scan/difference.h"
#include "scan/sessions.h"
#include "storage/journal.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"
#include "tools/kvstorage/exports.h"
#include "tools/kvstorage/tool_output.h"
#include "tree/difference_tree.h"

using namespace kv;
namespace fs = std::filesystem;

namespace kvtool {

// ---------------------------------------------------------------------------------------------
// The host.

fs::path HostFiles::Path(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

bool HostFiles::SetWriteTime(const fs::path& path, uint64_t filetime) {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    constexpr int64_t kUnixEpoch = 116444736000000000; // 1970-01-01 as a FILETIME
    // The file clock counts nanoseconds in 64 bits from an epoch of its own: what it reaches safely
    // is about 1890 to 2260 (a time of 0, "none", is outside).
    const int64_t ticks = static_cast<int64_t>(filetime - static_cast<uint64_t>(kUnixEpoch));
    if (filetime > uint64_t{INT64_MAX} || ticks < -25000000000000000 || ticks > 90000000000000000)
        return false;
    const std::chrono::sys_time<Ticks> sys{Ticks{ticks}};
    std::error_code ec;
    fs::last_write_time(
        path,
        std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(sys)),
        ec);
    return !ec;
}

bool HostFiles::Flush(const fs::path&) {
    return true;
}

namespace {

std::string Narrow(std::u16string_view text) {
    return Utf16ToUtf8(text);
}
std::string HostText(const fs::path& p) {
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// A failure that ends the command with a one-line message.
struct Failure {
    std::string message;
    int code = EXIT_FAILED;
};
[[noreturn]] void Fail(const std::string& message) {
    throw Failure{message};
}

constexpr char16_t kProgramPath[] = u"\\Kestovar\\Kestovar.exe"; // the storage then lies in \Kestovar\Storage
constexpr char16_t kStorageBase[] = u"\\Kestovar\\Storage\\storage0";

// ---------------------------------------------------------------------------------------------
// The storage on a private device.

// Sets `key = value` in the [device] section of a device.ini text.
std::string WithIniValue(const std::string& text, const std::string& key, const std::string& value) {
    std::istringstream lines(text);
    std::string out, line;
    bool done = false;
    while (std::getline(lines, line)) {
        if (!done && line.rfind(key + " ", 0) == 0) {
            out += key + " = " + value + "\n";
            done = true;
        } else {
            out += line + "\n";
        }
    }
    return out;
}

// The private device in a temporary folder; gone with the object, also when opening fails half way.
struct TempDevice {
    fs::path folder;
    bool attached = false;
    ~TempDevice() {
        FreeScanLists();
        CloseJournal(&JournalList, false, false);
        DestroyList(&FirstList);
        DestroyList(&SecondList);
        DropCurrentStorageHeader();
        ForgetSetAsideEntries();
        if (attached) DevDetach();
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
};

// The private device links the storage file, so another run of this program on the same storage (or
// a device program holding it) shares it with this one; where the engine's open of it meets theirs,
// this one waits its turn, up to a minute, instead of failing.
template <class Open> bool WaitingItsTurn(Open open) {
    constexpr int kWaits = 600; // tenths of a second
    for (int waits = 0;; ++waits) {
        if (open()) return true;
        if (DevGetLastError() != DEV_ERROR_SHARING_VIOLATION) return false;
        if (waits == kWaits) Fail("the storage is in use by another program; try again when it has ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

class Storage {
  public:
    explicit Storage(const fs::path& given) {
        // The .sav, the .jrn or their base name.
        fs::path base = given;
        std::u16string ext = base.extension().u16string();
        if (NameEquals(ext, u".sav") || NameEquals(ext, u".jrn")) base.replace_extension();
        base_ = base;
        const fs::path sav = Sibling(u".sav"), jrn = Sibling(u".jrn");
        std::error_code ec;
        for (const fs::path& p : {sav, jrn})
            if (!fs::is_regular_file(p, ec))
                Fail("no storage at " + HostText(base) + ": " + HostText(p) + " is not there");
        uint8_t bytes[kStorageHeaderSize] = {};
        {
            std::ifstream in(sav, std::ios::binary);
            if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes))
                Fail(HostText(sav) + " is cut short: not even its " + std::to_string(kStorageHeaderSize) +
                     "-byte header is there");
        }
        DecodeStorageHeader(bytes, &header_);

        // A private device of the storage's kind, so Kestovar's own open accepts it.
        std::random_device random;
        const fs::path temp = fs::temp_directory_path(ec) /
                              ("kvstorage-" + std::to_string(random()) + std::to_string(random()));
        if (ec || !fs::create_directories(temp, ec)) Fail("can't create a temporary folder: " + ec.message());
        temp_.folder = temp;
        const fs::path image = temp / "device";
        std::string error;
        if (DevIsAttached()) DevDetach();
        if (!DevCreateImage(HostText(image), &error)) Fail("can't create the temporary device: " + error);
        DevDetach();
        {
            std::ifstream in(image / "device.ini");
            std::string text((std::istreambuf_iterator<char>(in)), {});
            text = WithIniValue(text, "processor", std::to_string(header_.processorType));
            // The private device's room is the host's: a forget writes its new pair there.
            const fs::space_info space = fs::space(temp, ec);
            text = WithIniValue(text, "store_free",
                                std::to_string(ec ? 0 : std::min<uintmax_t>(space.available, 0xFFFFFFFFu)));
            text = WithIniValue(text, "os_version",
                                std::to_string(header_.osMajor) + "." + std::to_string(header_.osMinor));
            std::ofstream(image / "device.ini", std::ios::trunc) << text;
        }
        if (!DevAttach(HostText(image), &error)) Fail("can't attach the temporary device: " + error);
        temp_.attached = true;
        const fs::path folder = image / "fs" / "Kestovar" / "Storage";
        fs::create_directories(folder, ec);
        // The journal is copied: Kestovar's open of it is one for writing. The storage file, which
        // everything here only reads, is linked where the host allows it, so a large one isn't copied.
        for (const char16_t* e : {u".sav", u".jrn"}) {
            const fs::path to = folder / (std::u16string(u"storage0") + e);
            if (std::u16string_view(e) == u".sav" && (fs::create_hard_link(Sibling(e), to, ec), !ec))
                continue;
            if (!fs::copy_file(Sibling(e), to, ec))
                Fail("can't copy " + HostText(Sibling(e)) + " to the temporary folder: " + ec.message());
        }
        SetProgramFileName(kProgramPath);
        DeriveStorageNames();
    }

    ~Storage() {
        if (file_ != DEV_INVALID_HANDLE) DevCloseHandle(file_);
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const fs::path& base() const { return base_; }
    fs::path Sibling(const char16_t* ext) const {
        fs::path p = base_;
        p += ext;
        return p;
    }
    // The engine's messages name the private copy; a person knows the pair by its host name.
    std::string Mend(std::string text) const {
        const std::string device = Narrow(kStorageBase), host = HostText(base_);
        for (size_t at = 0; (at = text.find(device, at)) != std::string::npos; at += host.size())
            text.replace(at, device.size(), host);
        return text;
    }

    // Kestovar's open of the storage alone: its header and whether this program reads it.
    void Open() {
        int result = 0;
        if (!WaitingItsTurn([&] { return OpenStorage(DerivedStorageNames().journalPath, &result) != 0; })) {
            switch (result) {
            case OPEN_NO_HEADER:
                Fail("the header of " + HostText(Sibling(u".sav")) + " can't be read");
            case OPEN_OLD_FORMAT:
                Fail(HostText(base_) + " is in the old storage format 1.0");
            case OPEN_INCOMPATIBLE:
                Fail(HostText(base_) + " is in a newer storage format (" +
                     std::to_string(header_.formatMajor) + "." + std::to_string(header_.formatMinor) +
                     ") than this program reads");
            default:
                Fail(HostText(base_) + " can't be opened (code " + std::to_string(result) + ")");
            }
        }
    }

    // Kestovar's open of the storage and its journal (what it sets aside as damaged is in
    // SetAsideEntries), and the storage file opened for reading.
    void Load() {
        Open();
        if (!OpenJournal()) Fail(HostText(Sibling(u".jrn")) + " can't be read");
        // As a restore on the handheld does: an entry whose stored record isn't the one it describes
        // (another storage's journal, a record overwritten) is set aside too.
        SetAsideDisagreeingVersions();
        if (CountList(JournalList) == 0 && !SetAsideEntries().empty())
            Fail("none of the " + std::to_string(SetAsideEntries().size()) + " entries of " +
                 HostText(Sibling(u".jrn")) + " fits " + HostText(Sibling(u".sav")) +
                 ": the journal is another storage's, or the storage file is damaged (kvstorage check names "
                 "each)");
        // Shared for writing too: the difference computation opens it again as Kestovar does.
        file_ = DevCreateFile(DerivedStorageNames().storageFilePath.c_str(), DEV_GENERIC_READ,
                              DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE, DEV_OPEN_EXISTING, 0);
        if (file_ == DEV_INVALID_HANDLE) Fail(HostText(Sibling(u".sav")) + " can't be opened");
        uint32_t high = 0;
        size_ = DevGetFileSize(file_, &high) | uint64_t{high} << 32;
        TakeStoredTimeZone();
    }

    // The stored record at `propOffset`.
    bool Record(uint32_t propOffset, ObjectInfo* info) const {
        return file_ != DEV_INVALID_HANDLE && GetInfoFromStorage(propOffset, info, file_) != 0;
    }
    // Exactly `length` bytes at `offset`; false when they lie outside the file or can't be read.
    bool ReadAt(uint64_t offset, void* buffer, uint32_t length) const {
        if (offset + length > size_) return false;
        int32_t high = static_cast<int32_t>(offset >> 32);
        if (DevSetFilePointer(file_, static_cast<int32_t>(static_cast<uint32_t>(offset)), &high,
                              DEV_FILE_BEGIN) == DEV_INVALID_SET_FILE_POINTER &&
            DevGetLastError() != 0)
            return false;
        for (uint32_t got = 0; got < length;) {
            uint32_t n = 0;
            if (!DevReadFile(file_, static_cast<uint8_t*>(buffer) + got, length - got, &n) || n == 0)
                return false;
            got += n;
        }
        return true;
    }
    DevHandle file() const { return file_; }
    uint64_t size() const { return size_; }
    // The storage file let go, so the engine may rename it.
    void CloseFile() {
        if (file_ != DEV_INVALID_HANDLE) DevCloseHandle(file_);
        file_ = DEV_INVALID_HANDLE;
    }
    // The private copy's file on the host.
    fs::path PrivateFile(const char16_t* ext) const {
        return temp_.folder / "device" / "fs" / "Kestovar" / "Storage" / (std::u16string(u"storage0") + ext);
    }
    const StorageHeader& header() const { return header_; }

  private:
    // Times are shown as the handheld showed them: in the time zone its last session's registry
    // holds (HKLM\Time "TimeZoneInformation", whose first field is the bias), when it holds a
    // plausible one; else in the PC's, set up with the device.
    void TakeStoredTimeZone() {
        ObjectList* state = CreateList();
        if (!state) return;
        BuildSessionState(state, JournalList, LastSessionNumber(), file_);
        ListCursor c = ListFirst(state);
        JournalEntry* e = nullptr;
        while (ListNext(&c, nullptr, &e)) {
            ObjectInfo info{};
            if (e->kind != OBJ_REG_VALUE || !Record(e->propOffset, &info) ||
                info.attr != DEV_HKEY_LOCAL_MACHINE ||
                !NameEquals(std::u16string_view(info.name, info.nameLength / 2),
                            std::u16string(u"Time") + kRegValueSeparator + u"TimeZoneInformation"))
                continue;
            uint8_t bias[4];
            if (info.dataSize < 4 || e->dataOffset == kNoDataOffset || !ReadAt(e->dataOffset, bias, 4)) break;
            const int32_t minutes = static_cast<int32_t>(GetLe32(bias));
            if (minutes >= -14 * 60 && minutes <= 12 * 60 && minutes % 15 == 0)
                DevAdminSetTimeZoneBias(minutes);
            break;
        }
        DestroyList(&state);
    }

    TempDevice temp_; // first: the last to go
    fs::path base_;
    StorageHeader header_{};
    DevHandle file_ = DEV_INVALID_HANDLE;
    uint64_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// A session's objects.

// A session's object names, held once: each name is split where its key's values or its folder's
// files part (at a registry value's separator, else at the last backslash), the part before it kept
// once for every object under it, the rest end to end in blocks that never move. A name without
// either is kept whole once (a record's database). Full paths held one apiece were most of a large
// session's memory.
class SessionNames {
  public:
    struct Handle {
        const char16_t* leaf = nullptr;
        uint32_t folder = 0;
        uint16_t leafLength = 0;
    };

    Handle Add(std::u16string_view name) {
        size_t cut = name.find(kRegValueSeparator);
        if (cut == std::u16string_view::npos) cut = name.rfind(u'\\');
        const std::u16string_view folder = cut == std::u16string_view::npos ? name : name.substr(0, cut);
        const std::u16string_view leaf = name.substr(folder.size());
        Handle h;
        h.folder = FolderId(folder);
        h.leafLength = static_cast<uint16_t>(leaf.size());
        if (leaf.empty()) return h;
        if (blocks_.empty() || kBlock - used_ < leaf.size()) {
            blocks_.push_back(std::make_unique<char16_t[]>(std::max(kBlock, leaf.size())));
            used_ = 0;
        }
        char16_t* at = blocks_.back().get() + used_;
        std::copy(leaf.begin(), leaf.end(), at);
        used_ += leaf.size();
        h.leaf = at;
        return h;
    }

    // The name's two parts as kept: the name is the one and then the other.
    std::pair<std::u16string_view, std::u16string_view> Parts(const Handle& h) const {
        return {folders_[h.folder], std::u16string_view(h.leaf ? h.leaf : u"", h.leafLength)};
    }

    std::u16string Name(const Handle& h) const {
        std::u16string name;
        name.reserve(folders_[h.folder].size() + h.leafLength);
        name += folders_[h.folder];
        name.append(h.leaf ? h.leaf : u"", h.leafLength);
        return name;
    }

  private:
    static constexpr size_t kBlock = 32768;

    uint32_t FolderId(std::u16string_view folder) {
        if (auto it = ids_.find(folder); it != ids_.end()) return it->second;
        folders_.emplace_back(folder);
        const uint32_t id = static_cast<uint32_t>(folders_.size() - 1);
        ids_.emplace(folders_.back(), id); // a deque's elements stay where they are
        return id;
    }

    std::deque<std::u16string> folders_;
    std::unordered_map<std::u16string_view, uint32_t> ids_;
    std::vector<std::unique_ptr<char16_t[]>> blocks_;
    size_t used_ = 0;
};

// What a command needs of one object version: its entry and its record without the record's
// fixed-size name buffer, which would make a large session's objects ten times the journal.
struct Object {
    JournalEntry entry;
    uint32_t attr = 0, aux = 0;
    uint64_t time = 0;
    uint32_t dataSize = 0;
    uint16_t kind = 0;
    SessionNames::Handle name;
    const SessionNames* names = nullptr;

    std::u16string Name() const { return names->Name(name); }

    // The record again, for the checks that take one.
    ObjectInfo Info() const {
        ObjectInfo info{};
        info.attr = attr, info.aux = aux, info.time = time, info.dataSize = dataSize, info.kind = kind;
        const std::u16string full = Name();
        SetObjectInfoName(&info, full.c_str(), full.size());
        return info;
    }
};

// The sessions the loaded journal holds.
std::set<uint16_t> SessionNumbers() {
    std::set<uint16_t> numbers;
    ListCursor c = ListFirst(JournalList);
    JournalEntry* e = nullptr;
    while (ListNext(&c, nullptr, &e))
        numbers.insert(e->session);
    return numbers;
}

uint16_t ChooseSession(const std::string& text) {
    const std::set<uint16_t> numbers = SessionNumbers();
    if (numbers.empty()) Fail("the storage holds no sessions");
    if (text.empty()) return *numbers.rbegin();
    uint32_t n = 0;
    if (!ParseU32(text, &n) || !numbers.count(static_cast<uint16_t>(n)) || n > 0xFFFF)
        Fail("there is no session " + text + " (kvstorage sessions lists them)");
    return static_cast<uint16_t>(n);
}

// The storage as of `session`: every object of `kinds` in its latest stored version whose record
// reads, its name held in `names`. Records that can't be read are counted in `unreadable`.
std::vector<Object> SessionObjects(const Storage& storage, uint16_t session, SessionNames* names,
                                   uint32_t* unreadable, std::initializer_list<uint8_t> kinds) {
    ObjectList* state = CreateList();
    if (!state) Fail("no memory for the session's state");
    BuildSessionState(state, JournalList, session, storage.file());
    auto wanted = [&](const JournalEntry* e) {
        return e->kind != OBJ_TITLE && std::find(kinds.begin(), kinds.end(), e->kind) != kinds.end();
    };
    // Room for exactly the objects of those kinds: the session's other objects may be most of it.
    size_t count = 0;
    ListCursor c = ListFirst(state);
    JournalEntry* e = nullptr;
    while (ListNext(&c, nullptr, &e)) count += wanted(e);
    std::vector<Object> objects;
    objects.reserve(count);
    c = ListFirst(state);
    *unreadable = 0;
    while (ListNext(&c, nullptr, &e)) {
        if (!wanted(e)) continue;
        ObjectInfo info{};
        if (!storage.Record(e->propOffset, &info) || info.kind != e->kind) {
            ++*unreadable;
            continue;
        }
        objects.push_back({*e, info.attr, info.aux, info.time, info.dataSize, info.kind,
                           names->Add(std::u16string_view(info.name, info.nameLength / 2)), names});
    }
    DestroyList(&state);
    return objects;
}

// Hands the object's stored data to `sink` in pieces of at most 1 MiB, then checks it against its
// checksum; false with why when it can't be read or doesn't match (the sink has then had some of it).
template <typename Sink>
bool StreamChecked(const Storage& storage, const Object& o, Sink&& sink, std::string* why) {
    if (o.entry.dataOffset == kNoDataOffset) return true;
    if (uint64_t{o.entry.dataOffset} + o.dataSize > storage.size()) {
        *why = "its data lies outside the storage file";
        return false;
    }
    const bool checked = HasDataChecksum(o.Info());
    if (o.kind == OBJ_RECORD) {
        // A record's checksum is over its properties as stored: it needs the whole buffer.
        std::vector<uint8_t> bytes(o.dataSize);
        if (!storage.ReadAt(o.entry.dataOffset, bytes.data(), o.dataSize)) {
            *why = "its data can't be read";
            return false;
        }
        uint16_t crc = 0;
        std::u16string problem;
        if (!StoredDataCrc(o.Info(), bytes.data(), bytes.size(), &crc, &problem)) {
            *why = Narrow(problem);
            return false;
        }
        if (crc != o.entry.dataCRC) {
            *why = Narrow(DataCrcProblem(crc, o.entry.dataCRC));
            return false;
        }
        sink(bytes.data(), o.dataSize);
        return true;
    }
    static thread_local std::vector<uint8_t> chunk(1 << 20);
    uint16_t crc = kCrc16Start;
    for (uint32_t done = 0; done < o.dataSize;) {
        const uint32_t n = std::min<uint32_t>(o.dataSize - done, static_cast<uint32_t>(chunk.size()));
        if (!storage.ReadAt(uint64_t{o.entry.dataOffset} + done, chunk.data(), n)) {
            *why = "its data can't be read";
            return false;
        }
        if (checked) crc = Crc16(chunk.data(), n, crc);
        sink(chunk.data(), n);
        done += n;
    }
    if (checked && crc != o.entry.dataCRC) {
        *why = Narrow(DataCrcProblem(crc, o.entry.dataCRC));
        return false;
    }
    return true;
}

// The object's whole stored data after its checksum was checked; false with why.
bool CheckedData(const Storage& storage, const Object& o, std::vector<uint8_t>* data, std::string* why) {
    data->clear();
    return StreamChecked(
        storage, o, [&](const uint8_t* bytes, uint32_t n) { data->insert(data->end(), bytes, bytes + n); },
        why);
}

bool IsFolder(const Object& o) {
    return o.kind == OBJ_FILE && (o.attr & DEV_FILE_ATTRIBUTE_DIRECTORY);
}

// What Kestovar set aside as damaged in sessions up to `session` that a command over objects of
// `kinds` misses: each is named on `err` and counted in `*leftOut`. The names come back folded, since
// the session's state may hold an older version of such an object, which is not what was saved.
// Entries whose session number itself is in doubt count for every session.
std::set<std::u16string> DamagedNames(std::ostream& err, uint16_t session,
                                      std::initializer_list<uint8_t> kinds, uint32_t* leftOut) {
    std::set<std::u16string> names;
    uint32_t unnamed = 0;
    for (const SetAsideEntry& s : SetAsideEntries()) {
        if (s.entry.session > session && !s.damage.sessionInDoubt) continue;
        if (!s.named) {
            ++unnamed;
            continue;
        }
        if (std::find(kinds.begin(), kinds.end(), s.entry.kind) == kinds.end()) continue;
        if (!names.insert(FoldCase(s.name)).second && s.entry.kind != OBJ_RECORD) continue;
        err << "DAMAGED  " << DisplayName(s.entry.kind, s.root, s.name) << ": its journal entry of session "
            << s.entry.session << " is damaged: " << Narrow(s.damage.why) << "\n";
        ++*leftOut;
    }
    if (unnamed) {
        err << "DAMAGED  " << unnamed
            << " journal entries whose stored records can't be read or are not theirs: what they held is "
               "left out\n";
        *leftOut += unnamed;
    }
    // Which object a cut entry stood for can't be known, so it counts as one left out.
    if (const uint32_t cut = JournalCutBytes()) {
        err << "DAMAGED  the journal ends in " << cut
            << " bytes that are not a whole entry: the object of that last entry is left out\n";
        ++*leftOut;
    }
    return names;
}

// Records that can't be read are objects nobody can name.
void ReportUnreadable(std::ostream& err, uint32_t unreadable, uint32_t* leftOut) {
    if (!unreadable) return;
    err << "DAMAGED  " << unreadable << " stored records can't be read: what they hold is left out\n";
    *leftOut += unreadable;
}

// ---------------------------------------------------------------------------------------------
// Command line.

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
    std::string Value(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
};

Args ParseArgs(const std::vector<std::string>& argv, const std::set<std::string>& valued,
               const std::set<std::string>& flags) {
    Args a;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& s = argv[i];
        if (s.size() > 1 && s[0] == '-' && s != "-") {
            std::string key = s, value;
            const size_t eq = s.find('=');
            if (eq != std::string::npos) key = s.substr(0, eq), value = s.substr(eq + 1);
            if (valued.count(key)) {
                if (eq == std::string::npos) {
                    if (i + 1 >= argv.size()) Fail(key + " needs a value");
                    value = argv[++i];
                }
                a.values[key] = value;
            } else if (flags.count(key) && eq == std::string::npos) {
                a.flags.insert(key);
            } else {
                Fail("unknown option " + s + " (kvstorage " + argv[0] + " --help)");
            }
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

struct Context {
    const StorageToolIo& io;
    std::ostream& out;
    std::ostream& err;
    HostFiles& host;
};

// ---------------------------------------------------------------------------------------------
// sessions

int CmdSessions(Context& c, const Args& a) {
    if (a.positional.size() != 1) Fail("usage: kvstorage sessions STORAGE [--json]");
    Storage storage(c.host.Path(a.positional[0]));
    storage.Load(); // the open's own checks, and the time zone the times are shown in
    std::vector<SessionSummary> sessions;
    uint32_t damaged = 0;
    std::u16string error;
    if (!ReadSessionSummaries(DerivedStorageNames().journalPath, DerivedStorageNames().storageFilePath, &sessions,
                              &damaged, &error))
        Fail(storage.Mend(Narrow(error)));
    // The entries set aside on loading include those whose stored records disagree with them.
    damaged = std::max(damaged, static_cast<uint32_t>(SetAsideEntries().size()));
    uint32_t unreadable = 0;
    for (const SessionSummary& s : sessions)
        unreadable += s.unreadable;
    if (a.Has("--json")) {
        JsonWriter j(c.out);
        j.BeginArray();
        for (const SessionSummary& s : sessions) {
            j.BeginObject();
            j.Key("session").Number(s.session);
            if (s.titleRead)
                j.Key("time").String(LocalTimeText(s.time)).Key("description").String(s.description);
            j.Key("stored").Number(s.stored).Key("gone").Number(s.gone).Key("bytes").Number(s.bytes);
            j.EndObject();
        }
        j.EndArray();
        c.out << "\n";
    } else {
        c.out << "storage " << HostText(storage.base()) << " of \""
              << Narrow(std::u16string(storage.header().deviceName)) << "\"\n";
        if (sessions.empty())
            c.out << "no sessions yet\n";
        else {
            char line[160];
            std::snprintf(line, sizeof line, "%7s  %-19s  %7s  %5s  %12s  %s\n", "session", "date", "stored",
                          "gone", "bytes", "description");
            c.out << line;
            for (const SessionSummary& s : sessions) {
                const std::string date = s.titleRead ? LocalTimeText(s.time) : std::string("?");
                std::snprintf(line, sizeof line, "%7u  %-19s  %7u  %5u  %12llu  ",
                              static_cast<unsigned>(s.session), date.c_str(), s.stored, s.gone,
                              static_cast<unsigned long long>(s.bytes));
                c.out << line << (s.titleRead ? OneLine(s.description) : std::string("(no readable title)"))
                      << "\n";
            }
        }
    }
    if (damaged != 0 || unreadable != 0 || JournalCutBytes() != 0) {
        c.err << "kvstorage: " << damaged + unreadable + (JournalCutBytes() != 0)
              << " damaged journal entries or records are left out (kvstorage check tells which)\n";
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// ---------------------------------------------------------------------------------------------
// check

// A damaged object's name as the listings show it; empty when its record can't be read.
std::string DamageName(const StoredDamage& d) { return d.named ? DisplayName(d.kind, d.root, d.name) : std::string(); }

int CmdCheck(Context& c, const Args& a) {
    if (a.positional.size() != 1) Fail("usage: kvstorage check STORAGE [--read-data] [--json]");
    Storage storage(c.host.Path(a.positional[0]));
    const bool readData = a.Has("--read-data");
    ProgressBar bar(c.io, "checking", 0, std::filesystem::file_size(storage.Sibling(u".sav")));
    // The check reads the two files itself; the open's checks come first.
    storage.Open();
    StorageCheck result;
    std::u16string error;
    if (!CheckStorageFiles(DerivedStorageNames().journalPath, DerivedStorageNames().storageFilePath, &result,
                           &error, readData, [&](uint64_t bytes) { bar.Set(0, bytes); }))
        Fail(storage.Mend(Narrow(error)));
    bar.Done();
    if (a.Has("--json")) {
        JsonWriter j(c.out);
        j.BeginObject();
        j.Key("entries").Number(result.entries).Key("sessions").Number(result.sessions);
        j.Key("dataBytesChecked").Number(result.dataBytes).Key("sound").Bool(result.Sound());
        j.Key("problems").BeginArray();
        for (const std::u16string& p : result.problems)
            j.String(storage.Mend(Narrow(p)));
        j.EndArray();
        j.Key("damaged").BeginArray();
        for (const StoredDamage& d : result.damages) {
            j.BeginObject();
            j.Key("session").Number(d.session).Key("kind").String(KindName(d.kind, d.folder));
            j.Key("name").String(DamageName(d)).Key("what").String(storage.Mend(Narrow(d.what)));
            j.EndObject();
        }
        j.EndArray();
        j.EndObject();
        c.out << "\n";
        return result.Sound() ? EXIT_OK : EXIT_FAILED;
    }
    c.out << "storage " << HostText(storage.base()) << ": " << result.entries << " journal entries in "
          << result.sessions << " sessions";
    if (readData) c.out << ", " << result.dataBytes << " bytes of data checked";
    c.out << "\n";
    for (const std::u16string& problem : result.problems)
        c.out << "DAMAGED  " << storage.Mend(Narrow(problem)) << "\n";
    for (const StoredDamage& d : result.damages) {
        c.out << "DAMAGED  session " << d.session << "  " << KindName(d.kind, d.folder) << "  ";
        if (d.named)
            c.out << DamageName(d);
        else
            c.out << "(name unknown: dwOID " << Hex32(d.dwOID) << ", KestOID " << Hex32(d.KestOID) << ")";
        c.out << ": " << storage.Mend(Narrow(d.what)) << "\n";
    }
    if (result.Sound()) {
        c.out << (readData
                      ? "sound: every stored record and its data match the journal\n"
                      : "sound: every stored record matches the journal (--read-data checks the data too)\n");
        return EXIT_OK;
    }
    auto count = [](size_t n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    c.out << "NOT SOUND: " << count(result.damages.size(), "damaged object") << ", "
          << count(result.problems.size(), "problem") << " of the storage as a whole\n";
    return EXIT_FAILED;
}

// ---------------------------------------------------------------------------------------------
// ls

std::string AttributeText(uint32_t attr) {
    std::string s = "------";
    if (attr & DEV_FILE_ATTRIBUTE_DIRECTORY) s[0] = 'd';
    if (attr & DEV_FILE_ATTRIBUTE_READONLY) s[1] = 'r';
    if (attr & DEV_FILE_ATTRIBUTE_HIDDEN) s[2] = 'h';
    if (attr & DEV_FILE_ATTRIBUTE_SYSTEM) s[3] = 's';
    if (attr & DEV_FILE_ATTRIBUTE_ARCHIVE) s[4] = 'a';
    if (attr & (DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE)) s[5] = 'R';
    return s;
}

bool UnderKey(const std::u16string& filter, uint32_t root, std::u16string_view keyPath) {
    if (filter.empty()) return true;
    uint32_t filterRoot = 0;
    std::u16string filterPath;
    if (!SplitRegistryPath(filter, &filterRoot, &filterPath)) Fail("bad registry key " + Narrow(filter));
    if (filterRoot != root) return false;
    if (filterPath.empty()) return true;
    return NameEquals(keyPath, filterPath) ||
           (keyPath.size() > filterPath.size() && keyPath[filterPath.size()] == u'\\' &&
            NameEquals(std::u16string_view(keyPath).substr(0, filterPath.size()), filterPath));
}

std::pair<std::u16string, std::u16string> SplitValueName(const std::u16string& name) {
    std::u16string_view keyPath, valueName;
    SplitRegValueName(name, &keyPath, &valueName);
    return {std::u16string(keyPath), std::u16string(valueName)};
}

int LeftOut(Context& c, uint32_t unreadable) {
    if (unreadable == 0) return EXIT_OK;
    c.err << "kvstorage: " << unreadable
          << " stored records can't be read and are left out (kvstorage check tells which)\n";
    return EXIT_PARTIAL;
}

int CmdLs(Context& c, const Args& a) {
    if (a.positional.empty() || a.positional.size() > 2)
        Fail("usage: kvstorage ls STORAGE [--session N] [DEVICE_PATH | --registry [KEY] | --databases "
             "[NAME]] [--json]");
    Storage storage(c.host.Path(a.positional[0]));
    storage.Load();
    const uint16_t session = ChooseSession(a.Value("--session"));
    const uint8_t want = a.Has("--registry") ? OBJ_REG_VALUE : a.Has("--databases") ? OBJ_DATABASE : OBJ_FILE;
    uint32_t unreadable = 0;
    SessionNames names;
    std::vector<Object> objects =
        SessionObjects(storage, session, &names, &unreadable,
                       want == OBJ_FILE       ? std::initializer_list<uint8_t>{OBJ_FILE}
                       : want == OBJ_DATABASE ? std::initializer_list<uint8_t>{OBJ_DATABASE, OBJ_RECORD}
                                              : std::initializer_list<uint8_t>{OBJ_REG_KEY, OBJ_REG_VALUE});
    const std::u16string filter = a.positional.size() > 1 ? Utf8ToUtf16(a.positional[1]) : std::u16string();
    const bool json = a.Has("--json");
    JsonWriter j(c.out);
    if (json) j.BeginArray();

    if (want == OBJ_FILE) {
        std::vector<const Object*> files;
        for (const Object& o : objects)
            if (o.kind == OBJ_FILE && (filter.empty() || DevicePathMatches(filter, o.Name())))
                files.push_back(&o);
        std::sort(files.begin(), files.end(),
                  [](const Object* x, const Object* y) { return NameLess(x->Name(), y->Name()); });
        for (const Object* o : files) {
            const bool folder = IsFolder(*o);
            if (json) {
                j.BeginObject();
                j.Key("path").String(o->Name()).Key("type").String(folder ? "folder" : "file");
                j.Key("size").Number(o->dataSize);
                if (o->time) j.Key("time").String(LocalTimeText(o->time));
                j.Key("attributes").Number(o->attr);
                j.EndObject();
                continue;
            }
            char line[64];
            std::snprintf(line, sizeof line, "%s %12llu  ", AttributeText(o->attr).c_str(),
                          static_cast<unsigned long long>(folder ? 0 : o->dataSize));
            // A folder the device keeps no time for shows none, not the calendar's first day.
            c.out << line << (o->time ? LocalTimeText(o->time) : std::string(19, ' ')) << "  "
                  << Narrow(o->Name()) << (folder ? "\\" : "") << "\n";
        }
    } else if (want == OBJ_REG_VALUE) {
        // Views of the session's names where a value's key and name are its two kept parts; only
        // keys (and values without a key) have their names made, once each.
        struct Item {
            uint32_t root;
            std::u16string_view key, value;
            bool isValue;
            const Object* o;
        };
        std::deque<std::u16string> made;
        std::vector<Item> items;
        for (const Object& o : objects) {
            if (o.kind != OBJ_REG_KEY && o.kind != OBJ_REG_VALUE) continue;
            auto [key, value] = names.Parts(o.name);
            if (o.kind == OBJ_REG_VALUE && !value.empty() && value[0] == kRegValueSeparator) {
                value.remove_prefix(1);
            } else {
                key = made.emplace_back(o.Name()), value = {};
            }
            if (!UnderKey(filter, o.attr, key)) continue;
            items.push_back({o.attr, key, value, o.kind == OBJ_REG_VALUE, &o});
        }
        std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
            if (x.root != y.root) return x.root < y.root;
            if (!NameEquals(x.key, y.key)) return NameLess(x.key, y.key);
            if (x.isValue != y.isValue) return !x.isValue;
            return NameLess(x.value, y.value);
        });
        for (const Item& it : items) {
            const std::string key =
                std::string(RootShortName(it.root)) + (it.key.empty() ? "" : "\\") + Narrow(it.key);
            if (!it.isValue) {
                if (json)
                    j.BeginObject().Key("key").String(key).EndObject();
                else
                    c.out << key << "\n";
                continue;
            }
            std::vector<uint8_t> bytes;
            std::string why;
            const bool sound = CheckedData(storage, *it.o, &bytes, &why);
            if (json) {
                j.BeginObject().Key("key").String(key).Key("value").String(it.value);
                j.Key("type").Number(it.o->aux);
                if (sound)
                    j.Key("data").String(FormatRegValue(it.o->aux, bytes));
                else
                    j.Key("damaged").String(why);
                j.EndObject();
            } else {
                c.out << key << "  " << Quote(it.value) << "  "
                      << (sound ? FormatRegValue(it.o->aux, bytes) : "DAMAGED: " + why) << "\n";
            }
        }
    } else {
        std::map<std::u16string, std::vector<const Object*>> records; // database name, folded
        std::vector<const Object*> databases;
        for (const Object& o : objects) {
            if (o.kind == OBJ_RECORD) records[FoldCase(o.Name())].push_back(&o);
            if (o.kind == OBJ_DATABASE && (filter.empty() || NameEquals(filter, o.Name())))
                databases.push_back(&o);
        }
        std::sort(databases.begin(), databases.end(),
                  [](const Object* x, const Object* y) { return NameLess(x->Name(), y->Name()); });
        for (const Object* db : databases) {
            const auto& recs = records[FoldCase(db->Name())];
            if (json) {
                j.BeginObject().Key("database").String(db->Name()).Key("type").Number(db->attr);
                j.Key("records").Number(recs.size());
            } else {
                c.out << "database " << Quote(db->Name()) << "  type " << db->attr << "  " << recs.size()
                      << " records\n";
            }
            if (!filter.empty()) {
                if (json) j.Key("items").BeginArray();
                for (const Object* r : recs) {
                    std::vector<uint8_t> data;
                    std::string why;
                    std::vector<RecordProperty> props;
                    const bool sound = CheckedData(storage, *r, &data, &why) &&
                                       DecodeRecord(r->Info(), data.data(), &props, &why);
                    if (json) {
                        j.BeginObject().Key("record").Number(r->entry.dwOID);
                        if (!sound)
                            j.Key("damaged").String(why);
                        else {
                            j.Key("properties").BeginObject();
                            for (const RecordProperty& p : props)
                                j.Key(PropertyLabel(p.propid)).String(p.text);
                            j.EndObject();
                        }
                        j.EndObject();
                        continue;
                    }
                    c.out << "  record " << Hex32(r->entry.dwOID) << (sound ? "" : "  DAMAGED: " + why)
                          << "\n";
                    for (const RecordProperty& p : props)
                        c.out << "    " << PropertyLabel(p.propid) << "  " << p.text << "\n";
                }
                if (json) j.EndArray();
            }
            if (json) j.EndObject();
        }
    }
    if (json) {
        j.EndArray();
        c.out << "\n";
    }
    return LeftOut(c, unreadable);
}

// ---------------------------------------------------------------------------------------------
// restore

std::vector<std::u16string> SplitDevicePath(const std::u16string& path) {
    std::vector<std::u16string> parts;
    size_t at = 0;
    if (!path.empty() && path[0] == u'\\') at = 1;
    while (at <= path.size()) {
        size_t next = path.find(u'\\', at);
        if (next == std::u16string::npos) next = path.size();
        parts.push_back(path.substr(at, next - at));
        at = next + 1;
    }
    return parts;
}

// The host path below `target` for a stored device path; false when a component can't be a host name.
bool HostPathFor(const fs::path& target, const std::u16string& devicePath, fs::path* out) {
    if (devicePath.empty() || devicePath[0] != u'\\') return false;
    fs::path p = target;
    for (const std::u16string& part : SplitDevicePath(devicePath)) {
        if (!HostSafeName(part)) return false;
        p /= fs::path(part);
    }
    *out = p;
    return true;
}

// Whether anything on the way from `target` to `path` (both included below target) is a link: a
// write through it could land outside the target.
bool LinkOnTheWay(const fs::path& target, const fs::path& path) {
    std::error_code ec;
    fs::path p = target;
    for (auto it = std::next(path.begin(), std::distance(target.begin(), target.end())); it != path.end();
         ++it) {
        p /= *it;
        if (fs::is_symlink(fs::symlink_status(p, ec))) return true;
    }
    return false;
}

int CmdRestore(Context& c, const Args& a) {
    if (a.positional.empty() || a.Value("--target").empty())
        Fail("usage: kvstorage restore STORAGE --target DIR [--session N] [DEVICE_PATTERN...] [--overwrite]");
    Storage storage(c.host.Path(a.positional[0]));
    storage.Load();
    const uint16_t session = ChooseSession(a.Value("--session"));
    const fs::path target = c.host.Path(a.Value("--target"));
    const bool overwrite = a.Has("--overwrite");
    std::vector<std::u16string> patterns;
    for (size_t i = 1; i < a.positional.size(); ++i)
        patterns.push_back(Utf8ToUtf16(a.positional[i]));

    uint32_t unreadable = 0;
    SessionNames names;
    std::vector<Object> objects = SessionObjects(storage, session, &names, &unreadable, {OBJ_FILE});
    uint32_t leftOut = 0;
    ReportUnreadable(c.err, unreadable, &leftOut);
    const std::set<std::u16string> damagedNames = DamagedNames(c.err, session, {OBJ_FILE}, &leftOut);

    // The plan: folders first (the stored ones and every parent), then files in storage order, so the
    // storage file is read front to back.
    // A file's host path is made again when it is written, not kept: for a large session the paths
    // would be most of the command's memory. The folders' are kept, as plain strings (a path object
    // holds its components too), for their times at the end.
    std::vector<const Object*> files;
    std::vector<std::pair<const Object*, fs::path::string_type>> folders;
    uint64_t totalBytes = 0;
    for (const Object& o : objects) {
        if (o.kind != OBJ_FILE) continue;
        // Files in ROM are the device's own and are stored without their contents.
        if (o.attr & (DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE)) continue;
        const std::u16string name = o.Name();
        if (!patterns.empty() && std::none_of(patterns.begin(), patterns.end(), [&](const std::u16string& p) {
                return DevicePathMatches(p, name);
            }))
            continue;
        fs::path host;
        if (!HostPathFor(target, name, &host)) {
            c.err << "REFUSED  " << Narrow(name) << ": the stored name can't be a file name below "
                  << HostText(target) << "\n";
            ++leftOut;
            continue;
        }
        if (damagedNames.count(FoldCase(name))) continue;
        if (IsFolder(o)) {
            folders.emplace_back(&o, host.native());
        } else {
            files.push_back(&o);
            totalBytes += o.dataSize;
        }
    }
    if (files.empty() && folders.empty() && !patterns.empty() && leftOut == 0)
        Fail("nothing in session " + std::to_string(session) + " matches");
    std::sort(files.begin(), files.end(),
              [](const Object* x, const Object* y) { return x->entry.dataOffset < y->entry.dataOffset; });

    std::error_code ec;
    fs::create_directories(target, ec);
    if (!fs::is_directory(target, ec)) Fail("can't create the folder " + HostText(target));
    // Each folder is made and looked at once: no link on its way, so nothing below it leads out.
    std::set<fs::path> madeFolders;
    auto makeFolder = [&](const fs::path& folder) {
        if (madeFolders.count(folder)) return true;
        if (LinkOnTheWay(target, folder)) return false;
        fs::create_directories(folder, ec);
        if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
        madeFolders.insert(folder);
        return true;
    };
    for (const auto& [o, hostPath] : folders) {
        const fs::path host(hostPath);
        if (!makeFolder(host)) {
            c.err << "FAILED   " << Narrow(o->Name()) << ": the folder " << HostText(host)
                  << " can't be made\n";
            ++leftOut;
        }
    }

    ProgressBar bar(c.io, "restoring", files.size(), totalBytes);
    uint32_t written = 0, kept = 0;
    uint64_t bytes = 0, doneBytes = 0;
    size_t done = 0;
    for (const Object* o : files) {
        fs::path host;
        const std::u16string deviceName = o->Name();
        HostPathFor(target, deviceName, &host); // it held when the file was planned
        bar.Set(++done, doneBytes += o->dataSize);
        const std::string name = Narrow(deviceName);
        if (!makeFolder(host.parent_path())) {
            c.err << "FAILED   " << name << ": its folder " << HostText(host.parent_path())
                  << " can't be made\n";
            ++leftOut;
            continue;
        }
        const fs::file_status st = fs::symlink_status(host, ec);
        if (fs::exists(st) && (!overwrite || fs::is_directory(st))) {
            if (fs::is_directory(st)) {
                c.err << "FAILED   " << name << ": a folder of that name is in the way\n";
                ++leftOut;
            } else {
                ++kept;
            }
            continue;
        }
        // Written beside and put in place whole once its checksum holds: an interrupted restore, or
        // a damaged file, leaves no half file under the name.
        fs::path part = host;
        part += ".kvstorage-part";
        std::string why;
        bool sound = false, writable = false;
        fs::remove(part, ec); // a leftover, or a link planted under that name, is not written through
        {
            std::ofstream f(part, std::ios::binary | std::ios::trunc);
            sound = StreamChecked(
                storage, *o,
                [&](const uint8_t* data, uint32_t n) { f.write(reinterpret_cast<const char*>(data), n); },
                &why);
            writable = static_cast<bool>(f.flush());
        }
        if (!sound || !writable) {
            if (!sound)
                c.err << "DAMAGED  " << name << ": " << why << "\n";
            else
                c.err << "FAILED   " << name << ": " << HostText(host) << " can't be written\n";
            fs::remove(part, ec);
            ++leftOut;
            continue;
        }
        if (fs::exists(st)) fs::remove(host, ec);
        fs::rename(part, host, ec);
        if (ec) {
            c.err << "FAILED   " << name << ": " << HostText(host)
                  << " can't be put in place: " << ec.message() << "\n";
            fs::remove(part, ec);
            ++leftOut;
            continue;
        }
        c.host.SetWriteTime(host, o->time);
        ++written;
        bytes += o->dataSize;
    }
    bar.Done();
    // Folder times last, deepest first: writing into a folder moves its time.
    std::sort(folders.begin(), folders.end(),
              [](const auto& x, const auto& y) { return x.second > y.second; });
    for (const auto& [o, host] : folders)
        c.host.SetWriteTime(host, o->time);

    c.out << "restored " << written << " files (" << bytes << " bytes) and " << folders.size()
          << " folders of session " << session << " into " << HostText(target) << "\n";
    if (kept) c.out << kept << " files already there were kept (--overwrite replaces them)\n";
    if (leftOut) {
        c.out << leftOut << " objects were left out (named above)\n";
        return EXIT_PARTIAL;
    }
    return EXIT_OK;
}

// ---------------------------------------------------------------------------------------------
// export

// A file written beside its name and renamed into it once whole, so a failed or cut export leaves
// no half file under the name.
class PartFile {
  public:
    explicit PartFile(const fs::path& path) : path_(path), part_(path) {
        part_ += ".kvstorage-part";
        file_.open(part_, std::ios::binary | std::ios::trunc);
    }
    ~PartFile() {
        std::error_code ec;
        if (!done_) file_.close(), fs::remove(part_, ec);
    }
    void Write(std::string_view bytes) {
        file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    bool Finish() {
        if (!file_.flush()) return false;
        file_.close();
        std::error_code ec;
        fs::rename(part_, path_, ec);
        done_ = !ec;
        return done_;
    }

  private:
    fs::path path_, part_;
    std::ofstream file_;
    bool done_ = false;
};

int CmdExport(Context& c, const Args& a) {
    if (a.positional.size() != 3)
        Fail("usage: kvstorage export STORAGE [--session N] contacts FILE.vcf | calendar FILE.ics | tasks "
             "FILE.ics | "
             "registry FILE.reg");
    Storage storage(c.host.Path(a.positional[0]));
    storage.Load();
    const uint16_t session = ChooseSession(a.Value("--session"));
    const std::string what = a.positional[1];
    const fs::path file = c.host.Path(a.positional[2]);
    if (what != "registry" && what != "contacts" && what != "calendar" && what != "tasks")
        Fail("export what? contacts, calendar, tasks or registry");
    uint32_t unreadable = 0;
    SessionNames names;
    std::vector<Object> objects =
        SessionObjects(storage, session, &names, &unreadable,
                       what == "registry" ? std::initializer_list<uint8_t>{OBJ_REG_KEY, OBJ_REG_VALUE}
                                          : std::initializer_list<uint8_t>{OBJ_RECORD});
    uint32_t leftOut = 0;
    ReportUnreadable(c.err, unreadable, &leftOut);
    PartFile out(file);
    size_t count = 0;
    ProgressBar bar(c.io, "exporting", objects.size(), 0);
    size_t seen = 0;

    if (what == "registry") {
        const std::set<std::u16string> damaged =
            DamagedNames(c.err, session, {OBJ_REG_VALUE, OBJ_REG_KEY}, &leftOut);
        // The keys and which objects are their values; each value's data is read when its key is
        // written, so the file is never held whole.
        struct Key {
            uint32_t root = 0;
            std::u16string path;
            std::vector<const Object*> values;
        };
        std::map<std::pair<uint32_t, std::u16string>, Key> keys; // by root and folded path
        auto keyFor = [&](uint32_t root, const std::u16string& path) -> Key& {
            Key& k = keys[{root, FoldCase(path)}];
            if (k.path.empty()) k.root = root, k.path = path;
            return k;
        };
        for (const Object& o : objects) {
            const std::u16string name = o.Name();
            if (o.kind == OBJ_REG_KEY) {
                if (!name.empty()) keyFor(o.attr, name);
                continue;
            }
            if (o.kind != OBJ_REG_VALUE || damaged.count(FoldCase(name))) continue;
            keyFor(o.attr, SplitValueName(name).first).values.push_back(&o);
        }
        // Parents before their children: by root, then path name by name.
        std::vector<const Key*> ordered;
        for (const auto& [id, key] : keys)
            ordered.push_back(&key);
        std::sort(ordered.begin(), ordered.end(), [](const Key* x, const Key* y) {
            if (x->root != y->root) return x->root < y->root;
            return NameLess(x->path, y->path);
        });
        // Each key's lines are the format's writer on that key alone, less the file's first line.
        const std::u16string head = WriteRegText({}, nullptr);
        out.Write(EncodeUtf16Le(head));
        size_t skipped = 0;
        for (const Key* key : ordered) {
            RegFileKey one{key->root, key->path, {}};
            std::vector<std::pair<std::u16string, const Object*>> values;
            for (const Object* o : key->values)
                values.emplace_back(SplitValueName(o->Name()).second, o);
            std::sort(values.begin(), values.end(),
                      [](const auto& x, const auto& y) { return NameLess(x.first, y.first); });
            for (auto& [value, o] : values) {
                bar.Set(++seen, 0);
                std::vector<uint8_t> data;
                std::string why;
                if (!CheckedData(storage, *o, &data, &why)) {
                    c.err << "DAMAGED  " << DisplayName(OBJ_REG_VALUE, o->attr, o->Name()) << ": " << why
                          << "\n";
                    ++leftOut;
                    continue;
                }
                one.values.push_back({std::move(value), o->aux, std::move(data)});
                ++count;
            }
            size_t left = 0;
            const std::u16string text = WriteRegText({one}, &left);
            skipped += left;
            // The byte-order mark starts the file only.
            out.Write(std::string_view(EncodeUtf16Le(std::u16string_view(text).substr(head.size()))).substr(2));
        }
        if (skipped) {
            c.err << "kvstorage: " << skipped
                  << " keys or values have names a registry file can't hold and are left out\n";
            leftOut += static_cast<uint32_t>(skipped);
        }
    } else if (what == "contacts" || what == "calendar" || what == "tasks") {
        const PimKind kind = what == "contacts"   ? PimKind::Contacts
                             : what == "calendar" ? PimKind::Calendar
                                                  : PimKind::Tasks;
        std::vector<std::vector<RecordProperty>> records;
        // In the order the handheld made them, as its own lists show them unsorted.
        std::sort(objects.begin(), objects.end(),
                  [](const Object& x, const Object& y) { return x.entry.dwOID < y.entry.dwOID; });
        for (const Object& o : objects) {
            bar.Set(++seen, 0);
            if (o.kind != OBJ_RECORD || !NameEquals(o.Name(), PimDatabaseName(kind))) continue;
            std::vector<uint8_t> data;
            std::string why;
            std::vector<RecordProperty> props;
            if (!CheckedData(storage, o, &data, &why) || !DecodeRecord(o.Info(), data.data(), &props, &why)) {
                c.err << "DAMAGED  record " << Hex32(o.entry.dwOID) << " of " << Narrow(o.Name()) << ": "
                      << why << "\n";
                ++leftOut;
                continue;
            }
            records.push_back(std::move(props));
        }
        // A damaged record can't be told from the others by name: every one of the database is named.
        for (const SetAsideEntry& e : SetAsideEntries())
            if (e.entry.kind == OBJ_RECORD && e.named && NameEquals(e.name, PimDatabaseName(kind)) &&
                (e.entry.session <= session || e.damage.sessionInDoubt)) {
                c.err << "DAMAGED  a record of " << Narrow(e.name) << " of session " << e.entry.session
                      << ": " << Narrow(e.damage.why) << "\n";
                ++leftOut;
            }
        DamagedNames(c.err, session, {}, &leftOut); // the unnamed ones
        std::vector<std::string> notes;
        size_t written = 0;
        out.Write(ExportPim(kind, records, &notes, &written));
        for (const std::string& note : notes)
            c.err << "LEFT OUT  " << note << "\n";
        leftOut += static_cast<uint32_t>(notes.size());
        count = written;
    } else {
        Fail("export what? contacts, calendar, tasks or registry");
    }
    bar.Done();
    if (!out.Finish()) Fail(HostText(file) + " can't be written");
    c.out << "exported " << count
          << (what == "registry"   ? " values"
              : what == "contacts" ? " contacts"
              : what == "calendar" ? " appointments"
                                   : " tasks")
          << " of session " << session << " into " << HostText(file) << "\n";
    if (leftOut) {
        c.out << leftOut << " objects were left out (named above)\n";
        return EXIT_PARTIAL;
    }
    return EXIT_OK;
}

// ---------------------------------------------------------------------------------------------
// diff

// The difference as Kestovar's differences tree groups it (its detailed view, every category open).
void PrintTreeItem(std::ostream& out, const TreeItemInfo& item, int depth) {
    out << std::string(2 * depth, ' ') << Narrow(item.text);
    if (item.showCounts)
        out << "  (+" << item.plusCount << " -" << item.minusCount << " ±" << item.bothCount << ")";
    out << "\n";
    for (const TreeItemInfo* child : item.children)
        PrintTreeItem(out, *child, depth + 1);
}

void JsonTreeItem(JsonWriter& j, const TreeItemInfo& item) {
    j.BeginObject().Key("name").String(item.text);
    if (item.showCounts)
        j.Key("added")
            .Number(item.plusCount)
            .Key("removed")
            .Number(item.minusCount)
            .Key("both")
            .Number(item.bothCount);
    if (!item.children.empty()) {
        j.Key("children").BeginArray();
        for (const TreeItemInfo* child : item.children)
            JsonTreeItem(j, *child);
        j.EndArray();
    }
    j.EndObject();
}

int CmdDiff(Context& c, const Args& a) {
    if (a.positional.size() != 3) Fail("usage: kvstorage diff STORAGE A B [--json]");
    Storage storage(c.host.Path(a.positional[0]));
    storage.Load();
    const uint16_t first = ChooseSession(a.positional[1]), second = ChooseSession(a.positional[2]);
    // The comparison opens the storage file for writing, as on the handheld.
    if (!WaitingItsTurn([&] { return FindDifferenceEx(first, second) != 0; }))
        Fail("the difference can't be computed");
    TreeBuildParams params;
    params.enumerator = EnumDifferences;
    params.options = TREE_COUNTS | TREE_MARK_SUFFIX;
    params.categoryMask = TREE_EXPAND_REGISTRY | TREE_EXPAND_DATABASES | TREE_EXPAND_FILES |
                          TREE_EXPAND_OTHER_DATABASES | TREE_EXPAND_OTHER;
    params.markMask = kRestoreTreeMarkMask;
    params.detailed = true;
    DifferenceTree tree;
    if (!BuildTreeModel(params, &tree) || !tree.root) Fail("the difference can't be read from the storage");
    if (a.Has("--json")) {
        JsonWriter j(c.out);
        j.BeginObject().Key("from").Number(first).Key("to").Number(second).Key("tree");
        JsonTreeItem(j, *tree.root);
        j.EndObject();
        c.out << "\n";
        return EXIT_OK;
    }
    c.out << "from session " << first << " to session " << second << " (+ added, - removed, ± both)\n";
    PrintTreeItem(c.out, *tree.root, 0);
    return EXIT_OK;
}

// ---------------------------------------------------------------------------------------------
// forget

// Whether two host files hold the same bytes.
bool SameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(1 << 20), q(1 << 20);
    while (true) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
            return false;
        if (x.gcount() == 0 || !x || !y) return !x && !y && x.eof() && y.eof();
    }
}

// Copies the private file to `to`, which must not be there yet, makes it durable and reads it back.
void CopyOut(Context& c, const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::none, ec) || !c.host.Flush(to) || !SameBytes(from, to)) {
        fs::remove(to, ec);
        Fail(HostText(to) + " can't be written" + (ec ? ": " + ec.message() : std::string()));
    }
}

fs::path WithSuffix(fs::path p, const char* suffix) {
    p += suffix;
    return p;
}

int CmdForget(Context& c, const Args& a) {
    const char* usage = "usage: kvstorage forget STORAGE --keep N (--output NEWBASE | --in-place) [--json]";
    const bool inPlace = a.Has("--in-place"), toOutput = !a.Value("--output").empty();
    uint32_t keep = 0;
    if (a.positional.size() != 1 || inPlace == toOutput || !ParseU32(a.Value("--keep"), &keep) || keep == 0)
        Fail(usage);
    Storage storage(c.host.Path(a.positional[0]));
    // The new pair goes beside its final names, under the names the engine gives a rewrite, so a
    // switch cut short is settled by Kestovar's own open of the storage on the device.
    fs::path target = inPlace ? storage.base() : c.host.Path(a.Value("--output"));
    // NEWBASE named as either file of the new pair, as STORAGE may be.
    if (NameEquals(target.extension().u16string(), u".sav") ||
        NameEquals(target.extension().u16string(), u".jrn"))
        target.replace_extension();
    const fs::path sav = WithSuffix(target, ".sav"), jrn = WithSuffix(target, ".jrn");
    const fs::path newSav = WithSuffix(target, ".sav_2"), newJrn = WithSuffix(target, ".jrn_2"),
                   oldSav = WithSuffix(target, ".sav_0");
    std::error_code ec;
    for (const fs::path& p :
         inPlace ? std::vector{newSav, newJrn, oldSav} : std::vector{sav, jrn, newSav, newJrn})
        if (fs::exists(fs::symlink_status(p, ec)))
            Fail(HostText(p) + (inPlace
                                    ? " is left from a forget cut short: open the storage in Kestovar, which "
                                      "settles it, or remove the file"
                                    : " is already there: nothing is overwritten"));

    storage.Load();
    const std::set<uint16_t> before = SessionNumbers();
    const uint64_t oldBytes =
        fs::file_size(storage.Sibling(u".sav")) + fs::file_size(storage.Sibling(u".jrn"));
    storage.CloseFile();
    int state = 0;
    uint64_t missing = 0;
    // The engine writes the new pair beside the private one and renames: the private storage file,
    // which may be a link to the given one, is never written.
    ForgetSessions(keep, &state, &missing);
    switch (state) {
    case FORGET_DONE:
        break;
    case FORGET_NOTHING:
        Fail("nothing to forget: the storage holds " + std::to_string(before.size()) + " sessions");
    case FORGET_DAMAGED:
        Fail(HostText(storage.base()) + " is damaged: nothing is forgotten from it (kvstorage check names "
                                        "the damage)");
    case FORGET_NO_SPACE:
        Fail("the temporary folder lacks " + std::to_string(missing) + " bytes for the new storage");
    default:
        Fail("the storage couldn't be written anew; " + HostText(storage.base()) + " is as it was");
    }
    const std::set<uint16_t> after = SessionNumbers();
    CloseJournal(&JournalList, false, false);
    const fs::path privSav = storage.PrivateFile(u".sav"), privJrn = storage.PrivateFile(u".jrn");
    const uint64_t newBytes = fs::file_size(privSav) + fs::file_size(privJrn);

    // Written whole and read back under the rewrite's names, then switched in by renames in the
    // engine's order: a kill at any instant leaves the old pair or the new one under the name.
    auto drop = [&] {
        fs::remove(newSav, ec);
        fs::remove(newJrn, ec);
    };
    try {
        CopyOut(c, privSav, newSav);
        CopyOut(c, privJrn, newJrn);
    } catch (const Failure&) {
        drop();
        throw;
    }
    if (inPlace) {
        fs::rename(sav, oldSav, ec);
        if (ec) {
            drop();
            Fail(HostText(sav) + " can't be renamed: " + ec.message() + "; the storage is as it was");
        }
        fs::rename(newSav, sav, ec);
        if (!ec) fs::rename(newJrn, jrn, ec);
        if (ec) {
            // Back as it was.
            std::error_code back;
            if (!fs::exists(newSav, back)) fs::rename(sav, newSav, back);
            fs::rename(oldSav, sav, back);
            drop();
            Fail("the new storage can't take the old one's place: " + ec.message() +
                 (back ? "; " + HostText(oldSav) + " holds the old storage file"
                       : "; the storage is as it was"));
        }
        fs::remove(oldSav, ec);
    } else {
        // The storage file first: a storage file without its journal is no storage.
        if (fs::exists(sav, ec) || fs::exists(jrn, ec)) {
            drop();
            Fail(HostText(target) + " appeared meanwhile: nothing is overwritten");
        }
        fs::rename(newSav, sav, ec);
        if (!ec) fs::rename(newJrn, jrn, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(sav, ignored);
            drop();
            Fail(HostText(target) + " can't be written: " + ec.message());
        }
    }

    std::vector<uint16_t> forgotten;
    for (uint16_t s : before)
        if (!after.count(s)) forgotten.push_back(s);
    const uint64_t freed = oldBytes > newBytes ? oldBytes - newBytes : 0;
    if (a.Has("--json")) {
        JsonWriter j(c.out);
        j.BeginObject().Key("storage").String(HostText(target));
        j.Key("kept").BeginArray();
        for (uint16_t s : after)
            j.Number(s);
        j.EndArray().Key("forgotten").BeginArray();
        for (uint16_t s : forgotten)
            j.Number(s);
        j.EndArray();
        j.Key("bytesBefore").Number(oldBytes).Key("bytesAfter").Number(newBytes).Key("freed").Number(freed);
        j.EndObject();
        c.out << "\n";
        return EXIT_OK;
    }
    c.out << "forgot " << forgotten.size() << " sessions (" << forgotten.front() << " to " << forgotten.back()
          << "), kept " << after.size() << " (" << *after.begin() << " to " << *after.rbegin() << ")\n"
          << "freed " << freed << " bytes: " << oldBytes << " before, " << newBytes << " now, in "
          << HostText(target) << "\n";
    return EXIT_OK;
}

const char kUsage[] =
    "usage: kvstorage COMMAND STORAGE [ARGS...]\n"
    "A Kestovar storage copied from a memory card (BASE.sav and BASE.jrn; STORAGE is either file or\n"
    "their base name), read without the handheld. Only forget --in-place ever changes it.\n"
    "\n"
    "  sessions STORAGE [--json]                     the sessions: number, time, objects stored and gone,\n"
    "                                                bytes, description\n"
    "  ls STORAGE [--session N] [DEVICE_PATH]        the files and folders as they were (default: the last\n"
    "                                                session); DEVICE_PATH may hold * and ?\n"
    "  ls STORAGE [--session N] --registry [KEY]     registry keys and values (KEY: HKLM\\Software...)\n"
    "  ls STORAGE [--session N] --databases [NAME]   databases; with NAME, its records' properties\n"
    "  diff STORAGE A B [--json]                     what changed from session A to session B\n"
    "  check STORAGE [--read-data] [--json]          every journal entry against its stored record; with\n"
    "                                                --read-data every object's data against its checksum\n"
    "  restore STORAGE --target DIR [--session N] [DEVICE_PATTERN...] [--overwrite]\n"
    "                                                the session's files into DIR (all, or those matching)\n"
    "  export STORAGE [--session N] contacts FILE.vcf | calendar FILE.ics | tasks FILE.ics | registry "
    "FILE.reg\n"
    "  forget STORAGE --keep N (--output NEWBASE | --in-place) [--json]\n"
    "                                                all but the N newest sessions forgotten, into the new\n"
    "                                                pair NEWBASE.sav/.jrn or in place of STORAGE\n"
    "\n"
    "Exit codes: 0 done; 1 failed (or check found damage); 3 restore or export left something out.\n";

struct Command {
    const char* name;
    int (*run)(Context&, const Args&);
    std::set<std::string> valued, flags;
    const char* help;
};

const Command kCommands[] = {
    {"sessions",
     CmdSessions,
     {},
     {"--json"},
     "usage: kvstorage sessions STORAGE [--json]\nThe storage's sessions, oldest first: number, date and "
     "time (the "
     "device's local time), objects stored and recorded as gone, bytes appended, description.\n"},
    {"ls",
     CmdLs,
     {"--session"},
     {"--json", "--registry", "--databases"},
     "usage: kvstorage ls STORAGE [--session N] [DEVICE_PATH | --registry [KEY] | --databases [NAME]] "
     "[--json]\n"
     "The device as it was at session N (default: the last): files and folders with attributes (d folder, r "
     "read-only,\nh hidden, s system, a archive, R in ROM), size, time and path; registry keys and values "
     "with "
     "their types\nand data; databases with their number of records and, for a NAME, every record's "
     "properties.\n"},
    {"diff",
     CmdDiff,
     {},
     {"--json"},
     "usage: kvstorage diff STORAGE A B [--json]\nWhat changed from session A to session B, by the "
     "categories of "
     "Kestovar's differences tree, with its counts\n(added, removed, changed). + added, - removed, ± "
     "changed.\n"},
    {"check",
     CmdCheck,
     {},
     {"--json", "--read-data"},
     "usage: kvstorage check STORAGE [--read-data] [--json]\nEvery journal entry against its stored record "
     "and, with "
     "--read-data, every stored object's data against\nits checksum. Damaged objects are named by session, "
     "kind and "
     "name. Exit code 0 when sound, 1 when damaged.\n"},
    {"restore",
     CmdRestore,
     {"--session", "--target"},
     {"--overwrite"},
     "usage: kvstorage restore STORAGE --target DIR [--session N] [DEVICE_PATTERN...] [--overwrite]\nThe "
     "files of "
     "session N (default: the last) into DIR, folders kept, times set as stored: all of them, or\nthose "
     "matching a "
     "pattern such as '\\My Documents\\*.doc' (a folder brings everything below it). A file\nalready in DIR "
     "is kept "
     "unless --overwrite. Damaged objects and stored names that can't be host file\nnames are named and left "
     "out; "
     "then the exit code is 3.\n"},
    {"export",
     CmdExport,
     {"--session"},
     {},
     "usage: kvstorage export STORAGE [--session N] WHAT FILE\n  contacts FILE.vcf    the contacts as vCard "
     "3.0 "
     "(UTF-8)\n  calendar FILE.ics    the appointments as iCalendar events, each recurrence as its rule\n"
     "  tasks FILE.ics       the tasks "
     "as "
     "iCalendar to-dos\n  registry FILE.reg    the registry as a \"Windows Registry Editor Version 5.00\" "
     "file\n"
     "Damaged records, and appointments or recurrences a calendar can't take, are named and left out;\n"
     "then the exit code is 3.\n"},
    {"forget",
     CmdForget,
     {"--keep", "--output"},
     {"--in-place", "--json"},
     "usage: kvstorage forget STORAGE --keep N (--output NEWBASE | --in-place) [--json]\n"
     "Forgets all but the N newest sessions, as Kestovar's \"Удалить старые сессии...\" does: the oldest "
     "kept session\nthen holds the whole device as it was at it, the later ones stay as they were, and what "
     "the others alone\nheld is freed. With --output the result is the new pair NEWBASE.sav and NEWBASE.jrn "
     "(never over an\nexisting one) and STORAGE is left as it is; with --in-place it takes STORAGE's place, "
     "written beside it,\nread back and switched in by renames, so a kill leaves the old storage or the new "
     "one. A damaged\nstorage is refused (kvstorage check names the damage). Exit code 0 when done, 1 "
     "otherwise.\n"},
};

} // namespace

bool HostSafeName(const std::u16string& name) {
    if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
    for (char16_t ch : name)
        if (ch < 0x20 || ch == 0x7F ||
            std::u16string_view(u"\\/:*?\"<>|").find(ch) != std::u16string_view::npos)
            return false;
    if (name.back() == u'.' || name.back() == u' ') return false;
    // Reserved device names, with or without an extension.
    std::u16string stem = FoldCase(name.substr(0, name.find(u'.')));
    while (!stem.empty() && stem.back() == u' ')
        stem.pop_back();
    for (const char16_t* reserved : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (stem == reserved) return false;
    if (stem.size() == 4 && (stem.starts_with(u"COM") || stem.starts_with(u"LPT")) &&
        ((stem[3] >= u'0' && stem[3] <= u'9') || stem[3] == u'\u00B9' || stem[3] == u'\u00B2' ||
         stem[3] == u'\u00B3'))
        return false;
    return true;
}

namespace {
bool MatchName(std::u16string_view p, std::u16string_view s) {
    // Iterative glob with one backtrack point for the last star.
    size_t pi = 0, si = 0, star = std::u16string_view::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == u'?' || FoldCase(p[pi]) == FoldCase(s[si]))) {
            ++pi, ++si;
        } else if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            mark = si;
        } else if (star != std::u16string_view::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*')
        ++pi;
    return pi == p.size();
}
} // namespace

bool DevicePathMatches(const std::u16string& pattern, const std::u16string& path) {
    std::vector<std::u16string> want = SplitDevicePath(pattern), have = SplitDevicePath(path);
    while (!want.empty() && want.back().empty())
        want.pop_back(); // "\My Documents\" is the folder
    if (want.size() > have.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (!MatchName(want[i], have[i])) return false;
    return true;
}

int RunStorageTool(const std::vector<std::string>& args, const StorageToolIo& io) {
    HostFiles defaults;
    Context c{io, *io.out, *io.err, io.host ? *io.host : defaults};
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        (args.empty() ? c.err : c.out) << kUsage;
        return args.empty() ? EXIT_FAILED : EXIT_OK;
    }
    const Command* command = nullptr;
    for (const Command& k : kCommands)
        if (args[0] == k.name) command = &k;
    if (!command) {
        c.err << "kvstorage: unknown command " << args[0] << "\n" << kUsage;
        return EXIT_FAILED;
    }
    if (std::find(args.begin() + 1, args.end(), "--help") != args.end()) {
        c.out << command->help;
        return EXIT_OK;
    }
    try {
        const Args a = ParseArgs(args, command->valued, command->flags);
        return command->run(c, a);
    } catch (const Failure& f) {
        c.out.flush();
        c.err << "kvstorage: " << f.message << "\n";
        return f.code;
    } catch (const std::bad_alloc&) {
        c.err << "kvstorage: out of memory\n";
        return EXIT_FAILED;
    } catch (const fs::filesystem_error& e) {
        c.err << "kvstorage: " << e.what() << "\n";
        return EXIT_FAILED;
    }
}

} // namespace kvtool
