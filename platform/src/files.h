// Shared between the file functions and the rest of the platform.
#pragma once

#include "paths.h"

namespace kv::files {

// Effective CE attributes of an existing object at `loc` with host data `st`.
uint32_t Attributes(const paths::Location& loc, const host::Stat& st);
// The metadata of `loc`, assigning an identifier first when it has none. 0 on failure.
uint32_t EnsureOid(const paths::Location& loc, const host::Stat& st);
// Fills find data for the object at `loc` (name: its last component, or `name`).
void FillFindData(const paths::Location& loc, const host::Stat& st, const std::u16string& name, DevFindData* fd);
bool OidInfoForFile(uint32_t oid, DevOidInfo* info);
// Bytes used by the object store's files (fs/).
uint64_t ObjectStoreBytes();
// This process changed what fs/ holds by `delta` bytes, or by an amount it doesn't know.
void StoreBytesChanged(int64_t delta);
void StoreBytesUnknown();
// Whether the object store (`card` < 0) or the inserted card `card` has room for `bytes` more.
bool HasRoom(int card, uint64_t bytes);

} // namespace kv::files
