// Filling an object list the way the journal loader and the scans do: one AddEntry per entry, each a
// lookup under its key. With the index the cost per entry stays flat as the list grows.
#include "model/object_list.h"

#include <benchmark/benchmark.h>

namespace {

void AddEntries(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        kv::ObjectList* list = kv::CreateList();
        for (uint32_t i = 0; i < count; ++i) {
            kv::JournalEntry e{};
            e.dwOID = i;
            e.session = static_cast<uint16_t>(1 + i % 9);
            e.kind = kv::OBJ_FILE;
            kv::AddEntry(list, e);
        }
        benchmark::DoNotOptimize(kv::CountList(list));
        kv::DestroyList(&list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

BENCHMARK(AddEntries)->Arg(1000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
