// What an operation shares across the engine: the private heap, the restore page's last command and
// the description of the session being backed up.
#include <algorithm>

#include "engine/engine.h"
#include "model/reg_items.h"

namespace kv {

namespace {
// Holds state that lasts for one operation in file-level globals, reached through small accessors:
// the heap, the list of damaged objects and the count of database actions left out.
// ClearOperationDamage resets the damage list and the count together, so neither outlives the
// other. DamagedObjectName turns one damage record into text that a person can read.
DevHandle g_heap = 0;
std::vector<DamagedObject> g_damage;
uint32_t g_databasesLeftOut = 0;

const char16_t* RootShortName(uint32_t root) {
    switch (root) {
    case DEV_HKEY_CLASSES_ROOT: return u"HKCR";
    case DEV_HKEY_CURRENT_USER: return u"HKCU";
    case DEV_HKEY_LOCAL_MACHINE: return u"HKLM";
    case DEV_HKEY_USERS: return u"HKU";
    default: return u"?";
    }
}
} // namespace

uint32_t CurrentRestoreCommand = kCmdRestore;

DevHandle EngineHeap() {
    // Until a heap is set, or after it is set to 0, allocations fall back to the process heap. A
    // block must be freed while the same heap is still in force.
    return g_heap ? g_heap : DevGetProcessHeap();
}

void SetEngineHeap(DevHandle heap) {
    g_heap = heap;
}

bool IsSpecialRestore() {
    return CurrentRestoreCommand == kCmdSpecialAdd || CurrentRestoreCommand == kCmdSpecialRemove;
}

void SetSessionDescription(const char16_t* text) {
    size_t n = 0;
    if (text)
        for (; n < kSessionDescriptionUnits - 1 && text[n]; ++n) SessionDescription[n] = text[n];
    // Clearing everything after the copied text ends the string and wipes the tail of a longer
    // earlier description; a null text clears it all.
    std::fill(SessionDescription + n, SessionDescription + kSessionDescriptionUnits, u'\0');
}

} // namespace kv

namespace kv {

const std::vector<DamagedObject>& OperationDamage() { return g_damage; }

void ClearOperationDamage() {
    g_damage.clear();
    g_databasesLeftOut = 0;
}

uint32_t DatabaseActionsLeftOut() { return g_databasesLeftOut; }

void SetDatabaseActionsLeftOut(uint32_t count) { g_databasesLeftOut = count; }

void AddOperationDamage(DamagedObject object) { g_damage.push_back(std::move(object)); }

std::u16string DamagedObjectName(const DamagedObject& object) {
    const bool registry = object.kind == OBJ_REG_VALUE || object.kind == OBJ_REG_KEY;
    if (object.name.empty()) {
        return (registry ? u"KestOID " : u"dwOID ") + HexDigits(registry ? object.KestOID : object.dwOID, 8);
    }
    if (!registry) return object.name;
    std::u16string text = RootShortName(object.root);
    std::u16string name = object.name;
    // The separator between key path and value name becomes a backslash: under HKEY_LOCAL_MACHINE,
    // key Soft and value Ver read HKLM\Soft\Ver.
    std::replace(name.begin(), name.end(), kRegValueSeparator, u'\\');
    if (!name.empty()) text += u'\\' + name;
    return text;
}

} // namespace kv
