// The journal entry's stored form, entry keys, and the object list against a plain model of it.
#include "model/object_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace {

using kv::JournalEntry;
using kv::ObjectKey;

// Checks the byte layout of a journal entry, the rule that derives a key from an entry, and the
// keyed list's lookup, replacement, removal and walking. Entries are built here with a
// caller-chosen tag in propOffset; the list tests read that tag back to tell which put an entry
// came from, even after a replacement under the same key. Fixed scenarios cover empty lists,
// replacement in place, and pointers kept across growth. The last test drives the list and a
// simple vector model with the same random operations and compares them after each step.
JournalEntry MakeEntry(uint8_t kind, uint16_t session, uint16_t propCRC, uint16_t dataCRC, uint32_t dwOID,
                       uint32_t KestOID, uint32_t tag = 0) {
    JournalEntry e{};
    e.kind = kind;
    e.session = session;
    e.propCRC = propCRC;
    e.dataCRC = dataCRC;
    e.dwOID = dwOID;
    e.KestOID = KestOID;
    e.propOffset = tag;
    return e;
}

// Each byte of the fields gets its own value, so a swapped field or byte order shows up in the
// comparison: session 0x1516 must appear as 0x16, 0x15 at offsets 20 and 21, after dataOffset and
// before flags.
TEST(JournalEntry, EncodesEveryFieldLittleEndianAndIgnoresReserved) {
    JournalEntry e = MakeEntry(kv::OBJ_RECORD, 0x1516, 0x0908, 0x0B0A, 0x04030201, 0x08070605);
    e.propOffset = 0x100F0E0D;
    e.dataOffset = 0x14131211;
    e.flags = 0x1817;
    e.reserved[3] = 0xEE;
    std::array<uint8_t, 32> bytes{};
    // The non-zero fill shows that the encoder writes all 32 bytes itself: the seven reserved
    // bytes must come out 0 although the buffer held 0xCC and the entry's reserved[3] held 0xEE.
    bytes.fill(0xCC);
    kv::EncodeJournalEntry(e, bytes.data());
    const std::array<uint8_t, 32> expected = {1,    2,    3,    4,    5,    6,    7,    8,    8,    9,    0xA,
                                              0xB,  0xD,  0xE,  0xF,  0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x15,
                                              0x17, 0x18, 8,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(bytes, expected);

    bytes[30] = 0x55; // reserved bytes are ignored when read
    const JournalEntry back = kv::DecodeJournalEntry(bytes.data());
    std::array<uint8_t, 32> again{};
    kv::EncodeJournalEntry(back, again.data());
    EXPECT_EQ(again, expected);
    EXPECT_EQ(back.dataOffset, 0x14131211u);
    EXPECT_EQ(back.reserved[6], 0);
}

// Only the kind changes between cases, so a dataCRC of 0x2222 in the key, or 0 instead, follows
// from the kind alone.
TEST(KeyOfEntry, CarriesDataCrcForRegistryValuesRecordsAndFiles) {
    struct Case { uint8_t kind; bool keyedByData; };
    for (Case c : {Case{kv::OBJ_REG_VALUE, true}, Case{kv::OBJ_RECORD, true}, Case{kv::OBJ_FILE, true},
                   Case{kv::OBJ_REG_KEY, false}, Case{kv::OBJ_DATABASE, false}, Case{kv::OBJ_TITLE, false}}) {
        const JournalEntry e = MakeEntry(c.kind, 3, 0x1111, 0x2222, 44, 55);
        const ObjectKey k = kv::KeyOfEntry(e);
        EXPECT_EQ(k, (ObjectKey{3, 0x1111, c.keyedByData ? uint16_t{0x2222} : uint16_t{0}, 44, 55}))
            << int(c.kind);
    }
    // Two versions of a file that differ only in content stay two entries of one session.
    kv::ObjectList* list = kv::CreateList();
    kv::AddEntry(list, MakeEntry(kv::OBJ_FILE, 1, 0x1111, 0xAAAA, 7, 0));
    kv::AddEntry(list, MakeEntry(kv::OBJ_FILE, 1, 0x1111, 0xBBBB, 7, 0));
    kv::AddEntry(list, MakeEntry(kv::OBJ_DATABASE, 1, 0x1111, 3, 9, 0));
    // With dataCRC left out of a database's key, this put replaces the entry before it, so the
    // count is 2 files + 1 database = 3.
    kv::AddEntry(list, MakeEntry(kv::OBJ_DATABASE, 1, 0x1111, 4, 9, 0)); // record count: same key
    EXPECT_EQ(kv::CountList(list), 3u);
    kv::DestroyList(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(ObjectList, EmptyListAnswers) {
    kv::ObjectList* list = kv::CreateList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(kv::MaxSession(list), 0);
    EXPECT_EQ(kv::MinSession(list), 0xFFFF);
    EXPECT_EQ(kv::CountList(list), 0u);
    // A non-null start value proves that a failed lookup writes null through the pointer, rather
    // than leaving it untouched.
    JournalEntry* entry = reinterpret_cast<JournalEntry*>(1);
    EXPECT_EQ(kv::FindInList(list, ObjectKey{}, &entry), nullptr);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(kv::RemoveFromList(list, ObjectKey{}), 0);
    kv::ListCursor cursor = kv::ListFirst(list);
    EXPECT_EQ(kv::ListNext(&cursor), 0);
    kv::DestroyList(&list);
    kv::DestroyList(&list); // a null variable is fine
}

TEST(ObjectList, ExplicitKeyReplacesInPlaceAndWalkMayDropTheNodeJustReturned) {
    kv::ObjectList* list = kv::CreateList();
    // Session states key every entry with session 0 while the entries keep their own sessions.
    for (uint32_t oid = 1; oid <= 4; ++oid)
        kv::PutInList(list, ObjectKey{0, 0, 0, oid, 0}, MakeEntry(kv::OBJ_FILE, 5, 0, 0, oid, 0, oid));
    // Key 2 is already present, so its entry is overwritten where it stands. Tag 20 marks the new
    // content, and session 9 gives MaxSession something to find.
    kv::ObjectListNode* node = kv::PutInList(list, ObjectKey{0, 0, 0, 2, 0},
                                             MakeEntry(kv::OBJ_FILE, 9, 0, 0, 2, 0, 20));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(kv::CountList(list), 4u);
    // The keys all carry session 0, so 9 and 5 can only come from the sessions inside the entries.
    EXPECT_EQ(kv::MaxSession(list), 9);
    EXPECT_EQ(kv::MinSession(list), 5);

    std::vector<uint32_t> seen;
    kv::ListCursor cursor = kv::ListFirst(list);
    ObjectKey key{};
    JournalEntry* entry = nullptr;
    while (kv::ListNext(&cursor, &key, &entry)) {
        seen.push_back(entry->propOffset);
        // Removes the two newest entries right after the walk returns them; the cursor must still
        // reach 20 and 1. The tag is read before the removal, while the entry is still in the
        // list.
        if (key.dwOID == 3 || key.dwOID == 4) {
            EXPECT_EQ(kv::RemoveFromList(list, key), 1);
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{4, 3, 20, 1})); // newest first; the replaced one kept its place
    EXPECT_EQ(kv::CountList(list), 2u);
    kv::ClearList(list);
    EXPECT_EQ(kv::CountList(list), 0u);
    kv::AddEntry(list, MakeEntry(kv::OBJ_TITLE, 1, 0, 0, 0, 0));
    EXPECT_EQ(kv::CountList(list), 1u);
    kv::DestroyList(&list);
}

// Callers keep entry pointers and walk positions across later puts: the array grows in chunks and
// the index is rebuilt many times over in between, and neither may move or lose an entry.
TEST(ObjectList, PointersAndPositionsOutliveGrowthAndRemoval) {
    kv::ObjectList* list = kv::CreateList();
    auto key = [](uint32_t oid) { return ObjectKey{0, 0, 0, oid, 0}; };
    for (uint32_t oid = 1; oid <= 10; ++oid) kv::PutInList(list, key(oid), MakeEntry(kv::OBJ_FILE, 1, 0, 0, oid, 0, oid));
    JournalEntry* kept = nullptr;
    kv::FindInList(list, key(3), &kept);
    kv::ListCursor walk = kv::ListFirst(list);
    kv::ListNext(&walk); // 10
    kv::ListNext(&walk); // 9
    // Entries 10 and 9 have been returned, so the saved position makes ListNext look at 8 first.
    const intptr_t at8 = kv::ListPosition(walk);
    for (uint32_t oid = 11; oid <= 5000; ++oid) {
        kv::PutInList(list, key(oid), MakeEntry(kv::OBJ_FILE, 1, 0, 0, oid, 0, oid));
        // Removes 11, 14, 17 and so on up to 4997, mixing removals with growth. Entries 1 to 10
        // are untouched, so `kept` must stay valid.
        if (oid % 3 == 0) kv::RemoveFromList(list, key(oid - 1));
    }
    EXPECT_EQ(kept->propOffset, 3u);
    JournalEntry* again = nullptr;
    kv::FindInList(list, key(3), &again);
    EXPECT_EQ(again, kept);
    // The loop meets the multiples of 3 from 12 to 4998: 1666 up to 4998, less 3, 6 and 9, gives
    // 1663 removals.
    EXPECT_EQ(kv::CountList(list), 5000u - 1663u);

    // A position whose entry has gone goes on with the next older one still there.
    kv::RemoveFromList(list, key(8));
    kv::RemoveFromList(list, key(7));
    kv::ListCursor resumed = kv::ListAt(list, at8);
    JournalEntry* e = nullptr;
    ASSERT_EQ(kv::ListNext(&resumed, nullptr, &e), 1);
    EXPECT_EQ(e->propOffset, 6u);
    std::vector<uint32_t> rest;
    while (kv::ListNext(&resumed, nullptr, &e)) rest.push_back(e->propOffset);
    EXPECT_EQ(rest, (std::vector<uint32_t>{5, 4, 3, 2, 1}));
    // A finished cursor stays finished: another call returns 0 again, and its position is 0.
    EXPECT_EQ(kv::ListNext(&resumed), 0);
    EXPECT_EQ(kv::ListPosition(resumed), 0);
    kv::DestroyList(&list);
}

// The list as its linear definition has it: a vector, head first, every lookup a walk.
class ReferenceList {
public:
    struct Item { ObjectKey key; JournalEntry entry; };
    std::vector<Item> items;

    // The pointer refers into the vector, so it holds only until the next insertion or removal.
    Item* Find(const ObjectKey& k) {
        for (Item& i : items)
            if (i.key == k) return &i;
        return nullptr;
    }
    // Assigning only the entry keeps a replaced item's index, while a new key goes to the front.
    // Together these define the walk order the real list must reproduce.
    void Put(const ObjectKey& k, const JournalEntry& e) {
        if (Item* i = Find(k)) i->entry = e;
        else items.insert(items.begin(), Item{k, e});
    }
    int Remove(const ObjectKey& k) {
        for (size_t n = 0; n < items.size(); ++n)
            if (items[n].key == k) {
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(n));
                return 1;
            }
        return 0;
    }
};

TEST(ObjectList, MatchesTheLinearDefinitionOnRandomOperations) {
    // The fixed seed repeats the same generator output on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(20261216);
    auto small = [&](int n) { return static_cast<uint16_t>(rng() % n); };
    auto randomEntry = [&](uint32_t tag) {
        return MakeEntry(uint8_t{1} << small(6), small(4), small(3), small(3), small(4), small(2), tag);
    };
    // The narrow ranges allow only 4 * 3 * 3 * 4 * 2 = 288 different keys, so replacements,
    // successful removals and hits happen often beside misses.
    auto randomKey = [&] { return ObjectKey{small(4), small(3), small(3), small(4), small(2)}; };

    for (int round = 0; round < 40; ++round) {
        kv::ObjectList* list = kv::CreateList();
        ReferenceList ref;
        uint32_t tag = 1;
        for (int step = 0; step < 400; ++step) {
            const int op = static_cast<int>(rng() % 100);
            if (op < 40) {
                const JournalEntry e = randomEntry(tag++);
                // Half of the puts use the entry's own key and half an unrelated one, so the key's
                // session and the entry's session can differ.
                const ObjectKey k = op < 20 ? kv::KeyOfEntry(e) : randomKey();
                if (op < 20) kv::AddEntry(list, e);
                else ASSERT_NE(kv::PutInList(list, k, e), nullptr);
                ref.Put(k, e);
            } else if (op < 60) {
                const ObjectKey k = randomKey();
                ASSERT_EQ(kv::RemoveFromList(list, k), ref.Remove(k));
            } else if (op < 85) {
                const ObjectKey k = randomKey();
                JournalEntry* found = nullptr;
                kv::ObjectListNode* node = kv::FindInList(list, k, &found);
                ReferenceList::Item* want = ref.Find(k);
                ASSERT_EQ(node != nullptr, want != nullptr);
                if (want) {
                    // Tags are unique within a round, so equal ones mean both sides hold the entry
                    // from the same put. The assertion before it guarantees that `found` was set.
                    ASSERT_EQ(found->propOffset, want->entry.propOffset);
                }
            } else if (op < 98) {
                // A walk that drops some of the nodes it has just been given.
                kv::ListCursor cursor = kv::ListFirst(list);
                ObjectKey k{};
                JournalEntry* e = nullptr;
                size_t at = 0;
                while (kv::ListNext(&cursor, &k, &e)) {
                    ASSERT_LT(at, ref.items.size());
                    ASSERT_EQ(k, ref.items[at].key);
                    ASSERT_EQ(e->propOffset, ref.items[at].entry.propOffset);
                    if (rng() % 4 == 0) {
                        ASSERT_EQ(kv::RemoveFromList(list, k), 1);
                        // Erasing moves the next item down to index `at`, so the index advances
                        // only when the item is kept.
                        ref.items.erase(ref.items.begin() + static_cast<std::ptrdiff_t>(at));
                    } else {
                        ++at;
                    }
                }
                // At the end `at` counts the items kept, so equality shows that the walk did not
                // stop early.
                ASSERT_EQ(at, ref.items.size());
            } else {
                kv::ClearList(list);
                ref.items.clear();
            }
            ASSERT_EQ(kv::CountList(list), ref.items.size());
            // These start values are also the answers expected from an empty list, so no special
            // case is needed after a clear.
            uint16_t maxS = 0, minS = 0xFFFF;
            for (const auto& i : ref.items) {
                maxS = std::max(maxS, i.entry.session);
                minS = std::min(minS, i.entry.session);
            }
            ASSERT_EQ(kv::MaxSession(list), maxS);
            ASSERT_EQ(kv::MinSession(list), minS);
        }
        kv::DestroyList(&list);
    }
}

} // namespace
