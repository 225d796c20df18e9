// The object list: its chunked array of nodes, the hash index behind lookups, the walk, and the
// program-wide lists.
#include "model/object_list.h"

#include <cstdlib>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace kv {

// Keeps journal entries in a doubly linked list with a hash index from key to node beside it. The
// links give a walk its order and the index answers FindInList, on which PutInList and
// RemoveFromList build, so an insertion or removal must change both. AddEntry joins the steps: it
// copies an entry, derives its key and hands the copy to the list, which then owns it.
ObjectList* JournalList = nullptr;
ObjectList* FirstList = nullptr;
ObjectList* SecondList = nullptr;
ObjectList* ScanList = nullptr;
ObjectList* DiffList = nullptr;

namespace {

size_t HashKey(const ObjectKey& k) {
    uint64_t h = (static_cast<uint64_t>(k.dwOID) << 32) | k.KestOID;
    h ^= (static_cast<uint64_t>(k.session) << 32 | static_cast<uint64_t>(k.propCRC) << 16 | k.dataCRC) *
         0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h);
}

// Nodes per chunk: 48 KB, so a small list costs little and a large one grows without copying.
constexpr size_t kChunkNodes = 1024;

} // namespace

// Nodes sit in insertion order in chunks that never move; a removed node stays as a hole (poisoned
// for the address sanitizer) until the list is cleared, so positions and pointers stay valid. The
// index is open addressing with linear probing over node numbers (slot = node + 1, 0 = empty), at most
// three quarters full.
struct ObjectList {
    std::vector<ObjectListNode*> chunks;
    std::vector<bool> removed; // one per node handed out
    size_t count = 0;          // nodes in the list
    std::vector<uint32_t> slots; // a power of two in size, or empty

    size_t used() const { return removed.size(); }
    ObjectListNode& Node(size_t n) const { return chunks[n / kChunkNodes][n % kChunkNodes]; }
    size_t Home(const ObjectKey& key) const { return HashKey(key) & (slots.size() - 1); }

    // The slot holding `key`, or the empty slot where it would go; slots must not be empty.
    size_t Probe(const ObjectKey& key) const {
        size_t i = Home(key);
        while (slots[i] && !(Node(slots[i] - 1).key == key)) i = (i + 1) & (slots.size() - 1);
        return i;
    }

    ObjectListNode* Find(const ObjectKey& key) const {
        if (slots.empty()) return nullptr;
        const uint32_t slot = slots[Probe(key)];
        return slot ? &Node(slot - 1) : nullptr;
    }

    // Room in the index for one more node; false when memory is exhausted.
    bool ReserveSlot() {
        if (4 * (count + 1) <= 3 * slots.size()) return true;
        std::vector<uint32_t> old;
        try {
            old.assign(slots.size() < 16 ? 16 : 2 * slots.size(), 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        old.swap(slots);
        for (uint32_t slot : old)
            if (slot) slots[Probe(Node(slot - 1).key)] = slot;
        return true;
    }

    // A new node at the end of the array; null when memory is exhausted.
    ObjectListNode* Append(const ObjectKey& key, const JournalEntry& entry) {
        const size_t n = used();
        if (n >= 0xFFFFFFFFu) return nullptr;
        try {
            if (n / kChunkNodes == chunks.size()) {
                auto* chunk = static_cast<ObjectListNode*>(std::malloc(kChunkNodes * sizeof(ObjectListNode)));
                if (!chunk) return nullptr;
                ASAN_POISON_MEMORY_REGION(chunk, kChunkNodes * sizeof(ObjectListNode));
                try {
                    chunks.push_back(chunk);
                } catch (const std::bad_alloc&) {
                    std::free(chunk);
                    throw;
                }
            }
            removed.push_back(false);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        ObjectListNode* node = &Node(n);
        ASAN_UNPOISON_MEMORY_REGION(node, sizeof *node);
        return new (node) ObjectListNode{key, entry};
    }

    // Empties the slot of `key` and moves later slots of its probe chain back, so no chain is broken.
    void Erase(const ObjectKey& key) {
        const size_t mask = slots.size() - 1;
        size_t hole = Probe(key);
        for (size_t j = (hole + 1) & mask; slots[j]; j = (j + 1) & mask) {
            const size_t home = Home(Node(slots[j] - 1).key);
            // The slot at j stays when its home lies cyclically in (hole, j].
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            slots[hole] = slots[j];
            hole = j;
        }
        slots[hole] = 0;
    }

    // 1 + the newest node in the list at or below node `n` - 1, or 0.
    size_t Settle(size_t n) const {
        if (n > used()) n = used();
        while (n > 0 && removed[n - 1]) --n;
        return n;
    }
};

ObjectList* CreateList() {
    return new (std::nothrow) ObjectList;
}

// The new list is only returned: `*variable` stays null until the caller assigns the result.
ObjectList* RecreateList(ObjectList** variable) {
    DestroyList(variable);
    return CreateList();
}

void DestroyList(ObjectList** variable) {
    if (!variable || !*variable) return;
    // ObjectList has no destructor that frees nodes, so deleting it first would leak them and
    // their entries.
    ClearList(*variable);
    delete *variable;
    *variable = nullptr;
}

void ClearList(ObjectList* list) {
    if (!list) return;
    for (ObjectListNode* chunk : list->chunks) {
        ASAN_UNPOISON_MEMORY_REGION(chunk, kChunkNodes * sizeof(ObjectListNode));
        std::free(chunk);
    }
    std::vector<ObjectListNode*>().swap(list->chunks);
    std::vector<bool>().swap(list->removed);
    std::vector<uint32_t>().swap(list->slots);
    list->count = 0;
}

ObjectListNode* FindInList(ObjectList* list, const ObjectKey& key, JournalEntry** entry) {
    ObjectListNode* node = list ? list->Find(key) : nullptr;
    if (entry) *entry = node ? &node->entry : nullptr;
    return node;
}

ObjectListNode* PutInList(ObjectList* list, const ObjectKey& key, const JournalEntry& entry) {
    if (!list) return nullptr;
    if (ObjectListNode* existing = list->Find(key)) {
        existing->entry = entry;
        return existing;
    }
    if (!list->ReserveSlot()) return nullptr;
    ObjectListNode* node = list->Append(key, entry);
    if (!node) return nullptr;
    list->slots[list->Probe(key)] = static_cast<uint32_t>(list->used());
    ++list->count;
    return node;
}

int RemoveFromList(ObjectList* list, const ObjectKey& key) {
    if (!list || !list->Find(key)) return 0;
    const size_t n = list->slots[list->Probe(key)] - 1;
    list->Erase(key);
    list->removed[n] = true;
    ASAN_POISON_MEMORY_REGION(&list->Node(n), sizeof(ObjectListNode));
    --list->count;
    return 1;
}

ListCursor ListFirst(ObjectList* list) {
    return ListCursor{list, list ? list->Settle(list->used()) : 0};
}

int ListNext(ListCursor* cursor, ObjectKey* key, JournalEntry** entry) {
    if (!cursor || !cursor->list) return 0;
    const size_t n = cursor->list->Settle(cursor->next); // its next node may have gone since
    if (n == 0) {
        cursor->next = 0;
        return 0;
    }
    ObjectListNode& node = cursor->list->Node(n - 1);
    if (key) *key = node.key;
    if (entry) *entry = &node.entry;
    cursor->next = cursor->list->Settle(n - 1);
    return 1;
}

intptr_t ListPosition(const ListCursor& cursor) {
    return static_cast<intptr_t>(cursor.next);
}

ListCursor ListAt(ObjectList* list, intptr_t position) {
    return ListCursor{list, position > 0 ? static_cast<size_t>(position) : 0};
}

size_t CountList(const ObjectList* list) {
    return list ? list->count : 0;
}

uint16_t MaxSession(const ObjectList* list) {
    uint16_t highest = 0;
    for (size_t n = 0; list && n < list->used(); ++n)
        if (!list->removed[n] && list->Node(n).entry.session > highest) highest = list->Node(n).entry.session;
    return highest;
}

uint16_t MinSession(const ObjectList* list) {
    uint16_t lowest = 0xFFFF;
    for (size_t n = 0; list && n < list->used(); ++n)
        if (!list->removed[n] && list->Node(n).entry.session < lowest) lowest = list->Node(n).entry.session;
    return lowest;
}

ObjectKey KeyOfEntry(const JournalEntry& e) {
    // Files carry their data checksum in the key too: two versions of a file whose description is
    // unchanged but whose contents changed must not collapse into one entry of a session.
    const bool keyedByData = e.kind == OBJ_REG_VALUE || e.kind == OBJ_RECORD || e.kind == OBJ_FILE;
    // For keys, databases and titles the data checksum counts as 0, so within one session a change
    // in data alone gives the same key, and the later entry replaces the earlier one.
    return ObjectKey{e.session, e.propCRC, keyedByData ? e.dataCRC : uint16_t{0}, e.dwOID, e.KestOID};
}

int AddEntry(ObjectList* list, const JournalEntry& entry) {
    PutInList(list, KeyOfEntry(entry), entry);
    return 1;
}

} // namespace kv
