// The shim: every call counted, then handed to the backend it stands in front of, but for the one the
// armed fault strikes.
#include "platform/shim/host_shim.h"

#include "host.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace kv::hostshim {

namespace {

using host::File;
using host::kNoFile;

constexpr uint32_t kEndedError = 31; // what a host call of an ended program gets

// All of the shim's state. The mutex guards inner, table, arm, seen and the three containers
// wherever a file-changing call uses them. It is not recursive, so the helpers below run with it
// already held and go straight to the inner backend. That also keeps their own reads and writes
// out of the counts.
struct Shim {
    std::mutex mutex;
    const host::Backend* inner = nullptr;
    host::Backend table{};
    std::atomic<uint64_t> counts[kCallKinds] = {};
    bool armed = false;
    std::atomic<bool> fired{false}, ended{false}; // read without the lock by the calls that don't change files
    Arm arm;
    uint64_t seen = 0;
    // Open handles and the host path each was opened under. Faults and undo are keyed by path, so
    // an undo entry outlives the handle that caused it.
    std::map<File, std::string> paths;
    // A power cut's undo: the content each file had at its last flush, by host path.
    std::map<std::string, std::string> flushed;
    std::set<std::string> owed; // given to flushLater, on disk at the next sync
};
Shim& S() {
    static Shim shim;
    return shim;
}

// Relaxed order is enough because the counters are only totals and publish no other data. Callers
// count before testing for the end, so calls made by an ended program are counted too.
void Count(Call c) { S().counts[static_cast<size_t>(c)].fetch_add(1, std::memory_order_relaxed); }

// A plain substring test: "store" matches "/img/store/a.log", and an empty part matches every
// path.
bool Holds(const std::string& path, const std::string& part) { return part.empty() || path.find(part) != std::string::npos; }
std::string PathOf(File f) {
    auto it = S().paths.find(f);
    return it == S().paths.end() ? std::string() : it->second;
}
// Only files under the armed path of a power cut need an undo copy. A handle with no known path
// gives an empty string, which is never tracked, even when dropUnder is empty.
bool Tracked(const std::string& path) {
    return S().armed && S().arm.fault == Fault::PowerCut && !path.empty() && Holds(path, S().arm.dropUnder);
}

// Returns the bytes actually read, so a handle that has a size but can't be read gives a result
// shorter than that size. KeepFlushed relies on this difference.
std::string ReadWhole(File f) {
    std::string content;
    uint64_t size = 0;
    if (f == kNoFile || !S().inner->size(f, &size)) return content;
    content.resize(static_cast<size_t>(size));
    size_t got = 0;
    S().inner->readAt(f, 0, content.data(), content.size(), &got);
    content.resize(got);
    return content;
}
std::string ReadWhole(const std::string& path) {
    uint32_t err = 0;
    File f = S().inner->openShared(path, false, &err);
    std::string content = ReadWhole(f);
    if (f != kNoFile) S().inner->close(f);
    return content;
}
// Before the first change since its last flush, what a tracked file holds is kept.
void KeepFlushed(const std::string& path, File f) {
    // The first copy wins. A second write before a flush must not replace it, since the file by
    // then holds data that never reached the disk.
    if (!Tracked(path) || S().flushed.count(path)) return;
    uint64_t size = 0;
    std::string content = f != kNoFile ? ReadWhole(f) : ReadWhole(path);
    // A length that differs from the size means this handle couldn't deliver the content, as one
    // opened for writing alone can't. The file is then read again through a handle of its own.
    if (f != kNoFile && S().inner->size(f, &size) && content.size() != size) content = ReadWhole(path);
    S().flushed[path] = std::move(content);
}

// The program ends here; on a power cut the files lose what never reached the disk.
void End() {
    Shim& s = S();
    s.ended = true;
    if (s.arm.fault != Fault::PowerCut) return;
    // An entry exists only for a file changed since its last flush. If "AB" was flushed and the
    // file then grew to "ABCD", the entry holds "AB" and the file goes back to two bytes. Opening
    // without create means a file deleted meanwhile is skipped and not brought back.
    for (const auto& [path, content] : s.flushed) {
        uint32_t err = 0;
        File f = s.inner->openShared(path, false, &err);
        if (f == kNoFile) continue;
        // Emptied first, so no tail of a longer unflushed version stays behind the restored
        // content.
        s.inner->truncate(f, 0);
        if (!content.empty()) s.inner->writeAt(f, 0, content.data(), content.size());
        s.inner->flush(f);
        s.inner->close(f);
    }
    s.flushed.clear();
    s.owed.clear();
}

// Whether the armed fault strikes this call (of kind `c`, on files of the armed path or not).
bool Strikes(Call c, bool onArmedPath) {
    Shim& s = S();
    if (!s.armed || s.arm.on != c || !onArmedPath) return false;
    // After the strike, only a lasting Fail goes on striking matching calls. The other faults
    // strike once.
    if (s.fired) return s.arm.lasting && s.arm.fault == Fault::Fail;
    // Only calls of the armed kind on the armed path get this far and are counted. With nth 3, the
    // first two matches pass with seen at 1 and 2, and the third strikes.
    if (++s.seen != s.arm.nth) return false;
    s.fired = true;
    return true;
}

File Open(const std::string& path, bool read, bool write, uint32_t share, host::Disposition disp, uint32_t* error,
          bool* existed) {
    Count(Call::Open);
    std::lock_guard lock(S().mutex);
    if (S().ended) {
        *error = kEndedError;
        return kNoFile;
    }
    const bool truncates = disp == host::Disposition::CreateAlways || disp == host::Disposition::TruncateExisting;
    // These dispositions empty the file inside the open itself, so its content has to be copied
    // before the inner call.
    if (truncates) KeepFlushed(path, kNoFile);
    bool was = false;
    File f = S().inner->open(path, read, write, share, disp, error, &was);
    if (existed) *existed = was;
    if (f == kNoFile) return f;
    S().paths[f] = path;
    // A file this open created has nothing on disk yet, so its undo is empty content: a power cut
    // leaves the file there with no bytes.
    if (!was && Tracked(path) && !S().flushed.count(path)) S().flushed[path] = std::string();
    return f;
}
File OpenShared(const std::string& path, bool create, uint32_t* error) {
    Count(Call::Open);
    std::lock_guard lock(S().mutex);
    if (S().ended) {
        *error = kEndedError;
        return kNoFile;
    }
    File f = S().inner->openShared(path, create, error);
    if (f != kNoFile) S().paths[f] = path;
    return f;
}
// Works after the program's end too, so handles can still be given back. Closing and forgetting
// the path happen under one lock, so a handle value the host reuses can't lose its new path.
void Close(File f) {
    Count(Call::Close);
    std::lock_guard lock(S().mutex);
    S().inner->close(f);
    S().paths.erase(f);
}
bool ReadAt(File f, uint64_t offset, void* buffer, size_t bytes, size_t* done) {
    Count(Call::Read);
    if (S().ended) {
        *done = 0;
        return false;
    }
    return S().inner->readAt(f, offset, buffer, bytes, done);
}
bool WriteAt(File f, uint64_t offset, const void* buffer, size_t bytes) {
    Count(Call::Write);
    std::lock_guard lock(S().mutex);
    if (S().ended) return false;
    const std::string path = PathOf(f);
    // Copied before the fault is decided, because a struck write may still put some bytes into the
    // file.
    KeepFlushed(path, f);
    if (!Strikes(Call::Write, Holds(path, S().arm.pathPart))) return S().inner->writeAt(f, offset, buffer, bytes);
    // A torn write: with 4096 bytes asked for and keep at 512, the first 512 land and the call
    // still fails. When the fault is a power cut, End then takes those bytes back from a tracked
    // file.
    if (S().arm.keep) S().inner->writeAt(f, offset, buffer, std::min(bytes, S().arm.keep));
    if (S().arm.fault != Fault::Fail) End();
    return false;
}
bool Size(File f, uint64_t* size) {
    Count(Call::Look);
    return !S().ended && S().inner->size(f, size);
}
bool Truncate(File f, uint64_t size) {
    Count(Call::Other);
    std::lock_guard lock(S().mutex);
    if (S().ended) return false;
    KeepFlushed(PathOf(f), f);
    return S().inner->truncate(f, size);
}
bool Flush(File f) {
    Count(Call::Flush);
    std::lock_guard lock(S().mutex);
    if (S().ended) return false;
    const std::string path = PathOf(f);
    // The strike comes before the inner flush, so the undo copy is still there for End to restore.
    if (Strikes(Call::Flush, Holds(path, S().arm.pathPart))) {
        if (S().arm.fault != Fault::Fail) End();
        return false;
    }
    if (!S().inner->flush(f)) return false;
    // What the file holds now is on disk, so the copy is dropped and the next change takes a new
    // one.
    S().flushed.erase(path);
    return true;
}
// Nothing counts as being on disk yet: the undo copy stays until SyncOwed succeeds. The armed
// fault isn't tested here but at that sync.
bool FlushLater(File f) {
    Count(Call::Flush);
    std::lock_guard lock(S().mutex);
    if (S().ended || !S().inner->flushLater(f)) return false;
    S().owed.insert(PathOf(f));
    return true;
}
bool SyncOwed() {
    Count(Call::Flush);
    std::lock_guard lock(S().mutex);
    if (S().ended) return false;
    // A sync strikes as a flush of the files it is owed; owed none, it flushes nothing.
    const bool any = std::any_of(S().owed.begin(), S().owed.end(), [](const std::string& p) { return Holds(p, S().arm.pathPart); });
    // One sync counts as one matching call however many files it is owed: three owed files move
    // seen on by 1.
    if (Strikes(Call::Flush, any)) {
        if (S().arm.fault != Fault::Fail) End();
        return false;
    }
    if (!S().inner->syncOwed()) return false;
    for (const std::string& p : S().owed) S().flushed.erase(p);
    S().owed.clear();
    return true;
}
bool SetTimes(File f, const uint64_t* lastAccess, const uint64_t* lastWrite) {
    Count(Call::Other);
    return !S().ended && S().inner->setTimes(f, lastAccess, lastWrite);
}
bool FileStat(File f, host::Stat* st) {
    Count(Call::Look);
    return !S().ended && S().inner->fileStat(f, st);
}
bool StatPath(const std::string& path, host::Stat* st) {
    Count(Call::Look);
    return !S().ended && S().inner->statPath(path, st);
}
bool ListDir(const std::string& path, std::vector<host::DirEntry>* entries, uint32_t* error) {
    Count(Call::List);
    if (S().ended) {
        *error = kEndedError;
        return false;
    }
    return S().inner->listDir(path, entries, error);
}
bool LookUp(const std::string& path, host::DirEntry* entry) {
    Count(Call::Look);
    return !S().ended && S().inner->lookUp(path, entry);
}
bool FolderStamp(const std::string& path, host::Stamp* stamp) {
    Count(Call::Look);
    return !S().ended && S().inner->folderStamp(path, stamp);
}
bool ListNames(const std::string& path, std::vector<std::string>* names, uint32_t* error) {
    Count(Call::List);
    if (S().ended) {
        *error = kEndedError;
        return false;
    }
    return S().inner->listNames(path, names, error);
}
bool MakeDir(const std::string& path, uint32_t* error) {
    Count(Call::Other);
    if (S().ended) {
        *error = kEndedError;
        return false;
    }
    return S().inner->makeDir(path, error);
}
bool RemoveDir(const std::string& path, uint32_t* error) {
    Count(Call::Remove);
    if (S().ended) {
        *error = kEndedError;
        return false;
    }
    return S().inner->removeDir(path, error);
}
bool RemoveFile(const std::string& path, uint32_t* error) {
    Count(Call::Remove);
    std::lock_guard lock(S().mutex);
    if (S().ended) {
        *error = kEndedError;
        return false;
    }
    if (!S().inner->removeFile(path, error)) return false;
    // A removal is final at once. Without its entry, a file made later under the same name can't
    // be given the old content.
    S().flushed.erase(path);
    return true;
}
// A rename reaches the disk at once (the folder's change is the host's own to keep); the file keeps
// whatever of its data was still owed.
bool Rename(const std::string& from, const std::string& to, bool replace, uint32_t* error) {
    Count(Call::Rename);
    std::lock_guard lock(S().mutex);
    if (S().ended) {
        *error = kEndedError;
        return false;
    }
    if (!S().inner->rename(from, to, replace, error)) return false;
    Shim& s = S();
    // The undo copy moves with the data. If "a.tmp" was created and written but not flushed, its
    // copy is empty, so after a rename over "a.dat" a power cut leaves "a.dat" empty.
    auto it = s.flushed.find(from);
    if (it != s.flushed.end()) {
        s.flushed[to] = std::move(it->second);
        s.flushed.erase(from);
    } else {
        // The source had no unflushed changes, so any copy under the target's name belongs to the
        // file just replaced and must not be restored over the new one.
        s.flushed.erase(to);
    }
    if (s.owed.erase(from)) s.owed.insert(to);
    // Handles opened under the old name stay usable, so their later writes and flushes must be
    // matched by the new path.
    for (auto& [f, path] : s.paths)
        if (path == from) path = to;
    return true;
}
bool FreeSpace(const std::string& path, uint64_t* freeBytes, uint64_t* totalBytes) {
    Count(Call::Look);
    return !S().ended && S().inner->freeSpace(path, freeBytes, totalBytes);
}
const void* Map(File f, uint64_t offset, size_t bytes) {
    Count(Call::Other);
    return S().ended ? nullptr : S().inner->map(f, offset, bytes);
}
// Releasing a view is neither counted nor refused after the end, and the same goes for UnmapShared
// and Unlock.
void Unmap(const void* view, size_t bytes) { S().inner->unmap(view, bytes); }
void* MapShared(File f, size_t bytes) {
    Count(Call::Other);
    return S().ended ? nullptr : S().inner->mapShared(f, bytes);
}
void UnmapShared(void* view, size_t bytes) { S().inner->unmapShared(view, bytes); }
bool Lock(File f) {
    Count(Call::Other);
    return !S().ended && S().inner->lock(f);
}
void Unlock(File f) { S().inner->unlock(f); }
bool AppendToFile(const std::string& path, const std::string& text) {
    Count(Call::Write);
    return !S().ended && S().inner->appendToFile(path, text);
}

} // namespace

uint64_t Counts::Total() const {
    uint64_t total = 0;
    for (uint64_t n : of) total += n;
    return total;
}

// Does nothing when already installed, counters included. The table is filled by position, so its
// entries must keep the order of host::Backend's members. The last four come straight from the
// inner backend and are not counted. The backend is switched last, once inner is set and the
// counters are zero, because every wrapper dereferences inner.
void Install() {
    Shim& s = S();
    {
        std::lock_guard lock(s.mutex);
        if (s.inner) return;
        s.inner = &host::CurrentBackend();
        const host::Backend& in = *s.inner;
        s.table = host::Backend{"shim",      Open,         OpenShared,  Close,     ReadAt,        WriteAt,
                                Size,        Truncate,     Flush,       FlushLater, SyncOwed,     SetTimes,
                                FileStat,    StatPath,     ListDir,     LookUp,    FolderStamp,   ListNames,
                                MakeDir,     RemoveDir,    RemoveFile,  Rename,    FreeSpace,     Map,
                                Unmap,       MapShared,    UnmapShared, Lock,      Unlock,        AppendToFile,
                                in.separator, in.normalizeEnvPath, in.absolutePath, in.executablePath};
    }
    ResetCalls();
    host::UseBackend(&s.table);
}

// The host is switched back first, so new calls go past the shim before inner is cleared. Disarm
// takes the mutex itself and has to run before the lock here. The counters are kept and can still
// be read with Calls.
void Remove() {
    Shim& s = S();
    if (!s.inner) return;
    host::UseBackend(s.inner == &host::StartBackend() ? nullptr : s.inner);
    Disarm();
    std::lock_guard lock(s.mutex);
    s.inner = nullptr;
    s.paths.clear();
}

Counts Calls() {
    Counts c;
    for (size_t i = 0; i < kCallKinds; ++i) c.of[i] = S().counts[i].load(std::memory_order_relaxed);
    return c;
}
void ResetCalls() {
    for (auto& n : S().counts) n.store(0, std::memory_order_relaxed);
}

// Starts a fresh run: an ended program's calls work again and matching starts from zero. The known
// paths stay, so files already open can be struck. The undo copies go, so what a file holds at its
// next change becomes its content on disk.
void Set(const Arm& arm) {
    std::lock_guard lock(S().mutex);
    Shim& s = S();
    s.arm = arm;
    s.armed = true;
    s.fired = false;
    s.ended = false;
    s.seen = 0;
    s.flushed.clear();
    s.owed.clear();
}
void Disarm() {
    std::lock_guard lock(S().mutex);
    Shim& s = S();
    s.armed = false;
    s.fired = false;
    s.ended = false;
    s.seen = 0;
    s.flushed.clear();
    s.owed.clear();
}
// Stays true after the strike until the next Set or Disarm.
bool Fired() { return S().fired; }
bool Ended() { return S().ended; }
uint64_t Seen() { return S().seen; }

} // namespace kv::hostshim
