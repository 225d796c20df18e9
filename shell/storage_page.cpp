// The storage page (102): the current storage's name and description; "Открыть" opens the storage of
// the name typed, or creates it, asking for its description, when there is none. Below, the storage's
// upkeep: forgetting old sessions (dialog 116 asks how many to keep) and the check, both run by the
// operation thread.
#include <kv/devshell.h>
#include <kv/platform.h>

#include <string>

#include "engine/forget.h"
#include "resources/resource.h"
#include "scan/difference.h"
#include "shell/interactive.h"
#include "shell/run_procedures.h"
#include "shell/window_messages.h"
#include "storage/journal.h"
#include "storage/storage_file.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

constexpr char16_t kLoadingCaption[] = u"Загрузка дерева";
constexpr size_t kPathUnits = 260;
// The longest name derived from a storage path: the journal's temporary file.
constexpr size_t kLongestSuffix = 6; // ".jrn_1"

class PageView final : public StoragePageView {
public:
    explicit PageView(HWND page) : page_(page) {}
    void SetNameText(const std::u16string& text) override { Set(IDC_STORAGE_NAME, text); }
    void SetDescriptionText(const std::u16string& text) override { Set(IDC_STORAGE_DESCRIPTION, text); }

private:
    void Set(int id, const std::u16string& text) {
        SetDlgItemTextW(page_, id, reinterpret_cast<const wchar_t*>(text.c_str()));
    }
    HWND page_;
};

void Tell(const wchar_t* text) { DevSHMessageBox(nullptr, text, L"Kestovar", MB_OK | MB_SETFOREGROUND); }

// A name typed into the box can only name a file of the storage folder.
bool IsPlainFileName(const std::u16string& name) {
    if (name.empty()) return false;
    for (char16_t c : name)
        if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
    return name != u"." && name != u"..";
}

// The storage page's name box holds no more than fits the storage path with its longest suffix.
void LimitName(HWND page) {
    std::u16string folder;
    const size_t used = GetStorageFolder(&folder);
    const size_t room = kPathUnits - 1 > used + kLongestSuffix ? kPathUnits - 1 - used - kLongestSuffix : 0;
    SendDlgItemMessageW(page, IDC_STORAGE_NAME, EM_LIMITTEXT, room, 0);
}

void OpenedStorage(HWND page, const std::u16string& journalPath) {
    PageView view(page);
    ShowStorageDescription(&view);
    FreeScanLists();
    SaveStorageLocation(&view, journalPath);
    ShowStorageName(&view);
    DeriveStorageNames();
    LoadJournalWithFeedback(kLoadingCaption, true);
    NoteJournalLoaded();
    LimitName(page);
}

void OnOpen(HWND page, bool madeAtStart) {
    // The lists belong to the operation that runs.
    if (Shell().busy) return;
    std::u16string folder;
    GetStorageFolder(&folder);
    wchar_t typed[kPathUnits] = {};
    GetDlgItemTextW(page, IDC_STORAGE_NAME, typed, static_cast<int>(kPathUnits));
    const std::u16string name = reinterpret_cast<const char16_t*>(typed);
    if (!IsPlainFileName(name) || folder.size() + name.size() + kLongestSuffix >= kPathUnits) {
        Tell(L"Недопустимое имя файла-хранилища.");
        PageView view(page);
        ShowStorageName(&view);
        return;
    }
    // With the card out there is nothing to open, and a new storage would take the old one's place;
    // the one loaded stays for when the card is back.
    if (StorageCardMissing()) {
        Tell(reinterpret_cast<const wchar_t*>(kCardRemovedMessage));
        return;
    }
    const std::u16string journalPath = folder + name + u".jrn";
    int code = 0;
    if (OpenStorage(journalPath, &code)) {
        OpenedStorage(page, journalPath);
        return;
    }
    PageView view(page);
    switch (code) {
    case OPEN_NO_HEADER: Tell(L"Не создан заголовок файла-хранилища."); break;
    case OPEN_INCOMPATIBLE: Tell(L"Хранилище несовместимо с вашим устройством."); break;
    case OPEN_OLD_FORMAT: Tell(L"Этот файл-хранилище Вы можете использовать только с Kestovar версии младше чем v1.3"); break;
    case OPEN_NO_STORAGE: {
        // The storage folder beside the program doesn't exist until its first storage is made.
        CreateStorageFolders(folder);
        std::unique_ptr<StorageHeader> header = CreateStorage(journalPath, false);
        if (header != nullptr) {
            SetCurrentStorageHeader(std::move(header));
            OpenedStorage(page, journalPath);
            // The storage a first start makes leaves the program as if it had found one: on the
            // first tab, with the row of tabs at its start.
            if (madeAtStart) SelectTab(TAB_BACKUP);
        } else {
            ShowStorageName(&view);
            ShowStorageDescription(&view);
        }
        break;
    }
    default: break;
    }
}

// The question how many of the newest sessions to keep: the choice's index + 1 of them.
struct ForgetQuestion {
    uint32_t sessions = 0;
    uint32_t keep = 0;
};

void ShowWhatForgettingFrees(HWND dialog, uint32_t keep) {
    ForgetPlan plan;
    std::wstring text;
    if (PlanForget(keep, &plan))
        text = L"Будут удалены сессии по " + std::to_wstring(plan.lastForgotten) + L"-ю включительно. Освободится " +
               std::to_wstring(plan.Freed()) + L" байт.";
    SetDlgItemTextW(dialog, IDC_FORGET_RESULT, text.c_str());
}

INT_PTR CALLBACK ForgetDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* question = reinterpret_cast<ForgetQuestion*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        question = reinterpret_cast<ForgetQuestion*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        DevSHScaleDialog(dialog);
        SetDlgItemTextW(dialog, IDC_FORGET_COUNT, (L"Сессий в хранилище: " + std::to_wstring(question->sessions)).c_str());
        const HWND choice = GetDlgItem(dialog, IDC_FORGET_KEEP);
        for (uint32_t keep = 1; keep < question->sessions; ++keep)
            SendMessageW(choice, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_wstring(keep).c_str()));
        // All but the oldest, unless the person asks for fewer.
        SendMessageW(choice, CB_SETCURSEL, question->sessions - 2, 0);
        ShowWhatForgettingFrees(dialog, question->sessions - 1);
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_FORGET_KEEP:
            if (HIWORD(wParam) == CBN_SELCHANGE) {
                const LRESULT selected = SendDlgItemMessageW(dialog, IDC_FORGET_KEEP, CB_GETCURSEL, 0, 0);
                if (selected >= 0) ShowWhatForgettingFrees(dialog, static_cast<uint32_t>(selected) + 1);
            }
            return TRUE;
        case IDOK: {
            const LRESULT selected = SendDlgItemMessageW(dialog, IDC_FORGET_KEEP, CB_GETCURSEL, 0, 0);
            if (selected < 0) return TRUE;
            question->keep = static_cast<uint32_t>(selected) + 1;
            EndDialog(dialog, 1);
            return TRUE;
        }
        case IDCANCEL: EndDialog(dialog, 0); return TRUE;
        }
        break;
    }
    return FALSE;
}

void OnForget(HWND) {
    // The lists belong to the operation that runs.
    if (Shell().busy || !CurrentStorageHeader() || !JournalList) return;
    ForgetQuestion question{StorageSessionCount(), 0};
    if (question.sessions < 2) {
        DevSHMessageBox(Shell().mainDialog, L"В хранилище нет старых сессий. Удалять - нечего.", L"Kestovar",
                        MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
        return;
    }
    if (DialogBoxParamW(Shell().instance, MAKEINTRESOURCEW(IDD_FORGET), Shell().mainDialog, ForgetDialogProc,
                        reinterpret_cast<LPARAM>(&question)) != 1)
        return;
    PostMessageW(Shell().operationWindow, WM_OP_FORGET, 1, static_cast<LPARAM>(question.keep));
}

void OnCheck() {
    if (Shell().busy || !CurrentStorageHeader()) return;
    PostMessageW(Shell().operationWindow, WM_OP_CHECK, 1, 0);
}

// A journal file counts when it can be found and doesn't lie in ROM.
bool JournalExists() {
    std::u16string path;
    if (!GetStoragePath(&path)) return false;
    path += u".jrn";
    DevFindData data{};
    const DevHandle find = DevFindFirstFile(path.c_str(), &data);
    if (find == DEV_INVALID_HANDLE) return false;
    DevFindClose(find);
    return !(data.attributes & DEV_FILE_ATTRIBUTE_INROM);
}

INT_PTR CALLBACK StoragePageProc(HWND page, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        Shell().pages[PAGE_STORAGE] = page;
        PlacePage(page);
        DevSHScaleDialog(page);
        LimitName(page);
        PageView view(page);
        ShowStorageName(&view);
        ShowOnlyPage(page);
        ShowStorageDescription(&view);
        // A missing storage is created at once.
        if (!JournalExists()) PostMessageW(page, WM_STORAGE_MAKE_MISSING, 0, 0);
        return TRUE;
    }
    case WM_STORAGE_MAKE_MISSING: OnOpen(page, true); return TRUE;
    case WM_COMMAND:
        if (HIWORD(wParam) != BN_CLICKED) return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_STORAGE_OPEN: OnOpen(page, false); return TRUE;
        case IDC_STORAGE_FORGET: OnForget(page); return TRUE;
        case IDC_STORAGE_CHECK: OnCheck(); return TRUE;
        }
        return FALSE;
    case WM_PAGE_RELAYOUT: PlacePage(page); return TRUE;
    case WM_CLOSE: DestroyWindow(page); return TRUE;
    }
    return FALSE;
}

} // namespace

HWND CreateStoragePage(HWND dialog) {
    return CreateDialogParamW(Shell().instance, MAKEINTRESOURCEW(IDD_STORAGE_PAGE), dialog, StoragePageProc, 0);
}

void ShowStoragePageName(HWND page) {
    PageView view(page);
    ShowStorageName(&view);
}

} // namespace kv
