// What the store's files share and nothing outside them needs: the table ids, and the checks on
// what is read back.
#pragma once

#include "store.h"
#include "util.h"

#include <string>

namespace kv::store {

// Tables.
enum : uint8_t {
    T_REG_KEY = 1,
    T_REG_VALUE = 2,
    T_FILE = 3,
    T_FILE_OID = 4,
    T_DATABASE = 5,
    T_RECORD = 6,
    T_RECORD_DB = 7,
    T_NOTE = 8,
};

// The fuzz build leaves the checksums unchecked, so that changed bytes reach the decoders behind
// them (which must hold on their own); every other build checks every one.
#ifdef KV_STORE_UNCHECKED_SUMS
constexpr bool kCheckSums = false;
#else
constexpr bool kCheckSums = true;
#endif

inline util::Reader ReaderOf(const std::string& s) {
    return util::Reader{reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Whether `value` is a well-formed entry of `table`.
bool ValidValue(uint8_t table, const std::string& value);

} // namespace kv::store
