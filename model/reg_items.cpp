// The registry item table of the last scan, and the KestOID each item gets from its CRC-16.
#include "model/reg_items.h"

#include <kv/text.h>

#include <deque>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/crc16.h"
#include "model/le_bytes.h"

namespace kv {

namespace {

// A deque keeps item addresses stable without a heap block apiece; the map answers FindRegItem
// without a walk. The names are kept once: a key's path is shared by the key and every value in it,
// and value names are packed into large blocks. A string per item and name was most of the table.
std::deque<RegItem> g_items;
std::unordered_map<uint32_t, const RegItem*> g_byOid;
std::unordered_set<std::u16string> g_keyPaths;
std::vector<std::unique_ptr<char16_t[]>> g_nameBlocks;
char16_t* g_nameFree = nullptr;
size_t g_nameRoom = 0;

constexpr size_t kNameBlockChars = 16384;

std::u16string_view KeepKeyPath(const char16_t* text) {
    return *g_keyPaths.emplace(text ? text : u"").first;
}

std::u16string_view KeepValueName(const char16_t* text) {
    const size_t n = text ? std::char_traits<char16_t>::length(text) : 0;
    if (n == 0) return {};
    if (n > g_nameRoom) {
        const size_t size = n > kNameBlockChars ? n : kNameBlockChars;
        g_nameBlocks.push_back(std::unique_ptr<char16_t[]>(new char16_t[size]));
        g_nameFree = g_nameBlocks.back().get();
        g_nameRoom = size;
    }
    const std::u16string_view kept(std::char_traits<char16_t>::copy(g_nameFree, text, n), n);
    g_nameFree += n;
    g_nameRoom -= n;
    return kept;
}

} // namespace

int AddRegItem(uint32_t KestOID, uint32_t root, bool isKey, uint32_t type, uint32_t dataSize, uint64_t lastWrite,
               const char16_t* keyPath, const char16_t* valueName) {
    try {
        g_items.push_back(RegItem{KestOID, root, isKey, isKey ? 0 : type, dataSize, lastWrite, KeepKeyPath(keyPath),
                                  isKey ? std::u16string_view() : KeepValueName(valueName)});
    } catch (const std::bad_alloc&) {
        return 0;
    }
    try {
        g_byOid[KestOID] = &g_items.back();
    } catch (const std::bad_alloc&) {
        g_items.pop_back();
        return 0;
    }
    return 1;
}

const RegItem* FindRegItem(uint32_t KestOID) {
    const auto it = g_byOid.find(KestOID);
    return it == g_byOid.end() ? nullptr : it->second;
}

void ClearRegItems() {
    g_byOid.clear();
    g_items.clear();
    g_keyPaths.clear();
    g_nameBlocks.clear();
    g_nameFree = nullptr;
    g_nameRoom = 0;
}

size_t CountRegItems() { return g_items.size(); }

std::u16string RegItemIdentity(uint32_t root, const std::u16string& keyPath, bool isKey,
                               const std::u16string& valueName) {
    std::u16string identity = HexDigits(root);
    identity += keyPath;
    if (!isKey) {
        identity += kRegValueSeparator;
        identity += valueName;
    }
    return identity;
}

std::vector<uint8_t> KeyPathBytes(const std::u16string& keyPath) {
    std::vector<uint8_t> bytes(2 * keyPath.size());
    for (size_t i = 0; i < keyPath.size(); ++i) PutLe16(bytes.data() + 2 * i, keyPath[i]);
    return bytes;
}

uint32_t MakeKestOID(const char16_t* identity, const void* data, size_t dataLength, uint32_t attempt) {
    uint16_t crc = kCrc16Start;
    uint8_t unit[2];
    for (const char16_t* p = identity;; ++p) {
        // The CRC takes in the zero unit before the loop ends, so even an empty text adds two
        // bytes.
        PutLe16(unit, static_cast<uint16_t>(*p));
        crc = Crc16(unit, 2, crc);
        if (*p == 0) break;
    }
    // Null data counts as an empty block, whose CRC is the start value 0xFFFF, so bits 16 to 23
    // become 0xFF.
    const uint16_t dataCrc = Crc16(data, data ? dataLength : 0);
    // CRCs 0x1234 and 0xABCD with attempt 2 give 0x02CD1234. Another attempt number gives the same
    // item another identifier, but 258 repeats 2.
    return static_cast<uint32_t>(crc) | (static_cast<uint32_t>(dataCrc & 0xFF) << 16) | ((attempt & 0xFFu) << 24);
}

} // namespace kv
