// The differences tree of a first backup: a device made by the device tool's generator (the Pocket PC
// template plus generated files, registry items and records) is backed up once, and the session's
// difference (everything it stored) is grouped into the tree, in both views. "with enumerator" reads
// every object's record from the storage file through EnumDifferences, as the restore page does;
// "model only" replays the same objects from memory, the grouping's own share.
#include <benchmark/benchmark.h>

#include <kv/platform.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "scan/difference.h"
#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"
#include "tools/kvdevice/devicetool.h"
#include "tree/difference_tree.h"

namespace {

using namespace kv;

struct Size {
    uint32_t files, registry, records;
};

// One backed-up device per size, kept for the whole run; DiffList holds the first session's difference.
class BackedUpDevice {
  public:
    // Throws when a step fails. The image has to exist before the setting and the folders are
    // written to it, and the storage has to be open before the backup runs.
    explicit BackedUpDevice(Size size) {
        dir_ = std::filesystem::temp_directory_path() /
               ("kv-tree-bench-" + std::to_string(std::random_device{}()));
        std::string error;
        kvtool::TemplateOptions options;
        options.files = size.files;
        options.registryItems = size.registry;
        options.records = size.records;
        if (!DevCreateImage(dir_.string(), &error) || !kvtool::FillDevice(options, &error))
            throw std::runtime_error(error);
        // Settings is global and outlives a device, so it is reset here to keep a second device
        // from inheriting what the first one left.
        Settings = ProgramSettings{};
        WriteSettingString(u"StoragePath", u"\\Storage Card\\Kestovar\\Storage\\");
        // Parent before child, since each call makes one level of the path.
        DevCreateDirectory(u"\\Storage Card\\Kestovar");
        DevCreateDirectory(u"\\Storage Card\\Kestovar\\Storage");
        int result = 0, state = 0;
        // The chain stops at the first failure, and its order is needed: the paths are read from
        // DerivedStorageNames only after DeriveStorageNames has succeeded, and the storage is
        // created before it is opened.
        if (!DeriveStorageNames() || !CreateStorage(DerivedStorageNames().journalPath, true) ||
            !OpenStorage(DerivedStorageNames().storageFilePath, &result) || !OpenJournal())
            throw std::runtime_error("no storage");
        // The backup's outcome comes back through state. Comparing 0 with session 1 then leaves
        // everything that session stored in DiffList.
        BackupSession(1, u"bench", false, &state);
        if (state != STATE_DONE || !FindDifferenceEx(0, 1)) throw std::runtime_error("no first session");
    }
    // The lists, the journal and the storage header are global state tied to this image, so they
    // are released before the detach, and the folder goes last. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    ~BackedUpDevice() {
        FreeScanLists();
        CloseJournal(&JournalList, false, false);
        DropCurrentStorageHeader();
        DevDetach();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

  private:
    std::filesystem::path dir_;
};

BackedUpDevice* device = nullptr;
Size deviceSize{};

// Keeps the current device when all three counts match. Otherwise the old one is destroyed before
// the new one is built, because both work on the same globals and a later destructor would tear
// down the new device's lists. The pointer is null in between, so if the constructor throws, main
// does not delete the old device twice.
void Use(Size size) {
    if (device && deviceSize.files == size.files && deviceSize.registry == size.registry &&
        deviceSize.records == size.records)
        return;
    delete device;
    device = nullptr;
    device = new BackedUpDevice(size);
    deviceSize = size;
}

// The same objects replayed from memory (names, flags, extra numbers and data as EnumDifferences gave them).
struct Recorded {
    // Two numbers are kept because the enumerator is asked twice, once without data and once with
    // it, and Replay answers each kind of call with its own number.
    uint32_t kind, flags, extra, dataExtra;
    std::u16string name;
    std::vector<uint8_t> data;
};
std::vector<Recorded> recorded;

// Stands in for EnumDifferences with the same signature. The cursor is a position counted from 1:
// the start value becomes 1, which returns recorded[0] and leaves 2. With three objects, a cursor
// of 4 ends the enumeration, as does zero or a negative value.
int Replay(uint32_t* kind, uint32_t* flags, char16_t* name, uint32_t nameChars, uint32_t* extra,
           uint8_t** data, intptr_t* cursor, uintptr_t*) {
    if (*cursor == kTreeCursorStart) *cursor = 1;
    if (*cursor <= 0 || static_cast<size_t>(*cursor) > recorded.size()) return TREE_ENUM_END;
    const Recorded& r = recorded[static_cast<size_t>(*cursor - 1)];
    ++*cursor;
    if (kind) *kind = r.kind;
    if (flags) *flags = r.flags;
    if (name && nameChars) {
        // One place is kept for the terminator, so a buffer of 260 characters takes at most 259
        // and a longer name is cut.
        const size_t n = std::min<size_t>(nameChars - 1, r.name.size());
        std::memcpy(name, r.name.data(), n * sizeof(char16_t));
        name[n] = 0;
    }
    if (extra) *extra = data ? r.dataExtra : r.extra;
    if (data) {
        // The cursor has already moved on, so a caller that skips this object gets the next one on
        // its following call.
        if (r.data.empty()) return TREE_ENUM_SKIP;
        *data = static_cast<uint8_t*>(DevHeapAlloc(EngineHeap(), 0, r.data.size()));
        std::memcpy(*data, r.data.data(), r.data.size());
    }
    return 0;
}

void Record() {
    recorded.clear();
    intptr_t cursor = kTreeCursorStart;
    uintptr_t storage = 0;
    for (;;) {
        Recorded r{};
        char16_t name[260];
        uint8_t* data = nullptr;
        // The position is saved before the call moves it, so that the same object can be read a
        // second time for its data.
        const intptr_t before = cursor;
        const int result =
            EnumDifferences(&r.kind, &r.flags, name, 260, &r.extra, nullptr, &cursor, &storage);
        if (result == ENUM_END) break;
        if (result != ENUM_ITEM) continue;
        r.name = name;
        intptr_t again = before;
        // The second read works on a copy of the cursor, which leaves the walk itself undisturbed.
        // When it yields no data, r.data stays empty and Replay reports a skip.
        if (EnumDifferences(nullptr, nullptr, nullptr, 0, &r.dataExtra, &data, &again, &storage) ==
                ENUM_ITEM &&
            data) {
            // The data arrives without a separate length, so the size of its heap block serves as
            // one. The block is ours to free once copied.
            r.data.assign(data, data + DevHeapSize(EngineHeap(), 0, data));
            DevHeapFree(EngineHeap(), 0, data);
        }
        recorded.push_back(std::move(r));
    }
}

TreeBuildParams Params(bool detailed, TreeEnumerator enumerator) {
    TreeBuildParams params;
    params.enumerator = enumerator;
    params.options = kRestoreTreeOptions;
    params.categoryMask = kRestoreTreeCategoryMask;
    params.markMask = kRestoreTreeMarkMask;
    params.detailed = detailed;
    return params;
}

// Use comes before Record, which reads the current device's difference. Recording happens ahead of
// the loop, so reading the storage file is not timed in the model-only runs.
void Run(benchmark::State& state, Size size, bool withEnumerator) {
    Use(size);
    if (!withEnumerator) Record();
    const bool detailed = state.range(0) != 0;
    const TreeBuildParams params = Params(detailed, withEnumerator ? EnumDifferences : Replay);
    size_t items = 0;
    for (auto _ : state) {
        DifferenceTree tree;
        if (!BuildTreeModel(params, &tree)) state.SkipWithError("the build gave up");
        items = tree.items.size();
        // Emptying the tree while the clock is stopped keeps its release out of the figures; the
        // destructor at the end of the iteration then has only an empty tree left.
        state.PauseTiming();
        tree = DifferenceTree{};
        state.ResumeTiming();
    }
    state.counters["objects"] = static_cast<double>(CountList(DiffList));
    state.counters["items"] = static_cast<double>(items);
}

// A difference of about 20 000 objects, and the large benchmark device (bench/compare.sh's defaults).
constexpr Size k20000{12000, 5000, 2000};
// These counts ask for 45 000 generated objects, against 19 000 in k20000.
constexpr Size kLarge{20000, 20000, 5000};

void TreeWithEnumerator20000(benchmark::State& state) {
    Run(state, k20000, true);
}
void TreeModelOnly20000(benchmark::State& state) {
    Run(state, k20000, false);
}
void TreeWithEnumeratorLarge(benchmark::State& state) {
    Run(state, kLarge, true);
}
void TreeModelOnlyLarge(benchmark::State& state) {
    Run(state, kLarge, false);
}

// The argument reaches Run as state.range(0): 0 builds the plain view, 1 the detailed one.
// Benchmarks of one size are registered next to each other, so Use builds each device once for
// four runs; mixing the sizes would rebuild it at every change.
BENCHMARK(TreeWithEnumerator20000)
    ->ArgName("detailed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(TreeModelOnly20000)
    ->ArgName("detailed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(TreeWithEnumeratorLarge)
    ->ArgName("detailed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(TreeModelOnlyLarge)
    ->ArgName("detailed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace

// Written out instead of BENCHMARK_MAIN so that the last device is deleted after the runs, while
// the globals its destructor uses still exist. If no benchmark ran, device is null and the delete
// does nothing.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    delete device;
    benchmark::Shutdown();
    return 0;
}
