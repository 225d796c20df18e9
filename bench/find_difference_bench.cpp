// FindDifference on a generated device: half files, a third registry values, the rest database
// records, with a storage of ten sessions that each changed, added and removed about one per cent
// of the objects. The time should grow linearly with the number of objects.
#include <benchmark/benchmark.h>

#include <kv/platform.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "model/object_info.h"
#include "model/object_list.h"
#include "model/reg_items.h"
#include "scan/difference.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace {

using namespace kv;

std::u16string Num(size_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

class Device {
public:
    // With 10 000 objects this gives 5000 files, 3333 values and the remaining 1667 records, so
    // rounding never loses an object.
    explicit Device(size_t objects) : files_(objects / 2), values_(objects / 3), records_(objects - files_ - values_) {
        dir_ = std::filesystem::temp_directory_path() / ("kv-bench-" + std::to_string(objects) + "-" +
                                                          std::to_string(std::random_device{}()));
        std::string error;
        if (!DevCreateImage(dir_.string(), &error)) throw std::runtime_error(error);
        WriteSettingString(u"StoragePath", u"\\Storage Card\\Backup\\");
        DevCreateDirectory(u"\\Storage Card\\Backup");
        DeriveStorageNames();
        CreateStorage(DerivedStorageNames().journalPath, true);
        JournalList = RecreateList(&JournalList);
        DevCreateDirectory(u"\\Data");
        for (size_t i = 0; i < files_; ++i) WriteData(i, 0);
        for (size_t i = 0; i < values_; ++i) SetValue(i, 0);
        for (int d = 0; d < 10; ++d) {
            // Record i lives in database i % 10. The session loop below has to use the same
            // mapping, or it would look for a record in the wrong database.
            databases_.push_back(DevCreateDatabase((u"Bench " + Num(d)).c_str(), 0, 0, nullptr));
        }
        // A record id of 0 asks for a new record. The id that comes back is kept so that later
        // sessions rewrite this record instead of adding another.
        for (size_t i = 0; i < records_; ++i) recordOids_.push_back(WriteRecord(databases_[i % 10], 0, i, 0));
        Keep(1);
        // The constant seed makes every run change the same objects, so figures from different
        // runs can be compared.
        std::mt19937 rng(1);
        // Each session rewrites existing objects, passing its own number as the version so that
        // the contents differ from all earlier ones. With 10 000 objects that is 50 files, 33
        // values and 16 records; a pick can repeat, so the number of distinct objects may be
        // lower.
        for (uint16_t session = 2; session <= 10; ++session) {
            for (size_t k = 0; k < files_ / 100; ++k) WriteData(rng() % files_, session);
            for (size_t k = 0; k < values_ / 100; ++k) SetValue(rng() % values_, session);
            for (size_t k = 0; k < records_ / 100; ++k) {
                const size_t i = rng() % records_;
                WriteRecord(databases_[i % 10], recordOids_[i], i, session);
            }
            Keep(session);
        }
    }
    ~Device() {
        FreeScanLists();
        DropCurrentStorageHeader();
        DevDetach();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    // A hundred files share a folder: file 250 becomes \Data\F2\file250.txt.
    static std::u16string Folder(size_t i) { return u"\\Data\\F" + Num(i / 100); }

    void WriteData(size_t i, uint16_t version) {
        // The first file of each hundred makes the folder, and only in version 0. The initial loop
        // must therefore run in ascending order, and later sessions rely on the folder being
        // there.
        if (i % 100 == 0 && version == 0) DevCreateDirectory(Folder(i).c_str());
        const std::u16string path = Folder(i) + u"\\file" + Num(i) + u".txt";
        const std::string text = "contents of file " + std::to_string(i) + " version " + std::to_string(version) +
                                 std::string(40, 'x');
        const DevHandle f = DevCreateFile(path.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, 0);
        uint32_t n = 0;
        DevWriteFile(f, text.data(), static_cast<uint32_t>(text.size()), &n);
        DevCloseHandle(f);
    }

    // Twenty values share a key, so value 45 is V45 under K2. The call opens the key if it already
    // exists, which lets a later version overwrite the value in place.
    static void SetValue(size_t i, uint32_t version) {
        DevHKey key = 0;
        uint32_t disposition = 0;
        DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, (u"Software\\Bench\\K" + Num(i / 20)).c_str(), &key, &disposition);
        const uint32_t data[2] = {static_cast<uint32_t>(i), version};
        DevRegSetValueEx(key, (u"V" + Num(i)).c_str(), DEV_REG_BINARY, reinterpret_cast<const uint8_t*>(data),
                         sizeof data);
        DevRegCloseKey(key);
    }

    static uint32_t WriteRecord(uint32_t dbOid, uint32_t recordOid, size_t i, uint32_t version) {
        // The open call takes the id through a pointer, so it gets a local copy.
        uint32_t oid = dbOid;
        const DevHandle db = DevOpenDatabase(&oid, nullptr, 0, 0);
        DevPropVal props[2] = {};
        // A property id carries its number in the high word and its type in the low word. Property
        // 1 identifies the record and property 2 changes with the version.
        props[0].propid = 1u << 16 | DEV_CEVT_UI4;
        props[0].val.ulVal = static_cast<uint32_t>(i);
        props[1].propid = 2u << 16 | DEV_CEVT_UI4;
        props[1].val.ulVal = version;
        const uint32_t record = DevWriteRecordProps(db, recordOid, 2, props);
        DevCloseHandle(db);
        return record;
    }

    // What a backup keeps of a session: the differences, with the records of new versions appended to
    // the storage file.
    static void Keep(uint16_t session) {
        // Compares the device as it is now with the state after the previous session and leaves
        // the result in DiffList.
        FindDifference(static_cast<uint16_t>(session - 1));
        const DevHandle file = DevCreateFile(DerivedStorageNames().storageFilePath.c_str(),
                                             DEV_GENERIC_READ | DEV_GENERIC_WRITE, 0, DEV_OPEN_EXISTING, 0);
        // Moving zero bytes from the end returns the file's size, which is where the first new
        // record will start.
        uint32_t end = DevSetFilePointer(file, 0, nullptr, DEV_FILE_END);
        JournalEntry title{};
        title.kind = OBJ_TITLE;
        title.flags = JF_ADD;
        AddEntry(DiffList, title);
        ListCursor cursor = ListFirst(DiffList);
        JournalEntry* e = nullptr;
        while (ListNext(&cursor, nullptr, &e)) {
            // Set ahead of the filter below, so that the entries left for the second pass carry
            // the session number as well.
            e->session = session;
            ObjectInfo info;
            // An added entry whose object can't be read is left out of the journal altogether,
            // since the second pass takes only entries without JF_ADD.
            if (!(e->flags & JF_ADD) || !GetOIDInfo(e->KestOID, e->dwOID, &info)) continue;
            uint8_t bytes[kMaxObjectInfoSize];
            const uint32_t n = static_cast<uint32_t>(EncodeObjectInfo(info, bytes));
            uint32_t written = 0;
            DevWriteFile(file, bytes, n, &written);
            // The entry points at the start of its record, and end then moves past it: with a file
            // of 1000 bytes, records of 80 and 60 bytes get offsets 1000 and 1080, leaving end at
            // 1140. Only the object's information is stored, not its contents, hence
            // kNoDataOffset.
            e->propOffset = end;
            e->dataOffset = kNoDataOffset;
            end += n;
            AddEntry(JournalList, *e);
        }
        // Entries without JF_ADD have no record in the storage file, so they go straight into the
        // journal, after the additions.
        cursor = ListFirst(DiffList);
        while (ListNext(&cursor, nullptr, &e))
            if (!(e->flags & JF_ADD)) AddEntry(JournalList, *e);
        DevCloseHandle(file);
    }

    std::filesystem::path dir_;
    // The order of these three matters: members are initialised as declared, and records_ is
    // computed from the other two.
    size_t files_, values_, records_;
    std::vector<uint32_t> databases_;
    std::vector<uint32_t> recordOids_;
};

void FindDifferenceOnDevice(benchmark::State& state) {
    Device device(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Session 10 is the last one kept and nothing has touched the device since, so the
        // difference must be empty. The check below, outside the timing, relies on this.
        benchmark::DoNotOptimize(FindDifference(10));
        state.PauseTiming();
        if (CountList(DiffList) != 0) state.SkipWithError("an unchanged device has differences");
        state.ResumeTiming();
    }
    state.counters["objects"] = static_cast<double>(CountList(ScanList));
    state.counters["journal"] = static_cast<double>(CountList(JournalList));
}

// With four times the objects, linear growth shows as roughly four times the time.
BENCHMARK(FindDifferenceOnDevice)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The comparison's own share: rebuilding the state of session 10 from the journal, and both passes
// over that state and the scan.
void ComparisonOnly(benchmark::State& state) {
    Device device(static_cast<size_t>(state.range(0)));
    // Run once untimed to fill FirstList and ScanList, which the comparison variant reads.
    FindDifference(10);
    const DevHandle file = OpenStorageFileShared();
    for (auto _ : state) {
        // Creating and destroying the result list is timed in both variants, and a new list each
        // time keeps results from piling up.
        ObjectList* out = CreateList();
        if (state.range(1) == 0) {
            BuildSessionState(out, JournalList, 10, file);
        } else {
            CmpLists(FirstList, ScanList, out, file);
            // The comparison marks entries with JF_MATCHED. The marks are cleared in both lists,
            // off the clock, so that every iteration starts from the same unmatched state.
            state.PauseTiming();
            for (ObjectList* list : {FirstList, ScanList}) {
                ListCursor cursor = ListFirst(list);
                JournalEntry* e = nullptr;
                while (ListNext(&cursor, nullptr, &e)) e->flags &= static_cast<uint16_t>(~JF_MATCHED);
            }
            state.ResumeTiming();
        }
        DestroyList(&out);
    }
    DevCloseHandle(file);
}

// The second argument picks the part: 0 rebuilds the session's state from the journal, 1 compares
// the two lists.
BENCHMARK(ComparisonOnly)
    ->ArgNames({"objects", "compare"})
    ->Args({10000, 0})
    ->Args({40000, 0})
    ->Args({10000, 1})
    ->Args({40000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
BENCHMARK_MAIN();
