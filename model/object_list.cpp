// The object list: its nodes and their pools, the hash index behind lookups, the cursor, and the program-wide lists.
#include "model/object_list.h"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace kv {

ObjectList* JournalList = nullptr;
ObjectList* FirstList = nullptr;
ObjectList* SecondList = nullptr;
ObjectList* ScanList = nullptr;
ObjectList* DiffList = nullptr;

namespace {

struct KeyHash {
    size_t operator()(const ObjectKey& k) const noexcept {
        uint64_t h = (static_cast<uint64_t>(k.dwOID) << 32) | k.KestOID;
        h ^= (static_cast<uint64_t>(k.session) << 32 | static_cast<uint64_t>(k.propCRC) << 16 | k.dataCRC) *
             0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return static_cast<size_t>(h);
    }
};

// Blocks of one size carved from large chunks: the lists' entries and nodes, tens of thousands of
// each on a large device, without a heap header apiece (a third of an entry's memory). The chunks go
// back to the heap once every block is free again. Free blocks are poisoned for the address
// sanitizer, so a use after free is still caught.
class FixedPool {
public:
    explicit FixedPool(size_t size) : size_((size + kAlign - 1) / kAlign * kAlign) {}

    void* Allocate() {
        std::lock_guard<std::mutex> lock(mutex_);
        void* block = nullptr;
        if (free_) {
            ASAN_UNPOISON_MEMORY_REGION(free_, size_);
            block = free_;
            free_ = free_->next;
        } else {
            // Fresh blocks are handed out in address order, so a new chunk is touched only as used.
            if (fresh_ == end_ && !Grow()) return nullptr;
            block = fresh_;
            fresh_ += size_;
            ASAN_UNPOISON_MEMORY_REGION(block, size_);
        }
        ++live_;
        return block;
    }

    void Release(void* p) {
        if (!p) return;
        std::lock_guard<std::mutex> lock(mutex_);
        free_ = new (p) Free{free_};
        ASAN_POISON_MEMORY_REGION(p, size_);
        if (--live_ == 0) {
            for (Chunk* c = chunks_; c;) {
                Chunk* next = c->next;
                ASAN_UNPOISON_MEMORY_REGION(c + 1, kBlocksPerChunk * size_);
                std::free(c);
                c = next;
            }
            chunks_ = nullptr;
            free_ = nullptr;
            fresh_ = end_ = nullptr;
        }
    }

private:
    struct Free {
        Free* next;
    };
    struct alignas(std::max_align_t) Chunk {
        Chunk* next;
    };
    static constexpr size_t kAlign = alignof(Free);
    static constexpr size_t kBlocksPerChunk = 4096;

    bool Grow() {
        auto* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + kBlocksPerChunk * size_));
        if (!chunk) return false;
        chunk->next = chunks_;
        chunks_ = chunk;
        fresh_ = reinterpret_cast<char*>(chunk + 1);
        end_ = fresh_ + kBlocksPerChunk * size_;
        ASAN_POISON_MEMORY_REGION(fresh_, kBlocksPerChunk * size_);
        return true;
    }

    const size_t size_;
    std::mutex mutex_;
    Free* free_ = nullptr;
    char* fresh_ = nullptr; // the newest chunk's blocks not handed out yet, up to end_
    char* end_ = nullptr;
    Chunk* chunks_ = nullptr;
    size_t live_ = 0;
};

static_assert(alignof(JournalEntry) <= alignof(void*) && alignof(ObjectListNode) <= alignof(void*));

// Never destroyed: lists may still be freed while the program's statics go.
FixedPool& EntryPool() {
    static FixedPool* pool = new FixedPool(sizeof(JournalEntry));
    return *pool;
}
FixedPool& NodePool() {
    static FixedPool* pool = new FixedPool(sizeof(ObjectListNode));
    return *pool;
}

ObjectListNode* NewNode(const ObjectListNode& value) {
    void* p = NodePool().Allocate();
    return p ? new (p) ObjectListNode(value) : nullptr;
}

void DeleteNode(ObjectListNode* node) { NodePool().Release(node); }

} // namespace

// The index: open addressing with linear probing over the nodes themselves (a slot is a node or null),
// at most half full. A node-based hash map cost more than the node and its entry together.
struct ObjectList {
    ObjectListNode* head = nullptr;
    size_t count = 0;
    std::vector<ObjectListNode*> slots; // a power of two in size, or empty

    size_t Home(const ObjectKey& key) const { return KeyHash{}(key) & (slots.size() - 1); }

    // The slot holding `key`, or the empty slot where it would go; slots must not be empty.
    size_t Probe(const ObjectKey& key) const {
        size_t i = Home(key);
        while (slots[i] && !(slots[i]->key == key)) i = (i + 1) & (slots.size() - 1);
        return i;
    }

    ObjectListNode* Find(const ObjectKey& key) const { return slots.empty() ? nullptr : slots[Probe(key)]; }

    // Room for one more node; false when memory is exhausted.
    bool Reserve() {
        if (2 * (count + 1) <= slots.size()) return true;
        std::vector<ObjectListNode*> old;
        try {
            old.assign(slots.size() < 16 ? 16 : 2 * slots.size(), nullptr);
        } catch (const std::bad_alloc&) {
            return false;
        }
        old.swap(slots);
        for (ObjectListNode* node : old)
            if (node) slots[Probe(node->key)] = node;
        return true;
    }

    void Insert(ObjectListNode* node) {
        slots[Probe(node->key)] = node;
        ++count;
    }

    // Empties the slot of `key` and moves later nodes of its probe chain back, so no chain is broken.
    void Erase(const ObjectKey& key) {
        const size_t mask = slots.size() - 1;
        size_t hole = Probe(key);
        for (size_t j = (hole + 1) & mask; slots[j]; j = (j + 1) & mask) {
            const size_t home = Home(slots[j]->key);
            // The node at j stays when its home lies cyclically in (hole, j].
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            slots[hole] = slots[j];
            hole = j;
        }
        slots[hole] = nullptr;
        --count;
    }
};

ObjectList* CreateList() {
    return new (std::nothrow) ObjectList;
}

ObjectList* RecreateList(ObjectList** variable) {
    DestroyList(variable);
    return CreateList();
}

void DestroyList(ObjectList** variable) {
    if (!variable || !*variable) return;
    ClearList(*variable);
    delete *variable;
    *variable = nullptr;
}

void ClearList(ObjectList* list) {
    if (!list) return;
    ObjectListNode* node = list->head;
    while (node) {
        ObjectListNode* next = node->next;
        FreeEntry(node->entry);
        DeleteNode(node);
        node = next;
    }
    list->head = nullptr;
    list->count = 0;
    std::vector<ObjectListNode*>().swap(list->slots);
}

ObjectListNode* FindInList(ObjectList* list, const ObjectKey& key, JournalEntry** entry) {
    ObjectListNode* node = nullptr;
    if (list) node = list->Find(key);
    if (entry) *entry = node ? node->entry : nullptr;
    return node;
}

ObjectListNode* PutInList(ObjectList* list, const ObjectKey& key, JournalEntry* entry) {
    if (!list) return nullptr;
    if (ObjectListNode* existing = FindInList(list, key)) {
        if (existing->entry != entry) FreeEntry(existing->entry);
        existing->entry = entry;
        return existing;
    }
    if (!list->Reserve()) return nullptr;
    ObjectListNode* node = NewNode(ObjectListNode{key, entry, nullptr, list->head});
    if (!node) return nullptr;
    list->Insert(node);
    if (list->head) list->head->prev = node;
    list->head = node;
    return node;
}

int RemoveFromList(ObjectList* list, const ObjectKey& key) {
    ObjectListNode* node = FindInList(list, key);
    if (!node) return 0;
    list->Erase(key);
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next) node->next->prev = node->prev;
    FreeEntry(node->entry);
    DeleteNode(node);
    return 1;
}

ListCursor ListFirst(ObjectList* list) {
    return ListCursor{list ? list->head : nullptr};
}

int ListNext(ListCursor* cursor, ObjectKey* key, JournalEntry** entry) {
    if (!cursor || !cursor->node) return 0;
    ObjectListNode* node = cursor->node;
    if (key) *key = node->key;
    if (entry) *entry = node->entry;
    cursor->node = node->next;
    return 1;
}

size_t CountList(const ObjectList* list) {
    return list ? list->count : 0;
}

uint16_t MaxSession(const ObjectList* list) {
    uint16_t highest = 0;
    for (const ObjectListNode* n = list ? list->head : nullptr; n; n = n->next)
        if (n->entry->session > highest) highest = n->entry->session;
    return highest;
}

uint16_t MinSession(const ObjectList* list) {
    uint16_t lowest = 0xFFFF;
    for (const ObjectListNode* n = list ? list->head : nullptr; n; n = n->next)
        if (n->entry->session < lowest) lowest = n->entry->session;
    return lowest;
}

JournalEntry* AllocEntry() {
    void* p = EntryPool().Allocate();
    return p ? new (p) JournalEntry{} : nullptr;
}

JournalEntry* DupEntry(const JournalEntry& entry) {
    JournalEntry* copy = AllocEntry();
    if (copy) *copy = entry;
    return copy;
}

void FreeEntry(JournalEntry* entry) {
    EntryPool().Release(entry);
}

ObjectKey KeyOfEntry(const JournalEntry& e) {
    // Files carry their data checksum in the key too: two versions of a file whose description is
    // unchanged but whose contents changed must not collapse into one entry of a session.
    const bool keyedByData = e.kind == OBJ_REG_VALUE || e.kind == OBJ_RECORD || e.kind == OBJ_FILE;
    return ObjectKey{e.session, e.propCRC, keyedByData ? e.dataCRC : uint16_t{0}, e.dwOID, e.KestOID};
}

int AddEntry(ObjectList* list, const JournalEntry& entry) {
    JournalEntry* copy = DupEntry(entry);
    if (copy && !PutInList(list, KeyOfEntry(entry), copy)) FreeEntry(copy);
    return 1;
}

} // namespace kv
