// Kestovar's interactive program seen from outside: its main dialog, pages and dialogs found on the
// device's desktop and driven through their windows, as a person would. Shared by the interactive
// end-to-end tests and the screenshot tool.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/driver.h"
#include "tests/e2e/fixture.h"

namespace kv::e2e {

inline constexpr uint32_t kUiWindowTimeoutMs = 60000;
// The main dialog's tabs, in their order.
enum UiTab : int { kTabBackup, kTabRestore, kTabSpecial, kTabStorage, kTabSettings, kTabAbout };
inline constexpr uint32_t kUiRunTimeoutMs = 180000;

// Texts of controls of another process, asked for with messages the system carries over.
std::wstring Text(HWND window);
void SetText(HWND control, const std::wstring& text);
std::vector<std::wstring> ListItems(HWND list);
bool Visible(HWND window); // its own style bit
// Sends a message that the system carries over and waits for the answer (0 when there is none).
LRESULT Ask(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class KestovarUi {
public:
    KestovarUi(DeviceImage& device, DeviceDesktop& desktop, DeviceProgram& program)
        : device_(device), desktop_(desktop), program_(program) {}

    // Starts the interactive program and returns its main dialog. On a device without a storage it
    // first asks for the new storage's description, which `description` answers (OK).
    HWND Start(const wchar_t* description = nullptr);
    // The same in steps: the description dialog of a new storage (null when it doesn't come), its
    // answer (the description typed below the device's lines, then OK), the main dialog.
    HWND WaitForDescriptionDialog() const;
    void Describe(HWND descriptionDialog, const wchar_t* description) const;
    HWND WaitForMainDialog();
    HWND Dialog() const { return dialog_; }

    // The page of the main dialog holding control `id`, and a wait until it is the one shown.
    HWND PageWith(int id) const;
    bool WaitForPage(int id) const;
    // A keyboard command of the main dialog (Ctrl+Tab, Ctrl+Q, ...), and a tab chosen as a click does.
    void Command(int id) const;
    void SelectTab(int tab) const;
    // The leftmost tab of the row in view (the row scrolls with its arrows when it is too long).
    int FirstTabInView() const;
    // A check box or radio button of the shown page clicked: its state changes and the page is told.
    void Click(int id) const;

    // The program's dialog of this caption, waited for.
    HWND WaitForDialog(const wchar_t* caption, uint32_t timeoutMs = kUiWindowTimeoutMs) const;
    // Answers the reminder that confirms a request: OK (checking "do not show again" when asked) or
    // Cancel. False when it didn't come or didn't go.
    bool AnswerReminder(bool ok, bool hideNextTime = false) const;
    // Answers the question before a restore, whether to save the device's state first (IDYES, IDNO or
    // IDCANCEL); `view` gets the box as it was seen. False when it didn't come or didn't go.
    bool AnswerSaveFirst(int id, DialogView* view = nullptr) const;
    // Waits until the program shows a message box; its text, or empty on time-out.
    std::wstring WaitForMessage(DialogView* view, uint32_t timeoutMs = kUiRunTimeoutMs) const;
    // Waits until the storage holds `count` sessions; a message box on the way is answered and its
    // text given in `*message`.
    bool WaitForSessions(size_t count, std::wstring* message) const;
    // Presses a button of a dialog and waits until that very window is closed. Waiting by caption
    // instead would miss the gap when the program opens its next box of the same caption at once.
    bool Answer(HWND dialog, int id, uint32_t timeoutMs = kUiRunTimeoutMs) const;

    // The session list of the restore page once it holds `count` items.
    std::vector<std::wstring> Sessions(size_t count) const;
    // Double-clicks a session of the restore page's list, as a person does on the special-restore tab,
    // and waits until its differences tree is built: both restore buttons enabled and the progress box
    // closed (the page enables its buttons one by one before it fills the tree). False on time-out.
    bool OpenSessionDifferences(int index) const;

    // The special-restore page's differences tree: the texts of the children of the item at `path`
    // (texts below the root, as shown), or of the root's when `path` is empty.
    std::vector<std::wstring> TreeChildren(const std::vector<std::wstring>& path) const;
    // Holds a tap on the item at `path` until the program shows its menu, or with `rightButton`
    // presses the right mouse button on it, then chooses the menu's `index`th item with the keyboard
    // (leaving the menu when that item is greyed) and lets the button go. False when the item or the
    // menu didn't come.
    // With a negative `index` the menu is left unchosen; `whileOpen`, when given, runs while it shows.
    bool ChooseFromTreeItemMenu(const std::vector<std::wstring>& path, int index, bool rightButton = false,
                                const std::function<void()>& whileOpen = nullptr) const;

    // What the program and the screen show, for a failure message.
    std::string Seen() const;

private:
    DeviceImage& device_;
    DeviceDesktop& desktop_;
    DeviceProgram& program_;
    HWND dialog_ = nullptr;
};

// Overwrites 32 bits of the storage file's header at `offset` (little-endian), as damage or another
// device's storage would have them: 200 the processor, 216 the format's minor number.
bool PatchStorageHeader(DeviceImage& device, uint32_t offset, uint32_t value);

} // namespace kv::e2e
