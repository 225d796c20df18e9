// The tree window under Wine: the differences tree of a first backup shown in dialog 114, timed.
// A device is generated (Pocket PC template plus FILES files, REGISTRY registry items and RECORDS
// records), backed up once, and the session's difference is built into the tree in both views:
// "window" is BuildDifferenceTree as the restore page calls it (EnumDifferences reading the storage,
// the grouping, the tree view filled, expanded and drawn); "grouping" is the model alone.
//
// usage (Win32 build, a display): cmake/wine-run build/win32/bench/tree_window_bench.exe [FILES REGISTRY
// RECORDS]
#include <windows.h>

#include <commctrl.h>

#include <kv/platform.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/engine.h"
#include "scan/difference.h"
#include "storage/journal.h"
#include "storage/settings.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"
#include "tools/kvdevice/devicetool.h"
#include "tree/tree_window.h"

namespace {

using namespace kv;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

bool MakeDevice(const std::filesystem::path& dir, uint32_t files, uint32_t registry, uint32_t records) {
    std::string error;
    kvtool::TemplateOptions options;
    options.files = files;
    options.registryItems = registry;
    options.records = records;
    if (!DevCreateImage(dir.string(), &error) || !kvtool::FillDevice(options, &error)) {
        std::fprintf(stderr, "device: %s\n", error.c_str());
        return false;
    }
    WriteSettingString(u"StoragePath", u"\\Storage Card\\Kestovar\\Storage\\");
    DevCreateDirectory(u"\\Storage Card\\Kestovar");
    DevCreateDirectory(u"\\Storage Card\\Kestovar\\Storage");
    int result = 0, state = 0;
    if (!DeriveStorageNames() || !CreateStorage(DerivedStorageNames().journalPath, true) ||
        !OpenStorage(DerivedStorageNames().storageFilePath, &result) || !OpenJournal())
        return false;
    BackupSession(1, u"bench", false, &state);
    return state == STATE_DONE && FindDifferenceEx(0, 1);
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t files = argc > 3 ? std::atoi(argv[1]) : 12000;
    const uint32_t registry = argc > 3 ? std::atoi(argv[2]) : 5000;
    const uint32_t records = argc > 3 ? std::atoi(argv[3]) : 2000;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kv-tree-window-bench-" + std::to_string(GetCurrentProcessId()));
    const auto made = Clock::now();
    if (!MakeDevice(dir, files, registry, records)) return 1;
    std::printf("device and first backup: %.0f ms; difference: %zu objects\n", Ms(made), CountList(DiffList));

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!TreeInit(instance)) return 1;
    HWND parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, 240, 320, nullptr, nullptr,
                                  instance, nullptr);
    const RECT place{0, 0, 240, 320};
    HWND window = CreateTreeWindow(parent, &place);
    if (!window) return 1;
    for (bool detailed : {false, true}) {
        for (int run = 0; run < 3; ++run) {
            auto start = Clock::now();
            if (!BuildDifferenceTree(window, EnumDifferences, kRestoreTreeOptions, kRestoreTreeCategoryMask,
                                     kRestoreTreeMarkMask, detailed, L"Различия", nullptr))
                return 1;
            UpdateWindow(TreeControlOf(window));
            Pump();
            const double windowMs = Ms(start);
            start = Clock::now();
            DifferenceTree model;
            TreeBuildParams params;
            params.enumerator = EnumDifferences;
            params.options = kRestoreTreeOptions;
            params.categoryMask = kRestoreTreeCategoryMask;
            params.markMask = kRestoreTreeMarkMask;
            params.detailed = detailed;
            BuildTreeModel(params, &model);
            const double grouping = Ms(start);
            const size_t shown = SendMessageW(TreeControlOf(window), TVM_GETCOUNT, 0, 0);
            std::printf("%s view: window %.0f ms (grouping %.0f ms); %zu items, %zu in the tree view\n",
                        detailed ? "detailed" : "simple", windowMs, grouping, model.items.size(), shown);
        }
    }
    DestroyWindow(parent);
    TreeDone();
    FreeScanLists();
    CloseJournal(&JournalList, false, false);
    DropCurrentStorageHeader();
    DevDetach();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
