// Making devices with the device tool's generator, natively: the figures behind "a 20 000-file
// device in seconds". Each run makes a new image in the temporary folder and removes it afterwards.
#include <benchmark/benchmark.h>

#include <kv/platform.h>

#include "tools/kvdevice/devicetool.h"

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace {

std::filesystem::path NewImage(kvtool::TemplateOptions options) {
    const auto dir = std::filesystem::temp_directory_path() / ("kv-template-bench-" + std::to_string(std::random_device{}()));
    // The || order matters: filling needs the image, so FillDevice runs only once DevCreateImage
    // has succeeded, and error holds the text of whichever step failed.
    std::string error;
    if (!kv::DevCreateImage(dir.string(), &error) || !kvtool::FillDevice(options, &error))
        throw std::runtime_error(error);
    return dir;
}

// Every iteration makes a fresh device, because the image's creation belongs to the measured time
// along with the filling.
void Make(benchmark::State& state, uint32_t files, uint32_t registry, uint32_t records) {
    for (auto _ : state) {
        kvtool::TemplateOptions options;
        options.files = files;
        options.registryItems = registry;
        options.records = records;
        const auto dir = NewImage(options);
        // Cleaning up is not timed. The image is detached before its folder is deleted, and the
        // next iteration needs it gone before it creates another.
        state.PauseTiming();
        kv::DevDetach();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}

void BM_Files20000(benchmark::State& state) { Make(state, 20000, 0, 0); }
void BM_Registry20000(benchmark::State& state) { Make(state, 0, 20000, 0); }
void BM_Records5000(benchmark::State& state) { Make(state, 0, 0, 5000); }

// Only the dump is timed here: the device is made once before the loop and every iteration reads
// the same one.
void BM_DumpOf20000Files(benchmark::State& state) {
    kvtool::TemplateOptions options;
    options.files = 20000;
    const auto dir = NewImage(options);
    for (auto _ : state) {
        std::string text, error;
        if (!kvtool::DumpDevice(kvtool::DumpOptions{}, &text, &error)) throw std::runtime_error(error);
        benchmark::DoNotOptimize(text);
    }
    kv::DevDetach();
    std::filesystem::remove_all(dir);
}

// One iteration is one whole device. UseRealTime reports wall-clock time, so waiting for the disk
// counts too, which CPU time would leave out.
BENCHMARK(BM_Files20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Registry20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Records5000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DumpOf20000Files)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
