// Kestovar's automatic backup and restore run natively, on the POSIX backend: the same portable code
// as Kestovar.exe, without Wine and without windows, so the benchmark can set the cost of our own code
// apart from the cost of Wine. Messages the run would show go to stderr.
//
// usage: KESTOVAR_DEVICE=DIR kestovar_native "AutoBackup: External" | "AutoRestore: Last State"
//        [PROGRAM_DEVICE_PATH]   (where Kestovar is installed; \Storage Card\Kestovar\Kestovar.exe)
// Exit code: what Kestovar.exe returns for the same command line. With KESTOVAR_HOST_CALLS set, the
// platform's host calls of the run are counted (through the test shim) and printed to stderr at the end.
#include <kv/platform.h>

#include "engine/engine.h"
#include "formats/text.h"
#include "platform/shim/host_shim.h"
#include "scan/difference.h"
#include "shell/run_procedures.h"
#include "shell/startup.h"
#include "storage/storage_location.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class ConsoleUi : public kv::OperationUi {
public:
    int ShowMessage(const std::u16string& text, uint32_t) override {
        std::fprintf(stderr, "kestovar_native: %s\n", kvtool::Utf16ToUtf8(text).c_str());
        return kv::MSG_ANSWER_OK;
    }
    void SetWaitCursor(bool) override {}
};

class ConsoleScanMessages : public kv::ScanMessageBox {
public:
    void ShowMessage(const char16_t* text, const char16_t*) override {
        std::fprintf(stderr, "kestovar_native: %s\n", kvtool::Utf16ToUtf8(text).c_str());
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: KESTOVAR_DEVICE=DIR kestovar_native \"AutoBackup: External\" | "
                             "\"AutoRestore: Last State\" [PROGRAM_DEVICE_PATH]\n");
        return 2;
    }
    const bool countCalls = std::getenv("KESTOVAR_HOST_CALLS") != nullptr;
    if (countCalls) kv::hostshim::Install();
    std::string error;
    if (!kv::DevAttachFromEnvironment(std::string(), &error)) {
        std::fprintf(stderr, "kestovar_native: no device: %s\n", error.c_str());
        return 1;
    }
    const std::string program = argc > 2 ? argv[2] : "\\Storage Card\\Kestovar\\Kestovar.exe";
    kv::SetProgramFileName(std::u16string(program.begin(), program.end()));
    kv::DevHandle heap = kv::DevHeapCreate(0, 5000000, 0);
    kv::SetEngineHeap(heap);
    ConsoleUi ui;
    kv::SetOperationUi(&ui);
    ConsoleScanMessages scanMessages;
    kv::SetScanMessageBox(&scanMessages);

    const std::string command = argv[1];
    const std::u16string commandText(command.begin(), command.end());
    int exitCode = 1;
    if (kv::IsAutoBackupCommand(commandText)) exitCode = kv::RunAutomaticBackup(commandText);
    else if (commandText == kv::kAutoRestoreLastState) exitCode = kv::RunAutomaticRestore();
    else std::fprintf(stderr, "kestovar_native: not an automatic run: %s\n", command.c_str());
    if (exitCode == kv::kStartInteractive) exitCode = 1;
    kv::DevHeapDestroy(heap);
    kv::DevDetach();
    if (countCalls) {
        static const char* const kinds[] = {"open", "close", "read", "write", "flush", "rename", "remove", "look", "list", "other"};
        const kv::hostshim::Counts calls = kv::hostshim::Calls();
        std::fprintf(stderr, "kestovar_native: host calls:");
        for (size_t i = 0; i < kv::hostshim::kCallKinds; ++i)
            std::fprintf(stderr, " %s %llu", kinds[i], static_cast<unsigned long long>(calls.of[i]));
        std::fprintf(stderr, ", in all %llu\n", static_cast<unsigned long long>(calls.Total()));
    }
    return exitCode;
}
