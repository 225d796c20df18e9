// kvstorage over storages the engine itself wrote: two backups of a small device with changes in
// between, read back by restoring and exporting, and the same storages damaged and made hostile.
#include "engine/tests/engine_fixture.h"
#include "formats/text.h"
#include "tools/kvdevice/devaccess.h"
#include "tools/kvdevice/devicetool.h"
#include "tools/kvstorage/exports.h"
#include "tools/kvstorage/storage_tool.h"

#include "model/crc16.h"
#include "model/le_bytes.h"
#include "model/object_info.h"
#include "scan/exclusions.h"

#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kvtest::Utf8;

// What one run of the tool leaves behind. Tests put `err` or `out` in their failure messages,
// since the exit code alone doesn't say what went wrong.
struct Result {
    int code;
    std::string out, err;
};

// The defaulted equality compares content and last-change time together, so a restore that brings
// back the right bytes with the wrong time fails a test as well.
struct FileState {
    std::string bytes;
    uint64_t time;
    friend bool operator==(const FileState&, const FileState&) = default;
};
using FilesState = std::map<std::string, FileState>; // by device path, UTF-8
using RegistryState = std::vector<std::string>;      // one line per key and value

constexpr uint32_t kContactsType = 24, kAppointmentsType = 25, kTasksType = 26;

// Each test starts with two finished backups, the device detached and the pair closed. The files
// and registry are noted just before each backup, and the tool's results are compared with those
// notes, not with values written out by hand.
class StorageTool : public kvtest::EngineTest {
  protected:
    fs::path sav, jrn, work;
    FilesState files1, files2;
    RegistryState registry1, registry2;

    void SetUp() override {
        EngineTest::SetUp();
        // An ASSERT in the base SetUp ends that function only, so without this test the code below
        // would go on with a device that was never set up.
        if (HasFatalFailure()) return;
        kv::DevCreateDirectory(u"\\My Documents");
        kv::DevCreateDirectory(u"\\My Documents\\Мои документы");
        // `deep` grows by one folder on each pass, so after the loop it names the innermost of
        // eight nested folders ("уровень 0" to "уровень 7"), where deep.txt is then written.
        std::u16string deep = u"\\My Documents";
        for (int i = 0; i < 8; ++i)
            kv::DevCreateDirectory((deep += u"\\уровень " + kvtool::Utf8ToUtf16(std::to_string(i))).c_str());
        // 70007 bytes. Session 2 writes 70000 other letters and another 7-byte ending, so the size
        // stays the same while the content differs from the first byte to the last.
        WriteText(u"\\My Documents\\a.txt", std::string(70000, 'a') + "the end");
        WriteText(u"\\My Documents\\b.txt", "bravo");
        WriteText(u"\\My Documents\\empty.txt", "");
        WriteText(u"\\My Documents\\Мои документы\\отчёт.doc", "отчёт за март");
        WriteText(deep + u"\\deep.txt", "deep down");
        WriteText(u"\\My Documents\\same.txt", "11111111");
        // The comma and semicolon are there for the text formats: they must come through listing,
        // export and import as part of the value.
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Demo", u"Color", kv::DEV_REG_SZ,
                 Sz(u"blue, green; red"));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Demo", u"", kv::DEV_REG_SZ, Sz(u"по умолчанию"));
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Demo", u"Path", kv::DEV_REG_EXPAND_SZ,
                 Sz(u"%windir%\\x"));
        // 4294967294, above what a signed 32-bit number holds: a reader that took it for signed
        // would show -2.
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Demo", u"Count", kv::DEV_REG_DWORD,
                 Dword(0xFFFFFFFE));
        SetValue(kv::DEV_HKEY_LOCAL_MACHINE, u"Software\\Demo\\Двоичные", u"Blob", kv::DEV_REG_BINARY,
                 {0, 1, 2, 0xFF});
        // UTF-16 low byte first: "a" and its null, "b" and its null, then the null that ends the
        // list, ten bytes in all.
        SetValue(kv::DEV_HKEY_LOCAL_MACHINE, u"Software\\Demo", u"List", kv::DEV_REG_MULTI_SZ,
                 {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0});
        // Three bytes under a string type, one and a half UTF-16 units. Code that counts in whole
        // characters would lose the last byte, and the registry comparison after an import would
        // then fail.
        SetValue(kv::DEV_HKEY_LOCAL_MACHINE, u"Software\\Demo", u"Odd", kv::DEV_REG_SZ, {'x', 0, 'y'});
        kv::DevHKey empty = 0;
        uint32_t disposition = 0;
        // A key without values. DeviceRegistry writes a line for the key itself, so losing it in a
        // backup or an export shows.
        kv::DevRegCreateKeyEx(kv::DEV_HKEY_CLASSES_ROOT, u".xyz\\Пустой", &empty, &disposition);
        kv::DevRegCloseKey(empty);
        WritePim();
        // Both snapshots come after the last change and before the backup. Taken any later they
        // could hold what the backup itself changed, and a restore would be compared with the
        // wrong state.
        files1 = DeviceFiles();
        registry1 = DeviceRegistry();
        ASSERT_EQ(Backup(1), kv::STATE_DONE);

        // From here on the device moves to its second state: one file rewritten, one added, one
        // deleted, one changed behind an unchanged time, a registry value changed, another
        // removed, and a contact added.
        WriteText(u"\\My Documents\\a.txt", std::string(70000, 'A') + "changed");
        WriteText(u"\\My Documents\\c.txt", "charlie");
        kv::DevDeleteFile(u"\\My Documents\\b.txt");
        // Same size and the same time, other content: only the checksum tells.
        const uint64_t sameTime = files1["\\My Documents\\same.txt"].time;
        WriteText(u"\\My Documents\\same.txt", "22222222");
        // Writing the file gives it a new time, so the old one is put back after the write, not
        // before.
        SetTime(u"\\My Documents\\same.txt", sameTime);
        SetValue(kv::DEV_HKEY_CURRENT_USER, u"Software\\Demo", u"Color", kv::DEV_REG_SZ, Sz(u"green"));
        kv::DevHKey demo = 0;
        ASSERT_EQ(kv::DevRegOpenKeyEx(kv::DEV_HKEY_CURRENT_USER, u"Software\\Demo", 0, kv::DEV_KEY_ALL_ACCESS,
                                      &demo),
                  0);
        // With "Path" gone in session 2 but present in session 1, a listing or export that mixes
        // up the sessions is caught.
        kv::DevRegDeleteValue(demo, u"Path");
        kv::DevRegCloseKey(demo);
        // The third contact, present in session 2 only. It has just a first and a last name, so it
        // also shows what an export does when the other properties are missing.
        AddRecord(u"Contacts Database", {Str(0x3A06, u"Пётр"), Str(0x3A11, u"Новиков")});
        files2 = DeviceFiles();
        registry2 = DeviceRegistry();
        ASSERT_EQ(Backup(2), kv::STATE_DONE);

        // RunStorageTool runs in this process and uses the same engine on an image of its own, so
        // the scan lists, the journal and the device held here are let go first. The journal lies
        // on the device's card and is closed before the detach.
        kv::FreeScanLists();
        kv::CloseJournal(&kv::JournalList, false, false);
        kv::DevDetach();
        // The card's folder inside the image as the host sees it. On the device this file is
        // \Storage Card\Kestovar\Storage\storage0.sav, the path
        // DiffWaitsForAnotherProgramHoldingTheStorage opens.
        sav = image / "cards" / "Storage Card" / "Kestovar" / "Storage" / "storage0.sav";
        jrn = sav;
        jrn.replace_extension(".jrn");
        // Beside the image and not in it, so what the tests write here is no part of the device
        // and can be removed on its own.
        work = image.string() + "-work";
        fs::create_directories(work);
    }

    void TearDown() override {
        // The overload with an error code doesn't throw, so a folder that can't be removed doesn't
        // keep the base TearDown from running.
        std::error_code ignored;
        fs::remove_all(work, ignored);
        EngineTest::TearDown();
    }

    // --- The device.

    static void SetTime(const std::u16string& path, uint64_t time) {
        const kv::DevHandle f =
            kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_WRITE, 0, kv::DEV_OPEN_EXISTING, 0);
        // On failure this leaves SetTime only; the caller goes on unless it tests HasFatalFailure.
        ASSERT_NE(f, kv::DEV_INVALID_HANDLE);
        // The two nulls leave the other two times alone; the last-write time is the one
        // DeviceFiles records.
        kv::DevSetFileTime(f, nullptr, nullptr, &time);
        kv::DevCloseHandle(f);
    }

    // The property holds the pointer and not the text, so `text` must live until the record is
    // written. The callers pass literals.
    static kv::DevPropVal Str(uint16_t id, const char16_t* text) {
        kv::DevPropVal p = kvtest::Prop(id, kv::DEV_CEVT_LPWSTR);
        p.val.lpwstr = const_cast<char16_t*>(text);
        return p;
    }
    static kv::DevPropVal Time(uint16_t id, uint64_t ft) {
        kv::DevPropVal p = kvtest::Prop(id, kv::DEV_CEVT_FILETIME);
        p.val.filetime = ft;
        return p;
    }
    // Stores `v` in the member that belongs to `type`. Any type other than I2 and BOOL goes to the
    // 32-bit member, so another type needs a branch of its own here.
    static kv::DevPropVal Int(uint16_t id, uint16_t type, int32_t v) {
        kv::DevPropVal p = kvtest::Prop(id, type);
        if (type == kv::DEV_CEVT_I2)
            p.val.iVal = static_cast<int16_t>(v);
        else if (type == kv::DEV_CEVT_BOOL)
            p.val.boolVal = v;
        else
            p.val.lVal = v;
        return p;
    }
    // A property has only a size and a pointer for its blob, while `bytes` may be a temporary of
    // the caller. The copy therefore goes into a static list, from which nothing is removed while
    // the tests run.
    static kv::DevPropVal Blob(uint16_t id, const std::string& bytes) {
        static std::vector<std::string> kept;
        kept.push_back(bytes);
        kv::DevPropVal p = kvtest::Prop(id, kv::DEV_CEVT_BLOB);
        p.val.blob.size = static_cast<uint32_t>(kept.back().size());
        p.val.blob.data = reinterpret_cast<uint8_t*>(kept.back().data());
        return p;
    }
    // Opens the database by its name, since `oid` is 0, and writes with record id 0, which makes a
    // new record. The write returns the new record's id, so 0 means failure.
    static void AddRecord(const char16_t* database, std::vector<kv::DevPropVal> props) {
        uint32_t oid = 0;
        const kv::DevHandle db = kv::DevOpenDatabase(&oid, database, 0, 0);
        ASSERT_NE(db, kv::DEV_INVALID_HANDLE);
        ASSERT_NE(kv::DevWriteRecordProps(db, 0, static_cast<uint16_t>(props.size()), props.data()), 0u);
        kv::DevCloseHandle(db);
    }

    // 2026-03-02 09:00 UTC (a Monday) and days after it.
    static constexpr uint64_t kMarch2 = 134169156000000000ULL;
    // 86400 seconds of 10,000,000 FILETIME units of 100 ns each.
    static constexpr uint64_t kDay = 864000000000ULL;

  public:
    // A recurrence pattern blob, field by field.
    struct Pattern {
        // The U16, U32, Wide and Put calls append here and return the pattern itself, so a blob
        // reads as a chain of its fields in stored order.
        std::string bytes;
        Pattern& U16(uint32_t v) { return Put(v, 2); }
        Pattern& U32(uint32_t v) { return Put(v, 4); }
        // A 16-bit count of units, then the units with no null after them. The moved occurrence's
        // subject has 20 characters and so takes 2 + 40 bytes.
        Pattern& Wide(const std::u16string& text) {
            U16(static_cast<uint32_t>(text.size()));
            for (char16_t c : text) U16(c);
            return *this;
        }
        // Low byte first, `n` bytes, whatever lies above them dropped: 0x3004 in two bytes becomes
        // 04 30. `n` can be at most 4, as `v` has 32 bits.
        Pattern& Put(uint32_t v, int n) {
            for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
            return *this;
        }
    };
    // Local minutes since 1601 of a local time given as a device FILETIME.
    static uint32_t Minutes(uint64_t localFiletime) { return static_cast<uint32_t>(localFiletime / 600000000ULL); }
    // Uses the device's time zone. The expected exports are three hours east of UTC, so 09:00 UTC
    // becomes 12:00.
    static uint64_t Local(uint64_t utc) {
        uint64_t local = 0;
        kv::DevFileTimeToLocalFileTime(utc, &local);
        return local;
    }
    // Weekly on Monday and Wednesday, six times from 2026-03-02 at its start's local time; the
    // Wednesday 03-04 deleted, the Monday 03-09 moved two hours on with a subject of its own.
    static std::string WeeklyPattern() {
        const uint64_t start = Local(kMarch2);
        // The division drops the time of day. With the start at 12:00 local time, `day` is
        // 223614720, the midnight that begins 2026-03-02, and `at` is 720 minutes after it.
        const uint32_t day = Minutes(start) / 1440 * 1440, at = Minutes(start) - day;
        const std::u16string moved = u"Планёрка, перенесена";
        Pattern p;
        // The fields follow the order in which they are read, without padding, so one left out
        // shifts all that follow. After the two version words come frequency 0x200B (weekly), type
        // 1, calendar 0, a date, and period 1 for every week.
        p.U16(0x3004).U16(0x3004).U16(0x200B).U16(0x0001).U16(0).U32(day).U32(1).U32(0);
        // The days are a bit mask with Sunday as 0x01, so 0x02 | 0x08 is Monday and Wednesday.
        // 0x2022 ends the series by its count, here 6, and the last 1 makes Monday the first day
        // of the week.
        p.U32(0x02 | 0x08).U32(0x2022).U32(6).U32(1);
        // Two dates are listed as deleted, days 2 and 7 after the start, then one as changed, day
        // 7 again. A moved occurrence stands in both lists: its old place is vacated and it
        // returns with new times. The start date and an end date of 0 close this part.
        p.U32(2).U32(day + 2 * 1440).U32(day + 7 * 1440).U32(1).U32(day + 7 * 1440).U32(day).U32(0);
        // Start and end of an ordinary occurrence in minutes after midnight, 720 and 750 for 12:00
        // to 12:30, and then the number of changed occurrences described below, one.
        p.U32(0x3006).U32(0x3009).U32(at).U32(at + 30).U16(1);
        // The changed occurrence's new start, new end and original start, as full local minutes:
        // 14:00, 14:30 and 12:00 on March 9. The original start ties it to the occurrence it
        // replaces, and flag 0x0001 says that a subject follows.
        p.U32(day + 7 * 1440 + at + 120).U32(day + 7 * 1440 + at + 150).U32(day + 7 * 1440 + at).U16(0x0001);
        // The subject in single-byte characters: its length plus one, its length, then the five
        // letters. It differs from the wide subject below on purpose of the check: the export is
        // expected to show the wide one.
        p.U16(6).U16(5).Put('M', 1).Put('o', 1).Put('v', 1).Put('e', 1).Put('d', 1);
        p.U32(0);                                      // reserved
        p.U32(4).U32(0).U32(0);                        // change highlight, reserved
        // The same three times again, in front of the wide subject, so that a reader can tell
        // which occurrence it belongs to.
        p.U32(day + 7 * 1440 + at + 120).U32(day + 7 * 1440 + at + 150).U32(day + 7 * 1440 + at);
        p.Wide(moved).U32(0).U32(0);
        return p.bytes;
    }

  protected:

    static void WritePim() {
        // The databases come first because AddRecord opens them by name.
        kv::DevCreateDatabase(u"Contacts Database", kContactsType, 0, nullptr);
        kv::DevCreateDatabase(u"Appointments Database", kAppointmentsType, 0, nullptr);
        kv::DevCreateDatabase(u"Tasks Database", kTasksType, 0, nullptr);
        // The quotes, comma, semicolon and line break mean something in a vCard and have to be
        // escaped there. The birthday is 30 * 365 = 10950 days before 2026-03-02; with seven leap
        // days in those thirty years that is 1996-03-09, not March 2.
        AddRecord(u"Contacts Database", {Str(0x4013, u"Петров, Иван"), Str(0x3A06, u"Иван"),
                                         Str(0x3A11, u"Петров"), Str(0x3A16, u"ООО \"Рога; и копыта\""),
                                         Str(0x3A08, u"+7 495 1234567"), Str(0x3A1C, u"+7 916 7654321"),
                                         Str(0x4083, u"ivan@example.com"), Str(0x3A29, u"ул. Ленина, 1"),
                                         Str(0x3A27, u"Москва"), Time(0x3A42, kMarch2 - 30 * 365 * kDay),
                                         Blob(0x0017, "Позвонить, после обеда;\r\nвторая строка")});
        AddRecord(u"Contacts Database", {Str(0x4013, u"Smith, John"), Str(0x3A06, u"John"),
                                         Str(0x3A11, u"Smith"), Str(0x3A09, u"+1 555 0100")});
        // 90 minutes from 09:00 UTC, so the exported event must end at 10:30. Property 0x4503
        // being true is what gives it an alarm; the next appointment lacks the property and is
        // expected without one.
        AddRecord(u"Appointments Database",
                  {Str(0x0037, u"Совещание, план; итоги"), Time(0x420D, kMarch2),
                   Int(0x4213, kv::DEV_CEVT_I4, 90), Str(0x4208, u"Офис 204"),
                   Int(0x4503, kv::DEV_CEVT_BOOL, 1), Blob(0x0017, "повестка\nи вопросы")});
        AddRecord(u"Appointments Database",
                  {Str(0x0037, u"Lunch"), Time(0x420D, kMarch2 + kDay), Int(0x4213, kv::DEV_CEVT_I4, 60)});
        // The record's own start is in UTC while the blob counts in local minutes. The exporter
        // has to bring the two together for the rule and its exceptions to fall on the same hour.
        AddRecord(u"Appointments Database", {Str(0x0037, u"Планёрка"), Time(0x420D, kMarch2),
                                             Int(0x4213, kv::DEV_CEVT_I4, 30), Blob(0x4216, WeeklyPattern())});
        // Property 0x0026 is 2 here and must read back as priority 1; the next task's 0 must read
        // back as 9. 0x410F chooses between NEEDS-ACTION and COMPLETED.
        AddRecord(u"Tasks Database", {Str(0x0037, u"Купить молоко, хлеб"), Time(0x4105, kMarch2 + 2 * kDay),
                                      Int(0x0026, kv::DEV_CEVT_I2, 2), Int(0x410F, kv::DEV_CEVT_BOOL, 0)});
        AddRecord(u"Tasks Database", {Str(0x0037, u"Send the invoice"), Time(0x4105, kMarch2 + 3 * kDay),
                                      Int(0x0026, kv::DEV_CEVT_I2, 0), Int(0x410F, kv::DEV_CEVT_BOOL, 1)});
    }

    // Every file of the object store (not the card, where the storage lives), by path.
    static FilesState DeviceFiles() {
        FilesState state;
        // Folders still to be read. A list in place of recursion, and the order of the walk
        // doesn't matter because the map sorts by path.
        std::vector<std::u16string> folders{u""};
        while (!folders.empty()) {
            const std::u16string folder = folders.back();
            folders.pop_back();
            kv::DevFindData d{};
            const kv::DevHandle find = kv::DevFindFirstFile((folder + u"\\*").c_str(), &d);
            if (find == kv::DEV_INVALID_HANDLE) continue;
            do {
                const std::u16string path = folder + u"\\" + d.name;
                // The card's folder carries the temporary attribute. This test must stay ahead of
                // the directory test, or the walk would go into the card and count the storage's
                // own files.
                if (d.attributes & kv::DEV_FILE_ATTRIBUTE_TEMPORARY) continue;
                if (d.attributes & kv::DEV_FILE_ATTRIBUTE_DIRECTORY) {
                    // A folder adds no entry of its own, so an empty folder isn't part of the
                    // compared state.
                    folders.push_back(path);
                    continue;
                }
                const std::vector<uint8_t> bytes = ReadFile(path);
                state[kvtool::Utf16ToUtf8(path)] = {std::string(bytes.begin(), bytes.end()), d.lastWriteTime};
            } while (kv::DevFindNextFile(find, &d));
            kv::DevFindClose(find);
        }
        return state;
    }

    // The registry as the backup sees it: without the values it leaves out.
    static RegistryState DeviceRegistry() {
        RegistryState lines;
        // The predefined root keys have consecutive values, which lets a plain loop cover them.
        for (uint32_t root = kv::DEV_HKEY_CLASSES_ROOT; root <= kv::DEV_HKEY_USERS; ++root) {
            std::vector<kvtool::RegKeyItem> keys;
            int32_t error = 0;
            kvtool::WalkRegistry(root, u"", &keys, &error);
            for (const kvtool::RegKeyItem& k : keys) {
                // The walk also reports the root itself, with an empty path; it exists on every
                // device and says nothing about a restore.
                if (k.path.empty()) continue;
                // A line for the key before those for its values, so that a key without values
                // counts too. The lists are compared in order, so both devices must be walked the
                // same way.
                lines.push_back(std::to_string(root) + " " + kvtool::Utf16ToUtf8(k.path));
                for (const kvtool::RegValueItem& v : k.values) {
                    // Values the engine leaves out of a backup can't come back from one; listed
                    // here, they would make every comparison fail.
                    if (kv::IsExcludedRegValue(root, k.path.c_str(), v.name.c_str())) continue;
                    lines.push_back(std::to_string(root) + " " + kvtool::Utf16ToUtf8(k.path) + " " +
                                    kvtool::Quote(v.name) + " " + kvtool::FormatRegValue(v.type, v.data));
                }
            }
        }
        return lines;
    }

    // --- The tool and the host.

    static Result Run(const std::vector<std::string>& args) {
        // Runs the tool in this process with its output caught. No `host` is given, so the
        // portable defaults write the files, and `progress` stays false, which keeps the bar out
        // of `err`.
        std::ostringstream out, err;
        kvtool::StorageToolIo io{&out, &err};
        const int code = kvtool::RunStorageTool(args, io);
        return {code, out.str(), err.str()};
    }
    std::string Storage() const { return Utf8(sav); }

    // Every file below `folder`, by device path, with its content and time.
    static FilesState HostFiles(const fs::path& folder) {
        FilesState state;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // A leading backslash and backslashes between names give the same keys as DeviceFiles,
            // so the two maps can be compared directly: My Documents/a.txt becomes \My
            // Documents\a.txt.
            std::string path = "\\" + Utf8(fs::relative(entry.path(), folder));
            std::replace(path.begin(), path.end(), '/', '\\');
            // The file clock's epoch is up to the library, so the time is first brought to the
            // system clock, which counts from 1970.
            const auto sys = std::chrono::file_clock::to_sys(entry.last_write_time());
            const auto ticks =
                std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                    sys.time_since_epoch());
            // Adds the 100 ns units between 1601 and 1970, which turns a count from the Unix epoch
            // into a FILETIME.
            state[path] = {bytes, static_cast<uint64_t>(ticks.count() + 116444736000000000LL)};
        }
        return state;
    }
    // A file that can't be opened reads as an empty string and not as an error.
    static std::string ReadHost(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Replaces the whole content. The stream is a temporary and closes at the end of the
    // statement, so the tool run next sees every byte. The parent folder must exist.
    static void WriteHost(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }

    // The journal's entries with the stored record each points at.
    struct Stored {
        // Where the entry begins in the journal, so that a test can write a changed one back in
        // its place.
        size_t journalOffset;
        kv::JournalEntry entry;
        kv::ObjectInfo info;
    };
    std::vector<Stored> StoredEntries() const {
        const std::string journal = ReadHost(jrn), storage = ReadHost(sav);
        std::vector<Stored> all;
        // Journal entries are 32 bytes each. A shorter rest at the end is left out: 100 bytes give
        // entries at 0, 32 and 64.
        for (size_t at = 0; at + 32 <= journal.size(); at += 32) {
            Stored s{at, kv::DecodeJournalEntry(reinterpret_cast<const uint8_t*>(&journal[at])), {}};
            // An entry without a readable record at its offset is passed over, so the result may
            // be shorter than the journal.
            if (!kv::GetInfoFromStorage(s.entry.propOffset, &s.info,
                                        reinterpret_cast<const uint8_t*>(storage.data()), storage.size()))
                continue;
            all.push_back(s);
        }
        return all;
    }
    Stored StoredFile(const std::u16string& name, uint16_t session) const {
        // The first file entry of that session whose flags are exactly JF_ADD. The name must match
        // in case too, unlike in the tool's own patterns.
        for (const Stored& s : StoredEntries())
            if (s.entry.kind == kv::OBJ_FILE && s.entry.session == session && s.entry.flags == kv::JF_ADD &&
                std::u16string(s.info.name) == name)
                return s;
        // Marks the test as failed but doesn't stop it; the caller goes on with an empty entry.
        ADD_FAILURE() << "not stored: " << kvtool::Utf16ToUtf8(name);
        return {};
    }
};

TEST_F(StorageTool, SessionsListsBothBackupsAndTheirDescription) {
    // Either file of the pair, or their common path without an extension, names the storage.
    for (const std::string& given : {Storage(), Utf8(jrn), Utf8(fs::path(sav).replace_extension())}) {
        const Result r = Run({"sessions", given});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("      1  "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("      2  "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("test session"), std::string::npos) << r.out;
    }
    const Result json = Run({"sessions", Storage(), "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    // A search from the back limited to position 0 is a test for a prefix: the list must begin
    // with session 1.
    EXPECT_EQ(json.out.rfind("[{\"session\":1,\"time\":", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("{\"session\":2,"), std::string::npos) << json.out;
}

TEST_F(StorageTool, RestoreOfEachSessionGivesTheDeviceAsItWas) {
    // Both files as one string, compared again at the end: restoring must not change a byte of the
    // given pair.
    const std::string before = ReadHost(sav) + ReadHost(jrn);
    for (const auto& [session, expected] : {std::pair{1, &files1}, std::pair{2, &files2}}) {
        const fs::path target = work / ("session" + std::to_string(session));
        const Result r =
            Run({"restore", Storage(), "--session", std::to_string(session), "--target", Utf8(target)});
        ASSERT_EQ(r.code, 0) << r.err << r.out;
        // Content and times of all files at once. A file too many fails as well, such as b.txt
        // turning up in session 2.
        EXPECT_EQ(HostFiles(target), *expected) << r.out;
    }
    EXPECT_EQ(ReadHost(sav) + ReadHost(jrn), before) << "the storage was written";
}

TEST_F(StorageTool, RestoreKeepsWhatIsThereAndTakesPatterns) {
    const fs::path target = work / "t";
    fs::create_directories(target / "My Documents");
    WriteHost(target / "My Documents" / "a.txt", "mine");
    // Without --session the newest one is used: c.txt, expected below, exists in session 2 only.
    Result r = Run({"restore", Storage(), "--target", Utf8(target), "\\My Documents\\*.txt"});
    // A file kept because it was already there is no loss, so the exit code is 0 and not 3.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadHost(target / "My Documents" / "a.txt"), "mine");
    EXPECT_NE(r.out.find("1 files already there were kept"), std::string::npos) << r.out;
    EXPECT_EQ(ReadHost(target / "My Documents" / "c.txt"), "charlie");
    EXPECT_FALSE(fs::exists(target / "My Documents" / "Мои документы")) << "a pattern is one name deep";

    // The folder is given in other case and without a wildcard: it must still match and bring
    // everything below it.
    r = Run({"restore", Storage(), "--target", Utf8(target), "--overwrite", "\\my documents\\мои документы"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadHost(target / "My Documents" / "Мои документы" / "отчёт.doc"), "отчёт за март");
    r = Run({"restore", Storage(), "--target", Utf8(target), "--overwrite", "\\My Documents\\a.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadHost(target / "My Documents" / "a.txt"), std::string(70000, 'A') + "changed");
}

TEST_F(StorageTool, LsShowsFilesRegistryAndRecordsOfASession) {
    Result r = Run({"ls", Storage(), "--session", "1", "\\My Documents\\*"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\\My Documents\\b.txt"), std::string::npos) << r.out;
    // c.txt was written after the first backup, so finding it here would mean that a later session
    // shows through.
    EXPECT_EQ(r.out.find("c.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\\My Documents\\Мои документы\\"), std::string::npos) << r.out;
    r = Run({"ls", Storage(), "--registry", "HKCU\\Software\\Demo"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("HKCU\\Software\\Demo  \"Color\"  sz \"green\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Path"), std::string::npos) << "gone in session 2: " << r.out;
    r = Run({"ls", Storage(), "--databases", "Contacts Database", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Two contacts from WritePim and the one added before the second backup.
    EXPECT_NE(r.out.find("\"records\":3"), std::string::npos) << r.out;
    // The value is quoted by the listing and then escaped again as a JSON string, hence the
    // backslashes around the name.
    EXPECT_NE(r.out.find("\"0x3a06 (first name)\":\"\\\"Пётр\\\"\""), std::string::npos) << r.out;
    r = Run({"ls", Storage(), "--session", "7"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("there is no session 7"), std::string::npos) << r.err;
}

TEST_F(StorageTool, DiffGroupsTheChangesAsTheDifferencesTree) {
    const Result r = Run({"diff", Storage(), "1", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("c.txt (+)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.txt (-)"), std::string::npos) << r.out;
    // same.txt has the same size and time in both sessions, so this mark can come only from
    // comparing content.
    EXPECT_NE(r.out.find("same.txt (±)"), std::string::npos) << r.out;
    const Result json = Run({"diff", Storage(), "1", "2", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\"from\":1,\"to\":2,\"tree\":{\"name\":", 0), 0u) << json.out;
}

// The comparison opens the storage file for writing, so a second run on the same storage (here: this
// process holding it as the handheld's program would) is waited for instead of failing.
TEST_F(StorageTool, DiffWaitsForAnotherProgramHoldingTheStorage) {
    std::string error;
    ASSERT_TRUE(kv::DevAttach(Utf8(image), &error)) << error;
    // Sharing is limited to reading, so another program's attempt to open the file for writing is
    // turned away while this handle is open.
    const kv::DevHandle held = kv::DevCreateFile(u"\\Storage Card\\Kestovar\\Storage\\storage0.sav",
                                                 kv::DEV_GENERIC_READ | kv::DEV_GENERIC_WRITE, kv::DEV_FILE_SHARE_READ,
                                                 kv::DEV_OPEN_EXISTING, kv::DEV_FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(held, kv::DEV_INVALID_HANDLE);
    const fs::path output = work / "diff.txt";
    // A process of its own, since this one has to hold the file meanwhile. Its error stream goes
    // into the same file, so a message about failing would count as output too.
    const std::string command = std::string("'") + KV_STORAGE_TOOL + "' diff '" + Storage() + "' 1 2 >'" +
                                Utf8(output) + "' 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Noted while the file is still held, but asserted after the child has ended, so that a
    // failure here doesn't leave it running.
    const bool stillWaiting = fs::file_size(output) == 0;
    // The handle must be closed before pclose: pclose waits for the child, and the child waits for
    // this handle.
    kv::DevCloseHandle(held);
    kv::DevDetach();
    const int status = pclose(child);
    std::ifstream in(output);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(stillWaiting) << said;
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("c.txt (+)"), std::string::npos) << said;
}

TEST_F(StorageTool, ExportedRegistryImportsIntoABlankDeviceAsThatSession) {
    for (const auto& [session, expected] : {std::pair{1, &registry1}, std::pair{2, &registry2}}) {
        const fs::path reg = work / ("s" + std::to_string(session) + ".reg");
        const Result r =
            Run({"export", Storage(), "--session", std::to_string(session), "registry", Utf8(reg)});
        ASSERT_EQ(r.code, 0) << r.err;
        // The export is judged by what it does: a new, empty device imports it, and its registry
        // must then equal the snapshot. A new device for each session keeps the first import out
        // of the second.
        const fs::path blank = work / ("blank" + std::to_string(session));
        std::ostringstream out, err;
        kvtool::ToolStreams io{&out, &err, ""};
        ASSERT_EQ(kvtool::RunDeviceTool({"create", Utf8(blank), "--template", "empty"}, io), 0) << err.str();
        ASSERT_EQ(kvtool::RunDeviceTool({"--device", Utf8(blank), "reg", "import", Utf8(reg)}, io), 0)
            << err.str();
        std::string error;
        ASSERT_TRUE(kv::DevAttach(Utf8(blank), &error)) << error;
        EXPECT_EQ(DeviceRegistry(), *expected);
        // Detached before the next pass, which runs the device tool and attaches another image in
        // this same process.
        kv::DevDetach();
    }
}

// The exports are written as they are made: one that can't be finished leaves nothing behind.
TEST_F(StorageTool, AnExportThatCantBeWrittenLeavesNoFile) {
    for (const char* what : {"registry", "contacts"}) {
        // The folder "missing" is never made, so the output can't be opened. `work` must still be
        // empty afterwards: no folder created on the way and no half-written file.
        const fs::path file = work / "missing" / "out";
        const Result r = Run({"export", Storage(), what, Utf8(file)});
        EXPECT_NE(r.code, 0) << what;
        EXPECT_NE(r.err.find("can't be written"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(work)) << what;
    }
}

TEST_F(StorageTool, ExportsReadBackByIndependentParsers) {
    for (const char* what : {"contacts", "calendar", "tasks"}) {
        const fs::path file =
            work / (std::string(what) + (std::string(what) == "contacts" ? ".vcf" : ".ics"));
        const Result r = Run({"export", Storage(), what, Utf8(file)});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // Found beside this source file, so the test doesn't depend on the folder it is started from.
    const fs::path script = fs::path(__FILE__).parent_path() / "read_exports.py";
    // Debian's python, where the parsers are installed.
    const std::string command = "/usr/bin/python3 '" + Utf8(script) + "' '" + Utf8(work) + "' > '" +
                                Utf8(work / "read.txt") + "' 2>&1";
    // The script's messages go into the same file as its results, so a failure shows why it
    // stopped.
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadHost(work / "read.txt");
    // What WritePim stored, after the parsers have undone the escaping: commas, semicolons and
    // quotes are back as written, and the note's CR LF reads as one line break. Empty places
    // between the bars are properties the record didn't have.
    EXPECT_EQ(
        ReadHost(work / "read.txt"),
        "contact|Иван Петров|Петров;Иван|ООО \"Рога; и копыта\"|+7 495 1234567 WORK,+7 916 7654321 CELL|"
        "ivan@example.com|ул. Ленина, 1;Москва|1996-03-09|Позвонить, после обеда;\nвторая строка\n"
        "contact|John Smith|Smith;John||+1 555 0100 HOME||||\n"
        "contact|Пётр Новиков|Новиков;Пётр||||||\n"
        "event|Совещание, план; итоги|2026-03-02 09:00:00+00:00|2026-03-02 10:30:00+00:00|Офис 204|"
        "повестка\nи вопросы|alarm\n"
        "event|Lunch|2026-03-03 09:00:00+00:00|2026-03-03 10:00:00+00:00|||\n"
        // Recurring: in the device's local time (three hours east), the deleted Wednesday left out
        // and the moved Monday an event of its own.
        "event|Планёрка|2026-03-02 12:00:00|2026-03-02 12:30:00||||FREQ=WEEKLY;COUNT=6;INTERVAL=1;BYDAY=MO,WE|"
        "except 2026-03-04 12:00:00\n"
        "event|Планёрка, перенесена|2026-03-09 14:00:00|2026-03-09 14:30:00||||instead of 2026-03-09 12:00:00\n"
        "todo|Купить молоко, хлеб|2026-03-04|1|NEEDS-ACTION\n"
        "todo|Send the invoice|2026-03-05|9|COMPLETED\n");
}

TEST_F(StorageTool, ADamagedFileIsNamedAndEveryOtherRestored) {
    // b.txt is deleted before the second backup, so session 1 is the one that holds it.
    const Stored b = StoredFile(u"\\My Documents\\b.txt", 1);
    const std::string intact = ReadHost(sav);
    // Its stored record with another time, the journal's checksum of it left as it was: what a
    // journal of another storage, or a record written over, looks like.
    kv::ObjectInfo moved = b.info;
    // One second, in FILETIME units.
    moved.time += 10000000;
    uint8_t record[kv::kMaxObjectInfoSize];
    // The encoder fills `record` and returns its size while the arguments are evaluated, before
    // the string copies the buffer. Only the time differs, so the bytes go over the old record
    // without moving anything behind it.
    const std::string recordBytes(reinterpret_cast<const char*>(record), kv::EncodeObjectInfo(moved, record));
    const struct {
        const char* what;
        std::function<void(std::string&)> damage;
        const char* named;      // in restore's error stream
        bool recordOnlyCheck;   // found without --read-data
    } cases[] = {
        {"a byte of its data", [&](std::string& s) { s[b.entry.dataOffset] ^= 0x5A; },
         "DAMAGED  \\My Documents\\b.txt: data checksum", false},
        {"its record", [&](std::string& s) { s.replace(b.entry.propOffset, recordBytes.size(), recordBytes); },
         "are not theirs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the intact storage, so it has one kind of damage and not the sum
        // of those before.
        std::string bytes = intact;
        c.damage(bytes);
        WriteHost(sav, bytes);
        const fs::path target = work / "t";
        // Restore keeps files that are already there, so what the last case left would hide a file
        // missing in this one.
        fs::remove_all(target);
        const Result r = Run({"restore", Storage(), "--session", "1", "--target", Utf8(target)});
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        FilesState expected = files1;
        // Nothing but the damaged file may be missing, and all others must have their content and
        // time.
        expected.erase("\\My Documents\\b.txt");
        EXPECT_EQ(HostFiles(target), expected);
        const Result check = Run({"check", Storage(), "--read-data"});
        EXPECT_EQ(check.code, 1);
        EXPECT_NE(check.out.find("DAMAGED  session 1  file  \\My Documents\\b.txt"), std::string::npos)
            << check.out;
        // A changed data byte is found only by reading the data, so the plain check still returns
        // 0 there. A record that doesn't fit its checksum is found either way.
        EXPECT_EQ(Run({"check", Storage()}).code, c.recordOnlyCheck ? 1 : 0)
            << "without --read-data only the records are read";
    }
}

TEST_F(StorageTool, BrokenStoragesGiveOneClearLine) {
    // Taken once, before the cases overwrite both files. The cut of 45 bytes removes one 32-byte
    // entry and 13 bytes of the one before it, leaving 19 bytes that are no whole entry.
    const std::string journal = ReadHost(jrn), storage = ReadHost(sav);
    struct Case {
        const char* what;
        std::string sav, jrn;
        const char* message; // in the error stream, or null for a command that works on what is intact
        const char* leftOut = nullptr; // what restore and export name as left out (exit 3), if anything
    } cases[] = {
        {"journal cut inside an entry", storage, journal.substr(0, journal.size() - 45), nullptr,
         "bytes that are not a whole entry"},
        {"storage cut inside its header", storage.substr(0, 100), journal, "is cut short"},
        {"storage cut in its data", storage.substr(0, storage.size() / 2), journal, nullptr},
        {"garbage appended to the journal", storage, journal + std::string(64, '\x7f'), nullptr},
        {"a journal from another storage", storage.substr(0, 300), journal, nullptr},
        {"a storage file of its header alone", storage.substr(0, 240), journal,
         "the journal is another storage's"},
        {"an empty journal", storage, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteHost(sav, c.sav);
        WriteHost(jrn, c.jrn);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"sessions", Storage()},
              {"check", Storage(), "--read-data"},
              {"restore", Storage(), "--target", Utf8(work / "t")},
              {"export", Storage(), "registry", Utf8(work / "r.reg")}}) {
            const Result r = Run(args);
            // `check` is left out because it reports damage as its result in `out`, not as a
            // message that stops it.
            if (c.message && args[0] != "check") {
                EXPECT_EQ(r.code, 1) << args[0];
                EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            }
            // Whatever the damage, the tool must end with one of its own exit codes; a crash or an
            // escaped exception would not.
            EXPECT_TRUE(r.code == 0 || r.code == 1 || r.code == 3) << args[0] << ": " << r.code;
            if (c.leftOut && (args[0] == "restore" || args[0] == "export")) {
                EXPECT_EQ(r.code, 3) << args[0];
                EXPECT_NE(r.err.find(c.leftOut), std::string::npos) << args[0] << ": " << r.err;
            }
            if (r.code != 0) {
                // A failure must say something: a message in `err`, or the verdict of `check` in
                // `out`.
                EXPECT_FALSE(r.err.empty() && r.out.find("NOT SOUND") == std::string::npos) << args[0];
            }
        }
    }
    EXPECT_EQ(Run({"sessions", Utf8(work / "nothing")}).code, 1);
}

TEST_F(StorageTool, AHostileStoredNameIsNeverWrittenOutsideTheTarget) {
    // The stored name of c.txt (session 2) turned into a way out, its record's checksum made to fit.
    const Stored c = StoredFile(u"\\My Documents\\c.txt", 2);
    const std::u16string hostile = u"\\..\\..\\..\\..\\escape"; // as long as the name it replaces
    // Both are 19 units long. A longer name would make a longer record, which would overwrite the
    // bytes stored after it.
    ASSERT_EQ(hostile.size(), std::u16string(c.info.name).size());
    kv::ObjectInfo info = c.info;
    ASSERT_TRUE(kv::SetObjectInfoName(&info, hostile.c_str(), hostile.size()));
    uint8_t record[kv::kMaxObjectInfoSize];
    const size_t size = kv::EncodeObjectInfo(info, record);
    std::string storage = ReadHost(sav), journal = ReadHost(jrn);
    storage.replace(c.entry.propOffset, size, reinterpret_cast<const char*>(record), size);
    kv::JournalEntry e = c.entry;
    // With the checksum matching the new record, the entry passes as undamaged, so it is the test
    // of the name itself that has to refuse it.
    e.propCRC = kv::ObjectInfoCrc(info);
    uint8_t entry[32];
    kv::EncodeJournalEntry(e, entry);
    journal.replace(c.journalOffset, 32, reinterpret_cast<const char*>(entry), 32);
    WriteHost(sav, storage);
    WriteHost(jrn, journal);

    // Four folders deep, one for each ".." in the name: from work/a/b/c/t the way out ends at
    // work/escape, still inside the test's folder, where the scan below would find it.
    const fs::path target = work / "a" / "b" / "c" / "t";
    const Result r = Run({"restore", Storage(), "--target", Utf8(target)});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("REFUSED  \\..\\..\\..\\..\\escape"), std::string::npos) << r.err;
    // Folders are exempt because a, b and c lie above the target; a file anywhere outside it
    // fails.
    for (const auto& entry : fs::recursive_directory_iterator(work))
        EXPECT_TRUE(Utf8(entry.path()).rfind(Utf8(target), 0) == 0 || fs::is_directory(entry.path()))
            << Utf8(entry.path());
    // The refused file is the only one missing, so one bad name doesn't cost the rest.
    EXPECT_EQ(HostFiles(target).size(), files2.size() - 1);
}

TEST(StorageToolExports, RecurrencePatternsBecomeRulesOrAreNamed) {
    using P = StorageTool::Pattern;
    // The pattern's head: frequency, type, calendar, period; then the type's own fields.
    const auto head = [](uint32_t frequency, uint32_t type, uint32_t calendar, uint32_t period) {
        P p;
        p.U16(0x3004).U16(0x3004).U16(frequency).U16(type).U16(calendar).U32(0).U32(period).U32(0);
        return p;
    };
    // End, count, first day of the week, no deleted or changed occurrences, start and end dates.
    const auto tail = [](P p, uint32_t end, uint32_t count, uint32_t firstDay) {
        // 223614720 is 155288 days of 1440 minutes since 1601. The end date, March 10, counts in
        // full, which is why the rule's UNTIL is 23:59:59 on that day.
        const uint32_t march2 = 223614720, march10 = march2 + 8 * 1440; // local midnights, in minutes
        return p.U32(end).U32(count).U32(firstDay).U32(0).U32(0).U32(march2).U32(march10).bytes;
    };
    // How the numbers become a rule: a daily period is in minutes, so 2880 / 1440 gives
    // INTERVAL=2, while a yearly one is in months, so 12 gives 1. Week 5 means the last one and
    // becomes BYSETPOS=-1; day 31 becomes BYMONTHDAY=-1, so short months aren't skipped. 0x2021,
    // 0x2022 and 0x2023 end by date, by count and not at all.
    const struct {
        const char* what;
        std::string blob;
        const char* expect; // the RRULE, or a part of the note when there is none
    } cases[] = {
        {"every other day until a date", tail(head(0x200A, 0, 0, 2880), 0x2021, 0, 1),
         "RRULE:FREQ=DAILY;INTERVAL=2;UNTIL=20260310T235959"},
        {"every weekday", tail(head(0x200A, 1, 0, 1).U32(0x3E), 0x2023, 0, 1),
         "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR"},
        {"weekly, weeks from Sunday", tail(head(0x200B, 1, 1, 2).U32(0x01), 0x2022, 4, 0),
         "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU;WKST=SU;COUNT=4"},
        {"the last Friday of every other month", tail(head(0x200C, 3, 0, 2).U32(0x20).U32(5), 0x2023, 0, 1),
         "RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=FR;BYSETPOS=-1"},
        {"a month's last day", tail(head(0x200C, 4, 0, 1).U32(31), 0x2023, 0, 1),
         "RRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1"},
        {"every year on March 2", tail(head(0x200D, 2, 0, 12).U32(2), 0x2023, 0, 1),
         "RRULE:FREQ=YEARLY;INTERVAL=1;BYMONTHDAY=2;BYMONTH=3"},
        {"cut short", head(0x200B, 1, 0, 1).U32(0x02).bytes, "cut short"},
        {"another calendar", tail(head(0x200C, 2, 6, 1).U32(2), 0x2023, 0, 1), "other than the Gregorian"},
        {"no day of the week", tail(head(0x200B, 1, 0, 1).U32(0), 0x2023, 0, 1), "names no day"},
        {"an unknown version", P().U16(0x3005).U16(0x3005).U16(0x200A).U16(0).U16(0).U32(0).U32(1440).U32(0).bytes,
         "unknown version"},
    };
    for (const auto& c : cases) {
        kvtool::RecordProperty subject, start, pattern;
        // A property id keeps the number in its upper 16 bits and the value's type in the lower
        // 16.
        subject.propid = 0x0037u << 16 | kv::DEV_CEVT_LPWSTR;
        subject.text16 = u"Встреча";
        start.propid = 0x420Du << 16 | kv::DEV_CEVT_FILETIME;
        start.filetime = 134169156000000000ULL;
        pattern.propid = 0x4216u << 16 | kv::DEV_CEVT_BLOB;
        pattern.blob.assign(c.blob.begin(), c.blob.end());
        std::vector<std::string> notes;
        const std::string ics = kvtool::ExportPim(kvtool::PimKind::Calendar, {{subject, start, pattern}}, &notes);
        if (std::string(c.expect).rfind("RRULE:", 0) == 0) {
            // The line end is part of the search, so a rule with anything more after the expected
            // text fails.
            EXPECT_NE(ics.find(std::string(c.expect) + "\r\n"), std::string::npos) << c.what << "\n" << ics;
            // The text after << is evaluated only on failure, that is when there is a note, so
            // notes[0] exists whenever it is read.
            EXPECT_TRUE(notes.empty()) << c.what << ": " << notes[0];
        } else {
            // A pattern that can't be turned into a rule must not become a wrong one: the event
            // stays as a single appointment at its start, and a note gives the reason.
            EXPECT_EQ(ics.find("RRULE"), std::string::npos) << c.what << "\n" << ics;
            EXPECT_NE(ics.find("DTSTART:20260302T090000Z"), std::string::npos) << c.what << ": the first one stays";
            ASSERT_EQ(notes.size(), 1u) << c.what;
            EXPECT_NE(notes[0].find(c.expect), std::string::npos) << c.what << ": " << notes[0];
        }
    }
    // An appointment without a start has no place in a calendar: named, and not counted as exported.
    kvtool::RecordProperty subject;
    subject.propid = 0x0037u << 16 | kv::DEV_CEVT_LPWSTR;
    subject.text16 = u"Когда-нибудь";
    std::vector<std::string> notes;
    // Starts at 1 so that the 0 expected below proves that the export set it.
    size_t exported = 1;
    const std::string ics = kvtool::ExportPim(kvtool::PimKind::Calendar, {{subject}}, &notes, &exported);
    EXPECT_EQ(exported, 0u);
    EXPECT_EQ(ics.find("VEVENT"), std::string::npos) << ics;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("\"Когда-нибудь\" has no start"), std::string::npos) << notes[0];
}

TEST(StorageToolNames, OnlyNamesEveryHostCanHoldAreWritten) {
    // Device names are reserved in any case and also with an extension (Lpt1, nul.txt), but with
    // one digit only, so COM10 is allowed. A dot or space is refused at the end of a name, not at
    // its start or inside.
    const struct {
        const char16_t* name;
        bool safe;
    } cases[] = {
        {u"отчёт.doc", true}, {u".profile", true}, {u"a b", true},       {u"", false},
        {u".", false},        {u"..", false},      {u"a/b", false},      {u"c:x", false},
        {u"x.", false},       {u"x ", false},      {u"CON", false},      {u"nul.txt", false},
        {u"Lpt1", false},     {u"COM10", true},    {u"a\u0001b", false}, {u"a*b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvtool::HostSafeName(c.name), c.safe) << kvtool::Utf16ToUtf8(c.name);
}

TEST(StorageToolNames, PatternsMatchNameByNameAndFoldersTakeTheirContents) {
    // Case is ignored for Cyrillic as well as Latin letters. A pattern that matches a folder takes
    // what is below it, even with a wildcard in the folder's name, but never the folder above:
    // \x\y doesn't match \x.
    const struct {
        const char16_t* pattern;
        const char16_t* path;
        bool matches;
    } cases[] = {
        {u"\\My Documents\\*.doc", u"\\My Documents\\a.DOC", true},
        {u"\\My Documents\\*.doc", u"\\My Documents\\x\\a.doc", false},
        {u"\\My Documents", u"\\my documents\\x\\a.doc", true},
        {u"\\My Documents\\", u"\\My Documents\\a.txt", true},
        {u"\\Мои*", u"\\мои документы\\a", true},
        {u"\\a?c", u"\\abc", true},
        {u"\\a?c", u"\\abbc", false},
        {u"\\x\\y", u"\\x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvtool::DevicePathMatches(c.pattern, c.path), c.matches)
            << kvtool::Utf16ToUtf8(c.pattern) << " " << kvtool::Utf16ToUtf8(c.path);
}

} // namespace

// Forgetting on the PC: a third session on top of the fixture's two, so one kept session becomes the
// whole state and one stays as it was.
class StorageToolForget : public StorageTool {
  protected:
    FilesState files3;

    void SetUp() override {
        StorageTool::SetUp();
        // The base SetUp contains ASSERTs of its own; without two finished sessions a third would
        // mean nothing.
        if (HasFatalFailure()) return;
        std::string error;
        // The base SetUp ended with the storage closed and the device detached, so both are opened
        // again before the third backup can add to them.
        ASSERT_TRUE(kv::DevAttach(Utf8(image), &error)) << error;
        OpenCurrentStorage();
        // One file changed, one added, one deleted, so that session 3 differs from session 2 in
        // each way.
        WriteText(u"\\My Documents\\c.txt", "charlie again");
        WriteText(u"\\My Documents\\d.txt", "delta");
        kv::DevDeleteFile(u"\\My Documents\\same.txt");
        files3 = DeviceFiles();
        ASSERT_EQ(Backup(3), kv::STATE_DONE);
        // The same closing steps as after the second backup, needed again because the storage was
        // opened once more.
        kv::FreeScanLists();
        kv::CloseJournal(&kv::JournalList, false, false);
        kv::DevDetach();
    }

    // Each session's restore from `storage` against the device as it was then.
    void ExpectRestores(const std::string& storage,
                        const std::vector<std::pair<int, const FilesState*>>& sessions) {
        for (const auto& [session, expected] : sessions) {
            SCOPED_TRACE("session " + std::to_string(session));
            // A new folder on each call: a restore into one used before would keep the files
            // already there and compare old results.
            const fs::path target =
                work / ("restore" + std::to_string(session) + "-" + std::to_string(rand()));
            const Result r =
                Run({"restore", storage, "--session", std::to_string(session), "--target", Utf8(target)});
            ASSERT_EQ(r.code, 0) << r.err << r.out;
            EXPECT_EQ(HostFiles(target), *expected);
        }
    }
};

TEST_F(StorageToolForget, ToAnOutputKeepsTheNewestSessionsAndLeavesTheStorageAsItWas) {
    const std::string before = ReadHost(sav) + ReadHost(jrn);
    const std::string kept = Utf8(work / "kept");
    const Result r = Run({"forget", Storage(), "--keep", "2", "--output", kept + ".sav", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"kept\":[2,3],\"forgotten\":[1]"), std::string::npos) << r.out;
    EXPECT_EQ(ReadHost(sav) + ReadHost(jrn), before) << "the given storage was written";
    // Smaller, since what only the forgotten session needed, such as b.txt, is gone.
    EXPECT_LT(fs::file_size(kept + ".sav"), fs::file_size(sav));

    const Result sessions = Run({"sessions", kept, "--json"});
    ASSERT_EQ(sessions.code, 0) << sessions.err;
    EXPECT_EQ(sessions.out.rfind("[{\"session\":2,", 0), 0u) << sessions.out;
    EXPECT_NE(sessions.out.find("{\"session\":3,"), std::string::npos) << sessions.out;
    EXPECT_EQ(sessions.out.find("\"session\":1,"), std::string::npos) << sessions.out;
    // Session 2 must still be whole, including files unchanged since the forgotten session 1, such
    // as deep.txt.
    ExpectRestores(kept, {{2, &files2}, {3, &files3}});
    // The same differences; within a folder they come in the order the session stored them.
    auto lines = [](const std::string& text) {
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        std::sort(all.begin(), all.end());
        return all;
    };
    // Sorted line by line, which leaves the order out of the comparison but still counts every
    // line.
    EXPECT_EQ(lines(Run({"diff", kept, "2", "3"}).out), lines(Run({"diff", Storage(), "2", "3"}).out));
    const Result check = Run({"check", kept, "--read-data"});
    EXPECT_EQ(check.code, 0) << check.out;
    // The names with _2 belong to a forget in progress; one that has finished must not leave them.
    EXPECT_FALSE(fs::exists(kept + ".sav_2") || fs::exists(kept + ".jrn_2"));
}

TEST_F(StorageToolForget, InPlaceReplacesTheStorageByASoundOne) {
    const Result r = Run({"forget", Storage(), "--keep", "1", "--in-place"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The newest session survives with its old number: it stays 3 and is not renumbered to 1.
    EXPECT_NE(r.out.find("forgot 2 sessions (1 to 2), kept 1 (3 to 3)"), std::string::npos) << r.out;
    const Result sessions = Run({"sessions", Storage(), "--json"});
    EXPECT_EQ(sessions.out.rfind("[{\"session\":3,", 0), 0u) << sessions.out;
    EXPECT_EQ(Run({"check", Storage(), "--read-data"}).code, 0);
    ExpectRestores(Storage(), {{3, &files3}});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(sav.parent_path()))
        names.push_back(Utf8(entry.path().filename()));
    // A directory is listed in no fixed order. The exact comparison then shows that nothing is
    // left beside the pair.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"storage0.jrn", "storage0.sav"}));
}

TEST_F(StorageToolForget, RefusalsLeaveEveryFileAsItWas) {
    const std::string journal = ReadHost(jrn);
    const std::string out = Utf8(work / "out");
    // `prepare` sets up the files a case needs just before it runs; `message` is what the refusal
    // must contain.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
        std::function<void()> prepare;
    } cases[] = {
        {"neither an output nor in place", {"--keep", "1"}, "usage:", {}},
        {"both an output and in place", {"--keep", "1", "--in-place", "--output", out}, "usage:", {}},
        {"keep nothing", {"--keep", "0", "--in-place"}, "usage:", {}},
        {"keep a word", {"--keep", "two", "--in-place"}, "usage:", {}},
        {"keep them all", {"--keep", "3", "--in-place"}, "nothing to forget", {}},
        {"over an existing pair",
         {"--keep", "1", "--output", Utf8(fs::path(sav).replace_extension())},
         "is already there",
         {}},
        {"over a lone journal",
         {"--keep", "1", "--output", out},
         "is already there",
         [&] { WriteHost(out + ".jrn", "mine"); }},
        {"a switch cut short",
         {"--keep", "1", "--in-place"},
         "left from a forget cut short",
         [&] { WriteHost(Utf8(sav) + "_2", "half"); }},
        {"a damaged journal",
         {"--keep", "1", "--in-place"},
         "is damaged",
         [&] { WriteHost(jrn, journal.substr(0, journal.size() - 45)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.prepare) c.prepare();
        // Read after `prepare`, so that the journal it may have cut counts as the state to be left
        // alone.
        const std::string before = ReadHost(sav) + ReadHost(jrn);
        std::vector<std::string> args{"forget", Storage()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ReadHost(sav) + ReadHost(jrn), before);
        EXPECT_FALSE(fs::exists(out + ".sav"));
        std::error_code ignored;
        // Removes what `prepare` may have left, or the next case would be refused for the wrong
        // reason. The cut journal isn't put back, so the case that cuts it has to stay last.
        fs::remove(out + ".jrn", ignored);
        fs::remove(Utf8(sav) + "_2", ignored);
    }
}
