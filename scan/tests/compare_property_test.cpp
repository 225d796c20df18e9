// The indexed comparison and state rebuild against a plain transcription of their definitions: walks
// of the inner list from its head for every outer entry, and of the journal for every session.
#include "scan/tests/scan_fixture.h"

#include <cstring>
#include <random>

namespace kvtest {
namespace {

// Keeps the part of a registry identifier that takes part in matching. The top byte numbers the
// attempt, so 0x02000101 and 0x00000101 both reduce to 0x000101.
constexpr uint32_t kLow24 = 0x00FFFFFF;

bool IsReg(uint8_t kind) { return kind == OBJ_REG_VALUE || kind == OBJ_REG_KEY; }

// A registry item's name read afresh: from the storage when stored, else from the live item.
bool RefName(const JournalEntry& e, DevHandle file, std::u16string* name) {
    ObjectInfo info;
    // A zero propOffset means the entry has no stored copy, so its name comes from the live item
    // of its KestOID.
    if (e.propOffset != 0 ? !GetInfoFromStorage(e.propOffset, &info, file) : !GetOIDInfo(e.KestOID, e.dwOID, &info))
        return false;
    // nameLength counts bytes, so half of it is the number of characters: 6 gives three.
    name->assign(info.name, info.nameLength / 2);
    return true;
}

// The kind of y picks the rule. A registry value in y takes the registry rule whatever x is, while
// a registry key in y takes it only against another registry item. Swapping the arguments can
// therefore change the answer, and RefPass has to pass the outer entry as x.
bool RefSame(const JournalEntry& x, const JournalEntry& y, DevHandle file) {
    if (y.kind == OBJ_REG_VALUE || (y.kind == OBJ_REG_KEY && IsReg(x.kind))) {
        std::u16string a, b;
        // The names come last because they may have to be read from the file. A name that can't be
        // read makes the two entries different.
        return (x.KestOID & kLow24) == (y.KestOID & kLow24) && x.propCRC == y.propCRC && x.dataCRC == y.dataCRC &&
               RefName(x, file, &a) && RefName(y, file, &b) && a == b;
    }
    // Here the whole KestOID counts, attempt byte included. Two databases match despite different
    // dataCRC, since that field holds their record count.
    return x.dwOID == y.dwOID && x.KestOID == y.KestOID && x.propCRC == y.propCRC &&
           ((x.kind == OBJ_DATABASE && y.kind == OBJ_DATABASE) || x.dataCRC == y.dataCRC);
}

// Pairs each outer entry with the first free inner entry that equals it and reports those left
// over. JF_MATCHED is set on both sides, so an entry serves one partner: two equal outer entries
// against one inner leave the second as a difference. The marks outlive the call, and a second
// pass with the lists swapped skips the pairs already made.
void RefPass(ObjectList* outer, ObjectList* inner, ObjectList* out, uint16_t mark, DevHandle file) {
    ListCursor cx = ListFirst(outer);
    JournalEntry* x = nullptr;
    while (ListNext(&cx, nullptr, &x)) {
        if (x->flags & JF_MATCHED) continue;
        bool found = false;
        ListCursor cy = ListFirst(inner);
        JournalEntry* y = nullptr;
        while (ListNext(&cy, nullptr, &y)) {
            if (y->flags & JF_MATCHED) continue;
            if (RefSame(*x, *y, file)) {
                x->flags |= JF_MATCHED;
                y->flags |= JF_MATCHED;
                found = true;
                break;
            }
        }
        if (!found) AddDifference(out, *x, mark);
    }
}

// Replays the journal into out, session by session up to n, and in list order within a session.
// When the first session is above n, out stays as it was.
void RefBuild(ObjectList* out, ObjectList* journal, uint16_t n) {
    const uint16_t first = MinSession(journal);
    if (first > n) return;
    // The counter is wider than n, so the loop also ends for n = 0xFFFF, where a 16-bit counter
    // would wrap to 0.
    for (uint32_t s = first; s <= n; ++s) {
        ListCursor c = ListFirst(journal);
        JournalEntry* e = nullptr;
        while (ListNext(&c, nullptr, &e)) {
            // Titles of earlier sessions are dropped; the state carries the title of session n
            // alone.
            if (e->session != s || (e->kind == OBJ_TITLE && s != n)) continue;
            ObjectKey key = KeyOfEntry(*e);
            // With the session zeroed, a later session's entry addresses the same key as the
            // earlier one it replaces or deletes.
            key.session = 0;
            // Tested before JF_DELETE, so an entry carrying both JF_ADD and JF_DELETE is put in.
            // An entry with none of these flags changes nothing.
            if (e->flags & (JF_ADD | 0x10 | 0x20)) {
                JournalEntry copy = *e;
                copy.flags = 0;
                JournalEntry* existing = nullptr;
                // With 0x20 a database's dataCRC is an increment on the count already in the
                // state: 5 there and 2 here give 7, cut to 16 bits.
                if (e->kind == OBJ_DATABASE && (e->flags & 0x20) && FindInList(out, key, &existing))
                    copy.dataCRC = static_cast<uint16_t>(copy.dataCRC + existing->dataCRC);
                PutInList(out, key, copy);
            } else if (e->flags & JF_DELETE) {
                RemoveFromList(out, key); // exactly the version the deletion is a copy of
            }
        }
    }
}

struct Item {
    ObjectKey key;
    JournalEntry entry;
};
// Copies the items in walk order, so two snapshots can also show a difference in order.
std::vector<Item> Snapshot(ObjectList* list) {
    std::vector<Item> out;
    ListCursor c = ListFirst(list);
    ObjectKey k;
    JournalEntry* e = nullptr;
    while (ListNext(&c, &k, &e)) out.push_back({k, *e});
    return out;
}
// Compares position by position and over all bytes of the entries, so a differing order or a stray
// JF_MATCHED fails too.
bool SameItems(const std::vector<Item>& a, const std::vector<Item>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i].key == b[i].key) || std::memcmp(&a[i].entry, &b[i].entry, sizeof(JournalEntry)) != 0) return false;
    return true;
}
ObjectList* Copy(ObjectList* list) {
    ObjectList* copy = CreateList();
    const auto items = Snapshot(list);
    // A list is walked from its newest node, so inserting from the last item to the first gives
    // the copy the same walk order. That order decides which of several equal entries is matched
    // first.
    for (size_t i = items.size(); i-- > 0;) PutInList(copy, items[i].key, items[i].entry);
    return copy;
}

class ComparePropertyTest : public ScanTest {
protected:
    // The fixed seed repeats the same draws on each run, so a failing round can be reproduced.
    std::mt19937 rng{20261216};
    std::vector<uint32_t> kestOids;
    std::vector<uint32_t> offsets;

    // Gives 0 to n - 1; n must be at least 1, since 0 - 1 would wrap to the largest uint32_t.
    uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

    // Registry items share a few low-24 values with several attempt bytes, and their names come from a
    // small set, so that equal low bits with other names and duplicates are common.
    void SetUpRegistry() {
        const std::u16string names[] = {u"A\u00FFv", u"A\u00FFw", u"A", u"B"};
        ClearRegItems();
        for (uint32_t low : {0x000101u, 0x000202u, 0x030303u})
            for (uint32_t top : {0u, 1u, 2u}) {
                // For example, top 2 with low 0x000101 gives 0x02000101; the loops make nine
                // identifiers over three low parts.
                const uint32_t oid = top << 24 | low;
                kestOids.push_back(oid);
                ASSERT_TRUE(AddRegItem(oid, DEV_HKEY_CURRENT_USER, true, 0, 0, 0, names[Pick(4)].c_str(), nullptr));
            }
        for (const std::u16string& name : names) {
            ObjectInfo info{};
            info.kind = OBJ_REG_KEY;
            SetObjectInfoName(&info, name.data(), name.size());
            offsets.push_back(AppendInfo(info));
        }
    }

    JournalEntry RandomEntry(uint16_t session, bool journal) {
        static const uint8_t kinds[] = {OBJ_REG_VALUE, OBJ_REG_KEY, OBJ_DATABASE, OBJ_RECORD, OBJ_FILE, OBJ_TITLE};
        JournalEntry e{};
        e.kind = kinds[Pick(6)];
        if (IsReg(e.kind)) {
            e.KestOID = kestOids[Pick(static_cast<uint32_t>(kestOids.size()))];
            // About half of the registry entries point at a stored name, which may differ from the
            // live name of the same KestOID.
            e.propOffset = Pick(2) ? offsets[Pick(static_cast<uint32_t>(offsets.size()))] : 0;
        } else if (e.kind != OBJ_TITLE) {
            e.dwOID = 1 + Pick(4);
            // One in eight of the other objects gets a KestOID too, so that the comparison of this
            // field matters outside the registry.
            if (Pick(8) == 0) e.KestOID = kestOids[Pick(static_cast<uint32_t>(kestOids.size()))];
        }
        // Two and three possible checksums keep equal entries and duplicates frequent.
        e.propCRC = static_cast<uint16_t>(1 + Pick(2));
        e.dataCRC = static_cast<uint16_t>(1 + Pick(3));
        e.session = session;
        // Includes no flag at all and both JF_ADD and JF_DELETE, the cases where the order of the
        // flag tests in the rebuild shows.
        static const uint16_t journalFlags[] = {JF_ADD, JF_ADD, JF_DELETE, JF_DELETE, 0x10, 0x20, 0, JF_ADD | JF_DELETE};
        e.flags = journal ? journalFlags[Pick(8)] : static_cast<uint16_t>(Pick(2) ? JF_SCANNED : 0);
        return e;
    }

    ObjectList* RandomState(uint32_t size) {
        ObjectList* list = CreateList();
        for (uint32_t i = 0; i < size; ++i) {
            const JournalEntry e = RandomEntry(0, false);
            ObjectKey key = KeyOfEntry(e);
            key.session = 0;
            PutInList(list, key, e);
        }
        return list;
    }
};

TEST_F(ComparePropertyTest, IndexedComparisonEqualsTheDefinition) {
    NewStorage();
    SetUpRegistry();
    const DevHandle file = OpenStorageFileShared();
    for (int round = 0; round < 400; ++round) {
        ObjectList* a = RandomState(Pick(30));
        ObjectList* b = RandomState(Pick(30));
        // Copied before CmpLists runs, because the comparison sets JF_MATCHED in the lists it is
        // given.
        ObjectList* refA = Copy(a);
        ObjectList* refB = Copy(b);
        ObjectList* out = CreateList();
        ObjectList* refOut = CreateList();
        CmpLists(a, b, out, file);
        // Additions first, then deletions: entries of b without a partner in a, then the reverse.
        // The order fixes both the pairs and the order of the output.
        RefPass(refB, refA, refOut, JF_ADD, file);
        RefPass(refA, refB, refOut, JF_DELETE, file);
        ASSERT_TRUE(SameItems(Snapshot(out), Snapshot(refOut))) << "round " << round;
        // The inputs are compared as well, which checks that the same entries were marked as
        // matched.
        ASSERT_TRUE(SameItems(Snapshot(a), Snapshot(refA))) << "round " << round;
        ASSERT_TRUE(SameItems(Snapshot(b), Snapshot(refB))) << "round " << round;
        for (ObjectList** l : {&a, &b, &refA, &refB, &out, &refOut}) DestroyList(l);
    }
    DevCloseHandle(file);
}

TEST_F(ComparePropertyTest, IndexedRebuildEqualsTheDefinition) {
    NewStorage();
    SetUpRegistry();
    const DevHandle file = OpenStorageFileShared();
    for (int round = 0; round < 300; ++round) {
        ObjectList* journal = CreateList();
        const uint32_t size = Pick(60);
        for (uint32_t i = 0; i < size; ++i) AddEntry(journal, RandomEntry(static_cast<uint16_t>(1 + Pick(5)), true));
        // Sessions in the journal run from 1 to 5 and this one from 0 to 6, so states before the
        // first session and after the last are built too.
        const uint16_t session = static_cast<uint16_t>(Pick(7));
        ObjectList* state = CreateList();
        ObjectList* refState = CreateList();
        BuildSessionState(state, journal, session, file);
        RefBuild(refState, journal, session);
        ASSERT_TRUE(SameItems(Snapshot(state), Snapshot(refState))) << "round " << round;
        for (ObjectList** l : {&journal, &state, &refState}) DestroyList(l);
    }
    DevCloseHandle(file);
}

} // namespace
} // namespace kvtest
