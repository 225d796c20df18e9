// The backup and restore engine: storing the objects of a difference list into the storage file,
// applying a restore list back to the device, restoring databases and records, the three operations
// the shell runs, and reading a difference list object by object for the tree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kv/platform.h>

#include "model/object_info.h"
#include "model/object_list.h"

namespace kv {

// ---------------------------------------------------------------------------------------------
// Shared state of an operation.

// The private heap every property buffer comes from (the program entry sets it; until then the
// process heap is used).
DevHandle EngineHeap();
void SetEngineHeap(DevHandle heap);

// The restore page's button of the last restore request: 1002 normal restore, 1037 "+", 1038 "--".
inline constexpr uint32_t kCmdRestore = 1002;
inline constexpr uint32_t kCmdSpecialAdd = 1037;
inline constexpr uint32_t kCmdSpecialRemove = 1038;
extern uint32_t CurrentRestoreCommand;
bool IsSpecialRestore();

// ---------------------------------------------------------------------------------------------
// Backup writer.

// Appends `length` bytes at the end of the storage file; `*offset` is where they went.
int AppendToStorage(DevHandle storage, const void* bytes, uint32_t length, uint32_t* offset);
int StoreFileData(const char16_t* fileName, DevHandle storage, uint32_t length, uint32_t* dataOffset,
                  uint16_t* dataCRC);
int StoreData(DevHandle storage, ObjectInfo* info, uint32_t dwOID, uint32_t* dataOffset, uint16_t* dataCRC);
int StoreItem(DevHandle storage, JournalEntry* entry);
// Stores every JF_ADD entry of `list`; a failed one gets JF_FAILED, a log line and is counted.
int BackupItems(DevHandle storage, ObjectList* list, uint32_t* failed);

// ---------------------------------------------------------------------------------------------
// Restore reader.

enum RestoreAction { ACTION_WRITE_BACK = 0, ACTION_REMOVE = 1 };

// What became of one object a restore action was given. Removing an object that is gone already,
// and leaving alone one a restore never touches (a ROM file, the device's locale), count as applied.
// Damaged: the stored version doesn't match its checksum; the live object is left as it was and the
// action isn't tried again.
enum class RestoreOutcome { Applied, Failed, Damaged };

// A read-only view covering [offset, offset + length) of `mapping`, starting at the offset rounded
// down to the allocation granularity; `*distance` is the offset's distance from the view's start.
// Null for no mapping or a zero length. Unmap with DevUnmapViewOfFile.
const uint8_t* MapRange(DevHandle mapping, uint32_t offset, uint32_t length, uint32_t* distance);
// Copies `length` stored bytes at `offset` into `output` (chunks bounded by the free store and
// memory, a flush and a pause after each); `*crc`, when given, continues the CRC-16 over them.
int CopyMappedToFile(DevHandle output, DevHandle mapping, uint32_t offset, uint32_t length, uint32_t* written,
                     uint16_t* crc = nullptr);

// Whether a write-back or removal of a registry value may touch it: the device's default locale and
// code page are only ever set to ones the device has, and never removed.
bool LocaleValueGuard(uint32_t root, const char16_t* keyPath, const char16_t* valueName, const uint8_t* data,
                      uint32_t dataSize, RestoreAction action);
RestoreOutcome RestoreRegistryItem(const uint8_t* data, const ObjectInfo& info, RestoreAction action);
bool IsPresentNotInRom(const char16_t* path);
// A file's write-back checks the copied data against `dataCRC` (-1: not checked) before it takes the
// live file's place. A read-only file is kept: its removal or write-back fails.
RestoreOutcome RestoreFile(DevHandle mapping, uint32_t dataOffset, const ObjectInfo& info, uint32_t* newOid,
                           RestoreAction action, int32_t dataCRC = -1);
// A copy written beside its target that waits for its batch's data to be on disk before it takes the
// target's place: with HoldCopies given a list, RestoreFile adds each such copy to it (and reports
// the write-back applied, its identifier 0) instead of renaming it at once. PlaceCopy puts one in
// place once DevSyncBatch has said its data is on disk (false: it failed, and the copy is gone).
struct HeldCopy {
    std::u16string temp, target;
    uint32_t attr = 0, copyAttr = 0, oid = 0;
    size_t item = 0; // the caller's own
};
void HoldCopies(std::vector<HeldCopy>* held);
bool PlaceCopy(const HeldCopy& copy, uint32_t* newOid);
// Carries out one planned action on the object `info` describes (`data`: its checked stored data, for
// a registry value, database or record); `*newOid` is the identifier a write-back gave the object.
RestoreOutcome DoRestoreRecord(const JournalEntry& entry, const ObjectInfo& info, const uint8_t* data,
                               uint32_t* newOid, DevHandle mapping);
void ReverseRestoreList(ObjectList* list);

// Status codes ApplyRestoreList hands out: operation states (below).
inline constexpr int RESTORE_SOME_FAILED = 4;    // STATE_NO_FILES
inline constexpr int RESTORE_NO_STORAGE_MAP = 7; // STATE_NO_MAPPING
inline constexpr int RESTORE_DAMAGED = 10;       // STATE_DAMAGED
// Plans the restore of `list`, then carries it out (engine/restore.cpp tells how). Objects whose
// stored version is damaged, or that a damaged journal entry of a session up to `damagedUpTo` names,
// are left as they are and named in OperationDamage (status 10); other actions that can't be applied
// give status 4. Either way the list keeps the unapplied actions, turned round.
int ApplyRestoreList(ObjectList* list, int* status, uint16_t damagedUpTo = 0xFFFF);

// ---------------------------------------------------------------------------------------------
// Database restore.

struct KeyPropertyRow {
    const char16_t* database;
    uint32_t propid; // 0 ends the table
};
extern const KeyPropertyRow KeyPropertyTable[];

bool DatabaseIsEmpty(uint32_t oid);
uint32_t FindRecordToOverwrite(DevHandle db, const char16_t* dbName, const DevPropVal* props, uint16_t count,
                               uint32_t oldOid);
RestoreOutcome RestoreDatabaseItem(const uint8_t* data, const ObjectInfo& info, uint32_t dwOID,
                                   uint32_t* newOid, RestoreAction action);

// ---------------------------------------------------------------------------------------------
// Orchestration. The states of a backup and of a restore, one numbering for both (the engine hands
// out 1-7 and 10; the shell's run procedures add 8 and 9 around it).

enum OperationState : int {
    STATE_NONE = 0,              // not run: a restore starts here
    STATE_DONE = 1,
    STATE_NOTHING = 2,           // no differences, nothing to do
    STATE_DIFF_FAILED = 3,       // the differences couldn't be computed
    STATE_NO_FILES = 4,          // files can't be opened, or some actions failed
    STATE_NO_JOURNAL = 5,        // the journal can't be read again afterwards
    STATE_NO_SPACE = 6,          // backup: not enough room on the card
    STATE_NO_SUCH_SESSION = 6,   // restore: no session to restore
    STATE_NO_MAPPING = 7,        // restore: the storage can't be mapped for reading
    STATE_FAILED_START = 8,      // the automatic starts couldn't be suspended
    STATE_NO_PROGRAM_MEMORY = 9, // too little program memory to begin
    STATE_DAMAGED = 10,          // a backup appends nothing to a damaged storage; a restore leaves the
                                 // damaged objects as they are (OperationDamage names them)
};

// An object the last operation found damaged: a restore left it as it was; a backup refused to
// build on the storage. `name` is the stored record's (a registry value's key path, U+00FF and
// name), empty when not even the record could be read; `root` is a registry item's root key.
struct DamagedObject {
    uint8_t kind = 0;
    uint32_t root = 0;
    uint32_t dwOID = 0, KestOID = 0;
    std::u16string name;
    std::u16string why;
};
const std::vector<DamagedObject>& OperationDamage();
// The database and record actions the last special restore left out because the setting
// AdvancedDBRestoring is off: the person is told that the databases were not restored.
uint32_t DatabaseActionsLeftOut();
void SetDatabaseActionsLeftOut(uint32_t count);
void ClearOperationDamage();
void AddOperationDamage(DamagedObject object);
// The name a person reads: a path, or a registry item as HKCU\key\value.
std::u16string DamagedObjectName(const DamagedObject& object);

// Copies `text` (at most 199 characters) into SessionDescription, the description of the session
// being backed up.
void SetSessionDescription(const char16_t* text);

uint32_t EstimateItemSize(const JournalEntry& entry);
int64_t JournalFileSize();
void EndOperation(bool freeDiffList);
int BackupSession(uint16_t session, const char16_t* description, bool automatic, int* state,
                  uint64_t* bytesNeeded = nullptr);
// The card bytes a backup into a storage started anew would need: every object on the device, the
// title, the new storage file's header and the margin every backup keeps. False when the device
// can't be compared.
bool EstimateFreshBackup(uint64_t* bytesNeeded);
// The bytes the open storage's two files take on the card, and the bytes free in its folder.
uint64_t StorageBytes();
uint64_t CardFreeBytes();
int RestoreToSession(uint16_t session, int* state);
// Applies ("+", `reverse`) or takes back the changes of the session DiffList holds; with `chosen`,
// only those of the chosen entries (KeepChosenDifferences).
int SpecialRestore(bool reverse, int* state, const std::vector<ObjectKey>* chosen = nullptr);

// ---------------------------------------------------------------------------------------------
// Putting back only what was chosen.

// The entries of DiffList that EnumDifferences read at `positions`: the cursor as it was before each
// read, kEnumStart for the first. Positions that aren't in the list any more are left out.
std::vector<ObjectKey> DifferencesAt(const std::vector<intptr_t>& positions);
// True when every chosen entry still in DiffList is a database or a record.
bool OnlyDatabaseDifferences(const std::vector<ObjectKey>& chosen);
// Narrows a restore list (JF_ADD removes, JF_DELETE writes back) to the `chosen` entries and what
// their write-backs need in order to exist, when the same session made or removed it: the folders of
// a file or folder, the keys of a value or key, the database of a record. `storage` is the open
// storage file the entries' records are read from.
void KeepChosenDifferences(ObjectList* list, const std::vector<ObjectKey>& chosen, DevHandle storage);

// ---------------------------------------------------------------------------------------------
// Difference enumeration for the tree.

inline constexpr int ENUM_ITEM = 0;
inline constexpr int ENUM_END = -1;
inline constexpr int ENUM_NO_INFO = -3;
inline constexpr int ENUM_NO_CURSOR = -4;
inline constexpr intptr_t kEnumStart = -1; // the cursor before the first call

int ReadEntryData(uint8_t* buffer, uint32_t size, const JournalEntry& entry, const ObjectInfo& info,
                  DevHandle storage);
// One item of DiffList per call. `cursor` holds kEnumStart before the first call and the position
// afterwards; `storage` holds 0 before the first call and the open storage file until the end
// (-1), when the enumerator closes it. Every out argument and the name may be null; with `data` the
// item's data is delivered too (a registry value's 520 bytes, a record's stored buffer) into
// `*data`, or into a zero-filled block of EngineHeap() that the enumerator allocates when `*data` is
// null.
int EnumDifferences(uint32_t* kind, uint32_t* flags, char16_t* name, uint32_t nameChars, uint32_t* value,
                    uint8_t** data, intptr_t* cursor, uintptr_t* storage);

} // namespace kv
