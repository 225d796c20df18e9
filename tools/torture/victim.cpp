// kvtorture_victim IMAGE WORK: a campaign's victim in a program of its own (the Win32 build's, run
// under Wine, so that what is killed works on the kernel's file path as Kestovar.exe does). Says
// "attached" on its output once the device is attached, then does WORK (tools/torture/work.h) until
// it ends or is killed. WORK "restore-N" restores session N and says "state S damage D" (D 1 when
// the restore named damaged objects), for the damage campaigns' checkers.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/torture/work.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kvtorture_victim IMAGE WORK\n");
        return 2;
    }
    std::string error;
    if (!kvtorture::Attach(argv[1], &error)) {
        std::fprintf(stderr, "kvtorture_victim: can't attach %s: %s\n", argv[1], error.c_str());
        return 3;
    }
    std::printf("attached %s\n", kv::DevHostCalls());
    std::fflush(stdout);
    const std::string work = argv[2];
    if (work.rfind("restore-", 0) == 0) {
        const int state = kvtorture::OpenCurrent() ? kvtorture::Restore(static_cast<uint16_t>(std::atoi(work.c_str() + 8))) : -1;
        std::printf("state %d damage %d\n", state, kv::OperationDamage().empty() ? 0 : 1);
        return 0;
    }
    return kvtorture::VictimWork(work) ? 0 : 2;
}
