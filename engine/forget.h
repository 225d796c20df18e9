// Forgetting a storage's oldest sessions to give their room back to the card. The storage is written
// anew beside the old one: the oldest kept session holds the whole device as it was at that session
// (as a first session does), the later sessions stay as they were, and the storage's description and
// creation date stay. The new pair is checked with the storage check and takes the old one's place
// by renames (storage/storage_file.h), so a kill at any instant leaves the old storage or the new.
#pragma once

#include <cstdint>

namespace kv {

struct ForgetPlan {
    uint32_t sessions = 0;      // sessions in the storage
    uint32_t keep = 0;          // the newest ones kept
    uint16_t firstKept = 0;     // the oldest session kept
    uint16_t lastForgotten = 0; // the newest session forgotten
    uint64_t oldBytes = 0;      // the storage file and the journal now
    uint64_t newBytes = 0;      // the two once the sessions are forgotten
    uint64_t newJournalBytes = 0;
    uint64_t Freed() const { return oldBytes > newBytes ? oldBytes - newBytes : 0; }
    // What the rewrite needs free on the card beside the old storage.
    uint64_t RoomNeeded() const;
};

// The sessions of the open storage's journal.
uint32_t StorageSessionCount();

// What keeping the `keep` newest sessions of the open storage would give. False when there is
// nothing to forget (`keep` is 0 or not below the number of sessions) or the storage can't be read.
bool PlanForget(uint32_t keep, ForgetPlan* plan);

// States of ForgetSessions.
enum : int {
    FORGET_DONE = 1,
    FORGET_NOTHING = 2,    // nothing to forget
    FORGET_FAILED = 4,     // the storage couldn't be read or written; the old one is in place
    FORGET_NO_JOURNAL = 5, // forgotten, but the journal couldn't be loaded again
    FORGET_NO_SPACE = 6,   // the card has no room for the new storage beside the old
    FORGET_DAMAGED = 10,   // the storage is damaged: nothing may be built on it
};

// Forgets all but the `keep` newest sessions of the open storage and loads its journal again.
// With FORGET_NO_SPACE, `*bytesMissing` (when given) is what the card lacks.
int ForgetSessions(uint32_t keep, int* state, uint64_t* bytesMissing = nullptr);

} // namespace kv
