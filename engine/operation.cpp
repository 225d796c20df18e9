// The three operations the shell runs: a backup into a new session, a restore to a session, and the
// special restore of one session's changes.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/engine.h"
#include "engine/stored_check.h"
#include "model/crc16.h"
#include "scan/difference.h"
#include "scan/exclusions.h"
#include "scan/scans.h"
#include "storage/journal.h"
#include "storage/progress.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

constexpr uint64_t kSpaceMargin = 10000;

DevHandle OpenStorageFile() {
    const std::u16string& path = DerivedStorageNames().storageFilePath;
    if (path.empty()) return DEV_INVALID_HANDLE;
    return DevCreateFile(path.c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING,
                         0);
}

void StepDone(int times) {
    for (int i = 0; i < times; ++i) StepProgress(u"Окончено.");
}

bool IsRegistryKind(uint8_t kind) {
    return kind == OBJ_REG_VALUE || kind == OBJ_REG_KEY;
}

// The name and root of a registry item, the storage's version when it is stored, else the live one.
bool RegistryIdentity(const JournalEntry& e, DevHandle storage, std::u16string* name, uint32_t* root) {
    ObjectInfo info{};
    const int ok = e.propOffset ? GetInfoFromStorage(e.propOffset, &info, storage)
                                : GetOIDInfo(e.KestOID, e.dwOID, &info);
    if (!ok) return false;
    *name = std::u16string(info.name, info.nameLength / 2);
    *root = info.attr;
    return true;
}

// Marks JF_FAILED on every JF_DELETE entry whose object's new version could not be stored: the
// session then keeps the last stored version instead of recording the object as gone.
void KeepOldVersionsOfFailedItems(ObjectList* list, DevHandle storage) {
    struct Failed {
        uint8_t kind;
        uint32_t dwOID;
        bool named;
        std::u16string name;
        uint32_t root;
    };
    std::vector<Failed> failed;
    ListCursor cursor = ListFirst(list);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e)) {
        if (!(e->flags & JF_FAILED) || !(e->flags & JF_ADD)) continue;
        Failed f{e->kind, e->dwOID, false, {}, 0};
        if (IsRegistryKind(e->kind)) f.named = RegistryIdentity(*e, storage, &f.name, &f.root);
        failed.push_back(std::move(f));
    }
    if (failed.empty()) return;
    cursor = ListFirst(list);
    while (ListNext(&cursor, nullptr, &e)) {
        if (!(e->flags & JF_DELETE) || (e->flags & JF_FAILED)) continue;
        std::u16string name;
        uint32_t root = 0;
        bool haveName = false, triedName = false;
        for (const Failed& f : failed) {
            if (f.kind != e->kind) continue;
            bool same = false;
            if (IsRegistryKind(e->kind)) {
                if (!f.named) continue;
                if (!triedName) {
                    haveName = RegistryIdentity(*e, storage, &name, &root);
                    triedName = true;
                }
                same = haveName && root == f.root && name == f.name;
            } else {
                same = e->dwOID == f.dwOID;
            }
            if (same) {
                e->flags |= JF_FAILED;
                break;
            }
        }
    }
}

} // namespace

uint32_t EstimateItemSize(const JournalEntry& entry) {
    if (!(entry.flags & JF_ADD)) return 0;
    // A file as the scan saw it a moment ago: under Wine every look at a file by its path costs.
    if (entry.kind == OBJ_FILE)
        if (const uint32_t bytes = ScannedFileBytes(entry.dwOID)) return bytes;
    ObjectInfo info{};
    if (!GetOIDInfo(entry.KestOID, entry.dwOID, &info)) return 0;
    return kObjectInfoHeaderSize + 2 + info.nameLength + info.dataSize;
}

int64_t JournalFileSize() {
    const std::u16string& path = DerivedStorageNames().journalPath;
    if (path.empty()) return -1;
    const DevHandle file =
        DevCreateFile(path.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE, DEV_OPEN_EXISTING, 0);
    if (file == DEV_INVALID_HANDLE) return -1;
    uint32_t high = 0;
    const uint32_t low = DevGetFileSize(file, &high);
    const bool failed = low == 0xFFFFFFFF && DevGetLastError() != 0;
    DevCloseHandle(file);
    return failed ? -1 : static_cast<int64_t>((uint64_t{high} << 32) | low);
}

void EndOperation(bool freeDiffList) {
    DestroyList(&ScanList);
    DestroyList(&FirstList);
    DestroyList(&SecondList);
    if (freeDiffList) DestroyList(&DiffList);
}

namespace {

// A file the scan couldn't read (another program holds it open) isn't recorded as gone: its stored
// version stays in the session, so that a restore to it doesn't delete the file from the device.
void KeepUnreadableFiles(ObjectList* diff) {
    const std::vector<uint32_t>& unreadable = UnreadableFiles();
    if (unreadable.empty()) return;
    const std::unordered_set<uint32_t> oids(unreadable.begin(), unreadable.end());
    std::vector<ObjectKey> kept;
    ListCursor cursor = ListFirst(diff);
    ObjectKey key{};
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, &key, &e))
        if (e->kind == OBJ_FILE && (e->flags & JF_DELETE) && oids.contains(e->dwOID)) kept.push_back(key);
    for (const ObjectKey& k : kept) RemoveFromList(diff, k);
}

// The CRC-16 of `length` stored bytes at `offset` of the storage file; false when they can't be read.
bool StoredBytesCrc(DevHandle storage, uint32_t offset, uint32_t length, uint16_t* crc) {
    int32_t high = 0;
    if (DevSetFilePointer(storage, static_cast<int32_t>(offset), &high, DEV_FILE_BEGIN) == DEV_INVALID_SET_FILE_POINTER &&
        DevGetLastError() != 0)
        return false;
    std::vector<uint8_t> chunk(std::min<uint32_t>(length, 1 << 20));
    *crc = kCrc16Start;
    for (uint32_t done = 0; done < length;) {
        uint32_t got = 0;
        const uint32_t want = std::min<uint32_t>(length - done, static_cast<uint32_t>(chunk.size()));
        if (!DevReadFile(storage, chunk.data(), want, &got) || got == 0) return false;
        *crc = Crc16(chunk.data(), got, *crc);
        done += got;
    }
    return true;
}

// A file the scan finds with the record the storage holds for it (name, size, time, attributes) but
// other contents is most likely a file changed in the same second, or a damaged data checksum in its
// entry: the stored data tells, read for such files alone. Damaged entries are set aside.
void SetAsideContradictedFileChecksums(ObjectList* diff, DevHandle storage) {
    std::unordered_map<uint32_t, const JournalEntry*> scanned; // dwOID -> the live file's entry
    ListCursor cursor = ListFirst(diff);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e))
        if (e->kind == OBJ_FILE && (e->flags & JF_ADD)) scanned.emplace(e->dwOID, e);
    struct Damaged {
        JournalEntry entry;
        ObjectInfo info;
        uint16_t crc;
    };
    std::vector<Damaged> damaged;
    cursor = ListFirst(diff);
    while (ListNext(&cursor, nullptr, &e)) {
        if (e->kind != OBJ_FILE || !(e->flags & JF_DELETE) || e->dataOffset == kNoDataOffset || e->propOffset == 0) continue;
        const auto live = scanned.find(e->dwOID);
        if (live == scanned.end() || live->second->propCRC != e->propCRC || live->second->dataCRC == e->dataCRC) continue;
        ObjectInfo info{};
        uint16_t crc = 0;
        if (!GetInfoFromStorage(e->propOffset, &info, storage) || !StoredBytesCrc(storage, e->dataOffset, info.dataSize, &crc))
            continue; // the restore's own checks meet it
        if (crc != e->dataCRC) damaged.push_back({*e, info, crc});
    }
    for (const Damaged& d : damaged)
        SetAsideJournalEntry(KeyOfEntry(d.entry), EntryDamage{DataCrcProblem(d.crc, d.entry.dataCRC), false}, &d.info, true);
}

// The states after which DiffList holds the actions a restore couldn't apply, for the errors view.
bool KeepsUnapplied(int state) { return state == STATE_NO_FILES || state == STATE_DAMAGED; }

bool SessionInJournal(uint16_t session) {
    if (!JournalList || session == 0) return false;
    ListCursor cursor = ListFirst(JournalList);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e))
        if (e->session == session) return true;
    return false;
}

// A journal cut short may have lost any entry, so what it lists as a session can't be trusted: it is
// named as the damage.
void AddCutJournalDamage() {
    if (JournalCutBytes() == 0) return;
    AddOperationDamage({0, 0, 0, 0, DerivedStorageNames().journalPath,
                        Decimal(JournalCutBytes()) + u" bytes of it give no whole entry (cut short, or they can't be read): "
                                                     u"entries are lost"});
}

void AddSetAsideDamage() {
    for (const SetAsideEntry& aside : SetAsideEntries())
        AddOperationDamage(
            {aside.entry.kind, aside.root, aside.entry.dwOID, aside.entry.KestOID, aside.name, aside.damage.why});
}

// Whether an entry set aside as damaged may belong to the state of `session`.
bool SetAsideUpTo(uint16_t session) {
    for (const SetAsideEntry& aside : SetAsideEntries())
        if (aside.entry.session <= session || aside.damage.sessionInDoubt) return true;
    return false;
}

// Why a restore can't rely on the journal at all, named in OperationDamage: it lost entries, it is
// older than its storage file (whose newer sessions a restore would undo without a word), or the
// session asked for (`session`, when given) may be among its damaged entries. False when the journal
// can be relied on.
bool JournalUnfitForRestore(const uint16_t* session) {
    if (JournalCutBytes() != 0) {
        AddCutJournalDamage();
        return true;
    }
    if (const UnlistedTail& tail = StorageUnlistedTail(); tail.sessions != 0) {
        AddOperationDamage({0, 0, 0, 0, DerivedStorageNames().storageFilePath,
                            u"it holds " + Decimal(tail.sessions) + u" whole sessions from offset " +
                                Decimal(static_cast<int64_t>(tail.offset)) +
                                u" on that the journal doesn't list: the journal is older than the storage file"});
        return true;
    } else if (tail.nothingListed) {
        AddOperationDamage({0, 0, 0, 0, DerivedStorageNames().journalPath,
                            u"it lists none of the versions the storage file holds from offset " +
                                Decimal(static_cast<int64_t>(tail.offset)) + u" on"});
        return true;
    }
    if (session && !SessionInJournal(*session) && StorageDamaged()) {
        AddSetAsideDamage();
        return true;
    }
    return false;
}

} // namespace

int BackupSession(uint16_t session, const char16_t* description, bool automatic, int* state,
                  uint64_t* bytesNeeded) {
    *state = STATE_DONE;
    ClearOperationDamage();
    // A new session appended to a damaged storage could land where its damaged entries point (a cut
    // storage file), would copy a damaged version into its deletions, and the journal save would have
    // to pass judgement on what was set aside.
    SetAsideDisagreeingVersions();
    if (StorageDamaged()) {
        AddSetAsideDamage();
        AddCutJournalDamage();
        *state = STATE_DAMAGED;
        return 0;
    }
    if (!FindDifference(static_cast<uint16_t>(session - 1), true)) {
        EndOperation(false);
        *state = STATE_DIFF_FAILED;
        return 0;
    }
    KeepUnreadableFiles(DiffList);
    if (const DevHandle stored = OpenStorageFileShared(); stored != DEV_INVALID_HANDLE) {
        SetAsideContradictedFileChecksums(DiffList, stored);
        DevCloseHandle(stored);
        if (StorageDamaged()) {
            EndOperation(true);
            AddSetAsideDamage();
            *state = STATE_DAMAGED;
            return 0;
        }
    }
    if (CountList(DiffList) == 0) {
        StepDone(4);
        EndOperation(true);
        *state = STATE_NOTHING;
        return 1;
    }
    const DevHandle storage = OpenStorageFile();
    if (storage == DEV_INVALID_HANDLE) {
        EndOperation(false);
        *state = STATE_NO_FILES;
        return 0;
    }
    int32_t high = 0;
    DevSetFilePointer(storage, 0, &high, DEV_FILE_END);
    SetSessionDescription(description);

    JournalEntry title{};
    title.dataOffset = 0;
    title.session = session;
    title.flags = JF_ADD;
    title.kind = OBJ_TITLE;
    AddEntry(DiffList, title);

    uint64_t estimate = 0;
    ListCursor cursor = ListFirst(DiffList);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e)) {
        e->session = session;
        estimate += EstimateItemSize(*e) + kJournalEntrySize;
    }
    const uint64_t freeBytes = CardFreeBytes();
    const int64_t journalSize = JournalFileSize();
    if (journalSize < 0) {
        *state = STATE_NO_FILES;
        EndOperation(false);
        DevCloseHandle(storage);
        return 0;
    }
    const uint64_t needed = estimate + static_cast<uint64_t>(journalSize) + kSpaceMargin;
    if (bytesNeeded) *bytesNeeded = needed;
    if (freeBytes < needed) {
        *state = STATE_NO_SPACE;
        EndOperation(false);
        DevCloseHandle(storage);
        return 0;
    }

    uint32_t failed = 0;
    MarkBackupUnderWay();
    BackupItems(storage, DiffList, &failed);
    if (failed) KeepOldVersionsOfFailedItems(DiffList, storage);
    DevFlushFileBuffers(storage);
    DevCloseHandle(storage);

    if (JournalList) {
        cursor = ListFirst(DiffList);
        while (ListNext(&cursor, nullptr, &e))
            if (!(e->flags & JF_FAILED)) AddEntry(JournalList, *e);
        // Without its entries the data just appended is no session (a card filled up by someone else,
        // say): the backup failed, whatever was stored.
        if (!CloseJournal(&JournalList, true, true)) {
            *state = STATE_NO_FILES;
            EndOperation(true);
            if (!automatic) OpenJournal();
            return 0;
        }
    }
    EndOperation(true);
    if (automatic) return 1;
    if (!OpenJournal()) {
        *state = STATE_NO_JOURNAL;
        EndOperation(false);
        return 0;
    }
    return 1;
}

bool EstimateFreshBackup(uint64_t* bytesNeeded) {
    ClearOperationDamage();
    if (!FindDifference(0, true)) {
        EndOperation(false);
        return false;
    }
    KeepUnreadableFiles(DiffList);
    JournalEntry title{};
    title.flags = JF_ADD;
    title.kind = OBJ_TITLE;
    AddEntry(DiffList, title);
    uint64_t estimate = kStorageHeaderSize + 4 + kSpaceMargin;
    ListCursor cursor = ListFirst(DiffList);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e)) estimate += EstimateItemSize(*e) + kJournalEntrySize;
    EndOperation(true);
    *bytesNeeded = estimate;
    return true;
}

uint64_t StorageBytes() {
    uint64_t total = 0;
    for (const std::u16string* path : {&DerivedStorageNames().storageFilePath, &DerivedStorageNames().journalPath}) {
        DevFindData data{};
        const DevHandle find = path->empty() ? DEV_INVALID_HANDLE : DevFindFirstFile(path->c_str(), &data);
        if (find == DEV_INVALID_HANDLE) continue;
        DevFindClose(find);
        total += uint64_t{data.sizeHigh} << 32 | data.sizeLow;
    }
    return total;
}

uint64_t CardFreeBytes() {
    std::u16string folder;
    GetStorageFolder(&folder);
    uint64_t freeBytes = 0, total = 0, totalFree = 0;
    if (folder.empty() || !DevGetDiskFreeSpaceEx(folder.c_str(), &freeBytes, &total, &totalFree)) return 0;
    return freeBytes;
}

int RestoreToSession(uint16_t session, int* state) {
    *state = STATE_DONE;
    ClearOperationDamage();
    CurrentRestoreCommand = kCmdRestore;
    SetAsideDisagreeingVersions();
    // Nothing is restored from a journal that lost entries or sessions: an object whose entries are
    // gone would be removed or left in the wrong version.
    if (JournalUnfitForRestore(&session)) {
        *state = STATE_DAMAGED;
        return 0;
    }
    // The state of a session the journal doesn't hold is empty: restoring it would remove everything.
    if (!SessionInJournal(session)) {
        *state = STATE_NO_SUCH_SESSION;
        return 0;
    }
    if (!FindDifference(session)) {
        EndOperation(false);
        *state = STATE_DIFF_FAILED;
        return 0;
    }
    const DevHandle storage = OpenStorageFile();
    if (storage == DEV_INVALID_HANDLE) {
        EndOperation(false);
        *state = STATE_NO_FILES;
        return 0;
    }
    ApplyDiffFilters(DiffList, RestoreFilters, storage);
    // No differences from a state that lacks damaged entries is no proof the device is as the session
    // has it: the restore then names them.
    if (CountList(DiffList) == 0 && !SetAsideUpTo(session)) {
        DevCloseHandle(storage);
        StepDone(3);
        EndOperation(true);
        *state = STATE_NOTHING;
        return 1;
    }
    DevCloseHandle(storage);
    if (!ApplyRestoreList(DiffList, state, session)) EndOperation(false);
    if (JournalList) CloseJournal(&JournalList, true, true);
    if (!OpenJournal()) {
        if (!KeepsUnapplied(*state)) *state = STATE_NO_JOURNAL;
        EndOperation(false);
        return 0;
    }
    EndOperation(!KeepsUnapplied(*state));
    return 1;
}

int SpecialRestore(bool reverse, int* state, const std::vector<ObjectKey>* chosen) {
    *state = STATE_DONE;
    ClearOperationDamage();
    CurrentRestoreCommand = reverse ? kCmdSpecialAdd : kCmdSpecialRemove;
    SetAsideDisagreeingVersions();
    if (JournalUnfitForRestore(nullptr)) {
        EndOperation(false);
        *state = STATE_DAMAGED;
        return 0;
    }
    const DevHandle storage = OpenStorageFile();
    if (storage == DEV_INVALID_HANDLE) {
        EndOperation(false);
        *state = STATE_NO_FILES;
        return 0;
    }
    if (reverse) ReverseRestoreList(DiffList);
    // Narrowed once turned round, so that JF_DELETE is a write-back whichever way the changes go.
    if (chosen) KeepChosenDifferences(DiffList, *chosen, storage);
    ApplyDiffFilters(DiffList, RestoreFilters, storage);
    DevCloseHandle(storage);
    if (chosen && CountList(DiffList) == 0) {
        StepDone(3);
        EndOperation(true);
        *state = STATE_NOTHING;
        return 1;
    }
    if (!ApplyRestoreList(DiffList, state)) EndOperation(false);
    if (JournalList) CloseJournal(&JournalList, false, false);
    if (!OpenJournal()) {
        if (!KeepsUnapplied(*state)) *state = STATE_NO_JOURNAL;
        EndOperation(false);
        return 0;
    }
    EndOperation(!KeepsUnapplied(*state));
    return 1;
}

} // namespace kv
