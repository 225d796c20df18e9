// peghelp.exe, the device's help viewer: "peghelp file.htp#anchor" shows that topic of the help
// file on the whole screen, links lead to other topics, "Назад" goes back, "Закрыть" (or "ok" in
// the title bar) closes it. A bare file name lies in \Windows; a link's file name lies beside the
// file it is in, else in \Windows. A second start hands its topic to the viewer already open.
#include <windows.h>

#include <richedit.h>

#include <kv/devshell.h>
#include <kv/platform.h>

#include "device/peghelp/help_document.h"

#include <string>
#include <vector>

namespace {

constexpr wchar_t kViewerClass[] = L"PegHelpViewer";
constexpr wchar_t kCaption[] = L"Справка";
constexpr UINT kBackCommand = 1;
constexpr UINT kCloseCommand = 2;
constexpr int kMenuId = 200;
constexpr int kTextId = 100;
// A second viewer's topic, forwarded as a data-copy message: a terminated UTF-16 reference.
constexpr ULONG_PTR kOpenTag = 0x50474850;
// Counts the terminator: 2048 bytes are 1024 units, so a reference may have 1023 characters. The
// sender cuts to this size and the receiver refuses more.
constexpr DWORD kMaxReferenceBytes = 2 * 1024;

struct Place {
    std::u16string file; // device path
    std::u16string anchor;
};

// A linked stretch of the shown text in the control's character positions; `end` is one past the
// last character. The positions hold until the next Show, which empties the list.
struct Link {
    LONG start, end;
    std::u16string href;
};

// One per process, living in wWinMain and reached by the window procedure through the window's
// user data. `current` is the base for resolving relative links, and `showing` tells whether it
// holds a place yet.
struct Viewer {
    HWND window = nullptr;
    HWND text = nullptr;
    HWND menuBar = nullptr;
    Place current;
    bool showing = false;
    std::vector<Place> back;
    std::vector<Link> links;
};

// wchar_t is 16 bits wide on Windows, so these copy unit by unit and surrogate pairs come through
// intact.
std::wstring W(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
std::u16string U(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

std::string Narrow(const std::wstring& wide) {
    // The first call measures and the second fills. An empty string yields 0 and stays empty.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Expects a path with a backslash in it, which Resolve's results have. For "\file.htp" the folder
// is empty, and adding "\" and a name gives a path in the root again.
std::u16string Folder(const std::u16string& path) { return path.substr(0, path.find_last_of(u'\\')); }

bool Exists(const std::u16string& path) {
    const uint32_t a = kv::DevGetFileAttributes(path.c_str());
    return a != kv::DEV_INVALID_FILE_ATTRIBUTES && !(a & kv::DEV_FILE_ATTRIBUTE_DIRECTORY);
}

// A help file named in a reference: a device path as it stands, a bare name beside `from` (the
// file the reference is in) or else in \Windows.
std::u16string Resolve(const std::u16string& name, const std::u16string& from) {
    if (!name.empty() && name[0] == u'\\') return name;
    if (!from.empty()) {
        const std::u16string beside = Folder(from) + u"\\" + name;
        if (Exists(beside)) return beside;
    }
    // Existence isn't checked for this last choice; if the file isn't there, Open fails to read it
    // and shows the message with this path.
    return u"\\Windows\\" + name;
}

bool ReadText(const std::u16string& path, std::u16string* text) {
    kv::DevHandle file = kv::DevCreateFile(path.c_str(), kv::DEV_GENERIC_READ, kv::DEV_FILE_SHARE_READ,
                                           kv::DEV_OPEN_EXISTING, 0);
    if (file == kv::DEV_INVALID_HANDLE) return false;
    std::string bytes;
    char buffer[16384];
    uint32_t read = 0;
    bool ok = true;
    // `ok` keeps a read error apart from the end of the file, where the call succeeds with zero
    // bytes. Reading stops once 8 MiB are held, which bounds the memory a huge file can take.
    while ((ok = kv::DevReadFile(file, buffer, sizeof buffer, &read)) && read > 0 && bytes.size() < (8u << 20))
        bytes.append(buffer, read);
    kv::DevCloseHandle(file);
    if (!ok) return false;
    *text = kv::help::DecodeText(bytes);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Showing a page in the rich edit control, run by run at its end, so that link ranges are exact.

void Append(Viewer& v, const std::u16string& text, DWORD effects, LONG height, const std::u16string& link) {
    // An empty selection at the end: the format set below then applies to the text inserted next
    // and leaves earlier text alone.
    SendMessageW(v.text, EM_SETSEL, -1, -1);
    CHARFORMAT2W format{};
    format.cbSize = sizeof format;
    // The mask names every property set here, so nothing carries over from the previous run;
    // without CFM_LINK and CFM_UNDERLINE, text after a link would go on looking like one.
    format.dwMask = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_COLOR | CFM_LINK | CFM_SIZE | CFM_FACE | CFM_CHARSET;
    format.dwEffects = effects;
    format.yHeight = height;
    format.bCharSet = DEFAULT_CHARSET;
    wcscpy(format.szFaceName, L"Tahoma");
    if (!link.empty()) {
        format.dwEffects |= CFE_LINK | CFE_UNDERLINE;
        format.crTextColor = RGB(0, 0, 0xC0);
    } else {
        // With this flag the control uses the system text colour and ignores crTextColor.
        format.dwEffects |= CFE_AUTOCOLOR;
    }
    SendMessageW(v.text, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    CHARRANGE before{};
    // The positions are asked of the control before and after the insertion rather than counted
    // from the string, so they agree with the ranges it reports in EN_LINK.
    SendMessageW(v.text, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&before));
    const std::wstring wide = W(text);
    SendMessageW(v.text, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(wide.c_str()));
    CHARRANGE after{};
    SendMessageW(v.text, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&after));
    if (!link.empty()) v.links.push_back(Link{before.cpMin, after.cpMax, link});
}

void Show(Viewer& v, const kv::help::Page& page, const std::u16string& anchor) {
    // Drawing is off while the page is built from many small insertions. It has to be turned on
    // again below, followed by an explicit repaint.
    SendMessageW(v.text, WM_SETREDRAW, FALSE, 0);
    SetWindowTextW(v.text, L"");
    // The old ranges refer to text just removed. This also invalidates references into the list,
    // which matters to the click handler.
    v.links.clear();
    LONG anchorAt = -1;
    for (size_t i = 0; i < page.paragraphs.size(); ++i) {
        const kv::help::Paragraph& p = page.paragraphs[i];
        CHARRANGE start{};
        SendMessageW(v.text, EM_SETSEL, -1, -1);
        SendMessageW(v.text, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&start));
        // The first paragraph holding the anchor wins, and its beginning is the target, not the
        // anchor's place within the line.
        for (const std::u16string& a : p.anchors)
            if (a == anchor && anchorAt < 0) anchorAt = start.cpMin;
        // A twip is a twentieth of a point, so the headings below come to 12, 11 and 10 points.
        LONG height = 180; // twips: 9 points
        if (p.kind == kv::help::Block::Heading1) height = 240;
        else if (p.kind == kv::help::Block::Heading2) height = 220;
        else if (p.kind == kv::help::Block::Heading3) height = 200;
        // The number is inserted as plain text ahead of the runs, so links in the item start after
        // it.
        if (p.kind == kv::help::Block::Numbered) Append(v, U(std::to_wstring(p.number) + L". "), 0, height, u"");
        // The bullet as a character of the text's own font: the control's numbering draws it from a
        // symbol font the device may lack, as an empty box.
        if (p.kind == kv::help::Block::Bullet) Append(v, u"\u2022 ", 0, height, u"");
        for (const kv::help::Run& run : p.runs)
            Append(v, run.text, (run.bold ? CFE_BOLD : 0) | (run.italic ? CFE_ITALIC : 0), height, run.link);
        PARAFORMAT2 para{};
        para.cbSize = sizeof para;
        para.dwMask = PFM_NUMBERING | PFM_STARTINDENT | PFM_OFFSET | PFM_SPACEAFTER;
        const bool item = p.kind == kv::help::Block::Bullet || p.kind == kv::help::Block::Numbered;
        para.wNumbering = 0;
        para.dxStartIndent = item ? 180 : 0;
        para.dxOffset = item ? 180 : 0;
        para.dySpaceAfter = 80;
        // Selects from the paragraph's start to the end of the text, which is exactly this
        // paragraph because its closing "\r" isn't appended yet.
        SendMessageW(v.text, EM_SETSEL, start.cpMin, -1);
        SendMessageW(v.text, EM_SETPARAFORMAT, 0, reinterpret_cast<LPARAM>(&para));
        // No break after the last paragraph, so the page doesn't end in an empty line.
        if (i + 1 < page.paragraphs.size()) Append(v, u"\r", 0, height, u"");
    }
    // -1 (no such anchor) and 0 both mean the top. The caret must be placed before EM_SCROLLCARET,
    // which brings it into view.
    SendMessageW(v.text, EM_SETSEL, anchorAt > 0 ? anchorAt : 0, anchorAt > 0 ? anchorAt : 0);
    SendMessageW(v.text, EM_SCROLLCARET, 0, 0);
    SendMessageW(v.text, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(v.text, nullptr, TRUE);
    // Both branches produce a temporary string, and binding it to the reference keeps it alive to
    // the end of the function.
    const std::u16string& title = page.title.empty() ? std::u16string(u"Справка") : page.title;
    SetWindowTextW(v.window, W(title).c_str());
}

// A page that says what went wrong, in the viewer itself.
kv::help::Page Message(const std::u16string& heading, const std::u16string& text) {
    kv::help::Page page;
    page.title = u"Справка";
    page.paragraphs.push_back({kv::help::Block::Heading1, 0, {{heading, true, false, u""}}, {}});
    page.paragraphs.push_back({kv::help::Block::Paragraph, 0, {{text, false, false, u""}}, {}});
    return page;
}

// Opens a place; remembers where the viewer was for "Назад" when `remember`.
void Open(Viewer& v, Place place, bool remember) {
    std::u16string html;
    kv::help::Page page;
    // Follows at most four redirects, so two contents files naming each other can't loop for ever.
    // The fifth file is treated as a page whatever it holds.
    for (int redirects = 0;; ++redirects) {
        if (!ReadText(place.file, &html)) {
            page = Message(u"Файл справки не найден", u"Нет файла справки «" + place.file + u"».");
            break;
        }
        kv::help::Reference target;
        if (redirects < 4 && kv::help::IsRedirect(html, &target)) {
            // The redirect's own anchor replaces the one asked for, and its file name is resolved
            // beside the file that contains it.
            place = Place{Resolve(target.file, place.file), target.anchor};
            continue;
        }
        std::u16string topic;
        // Can fail just for a non-empty anchor, so the message below has a name to show.
        if (kv::help::FindTopic(html, place.anchor, &topic)) page = kv::help::ParseHtml(topic);
        else
            page = Message(u"Раздел не найден",
                           u"В файле справки «" + place.file + u"» нет раздела «" + place.anchor + u"».");
        break;
    }
    // Must come before `current` is overwritten. At the first page `showing` is still false and
    // nothing is pushed, so the history never starts with an empty place.
    if (remember && v.showing) v.back.push_back(v.current);
    // The place after redirects is stored: links on the page are resolved against the real file,
    // and going back doesn't repeat the redirect. A place that ended in a message is stored too,
    // so one can go back from it.
    v.current = place;
    v.showing = true;
    Show(v, page, place.anchor);
}

void FollowLink(Viewer& v, const std::u16string& href) {
    const kv::help::Reference r = kv::help::ParseReference(href);
    if (r.file.empty() && r.anchor.empty()) return;
    // "#anchor" stays in the current file, which is read again by Open.
    Place place{r.file.empty() ? v.current.file : Resolve(r.file, v.current.file), r.anchor};
    Open(v, place, true);
}

void GoBack(Viewer& v) {
    if (v.back.empty()) return;
    // Copied out, since pop_back destroys the element.
    const Place place = v.back.back();
    v.back.pop_back();
    // Not remembered: pushing the page being left would make the next step back return to it.
    Open(v, place, false);
}

// A place from a command line or a forwarded reference: a bare file name lies in \Windows.
Place FromReference(const std::u16string& text) {
    kv::help::Reference r = kv::help::ParseReference(text);
    // An empty `from` skips the search beside a file, as there is no referring file here.
    return Place{Resolve(r.file, u""), r.anchor};
}

LRESULT CALLBACK ViewerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages that arrive before WM_CREATE stores the pointer, hence the tests of `v`
    // below.
    auto* v = reinterpret_cast<Viewer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_CREATE: {
        v = static_cast<Viewer*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(v));
        v->window = window;
        v->text = CreateWindowExW(0, RICHEDIT_CLASSW, L"",
                                  WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                                  0, 0, 10, 10, window, reinterpret_cast<HMENU>(kTextId), nullptr, nullptr);
        // -1 makes CreateWindowExW in wWinMain return null, and the program exits with 1.
        if (!v->text) return -1;
        // Without this mask the control doesn't send EN_LINK, and clicks on links would go
        // unnoticed.
        SendMessageW(v->text, EM_SETEVENTMASK, 0, ENM_LINK);
        SendMessageW(v->text, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(4, 4));
        return 0;
    }
    case WM_SIZE:
        if (v && v->text) MoveWindow(v->text, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (v && header->idFrom == kTextId && header->code == EN_LINK) {
            const auto* link = reinterpret_cast<const ENLINK*>(lParam);
            // EN_LINK arrives for other mouse messages as well; acting on the button's release
            // gives one jump per click.
            if (link->msg == WM_LBUTTONUP) {
                for (const Link& l : v->links)
                    if (link->chrg.cpMin >= l.start && link->chrg.cpMin < l.end) {
                        // Following the link makes Show clear v->links, leaving `l` dangling, so
                        // the href is copied first. For the same reason the loop must stop right
                        // after.
                        const std::u16string href = l.href;
                        FollowLink(*v, href);
                        break;
                    }
                return 1;
            }
        }
        return 0;
    }
    case WM_COMMAND:
        if (!v) break;
        if (LOWORD(wParam) == kBackCommand) GoBack(*v);
        else if (LOWORD(wParam) == kCloseCommand || LOWORD(wParam) == IDOK) DestroyWindow(window);
        return 0;
    case WM_COPYDATA: {
        // Another viewer's topic: outside input, taken only whole and terminated.
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // The size must cover at least the terminator, stay within the limit and be a whole number
        // of 16-bit units. "a.h" arrives as 8 bytes: four units, the last of them zero.
        if (!v || !copy || copy->dwData != kOpenTag || copy->cbData < 2 || copy->cbData > kMaxReferenceBytes ||
            copy->cbData % 2 != 0)
            return 0;
        const auto* units = static_cast<const char16_t*>(copy->lpData);
        const size_t count = copy->cbData / 2;
        if (units[count - 1] != 0) return 0;
        // The data belongs to the sender and is valid during this message alone, so it is copied,
        // without its terminator. The topic already shown goes into the history.
        Open(*v, FromReference(std::u16string(units, count - 1)), true);
        SetForegroundWindow(window);
        // The sender takes exactly 1 as success; the refusals above answer 0.
        return 1;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
    wchar_t exe[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    std::string error;
    if (!kv::DevAttachFromEnvironment(Narrow(exe), &error)) return 1;
    const std::u16string reference = U(commandLine ? commandLine : L"");

    // One viewer at a time: a second start shows its topic in the first.
    if (HWND open = FindWindowW(kViewerClass, nullptr)) {
        // Leaves room for the terminator: 1023 characters plus one unit make 2048 bytes, the most
        // the receiver accepts.
        const std::u16string data = reference.substr(0, kMaxReferenceBytes / 2 - 1);
        // c_str() supplies the terminator that the size counts. `data` must stay alive until the
        // send below returns.
        COPYDATASTRUCT copy{kOpenTag, static_cast<DWORD>((data.size() + 1) * 2), const_cast<char16_t*>(data.c_str())};
        DWORD_PTR answer = 0;
        // Waits up to five seconds and gives up sooner if the other viewer hangs. `answer` then
        // remains 0 and this process exits with 1.
        SendMessageTimeoutW(open, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG, 5000, &answer);
        kv::DevDetach();
        return answer == 1 ? 0 : 1;
    }

    // Loading the library registers the rich edit window class, so it must happen before the
    // window is created: WM_CREATE makes the control.
    LoadLibraryW(L"riched20.dll");
    WNDCLASSW wc{};
    wc.lpfnWndProc = ViewerProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kViewerClass;
    if (!RegisterClassW(&wc)) return 1;
    // Declared here so that it outlives the window, which keeps a bare pointer to it; the message
    // loop runs below in this same function.
    Viewer viewer;
    HWND window = CreateWindowExW(0, kViewerClass, kCaption, WS_OVERLAPPED | WS_CAPTION, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, &viewer);
    if (!window) return 1;
    kv::DevShInitDlgInfo init{kv::DEV_SHIDIM_FLAGS, window, kv::DEV_SHIDIF_DONEBUTTON | kv::DEV_SHIDIF_SIZEDLGFULLSCREEN};
    kv::DevSHInitDialog(&init);
    kv::DevShMenuBarInfo bar{};
    bar.cbSize = sizeof bar;
    bar.hwndParent = window;
    bar.dwFlags = kv::DEV_SHCMBF_HMENU;
    bar.nToolBarId = kMenuId;
    bar.hInstRes = instance;
    if (kv::DevSHCreateMenuBar(&bar)) viewer.menuBar = bar.hwndMB;
    // Filled before the window is shown, so the first thing seen is the topic or a message about
    // it.
    Open(viewer, FromReference(reference), false);
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);

    MSG msg;
    // Zero is WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Caught before dispatch because the key goes to the control with the focus, often the
        // text, and wouldn't reach ViewerProc.
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_BACK) {
            GoBack(viewer);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    kv::DevDetach();
    return 0;
}
