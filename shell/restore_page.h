// The restore page (dialog 103), shared by the restore tab and the special-restore tab: the session
// list, the differences tree and the errors view after a restore that couldn't handle every object.
// Win32 only. Functions marked "any thread" reach the page's windows by messages.
#pragma once

#include <windows.h>

#include <vector>

#include "model/object_list.h"

namespace kv {

// View modes of the control table.
enum : unsigned {
    VIEW_NORMAL = 1,
    VIEW_SPECIAL_WITH_TREE = 2,
    VIEW_SPECIAL = 8,
    VIEW_ERRORS = 0x80000000,
};

// Shows and enables the page's controls for a tab (1 or 2) or for VIEW_ERRORS. Any thread.
void ApplyRestoreLayout(unsigned tabOrMode);
// Clears the errors-view and tree-built flags and applies the table for the selected tab.
void ResetRestoreView();
// Fills the session list from the journal list (newest first). Any thread.
void RefillSessionList();
// The session number of the selected item, or -1. Any thread.
int SelectedRestoreSession();
// The errors view with the failed objects in the tree. Any thread.
void ShowRestoreErrors();
// The tree again, after its view setting changed.
void ShowDifferencesAgain();
// The difference-list entries the tree's menu chose for the next "+" or "--", taken once by the
// operation thread; false when the request is for the whole session. Any thread.
bool TakeChosenDifferences(std::vector<ObjectKey>* chosen);

// The session list and the special-restore buttons, kept away while an operation runs. Any thread.
void EnableSessionDifferences(bool enable);

} // namespace kv
