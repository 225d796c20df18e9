// The registry item table of the last scan, and the KestOID each item gets from its CRC-16.
#include "model/reg_items.h"

#include <kv/text.h>

#include <list>
#include <new>
#include <unordered_map>

#include "model/crc16.h"
#include "model/le_bytes.h"

namespace kv {

namespace {

// A list keeps item addresses stable; the map answers FindRegItem without a walk.
std::list<RegItem> g_items;
std::unordered_map<uint32_t, const RegItem*> g_byOid;

} // namespace

int AddRegItem(uint32_t KestOID, uint32_t root, bool isKey, uint32_t type, uint32_t dataSize, uint64_t lastWrite,
               const char16_t* keyPath, const char16_t* valueName) {
    try {
        g_items.push_front(RegItem{KestOID, root, isKey, isKey ? 0 : type, dataSize, lastWrite,
                                   keyPath ? keyPath : u"", (!isKey && valueName) ? valueName : u""});
    } catch (const std::bad_alloc&) {
        return 0;
    }
    try {
        g_byOid[KestOID] = &g_items.front();
    } catch (const std::bad_alloc&) {
        g_items.pop_front();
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
}

size_t CountRegItems() { return g_items.size(); }

std::u16string RegItemIdentity(uint32_t root, const std::u16string& keyPath, bool isKey,
                               const std::u16string& valueName) {
    std::u16string identity = HexDigits(root);
    identity += keyPath;
    if (!isKey) {
        identity += u'\u00FF';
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
        PutLe16(unit, static_cast<uint16_t>(*p));
        crc = Crc16(unit, 2, crc);
        if (*p == 0) break;
    }
    const uint16_t dataCrc = Crc16(data, data ? dataLength : 0);
    return static_cast<uint32_t>(crc) | (static_cast<uint32_t>(dataCrc & 0xFF) << 16) | ((attempt & 0xFFu) << 24);
}

} // namespace kv
