// Setup.exe, the desktop launcher: a full-screen splash, the agreement and the welcome, then the
// distribution files are copied into the application manager's folder for the device family and the
// application manager is started with the package description. Setup ends once the application
// manager's window has gone.
//
// An ANSI program: its texts are in the desktop's code page (1251; this file is compiled with that
// execution character set).
#include <windows.h>

#include <commctrl.h>

#include <string>
#include <vector>

#include "desktop_setup/setup_res.h"

namespace {

constexpr char kProduct[] = "Kestovar";
constexpr char kWindowClass[] = "Kestovar";
// The manager's window class, as appmgr.cpp registers it; the watch timer looks for it to learn
// when the manager has gone.
constexpr char kAppManagerClass[] = "CEAppMgr";
constexpr char kAppManagerKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE";
// Counts the name without the backslash before it, so that cutting it off leaves a folder ending
// in a separator.
constexpr size_t kAppManagerNameLength = 12; // "ceappmgr.exe"

// The steps of the installation, each posted by the one before: agreement, welcome, then either
// the result or the watch, and at last WM_CLOSE. The values lie in the range from WM_APP (0x8000)
// that is left to applications.
enum : UINT {
    WM_SHOW_AGREEMENT = 0x8014,
    WM_SHOW_WELCOME = 0x800A,
    WM_SHOW_RESULT = 0x801E,
    WM_WATCH_APP_MANAGER = 0x8028,
};
constexpr UINT_PTR kWatchTimer = 17;
// The first look comes one period after the start, which gives the manager five seconds to show
// its window; a window that has gone is noticed within about the same time.
constexpr UINT kWatchPeriodMs = 5000;

// Travels as the wParam of WM_SHOW_RESULT, where ResultText chooses the message, and is kept in
// Splash::result for the exit code.
enum CopyResult : int {
    STARTED = 0,
    DECLINED = 1,
    NO_APP_MANAGER = 2,
    APP_MANAGER_UNREADABLE = 3,
    COPY_FAILED = 4, // a distribution file didn't reach the application manager's folder
    NOT_STARTED = 5, // the application manager couldn't be started
};

constexpr char kAgreementTerms[] =
    "ЛИЦЕНЗИОННОЕ СОГЛАШЕНИЕ С КОНЕЧНЫМ ПОЛЬЗОВАТЕЛЕМ\r\n\r\n"
    "Настоящее соглашение заключается между Вами и фирмой Норвейн в отношении программы Kestovar "
    "(далее - Программа), включая её файлы, справку и сопроводительные материалы.\r\n\r\n"
    "1. Устанавливая Программу или пользуясь ею, Вы принимаете условия этого соглашения. Если Вы не "
    "согласны с ними, нажмите \"Нет\": установка будет прекращена, и ничего не будет изменено.\r\n\r\n"
    "2. Вы можете установить Программу на каждое принадлежащее Вам устройство с ОС Windows CE и "
    "пользоваться ею для сохранения и восстановления данных этих устройств.\r\n\r\n"
    "3. Вы не вправе продавать, сдавать в аренду или передавать Программу третьим лицам, а также "
    "изменять её файлы, кроме случаев, прямо разрешённых законом.\r\n\r\n"
    "4. Все права на Программу принадлежат фирме Норвейн. Соглашение не передаёт Вам никаких прав, "
    "кроме перечисленных в нём.\r\n\r\n";

// Appended after kAgreementTerms, whose closing blank line separates point 4 from point 5.
constexpr char kAgreementWarranty[] =
    "5. Программа предоставляется \"как есть\". Перед установкой и перед каждым восстановлением "
    "рекомендуется сохранять данные устройства. Фирма Норвейн не отвечает за потерю данных, "
    "произошедшую из-за неисправности устройства, карты памяти или действий третьих лиц.\r\n\r\n"
    "6. Соглашение действует, пока Программа установлена хотя бы на одном Вашем устройстве.";

// The splash window's one state object.
struct Splash {
    // The object lives on WinMain's stack. WinMain makes and frees the drawing objects; the window
    // procedure only uses them.
    HINSTANCE instance = nullptr;
    HBRUSH background = nullptr;
    HFONT titleFont = nullptr;
    HBITMAP picture = nullptr;
    HDC pictureDc = nullptr;
    // What pictureDc held before the picture was selected. It has to be put back before the
    // context and the bitmap are deleted.
    HGDIOBJ pictureDcOld = nullptr;
    int pictureWidth = 0, pictureHeight = 0;
    // 0 while no timer runs.
    UINT_PTR watch = 0;
    // Stays STARTED when the person leaves at the agreement or the welcome, so Setup then ends
    // with exit code 0.
    int result = STARTED;
    std::string failed; // what COPY_FAILED and NOT_STARTED name: the file, or the application manager
};

std::string CurrentFolder() {
    char folder[MAX_PATH + 1] = {};
    // On success the length excludes the terminator; for a buffer that is too small it is the size
    // needed, which the test below rejects. Either failure gives an empty string.
    const DWORD length = GetCurrentDirectoryA(MAX_PATH, folder);
    return length > 0 && length <= MAX_PATH ? std::string(folder, length) : std::string();
}

// The names of the current folder's files that match `pattern`.
std::vector<std::string> FilesMatching(const std::string& pattern) {
    // The names carry no folder, so they mean something only while the current directory is the
    // one that was searched. No match gives an empty list.
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return names;
}

// Pocket PC packages carry "ppc" in their names, Handheld PC ones "hpc".
const char* FamilyFolder() {
    // Decides by the packages in the current directory, with case-sensitive matching. "PPC
    // Applications" needs a ppc package and no hpc one: Kestovar.ppc.cab alone gives it, while
    // Kestovar.ppc.cab beside Kestovar.hpc.cab, or no package at all, gives "HPC Applications".
    bool ppc = false, hpc = false;
    for (const std::string& name : FilesMatching(std::string(kProduct) + "*.cab")) {
        ppc = ppc || name.find("ppc") != std::string::npos;
        hpc = hpc || name.find("hpc") != std::string::npos;
    }
    return ppc && !hpc ? "PPC Applications" : "HPC Applications";
}

void EnterOrCreate(const std::string& folder) {
    // Creates one level, so a nested folder takes one call per level, outermost first. An existing
    // folder becomes the current directory, a new one doesn't; callers must set the directory they
    // need afterwards. A folder that can't be created is noticed when the copies into it fail.
    if (!SetCurrentDirectoryA(folder.c_str())) CreateDirectoryA(folder.c_str(), nullptr);
}

// Dialog 111 with its progress bar, or nothing when it can't be made (the copy goes on unseen).
struct CopyProgress {
    HWND dialog = nullptr;
    HWND bar = nullptr;

    CopyProgress(HINSTANCE instance, HWND owner, const std::string& destination) {
        // A modeless dialog, so the copy goes on while it is shown. Its procedure handles nothing
        // and leaves every message to the default.
        dialog = CreateDialogParamA(
            instance, MAKEINTRESOURCEA(IDD_COPY_PROGRESS), owner,
            [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
        if (!dialog) return;
        SetDlgItemTextA(dialog, IDC_COPY_CAPTION, "Copying distributive to:");
        SetDlgItemTextA(dialog, IDC_COPY_PATH, destination.c_str());
        RECT frame;
        HWND frameControl = GetDlgItem(dialog, IDC_COPY_BAR_FRAME);
        GetWindowRect(frameControl, &frame);
        // The bar takes the place of the template's frame control. The frame's rectangle comes in
        // screen coordinates and is converted to the dialog's own as two points, its top left and
        // bottom right corners.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&frame), 2);
        bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, frame.left, frame.top,
                              frame.right - frame.left, frame.bottom - frame.top, dialog, nullptr, instance,
                              nullptr);
        if (bar) {
            // One step for each file tried: Setup.exe and the .ini take two, so the bar is full
            // with ten packages and pages between them.
            SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 12));
            SendMessageA(bar, PBM_SETSTEP, 1, 0);
        }
        ShowWindow(dialog, SW_SHOW);
        // Paints at once, since no messages are handled until the first Step.
        UpdateWindow(dialog);
    }
    ~CopyProgress() {
        // Takes the bar, its child window, along. As `progress` is a local of CopyDistribution,
        // the dialog closes when the copying ends.
        if (dialog) DestroyWindow(dialog);
    }
    // Called after each file. The copying runs inside a message handler of the splash window, so
    // the main loop is held up; the waiting messages are dispatched here to keep the windows
    // painted.
    void Step() {
        if (bar) SendMessageA(bar, PBM_STEPIT, 0, 0);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
    }
};

// Every file is tried; the first that couldn't be copied goes into `*failed` (false then): the
// application manager would install from a folder without it.
bool CopyDistribution(HINSTANCE instance, HWND owner, const std::string& source, const std::string& destination,
                      std::string* failed) {
    CopyProgress progress(instance, owner, destination);
    // The names copied below have no folder, and EnterOrCreate may have moved the current
    // directory to the destination.
    SetCurrentDirectoryA(source.c_str());
    failed->clear();
    auto copy = [&](const std::string& name) {
        // FALSE lets an existing file be replaced, so a repeated Setup renews the copies. An empty
        // `*failed` means nothing has failed so far, which keeps the first name when several fail.
        if (!CopyFileA(name.c_str(), (destination + "\\" + name).c_str(), FALSE) && failed->empty())
            *failed = name;
    };
    copy("Setup.exe");
    progress.Step();
    for (const char* pattern : {"*.cab", "*.htm"}) {
        for (const std::string& name : FilesMatching(std::string(kProduct) + pattern)) {
            copy(name);
            progress.Step();
        }
    }
    // Copied by its fixed name, not by a search, so a missing description counts as a failed copy.
    copy(std::string(kProduct) + ".ini");
    progress.Step();
    return failed->empty();
}

// Copies the distribution beside the application manager and starts it with the package description.
// `*failed` names what COPY_FAILED and NOT_STARTED are about.
int CopyAndLaunch(HINSTANCE instance, HWND owner, std::string* failed) {
    // Finds the manager, copies, then starts it. A failure at one step returns its own CopyResult
    // before the next begins, and the key is closed on each way out after it has been opened.
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAppManagerKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return NO_APP_MANAGER;
    char path[260 + 1] = {};
    // One byte less than the buffer holds, so the final zero remains whatever is read. A longer
    // value makes the query fail and ends as APP_MANAGER_UNREADABLE.
    DWORD size = 260, type = 0;
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        RegCloseKey(key);
        return APP_MANAGER_UNREADABLE;
    }
    std::string appManager(path); // the value may lack its terminator; the buffer has one more
    if (type == REG_EXPAND_SZ) { // "%ProgramFiles%\\...": the path only once expanded
        char expanded[260 + 1] = {};
        const DWORD length = ExpandEnvironmentStringsA(path, expanded, 260);
        // The result counts the characters needed with the terminator; more than 260 means that
        // the expanded path didn't fit.
        if (length == 0 || length > 260) {
            RegCloseKey(key);
            return APP_MANAGER_UNREADABLE;
        }
        appManager = expanded;
    }
    // Cuts the program's name off the end: "C:\AM\CEAppMgr.exe" has 18 characters, and the first
    // 18 - 12 = 6 are "C:\AM\".
    const std::string appFolder = appManager.size() > kAppManagerNameLength
                                      ? appManager.substr(0, appManager.size() - kAppManagerNameLength)
                                      : std::string();

    // Must be read before EnterOrCreate, which can change the current directory.
    const std::string source = CurrentFolder();
    // FamilyFolder searches the current directory, so it too has to run while that is still the
    // source. With "C:\AM\" and a ppc package alone, destination grows to "C:\AM\PPC Applications"
    // and then "C:\AM\PPC Applications\Kestovar".
    std::string destination = appFolder + FamilyFolder();
    EnterOrCreate(destination);
    destination += std::string("\\") + kProduct;
    EnterOrCreate(destination);
    // Setup.exe is itself among the files copied, so it may be started from the destination.
    // Nothing is copied then: a copy of a file onto itself would fail and stop the installation.
    // The comparison ignores case, as Windows paths do.
    const bool copied = lstrcmpiA(destination.c_str(), source.c_str()) == 0 ||
                        CopyDistribution(instance, owner, source, destination, failed);
    SetCurrentDirectoryA(source.c_str());
    if (!copied) {
        *failed = destination + "\\" + *failed;
        RegCloseKey(key);
        return COPY_FAILED;
    }

    const std::string description = destination + "\\" + kProduct + ".ini";
    // Both paths are quoted because the family folder's name contains a space; the manager accepts
    // exactly one argument and would refuse a description split in two.
    std::string commandLine = "\"" + appManager + "\" \"" + description + "\"";
    // Shown before the manager starts, and holds it back until closed: the advice to answer "NO"
    // refers to the question the manager asks next. On No the manager leaves out its default
    // destination, and the device asks for the place.
    MessageBoxA(
        owner,
        "Приложение может быть установлено только на карту памяти!\r\nПапка для установки по умолчанию "
        "\"Storage Card\\Kestovar for...\"\r\nВ случае если ваше устройство локализовано, т.е., например, "
        "Немецкое, Французское и т.п., \r\nпапка карты памяти может иметь имя отличающееся от \"Storage "
        "Card\".\r\nВ этом случае выберите \"NO\" в диалоге \"Install \"Norvane Kestovar…\" using\r\nthe "
        "default application install directory\". \r\nПосле этого, в диалоге \"Select Destination media\" "
        "выберите из списка пункт \"Memory Card\"\r\nкак место установки программы.",
        "Memory Card", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);

    STARTUPINFOA startup{sizeof startup};
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process{};
    // With no program name given, Windows takes the program from the quoted first word of the
    // command line.
    const bool started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                                        nullptr, nullptr, &startup, &process);
    if (started) {
        // Closing the handles doesn't end the manager. Setup follows it by its window, not by its
        // process.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    RegCloseKey(key);
    *failed = appManager;
    return started ? STARTED : NOT_STARTED;
}

// The three question and message dialogs: the text set at initialisation, OK and Cancel end them.
struct TextDialog {
    // The control of the dialog that receives the text.
    int textId;
    // Plain pointers, not copies: the strings must stay alive until the dialog has ended. The
    // callers' constants and local strings do, because the dialog is modal.
    std::vector<const char*> pieces;
};

INT_PTR CALLBACK TextDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto* text = reinterpret_cast<const TextDialog*>(lParam);
        SetWindowTextA(dialog, kProduct);
        HWND control = GetDlgItem(dialog, text->textId);
        SetWindowTextA(control, text->pieces.empty() ? "" : text->pieces.front());
        for (size_t i = 1; i < text->pieces.size(); ++i) { // the rest appended after the first
            // Selecting from the end to the end puts an empty selection after the last character,
            // and replacing that appends the piece.
            const int end = GetWindowTextLengthA(control);
            SendMessageA(control, EM_SETSEL, end, end);
            SendMessageA(control, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text->pieces[i]));
        }
        SendMessageA(control, EM_SETSEL, 0, 0); // read from the top
        SendMessageA(control, EM_SCROLLCARET, 0, 0);
        // The focus on the default button: in the edit control it would select the whole text.
        SetFocus(GetDlgItem(dialog, IDOK));
        SetForegroundWindow(dialog);
        // FALSE tells the dialog manager to keep the focus set above instead of choosing a control
        // itself.
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            // The button's id becomes the result of RunTextDialog. Esc and the close box arrive as
            // IDCANCEL.
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

// Returns once the dialog has ended, so a TextDialog built in the call itself lives long enough. A
// dialog that can't be made gives a value other than IDOK, which the agreement and the welcome
// treat as a refusal.
INT_PTR RunTextDialog(HINSTANCE instance, HWND owner, int id, const TextDialog& text) {
    return DialogBoxParamA(instance, MAKEINTRESOURCEA(id), owner, TextDialogProc,
                           reinterpret_cast<LPARAM>(&text));
}

// `failed` is read for COPY_FAILED and NOT_STARTED alone. APP_MANAGER_UNREADABLE gets the default
// text; STARTED doesn't come here, as SplashProc goes on to the watch instead.
std::string ResultText(int result, const std::string& failed) {
    switch (result) {
    case COPY_FAILED:
        return "Программа не может скопировать файл \"" + failed +
               "\". Приложение не будет установлено на устройство.";
    case NOT_STARTED:
        return "Программа не может запустить \"Application Manager\" (\"" + failed +
               "\"). Возможная причина - неправильная установка \"Windows CE Services\".";
    case DECLINED:
        return std::string("Программа установки не произвела никаких изменений на настольном компьютере и "
                           "устройстве. Вы можете установить ") +
               kProduct + " позже.";
    case NO_APP_MANAGER:
        return "Программа не может найти \"Application Manager\" необходимый для установки приложения на "
               "устройство. Возможная причина - неправильная установка \"Windows CE Services\"";
    default:
        return "Программа не может найти некоторые компоненты системного ПО необходимые для установки "
               "приложения "
               "на устройство. Возможная причина - неправильная установка \"Windows CE Services\".";
    }
}

void Paint(HWND window, const Splash& splash) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    // Without a picture the plain background and the title remain. The picture is centred: 667
    // pixels in a client area 1024 wide start at 512 - 333 = 179.
    if (splash.pictureDc)
        BitBlt(dc, client.right / 2 - splash.pictureWidth / 2, client.bottom / 2 - splash.pictureHeight / 2,
               splash.pictureWidth, splash.pictureHeight, splash.pictureDc, 0, 0, SRCCOPY);
    HGDIOBJ oldFont = SelectObject(dc, splash.titleFont);
    SetTextColor(dc, RGB(255, 255, 255));
    // Lets the background show between the letters instead of a filled box.
    SetBkMode(dc, TRANSPARENT);
    TextOutA(dc, client.left + 20, client.top, kProduct, lstrlenA(kProduct));
    // The title font belongs to WinMain, so it must not stay selected in the context given back
    // here.
    SelectObject(dc, oldFont);
    EndPaint(window, &paint);
}

LRESULT CALLBACK SplashProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* splash = reinterpret_cast<Splash*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
    case WM_CREATE:
        splash = static_cast<Splash*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(splash));
        // Posted so that the agreement opens from the message loop, after the window has been
        // created and shown.
        PostMessageA(window, WM_SHOW_AGREEMENT, 0, 0);
        return 0;
    case WM_PAINT:
        Paint(window, *splash);
        return 0;
    case WM_SHOW_AGREEMENT:
        if (RunTextDialog(splash->instance, window, IDD_AGREEMENT,
                          {IDC_AGREEMENT_TEXT, {kAgreementTerms, kAgreementWarranty}}) == IDOK) {
            PostMessageA(window, WM_SHOW_WELCOME, 0, 0);
        } else {
            // DefWindowProcA answers WM_CLOSE by destroying the window, and WM_DESTROY then ends
            // the loop.
            PostMessageA(window, WM_CLOSE, 0, 0);
        }
        return 0;
    case WM_SHOW_WELCOME: {
        const std::string welcome = std::string("Вы запустили установку программы ") + kProduct +
                                    " фирмы Норвейн предназначенной для сохранения/ восстановления "
                                    "информации на устройствах с ОС Windows CE "
                                    "v2.0-3.0. \r\n\tСпасибо за Ваш выбор.\r\nНажмите \"OK\"  для начала "
                                    "установки приложения на устройство.";
        if (RunTextDialog(splash->instance, window, IDD_WELCOME, {IDC_WELCOME_TEXT, {welcome.c_str()}}) ==
            IDOK) {
            // Returns after the copying, the memory card notice and the attempt to start the
            // manager, all within this message.
            const int result = CopyAndLaunch(splash->instance, window, &splash->failed);
            splash->result = result;
            if (result == STARTED) {
                PostMessageA(window, WM_WATCH_APP_MANAGER, 0, 0);
            } else {
                PostMessageA(window, WM_SHOW_RESULT, result, 0);
            }
        } else {
            PostMessageA(window, WM_SHOW_RESULT, DECLINED, 0);
        }
        return 0;
    }
    case WM_SHOW_RESULT: {
        const std::string text = ResultText(static_cast<int>(wParam), splash->failed);
        RunTextDialog(splash->instance, window, IDD_RESULT, {IDC_RESULT_TEXT, {text.c_str()}});
        PostMessageA(window, WM_CLOSE, 0, 0);
        return 0;
    }
    case WM_WATCH_APP_MANAGER:
        splash->watch = SetTimer(window, kWatchTimer, kWatchPeriodMs, nullptr);
        // Without a timer the manager's end couldn't be noticed, so Setup closes at once; the
        // manager runs on by itself.
        if (!splash->watch) PostMessageA(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_TIMER:
        // A window of that class is enough, whichever process owns it, so Setup stays as long as
        // one is open.
        if (wParam == kWatchTimer && !FindWindowA(kAppManagerClass, nullptr))
            PostMessageA(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_DESTROY:
        if (splash->watch) KillTimer(window, kWatchTimer);
        splash->watch = 0;
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    // The class name is the mark of a running Setup; a second one ends quietly with exit code 0.
    if (FindWindowA(kWindowClass, nullptr)) return 0; // one Setup at a time

    Splash splash;
    splash.instance = instance;
    splash.background = CreateSolidBrush(RGB(0x84, 0x86, 0x84));
    splash.titleFont =
        CreateFontA(80, 0, 0, 0, FW_BOLD, TRUE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_ROMAN, nullptr);
    WNDCLASSA type{};
    // The picture is centred, so a change of size has to repaint the whole window, not just the
    // part uncovered.
    type.style = CS_HREDRAW | CS_VREDRAW;
    type.lpfnWndProc = SplashProc;
    type.hInstance = instance;
    type.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_SETUP));
    type.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512)); // the arrow
    type.hbrBackground = splash.background;
    type.lpszClassName = kWindowClass;
    RegisterClassA(&type);
    // Needed before CopyProgress creates its bar.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    // A picture that can't be loaded isn't an error: the steps that use it are passed over and the
    // installation runs without it.
    splash.picture = LoadBitmapA(instance, MAKEINTRESOURCEA(IDB_SPLASH));
    HWND window =
        CreateWindowExA(0, kWindowClass, kProduct, WS_OVERLAPPEDWINDOW | WS_MAXIMIZE, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, &splash);
    if (window) {
        ShowWindow(window, SW_SHOWMAXIMIZED);
        if (splash.picture) {
            HDC screen = GetDC(window);
            splash.pictureDc = CreateCompatibleDC(screen);
            ReleaseDC(window, screen);
            // The picture stays selected for the window's whole life, so Paint can copy from the
            // context straight away.
            splash.pictureDcOld = SelectObject(splash.pictureDc, splash.picture);
            BITMAP info{};
            GetObjectA(splash.picture, sizeof info, &info);
            splash.pictureWidth = info.bmWidth;
            splash.pictureHeight = info.bmHeight;
            // The window may have been painted before the picture was ready; this asks for another
            // painting with it.
            InvalidateRect(window, nullptr, TRUE);
        }
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    if (splash.pictureDc) {
        // The order is fixed: a bitmap can't be deleted while it is selected, so the old object
        // goes back first, then the context goes, then the picture.
        SelectObject(splash.pictureDc, splash.pictureDcOld);
        DeleteDC(splash.pictureDc);
    }
    if (splash.picture) DeleteObject(splash.picture);
    DeleteObject(splash.titleFont);
    DeleteObject(splash.background);
    // A person who declined changed nothing on purpose; an installation that couldn't start failed.
    return splash.result == STARTED || splash.result == DECLINED ? 0 : 1;
}
