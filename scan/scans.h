// The three device scans that fill a list with one journal entry per object found: the file system
// (WalkFiles / OnFileFound), the registry (WalkRegistry / OnRegistryItem) and the object-store
// databases (WalkDatabases / OnDatabaseItem), and the open-database cache the restore shares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <kv/platform.h>

#include "model/object_list.h"

namespace kv {

// --- File system ---------------------------------------------------------------------------------

// Called for each object found, with the list, the path of its directory ("" for the root) and its
// find data. The result is ignored.
using FileFoundCallback = int (*)(ObjectList* list, const char16_t* parentPath, const DevFindData& found);

// Walks `found` depth first: names beginning with "." are ignored with everything beneath them; the
// callback runs for every object but the starting point (`found` flag 0); directories that are not
// memory-card folders are entered. A directory whose search pattern would not fit in 260 characters
// is not entered.
void WalkFiles(ObjectList* list, int foundFlag, const char16_t* parentPath, const DevFindData& found,
               FileFoundCallback callback);
int OnFileFound(ObjectList* list, const char16_t* parentPath, const DevFindData& found);
// The walk FindDifference runs: WalkFiles from the root with OnFileFound. With `compared`, a file
// whose identifier it doesn't hold is listed without reading it (dataCRC 0): no comparison looks at
// its checksum, and a backup computes it as it stores the file, so the file is opened once.
// The files are read and checksummed on a few threads beside the walk; the list comes out the same.
void ScanFiles(ObjectList* list, const std::unordered_set<uint32_t>* compared = nullptr);
// How many threads ScanFiles reads with, the walk's own included (1: the walk reads every file
// itself); 0, the default, picks a few by the host's cores.
void SetScanThreads(unsigned threads);
// What the last ScanFiles with `compared` (a backup's) saw of the file `oid`: its record's and data's
// size in the storage (ObjectInfoSize plus dataSize), or 0 when it listed no such file. A backup's
// estimate of the room it needs reads it instead of asking every file again.
uint32_t ScannedFileBytes(uint32_t oid);
// The identifiers of the files the last ScanFiles found but couldn't read (another program holds
// them open without sharing); they got no entry.
const std::vector<uint32_t>& UnreadableFiles();

// --- Registry --------------------------------------------------------------------------------------

// For a key: counts are its numbers of subkeys and values, `valueName` and `data` null. For a value:
// `countOrType` is its type, `countOrSize` its data size.
using RegItemCallback = int (*)(ObjectList* list, int isKey, uint32_t root, const char16_t* keyPath,
                                uint32_t countOrType, uint32_t countOrSize, uint64_t lastWrite,
                                const char16_t* valueName, const uint8_t* data);

// Visits the key, then each subkey with everything beneath it, then the key's own values. Keys that
// can't be opened or queried are left out with everything beneath them.
void WalkRegistry(ObjectList* list, uint32_t root, const char16_t* keyPath, RegItemCallback callback);
int OnRegistryItem(ObjectList* list, int isKey, uint32_t root, const char16_t* keyPath, uint32_t countOrType,
                   uint32_t countOrSize, uint64_t lastWrite, const char16_t* valueName, const uint8_t* data);

struct RegistryRoot {
    uint32_t root;
    const char16_t* progressText;
};
extern const RegistryRoot RegistryRoots[4]; // HKCR, HKCU, HKLM, HKU with their progress texts

// --- Databases -------------------------------------------------------------------------------------

// For a database: its open handle, identifier, number of records, name (props null) and size. For a
// record: handle 0, its identifier, number of properties, property array (name null) and the size of
// its property buffer.
using DbItemCallback = int (*)(ObjectList* list, DevHandle db, uint32_t oid, uint32_t count, const char16_t* name,
                               const DevPropVal* props, uint32_t size);

// Every database but those whose name contains "\RecycleInfo", each followed by its records.
void WalkDatabases(ObjectList* list, DbItemCallback callback);
int OnDatabaseItem(ObjectList* list, DevHandle db, uint32_t oid, uint32_t count, const char16_t* name,
                   const DevPropVal* props, uint32_t size);

// The record's serialised form (per property: identifier, flags, the value by type; little-endian),
// the input of its dataCRC. Writes at most `capacity` bytes and returns their number.
size_t SerializeRecord(const DevPropVal* props, uint32_t count, uint8_t* out, size_t capacity);
// CRC-16 of the serialised form within a scratch buffer of `bufferSize` bytes; 0 without properties.
uint16_t RecordDataCrc(const DevPropVal* props, uint32_t count, uint32_t bufferSize);

// Open-database cache of the restore: 50 slots of name, identifier and handle.
inline constexpr size_t kDbCacheSlots = 50;
void ResetDbCache();
DevHandle OpenDbCached(uint32_t* oid, const char16_t* name, uint32_t sortPropId, uint32_t flags);
void CloseDbCached(DevHandle handle);
int CloseDbByName(const char16_t* name);
void CloseAllDbCached();

} // namespace kv
