// Sessions: numbering, the restore page's session list with the selected session's date and
// description, and the differences one session made against the one before it.
#pragma once
#include <cstdint>
#include <string>

#include "model/object_list.h"

namespace kv {

// The restore page's controls used here: the session list box (1014), the date (1015) and
// description (1016) fields and the caption of the session difference (1041). The Win32 page
// implements it over its window messages.
class RestorePageControls {
public:
    virtual ~RestorePageControls() = default;
    virtual void ClearSessions() = 0;
    // Inserts an item at `position` (-1: at the end) with the title entry as its data; its index or -1.
    virtual int InsertSession(int position, const std::u16string& text, const JournalEntry* title) = 0;
    virtual int SessionCount() = 0; // -1 when it can't be read
    virtual void SelectSession(int index) = 0;
    virtual int SelectedIndex() = 0; // -1 when nothing is selected
    virtual const JournalEntry* SessionTitle(int index) = 0; // the item's data; null when there is none
    // Sends the page the list box's selection-change notification from control 1014.
    virtual void NotifySessionSelected() = 0;
    virtual void SetDateText(const std::u16string& text) = 0;
    virtual void SetDescriptionText(const std::u16string& text) = 0;
    virtual void SetDifferenceCaption(const std::u16string& text) = 0;
};

uint16_t NextSessionNumber(); // MaxSession of JournalList + 1, or 1 without JournalList
uint16_t LastSessionNumber(); // MaxSession of JournalList, or 0 without JournalList

void FillSessionList(RestorePageControls* page);
void ShowSessionInfo(RestorePageControls* page);
// Differences of the selected session against the one before it, into DiffList; the result of
// FindDifferenceEx, or 0.
int ShowSessionDifference(RestorePageControls* page);
int SelectedSession(RestorePageControls* page); // the selected item's session number, or -1
int HasNoDifferences(); // 1 when there is no DiffList or it is empty

} // namespace kv
