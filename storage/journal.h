// The journal (".jrn"): a flat array of 32-byte entries, the index of a storage. It is loaded into
// JournalList and saved by writing a temporary file (".jrn_1") and putting it in place of the journal
// in one atomic step, so a complete journal is under the name at every instant.
#pragma once

#include "model/object_list.h"

namespace kv {

// Creates JournalList and loads it from the journal file. Failures are logged; on failure there is
// no JournalList.
int OpenJournal();
// Adds every entry of the journal file to `list` (creating an empty file when there is none).
int LoadJournal(ObjectList* list);
// With `save`, writes `*list` to the journal file; in every case frees the list (`*list` becomes null).
void CloseJournal(ObjectList** list, bool save, bool progress);

} // namespace kv
