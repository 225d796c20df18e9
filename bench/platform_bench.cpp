// The platform's per-object paths at the scale of a full device: a registry walk of 20 000 items,
// a file walk of 20 000 files with their object identifiers and object information, reading
// 10 000 records and writing 1 000, and what a backup and a restore do per object: open each file
// and read it through a view, create files in a large folder, look up each record of a sorted
// database by its identifier, write records to a sorted database. Each should take well under a
// second.
#include <kv/platform.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kv;

// Times the platform calls against one shared image: TheDevice builds it when a benchmark first
// asks, and its destructor detaches and deletes it at normal exit. The walks, reads and lookups
// use the registry keys, files and databases put there by the constructor, while the writing
// benchmarks add databases and files that stay for whatever runs later. A failed call in a
// per-object loop mostly aborts, so a broken run can't pass for a fast one. W widens char by char,
// which is right for the ASCII names built here.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One device image for all benchmarks, built on first use: 2 000 keys of 9 values (20 000 items),
// 20 000 files in 100 folders (dropped in, so the first walk assigns their identifiers), 10 000
// records, and 5 000 records in a database sorted by a text without regard to case.
struct Device {
    fs::path root;
    Device() {
        // The clock's tick count in the name keeps one run from landing in the folder of another.
        root = fs::temp_directory_path() / ("kv-platform-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::string error;
        if (!DevCreateImage(root.string(), &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        // Key k goes under group k / 100, so there are 20 groups of 100 keys: key 1999 sits in
        // Group19. 2 000 keys with 9 values each make 2 000 + 18 000 = 20 000 items.
        for (int k = 0; k < 2000; ++k) {
            DevHKey key = 0;
            std::u16string path = W("Software\\Bench\\Group" + std::to_string(k / 100) + "\\Key" + std::to_string(k));
            DevRegCreateKeyEx(DEV_HKEY_LOCAL_MACHINE, path.c_str(), &key, nullptr);
            for (int v = 0; v < 9; ++v) {
                uint32_t data = static_cast<uint32_t>(k * 9 + v);
                DevRegSetValueEx(key, W("Value" + std::to_string(v)).c_str(), DEV_REG_DWORD,
                                 reinterpret_cast<const uint8_t*>(&data), 4);
            }
            DevRegCloseKey(key);
        }
        std::string content(1000, 'x');
        for (int d = 0; d < 100; ++d) {
            fs::path dir = root / "fs" / "Bench" / ("Folder" + std::to_string(d));
            fs::create_directories(dir);
            // Written through the host's file system and not through the platform, so the platform
            // has not seen these files yet. Each temporary stream closes at the end of its
            // statement.
            for (int f = 0; f < 200; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".dat")) << content;
        }
        // The identifier returned by the creation is what opens the database; the name stays null.
        uint32_t oid = DevCreateDatabase(u"Bench Records", 1, 0, nullptr);
        DevHandle db = DevOpenDatabase(&oid, nullptr, 0, 0);
        for (int r = 0; r < 10000; ++r) WriteRecord(db, r);
        DevCloseHandle(db);
        oid = DevCreateDatabase(u"Bench Sorted", 1, 1, &kSortByTitle);
        db = DevOpenDatabase(&oid, nullptr, 0, 0);
        // 7919 shares no factor with 5000, so r * 7919 % 5000 hits each number from 0 to 4999
        // once, in scattered order: 0, 2919, 838 and so on. The titles therefore arrive unsorted
        // and without duplicates.
        for (int r = 0; r < 5000; ++r) sortedRecords.push_back(WriteRecord(db, (r * 7919) % 5000));
        DevCloseHandle(db);
    }
    // The property tag must equal the one WriteRecord gives the title: number 1 in the high 16
    // bits, the type in the low ones.
    static constexpr DevSortOrderSpec kSortByTitle{(1u << 16) | DEV_CEVT_LPWSTR, 0x2};
    // Identifiers in the order of writing, not of the titles; RecordInfoEach looks the records up
    // in this order.
    std::vector<uint32_t> sortedRecords;
    ~Device() {
        // Detach first, so the platform is done with the image before its files go. The error_code
        // form of remove_all keeps a failed deletion from throwing out of the destructor.
        DevDetach();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Writes one record of four properties (text, number, time, 64-byte blob), all but the blob
    // depending on r, and returns its identifier. Record identifier 0 in the call asks for a new
    // record instead of changing an existing one.
    static uint32_t WriteRecord(DevHandle db, int r) {
        DevPropVal v[4];
        // Clears the fields not set below and the bytes of the value union that a narrower member
        // leaves alone.
        std::memset(v, 0, sizeof v);
        std::u16string title = W("Record number " + std::to_string(r));
        v[0].propid = (1u << 16) | DEV_CEVT_LPWSTR;
        // Only a pointer is stored, so title, like blob below, has to live until the write call
        // returns.
        v[0].val.lpwstr = title.data();
        v[1].propid = (2u << 16) | DEV_CEVT_I4;
        v[1].val.lVal = r;
        v[2].propid = (3u << 16) | DEV_CEVT_FILETIME;
        v[2].val.filetime = 133000000000000000ULL + static_cast<uint64_t>(r);
        uint8_t blob[64] = {};
        v[3].propid = (4u << 16) | DEV_CEVT_BLOB;
        v[3].val.blob = {sizeof blob, blob};
        return DevWriteRecordProps(db, 0, 4, v);
    }
};

Device& TheDevice() {
    // A function-local static is built on the first call and destroyed at normal exit. After
    // std::abort no destructor runs, so the image folder then stays on disk.
    static Device d;
    return d;
}

// Counts the key itself, its values and, by recursion, all below it. Subkeys are opened by their
// full path from root while the parent stays open; a key that can't be opened counts as 0.
size_t WalkKey(DevHKey root, const std::u16string& path) {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(root, path.c_str(), 0, DEV_KEY_ALL_ACCESS, &key) != 0) return 0;
    uint32_t subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    // The longest name and data sizes let one buffer serve a whole loop; the extra characters
    // below leave room for terminators.
    DevRegQueryInfoKey(key, &subKeys, &maxSub, &values, &maxName, &maxData, nullptr);
    size_t items = 1;
    std::u16string name(maxSub + 1, u'\0');
    for (uint32_t i = 0; i < subKeys; ++i) {
        // In: the buffer's capacity; out: the name's length. It must be set again for each subkey,
        // or a short name would shrink the room for the next.
        uint32_t len = maxSub + 1;
        if (DevRegEnumKeyEx(key, i, name.data(), &len) != 0) break;
        // An empty path gets no leading backslash. The substr drops what the buffer holds after
        // the name.
        items += WalkKey(root, path.empty() ? name.substr(0, len) : path + u"\\" + name.substr(0, len));
    }
    std::u16string valueName(maxName + 1, u'\0');
    std::string data(maxData + 2, '\0');
    for (uint32_t i = 0; i < values; ++i) {
        // Both lengths are in-out as well, hence reset for each value.
        uint32_t len = maxName + 1, type = 0, size = maxData + 2;
        if (DevRegEnumValue(key, i, valueName.data(), &len, &type, reinterpret_cast<uint8_t*>(data.data()), &size) == 0)
            ++items;
    }
    DevRegCloseKey(key);
    return items;
}

void RegistryWalk(benchmark::State& state) {
    TheDevice();
    size_t items = 0;
    // Assigned, not added, so the counter shows one walk: the 20 000 items plus the Bench key and
    // its 20 groups, 20 021.
    for (auto _ : state) items = WalkKey(DEV_HKEY_LOCAL_MACHINE, u"Software\\Bench");
    state.counters["items"] = static_cast<double>(items);
}

// Depth-first count of files; folders are not counted, though their object information is fetched
// too. There is no test for "." or "..", so the recursion relies on the finder not listing them.
size_t WalkFiles(const std::u16string& dir) {
    DevFindData fd;
    DevHandle f = DevFindFirstFile((dir + u"\\*.*").c_str(), &fd);
    if (f == DEV_INVALID_HANDLE) return 0;
    size_t files = 0;
    do {
        DevOidInfo info;
        if (!DevOidGetInfo(fd.oid, &info)) std::abort();
        if (fd.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) files += WalkFiles(dir + u"\\" + fd.name);
        else ++files;
    } while (DevFindNextFile(f, &fd));
    DevFindClose(f);
    return files;
}

void FileWalk(benchmark::State& state) {
    TheDevice();
    WalkFiles(u"\\Bench"); // the first sight of the dropped files gives them their identifiers
    size_t files = 0;
    for (auto _ : state) files = WalkFiles(u"\\Bench");
    state.counters["files"] = static_cast<double>(files);
}

void ReadRecords(benchmark::State& state) {
    TheDevice();
    DevHandle heap = DevHeapCreate(0, 5000000, 0);
    size_t records = 0;
    for (auto _ : state) {
        uint32_t oid = 0;
        // Opened by name, since the identifier is 0. With auto-increment each read moves on to the
        // next record, so the loop needs no seek.
        DevHandle db = DevOpenDatabase(&oid, u"Bench Records", 0, DEV_CEDB_AUTOINCREMENT);
        records = 0;
        for (;;) {
            uint8_t* buf = nullptr;
            uint32_t size = 0;
            uint16_t count = 0;
            // With a null buffer and reallocation allowed, the read allocates from the given heap,
            // so the buffer is freed on that same heap. The false return at the end of the
            // database is the loop's only exit.
            if (!DevReadRecordProps(db, DEV_CEDB_ALLOWREALLOC, &count, &buf, &size, heap)) break;
            DevHeapFree(heap, 0, buf);
            ++records;
        }
        DevCloseHandle(db);
    }
    DevHeapDestroy(heap);
    state.counters["records"] = static_cast<double>(records);
}

void WriteRecords(benchmark::State& state) {
    TheDevice();
    int round = 0;
    for (auto _ : state) {
        // A new database for each iteration, so its creation, opening and closing are timed
        // together with the 1 000 writes.
        std::u16string name = W("Written " + std::to_string(round++));
        uint32_t oid = DevCreateDatabase(name.c_str(), 2, 0, nullptr);
        DevHandle db = DevOpenDatabase(&oid, nullptr, 0, 0);
        for (int r = 0; r < 1000; ++r) Device::WriteRecord(db, r);
        DevCloseHandle(db);
    }
    state.counters["records"] = 1000;
}

// What a backup does per record: the record's information, its database's, then the database opened
// by name, the record sought by identifier and read.
void RecordInfoEach(benchmark::State& state) {
    Device& d = TheDevice();
    DevHandle heap = DevGetProcessHeap();
    for (auto _ : state) {
        for (uint32_t rec : d.sortedRecords) {
            DevOidInfo info, dbInfo;
            // The parent of a record is its database, whose name the second call supplies for the
            // opening below.
            if (!DevOidGetInfo(rec, &info) || !DevOidGetInfo(info.parentOid, &dbInfo)) std::abort();
            uint32_t oid = 0;
            DevHandle db = DevOpenDatabase(&oid, dbInfo.database.name, 0, 0);
            // A successful seek returns the identifier of the record found, so a result other than
            // rec means the lookup missed.
            if (DevSeekDatabase(db, DEV_CEDB_SEEK_CEOID, rec, nullptr) != rec) std::abort();
            uint8_t* buf = nullptr;
            uint32_t size = 0;
            uint16_t count = 0;
            if (!DevReadRecordProps(db, DEV_CEDB_ALLOWREALLOC, &count, &buf, &size, heap)) std::abort();
            DevHeapFree(heap, 0, buf);
            DevCloseHandle(db);
        }
    }
    state.counters["records"] = static_cast<double>(d.sortedRecords.size());
}

// A restore writing records into a sorted database through one handle.
void WriteRecordsSorted(benchmark::State& state) {
    TheDevice();
    int round = 0;
    for (auto _ : state) {
        std::u16string name = W("Sorted written " + std::to_string(round++));
        uint32_t oid = DevCreateDatabase(name.c_str(), 2, 1, &Device::kSortByTitle);
        DevHandle db = DevOpenDatabase(&oid, nullptr, 0, 0);
        // 7919 and 1000 share no factor either: the titles run 0, 919, 838, ... and each number
        // comes once, so records don't simply go to the end of the sort order.
        for (int r = 0; r < 1000; ++r) Device::WriteRecord(db, (r * 7919) % 1000);
        DevCloseHandle(db);
    }
    state.counters["records"] = 1000;
}

// What a backup does per file: open it for mapping, take its size, map it whole and let go.
size_t ReadEachFile(const std::u16string& dir) {
    DevFindData fd;
    DevHandle f = DevFindFirstFile((dir + u"\\*.*").c_str(), &fd);
    if (f == DEV_INVALID_HANDLE) return 0;
    size_t files = 0;
    do {
        std::u16string path = dir + u"\\" + fd.name;
        if (fd.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) {
            files += ReadEachFile(path);
            // In a do-while, continue jumps to the condition, so the next entry is still fetched.
            continue;
        }
        DevHandle file = DevCreateFileForMapping(path.c_str(), DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0);
        if (file == DEV_INVALID_HANDLE) std::abort();
        uint32_t size = DevGetFileSize(file, nullptr);
        // Zero sizes here, and a zero length in the view call, mean the whole file.
        DevHandle mapping = DevCreateFileMapping(file, DEV_PAGE_READONLY, 0, 0);
        const void* view = DevMapViewOfFile(mapping, DEV_FILE_MAP_READ, 0, 0, 0);
        // An empty file has to stop here: size - 1 below would wrap around.
        if (!size || !view) std::abort();
        // Reading the last byte makes the view really used; DoNotOptimize keeps the compiler from
        // dropping the read.
        benchmark::DoNotOptimize(static_cast<const char*>(view)[size - 1]);
        DevUnmapViewOfFile(view);
        DevCloseHandle(mapping);
        DevCloseHandle(file);
        ++files;
    } while (DevFindNextFile(f, &fd));
    DevFindClose(f);
    return files;
}

void ReadFiles(benchmark::State& state) {
    TheDevice();
    // Gives the files their identifiers before the timing starts, as in FileWalk.
    WalkFiles(u"\\Bench");
    size_t files = 0;
    for (auto _ : state) files = ReadEachFile(u"\\Bench");
    state.counters["files"] = static_cast<double>(files);
}

// What a restore does per missing file in a large folder: create it, write it, set its times.
void CreateFilesInLargeFolder(benchmark::State& state) {
    Device& d = TheDevice();
    // Static, so the names go on counting if the function is called again; the files of earlier
    // rounds are still in the folder, and a repeated name would time an overwrite instead of a
    // creation.
    static int round = 0;
    const fs::path big = d.root / "fs" / "Big";
    // Filled once and directly on the host, outside the timed loop.
    if (!fs::exists(big)) {
        fs::create_directories(big);
        for (int f = 0; f < 5000; ++f) std::ofstream(big / ("Present " + std::to_string(f) + ".txt")) << "x";
    }
    std::string content(1000, 'y');
    for (auto _ : state) {
        ++round;
        for (int f = 0; f < 500; ++f) {
            std::u16string path = W("\\Big\\New " + std::to_string(round) + "-" + std::to_string(f) + ".txt");
            DevHandle file = DevCreateFile(path.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, 0);
            uint32_t written = 0;
            uint64_t time = 133000000000000000ULL;
            if (file == DEV_INVALID_HANDLE || !DevWriteFile(file, content.data(), 1000, &written) ||
                !DevSetFileTime(file, &time, &time, &time))
                std::abort();
            DevCloseHandle(file);
        }
    }
    state.counters["files"] = 500;
}

BENCHMARK(RegistryWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(FileWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFiles)->Unit(benchmark::kMillisecond);
// The count is fixed because each iteration leaves 500 more files: four take the folder from 5 000
// to 7 000. A count chosen by the library would change the folder size being measured.
BENCHMARK(CreateFilesInLargeFolder)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(RecordInfoEach)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRecordsSorted)->Unit(benchmark::kMillisecond);

} // namespace
// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
