// ObjectList: the keyed, doubly linked list of journal entries behind scans, the journal, session
// states and differences. Iteration yields the most recently inserted node first; putting an entry
// under a key already present replaces the entry in place. Lookups go through a hash index, so
// loading or scanning tens of thousands of entries stays linear overall.
//
// A node owns its entry: an entry handed to PutInList must come from DupEntry or AllocEntry, and is
// freed by the list when it is replaced, removed or the list is cleared.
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
    JournalEntry* entry;
    ObjectListNode* prev;
    ObjectListNode* next;
};

struct ObjectList; // opaque

// A walk position: ListFirst sets it, ListNext advances it. The node ListNext has just returned may
// be removed during the walk; after removing any other node, start again with ListFirst.
struct ListCursor {
    ObjectListNode* node;
};

ObjectList* CreateList(); // null when memory is exhausted
// Destroys the list `*variable` holds (if any; the variable becomes null) and returns a new one.
ObjectList* RecreateList(ObjectList** variable);
void DestroyList(ObjectList** variable); // clears and frees the list; the variable becomes null
void ClearList(ObjectList* list);        // frees every entry and node; the list stays usable

// The node under `key` (and its entry through `entry` when given), or null (entry null).
ObjectListNode* FindInList(ObjectList* list, const ObjectKey& key, JournalEntry** entry = nullptr);
// Stores `entry` under `key`: in place of an equal key's entry (which is freed), else in a new node at
// the head. Null when no node could be allocated; the entry then stays the caller's.
ObjectListNode* PutInList(ObjectList* list, const ObjectKey& key, JournalEntry* entry);
int RemoveFromList(ObjectList* list, const ObjectKey& key); // 1 removed, 0 not there

ListCursor ListFirst(ObjectList* list);
// 0 at the end; otherwise gives the node's key and entry (each when asked for), moves on, returns 1.
int ListNext(ListCursor* cursor, ObjectKey* key = nullptr, JournalEntry** entry = nullptr);

size_t CountList(const ObjectList* list);
uint16_t MaxSession(const ObjectList* list); // 0 for an empty list
uint16_t MinSession(const ObjectList* list); // 0xFFFF for an empty list

JournalEntry* AllocEntry();                        // zero-filled; null when memory is exhausted
JournalEntry* DupEntry(const JournalEntry& entry); // a copy; null when memory is exhausted
void FreeEntry(JournalEntry* entry);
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
