// The object store's own state (registry, databases, notifications, per-file metadata), shared by
// every process of a device, and read by each only as far as it needs.
//
// On disk, in store/:
// - commit: 4096 bytes. "KVCOMMT2", then at 64 a selector and at 72 and 96 two slots, each the
//   generation, the committed length of its log and the offset of the log's current directory. The
//   selector (bit 0: the slot in force; the rest counts changes) is written last, in one aligned
//   8-byte store, so a reader or a writer killed at any instant sees one whole slot. Its lock byte,
//   far beyond the data, is the cross-process lock.
// - log.GEN: a 32-byte header ("KVSTORE2", the generation, its first directory, a CRC-32), then
//   records, each a 32-bit
//   length, a CRC-32 of the payload and the payload, whose first byte says what it is:
//   * an operation (a registry change, a record write, a batch of new file identifiers...);
//   * a block: entries of one table, sorted by key, about 16 KiB;
//   * an index: a table's blocks in key order, with the first key of each;
//   * a directory: the counters and every table's index.
//   The directory in force and the blocks and indexes it names are the base; the operations after
//   it are the tail. The tables: registry keys (with their subkey and value names in creation order),
//   registry values, file metadata by upper-case path and its identifier index, databases, records,
//   the record -> database index, notifications.
//
// A process reads the commit slot before each operation (a shared mapping: no system call), loads a
// directory only when the slot names a new one, reads a block only when it looks up a key in it, and
// applies the tail to an overlay in memory. Attaching costs the directory, the tail and what the
// process then touches, not the size of the device. A write takes the lock, catches up, appends its
// operation after the committed length and publishes the new length. When the tail passes 256 KiB the
// writer folds it into the base: the blocks it changed are written anew after the tail (the others
// stay where they are), then their indexes and a directory, and the slot names the new directory. When
// the blocks no longer in use outweigh those in use, the whole base is written into log.GEN+1. A writer
// killed at any instant leaves bytes beyond the committed length that nobody reads and the next writer
// overwrites. Every record is checked against its length and checksum when it is read; a damaged or
// cut file makes that operation and every later one fail, with a message that names the file.
#pragma once

#include <kv/platform.h>

#include "host.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv::util {
struct Reader;
}

namespace kv::store {

struct Prop {
    uint32_t propid = 0;
    uint16_t flags = 0;
    uint64_t num = 0; // integers, file time, boolean; the bits of a double
    std::u16string str;
    std::string blob;
};
struct Record {
    std::vector<Prop> props;
};
// The size CE reports for a record: 16 bytes a property plus its strings (with terminators) and blobs.
uint32_t CeSize(const Record& r);

struct Database {
    uint32_t oid = 0;
    std::u16string name;
    uint32_t type = 0;
    std::vector<DevSortOrderSpec> sorts;
    uint64_t lastModified = 0;
    uint32_t records = 0;
    uint64_t ceSize = 0; // sum of CeSize over the records
};
// What a process has seen of a database's changes: a new version, never seen before in this process,
// with every change of its records or sort orders (also when a reload may have changed anything),
// and the records the latest changes wrote or deleted, so a reader can follow them one by one.
struct DbVersion {
    uint64_t version = 0;
    uint64_t before = 0;                              // the version before the oldest change kept
    std::deque<std::pair<uint64_t, uint32_t>> recent; // (version, record; 0: the database itself)
    // The records changed after version `since`, oldest first; false when that is too long ago (or
    // the database itself changed): read it all again.
    bool ChangesSince(uint64_t since, std::vector<uint32_t>* records) const;
};
struct RegValue {
    std::u16string name;
    uint32_t type = 0;
    std::string data;
};
// A registry key without its values' data: names in creation order, as enumeration gives them.
struct RegKey {
    std::u16string name;
    uint64_t lastWrite = 0;
    std::vector<std::u16string> children;
    struct Value {
        std::u16string name;
        uint32_t size = 0;
    };
    std::vector<Value> values;
    // Places by upper-case name; -1 when there is none.
    int FindChild(const std::u16string& upperName) const;
    int FindValue(const std::u16string& upperName) const;
    void AddChild(const std::u16string& name);
    void RemoveChild(size_t index);
    void SetValue(const std::u16string& name, uint32_t size);
    void RemoveValue(size_t index);
    void Reindex();

private:
    std::unordered_map<std::u16string, size_t> childIndex_, valueIndex_;
};
struct FileMeta {
    uint32_t oid = 0;
    std::u16string path; // device path as first seen
    uint32_t attributes = 0;
    uint64_t creation = 0;
};
struct Notification {
    uint32_t handle = 0;
    uint32_t type = 0, event = 0;
    std::u16string application, arguments;
    DevSystemTime start{}, end{};
    bool fired = false;
};

// Operation codes of the log.
enum Op : uint8_t {
    OP_REG_CREATE_KEY = 1,
    OP_REG_DELETE_KEY = 2,
    OP_REG_SET_VALUE = 3,
    OP_REG_DELETE_VALUE = 4,
    OP_FILE_ASSIGN = 10,
    OP_FILE_ATTRIBUTES = 11,
    OP_FILE_CREATION = 12,
    OP_FILE_REMOVE_TREE = 13,
    OP_FILE_MOVE_TREE = 14,
    OP_DB_CREATE = 20,
    OP_DB_SET_INFO = 21,
    OP_DB_DELETE = 22,
    OP_REC_WRITE = 23,
    OP_REC_DELETE = 24,
    OP_NOTE_SET = 30,
    OP_NOTE_CLEAR = 31,
    OP_NOTE_FIRED = 32,
    OP_DEVICE_CHANGED = 40,
    OP_COUNTERS = 50,
    // Records of the base, never applied as operations.
    REC_BLOCK = 0xB1,
    REC_INDEX = 0xC1,
    REC_DIRECTORY = 0xD1,
};

// Encoders: each returns one operation's payload.
std::string EncRegCreateKey(uint32_t root, const std::u16string& path, uint64_t time);
std::string EncRegDeleteKey(uint32_t root, const std::u16string& path);
std::string EncRegSetValue(uint32_t root, const std::u16string& path, const std::u16string& name, uint32_t type,
                           const std::string& data, uint64_t time);
std::string EncRegDeleteValue(uint32_t root, const std::u16string& path, const std::u16string& name);
std::string EncFileAssign(const std::vector<FileMeta>& metas);
std::string EncFileAttributes(uint32_t oid, uint32_t attributes);
std::string EncFileCreation(uint32_t oid, uint64_t creation);
std::string EncFileRemoveTree(const std::u16string& path);
std::string EncFileMoveTree(const std::u16string& from, const std::u16string& to);
std::string EncDbCreate(const Database& db);
std::string EncDbSetInfo(const Database& db);
std::string EncDbDelete(uint32_t oid);
std::string EncRecWrite(uint32_t db, uint32_t rec, const std::vector<Prop>& props, uint64_t time);
std::string EncRecDelete(uint32_t db, uint32_t rec, uint64_t time);
std::string EncNoteSet(const Notification& n);
std::string EncNoteClear(uint32_t handle);
std::string EncNoteFired(uint32_t handle);
std::string EncDeviceChanged();
std::string EncCounters(uint32_t nextOid, uint32_t nextNotification);
// One record as it lies in the log: length, CRC-32, payload.
std::string Frame(const std::string& payload);

// Where a log's bytes come from and go to: a host file, or memory (tests and the fuzz target).
class LogFile {
public:
    virtual ~LogFile() = default;
    virtual bool Read(uint64_t offset, void* buffer, size_t bytes) = 0; // all of them, or false
    virtual bool Write(uint64_t offset, const void* buffer, size_t bytes) = 0;
};
class MemoryLog : public LogFile {
public:
    std::string bytes;
    bool Read(uint64_t offset, void* buffer, size_t n) override;
    bool Write(uint64_t offset, const void* buffer, size_t n) override;
};

inline constexpr size_t kLogHeaderBytes = 32;
inline constexpr size_t kTables = 9; // table ids 1..8
// A log's header: its generation and the directory it began with (a log holds that base and every
// operation since, so it can be read whole from there; later directories save a reader the replay).
std::string LogHeader(uint64_t generation, uint64_t firstDirectory);
bool WriteLogHeader(LogFile* file, uint64_t generation, uint64_t firstDirectory);
bool CheckLogHeader(const uint8_t* header, uint64_t* generation, uint64_t* firstDirectory);

// The store's contents as one process sees them: the base of a log, read on demand through a small
// cache, under an overlay of the operations applied since. Lookups of a damaged part read as absent
// and set Damage(); callers check it where an absent object would be taken at its word.
class State {
public:
    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Forgets everything: an empty store with no base.
    void Clear();
    // Takes the directory record at `dirOffset` of `file` (0: no base) as the base; `dirEnd` gets the
    // offset after it, where the tail begins. The overlay is emptied and the counters are the
    // directory's. Blocks already cached from the same file stay (they never change in place).
    bool LoadBase(LogFile* file, const std::string& fileName, uint64_t dirOffset, uint64_t* dirEnd);
    // Applies one operation payload; false when it can't be decoded.
    bool Apply(const uint8_t* payload, size_t size);
    // Applies the records of a tail; `*consumed` = bytes of whole, valid records. False (with Damage())
    // on a damaged record.
    bool Replay(const uint8_t* data, size_t size, size_t* consumed);

    // The key at `upperPath` (components joined by a backslash; empty: the root itself), or null. It
    // stays as it is until this state next changes.
    std::shared_ptr<const RegKey> FindKey(uint32_t root, const std::u16string& upperPath);
    bool GetValue(uint32_t root, const std::u16string& upperPath, const std::u16string& upperName, RegValue* out);
    bool GetFile(const std::u16string& upperPath, FileMeta* out);
    bool GetFileByOid(uint32_t oid, FileMeta* out);
    // Metadata of `upperPath` and of everything below it, in path order; stops when `fn` says false.
    void ForEachFileIn(const std::u16string& upperPath, const std::function<bool(const FileMeta&)>& fn);
    bool GetDatabase(uint32_t oid, Database* out);
    void ForEachDatabase(const std::function<bool(const Database&)>& fn);
    bool GetRecord(uint32_t db, uint32_t rec, Record* out);
    // The records of `db` in creation order.
    void ForEachRecord(uint32_t db, const std::function<bool(uint32_t, const Record&)>& fn);
    bool GetRecordDatabase(uint32_t rec, uint32_t* db);
    bool GetNotification(uint32_t handle, Notification* out);
    void ForEachNotification(const std::function<bool(const Notification&)>& fn);
    const DbVersion& Version(uint32_t db);
    // Every database counts as changed (after a base this process didn't write).
    void ForgetVersions();

    uint32_t nextOid = 0x00010001;
    uint32_t nextNotification = 1;
    uint64_t deviceChanges = 0; // count of device.ini changes announced through the log

    const std::string& Damage() const { return damage_; }
    // Keeps the first fault found: `message` names the file.
    void SetDamage(const std::string& message);
    // Bytes of operations in the overlay (what folding it into the base would save a reader).
    uint64_t OverlayBytes() const { return overlayBytes_; }
    // Writes the blocks the overlay changes, their tables' indexes and a directory at `at` onwards;
    // `*dirOffset` and `*end` get where the directory lies and where the writing ended. The state
    // itself is unchanged: the caller loads the new directory once it is published.
    bool WriteChanges(LogFile* out, uint64_t at, uint64_t* dirOffset, uint64_t* end);
    // Writes the whole state as a fresh base at `at` onwards (a new log after its header).
    bool WriteAll(LogFile* out, uint64_t at, uint64_t* dirOffset, uint64_t* end);
    // Bytes of the base's blocks and indexes in use, and of the whole log as far as the base goes.
    uint64_t LiveBytes() const { return liveBytes_; }
    // Reads and decodes everything: false with Damage() at the first fault.
    bool CheckAll();
    // Every table's entries and the counters, as text: two states with the same contents give the same.
    std::string Canonical();

    struct Block;
    struct Index;

private:
    using Overlay = std::map<std::string, std::optional<std::string>>;
    void Fail(const std::string& why); // damage in this state's log
    bool Get(uint8_t table, const std::string& key, std::string* value);
    void Put(uint8_t table, const std::string& key, std::string value);
    void Erase(uint8_t table, const std::string& key);
    // Entries of `table` with keys in [from, to) (to empty: to the end), base and overlay merged.
    void Range(uint8_t table, const std::string& from, const std::string& to,
               const std::function<bool(const std::string&, const std::string&)>& fn);
    void RangePrefix(uint8_t table, const std::string& prefix,
                     const std::function<bool(const std::string&, const std::string&)>& fn);
    Index* TableIndex(uint8_t table);
    std::shared_ptr<const Block> ReadBlock(uint8_t table, size_t number);
    bool WriteTable(LogFile* out, uint8_t table, bool whole, uint64_t* at, std::string* indexRecord);
    void Changed(uint32_t db, uint32_t record);
    std::shared_ptr<RegKey> Node(uint32_t root, const std::u16string& upperPath);
    void NodeChanged(uint32_t root, const std::u16string& upperPath, std::shared_ptr<RegKey> node);
    void FlushNodes();
    std::shared_ptr<RegKey> RegCreatePath(uint32_t root, const std::u16string& path, uint64_t time,
                                          std::u16string* upperPath);
    // Apply's steps, one for each kind of operation; each reads the rest of the payload from `rd`.
    bool ApplyRegCreateKey(util::Reader& rd);
    bool ApplyRegDeleteKey(util::Reader& rd);
    bool ApplyRegSetValue(util::Reader& rd);
    bool ApplyRegDeleteValue(util::Reader& rd);
    bool ApplyFileAssign(util::Reader& rd);
    bool ApplyFileChange(util::Reader& rd, uint8_t op);
    bool ApplyFileTree(util::Reader& rd, uint8_t op);
    bool ApplyDbInfo(util::Reader& rd);
    bool ApplyDbDelete(util::Reader& rd);
    bool ApplyRecord(util::Reader& rd, uint8_t op);
    bool ApplyNoteSet(util::Reader& rd);
    bool ApplyNoteChange(util::Reader& rd, uint8_t op);
    bool ApplyCounters(util::Reader& rd);

    LogFile* file_ = nullptr;
    std::string fileName_;
    std::vector<std::unique_ptr<Index>> indexes_; // by table id; null: not read yet
    std::vector<std::pair<uint64_t, uint32_t>> indexAt_; // by table id: offset and length of its index
    std::vector<Overlay> overlay_ = std::vector<Overlay>(kTables);
    uint64_t overlayBytes_ = 0;
    uint64_t liveBytes_ = 0;
    std::string damage_;
    std::unordered_map<uint32_t, DbVersion> versions_;
    // Registry keys as decoded lately, by table key: a key with many values is neither decoded nor
    // encoded again for each of its values. Changed ones (dirty) go into the overlay before anything
    // reads the overlay's keys directly, and before the cache is let go of.
    struct NodeSlot {
        std::shared_ptr<RegKey> key;
        bool dirty = false;
    };
    std::unordered_map<std::string, NodeSlot> nodes_;
    // Recently read blocks by offset, newest first, and where each one stands in that order.
    using CacheList = std::list<std::pair<uint64_t, std::shared_ptr<const Block>>>;
    CacheList cache_;
    std::unordered_map<uint64_t, CacheList::iterator> cacheAt_;
    size_t cacheBytes_ = 0;
    void DropCache();
};

// Reads a whole log of `size` bytes: its first base and every operation after it. False with a message
// in state->Damage() that names `fileName`.
bool LoadLog(LogFile* file, uint64_t size, const std::string& fileName, State* state);

// The shared store of one device.
class Store {
public:
    ~Store();
    bool Open(const std::string& storeDir, std::string* error);
    void Close();
    bool IsOpen() const { return commitFile_ != host::kNoFile; }
    // Brings the state up to date with what other processes committed.
    bool Refresh();
    // A write: lock, refresh, then any number of Append calls, then EndWrite.
    bool BeginWrite();
    bool Append(const std::string& payload); // applies to the state too
    void EndWrite();
    // A batch: until the matching EndBatch, this process keeps the lock from one write to the next,
    // and the writes are published together at its end (a writer killed before leaves the store as
    // it was). Batches nest.
    void BeginBatch();
    void EndBatch();
    bool InBatch() const { return batchDepth_ > 0; }
    // Before this process waits: a batch publishes what it wrote so far and lets go of the lock
    // (its next write takes it again).
    void Pause();
    State state;
    const std::string& Damage() const { return state.Damage(); }
    uint64_t Generation() const { return gen_; }
    uint64_t LogBytes() const { return applied_; } // the log file's bytes in use

private:
    struct Slot {
        uint64_t gen = 0, committed = 0, dir = 0;
    };
    bool ReadSlot(Slot* slot) const;
    void Publish(const Slot& slot);
    bool Reload(const Slot& slot);
    bool CatchUp(uint64_t committed);
    bool Initialize();
    bool IsNew();
    bool Upgrade(const uint8_t* header);
    void LetGo();
    void MaybeCompact();
    bool Fold();
    bool WritePending();
    bool NeedsNewGeneration() const;
    bool NewGeneration();
    std::string LogPath(uint64_t gen) const;
    bool LockStore();
    void UnlockStore();
    std::string dir_;
    host::File commitFile_ = host::kNoFile;
    std::unique_ptr<LogFile> log_;
    uint8_t* header_ = nullptr;
    uint64_t gen_ = 0;
    uint64_t dirOffset_ = 0;
    uint64_t tailStart_ = 0;
    uint64_t applied_ = 0;
    bool writing_ = false;
    bool locked_ = false;
    int batchDepth_ = 0;
    bool uncommitted_ = false; // a batch's writes, not yet published
    uint64_t batchBytes_ = 0;  // what they take in the log
    std::string pending_;      // a batch's records not yet in the log file, from pendingAt_ on
    uint64_t pendingAt_ = 0;
};

inline constexpr size_t kCommitHeaderBytes = 4096;
inline constexpr uint64_t kTailLimit = 256 * 1024;
inline constexpr uint64_t kBatchPartBytes = 32 << 20;

} // namespace kv::store
