// The journal (".jrn"): a flat array of 32-byte entries, the index of a storage. It is loaded into
// JournalList and saved by writing a temporary file (".jrn_1") and putting it in place of the journal
// in one atomic step, so a complete journal is under the name at every instant.
//
// Opening a journal also checks it against its storage file: an entry that can't belong to a sound
// storage (an unknown kind or flags, an offset outside the storage file or inside its header, data
// not behind its record, a record outside its session's stretch of the file, a deletion of a version
// no earlier session stored, the last stored item cut short by the end of the file) is set aside. It
// stays in the journal file, but no state, session list or operation sees it, and the storage counts
// as damaged until it is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kv/platform.h>

#include "model/object_info.h"
#include "model/object_list.h"

namespace kv {

// Creates JournalList and loads it from the journal file. Failures are logged; on failure there is
// no JournalList.
int OpenJournal();
// Adds every entry of the journal file to `list` (creating an empty file when there is none).
int LoadJournal(ObjectList* list);
// With `save`, writes `*list` to the journal file; in every case frees the list (`*list` becomes null).
// Saving JournalList writes the entries set aside by OpenJournal too; closing it, saved or not, forgets
// them.
bool CloseJournal(ObjectList** list, bool save, bool progress); // false: asked to save, not saved
// Writes `list` as a complete journal file at `path`, flushed; on failure nothing is left there.
bool WriteJournalFile(ObjectList* list, const std::u16string& path);

// Why an entry is damaged; whether its session number itself may be what is damaged.
struct EntryDamage {
    std::u16string why;
    bool sessionInDoubt = false;
    bool empty() const { return why.empty(); }
};

// The damaged ones among a journal's entries, in the entries' order: which (its index) and why. Only
// those are kept: a journal is nearly always sound, and a damage for every entry would take more
// memory than the entries.
struct DamagedEntry {
    size_t index;
    EntryDamage damage;
};
using DamagedEntries = std::vector<DamagedEntry>;
// The damage of entry `index`, or null for a sound one.
const EntryDamage* DamageOf(const DamagedEntries& damaged, size_t index);

// An entry OpenJournal set aside, with why, and its stored record's name and root (a registry item's
// root key) when the record can be read.
struct SetAsideEntry {
    JournalEntry entry;
    EntryDamage damage;
    bool named = false;
    std::u16string name;
    uint32_t root = 0;
};
const std::vector<SetAsideEntry>& SetAsideEntries();
// Sets aside the entry of JournalList under `key`, which a check of its stored version found
// damaged. `record` (when it could be read) names it to a person; `trusted`, when it is the entry's
// own record, also to the restore.
void SetAsideJournalEntry(const ObjectKey& key, EntryDamage damage, const ObjectInfo* record, bool trusted);
// The bytes of the journal file as last loaded that gave no entry: a journal cut short inside an
// entry, or one whose reading failed part way. Its lost entries nothing can name. 0 for a sound one.
uint32_t JournalCutBytes();

// Sessions the storage file holds whole after the last stored version the journal lists: each
// begins with its title, and the records run to the very end of the file. A journal older than its
// storage file leaves them; so does a backup stopped after its last record and before its journal
// took its place, but a backup marks the storage while it works (the journal's temporary file
// stands from its first record on), and such a tail is a stopped backup's, harmless.
struct UnlistedTail {
    uint32_t sessions = 0; // complete sessions, 0 when there are none
    uint64_t offset = 0;   // where the first of them starts
    bool stoppedBackup = false; // the storage was marked: a backup was stopped (sessions is then 0)
    bool nothingListed = false; // unmarked stored versions, and a journal that lists none of them
    // Whether the journal can't be trusted to list the storage's sessions.
    bool Unfit() const { return sessions != 0 || nothingListed; }
};
UnlistedTail FindUnlistedTail(const std::vector<JournalEntry>& entries, const DamagedEntries& damaged,
                              DevHandle storageFile, uint64_t storageSize, uint64_t headerEnd,
                              bool backupMarked);
// The open storage's unlisted sessions as OpenJournal found them.
const UnlistedTail& StorageUnlistedTail();
// Marks the open storage as having a backup under way (its temporary journal file), until the
// backup's journal takes the journal's place.
void MarkBackupUnderWay();
// Whether the open storage's journal has entries set aside or was cut short: nothing may then be
// appended to it.
bool StorageDamaged();
void ForgetSetAsideEntries();

// Why an entry can't belong to a sound journal whose storage file is `storageSize` bytes long with a
// header ending at `headerEnd`, judged by the entry alone; empty when it can.
std::u16string EntryShapeProblem(const JournalEntry& entry, uint64_t storageSize, uint64_t headerEnd);
// The damaged ones of `entries` (in any order) and why: its shape, a
// record outside the stretch of the file its session wrote (from its title to the next session's), a
// deletion that no earlier session's stored version matches field for field, and the last stored
// item cut short by the end of `storageFile` (whose record is read).
DamagedEntries FindDamagedEntries(const std::vector<JournalEntry>& entries, DevHandle storageFile,
                                  uint64_t storageSize, uint64_t headerEnd);

} // namespace kv
