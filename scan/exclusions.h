// What is never saved or restored: the exclusion rules the scans apply as they go, and the filter
// tables applied to a difference list afterwards. All text comparisons are exact and case-sensitive.
#pragma once
#include <cstdint>
#include <string_view>

#include <kv/platform.h>

#include "model/object_info.h"
#include "model/object_list.h"

namespace kv {

enum ExclusionRules { RULES_FILE = 1, RULES_KEY = 2, RULES_VALUE = 3 };

// Files: `path` is the parent directory's path, `name` the file name. Keys and values: `path` is the
// key path, `name` the value name (null for a key). Any other rule set excludes nothing.
int IsExcludedObject(int rules, const char16_t* path, const char16_t* name);
// Non-zero when (root, key path, value name) is a row of ExcludedRegValues; 0 for a key (no name).
int IsExcludedRegValue(uint32_t root, const char16_t* keyPath, const char16_t* valueName);

// A restore writes each file's data into a copy beside it first, named the file's name with
// kCopyTail and, when that is taken, a digit 1-9 after it. The name of the file a copy named `name`
// stands for; empty when `name` is not exactly of that form.
inline constexpr char16_t kCopyTail[] = u".~kv";
std::u16string_view CopyTarget(std::u16string_view name);

struct ExcludedRegValue {
    uint32_t root;
    const char16_t* keyPath;
    const char16_t* valueName;
};
extern const ExcludedRegValue ExcludedRegValues[3];

enum FilterRuleKind { FILTER_END = 0, FILTER_REG_VALUE_PAIR = 1, FILTER_DATABASE = 4 };
enum RegMatchMode { MATCH_CONTAINS = 0, MATCH_EQUALS = 1 };

struct FilterRow {
    int rule;                  // FilterRuleKind; a row of kind 0 ends the table
    uint16_t flagMask;         // database rule
    uint32_t root;             // registry rule
    const char16_t* path;      // key path or database name
    const char16_t* valueName; // registry rule; null = any value
    int match;                 // registry rule: RegMatchMode
};
extern const FilterRow DifferenceFilters[];
extern const FilterRow RestoreFilters[];

// Applies the rows of `table` to `list` in order. Failed reads are logged; those entries stay.
void ApplyDiffFilters(ObjectList* list, const FilterRow* table, DevHandle storageFile);

// The value-name part of `info`'s name when the record is a registry value of `root` whose key path
// equals (MATCH_EQUALS) or contains (MATCH_CONTAINS) `keyPath` and, with a `valueName`, whose value
// name equals it; else null.
const char16_t* MatchRegFilter(const ObjectInfo& info, uint32_t root, const char16_t* keyPath,
                               const char16_t* valueName, int match);

} // namespace kv
