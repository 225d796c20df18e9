// The private heap: blocks remembered per heap, so destroying a heap frees whatever is left.
#include <kv/platform.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kv {

namespace {

// Hands out malloc memory through heap handles and keeps a record of each block, so a foreign
// pointer is refused and a destroyed heap can free its leftovers. A handle is looked up in one
// table under the table lock; the block work then runs under that heap's own lock. Failures set
// the last error.
constexpr uint32_t kReallocInPlaceOnly = 0x10;

// `m` guards `blocks` and `used`; `maximum` is set before the heap enters the table and doesn't
// change afterwards.
struct Heap {
    std::mutex m;
    std::unordered_map<void*, size_t> blocks;
    size_t maximum = 0; // 0: grows as needed
    // Sum of the sizes asked for, without malloc's overhead.
    size_t used = 0;
    ~Heap() {
        for (auto& [p, n] : blocks) std::free(p);
    }
};

std::mutex& TableMutex() {
    static std::mutex m;
    return m;
}
std::map<DevHandle, std::unique_ptr<Heap>>& Heaps() {
    static std::map<DevHandle, std::unique_ptr<Heap>> heaps;
    return heaps;
}

// The table lock is gone on return, so the pointer holds only while nobody destroys the heap.
Heap* Find(DevHandle h) {
    std::lock_guard lock(TableMutex());
    auto it = Heaps().find(h);
    return it == Heaps().end() ? nullptr : it->second.get();
}

} // namespace

DevHandle DevHeapCreate(uint32_t, size_t, size_t maximumSize) {
    static DevHandle next = 0x48000000;
    auto heap = std::make_unique<Heap>();
    heap->maximum = maximumSize;
    std::lock_guard lock(TableMutex());
    // Stepped under the table lock, so handles are unique; the first is 0x48000010.
    next += 0x10;
    Heaps()[next] = std::move(heap);
    return next;
}

bool DevHeapDestroy(DevHandle heap) {
    // Declared outside the locked block: the heap's blocks are freed after the table lock is
    // released.
    std::unique_ptr<Heap> doomed;
    // Fetched before locking, since the first call creates the heap and takes the same
    // non-recursive mutex.
    const DevHandle processHeap = DevGetProcessHeap();
    {
        std::lock_guard lock(TableMutex());
        auto it = Heaps().find(heap);
        if (it == Heaps().end() || heap == processHeap) {
            DevSetLastError(DEV_ERROR_INVALID_HANDLE);
            return false;
        }
        doomed = std::move(it->second);
        Heaps().erase(it);
    }
    return true;
}

void* DevHeapAlloc(DevHandle heap, uint32_t flags, size_t bytes) {
    Heap* h = Find(heap);
    if (!h) {
        DevSetLastError(DEV_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::lock_guard lock(h->m);
    if (bytes > (size_t{1} << 31) || (h->maximum && h->used + bytes > h->maximum)) {
        DevSetLastError(DEV_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A zero-byte request still gets a distinct pointer, recorded with size 0.
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) {
        DevSetLastError(DEV_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (flags & DEV_HEAP_ZERO_MEMORY) std::memset(p, 0, bytes);
    h->blocks[p] = bytes;
    h->used += bytes;
    return p;
}

void* DevHeapReAlloc(DevHandle heap, uint32_t flags, void* block, size_t bytes) {
    Heap* h = Find(heap);
    if (!h) {
        DevSetLastError(DEV_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::lock_guard lock(h->m);
    auto it = h->blocks.find(block);
    if (it == h->blocks.end()) {
        DevSetLastError(DEV_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t old = it->second;
    // The old size is given back first: with maximum 100, used 80 and old 50, growing to 70 gives
    // exactly 100 and passes.
    if (bytes > (size_t{1} << 31) || (h->maximum && h->used - old + bytes > h->maximum) ||
        ((flags & kReallocInPlaceOnly) && bytes > old)) {
        DevSetLastError(DEV_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Only shrinking or keeping the size gets here; just the books change.
    if ((flags & kReallocInPlaceOnly)) {
        it->second = bytes;
        h->used = h->used - old + bytes;
        return block;
    }
    void* p = std::realloc(block, bytes ? bytes : 1);
    // The old block and its record stay valid.
    if (!p) {
        DevSetLastError(DEV_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((flags & DEV_HEAP_ZERO_MEMORY) && bytes > old) std::memset(static_cast<char*>(p) + old, 0, bytes - old);
    // Erase before inserting: realloc may return the same address, and the new record would be
    // lost.
    h->blocks.erase(it);
    h->blocks[p] = bytes;
    h->used = h->used - old + bytes;
    return p;
}

bool DevHeapFree(DevHandle heap, uint32_t, void* block) {
    Heap* h = Find(heap);
    if (!h) {
        DevSetLastError(DEV_ERROR_INVALID_HANDLE);
        return false;
    }
    // Null succeeds, but only on a valid heap.
    if (!block) return true;
    std::lock_guard lock(h->m);
    auto it = h->blocks.find(block);
    if (it == h->blocks.end()) {
        DevSetLastError(DEV_ERROR_INVALID_PARAMETER);
        return false;
    }
    h->used -= it->second;
    h->blocks.erase(it);
    std::free(block);
    return true;
}

size_t DevHeapSize(DevHandle heap, uint32_t, const void* block) {
    Heap* h = Find(heap);
    if (!h) {
        DevSetLastError(DEV_ERROR_INVALID_HANDLE);
        return static_cast<size_t>(-1);
    }
    std::lock_guard lock(h->m);
    auto it = h->blocks.find(const_cast<void*>(block));
    if (it == h->blocks.end()) {
        DevSetLastError(DEV_ERROR_INVALID_PARAMETER);
        return static_cast<size_t>(-1);
    }
    return it->second;
}

DevHandle DevGetProcessHeap() {
    // Created once, on first use, with no maximum.
    static const DevHandle h = DevHeapCreate(0, 0, 0);
    return h;
}

} // namespace kv
