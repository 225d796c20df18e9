// The tree window: dialog 114, its host window and the tree view, and the custom drawing of marks
// and counts.
#include "tree/tree_window.h"

#include <commctrl.h>
#include <kv/devshell.h>

#include <windowsx.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "resources/resource.h"

namespace kv {

// Builds a difference tree in the caller's thread, hands it to the window's thread by a message,
// and shows it in a tree view with coloured marks and counts. The dialog holds a host window and
// the host holds the tree view; the host answers the tree's custom-draw notifications. One
// TreeWindow record, owned by the dialog and reachable from the host, keeps the font, the styles
// and the model that the items point into. TreeInit has to come before CreateTreeWindow, and
// TreeDone once the windows are gone.
const MarkStyleTable kDefaultMarkStyles = {{
    {0x00000000, 0}, // mark 0: black
    {0x00FF0000, 1}, // mark 1 (+): blue, bold
    {0x00808080, 1}, // mark 3 (±): grey, bold
    {0x000000FF, 1}, // mark 2 (-): red, bold
}};

// The mark is masked first, so other flag bits in the value don't matter.
const MarkStyle& StyleOfMark(const MarkStyleTable& table, uint32_t mark) {
    // The table is ordered +, ±, - while the marks are numbered 1, 3, 2, so the last two slots are
    // swapped: mark 2 reads slot 3, the red one.
    static constexpr int kSlot[4] = {0, 1, 3, 2};
    return table.styles[kSlot[mark & ITEM_MARK]];
}

namespace {

// The casts between wchar_t and char16_t pointers in this file depend on equal sizes.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "device text is UTF-16");
// The tree's text ids are passed to LoadStringW as they stand, so they must equal the resource
// ids.
static_assert(TS_CONTACTS_DB == IDS_CONTACTS_DB && TS_MAIL_DB == IDS_MAIL_DB &&
                  TS_DOCUMENTS_FOLDER == IDS_DOCUMENTS_FOLDER && TS_DIFFERENCES == IDS_DIFFERENCES &&
                  TS_OUTLOOK_DATA == IDS_OUTLOOK_DATA && TS_OTHER_DATABASES == IDS_OTHER_DATABASES &&
                  TS_UNKNOWN == IDS_UNKNOWN,
              "the tree's texts are the string table's");

// Hands a finished tree to the window's thread (lParam: a ShowRequest); answers 1 when taken.
constexpr UINT WM_TREE_SHOW = WM_APP + 0x140;
// Selects the first object and brings it into view (on the window's thread).
constexpr UINT WM_TREE_SHOW_FIRST_OBJECT = WM_APP + 0x142;
// The tip's padding around its text, in pixels.
constexpr int kTipPadding = 2;

// The texts TreeInit loads from the resources. An id left out of this list keeps its default text.
constexpr int kTextIds[] = {TS_CONTACTS_DB,
                            TS_TASKS_DB,
                            TS_APPOINTMENTS_DB,
                            TS_MAIL_DB,
                            TS_DOCUMENTS_FOLDER,
                            TS_DIFFERENCES,
                            TS_APPLICATIONS,
                            TS_DOCUMENTS,
                            TS_DATABASES,
                            TS_REGISTRY,
                            TS_FILES,
                            TS_OTHER,
                            TS_OUTLOOK_DATA,
                            TS_OTHER_DATABASES,
                            TS_CONTACTS,
                            TS_TASKS,
                            TS_APPOINTMENTS,
                            TS_MAIL,
                            TS_NO_SUBJECT,
                            TS_UNKNOWN};
constexpr int kTextChars = 100; // each text at most 99 characters

// What TreeInit sets up for every tree window of the process.
struct TreeShared {
    HINSTANCE instance = nullptr;
    // Whether the host class is available; CreateTreeWindow refuses to work without it.
    bool registered = false;
    TreeTexts texts = DefaultTreeTexts();
};
// Has no lock, and builds on other threads read its texts, so TreeInit and TreeDone must not run
// while a build is under way.
TreeShared shared;

// The state of one tree window; the dialog owns it and deletes it with itself.
struct TreeWindow {
    HWND dialog = nullptr, host = nullptr, tree = nullptr, tip = nullptr;
    int indent = 0;
    HFONT boldFont = nullptr;
    uint32_t options = 0;
    MarkStyleTable styles = kDefaultMarkStyles;
    std::unique_ptr<DifferenceTree> model; // the items' TreeItemInfo records live here
    WNDPROC treeProc = nullptr;            // the tree view's own window procedure
};

// Lives on the sender's stack. SendMessageW returns after the window's thread has handled it, so a
// pointer to it is enough, even between threads.
struct ShowRequest {
    std::unique_ptr<DifferenceTree> model; // null: show nothing
    uint32_t options = 0;
    MarkStyleTable styles = kDefaultMarkStyles;
    // True for a complete build; a tree that was given up halfway is shown but neither expanded
    // nor selected.
    bool built = false;
};

// Casts without copying, so the pointer is good just as long as the string is unchanged.
const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Null until WM_INITDIALOG has stored the record and again after WM_NCDESTROY, so callers have to
// test it.
TreeWindow* StateOfDialog(HWND dialog) {
    return reinterpret_cast<TreeWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
}

void HideTip(TreeWindow& w) {
    if (!w.tip || !IsWindowVisible(w.tip)) return;
    KillTimer(w.tip, 1);
    ShowWindow(w.tip, SW_HIDE);
}

bool IsBold(const TreeWindow& w, const TreeItemInfo& info) {
    return StyleOfMark(w.styles, MarkOfItem(info)).bold & 1;
}

// Inserts `info` and, unless it shows no expand button (its children could never be seen), its
// descendants.
void InsertItems(TreeWindow& w, TreeItemInfo* info, HTREEITEM parent) {
    TVINSERTSTRUCTW insert{};
    insert.hParent = parent;
    // Each item goes after its earlier siblings, which keeps the order of the model.
    insert.hInsertAfter = TVI_LAST;
    TVITEMW& item = insert.item;
    item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    item.pszText = const_cast<wchar_t*>(Wide(info->text));
    // The item carries a pointer to its record; drawing reads the mark, the counts and the depth
    // through it.
    item.lParam = reinterpret_cast<LPARAM>(info);
    item.stateMask = TVIS_BOLD;
    item.state = (w.options & TREE_BOLD) && StyleOfMark(w.styles, MarkOfItem(*info)).bold ? TVIS_BOLD : 0;
    if (info->noChildren) {
        // Telling the control that there are no children removes the expand button.
        item.mask |= TVIF_CHILDREN;
        item.cChildren = 0;
    }
    const HTREEITEM handle = reinterpret_cast<HTREEITEM>(
        SendMessageW(w.tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
    // The record keeps its handle too, which is how Show finds the root again.
    info->item = reinterpret_cast<uintptr_t>(handle);
    if (!handle || info->noChildren) return;
    for (TreeItemInfo* child : info->children)
        InsertItems(w, child, handle);
}

void Show(TreeWindow& w, ShowRequest* request) {
    HideTip(w);
    SendMessageW(w.tree, WM_SETREDRAW, FALSE, 0);
    SendMessageW(w.tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    w.model = std::move(request->model);
    w.options = request->options;
    w.styles = request->styles;
    if (w.model && w.model->root) {
        InsertItems(w, w.model->root, TVI_ROOT);
        const HTREEITEM root = reinterpret_cast<HTREEITEM>(w.model->root->item);
        if (request->built && root) {
            SendMessageW(w.tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root));
            SendMessageW(w.tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(root));
        }
    }
    SendMessageW(w.tree, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(w.tree, nullptr, TRUE);
}

LRESULT CustomDraw(TreeWindow& w, NMTVCUSTOMDRAW* draw) {
    NMCUSTOMDRAW& cd = draw->nmcd;
    auto* info = reinterpret_cast<TreeItemInfo*>(cd.lItemlParam);
    switch (cd.dwDrawStage) {
    case CDDS_PREPAINT:
        return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT: {
        if (!(w.options & TREE_COLOURS) || !info) return CDRF_NOTIFYPOSTPAINT;
        const HTREEITEM item = reinterpret_cast<HTREEITEM>(cd.dwItemSpec);
        const bool selected =
            (cd.uItemState & CDIS_SELECTED) ||
            item == reinterpret_cast<HTREEITEM>(SendMessageW(w.tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
        if (selected && GetFocus() == w.tree) {
            draw->clrText = GetSysColor(COLOR_HIGHLIGHTTEXT);
            draw->clrTextBk = GetSysColor(COLOR_HIGHLIGHT);
        } else if (selected) {
            draw->clrText = GetSysColor(COLOR_INACTIVECAPTION);
            draw->clrTextBk = GetSysColor(COLOR_INACTIVECAPTIONTEXT);
        } else {
            draw->clrText = StyleOfMark(w.styles, MarkOfItem(*info)).colour;
            draw->clrTextBk = GetSysColor(COLOR_WINDOW);
        }
        if (IsBold(w, *info) && w.boldFont) {
            // The control puts its own font back after the item.
            SelectObject(cd.hdc, w.boldFont);
            return CDRF_NEWFONT | CDRF_NOTIFYPOSTPAINT;
        }
        return CDRF_NOTIFYPOSTPAINT;
    }
    case CDDS_ITEMPOSTPAINT: {
        if (!(w.options & TREE_COUNTS) || !info || info->text.empty() || info->showCounts != 1)
            return CDRF_DODEFAULT;
        // The counts follow the text in the font the text was drawn with: the bold font when the
        // item was drawn in it, else the control's own (the control has put the context's back by now).
        const bool ownBold = (w.options & TREE_COLOURS) && IsBold(w, *info) && w.boldFont;
        const HFONT font =
            ownBold ? w.boldFont : reinterpret_cast<HFONT>(SendMessageW(w.tree, WM_GETFONT, 0, 0));
        const HGDIOBJ previous = font ? SelectObject(cd.hdc, font) : nullptr;
        SIZE extent{};
        GetTextExtentPoint32W(cd.hdc, Wide(info->text), static_cast<int>(info->text.size()), &extent);
        // Where the text went: its rectangle allows for indent and scrolling; the control pads the
        // text by 2 pixels on the left.
        RECT text{};
        const HTREEITEM item = reinterpret_cast<HTREEITEM>(cd.dwItemSpec);
        std::memcpy(&text, &item, sizeof item); // the item goes in, its text rectangle comes out
        int x = 0;
        if (SendMessageW(w.tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&text)))
            x = std::max<int>(text.left + 2 + extent.cx, text.right);
        else
            x = cd.rc.left + (info->depth + 1) * (w.indent + 1) - GetScrollPos(w.tree, SB_HORZ) + extent.cx;
        const int y = cd.rc.top + (cd.rc.bottom - cd.rc.top - extent.cy) / 2;
        SetBkMode(cd.hdc, TRANSPARENT);
        const std::wstring pieces[3] = {L" (+" + std::to_wstring(info->plusCount) + L";",
                                        L"\u00B1" + std::to_wstring(info->bothCount) + L";",
                                        L"-" + std::to_wstring(info->minusCount) + L")"};
        const uint32_t marks[3] = {MARK_ADDED, MARK_BOTH, MARK_DELETED};
        for (int i = 0; i < 3; ++i) {
            SetTextColor(cd.hdc, (w.options & TREE_COLOURS) ? StyleOfMark(w.styles, marks[i]).colour
                                                            : GetSysColor(COLOR_WINDOWTEXT));
            const int length = static_cast<int>(pieces[i].size());
            ExtTextOutW(cd.hdc, x, y, ETO_CLIPPED, &cd.rc, pieces[i].c_str(), static_cast<UINT>(length),
                        nullptr);
            SIZE piece{};
            GetTextExtentPoint32W(cd.hdc, pieces[i].c_str(), length, &piece);
            x += piece.cx;
        }
        if (previous) SelectObject(cd.hdc, previous);
        return CDRF_DODEFAULT;
    }
    default:
        return CDRF_DODEFAULT;
    }
}

// Selects the item at `at` (tree client coordinates) and asks the parent for its menu. False when
// no item is there.
bool AskForItemMenu(TreeWindow& w, POINT at) {
    TVHITTESTINFO hit{};
    hit.pt = at;
    const auto item =
        reinterpret_cast<HTREEITEM>(SendMessageW(w.tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    if (!item || !(hit.flags & TVHT_ONITEM)) return false;
    TVITEMW data{};
    data.mask = TVIF_PARAM | TVIF_HANDLE;
    data.hItem = item;
    if (!SendMessageW(w.tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&data)) || !data.lParam) return false;
    SendMessageW(w.tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
    UpdateWindow(w.tree);
    POINT screen = at;
    ClientToScreen(w.tree, &screen);
    SendMessageW(GetParent(w.dialog), WM_TREE_ITEM_MENU, static_cast<WPARAM>(data.lParam),
                 MAKELPARAM(screen.x, screen.y));
    return true;
}

enum class Press { Held, Released, Moved };

// A tap held still for kTreeHoldMilliseconds, as the handheld's shell tells it. The message that
// ended the wait (the release, a move beyond the drag distance) is put back for the tree view.
Press WaitForHold(HWND tree, POINT at) {
    SetCapture(tree);
    const ULONGLONG end = GetTickCount64() + kTreeHoldMilliseconds;
    const int slackX = GetSystemMetrics(SM_CXDRAG), slackY = GetSystemMetrics(SM_CYDRAG);
    Press result = Press::Held;
    MSG msg{};
    for (bool waiting = true; waiting;) {
        while (waiting && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                result = Press::Released;
                waiting = false;
            } else if (msg.message == WM_MOUSEMOVE && msg.hwnd == tree) {
                // Only a drag moves the press; a move without the button is the pointer's own.
                if ((msg.wParam & MK_LBUTTON) && (std::abs(GET_X_LPARAM(msg.lParam) - at.x) > slackX ||
                                                  std::abs(GET_Y_LPARAM(msg.lParam) - at.y) > slackY)) {
                    PostMessageW(msg.hwnd, msg.message, msg.wParam, msg.lParam);
                    result = Press::Moved;
                    waiting = false;
                }
            } else if (msg.message >= WM_LBUTTONUP && msg.message <= WM_MBUTTONDBLCLK) {
                PostMessageW(msg.hwnd, msg.message, msg.wParam, msg.lParam);
                result = Press::Released;
                waiting = false;
            } else {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        const ULONGLONG now = GetTickCount64();
        if (!waiting || now >= end) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    }
    if (GetCapture() == tree) ReleaseCapture();
    return result;
}

// The item's whole text, with its counts where the row shows them.
std::wstring WholeText(const TreeWindow& w, const TreeItemInfo& info) {
    std::wstring text(Wide(info.text), info.text.size());
    if ((w.options & TREE_COUNTS) && info.showCounts == 1)
        text += L" (+" + std::to_wstring(info.plusCount) + L";\u00B1" + std::to_wstring(info.bothCount) + L";-" +
                std::to_wstring(info.minusCount) + L")";
    return text;
}

const TreeItemInfo* InfoOf(const TreeWindow& w, HTREEITEM item) {
    TVITEMW data{};
    data.mask = TVIF_PARAM | TVIF_HANDLE;
    data.hItem = item;
    if (!item || !SendMessageW(w.tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&data))) return nullptr;
    return reinterpret_cast<const TreeItemInfo*>(data.lParam);
}

// The tree has no horizontal scrolling, so a row may be cut at the right; a stylus never hovers, so
// the tree view's own tips never come. The selected row's whole text is shown instead, wrapped to the
// tree's width, right under the row (over it when the row is near the bottom), for a few seconds.
void ShowTipOfSelection(TreeWindow& w) {
    HideTip(w);
    const auto item = reinterpret_cast<HTREEITEM>(SendMessageW(w.tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    const TreeItemInfo* info = InfoOf(w, item);
    RECT text{}, row{}, client{};
    std::memcpy(&text, &item, sizeof item);
    std::memcpy(&row, &item, sizeof item);
    if (!w.tip || !info || !SendMessageW(w.tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&text)) ||
        !SendMessageW(w.tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&row)))
        return;
    GetClientRect(w.tree, &client);
    const std::wstring whole = WholeText(w, *info);
    const auto treeFont = reinterpret_cast<HFONT>(SendMessageW(w.tree, WM_GETFONT, 0, 0));
    const HFONT rowFont = (w.options & TREE_COLOURS) && IsBold(w, *info) && w.boldFont ? w.boldFont : treeFont;
    const HDC dc = GetDC(w.tree);
    HGDIOBJ previous = rowFont ? SelectObject(dc, rowFont) : nullptr;
    SIZE extent{};
    GetTextExtentPoint32W(dc, whole.c_str(), static_cast<int>(whole.size()), &extent);
    if (treeFont) SelectObject(dc, treeFont);
    RECT wrapped{0, 0, client.right - 2 * (kTipPadding + 1), 0};
    DrawTextW(dc, whole.c_str(), -1, &wrapped, DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
    if (previous) SelectObject(dc, previous);
    ReleaseDC(w.tree, dc);
    // The control pads a row's text by 2 pixels on the left.
    if (text.left + 2 + extent.cx <= client.right) return;
    const int height = wrapped.bottom + 2 * (kTipPadding + 1);
    int top = row.bottom;
    if (top + height > client.bottom) top = std::max<int>(0, row.top - height);
    POINT at{0, top};
    MapWindowPoints(w.tree, w.host, &at, 1);
    SetWindowTextW(w.tip, whole.c_str());
    SendMessageW(w.tip, WM_SETFONT, reinterpret_cast<WPARAM>(treeFont), FALSE);
    SetWindowPos(w.tip, HWND_TOP, at.x, at.y, client.right, height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    InvalidateRect(w.tip, nullptr, TRUE);
    SetTimer(w.tip, 1, kTreeTipMilliseconds, nullptr);
}

// The tip lets every tap through to the row beneath it, which then shows its own.
LRESULT CALLBACK TipProc(HWND tip, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCHITTEST:
        return HTTRANSPARENT;
    case WM_SETFONT:
        SetWindowLongPtrW(tip, 0, static_cast<LONG_PTR>(wParam));
        return 0;
    case WM_GETFONT:
        return GetWindowLongPtrW(tip, 0);
    case WM_TIMER:
        KillTimer(tip, 1);
        ShowWindow(tip, SW_HIDE);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        const HDC dc = BeginPaint(tip, &paint);
        RECT area{};
        GetClientRect(tip, &area);
        FillRect(dc, &area, GetSysColorBrush(COLOR_INFOBK));
        FrameRect(dc, &area, GetSysColorBrush(COLOR_INFOTEXT));
        const int length = GetWindowTextLengthW(tip);
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        GetWindowTextW(tip, text.data(), length + 1);
        const auto font = reinterpret_cast<HFONT>(GetWindowLongPtrW(tip, 0));
        const HGDIOBJ previous = font ? SelectObject(dc, font) : nullptr;
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
        InflateRect(&area, -(kTipPadding + 1), -(kTipPadding + 1));
        DrawTextW(dc, text.c_str(), length, &area, DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
        if (previous) SelectObject(dc, previous);
        EndPaint(tip, &paint);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(tip, message, wParam, lParam);
}

// Selects the first object in the tree's order and scrolls it into view, its groups opened. False
// when there is none below `info`.
bool ShowFirstObject(TreeWindow& w, const TreeItemInfo& info) {
    if ((info.itemFlags & ITEM_OBJECT) && info.item) {
        SendMessageW(w.tree, TVM_SELECTITEM, TVGN_CARET, static_cast<LPARAM>(info.item));
        SendMessageW(w.tree, TVM_ENSUREVISIBLE, 0, static_cast<LPARAM>(info.item));
        ShowTipOfSelection(w);
        return true;
    }
    if (info.noChildren) return false;
    for (const TreeItemInfo* child : info.children)
        if (ShowFirstObject(w, *child)) return true;
    return false;
}

LRESULT CALLBACK TreeControlProc(HWND tree, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* w = reinterpret_cast<TreeWindow*>(GetWindowLongPtrW(GetParent(tree), 0));
    if (!w || !w->treeProc) return DefWindowProcW(tree, message, wParam, lParam);
    const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
    case WM_LBUTTONDOWN:
        if (WaitForHold(tree, at) == Press::Held && AskForItemMenu(*w, at)) return 0;
        break;
    case WM_RBUTTONDOWN:
        // On a desktop the right button asks at once; its release has nothing more to do.
        SetFocus(tree);
        AskForItemMenu(*w, at);
        return 0;
    case WM_RBUTTONUP:
        return 0;
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
    case WM_KILLFOCUS:
        // The rows move away from the tip, or the person is elsewhere.
        HideTip(*w);
        break;
    default:
        break;
    }
    return CallWindowProcW(w->treeProc, tree, message, wParam, lParam);
}

LRESULT CALLBACK HostProc(HWND host, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* w = reinterpret_cast<TreeWindow*>(GetWindowLongPtrW(host, 0));
    switch (message) {
    case WM_SIZE:
        if (w && w->tree) {
            HideTip(*w);
            MoveWindow(w->tree, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        }
        return 0;
    case WM_SETFOCUS:
        if (w && w->tree) SetFocus(w->tree);
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (!w || !w->tree || header->hwndFrom != w->tree) break;
        if (header->code == NM_CUSTOMDRAW) return CustomDraw(*w, reinterpret_cast<NMTVCUSTOMDRAW*>(lParam));
        if (header->code == TVN_SELCHANGEDW) {
            ShowTipOfSelection(*w);
            return 0;
        }
        if (header->code == TVN_ITEMEXPANDEDW) {
            // The counts are drawn beside the items; redraw them all where the items moved.
            HideTip(*w);
            InvalidateRect(w->tree, nullptr, TRUE);
            UpdateWindow(w->tree);
            return 0;
        }
        // Deleted items need nothing: their records belong to the model, freed with it.
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(host, message, wParam, lParam);
}

BOOL InitDialog(HWND dialog, TreeWindow* w) {
    w->dialog = dialog;
    if (HWND desktop = FindWindowW(L"DesktopExplorerWindow", nullptr)) {
        RECT area{};
        GetClientRect(desktop, &area);
        SetWindowPos(dialog, nullptr, 0, 0, area.right, area.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ShowWindow(dialog, SW_SHOW);
    w->host = GetDlgItem(dialog, IDC_TREE_HOST);
    if (!w->host) return FALSE;
    SetWindowLongPtrW(w->host, 0, reinterpret_cast<LONG_PTR>(w));
    RECT client{};
    GetClientRect(w->host, &client);
    // A 240-pixel screen has no room for a horizontal scrollbar: a long name is cut at the right and
    // read whole in the selected row's tip, which the tree must not paint over.
    w->tree = CreateWindowExW(0, WC_TREEVIEWW, L"", 0x50810037 | TVS_NOHSCROLL | WS_CLIPSIBLINGS, 0, 0,
                              client.right, client.bottom, w->host, nullptr, shared.instance, nullptr);
    if (!w->tree) return FALSE;
    w->tip = CreateWindowExW(0, kTreeTipClass, L"", WS_CHILD, 0, 0, 0, 0, w->host, nullptr, shared.instance,
                             nullptr);
    w->treeProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(w->tree, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TreeControlProc)));
    // On a larger screen the rows grow with the rest of the page.
    const int scale = DevSHScreenScale();
    if (scale > 1)
        SendMessageW(w->tree, WM_SETFONT,
                     reinterpret_cast<WPARAM>(DevSHScaledFont(reinterpret_cast<HFONT>(SendMessageW(w->tree, WM_GETFONT, 0, 0)))),
                     FALSE);
    w->indent = static_cast<int>(SendMessageW(w->tree, TVM_GETINDENT, 0, 0));
    HDC screen = GetDC(dialog);
    const int height = -(GetDeviceCaps(screen, LOGPIXELSY) * 9 * scale / 72);
    ReleaseDC(dialog, screen);
    w->boldFont = CreateFontW(height, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
    SetFocus(w->tree);
    return TRUE;
}

INT_PTR CALLBACK TreeDialogProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
    TreeWindow* w = StateOfDialog(dialog);
    switch (message) {
    case WM_INITDIALOG: {
        // The dialog takes over its state from CreateTreeWindow.
        w = reinterpret_cast<std::unique_ptr<TreeWindow>*>(lParam)->release();
        SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(w));
        if (!InitDialog(dialog, w)) DestroyWindow(dialog); // no tree control: no tree window
        return FALSE;
    }
    case WM_SIZE:
        if (w && w->host) {
            // The host keeps its place in the dialog and takes the rest of it.
            RECT place{};
            GetWindowRect(w->host, &place);
            MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&place), 2);
            SetWindowPos(w->host, nullptr, 0, 0, std::max<int>(0, LOWORD(lParam) - place.left),
                         std::max<int>(0, HIWORD(lParam) - place.top),
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return TRUE;
    case WM_SETFOCUS:
        if (w && w->tree) SetFocus(w->tree);
        return TRUE;
    case WM_TREE_SHOW:
        if (!w || !w->tree) return FALSE;
        Show(*w, reinterpret_cast<ShowRequest*>(lParam));
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 1);
        return TRUE;
    case WM_TREE_SHOW_FIRST_OBJECT:
        if (w && w->tree && w->model && w->model->root) ShowFirstObject(*w, *w->model->root);
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(dialog);
        return TRUE;
    case WM_DESTROY:
        if (w && w->tree) {
            DestroyWindow(w->tree);
            w->tree = nullptr;
        }
        return TRUE;
    case WM_NCDESTROY:
        if (w) {
            if (w->host) SetWindowLongPtrW(w->host, 0, 0);
            if (w->boldFont) DeleteObject(w->boldFont);
            delete w;
            SetWindowLongPtrW(dialog, DWLP_USER, 0);
        }
        return FALSE;
    default:
        break;
    }
    return FALSE;
}

} // namespace

int TreeInit(HINSTANCE instance) {
    DevInitCommonControls(ICC_TREEVIEW_CLASSES);
    shared.instance = instance;
    WNDCLASSW wc{};
    wc.lpfnWndProc = HostProc;
    wc.cbWndExtra = sizeof(LONG_PTR);
    wc.hInstance = instance;
    wc.lpszClassName = kTreeHostClass;
    // A class left registered by a page whose tree outlived TreeDone serves as well.
    WNDCLASSW existing{};
    shared.registered = RegisterClassW(&wc) || GetClassInfoW(instance, kTreeHostClass, &existing);
    if (!shared.registered) return 0;
    WNDCLASSW tip{};
    tip.lpfnWndProc = TipProc;
    tip.cbWndExtra = sizeof(LONG_PTR); // its font
    tip.hInstance = instance;
    tip.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    tip.lpszClassName = kTreeTipClass;
    RegisterClassW(&tip); // without it rows are only cut, as before
    shared.texts = DefaultTreeTexts();
    for (int id : kTextIds) {
        wchar_t text[kTextChars] = {};
        if (LoadStringW(instance, static_cast<UINT>(id), text, kTextChars) > 0)
            shared.texts.byId[id] = reinterpret_cast<const char16_t*>(text);
    }
    return 1;
}

// Returns the dialog's handle, or null on failure. The dialog deletes its own state, so the caller
// just destroys the window.
HWND CreateTreeWindow(HWND parent, const RECT* rect) {
    if (!shared.registered) return nullptr;
    auto state = std::make_unique<TreeWindow>();
    // The address of the unique_ptr is passed, not the record, so that WM_INITDIALOG can take the
    // ownership over.
    HWND dialog = CreateDialogParamW(shared.instance, MAKEINTRESOURCEW(IDD_TREE), parent, TreeDialogProc,
                                     reinterpret_cast<LPARAM>(&state));
    // When InitDialog fails, the dialog is destroyed during its own creation, so the handle is
    // tested as well.
    if (!dialog || !IsWindow(dialog)) return nullptr;
    if (rect)
        MoveWindow(dialog, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    return dialog;
}

// Callable from any thread as long as the window's thread handles messages. Returns 1 when a
// complete tree was built and taken, otherwise 0; a tree given up halfway is shown all the same.
int BuildDifferenceTree(HWND treeWindow, TreeEnumerator enumerator, uint32_t options, uint32_t categoryMask,
                        uint32_t markMask, bool detailed, const wchar_t* title,
                        const MarkStyleTable* styles) {
    // Checked before the enumerator runs, so a refused call leaves the old tree as it is.
    if (!enumerator || !TreeControlOf(treeWindow)) return 0;
    ShowRequest request;
    request.model = std::make_unique<DifferenceTree>();
    request.options = options;
    request.styles = styles ? *styles : kDefaultMarkStyles;
    TreeBuildParams params;
    params.enumerator = enumerator;
    params.options = options;
    params.categoryMask = categoryMask;
    params.markMask = markMask;
    params.detailed = detailed;
    params.title = reinterpret_cast<const char16_t*>(title);
    params.texts = &shared.texts;
    // The list is read here, in the calling thread, and the window goes on showing its old tree
    // until the message below.
    request.built = BuildTreeModel(params, request.model.get()) == 1;
    // A window gone meanwhile takes nothing; the request frees the model.
    if (!SendMessageW(treeWindow, WM_TREE_SHOW, 0, reinterpret_cast<LPARAM>(&request))) return 0;
    return request.built ? 1 : 0;
}

void ShowFirstObject(HWND treeWindow) {
    if (TreeControlOf(treeWindow)) SendMessageW(treeWindow, WM_TREE_SHOW_FIRST_OBJECT, 0, 0);
}

void ClearDifferenceTree(HWND treeWindow) {
    // A request left at its defaults has no model, which Show takes as an empty tree.
    ShowRequest request;
    if (TreeControlOf(treeWindow))
        SendMessageW(treeWindow, WM_TREE_SHOW, 0, reinterpret_cast<LPARAM>(&request));
}

// Also serves as the test for a tree window: the handle must exist and hold a host of the expected
// class. Other windows give null, as does a tree window whose control is gone.
HWND TreeControlOf(HWND treeWindow) {
    if (!treeWindow || !IsWindow(treeWindow)) return nullptr;
    wchar_t name[32] = {};
    HWND host = GetDlgItem(treeWindow, IDC_TREE_HOST);
    if (!host || !GetClassNameW(host, name, 32) || lstrcmpW(name, kTreeHostClass) != 0) return nullptr;
    return FindWindowExW(host, nullptr, WC_TREEVIEWW, nullptr);
}

void TreeDone() {
    if (shared.registered) {
        UnregisterClassW(kTreeHostClass, shared.instance);
        UnregisterClassW(kTreeTipClass, shared.instance);
    }
    shared = TreeShared{};
}

} // namespace kv
