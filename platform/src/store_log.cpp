// The store's log and the shared store over it: the log's header, replaying a tail, and the commit
// header that is also the lock.
#include "store_internal.h"

#include <atomic>
#include <cstring>

namespace kv::store {

using util::Put32;
using util::Put64;

namespace {

const char kLogMagic[8] = {'K', 'V', 'S', 'T', 'O', 'R', 'E', '2'};
const char kOldLogMagic[8] = {'K', 'V', 'S', 'T', 'O', 'R', 'E', '1'};

} // namespace

std::string LogHeader(uint64_t generation, uint64_t firstDirectory) {
    std::string h(kLogMagic, 8);
    Put64(h, generation);
    Put64(h, firstDirectory);
    Put32(h, util::Crc32(h.data(), h.size()));
    Put32(h, 0);
    return h;
}

bool WriteLogHeader(LogFile* file, uint64_t generation, uint64_t firstDirectory) {
    std::string h = LogHeader(generation, firstDirectory);
    return file->Write(0, h.data(), h.size());
}

bool CheckLogHeader(const uint8_t* h, uint64_t* generation, uint64_t* firstDirectory) {
    if (std::memcmp(h, kLogMagic, 8) != 0 || (kCheckSums && util::Get32(h + 24) != util::Crc32(h, 24))) return false;
    *generation = util::Get64(h + 8);
    *firstDirectory = util::Get64(h + 16);
    return *firstDirectory >= kLogHeaderBytes;
}

bool LoadLog(LogFile* file, uint64_t size, const std::string& fileName, State* state) {
    state->Clear();
    uint8_t h[kLogHeaderBytes];
    uint64_t gen = 0, first = 0, dirEnd = 0;
    if (size < kLogHeaderBytes || !file->Read(0, h, sizeof h) || !CheckLogHeader(h, &gen, &first)) {
        state->SetDamage("store file " + fileName + " is damaged: it has no valid header");
        return false;
    }
    if (!state->LoadBase(file, fileName, first, &dirEnd)) return false;
    if (dirEnd > size) {
        state->SetDamage("store file " + fileName + " is damaged: it is cut short");
        return false;
    }
    std::string rest(static_cast<size_t>(size - dirEnd), '\0');
    size_t consumed = 0;
    return file->Read(dirEnd, rest.data(), rest.size()) &&
           state->Replay(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), &consumed);
}

bool MemoryLog::Read(uint64_t offset, void* buffer, size_t n) {
    if (offset > bytes.size() || bytes.size() - offset < n) return false;
    std::memcpy(buffer, bytes.data() + offset, n);
    return true;
}
// As a file: a write beyond the end leaves zeros before it.
bool MemoryLog::Write(uint64_t offset, const void* buffer, size_t n) {
    if (offset > (uint64_t{1} << 32)) return false;
    if (bytes.size() < offset + n) bytes.resize(offset + n);
    std::memcpy(bytes.data() + offset, buffer, n);
    return true;
}

bool State::Replay(const uint8_t* data, size_t size, size_t* consumed) {
    size_t pos = 0;
    *consumed = 0;
    while (pos < size) {
        if (size - pos < 8) {
            Fail("a record is cut short at offset " + std::to_string(pos));
            return false;
        }
        uint32_t len = util::Get32(data + pos);
        uint32_t crc = util::Get32(data + pos + 4);
        if (len == 0 || len > size - pos - 8) {
            Fail("a record's length is wrong at offset " + std::to_string(pos));
            return false;
        }
        if (kCheckSums && util::Crc32(data + pos + 8, len) != crc) {
            Fail("a record's checksum is wrong at offset " + std::to_string(pos));
            return false;
        }
        uint8_t kind = data[pos + 8];
        bool base = kind == REC_BLOCK || kind == REC_INDEX || kind == REC_DIRECTORY;
        if (!base && !Apply(data + pos + 8, len)) {
            Fail("a record can't be read at offset " + std::to_string(pos));
            return false;
        }
        if (!damage_.empty()) return false; // the base under it is damaged
        pos += 8 + len;
        *consumed = pos;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The shared store.

namespace {

class HostLog : public LogFile {
public:
    explicit HostLog(host::File f) : f_(f) {}
    ~HostLog() override { host::Close(f_); }
    bool Read(uint64_t offset, void* buffer, size_t bytes) override {
        size_t got = 0;
        return host::ReadAt(f_, offset, buffer, bytes, &got) && got == bytes;
    }
    bool Write(uint64_t offset, const void* buffer, size_t bytes) override {
        return host::WriteAt(f_, offset, buffer, bytes);
    }
    bool Flush() { return host::Flush(f_); }
    host::File f_;
};

uint64_t LoadAtomic(const uint8_t* p) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(p)))
        .load(std::memory_order_acquire);
}
void StoreAtomic(uint8_t* p, uint64_t v) {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).store(v, std::memory_order_release);
}
const char kCommitMagic[8] = {'K', 'V', 'C', 'O', 'M', 'M', 'T', '2'};
const char kOldCommitMagic[8] = {'K', 'V', 'C', 'O', 'M', 'M', 'I', 'T'};
// Commit header: the selector at 64, the two slots at 72 and 96 (generation, committed, directory).
constexpr size_t kSelectorAt = 64, kSlotAt = 72, kSlotBytes = 24;

} // namespace

Store::~Store() { Close(); }

std::string Store::LogPath(uint64_t gen) const { return dir_ + host::Separator() + "log." + std::to_string(gen); }

bool Store::LockStore() {
    if (!host::Lock(commitFile_)) return false;
    locked_ = true;
    return true;
}
void Store::UnlockStore() {
    if (!locked_) return;
    host::Unlock(commitFile_);
    locked_ = false;
}

void Store::Close() {
    writing_ = false;
    batchDepth_ = 0;
    if (uncommitted_) LetGo(); // what a batch wrote was reported done: it stays
    host::SyncOwed();
    UnlockStore();
    if (header_) host::UnmapShared(header_, kCommitHeaderBytes);
    header_ = nullptr;
    log_.reset();
    host::Close(commitFile_);
    commitFile_ = host::kNoFile;
    gen_ = dirOffset_ = tailStart_ = applied_ = 0;
    pending_.clear();
    state.Clear();
}

bool Store::Open(const std::string& storeDir, std::string* error) {
    Close();
    // In the host's own spelling, whatever the caller's: the files are named with its separator.
    dir_ = host::AbsolutePath(host::NormalizeEnvPath(storeDir));
    uint32_t err = 0;
    host::MakeDir(dir_, &err);
    std::string commitPath = dir_ + host::Separator() + "commit";
    commitFile_ = host::OpenShared(commitPath, true, &err);
    if (commitFile_ == host::kNoFile) {
        *error = "can't open store file " + commitPath + " (error " + std::to_string(err) + ")";
        return false;
    }
    if (!LockStore()) {
        *error = "can't lock store file " + commitPath;
        Close();
        return false;
    }
    bool ok = Initialize();
    if (ok) {
        header_ = static_cast<uint8_t*>(host::MapShared(commitFile_, kCommitHeaderBytes));
        ok = header_ != nullptr;
        if (!ok) state.SetDamage("can't map store file " + commitPath);
    }
    Slot slot;
    if (ok) ok = ReadSlot(&slot) && Reload(slot);
    UnlockStore();
    if (!ok) {
        *error = state.Damage().empty() ? "store file " + commitPath + " is damaged" : state.Damage();
        Close();
        return false;
    }
    return true;
}

// Under the lock: a new store gets its commit header and first log; an existing one is checked (and
// one in the earlier format written anew).
bool Store::Initialize() {
    std::string commitPath = dir_ + host::Separator() + "commit";
    uint64_t size = 0;
    host::Size(commitFile_, &size);
    if (size == 0 && !IsNew()) {
        // The commit header is the only way into the logs: without it, what they hold can't be
        // found, and starting afresh would write over it.
        state.SetDamage("store file " + commitPath + " is damaged: it is empty, but the store's logs exist");
        return false;
    }
    if (size == 0) {
        uint32_t err = 0;
        host::File f = host::OpenShared(LogPath(1), true, &err);
        if (f == host::kNoFile || !host::Truncate(f, 0)) {
            host::Close(f);
            state.SetDamage("can't create store file " + LogPath(1) + " (error " + std::to_string(err) + ")");
            return false;
        }
        HostLog log(f);
        State empty;
        uint64_t dir = 0, end = 0;
        if (!empty.WriteAll(&log, kLogHeaderBytes, &dir, &end) || !WriteLogHeader(&log, 1, dir)) {
            state.SetDamage("can't write store file " + LogPath(1));
            return false;
        }
        std::string hdr(kCommitMagic, 8);
        hdr.resize(kSelectorAt + 8, '\0');
        Put64(hdr, 1);
        Put64(hdr, end);
        Put64(hdr, dir);
        hdr.resize(kCommitHeaderBytes, '\0');
        if (!host::WriteAt(commitFile_, 0, hdr.data(), hdr.size())) {
            state.SetDamage("can't write store file " + commitPath);
            return false;
        }
        return true;
    }
    uint8_t hdr[kSlotAt + 2 * kSlotBytes];
    size_t got = 0;
    bool read = size >= kCommitHeaderBytes && host::ReadAt(commitFile_, 0, hdr, sizeof hdr, &got) && got == sizeof hdr;
    if (read && std::memcmp(hdr, kOldCommitMagic, 8) == 0) return Upgrade(hdr);
    if (!read || std::memcmp(hdr, kCommitMagic, 8) != 0) {
        state.SetDamage("store file " + commitPath + " is damaged: its header is not valid");
        return false;
    }
    return true;
}

// With an empty commit file: whether the store has never held anything. Its first log may be there, as
// far as a creation killed before writing the commit header got; being no longer than an empty store's
// first log, it holds no operation.
bool Store::IsNew() {
    std::vector<std::string> names;
    uint32_t err = 0;
    if (!host::ListNames(dir_, &names, &err)) return false;
    bool first = false;
    for (const std::string& name : names) {
        if (name.rfind("log.", 0) != 0) continue;
        if (name != "log.1") return false;
        first = true;
    }
    if (!first) return true;
    host::Stat st;
    MemoryLog empty;
    uint64_t dir = 0, end = 0;
    return host::StatPath(LogPath(1), &st) && State().WriteAll(&empty, kLogHeaderBytes, &dir, &end) && st.size <= end;
}

// A store of the earlier format (the whole state as operations in one log) is written anew as a base,
// into the next generation; the old commit fields stay valid until the new header's name is written.
bool Store::Upgrade(const uint8_t* header) {
    uint64_t gen = util::Get64(header + 8), committed = util::Get64(header + 16);
    std::string oldPath = LogPath(gen);
    uint32_t err = 0;
    host::File f = host::OpenShared(oldPath, false, &err);
    if (f == host::kNoFile) {
        state.SetDamage("store file " + oldPath + " is missing (error " + std::to_string(err) + ")");
        return false;
    }
    HostLog old(f);
    std::string image(committed < (uint64_t{1} << 32) ? committed : 0, '\0');
    size_t consumed = 0;
    State all;
    uint64_t none = 0;
    all.LoadBase(&old, oldPath, 0, &none);
    bool ok = gen > 0 && committed >= 16 && image.size() == committed && old.Read(0, image.data(), image.size()) &&
              std::memcmp(image.data(), kOldLogMagic, 8) == 0 && util::Get64(reinterpret_cast<uint8_t*>(image.data()) + 8) == gen;
    if (!ok) {
        state.SetDamage("store file " + oldPath + " is damaged: it has no valid header or is cut short");
        return false;
    }
    if (!all.Replay(reinterpret_cast<const uint8_t*>(image.data()) + 16, image.size() - 16, &consumed)) {
        state.SetDamage(all.Damage());
        return false;
    }
    uint64_t newGen = gen + 1, dir = 0, end = 0;
    host::File nf = host::OpenShared(LogPath(newGen), true, &err);
    if (nf == host::kNoFile || !host::Truncate(nf, 0)) {
        host::Close(nf);
        state.SetDamage("can't create store file " + LogPath(newGen));
        return false;
    }
    HostLog fresh(nf);
    if (!all.WriteAll(&fresh, kLogHeaderBytes, &dir, &end) || !WriteLogHeader(&fresh, newGen, dir) || !fresh.Flush()) {
        state.SetDamage("can't write store file " + LogPath(newGen));
        return false;
    }
    std::string fields;
    Put64(fields, 0);
    Put64(fields, newGen);
    Put64(fields, end);
    Put64(fields, dir);
    if (!host::WriteAt(commitFile_, kSelectorAt, fields.data(), fields.size()) || !host::Flush(commitFile_) ||
        !host::WriteAt(commitFile_, 0, kCommitMagic, 8)) {
        state.SetDamage("can't write store file " + dir_ + host::Separator() + "commit");
        return false;
    }
    host::RemoveFile(oldPath, &err);
    return true;
}

// The slot in force, read without the lock: the selector before and after must agree.
bool Store::ReadSlot(Slot* slot) const {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint64_t sel = LoadAtomic(header_ + kSelectorAt);
        const uint8_t* p = header_ + kSlotAt + (sel & 1) * kSlotBytes;
        slot->gen = LoadAtomic(p);
        slot->committed = LoadAtomic(p + 8);
        slot->dir = LoadAtomic(p + 16);
        if (LoadAtomic(header_ + kSelectorAt) == sel) return slot->gen != 0 && slot->dir >= kLogHeaderBytes;
    }
    return false;
}

// Under the lock: the other slot gets the new values, then the selector names it. File data a batch
// wrote is on disk first, so what the store publishes never refers to data still in the host's cache.
void Store::Publish(const Slot& slot) {
    host::SyncOwed();
    uint64_t sel = LoadAtomic(header_ + kSelectorAt);
    uint64_t next = sel & 1 ? 0 : 1;
    uint8_t* p = header_ + kSlotAt + next * kSlotBytes;
    StoreAtomic(p, slot.gen);
    StoreAtomic(p + 8, slot.committed);
    StoreAtomic(p + 16, slot.dir);
    StoreAtomic(header_ + kSelectorAt, (((sel >> 1) + 1) << 1) | next);
}

bool Store::Reload(const Slot& slot) {
    if (slot.gen != gen_ || !log_) {
        log_.reset();
        state.Clear();
        uint32_t err = 0;
        host::File f = host::OpenShared(LogPath(slot.gen), false, &err);
        if (f == host::kNoFile) {
            state.SetDamage("store file " + LogPath(slot.gen) + " is missing (error " + std::to_string(err) + ")");
            return false;
        }
        log_ = std::make_unique<HostLog>(f);
        uint8_t hdr[kLogHeaderBytes];
        uint64_t gen = 0, first = 0;
        if (!log_->Read(0, hdr, sizeof hdr) || !CheckLogHeader(hdr, &gen, &first) || gen != slot.gen) {
            state.SetDamage("store file " + LogPath(slot.gen) + " is damaged: it has no valid header");
            return false;
        }
        gen_ = slot.gen;
        state.ForgetVersions();
    } else if (log_ && slot.dir > applied_ && slot.dir - applied_ <= (uint64_t{8} << 20)) {
        // Another process folded the tail into a new base after the operations this one has yet to
        // apply: they are still in the log, before the new blocks. Applied one by one, the databases'
        // readers follow them record by record instead of reading everything again.
        if (!CatchUp(slot.dir)) return false;
    } else {
        // Whatever this process read before may have changed under a base it didn't write.
        state.ForgetVersions();
    }
    if (!state.LoadBase(log_.get(), LogPath(slot.gen), slot.dir, &tailStart_)) return false;
    dirOffset_ = slot.dir;
    applied_ = tailStart_;
    return CatchUp(slot.committed);
}

bool Store::CatchUp(uint64_t committed) {
    if (committed == applied_) return true;
    if (committed < applied_ || committed - applied_ > (uint64_t{1} << 32)) {
        state.SetDamage("store file " + LogPath(gen_) + " is damaged: its committed size is not plausible");
        return false;
    }
    std::string buf(static_cast<size_t>(committed - applied_), '\0');
    if (!log_->Read(applied_, buf.data(), buf.size())) {
        state.SetDamage("store file " + LogPath(gen_) + " is truncated: it ends before its committed size " +
                        std::to_string(committed));
        return false;
    }
    size_t consumed = 0;
    bool ok = state.Replay(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), &consumed);
    applied_ += consumed;
    return ok;
}

bool Store::Refresh() {
    if (!header_ || !state.Damage().empty()) return false; // damage stays until the device is attached again
    if (uncommitted_) return true; // a batch holds the lock: nobody else can have written
    Slot slot;
    if (ReadSlot(&slot) && slot.gen == gen_ && slot.dir == dirOffset_) return CatchUp(slot.committed);
    // A new base (or the slot is changing as we look): look again under the lock, where it can't change.
    bool locked = !locked_ && LockStore();
    bool ok = ReadSlot(&slot) && Reload(slot);
    if (!ok && state.Damage().empty()) state.SetDamage("store file " + dir_ + host::Separator() + "commit is damaged: its header is not valid");
    if (locked) UnlockStore();
    return ok;
}

bool Store::BeginWrite() {
    if (!header_ || (!locked_ && !LockStore())) return false;
    writing_ = true;
    if (!Refresh()) {
        EndWrite();
        return false;
    }
    return true;
}

bool Store::Append(const std::string& payload) {
    std::string rec = Frame(payload);
    if (batchDepth_ > 0) {
        // Nobody reads a batch's records before it publishes them: they reach the file in one write,
        // before anything publishes or folds them.
        if (pending_.empty()) pendingAt_ = applied_;
        pending_ += rec;
    } else if (!log_->Write(applied_, rec.data(), rec.size())) {
        return false;
    }
    if (!state.Apply(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())) {
        if (batchDepth_ > 0) pending_.resize(pending_.size() - rec.size());
        return false;
    }
    applied_ += rec.size();
    // The operation exists from this store on; a writer killed before it left nothing behind. A
    // batch's operations come into existence together, at its end.
    if (batchDepth_ > 0) {
        uncommitted_ = true;
        batchBytes_ += rec.size();
    } else {
        Publish({gen_, applied_, dirOffset_});
    }
    return true;
}

void Store::EndWrite() {
    if (!writing_) return;
    writing_ = false;
    if (batchDepth_ == 0) {
        MaybeCompact();
        UnlockStore();
    } else if (applied_ - tailStart_ >= kTailLimit && state.Damage().empty()) {
        // A long batch folds its tail as it goes, unpublished: its end publishes the new base. One
        // so long that the log needs a new file on the way is published in parts.
        if (!WritePending()) return;
        if (batchBytes_ > kBatchPartBytes && NeedsNewGeneration()) {
            Publish({gen_, applied_, dirOffset_});
            uncommitted_ = false;
            batchBytes_ = 0;
            MaybeCompact();
        } else if (const uint64_t before = applied_; Fold()) {
            uncommitted_ = true;
            batchBytes_ += applied_ - before;
        }
    }
}

bool Store::NeedsNewGeneration() const { return applied_ > 2 * state.LiveBytes() + (uint64_t{8} << 20); }

void Store::BeginBatch() { ++batchDepth_; }
// A batch that wrote files but nothing to the store publishes nothing: its files are synced all the same.
void Store::EndBatch() {
    if (batchDepth_ > 0 && --batchDepth_ == 0) {
        LetGo();
        host::SyncOwed();
    }
}
void Store::Pause() {
    if (batchDepth_ == 0) return;
    LetGo();
    host::SyncOwed();
}

// Under the lock, between writes: what a batch wrote is published, and the lock let go of.
void Store::LetGo() {
    if (writing_ || !locked_) return;
    if (uncommitted_) {
        if (WritePending()) Publish({gen_, applied_, dirOffset_});
        uncommitted_ = false;
    }
    batchBytes_ = 0;
    MaybeCompact();
    UnlockStore();
}

// Under the lock: a batch's gathered records into the log file. Those operations were reported done;
// when they can't be written, the store says so from here on rather than carry on without them (a
// fresh attach reads it as it was before the batch).
bool Store::WritePending() {
    if (pending_.empty()) return true;
    const bool ok = log_->Write(pendingAt_, pending_.data(), pending_.size());
    pending_.clear();
    if (!ok) {
        state.SetDamage("can't write store file " + LogPath(gen_) + ": the last writes are lost");
        uncommitted_ = false; // what the file holds of them is never published
    }
    return ok;
}

// Under the lock: a tail past kTailLimit goes into the base.
void Store::MaybeCompact() {
    if (applied_ - tailStart_ < kTailLimit || !state.Damage().empty()) return;
    if (NeedsNewGeneration()) {
        NewGeneration();
        return;
    }
    if (Fold()) Publish({gen_, applied_, dirOffset_});
}

// Under the lock: the blocks the tail changed, their indexes and a directory are written after the
// tail, and this process reads from that base on. Nobody else sees it until it is published.
bool Store::Fold() {
    uint64_t dir = 0, end = 0;
    if (!WritePending()) return false; // the base goes after the tail
    if (!state.WriteChanges(log_.get(), applied_, &dir, &end)) return false;
    if (!state.LoadBase(log_.get(), LogPath(gen_), dir, &tailStart_)) return false;
    dirOffset_ = dir;
    applied_ = tailStart_;
    return true;
}

// Under the lock: the whole state into the next generation's log, which readers load once they see
// its generation; the old file is deleted (a reader that still holds it open can finish with it).
bool Store::NewGeneration() {
    uint64_t newGen = gen_ + 1, dir = 0, end = 0;
    uint32_t err = 0;
    host::File f = host::OpenShared(LogPath(newGen), true, &err);
    if (f == host::kNoFile) return false;
    auto fresh = std::make_unique<HostLog>(f);
    if (!host::Truncate(f, 0) || !state.WriteAll(fresh.get(), kLogHeaderBytes, &dir, &end) ||
        !WriteLogHeader(fresh.get(), newGen, dir) || !fresh->Flush()) {
        fresh.reset();
        host::RemoveFile(LogPath(newGen), &err);
        return false;
    }
    Publish({newGen, end, dir});
    uint64_t oldGen = gen_;
    log_ = std::move(fresh);
    gen_ = newGen;
    host::RemoveFile(LogPath(oldGen), &err);
    if (oldGen > 1) host::RemoveFile(LogPath(oldGen - 1), &err);
    if (!state.LoadBase(log_.get(), LogPath(gen_), dir, &tailStart_)) return false;
    dirOffset_ = dir;
    applied_ = tailStart_;
    return true;
}

} // namespace kv::store
