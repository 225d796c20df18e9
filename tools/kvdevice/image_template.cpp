// The device templates: a realistic Pocket PC, or an empty device, plus generated files, registry
// items and records for benchmarks. Everything comes from one seeded generator, so a seed always
// gives the same device.
#include "formats/regfile.h"
#include "formats/text.h"
#include "tools/kvdevice/devaccess.h"
#include "tools/kvdevice/devicetool.h"

#include <cstring>
#include <deque>
#include <map>

using namespace kv;

namespace kvtool {

namespace {

// splitmix64: small, fast and the same everywhere.
struct Random {
    // The whole state is this one number, so assigning it restarts or switches the stream.
    // FillDevice relies on that to give each part of the device its own sequence. Every draw moves
    // it on, so one more, one fewer or a reordered call changes all that the same stream produces
    // afterwards.
    uint64_t state;
    uint64_t Next() {
        // The state moves by a fixed odd step and is only read by the mixing below, which never
        // feeds back into it. The sums and products wrap modulo 2^64, which is defined for
        // unsigned types and part of the algorithm.
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. For n = 0 it gives 0 without drawing, while Below(1) also gives 0 but does
    // use up a draw.
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
    // Both ends are included: Between(4, 60) is 4 + Below(57), so 4 to 60. It needs lo <= hi,
    // because the subtraction is unsigned and would wrap to a huge span.
    uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
};

// The callers index this table and the next with a literal Below(16), so both must keep 16
// entries, or the literals must change with them.
const char* const WORDS_EN[] = {"report", "budget", "meeting", "notes", "letter", "invoice", "travel", "photo",
                                "project", "summary", "draft", "plan", "list", "contract", "memo", "agenda"};
// These are UTF-8, two bytes to a letter, so "план" is 8 bytes of file content but 4 code units
// once Utf8ToUtf16 has turned it into part of a name.
const char* const WORDS_RU[] = {"отчёт", "бюджет", "встреча", "заметки", "письмо", "счёт", "поездка", "фото",
                                "проект", "итоги", "черновик", "план", "список", "договор", "записка", "повестка"};
// The order matters to GenerateFiles, which draws an index with Below(10) and decides from it
// whether the content is text: the first five entries and index 7 (.htm) get words, the others get
// noise.
const char* const EXTENSIONS[] = {".txt", ".doc", ".xls", ".pwi", ".psw", ".jpg", ".wav", ".htm", ".pdf", ".dat"};

// File times count units of 100 ns. The templates measure from this fixed moment and not from the
// clock, because otherwise two runs with one seed would give different devices.
constexpr uint64_t FT_2026_03_01 = 134167968000000000ULL; // 2026-03-01 00:00:00 UTC
// 86,400 seconds times 10,000,000 units a second.
constexpr uint64_t FT_DAY = 864000000000ULL;

// Holds what the filling functions share: the random stream, the first error and the open
// databases. Methods that can fail return false after storing a message, so callers chain them
// with && or || and stop at the first failure. Pass it by reference, since a copy would close the
// same database handles a second time. FillDevice initialises the fields by position, so their
// order counts.
struct Builder {
    Random random;
    std::string error;

    // The false result lets a caller write `return Fail(...)`. The code has to be the one from the
    // failed call, so it is fetched before another platform call can replace it.
    bool Fail(const std::string& what, uint32_t code) {
        error = what + ": " + ErrorText(code);
        return false;
    }

    uint64_t SomeTime() {
        // Within the last two years, to the second.
        return FT_2026_03_01 - static_cast<uint64_t>(random.Below(730 * 86400)) * 10000000ULL;
    }

    // Content that looks like its kind: text for text files, noise for the rest.
    std::string Content(size_t size, bool text) {
        // The result has exactly `size` bytes, which the template needs for files placed right at
        // a size boundary, such as 65536 and 65537. Size 0 gives an empty string and draws
        // nothing.
        std::string bytes(size, '\0');
        if (text) {
            size_t i = 0;
            while (i < size) {
                // Each word takes three draws: the language, the word and the separator. About one
                // word in twelve ends a line, the others are followed by a space.
                const bool ru = random.Below(2);
                std::string word = ru ? WORDS_RU[random.Below(16)] : WORDS_EN[random.Below(16)];
                word += random.Below(12) == 0 ? "\r\n" : " ";
                for (char c : word) {
                    // The last word is cut off where the requested size is reached, so the text
                    // may end without a separator.
                    if (i >= size) break;
                    bytes[i++] = c;
                }
            }
        } else {
            size_t i = 0;
            // Eight bytes come from each draw, then the loop after it takes one draw for each byte
            // left. For size 20 that is two draws for 16 bytes and four more for the rest, so the
            // number of draws depends on the size.
            while (i + 8 <= size) {
                const uint64_t v = random.Next();
                std::memcpy(&bytes[i], &v, 8);
                i += 8;
            }
            while (i < size) bytes[i++] = static_cast<char>(random.Next());
        }
        return bytes;
    }

    bool Dir(const std::u16string& path) {
        // A folder that is already there counts as success, so the template can name folders that
        // the device has from the start.
        if (DevCreateDirectory(path.c_str())) return true;
        // Fetched before the message is built, and kept because it is both tested and reported.
        const uint32_t code = DevGetLastError();
        if (code == DEV_ERROR_ALREADY_EXISTS) return true;
        return Fail("can't create " + Utf16ToUtf8(path), code);
    }
    bool Dir(const char* path) { return Dir(Utf8ToUtf16(path)); }

    // Draws one time for every file, even an empty one, so adding a file to the template shifts
    // the random values of everything that follows it in the same stream.
    bool File(const std::u16string& path, const std::string& bytes, uint32_t attributes = 0) {
        uint32_t code = 0;
        if (!WriteDeviceFile(path, bytes.data(), bytes.size(), SomeTime(), &code))
            return Fail("can't write " + Utf16ToUtf8(path), code);
        // Attributes go on after the content, because WriteDeviceFile doesn't take them. With 0
        // the call is skipped and the file keeps the attributes it was created with.
        if (attributes && !DevAdminSetFileAttributes(path.c_str(), attributes))
            return Fail("can't set the attributes of " + Utf16ToUtf8(path), DevGetLastError());
        return true;
    }
    bool File(const char* path, size_t size, bool text, uint32_t attributes = 0) {
        // The content is drawn before the file's time, since the other overload asks for the time
        // only once it runs.
        return File(Utf8ToUtf16(path), Content(size, text), attributes);
    }
    // The text ends at its first zero byte and no terminator is written to the file. The content
    // draws nothing, but the file's time still does.
    bool TextFile(const char* path, const char* text) { return File(Utf8ToUtf16(path), text); }

    // Registry.
    bool Set(uint32_t root, const char* path, const char* name, uint32_t type, const std::vector<uint8_t>& data) {
        // Opens or creates the key, sets at most one value and closes the key again. Nothing is
        // kept open between calls, unlike the databases.
        DevHKey key = 0;
        uint32_t disposition = 0;
        const std::u16string wpath = Utf8ToUtf16(path);
        int32_t rc = DevRegCreateKeyEx(root, wpath.c_str(), &key, &disposition);
        if (rc != 0) return Fail(std::string("can't create the key ") + path, static_cast<uint32_t>(rc));
        // A null name creates just the key, which is how a key without values gets onto the
        // device. An empty name is different: it sets the key's default value.
        if (name) {
            const std::u16string wname = Utf8ToUtf16(name);
            rc = DevRegSetValueEx(key, wname.c_str(), type, data.data(), static_cast<uint32_t>(data.size()));
        }
        // Closed before the result is looked at, so the handle is released when setting the value
        // failed too.
        DevRegCloseKey(key);
        if (rc != 0) return Fail(std::string("can't set ") + path + "\\" + (name ? name : ""), static_cast<uint32_t>(rc));
        return true;
    }
    // Builds the stored form of a registry string: UTF-16, low byte first, with its terminator.
    // "COM" becomes 43 00 4F 00 4D 00 00 00, and an empty text becomes just the two zero bytes.
    static std::vector<uint8_t> Sz(const char* text) {
        std::vector<uint8_t> data;
        for (char16_t c : Utf8ToUtf16(text)) {
            data.push_back(static_cast<uint8_t>(c));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
        data.push_back(0);
        data.push_back(0);
        return data;
    }
    // Each string brings its own terminator from Sz, and one more zero unit closes the list. {"a",
    // "b"} gives 61 00 00 00 62 00 00 00 00 00, and an empty list gives just the closing two
    // bytes.
    static std::vector<uint8_t> Multi(std::initializer_list<const char*> items) {
        std::vector<uint8_t> data;
        for (const char* item : items) {
            const auto one = Sz(item);
            data.insert(data.end(), one.begin(), one.end());
        }
        data.push_back(0);
        data.push_back(0);
        return data;
    }
    // Low byte first whatever the host's own order is: 0x0419 becomes 19 04 00 00.
    static std::vector<uint8_t> Dword(uint32_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)};
    }
    // One draw per byte, where Content gets eight bytes from a draw, so 64 bytes here move the
    // stream on by 64.
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = static_cast<uint8_t>(random.Next());
        return data;
    }
    bool SetSz(uint32_t root, const char* path, const char* name, const char* text) {
        return Set(root, path, name, DEV_REG_SZ, Sz(text));
    }
    bool SetDword(uint32_t root, const char* path, const char* name, uint32_t v) {
        return Set(root, path, name, DEV_REG_DWORD, Dword(v));
    }

    // Databases. A property list under construction keeps its strings and blobs alive.
    struct Props {
        // The array handed to DevWriteRecordProps. Its string and blob entries point into the two
        // deques below, so the Props object must outlive the write, and a copy of it would still
        // point into the original.
        std::vector<DevPropVal> values;
        // Deques: the property values point into these, so they must never move.
        std::deque<std::u16string> strings;
        // Adding at the end of a deque leaves the existing elements where they are. A vector would
        // move them when it grows, and a short string may keep its characters inside the object
        // itself, so the stored pointers would dangle.
        std::deque<std::vector<uint8_t>> blobs;
        // The returned reference holds until the next Add, which may reallocate `values`. The
        // setters below use it at once and don't keep it. The fields a setter doesn't fill stay
        // zero.
        DevPropVal& Add(uint32_t propid) {
            DevPropVal v{};
            v.propid = propid;
            values.push_back(v);
            return values.back();
        }
        void Str(uint32_t id, const char* text) {
            // The string is stored first and the pointer taken from the stored copy, because the
            // converted temporary is gone at the end of the statement. `text` ends at its first
            // zero byte.
            strings.push_back(Utf8ToUtf16(text));
            Add(id).val.lpwstr = strings.back().data();
        }
        // This and the setters after it fill one member of a union. Nothing checks that the member
        // fits the type in the identifier's low 16 bits, so the caller has to pick the setter that
        // matches: I2 for a DEV_CEVT_I2 identifier, and so on.
        void I2(uint32_t id, int16_t v) { Add(id).val.iVal = v; }
        void Ui2(uint32_t id, uint16_t v) { Add(id).val.uiVal = v; }
        void I4(uint32_t id, int32_t v) { Add(id).val.lVal = v; }
        void Ui4(uint32_t id, uint32_t v) { Add(id).val.ulVal = v; }
        void Time(uint32_t id, uint64_t v) { Add(id).val.filetime = v; }
        void Bool(uint32_t id, bool v) { Add(id).val.boolVal = v ? 1 : 0; }
        void R8(uint32_t id, double v) { Add(id).val.dblVal = v; }
        void Blob(uint32_t id, std::vector<uint8_t> bytes) {
            blobs.push_back(std::move(bytes));
            // The bytes are already in their final place here, so the size and pointer can be
            // taken from the stored blob. An empty blob is still added as a property, with size 0,
            // and so differs from a record without that property.
            DevPropVal& v = Add(id);
            v.val.blob.size = static_cast<uint32_t>(blobs.back().size());
            v.val.blob.data = blobs.back().data();
        }
    };

    // The new identifier is compared with 0, which means failure, and then dropped: Write finds
    // the database by name. An empty `sorts` creates a database without sort orders.
    bool CreateDatabase(const char* name, uint32_t type, std::initializer_list<DevSortOrderSpec> sorts) {
        const std::u16string wname = Utf8ToUtf16(name);
        std::vector<DevSortOrderSpec> list(sorts);
        if (DevCreateDatabase(wname.c_str(), type, static_cast<uint16_t>(list.size()), list.data()) == 0)
            return Fail(std::string("can't create the database ") + name, DevGetLastError());
        return true;
    }

    // Databases stay open while the device is filled: one open per database, not per record.
    std::map<std::string, DevHandle> open;
    ~Builder() {
        // Each entry is a handle that was opened successfully, because Write removes the entry
        // when opening fails.
        for (auto& [name, handle] : open) DevCloseHandle(handle);
    }

    bool Write(const char* database, const Props& props) {
        // A name seen for the first time gets a new entry with the value 0, which is taken below
        // as "not opened yet". The reference lets the opened handle go straight into the map.
        DevHandle& db = open[database];
        if (db == 0) {
            const std::u16string wname = Utf8ToUtf16(database);
            uint32_t oid = 0;
            // With `oid` 0 the database is looked up by its name, so CreateDatabase must have run
            // for it earlier.
            db = DevOpenDatabase(&oid, wname.c_str(), 0, 0);
            if (db == DEV_INVALID_HANDLE) {
                // The code is taken and the entry erased before returning. If the entry stayed, a
                // later Write would take the invalid handle for an open database, and the
                // destructor would try to close it. `db` refers to the erased entry from then on
                // and must not be used.
                const uint32_t code = DevGetLastError();
                open.erase(database);
                return Fail(std::string("can't open the database ") + database, code);
            }
        }
        // Record identifier 0 asks for a new record, so every call adds one and none is
        // overwritten. The properties go in the order in which they were added.
        const uint32_t record =
            DevWriteRecordProps(db, 0, static_cast<uint16_t>(props.values.size()), props.values.data());
        if (record == 0) return Fail(std::string("can't write a record of ") + database, DevGetLastError());
        return true;
    }
};

// Property identifiers: number in the high 16 bits, type in the low 16.
constexpr uint32_t Prop(uint16_t number, uint16_t type) { return static_cast<uint32_t>(number) << 16 | type; }

// The type part of each identifier below decides which Props setter belongs to it: Str for LPWSTR,
// Time for FILETIME, Blob for BLOB and so on. Changing a type here means changing the calls that
// use it.
constexpr uint32_t PID_CONTACT_FILEAS = Prop(0x4013, DEV_CEVT_LPWSTR); // the title of a contact
constexpr uint32_t PID_CONTACT_FIRST = Prop(0x3A06, DEV_CEVT_LPWSTR);
constexpr uint32_t PID_CONTACT_LAST = Prop(0x3A11, DEV_CEVT_LPWSTR);
constexpr uint32_t PID_CONTACT_PHONE = Prop(0x3A08, DEV_CEVT_LPWSTR);
constexpr uint32_t PID_CONTACT_EMAIL = Prop(0x4083, DEV_CEVT_LPWSTR);
constexpr uint32_t PID_CONTACT_BIRTHDAY = Prop(0x3A42, DEV_CEVT_FILETIME);
constexpr uint32_t PID_CONTACT_NOTES = Prop(0x0017, DEV_CEVT_BLOB);
constexpr uint32_t PID_CONTACT_GENDER = Prop(0x3A4D, DEV_CEVT_I2);
constexpr uint32_t PID_CONTACT_CHILDREN = Prop(0x3A58, DEV_CEVT_UI2);
constexpr uint32_t PID_CONTACT_PRIVATE = Prop(0x3A5A, DEV_CEVT_BOOL);
// One identifier serves two databases: FillPocketPc and GenerateRecords put it into both
// appointments and tasks.
constexpr uint32_t PID_SUBJECT = Prop(0x0037, DEV_CEVT_LPWSTR); // the title of tasks and appointments
constexpr uint32_t PID_APPT_START = Prop(0x420D, DEV_CEVT_FILETIME);
constexpr uint32_t PID_APPT_DURATION = Prop(0x4213, DEV_CEVT_I4);
constexpr uint32_t PID_APPT_LOCATION = Prop(0x4208, DEV_CEVT_LPWSTR);
constexpr uint32_t PID_APPT_BUSY = Prop(0x4205, DEV_CEVT_UI2);
constexpr uint32_t PID_APPT_REMINDER = Prop(0x4503, DEV_CEVT_BOOL);
constexpr uint32_t PID_APPT_NOTES = Prop(0x0017, DEV_CEVT_BLOB);
constexpr uint32_t PID_TASK_DUE = Prop(0x4105, DEV_CEVT_FILETIME);
constexpr uint32_t PID_TASK_PRIORITY = Prop(0x0026, DEV_CEVT_I2);
constexpr uint32_t PID_TASK_COMPLETE = Prop(0x410F, DEV_CEVT_BOOL);
constexpr uint32_t PID_TASK_PERCENT = Prop(0x4110, DEV_CEVT_R8);
constexpr uint32_t PID_MAIL_SUBJECT = Prop(0x0007, DEV_CEVT_LPWSTR); // the title of a message
constexpr uint32_t PID_MAIL_FROM = Prop(0x0C1A, DEV_CEVT_LPWSTR);
constexpr uint32_t PID_MAIL_RECEIVED = Prop(0x0E06, DEV_CEVT_FILETIME);
constexpr uint32_t PID_MAIL_SIZE = Prop(0x0E08, DEV_CEVT_UI4);
constexpr uint32_t PID_MAIL_FLAGS = Prop(0x0E07, DEV_CEVT_I4);
constexpr uint32_t PID_MAIL_BODY = Prop(0x1000, DEV_CEVT_BLOB);
constexpr uint32_t PID_DESKTOP_NAME = Prop(0x4021, DEV_CEVT_LPWSTR); // the key of a desktop position
constexpr uint32_t PID_DESKTOP_X = Prop(0x4022, DEV_CEVT_I4);
constexpr uint32_t PID_DESKTOP_Y = Prop(0x4023, DEV_CEVT_I4);
// The numbers 1 to 3 are used again for the \RecycleInfo properties below. The records are in
// different databases, so equal identifiers don't clash, but an identifier alone doesn't tell what
// a property means.
constexpr uint32_t PID_URL = Prop(0x0001, DEV_CEVT_LPWSTR);
constexpr uint32_t PID_URL_VISITED = Prop(0x0002, DEV_CEVT_FILETIME);
constexpr uint32_t PID_URL_HITS = Prop(0x0003, DEV_CEVT_UI4);
constexpr uint32_t PID_RECYCLE_PATH = Prop(0x0001, DEV_CEVT_LPWSTR);
constexpr uint32_t PID_RECYCLE_SIZE = Prop(0x0002, DEV_CEVT_UI4);
constexpr uint32_t PID_RECYCLE_DELETED = Prop(0x0003, DEV_CEVT_FILETIME);

constexpr uint32_t ROM_FILE = DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_READONLY;
// Differs from ROM_FILE by the module and system attributes. The template gives it to the .exe and
// .dll files it marks as in ROM, and ROM_FILE to the plain data files there.
constexpr uint32_t ROM_MODULE =
    DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE | DEV_FILE_ATTRIBUTE_READONLY | DEV_FILE_ATTRIBUTE_SYSTEM;

// AddContact indexes this table and the next with Below(10), so each must keep ten entries.
const char* const FIRST_NAMES[] = {"Иван", "Анна", "Сергей", "Ольга", "John", "Mary", "Дмитрий", "Елена", "Peter", "Kate"};
const char* const LAST_NAMES[] = {"Петров", "Сидорова", "Кузнецов", "Смирнова", "Smith", "Brown", "Волков", "Орлова",
                                  "Miller", "Clark"};

// Adds the properties to `p` but leaves the writing to the caller, so FillPocketPc can put more
// into the same record first. `index` decides which optional properties there are, while the
// random stream supplies the values.
void AddContact(Builder& b, Builder::Props& p, uint32_t index) {
    const char* first = FIRST_NAMES[b.random.Below(10)];
    const char* last = LAST_NAMES[b.random.Below(10)];
    p.Str(PID_CONTACT_FILEAS, (std::string(last) + ", " + first).c_str());
    p.Str(PID_CONTACT_FIRST, first);
    p.Str(PID_CONTACT_LAST, last);
    // 1000000 + 0..8999998 always has seven digits, so the numbers all have the same length.
    p.Str(PID_CONTACT_PHONE, ("+7 495 " + std::to_string(1000000 + b.random.Below(8999999))).c_str());
    // Optional properties make records of different shapes. For the template's indexes 0 to 7,
    // contacts 0, 3 and 6 get an e-mail and 0, 2, 4 and 6 a birthday.
    if (index % 3 == 0) p.Str(PID_CONTACT_EMAIL, ("user" + std::to_string(index) + "@example.com").c_str());
    // SomeTime lies up to two years back, so the birthday is about 30 to 32 years before the fixed
    // moment. A contact without one also skips that draw.
    if (index % 2 == 0) p.Time(PID_CONTACT_BIRTHDAY, b.SomeTime() - 30 * 365 * FT_DAY);
}

} // namespace

static bool FillPocketPc(Builder& b) {
    // Folders.
    for (const char* dir : {"\\Windows", "\\Windows\\Activesync", "\\Windows\\Start Menu",
                            "\\Windows\\Start Menu\\Programs", "\\Windows\\Главное меню", "\\Windows\\Fonts",
                            "\\Windows\\Help", "\\Windows\\Favorites", "\\Windows\\Recent", "\\Windows\\Startup",
                            "\\My Documents", "\\My Documents\\Personal", "\\My Documents\\Personal\\Письма",
                            "\\My Documents\\Business", "\\My Documents\\Business\\2025",
                            "\\My Documents\\Business\\2025\\Q4", "\\My Documents\\Templates",
                            "\\My Documents\\My Pictures", "\\My Documents\\Мои документы", "\\Program Files",
                            "\\Program Files\\PocketNotes", "\\Program Files\\PocketNotes\\Skins", "\\Temp"})
        if (!b.Dir(dir)) return false;
    // \Windows: ROM modules, files in ROM, and ordinary system files.
    for (const char* module : {"\\Windows\\coredll.dll", "\\Windows\\gwes.exe", "\\Windows\\filesys.exe",
                               "\\Windows\\device.exe", "\\Windows\\shell32.exe", "\\Windows\\commctrl.dll",
                               "\\Windows\\aygshell.dll", "\\Windows\\peghelp.exe", "\\Windows\\pword.exe",
                               "\\Windows\\repllog.exe"})
        if (!b.File(module, 4096u * b.random.Between(4, 60), false, ROM_MODULE)) return false;
    // The calls run from left to right and stop at the first that fails, and that order also fixes
    // which random values each file gets. Moving a line changes the content and times of the files
    // after it.
    if (!b.File("\\Windows\\wince.nls", 196608, false, ROM_FILE) ||
        !b.File("\\Windows\\Fonts\\tahoma.ttf", 71680, false, ROM_FILE) ||
        !b.File("\\Windows\\Help\\pocketpc.htm", 6144, true, ROM_FILE) ||
        !b.File("\\Windows\\Start Menu\\Programs\\Calculator.lnk", 26, true, ROM_FILE) ||
        !b.TextFile("\\Windows\\Start Menu\\Programs\\PocketNotes.lnk", "32#\"\\Program Files\\PocketNotes\\PocketNotes.exe\"") ||
        !b.TextFile("\\Windows\\Главное меню\\Заметки.lnk", "34#\"\\Program Files\\PocketNotes\\PocketNotes.exe\"") ||
        !b.File("\\Windows\\Activesync\\SchedSync.dat", 2048, false) ||
        !b.File("\\Windows\\Activesync\\repl.dat", 1536, false) ||
        !b.File("\\Windows\\Favorites\\Новости.url", 90, true) ||
        !b.File("\\Windows\\Recent\\budget.lnk", 40, true) ||
        !b.File("\\Windows\\system.mky", 512, false, DEV_FILE_ATTRIBUTE_HIDDEN | DEV_FILE_ATTRIBUTE_SYSTEM))
        return false;
    // \My Documents: many sizes, with the allocation-granularity boundaries among them.
    if (!b.File("\\My Documents\\empty.txt", 0, true) || !b.File("\\My Documents\\Notes.txt", 17, true) ||
        !b.File("\\My Documents\\.profile", 120, true, DEV_FILE_ATTRIBUTE_HIDDEN) ||
        !b.File("\\My Documents\\Большой отчёт.pdf", 1310720 + 333, false) ||
        !b.File("\\My Documents\\Personal\\Письма\\Письмо маме.txt", 2300, true) ||
        !b.File("\\My Documents\\Personal\\Письма\\Letter to Bob.pwi", 4095, true) ||
        !b.File("\\My Documents\\Personal\\diary.txt", 4096, true) ||
        !b.File("\\My Documents\\Business\\2025\\Q4\\budget.xls", 65536, false) ||
        !b.File("\\My Documents\\Business\\2025\\Q4\\отчёт за квартал.doc", 65537, false) ||
        !b.File("\\My Documents\\Business\\contacts.csv", 9000, true) ||
        !b.File("\\My Documents\\Templates\\Memo.psw", 3000, true, DEV_FILE_ATTRIBUTE_READONLY) ||
        !b.File("\\My Documents\\My Pictures\\photo01.jpg", 81234, false) ||
        !b.File("\\My Documents\\My Pictures\\Дача 2025.jpg", 140001, false) ||
        !b.File("\\My Documents\\Мои документы\\Список покупок.txt", 310, true) ||
        !b.File("\\My Documents\\Recording1.wav", 262144 + 44, false))
        return false;
    // An installed application with its key under Software\Apps.
    if (!b.File("\\Program Files\\PocketNotes\\PocketNotes.exe", 180224, false) ||
        !b.File("\\Program Files\\PocketNotes\\pnres.dll", 40960, false) ||
        !b.File("\\Program Files\\PocketNotes\\readme.txt", 1500, true) ||
        !b.File("\\Program Files\\PocketNotes\\Skins\\classic.skn", 12000, false) ||
        !b.File("\\Temp\\~setup.tmp", 5000, false) || !b.File("\\Temp\\install.log", 800, true))
        return false;

    // The memory card.
    if (!DevAdminSetCardInserted("Storage Card", true))
        return b.Fail("can't insert the memory card \"Storage Card\"", DevGetLastError());
    // These folders lie on the card, so the card has to be inserted first. Its top folder isn't
    // created here.
    if (!b.Dir("\\Storage Card\\Music") || !b.Dir("\\Storage Card\\Документы") ||
        !b.File("\\Storage Card\\Music\\track01.mp3", 204800, false) ||
        !b.File("\\Storage Card\\Документы\\Договор.doc", 30000, false))
        return false;

    // Registry.
    const uint32_t HKCR = ROOT_HKCR, HKCU = ROOT_HKCU, HKLM = ROOT_HKLM, HKU = ROOT_HKU;
    // One long && chain: the first failure leaves its message in the builder and skips the rest.
    // Among the ordinary items are the borderline ones: a string list without strings, a binary
    // value without data, a zero number and an empty text. The b.Bytes values come from the stream
    // in the order written here.
    bool ok = b.SetSz(HKLM, "Ident", "Name", "Pocket_PC") && b.SetSz(HKLM, "Ident", "OrigName", "Pocket_PC") &&
              b.SetSz(HKLM, "Ident", "Desc", "Карманный компьютер") &&
              b.SetDword(HKLM, "nls", "DefaultLCID", 0x0419) && b.SetDword(HKLM, "nls", "DefaultACP", 1251) &&
              b.SetDword(HKLM, "nls", "DefaultOCP", 866) &&
              b.SetSz(HKLM, "Drivers\\Active\\01", "Name", "COM1:") &&
              b.SetSz(HKLM, "Drivers\\Active\\01", "Key", "Drivers\\BuiltIn\\Serial") &&
              b.SetDword(HKLM, "Drivers\\Active\\01", "Hnd", 0x0C3A5B10) &&
              b.SetSz(HKLM, "Drivers\\Active\\02", "Name", "DSK1:") &&
              b.SetSz(HKLM, "Drivers\\Active\\02", "Key", "Drivers\\PCMCIA\\ATADisk") &&
              b.SetSz(HKLM, "Drivers\\BuiltIn\\Serial", "Dll", "serial.dll") &&
              b.SetSz(HKLM, "Drivers\\BuiltIn\\Serial", "Prefix", "COM") &&
              b.SetDword(HKLM, "Drivers\\BuiltIn\\Serial", "Index", 1) &&
              b.Set(HKLM, "Comm\\SecurityProviders\\SCHANNEL", "Seed", DEV_REG_BINARY, b.Bytes(64)) &&
              b.Set(HKLM, "Comm\\SecurityProviders\\SCHANNEL", "RNG", DEV_REG_BINARY, b.Bytes(20)) &&
              b.SetSz(HKLM, "Comm\\SecurityProviders\\SCHANNEL", "FriendlyName", "Secure Channel") &&
              b.Set(HKLM, "Comm\\Tcpip\\Hosts\\ppp_peer", "ipaddr", DEV_REG_BINARY, {192, 168, 55, 100}) &&
              b.SetDword(HKLM, "Software\\Apps\\Arkensoft PocketNotes", "Instl", 1) &&
              b.SetSz(HKLM, "Software\\Apps\\Arkensoft PocketNotes", "InstlDir", "\\Program Files\\PocketNotes") &&
              b.SetSz(HKLM, "Software\\Apps\\Arkensoft PocketNotes", "CabFile", "Arkensoft PocketNotes.cab") &&
              b.SetSz(HKLM, "Software\\Arkensoft\\PocketNotes", "Skin", "classic") &&
              b.Set(HKLM, "System\\Explorer\\Shell Folders", "My Documents", DEV_REG_EXPAND_SZ,
                    Builder::Sz("%MYDOCUMENTS%")) &&
              b.Set(HKLM, "System\\StorageManager\\Profiles\\PCMCIA", "Folders", DEV_REG_MULTI_SZ,
                    Builder::Multi({"Storage Card", "Карта памяти", "CF Card"})) &&
              b.Set(HKLM, "System\\StorageManager\\Profiles\\PCMCIA", "Empty", DEV_REG_MULTI_SZ,
                    Builder::Multi({})) &&
              b.Set(HKLM, "System\\Empty", "NoData", DEV_REG_BINARY, {}) &&
              b.SetDword(HKLM, "System\\Empty", "Zero", 0) && b.SetSz(HKLM, "System\\Empty", "EmptyText", "") &&
              b.Set(HKLM, "Time", "TimeZoneInformation", DEV_REG_BINARY, b.Bytes(172));
    // Starting with `ok &&` makes the chain skip itself, draws included, once an earlier one has
    // failed, so the first error message isn't overwritten.
    ok = ok && b.SetSz(HKCU, "ControlPanel\\Owner", "Name", "Иван Петров") &&
         b.Set(HKCU, "ControlPanel\\Owner", "Owner", DEV_REG_BINARY, b.Bytes(88)) &&
         b.SetDword(HKCU, "ControlPanel\\Backlight", "BatteryTimeout", 30) &&
         b.SetDword(HKCU, "ControlPanel\\Backlight", "ACTimeout", 60) &&
         b.SetDword(HKCU, "ControlPanel\\Volume", "Volume", 0xFFFFFFFF) &&
         b.SetSz(HKCU, "ControlPanel\\Sounds\\RingTone0", "Sound", "\\Windows\\Alarm1.wav") &&
         b.SetSz(HKCU, "ControlPanel\\International", "sShortDate", "dd.MM.yyyy") &&
         b.Set(HKCU, "Software\\Norvane", "LQNState", DEV_REG_BINARY, b.Bytes(12)) &&
         b.Set(HKCU, "Comm\\Security\\Crypto\\UserKeys\\Jornada", "RandSeed", DEV_REG_BINARY, b.Bytes(32)) &&
         b.Set(HKCU, "Comm\\SecurityProviders\\SCHANNEL", "Seed", DEV_REG_BINARY, b.Bytes(16)) &&
         b.SetSz(HKCU, "Software\\Arkensoft\\PocketNotes\\Recent", "File1", "\\My Documents\\Notes.txt") &&
         b.SetSz(HKCU, "Software\\Arkensoft\\PocketNotes\\Recent", "File2", "\\My Documents\\Мои документы\\Список покупок.txt");
    // The empty names set default values of keys. The call with a null name, near the end, leaves
    // Default\Software as a key without any value.
    ok = ok && b.SetSz(HKCR, ".txt", "", "txtfile") && b.SetSz(HKCR, "txtfile", "", "Текстовый документ") &&
         b.SetSz(HKCR, "txtfile\\DefaultIcon", "", "\\Windows\\pword.exe,-1") &&
         b.SetSz(HKCR, "txtfile\\Shell\\Open\\Command", "", "pword.exe -opendoc %1") &&
         b.SetSz(HKCR, ".pwi", "", "pwifile") && b.SetSz(HKCR, "pwifile\\Shell\\Open\\Command", "", "pword.exe -opendoc %1") &&
         b.SetSz(HKCR, ".pnt", "", "PocketNotes.Document") &&
         b.SetSz(HKCR, "PocketNotes.Document\\Shell\\Open\\Command", "",
                 "\"\\Program Files\\PocketNotes\\PocketNotes.exe\" %1") &&
         b.SetSz(HKCR, "{000214A1-0000-0000-C000-000000000046}", "DefaultIcon", "shell32.exe,-5") &&
         b.SetSz(HKCR, "{000214A1-0000-0000-C000-000000000046}", "", "Internet Shortcut") &&
         b.Set(HKU, "Default\\Software", nullptr, 0, {}) &&
         b.SetSz(HKU, "Default\\Environment", "TEMP", "\\Temp");
    if (!ok) return false;

    // Databases.
    constexpr uint32_t DESC = 1; // descending sort
    // All databases are created before the first record, because Write opens them by name. Two of
    // them have no sort order, so that case is on the device as well. GenerateRecords also writes
    // into the first four.
    if (!b.CreateDatabase("Contacts Database", 24, {{PID_CONTACT_FILEAS, 0}, {PID_CONTACT_LAST, 0}, {PID_CONTACT_PHONE, 0}}) ||
        !b.CreateDatabase("Appointments Database", 25, {{PID_APPT_START, 0}}) ||
        !b.CreateDatabase("Tasks Database", 26, {{PID_TASK_DUE, 0}, {PID_SUBJECT, 0}}) ||
        !b.CreateDatabase("\\PMAILDB", 0x1D0F, {{PID_MAIL_RECEIVED, DESC}}) ||
        !b.CreateDatabase("\\DesktopPositions", 0x4021, {}) ||
        !b.CreateDatabase("\\URL Cache", 0x3131, {{PID_URL, 0}}) ||
        !b.CreateDatabase("\\RecycleInfo", 0x5252, {}))
        return false;
    for (uint32_t i = 0; i < 8; ++i) {
        // A fresh list for each record: the properties would otherwise pile up from one contact to
        // the next.
        Builder::Props p;
        AddContact(b, p, i);
        // The first contact carries the edge values: an empty blob, a negative 16-bit number and
        // the largest unsigned one. Contacts 0 and 1 set the private flag to true and false, and
        // the others don't have it, so "false" and "absent" are both there.
        if (i == 0) {
            p.Blob(PID_CONTACT_NOTES, {});
            p.I2(PID_CONTACT_GENDER, -1);
            p.Ui2(PID_CONTACT_CHILDREN, 65535);
            p.Bool(PID_CONTACT_PRIVATE, true);
        } else if (i == 1) {
            const std::string note = "Позвонить после обеда / call after lunch";
            p.Blob(PID_CONTACT_NOTES, std::vector<uint8_t>(note.begin(), note.end()));
            p.Bool(PID_CONTACT_PRIVATE, false);
        }
        if (!b.Write("Contacts Database", p)) return false;
    }
    {
        // A contact whose title is empty, and one without a title at all.
        Builder::Props p;
        p.Str(PID_CONTACT_FILEAS, "");
        p.Str(PID_CONTACT_PHONE, "+7 812 5550101");
        Builder::Props q;
        q.Str(PID_CONTACT_EMAIL, "nobody@example.org");
        if (!b.Write("Contacts Database", p) || !b.Write("Contacts Database", q)) return false;
    }
    const char* subjects[] = {"Совещание", "Lunch with Bob", "Стоматолог", "Project review", ""};
    for (uint32_t i = 0; i < 5; ++i) {
        Builder::Props p;
        p.Str(PID_SUBJECT, subjects[i]);
        // 36,000,000,000 units are one hour. For i = 0 this is one day after the fixed moment at
        // 09:00, and for i = 4 it is 13 days after at 13:00.
        p.Time(PID_APPT_START, FT_2026_03_01 + (i * 3 + 1) * FT_DAY + 36000000000ULL * (9 + i));
        p.I4(PID_APPT_DURATION, 30 + 15 * static_cast<int32_t>(i));
        p.Str(PID_APPT_LOCATION, i % 2 ? "Room 204" : "Офис");
        // Gives 0, 1, 2, 3 and then 0 again over the five appointments.
        p.Ui2(PID_APPT_BUSY, static_cast<uint16_t>(i % 4));
        p.Bool(PID_APPT_REMINDER, i % 2 == 0);
        if (i == 2) p.Blob(PID_APPT_NOTES, b.Bytes(300));
        if (!b.Write("Appointments Database", p)) return false;
    }
    const char* tasks[] = {"Купить молоко", "Send the invoice", "", "Продлить страховку"};
    for (uint32_t i = 0; i < 4; ++i) {
        Builder::Props p;
        p.Str(PID_SUBJECT, tasks[i]);
        p.Time(PID_TASK_DUE, FT_2026_03_01 + (i + 2) * FT_DAY);
        p.I2(PID_TASK_PRIORITY, static_cast<int16_t>(i % 3));
        p.Bool(PID_TASK_COMPLETE, i == 1);
        // Gives 0.0, 1.0, 0.5 and 0.75. Task 1 is the one marked complete above, so its share is
        // set to 1.0 to agree with that.
        p.R8(PID_TASK_PERCENT, i == 1 ? 1.0 : 0.25 * i);
        if (!b.Write("Tasks Database", p)) return false;
    }
    const char* mail[][2] = {{"Отчёт за март", "boss@example.com"},
                             {"Re: meeting tomorrow", "bob@example.com"},
                             {"", "noreply@example.net"}};
    for (uint32_t i = 0; i < 3; ++i) {
        Builder::Props p;
        p.Str(PID_MAIL_SUBJECT, mail[i][0]);
        p.Str(PID_MAIL_FROM, mail[i][1]);
        // The multiplication comes first, so the steps are thirds of a day: 8, 16 and 24 hours
        // before the fixed moment.
        p.Time(PID_MAIL_RECEIVED, FT_2026_03_01 - (i + 1) * FT_DAY / 3);
        // The bodies are 200, 900 and 1600 bytes long. Each is kept in a variable because the size
        // property must agree with the blob.
        const std::string body = b.Content(200 + 700 * i, true);
        p.Ui4(PID_MAIL_SIZE, static_cast<uint32_t>(body.size()));
        // The first message gets the smallest 32-bit number. It is written as a subtraction
        // because 2147483648 doesn't fit an int, so negating it would not give an int constant.
        p.I4(PID_MAIL_FLAGS, i == 0 ? -2147483647 - 1 : static_cast<int32_t>(i));
        p.Blob(PID_MAIL_BODY, std::vector<uint8_t>(body.begin(), body.end()));
        if (!b.Write("\\PMAILDB", p)) return false;
    }
    const char* icons[] = {"Calculator.lnk", "PocketNotes.lnk", "Заметки.lnk"};
    for (uint32_t i = 0; i < 3; ++i) {
        Builder::Props p;
        p.Str(PID_DESKTOP_NAME, icons[i]);
        p.I4(PID_DESKTOP_X, 8 + 40 * static_cast<int32_t>(i));
        p.I4(PID_DESKTOP_Y, 24);
        if (!b.Write("\\DesktopPositions", p)) return false;
    }
    for (const char* url : {"http://www.example.com/", "http://новости.example.ru/index.htm"}) {
        Builder::Props p;
        p.Str(PID_URL, url);
        p.Time(PID_URL_VISITED, b.SomeTime());
        p.Ui4(PID_URL_HITS, b.random.Between(1, 40));
        if (!b.Write("\\URL Cache", p)) return false;
    }
    {
        Builder::Props p;
        p.Str(PID_RECYCLE_PATH, "\\My Documents\\old.txt");
        p.Ui4(PID_RECYCLE_SIZE, 1234);
        p.Time(PID_RECYCLE_DELETED, b.SomeTime());
        if (!b.Write("\\RecycleInfo", p)) return false;
    }

    // A notification of the kind the synchronisation software leaves on a device.
    DevNotificationTrigger trigger{};
    trigger.type = DEV_CNT_EVENT;
    trigger.event = DEV_NOTIFICATION_EVENT_RS232_DETECTED;
    trigger.application = u"\\Windows\\repllog.exe";
    trigger.arguments = u"AppRunAtRs232Detect";
    // Here 0 as the result means failure, in contrast to the registry calls, where 0 is success.
    if (DevSetUserNotification(0, &trigger) == 0) return b.Fail("can't set a notification", DevGetLastError());
    return true;
}

// Generated files: folders nested up to four deep, sizes mostly small with a long tail.
static bool GenerateFiles(Builder& b, uint32_t count, bool pocketpc) {
    // Returns before the base folder is made, so a device without generated files has no trace of
    // them.
    if (count == 0) return true;
    const std::u16string base = pocketpc ? u"\\My Documents\\Архив" : u"\\Generated";
    if (!b.Dir(base)) return false;
    // The two lists run in parallel: depth[i] is the number of levels folders[i] lies below the
    // base folder. Both get an entry for each new folder.
    std::vector<std::u16string> folders{base};
    std::vector<int> depth{0};
    // One folder for every 20 files, with the base folder counted in: 100 files give 6 folders, of
    // which the loop below makes 5.
    const uint32_t folderCount = count / 20 + 1;
    for (uint32_t i = 1; i < folderCount; ++i) {
        // A parent that is already four levels down is drawn again. The base folder has depth 0
        // and can always be picked, so the loop comes to an end. As parents come from the list,
        // they exist before their subfolders.
        size_t parent = b.random.Below(static_cast<uint32_t>(folders.size()));
        while (depth[parent] >= 4) parent = b.random.Below(static_cast<uint32_t>(folders.size()));
        const bool ru = b.random.Below(2);
        // The running number keeps names different when the same word is drawn twice.
        const std::string name = std::string(ru ? WORDS_RU[b.random.Below(16)] : WORDS_EN[b.random.Below(16)]) + " " +
                                 std::to_string(i);
        folders.push_back(JoinDevicePath(folders[parent], Utf8ToUtf16(name)));
        depth.push_back(depth[parent] + 1);
        if (!b.Dir(folders.back())) return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Out of 1000 draws about 20 give an empty file, 480 up to 2 KB, 300 up to 8 KB, 150 up to
        // 32 KB, 47 up to 128 KB and 3 up to 1 MB. The limits are cumulative, so the order of the
        // tests matters.
        const uint32_t bucket = b.random.Below(1000);
        size_t size;
        if (bucket < 20) size = 0;
        else if (bucket < 500) size = b.random.Between(1, 2048);
        else if (bucket < 800) size = b.random.Between(2049, 8192);
        else if (bucket < 950) size = b.random.Between(8193, 32768);
        else if (bucket < 997) size = b.random.Between(32769, 131072);
        else size = b.random.Between(131073, 1048576);
        const uint32_t ext = b.random.Below(10);
        // Indexes into EXTENSIONS: the first five and .htm get words, while .jpg, .wav, .pdf and
        // .dat get noise.
        const bool text = ext < 5 || ext == 7;
        const bool ru = b.random.Below(3) == 0;
        // The file's number makes the name unique, so no generated file replaces another and
        // exactly `count` of them are written.
        const std::string name = std::string(ru ? WORDS_RU[b.random.Below(16)] : WORDS_EN[b.random.Below(16)]) + "_" +
                                 std::to_string(i) + EXTENSIONS[ext];
        const std::u16string path = JoinDevicePath(folders[b.random.Below(static_cast<uint32_t>(folders.size()))],
                                                   Utf8ToUtf16(name));
        if (!b.File(path, b.Content(size, text))) return false;
    }
    return true;
}

// Generated registry items: keys under Software\Generated of HKCU and HKLM, about five values each.
static bool GenerateRegistry(Builder& b, uint32_t count) {
    // `made` counts keys and values alike, since both are registry items. With `count` 0 the loop
    // doesn't run and no key is created.
    uint32_t made = 0, keyIndex = 0;
    while (made < count) {
        // Even keys go to HKCU and odd ones to HKLM, with 50 consecutive numbers to a group. Key
        // 120 therefore ends up in Group2 under HKCU.
        const uint32_t root = keyIndex % 2 ? ROOT_HKLM : ROOT_HKCU;
        const std::string key = "Software\\Generated\\Group" + std::to_string(keyIndex / 50) + "\\Key" +
                                std::to_string(keyIndex);
        ++keyIndex;
        // The key is created on its own first, so it exists even when the count is used up before
        // its first value.
        if (!b.Set(root, key.c_str(), nullptr, 0, {})) return false;
        ++made;
        const uint32_t values = b.random.Between(2, 8);
        // Both limits are needed to hit the total exactly. With count = 10 and a first key of 5
        // values, 6 items are made. The second key is the 7th, and at most 3 of its values follow.
        for (uint32_t v = 0; v < values && made < count; ++v, ++made) {
            // v = 0, 3 and 6 get the Russian name, the others the English one. The number keeps
            // the names within a key different.
            const std::string name = (v % 3 ? "Value" : "Значение") + std::to_string(v);
            bool ok = true;
            // Five outcomes for four kinds of value: 3 and 4 both reach the default, so strings
            // come twice as often as each other kind.
            switch (b.random.Below(5)) {
            case 0: ok = b.SetDword(root, key.c_str(), name.c_str(), static_cast<uint32_t>(b.random.Next())); break;
            case 1: ok = b.Set(root, key.c_str(), name.c_str(), DEV_REG_BINARY, b.Bytes(b.random.Between(1, 64))); break;
            case 2: ok = b.Set(root, key.c_str(), name.c_str(), DEV_REG_MULTI_SZ, Builder::Multi({"один", "two"})); break;
            default: ok = b.SetSz(root, key.c_str(), name.c_str(), b.Content(b.random.Between(1, 60), true).c_str());
            }
            if (!ok) return false;
        }
    }
    return true;
}

static bool GenerateRecords(Builder& b, uint32_t count, bool pocketpc) {
    if (count == 0) return true;
    // The empty template has no databases, so one is created here. With the Pocket PC template the
    // records go into databases made by FillPocketPc, which must have run before.
    if (!pocketpc && !b.CreateDatabase("Generated Database", 0x4747, {{Prop(0x0001, DEV_CEVT_LPWSTR), 0}}))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        Builder::Props p;
        if (!pocketpc) {
            // Passing c_str() keeps the whole text because Content builds it from words, without
            // zero bytes. Noise could be cut at its first zero.
            p.Str(Prop(0x0001, DEV_CEVT_LPWSTR), b.Content(b.random.Between(4, 40), true).c_str());
            p.Ui4(Prop(0x0002, DEV_CEVT_UI4), static_cast<uint32_t>(b.random.Next()));
            if (!b.Write("Generated Database", p)) return false;
            continue;
        }
        const char* database = nullptr;
        // The records go round the four databases in turn, so each gets a quarter, and the first
        // ones get the remainder: 10 records split 3, 3, 2, 2.
        switch (i % 4) {
        case 0:
            database = "Contacts Database";
            // `i` is a multiple of 4 here, so each of these contacts has a birthday, and those
            // with i = 0, 12, 24 and so on have an e-mail too.
            AddContact(b, p, i);
            break;
        case 1:
            database = "Appointments Database";
            p.Str(PID_SUBJECT, b.Content(b.random.Between(5, 40), true).c_str());
            p.Time(PID_APPT_START, b.SomeTime());
            p.I4(PID_APPT_DURATION, static_cast<int32_t>(b.random.Between(15, 240)));
            p.Bool(PID_APPT_REMINDER, b.random.Below(2));
            break;
        case 2:
            database = "Tasks Database";
            p.Str(PID_SUBJECT, b.Content(b.random.Between(5, 40), true).c_str());
            p.Time(PID_TASK_DUE, b.SomeTime());
            p.I2(PID_TASK_PRIORITY, static_cast<int16_t>(b.random.Below(3)));
            // 101 possible values, so both 0.0 and 1.0 can come up.
            p.R8(PID_TASK_PERCENT, b.random.Below(101) / 100.0);
            break;
        default: {
            database = "\\PMAILDB";
            p.Str(PID_MAIL_SUBJECT, b.Content(b.random.Between(5, 60), true).c_str());
            p.Str(PID_MAIL_FROM, "sender@example.com");
            p.Time(PID_MAIL_RECEIVED, b.SomeTime());
            const std::string body = b.Content(b.random.Between(100, 3000), true);
            // Taken from the finished body, so the stated size agrees with the blob below.
            p.Ui4(PID_MAIL_SIZE, static_cast<uint32_t>(body.size()));
            p.Blob(PID_MAIL_BODY, std::vector<uint8_t>(body.begin(), body.end()));
        }
        }
        if (!b.Write(database, p)) return false;
    }
    return true;
}

bool FillDevice(const TemplateOptions& options, std::string* error) {
    // The fields are the random state, the error and the map of open databases. The handles in
    // that map are closed when `b` goes out of scope, on failure as well as on success.
    Builder b{{options.seed * 0x9E3779B97F4A7C15ULL + 0x1234567}, {}, {}};
    const bool pocketpc = options.templateName == "pocketpc";
    // Checked before anything is created, so a wrong template name leaves the device as it was.
    if (!pocketpc && options.templateName != "empty") {
        *error = "unknown template \"" + options.templateName + "\" (pocketpc or empty)";
        return false;
    }
    // Each part draws from its own stream, so adding generated files doesn't change the template.
    const uint64_t seed = b.random.state;
    // Runs first because the other parts build on it: the generated files go under its \My
    // Documents and the generated records into its databases.
    bool ok = !pocketpc || FillPocketPc(b);
    // The state is set anew before each part, so asking for more files changes neither the
    // registry items nor the records of the same seed. The three constants have to stay different
    // from each other, or two parts would draw the same sequence.
    b.random.state = seed ^ 0xF11E5;
    ok = ok && GenerateFiles(b, options.files, pocketpc);
    b.random.state = seed ^ 0x4E6;
    ok = ok && GenerateRegistry(b, options.registryItems);
    b.random.state = seed ^ 0xDB;
    ok = ok && GenerateRecords(b, options.records, pocketpc);
    // The message is that of the first failure, as the parts after it are skipped. What was
    // created until then stays on the device.
    if (!ok) *error = b.error;
    return ok;
}

} // namespace kvtool
