// FDI reads through callbacks; here they serve the cabinet from memory and collect each file's bytes
// in memory, so a damaged package is found before anything is written to the device.
#include "device/installer/cabinet.h"

#include <windows.h>

#include <fcntl.h>
#include <fdi.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kv {

namespace {

struct Stream {
    const std::string* source = nullptr; // reading: the cabinet
    std::string* target = nullptr;       // writing: one unpacked file
    size_t position = 0;
};

struct Context {
    const std::string* cabinet;
    std::map<std::string, std::string>* files;
    size_t total = 0;
};
Context* g_context = nullptr; // FDI's open callback has no user pointer; one reader at a time

constexpr size_t kMaxUnpackedBytes = 512u << 20;

FNALLOC(Alloc) { return std::malloc(cb); }
FNFREE(Free) { std::free(pv); }
FNOPEN(Open) {
    (void)pszFile, (void)oflag, (void)pmode;
    auto* s = new Stream;
    s->source = g_context->cabinet;
    return reinterpret_cast<INT_PTR>(s);
}
FNREAD(Read) {
    auto* s = reinterpret_cast<Stream*>(hf);
    if (!s->source) return static_cast<UINT>(-1);
    const size_t available = s->position < s->source->size() ? s->source->size() - s->position : 0;
    const size_t n = std::min<size_t>(cb, available);
    std::memcpy(pv, s->source->data() + s->position, n);
    s->position += n;
    return static_cast<UINT>(n);
}
FNWRITE(Write) {
    auto* s = reinterpret_cast<Stream*>(hf);
    if (!s->target || g_context->total + cb > kMaxUnpackedBytes) return static_cast<UINT>(-1);
    s->target->append(static_cast<const char*>(pv), cb);
    g_context->total += cb;
    return cb;
}
FNCLOSE(Close) {
    delete reinterpret_cast<Stream*>(hf);
    return 0;
}
FNSEEK(Seek) {
    auto* s = reinterpret_cast<Stream*>(hf);
    const long long size = s->source ? static_cast<long long>(s->source->size()) : 0;
    long long to = seektype == SEEK_SET ? dist : seektype == SEEK_CUR ? static_cast<long long>(s->position) + dist : size + dist;
    if (to < 0) return -1;
    s->position = static_cast<size_t>(to);
    return static_cast<LONG>(to);
}
FNFDINOTIFY(Notify) {
    switch (fdint) {
    case fdintCOPY_FILE: {
        std::string& target = (*g_context->files)[pfdin->psz1];
        target.clear();
        auto* s = new Stream;
        s->target = &target;
        return reinterpret_cast<INT_PTR>(s);
    }
    case fdintCLOSE_FILE_INFO: delete reinterpret_cast<Stream*>(pfdin->hf); return TRUE;
    case fdintNEXT_CABINET: return -1; // a package is one cabinet
    default: return 0;
    }
}

const char* FdiErrorText(int code) {
    switch (code) {
    case FDIERROR_NOT_A_CABINET: return "it is not a cabinet archive";
    case FDIERROR_UNKNOWN_CABINET_VERSION: return "its cabinet format is unknown";
    case FDIERROR_CORRUPT_CABINET: return "it is damaged (a block fails its checksum or is cut short)";
    case FDIERROR_ALLOC_FAIL: return "there is not enough memory to unpack it";
    case FDIERROR_BAD_COMPR_TYPE: return "it uses an unknown compression";
    case FDIERROR_MDI_FAIL: return "a block can't be unpacked (damaged data)";
    case FDIERROR_TARGET_FILE: return "it is too large to unpack";
    case FDIERROR_RESERVE_MISMATCH: return "its reserved areas don't match";
    case FDIERROR_WRONG_CABINET: return "it is not the cabinet it says it is";
    default: return "it can't be read";
    }
}

} // namespace

bool ReadCabinet(const std::string& cabinet, std::map<std::string, std::string>* files, std::string* error) {
    Context context{&cabinet, files};
    g_context = &context;
    ERF erf{};
    HFDI fdi = FDICreate(Alloc, Free, Open, Read, Write, Close, Seek, cpuUNKNOWN, &erf);
    bool ok = fdi != nullptr;
    if (ok) {
        char name[] = "package.cab", path[] = "";
        ok = FDICopy(fdi, name, path, 0, Notify, nullptr, nullptr) != FALSE;
        FDIDestroy(fdi);
    }
    g_context = nullptr;
    if (!ok) *error = FdiErrorText(erf.erfOper);
    return ok;
}

} // namespace kv
