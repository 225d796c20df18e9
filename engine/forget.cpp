// Forgetting old sessions: the storage laid out anew without them, written beside the old one,
// checked, and switched in by renames.
#include "engine/forget.h"

#include <kv/platform.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "engine/storage_check.h"
#include "model/object_info.h"
#include "scan/difference.h"
#include "storage/journal.h"
#include "storage/oplog.h"
#include "storage/progress.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

// Rewrites the open storage so that only its newest sessions remain. LayOut works out in memory
// which stored versions move where and what the new journal says; PlanForget stops there and
// reports sizes, while ForgetSessions goes on to write the new pair, check it and switch it in.
// Planner gives each kept version one place in the new file and points the journal entries at it.
// The old pair is only read until the switch, so a failure before then costs no more than the new
// files.
constexpr uint64_t kSpaceMargin = 10000;
constexpr uint32_t kChunk = 1 << 20;
constexpr char16_t kModule[] = u"ForgetSessions";

// One stored version, moved from `from` in the old storage file to `to` in the new one.
struct Move {
    uint32_t from, length, to;
};

// Filled by LayOut and carried out by WriteRewrite. Several entries may share one move, so entries
// can outnumber moves. storageBytes is also the offset where the next version will go.
struct Layout {
    uint32_t sessions = 0;
    uint16_t firstKept = 0, lastForgotten = 0;
    uint32_t headerBytes = 0;          // the old file's start, copied as it is
    std::vector<Move> moves;           // in the new file's order
    std::vector<JournalEntry> entries; // the new journal, with the new offsets
    uint64_t storageBytes = 0;
};

// Sorted and free of duplicates, so callers pick sessions by position and gaps in the numbering do
// no harm.
std::vector<uint16_t> SessionNumbers() {
    std::vector<uint16_t> sessions;
    ListCursor cursor = ListFirst(JournalList);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e))
        if (e->kind == OBJ_TITLE && (e->flags & JF_ADD)) sessions.push_back(e->session);
    std::sort(sessions.begin(), sessions.end());
    sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
    return sessions;
}

std::u16string BasePath() {
    std::u16string base = DerivedStorageNames().storageFilePath;
    // Drops the last four units, a dot and a three-letter extension; a shorter path stays whole.
    if (base.size() > 4) base.resize(base.size() - 4);
    return base;
}

uint64_t FileBytes(DevHandle file) {
    uint32_t high = 0;
    const uint32_t low = DevGetFileSize(file, &high);
    // 0xFFFFFFFF may be a real low half, so the last error is asked too. A failure counts as size
    // 0, which LayOut refuses as shorter than the header.
    if (low == 0xFFFFFFFF && DevGetLastError() != 0) return 0;
    return uint64_t{high} << 32 | low;
}

// Maps old record offsets to new ones. Entries must come oldest session first, with additions
// before deletions, because a deletion may only refer to a version that has already been moved.
class Planner {
public:
    Planner(DevHandle file, uint64_t fileSize, Layout* layout) : file_(file), size_(fileSize), out_(layout) {}

    // Puts the version `e` points at into the new file (once) and adds `e`, moved there, to the journal.
    bool Keep(JournalEntry e, uint16_t session, uint16_t flags) {
        const auto found = moved_.find(e.propOffset);
        uint32_t to = 0;
        if (found != moved_.end()) {
            to = found->second;
        } else {
            // Only an addition may bring a version into the new file. A deletion of a version that
            // wasn't moved has nothing to point at, so the whole layout fails.
            if (flags != JF_ADD) return Fail(u"a session records as gone a version no kept session holds");
            ObjectInfo info{};
            if (!GetInfoFromStorage(e.propOffset, &info, file_)) return Fail(u"a stored record can't be read");
            const bool data = e.dataOffset != kNoDataOffset;
            if (data && e.dataOffset < e.propOffset) return Fail(u"stored data lies before its record");
            // A version runs from the start of its record to the end of its data. With the record
            // at 1000 and 50 bytes of data at 1100, the length is 150; a record without data takes
            // just its own size.
            const uint64_t length = data ? uint64_t{e.dataOffset - e.propOffset} + info.dataSize : ObjectInfoSize(info);
            // Journal offsets are 32 bits wide, so the new file must also stay within that range,
            // or the cast below would cut the offset.
            if (e.propOffset + length > size_ || out_->storageBytes + length > 0xFFFFFFFFu)
                return Fail(u"a stored version lies past the end of the storage file");
            to = static_cast<uint32_t>(out_->storageBytes);
            out_->moves.push_back({e.propOffset, static_cast<uint32_t>(length), to});
            out_->storageBytes += length;
            moved_.emplace(e.propOffset, to);
        }
        // The distance from record to data is kept: a pair at 1000 and 1100 moved to 400 puts the
        // data at 500. propOffset must still hold the old value here, so it is changed afterwards.
        if (e.dataOffset != kNoDataOffset) e.dataOffset = to + (e.dataOffset - e.propOffset);
        e.propOffset = to;
        e.session = session;
        e.flags = flags;
        out_->entries.push_back(e);
        return true;
    }

    const std::u16string& why() const { return why_; }

private:
    bool Fail(const char16_t* why) {
        why_ = why;
        return false;
    }

    DevHandle file_;
    uint64_t size_;
    Layout* out_;
    std::unordered_map<uint32_t, uint32_t> moved_;
    std::u16string why_;
};

// The new storage keeping the `keep` newest sessions; false with why when the old one can't be read so.
bool LayOut(uint32_t keep, DevHandle file, Layout* layout, std::u16string* why) {
    const std::vector<uint16_t> sessions = SessionNumbers();
    const StorageHeader* header = CurrentStorageHeader();
    layout->sessions = static_cast<uint32_t>(sessions.size());
    // This returns with why left empty, which ForgetSessions takes as nothing to forget; the
    // failures further down set a reason.
    if (!JournalList || !header || keep == 0 || keep >= sessions.size()) return false;
    // With sessions 1, 2, 4, 7 and keep 2, firstKept is 4 and lastForgotten is 2. The check above
    // guarantees that both positions exist.
    layout->firstKept = sessions[sessions.size() - keep];
    layout->lastForgotten = sessions[sessions.size() - keep - 1];
    // A storage without a description holds four zero bytes in its place.
    layout->headerBytes = static_cast<uint32_t>(kStorageHeaderSize + header->descriptionLength +
                                                (header->descriptionLength == 0 ? 4 : 0));
    // Versions start right after the copied header, so the first move goes to this offset.
    layout->storageBytes = layout->headerBytes;
    const uint64_t size = FileBytes(file);
    if (size < layout->headerBytes) {
        *why = u"the storage file is shorter than its header";
        return false;
    }
    Planner planner(file, size, layout);
    auto fail = [&] {
        *why = planner.why();
        return false;
    };

    // The oldest kept session: the whole state, its title first, as a backup writes it.
    ObjectList* state = CreateList();
    if (!state) {
        *why = u"no memory";
        return false;
    }
    // Gathers the objects present at the oldest kept session, including those first stored by
    // sessions about to be forgotten. The entries are then copied out, so the list can go before
    // the layout is built.
    BuildSessionState(state, JournalList, layout->firstKept, file);
    std::vector<JournalEntry> stateEntries;
    ListCursor cursor = ListFirst(state);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e)) stateEntries.push_back(*e);
    DestroyList(&state);
    std::stable_partition(stateEntries.begin(), stateEntries.end(),
                          [](const JournalEntry& x) { return x.kind == OBJ_TITLE; });
    if (stateEntries.empty() || stateEntries.front().kind != OBJ_TITLE) {
        *why = u"the oldest kept session has no title";
        return false;
    }
    // Each object is recorded as added by firstKept, whichever session stored it first, so nothing
    // depends on a forgotten session.
    for (const JournalEntry& x : stateEntries)
        if (!planner.Keep(x, layout->firstKept, JF_ADD)) return fail();

    // The later sessions as they were: each one's title, what it stored, what it recorded as gone.
    std::map<uint16_t, std::vector<JournalEntry>> later;
    cursor = ListFirst(JournalList);
    while (ListNext(&cursor, nullptr, &e))
        if (e->session > layout->firstKept) later[e->session].push_back(*e);
    // The map goes through sessions in rising order, so a version is moved by the session that
    // added it before a later one records it as gone.
    for (auto& [session, entries] : later) {
        std::stable_partition(entries.begin(), entries.end(),
                              [](const JournalEntry& x) { return x.kind == OBJ_TITLE; });
        // Running second, this split outranks the one by title: additions come first, with their
        // title still leading because the partition is stable, and deletions follow. Planner::Keep
        // needs that order.
        std::stable_partition(entries.begin(), entries.end(),
                              [](const JournalEntry& x) { return !(x.flags & JF_DELETE); });
        for (const JournalEntry& x : entries)
            if (!planner.Keep(x, session, (x.flags & JF_DELETE) ? JF_DELETE : JF_ADD)) return fail();
    }
    return true;
}

// Reads from the given offset but writes wherever the output file stands, so calls must follow the
// order of the new file. The buffer is passed in to be reused between calls.
bool CopyBytes(DevHandle from, DevHandle to, uint64_t offset, uint32_t length, std::vector<uint8_t>* buffer) {
    int32_t high = static_cast<int32_t>(offset >> 32);
    if (DevSetFilePointer(from, static_cast<int32_t>(static_cast<uint32_t>(offset)), &high, DEV_FILE_BEGIN) ==
            DEV_INVALID_SET_FILE_POINTER &&
        DevGetLastError() != 0)
        return false;
    for (uint32_t done = 0; done < length;) {
        // A length of 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB, which bounds the memory needed
        // however large the version is.
        const uint32_t n = std::min(length - done, kChunk);
        buffer->resize(n);
        uint32_t got = 0, written = 0;
        // A short read is a failure too: the file ended early, and carrying on would shift
        // everything written after it.
        if (!DevReadFile(from, buffer->data(), n, &got) || got != n) return false;
        if (!DevWriteFile(to, buffer->data(), n, &written) || written != n) return false;
        done += n;
    }
    return true;
}

// Writes the laid-out storage file and journal beside the old pair.
bool WriteRewrite(const Layout& layout, DevHandle old, const RewriteNames& names) {
    const DevHandle out =
        DevCreateFile(names.newStorageFile.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL);
    if (out == DEV_INVALID_HANDLE) return false;
    std::vector<uint8_t> buffer;
    bool ok = CopyBytes(old, out, 0, layout.headerBytes, &buffer);
    SetProgressRange(static_cast<uint32_t>(layout.moves.size()));
    bool first = true;
    // Each move starts where the previous one ended, and the first right after the header, so
    // plain sequential writing puts every version at its planned offset.
    for (const Move& m : layout.moves) {
        if (!ok) break;
        ok = CopyBytes(old, out, m.from, m.length, &buffer);
        StepProgress(first ? u"Запись нового хранилища..." : nullptr);
        first = false;
    }
    // The data is flushed before the journal that refers to it is written.
    ok = ok && DevFlushFileBuffers(out);
    DevCloseHandle(out);
    if (ok) {
        ObjectList* list = CreateList();
        // Saved newest first, as every journal is.
        for (auto it = layout.entries.begin(); ok && list && it != layout.entries.end(); ++it) AddEntry(list, *it);
        ok = list && WriteJournalFile(list, names.newJournal);
        DestroyList(&list);
    }
    if (!ok) {
        // Both names are deleted whichever step failed, so no half-written pair stays behind to
        // take up room.
        DevDeleteFile(names.newStorageFile.c_str());
        DevDeleteFile(names.newJournal.c_str());
    }
    return ok;
}

} // namespace

// Must agree with the sum ForgetSessions compares with the free space, or a plan could promise
// room that the rewrite then refuses.
uint64_t ForgetPlan::RoomNeeded() const { return newBytes + kSpaceMargin; }

uint32_t StorageSessionCount() { return static_cast<uint32_t>(SessionNumbers().size()); }

// A dry run that writes nothing to the card. On false, keep, sessions and oldBytes are still
// filled in, while the fields about the new storage stay zero.
bool PlanForget(uint32_t keep, ForgetPlan* plan) {
    *plan = ForgetPlan{};
    plan->keep = keep;
    plan->sessions = StorageSessionCount();
    plan->oldBytes = StorageBytes();
    const DevHandle file = OpenStorageFileShared();
    if (file == DEV_INVALID_HANDLE) return false;
    Layout layout;
    std::u16string why;
    const bool ok = LayOut(keep, file, &layout, &why);
    DevCloseHandle(file);
    if (!ok) return false;
    plan->firstKept = layout.firstKept;
    plan->lastForgotten = layout.lastForgotten;
    plan->newJournalBytes = uint64_t{layout.entries.size()} * kJournalEntrySize;
    plan->newBytes = layout.storageBytes + plan->newJournalBytes;
    return true;
}

// Returns 1 both when sessions were forgotten and when there was nothing to forget, so *state
// tells the two apart. It starts as FORGET_FAILED, which is what the early returns that don't set
// it report.
int ForgetSessions(uint32_t keep, int* state, uint64_t* bytesMissing) {
    *state = FORGET_FAILED;
    if (!JournalList) return 0;
    if (StorageDamaged()) {
        *state = FORGET_DAMAGED;
        return 0;
    }
    const std::u16string base = BasePath();
    const RewriteNames names = RewriteNamesFor(base);
    // Held until the switch: another program opening the storage meanwhile leaves the rewrite alone.
    const DevHandle hold = DevCreateFile(DerivedStorageNames().journalPath.c_str(), DEV_GENERIC_READ,
                                         DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING, 0);
    const DevHandle old = OpenStorageFileShared();
    // Every way out before the switch has to call this, or the storage files would stay open.
    auto release = [&] {
        if (old != DEV_INVALID_HANDLE) DevCloseHandle(old);
        if (hold != DEV_INVALID_HANDLE) DevCloseHandle(hold);
    };
    if (hold == DEV_INVALID_HANDLE || old == DEV_INVALID_HANDLE) {
        release();
        WriteLog(u"Can't open the storage", kModule, true);
        return 0;
    }
    SetProgressRange(1);
    StepProgress(u"Подготовка списка объектов...");
    Layout layout;
    std::u16string why;
    if (!LayOut(keep, old, &layout, &why)) {
        release();
        if (why.empty()) {
            *state = FORGET_NOTHING;
            return 1;
        }
        WriteLog(why.c_str(), kModule, true);
        return 0;
    }
    // The old pair still exists while the new one is written, so the space it will give back
    // doesn't count here.
    const uint64_t needed = layout.storageBytes + uint64_t{layout.entries.size()} * kJournalEntrySize + kSpaceMargin;
    const uint64_t freeBytes = CardFreeBytes();
    if (freeBytes < needed) {
        release();
        if (bytesMissing) *bytesMissing = needed - freeBytes;
        *state = FORGET_NO_SPACE;
        return 0;
    }
    if (!WriteRewrite(layout, old, names)) {
        release();
        WriteLog(u"Couldn't write the new storage", kModule, true);
        // The card may have filled up on the way (another program wrote to it).
        if (CardFreeBytes() < kSpaceMargin) *state = FORGET_NO_SPACE;
        return 0;
    }
    // The new pair must hold every kept session whole before it may take the old one's place.
    StorageCheck check;
    std::u16string error;
    // Comparing the session count catches a pair that is sound in itself but lacks a whole
    // session.
    if (!CheckStorageFiles(names.newJournal, names.newStorageFile, &check, &error) || !check.Sound() ||
        check.sessions != keep) {
        release();
        DevDeleteFile(names.newStorageFile.c_str());
        DevDeleteFile(names.newJournal.c_str());
        WriteLog(u"The new storage didn't pass its check", kModule, true);
        return 0;
    }
    // The handles must be closed before the switch, since files held open here could block the
    // renames.
    release();
    // The loaded journal holds offsets into the old storage file, so it is dropped here and read
    // again after the switch.
    CloseJournal(&JournalList, false, false);
    const bool switched = SwitchToRewrittenStorage(base);
    if (!switched) {
        // After a failed switch the code still goes on to OpenJournal, so the program has a
        // journal loaded again even though the call reports failure.
        FinishStorageSwitch(base);
        WriteLog(u"Couldn't put the new storage in place", kModule, true);
    }
    if (!OpenJournal()) {
        *state = FORGET_NO_JOURNAL;
        return 0;
    }
    if (!switched) return 0;
    *state = FORGET_DONE;
    return 1;
}

} // namespace kv
