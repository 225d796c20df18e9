// Sessions: the restore page's session list, a session's date and description, and the differences one
// session made against the one before it.
#include "scan/sessions.h"

#include <algorithm>
#include <string>
#include <vector>

#include <kv/platform.h>

#include "model/le_bytes.h"
#include "scan/difference.h"
#include "storage/oplog.h"

namespace kv {

namespace {

// Widens each byte to one UTF-16 unit, which is right only for ASCII such as the digits
// std::to_string gives.
std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Reads `count` bytes at `offset` of the open file; only when they all lie inside it.
bool ReadAt(DevHandle file, uint32_t offset, uint8_t* out, uint32_t count) {
    const uint32_t size = DevGetFileSize(file, nullptr);
    // Testing `offset > size` first keeps `size - offset` from wrapping. In a file of 100 bytes,
    // 28 bytes at offset 90 are refused because only 10 remain.
    if (size == 0xFFFFFFFF || offset > size || count > size - offset) return false;
    int32_t high = 0;
    if (DevSetFilePointer(file, static_cast<int32_t>(offset), &high, DEV_FILE_BEGIN) != offset || high != 0)
        return false;
    uint32_t read = 0;
    // A request for no bytes succeeds without a read; a short read counts as a failure.
    return count == 0 || (DevReadFile(file, out, count, &read) && read == count);
}

} // namespace

uint16_t NextSessionNumber() { return JournalList ? static_cast<uint16_t>(MaxSession(JournalList) + 1) : 1; }

uint16_t LastSessionNumber() { return JournalList ? MaxSession(JournalList) : 0; }

// The items carry pointers to the entries of JournalList, not copies, so the page must be refilled
// before those entries are freed.
void FillSessionList(RestorePageControls* page) {
    page->ClearSessions();
    std::vector<const JournalEntry*> titles;
    ListCursor cursor = ListFirst(JournalList);
    JournalEntry* e = nullptr;
    while (ListNext(&cursor, nullptr, &e))
        if (e->kind == OBJ_TITLE) titles.push_back(e);
    // Newest first: the order inserting each before the first lower session gives.
    std::stable_sort(titles.begin(), titles.end(),
                     [](const JournalEntry* a, const JournalEntry* b) { return a->session > b->session; });
    for (const JournalEntry* title : titles)
        page->InsertSession(-1, u"Сессия " + Ascii(std::to_string(title->session)), title);
    const int count = page->SessionCount();
    // A count of -1 means the list box can't be read, so the selection and both texts stay as they
    // are.
    if (count < 0) return;
    page->SelectSession(0);
    if (count > 0) {
        // A Win32 list box sends no selection change when code sets the selection, so the page has
        // to be told explicitly.
        page->NotifySessionSelected();
    } else {
        page->SetDescriptionText(u"");
        page->SetDateText(u"");
    }
}

// Each field is set only once its own data has been read; after a failure it keeps its earlier
// text.
void ShowSessionInfo(RestorePageControls* page) {
    const DevHandle file = OpenStorageFileShared();
    if (file == DEV_INVALID_HANDLE) return;
    const int selected = page->SelectedIndex();
    const JournalEntry* title = selected >= 0 ? page->SessionTitle(selected) : nullptr;
    uint8_t header[28];
    if (title && ReadAt(file, title->propOffset, header, sizeof header)) {
        uint64_t local = 0;
        std::u16string date;
        // The header holds the time at byte 8 and the description's length in bytes at 16. The
        // date changes only if both conversion and formatting succeed.
        if (DevFileTimeToLocalFileTime(GetLe64(header + 8), &local) && FormatFileTime(local, &date, DATE_SHORT))
            page->SetDateText(date);
        const uint32_t length = GetLe32(header + 16);
        // The description is read only when it lies inside the file, so a damaged length can't ask
        // for more memory than the file holds.
        std::vector<uint8_t> bytes;
        const uint32_t size = DevGetFileSize(file, nullptr);
        if (size != 0xFFFFFFFF && length <= size) {
            bytes.assign(static_cast<size_t>(length) + 2, 0);
            if (ReadAt(file, title->dataOffset, bytes.data(), length)) {
                std::u16string text;
                // Takes whole two-byte units only: a length of 5 gives the units at 0 and 2 and
                // drops the last byte. A length of 0 gives an empty text.
                for (uint32_t i = 0; i + 1 < length; i += 2) text.push_back(static_cast<char16_t>(GetLe16(&bytes[i])));
                page->SetDescriptionText(text);
            }
        }
    }
    DevCloseHandle(file);
}

// The list runs newest first, so the session before the selected one is the next item: with
// sessions 3, 2, 1 listed, index 0 compares 2 with 3. Without a selection, DiffList and the
// caption stay unchanged.
int ShowSessionDifference(RestorePageControls* page) {
    int result = 0;
    const int selected = page->SelectedIndex();
    if (selected >= 0) {
        const JournalEntry* title = page->SessionTitle(selected);
        const JournalEntry* older = page->SessionTitle(selected + 1);
        std::u16string caption;
        if (!title || !older) {
            // The oldest session has nothing to be compared with; an emptied DiffList and an empty
            // caption replace the previous selection's result.
            DiffList = RecreateList(&DiffList);
        } else {
            result = FindDifferenceEx(older->session, title->session);
            caption = u"Различия сессии " + Ascii(std::to_string(older->session)) + u" от сессии " +
                      Ascii(std::to_string(title->session));
        }
        page->SetDifferenceCaption(caption);
    }
    // These working lists are dropped on every path; DiffList stays, since HasNoDifferences reads
    // it afterwards.
    DestroyList(&ScanList);
    DestroyList(&FirstList);
    DestroyList(&SecondList);
    return result;
}

int SelectedSession(RestorePageControls* page) {
    const int selected = page->SelectedIndex();
    if (selected < 0) return -1;
    const JournalEntry* title = page->SessionTitle(selected);
    return title ? title->session : -1;
}

int HasNoDifferences() { return !DiffList || CountList(DiffList) == 0 ? 1 : 0; }

} // namespace kv
