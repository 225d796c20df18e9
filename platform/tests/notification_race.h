// A store that changes under a walk, as it does when another program registers or replaces a
// notification, or writes a registry value, between a walker's size query and its fetch. The walker
// under test is linked with its reading calls wrapped (kv_notification_race in CMake), and the test
// arms the change it wants before the walk.
#pragma once

#include <cstdint>

namespace kvtest {

// The next fetch of the handle list (a call with room for handles) first registers `count` more
// notifications of another program.
void GrowListBeforeNextFetch(int count);

// The next fetch of a record (a call with a buffer) first replaces that notification by one whose
// application path (or, with `arguments`, whose arguments) is longer, so the size asked just before
// no longer fits.
void GrowRecordBeforeNextFetch(bool arguments = false);

// The next enumeration of a registry value (by index, with room for its data) first makes the
// value `name` of `key` under `root` longer than any the key held when its sizes were asked.
void GrowValueBeforeNextEnum(uint32_t root, const char16_t* key, const char16_t* name);

// The next enumeration of a subkey (by index) first renames the subkey `name` of `key` under `root`
// to a name longer than any the key held when its sizes were asked (`name` followed by 'x's).
void LengthenKeyBeforeNextEnum(uint32_t root, const char16_t* key, const char16_t* name);

} // namespace kvtest
