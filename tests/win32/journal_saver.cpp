// Saves a large journal over and over until it is killed: the victim of the journal crash test. It
// says "start" before each save and "done" after it, so the test can kill it inside a save.
// Usage: journal_saver IMAGE_DIR ENTRIES. Generation g writes ENTRIES entries whose dataOffset is g.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <kv/platform.h>

#include "storage/journal.h"
#include "storage/storage_location.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string error;
    if (!kv::DevAttach(argv[1], &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 3;
    }
    if (!kv::DeriveStorageNames()) return 4;
    const uint32_t entries = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    for (uint32_t generation = 1;; ++generation) {
        kv::JournalList = kv::CreateList();
        for (uint32_t i = 0; i < entries; ++i) {
            kv::JournalEntry e{};
            e.dwOID = i;
            e.session = 1;
            e.kind = kv::OBJ_FILE;
            e.flags = kv::JF_ADD;
            e.propOffset = 232;
            e.dataOffset = generation;
            kv::AddEntry(kv::JournalList, e);
        }
        std::printf("start\n");
        std::fflush(stdout);
        kv::CloseJournal(&kv::JournalList, true, false);
        std::printf("done\n");
        std::fflush(stdout);
    }
}
