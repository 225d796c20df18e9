// The object store's own state (registry, databases, notifications, per-file metadata), shared by
// every process of a device. On disk: store/commit (the commit header, also the cross-process lock)
// and store/log.GEN (an append-only log of operations, each a length, a CRC-32 and the operation).
// Every process keeps a replica in memory and applies the log's new tail before each operation.
#pragma once

#include <kv/platform.h>

#include "host.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv::store {

struct Prop {
    uint32_t propid = 0;
    uint16_t flags = 0;
    uint64_t num = 0;  // integers, file time, boolean; the bits of a double
    std::u16string str;
    std::string blob;
};
struct Record {
    std::vector<Prop> props;
};
struct Database {
    uint32_t oid = 0;
    std::u16string name;
    uint32_t type = 0;
    std::vector<DevSortOrderSpec> sorts;
    uint64_t lastModified = 0;
    std::map<uint32_t, Record> records; // by identifier: identifiers grow, so this is creation order
    // A new value, never seen before in this process, with every change of the records or the sort
    // orders (a reloaded replica can't repeat a version an open handle has seen).
    uint64_t version = 0;
    uint64_t previousVersion = 0;
    uint32_t lastRecord = 0; // the record the latest change wrote or deleted; 0: the database itself changed
};
struct RegValue {
    std::u16string name;
    uint32_t type = 0;
    std::string data;
};
struct RegKey {
    std::u16string name;
    uint64_t lastWrite = 0;
    std::vector<std::unique_ptr<RegKey>> children;              // creation order
    std::unordered_map<std::u16string, size_t> childIndex;       // upper-case name -> index
    std::vector<RegValue> values;                                // creation order
    std::unordered_map<std::u16string, size_t> valueIndex;       // upper-case name -> index
    RegKey* Child(const std::u16string& upperName) const;
    void RemoveChild(size_t index);
    void RemoveValue(size_t index);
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

struct Replica {
    uint32_t nextOid = 0x00010001;
    uint32_t nextNotification = 1;
    RegKey roots[4];
    // Upper-case device path -> oid, in order: what lies below a folder is one range of it.
    std::map<std::u16string, uint32_t> fileByPath;
    std::unordered_map<uint32_t, FileMeta> files;
    std::map<uint32_t, Database> databases;
    std::unordered_map<uint32_t, uint32_t> recordDatabase; // record oid -> database oid
    std::map<uint32_t, Notification> notifications;
    uint64_t deviceChanges = 0; // count of device.ini changes announced through the log
    void Clear();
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

// Applies one operation payload to a replica; false when it can't be decoded.
bool Apply(Replica* r, const uint8_t* payload, size_t size);
// Replays records (length, CRC-32, payload) from `data`; `*consumed` = bytes of whole, valid records.
// False with `why` on a damaged record.
bool Replay(Replica* r, const uint8_t* data, size_t size, size_t* consumed, std::string* why);
// Loads a whole log file image (header and records) into a fresh replica. False with a message that
// names `fileName` when the image is damaged. Never crashes on any input.
bool LoadLogImage(const uint8_t* data, size_t size, const std::string& fileName, Replica* r, std::string* error);
// Serialises a replica into log records (a snapshot), for compaction.
std::string Snapshot(const Replica& r);
std::string Frame(const std::string& payload);

// The shared store of one device.
class Store {
public:
    ~Store();
    bool Open(const std::string& storeDir, std::string* error);
    void Close();
    bool IsOpen() const { return commitFile_ != host::kNoFile; }
    // Brings the replica up to date with what other processes committed.
    bool Refresh();
    // A write: lock, refresh, then any number of Append calls, then EndWrite.
    bool BeginWrite();
    bool Append(const std::string& payload); // applies to the replica too
    void EndWrite();
    Replica replica;
    const std::string& Damage() const { return damage_; }
    uint64_t Generation() const { return gen_; }

private:
    bool Reload(uint64_t gen, uint64_t committed);
    bool CatchUp(uint64_t committed);
    bool Initialize();
    void MaybeCompact();
    std::string LogPath(uint64_t gen) const;
    std::string dir_;
    host::File commitFile_ = host::kNoFile;
    host::File logFile_ = host::kNoFile;
    uint8_t* header_ = nullptr;
    uint64_t gen_ = 0;
    uint64_t applied_ = 0;
    uint64_t baseSize_ = 0; // log size right after the last compaction
    bool writing_ = false;
    std::string damage_;
};

inline constexpr size_t kCommitHeaderBytes = 4096;
inline constexpr size_t kLogHeaderBytes = 16;

} // namespace kv::store
