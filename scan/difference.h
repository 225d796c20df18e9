// The difference computation: what differs between two states of the object store. A state is the
// device now (ScanList, filled by the scans) or the storage as of a session (rebuilt from JournalList).
// The result, DiffList, marks each object that is not the same in both states: JF_ADD for the second
// state's version, JF_DELETE for the first state's.
#pragma once
#include <cstdint>

#include <kv/platform.h>

#include "model/object_list.h"

namespace kv {

// The storage as of `session` from `journal` into `out`: each object's latest stored version up to the
// session, without those recorded as gone, plus the session's title entry. Keys have session 0. A
// deletion removes exactly the version it is a copy of, whatever the order of the journal, so
// `storageFile` is not read.
void BuildSessionState(ObjectList* out, ObjectList* journal, uint16_t session, DevHandle storageFile);

// Both passes: the second state against the first (JF_ADD), then the first against the second
// (JF_DELETE). A missing list counts as empty; with both missing nothing is done.
void CmpLists(ObjectList* first, ObjectList* second, ObjectList* out, DevHandle storageFile);
// One pass: every unmatched entry of `outer` takes the first unmatched entry of `inner`, from the
// head, that is the same object; entries that find none go to `out` with `mark`.
void CmpListsPass(ObjectList* outer, ObjectList* inner, ObjectList* out, uint16_t mark, DevHandle storageFile);
// Puts a copy of `entry` marked with `mark` into `out` (titles are left out); logs "Key is equal" when
// the key was taken.
void AddDifference(ObjectList* out, const JournalEntry& entry, uint16_t mark);
// 1 when the two registry entries name the same key or value (their records' names are equal).
int IsEqualRegs(const JournalEntry& x, const JournalEntry& y, DevHandle storageFile);

// Whether two entries are the same object: the general rule, or for registry items the registry rule.
bool IsSameObject(const JournalEntry& outer, const JournalEntry& inner, DevHandle storageFile);

// The device against the storage as of `session` (0: an empty first state). 1 when FirstList, ScanList
// and DiffList are ready. For a backup, a file the state doesn't hold is added whatever it holds: the
// scan leaves its checksum to the backup (ScanFiles).
int FindDifference(uint16_t session, bool forBackup = false);
// The storage as of `first` against the storage as of `second` (0: an empty state). 1 when FirstList,
// SecondList and DiffList are ready.
int FindDifferenceEx(uint16_t first, uint16_t second);
// Frees the five lists without saving and empties the registry item table.
void FreeScanLists();

// The message box FindDifference shows when DiffList can't be made; the shell installs it.
class ScanMessageBox {
public:
    virtual ~ScanMessageBox() = default;
    // A box without owner, brought to the foreground, with an OK button.
    virtual void ShowMessage(const char16_t* text, const char16_t* caption) = 0;
};
ScanMessageBox* SetScanMessageBox(ScanMessageBox* box); // returns the previous one

// Opens the storage file of the current storage for reading and writing, others may read, only when
// it exists; the invalid handle when it can't.
DevHandle OpenStorageFileShared();

} // namespace kv
