// ObjectList: the keyed list of journal entries behind scans, the journal, session states and
// differences. Iteration yields the most recently inserted entry first; putting an entry under a key
// already present replaces the entry in place. Lookups go through a hash index, so loading or scanning
// tens of thousands of entries stays linear overall.
//
// The list keeps its own copy of every entry, with its key, in an array that grows in fixed chunks:
// about 54 bytes an entry with the index. An entry never moves while it is in the list (a replacement
// is written in its place), so the pointers FindInList and ListNext give stay valid until it is removed
// or the list cleared; a removed entry's room comes back when the list is cleared.
#pragma once
#include <cstddef>
#include <cstdint>

#include "model/journal_entry.h"

namespace kv {

struct ObjectKey {
    uint16_t session;
    uint16_t propCRC;
    uint16_t dataCRC; // the entry's dataCRC for registry values, records and files; 0 otherwise
    uint32_t dwOID;
    uint32_t KestOID;

    friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

struct ObjectListNode {
    ObjectKey key;
    JournalEntry entry;
};

struct ObjectList; // opaque

// A walk position: ListFirst sets it, ListNext advances it. Any entry may be removed during a walk;
// the walk then goes on with the entries still in the list. Entries put in during a walk are not met.
struct ListCursor {
    ObjectList* list;
    size_t next; // 1 + the slot ListNext looks at first; 0 at the end
};

ObjectList* CreateList(); // null when memory is exhausted
// Destroys the list `*variable` holds (if any; the variable becomes null) and returns a new one.
ObjectList* RecreateList(ObjectList** variable);
void DestroyList(ObjectList** variable); // clears and frees the list; the variable becomes null
void ClearList(ObjectList* list);        // drops every entry; the list stays usable

// The node under `key` (and its entry through `entry` when given), or null (entry null).
ObjectListNode* FindInList(ObjectList* list, const ObjectKey& key, JournalEntry** entry = nullptr);
// Stores a copy of `entry` under `key`: in place of an equal key's entry, else as the newest. Null
// when memory is exhausted.
ObjectListNode* PutInList(ObjectList* list, const ObjectKey& key, const JournalEntry& entry);
int RemoveFromList(ObjectList* list, const ObjectKey& key); // 1 removed, 0 not there

ListCursor ListFirst(ObjectList* list);
// 0 at the end; otherwise gives the node's key and entry (each when asked for), moves on, returns 1.
int ListNext(ListCursor* cursor, ObjectKey* key = nullptr, JournalEntry** entry = nullptr);
// A walk position as a number (0 at the end, never negative) and back, for callers that keep it
// between calls.
intptr_t ListPosition(const ListCursor& cursor);
ListCursor ListAt(ObjectList* list, intptr_t position);

size_t CountList(const ObjectList* list);
uint16_t MaxSession(const ObjectList* list); // 0 for an empty list
uint16_t MinSession(const ObjectList* list); // 0xFFFF for an empty list

ObjectKey KeyOfEntry(const JournalEntry& entry);
// Puts a copy of `entry` under KeyOfEntry(entry). Always reports success, as every caller expects.
int AddEntry(ObjectList* list, const JournalEntry& entry);

// The program-wide lists: the loaded journal, the two session states of a comparison, the last
// device scan and the last difference. Each is null while it does not exist.
extern ObjectList* JournalList;
extern ObjectList* FirstList;
extern ObjectList* SecondList;
extern ObjectList* ScanList;
extern ObjectList* DiffList;

} // namespace kv
