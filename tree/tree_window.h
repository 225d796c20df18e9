// The tree window: dialog 114, a child dialog that holds a host window of the class
// "CustomParentTreeWindowClass", which holds the tree view that shows a DifferenceTree. Items are
// drawn in the colour of their mark, optionally bold, object items carry their mark after the text,
// and summary items show " (+N;±N;-N)" after theirs. Expanding, collapsing, scrolling and selecting
// are for looking; a selected row the tree cuts at the right shows its whole text in a tip; a tap held on an item (or the right mouse button) asks the parent for the item's
// menu (WM_TREE_ITEM_MENU).
//
// The restore page uses it like this:
//   TreeInit(instance)                 when the page is created (registers the host class)
//   HWND tree = CreateTreeWindow(page, &rect)   over the page's hint, in page coordinates
//   BuildDifferenceTree(tree, EnumDifferences, kRestoreTreeOptions, kRestoreTreeCategoryMask,
//                       kRestoreTreeMarkMask, detailed, L"Различия", nullptr)    every fill
//   ClearDifferenceTree(tree)          to show nothing
//   MoveWindow / ShowWindow(tree, ...) to place and show it (the host and the control follow)
//   DestroyWindow(tree), TreeDone()    when the page goes
// A build may come from any thread: the grouping runs on the calling thread, and the finished tree
// is handed to the window's own thread, which replaces what it showed in one step.
#pragma once
#include <windows.h>

#include <cstdint>

#include "tree/difference_tree.h"

namespace kv {

// Sent to the tree window's parent when a person taps and holds an item, or presses the right mouse
// button on it: wParam the item's TreeItemInfo (valid until the tree is filled again), lParam the
// point on the screen (x in the low word, y in the high word). The item is selected first.
inline constexpr UINT WM_TREE_ITEM_MENU = WM_APP + 0x141;
// How long a tap must be held to ask for the item's menu.
inline constexpr DWORD kTreeHoldMilliseconds = 500;

// Colour (0x00BBGGRR) and bold flag of each mark, in the order of the marks 0, 1, 3, 2.
struct MarkStyle {
    uint32_t colour;
    uint32_t bold;
};
struct MarkStyleTable {
    MarkStyle styles[4];
};
// Black; blue and bold; grey and bold; red and bold.
extern const MarkStyleTable kDefaultMarkStyles;
const MarkStyle& StyleOfMark(const MarkStyleTable& table, uint32_t mark);

inline constexpr wchar_t kTreeHostClass[] = L"CustomParentTreeWindowClass";
// The window that shows a selected row's whole text when the tree cuts it, and how long it stays.
inline constexpr wchar_t kTreeTipClass[] = L"KestovarTreeTip";
inline constexpr UINT kTreeTipMilliseconds = 6000;

// Initialises the common controls, registers the host class and loads the tree's texts from the
// string table of `instance`. 1, or 0 when the host class can't be registered.
int TreeInit(HINSTANCE instance);
// Creates dialog 114 as a child of `parent`, moved to `rect` (parent client coordinates) when given.
// The window, or null.
HWND CreateTreeWindow(HWND parent, const RECT* rect);
// Groups the enumerator's objects and shows them in `treeWindow` (replacing what it showed). 1 when
// built; 0 without an enumerator or a tree window, or when the enumerator gave up (the tree then shows
// what was placed, neither counted nor expanded).
int BuildDifferenceTree(HWND treeWindow, TreeEnumerator enumerator, uint32_t options, uint32_t categoryMask,
                        uint32_t markMask, bool detailed, const wchar_t* title, const MarkStyleTable* styles);
// Selects the tree's first object and scrolls it into view, its groups opened (nothing when the tree
// holds no object).
void ShowFirstObject(HWND treeWindow);
// Empties the tree.
void ClearDifferenceTree(HWND treeWindow);
// The tree view control inside a tree window (null when there is none).
HWND TreeControlOf(HWND treeWindow);
// Unregisters the host class and forgets the texts.
void TreeDone();

} // namespace kv
