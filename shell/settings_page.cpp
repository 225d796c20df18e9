// The settings page (104): every change is written at once; the two automatic-backup conditions reach
// the system's notifications only after three quiet seconds (or when the page is left), and each
// time the agent is started again.
#include <windows.h>

#include <commctrl.h>

#include <vector>

#include <kv/devshell.h>
#include <kv/platform.h>

#include "autobackup/autorun.h"
#include "resources/resource.h"
#include "shell/interactive.h"
#include "shell/window_messages.h"
#include "storage/settings.h"

namespace kv {

namespace {

// WM_TIMER handling accepts only this id, and ApplyNow takes a countdown as pending only when
// `running` holds it.
constexpr UINT_PTR kCountdownTimer = 651211;
constexpr UINT kTickMs = 1000;
// The bar's range as well as the number of ticks: 3 ticks of 1000 ms, one bar step each.
constexpr int kTicks = 3;

// The page's state, held in DWLP_USER from WM_INITDIALOG until WM_DESTROY deletes it.
// `appliedOnTime` and `appliedOnBattery` are the conditions as the last Apply (or InitCountdown)
// saw them; comparing them with Settings tells whether anything is waiting. `running` is nonzero
// while the countdown timer runs, and `ticks` counts the seconds since the last click.
struct SettingsPageState final : SettingsPageView {
    HWND page = nullptr;
    HWND timePicker = nullptr;
    uint32_t appliedOnTime = 0, appliedOnBattery = 0;
    UINT_PTR running = 0;
    int ticks = 0;
    void EnableTimePicker(bool enable) override {
        // The picker is null until ShowSettings has made it, and stays null when its creation
        // failed.
        if (timePicker != nullptr) EnableWindow(timePicker, enable);
    }
};

void SetLabel(SettingsPageState& state, const wchar_t* text) { SetDlgItemTextW(state.page, IDC_COUNTDOWN_LABEL, text); }
void SetBar(SettingsPageState& state, int position) {
    SendDlgItemMessageW(state.page, IDC_COUNTDOWN_BAR, PBM_SETPOS, position, 0);
}
void Check(HWND page, int id, uint32_t on) { CheckDlgButton(page, id, on ? BST_CHECKED : BST_UNCHECKED); }
uint32_t Checked(HWND page, int id) { return IsDlgButtonChecked(page, id) == BST_CHECKED ? 1 : 0; }
// A class name longer than 15 characters is cut to fit the buffer, so it can't be mistaken for
// "Button".
bool IsButton(HWND window) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    return lstrcmpiW(name, L"Button") == 0;
}

void StartAgent() {
    DevProcessInfo info{};
    // Closing the handle doesn't end the agent; it only gives up this program's hold on the
    // process. A failed start is passed over without a message.
    if (DevCreateProcess(kAutoRunAgentProgram, u"", &info)) DevCloseHandle(info.process);
}

// The notifications follow the boxes as they are now.
void Apply(SettingsPageState& state) {
    RefreshAutoRun();
    StartAgent();
    // From here on RestartCountdown measures changes against these values.
    state.appliedOnTime = Settings.onTime;
    state.appliedOnBattery = Settings.onBattery;
    SetLabel(state, L"готово:");
    SetBar(state, 0);
}

void InitCountdown(SettingsPageState& state) {
    const HWND bar = GetDlgItem(state.page, IDC_COUNTDOWN_BAR);
    const HWND label = GetDlgItem(state.page, IDC_COUNTDOWN_LABEL);
    SendMessageW(bar, PBM_SETRANGE32, 0, kTicks);
    SendMessageW(bar, PBM_SETPOS, 0, 0);
    SendMessageW(bar, PBM_SETSTEP, 1, 0);
    ShowWindow(bar, SW_HIDE);
    ShowWindow(label, SW_HIDE);
    SetWindowPos(bar, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SetWindowPos(label, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SetLabel(state, L"готово:");
    // Takes the loaded settings as already applied, so ShowSettings must have run before;
    // otherwise the first click would be compared with stale values.
    state.appliedOnTime = Settings.onTime;
    state.appliedOnBattery = Settings.onBattery;
    state.running = 0;
}

// Every click starts the three seconds anew; a change taken back within them applies nothing.
void RestartCountdown(SettingsPageState& state) {
    // Example: with both conditions applied as 0, ticking one box starts the timer; clearing it a
    // second later makes the values equal again, and the timer is stopped without Apply.
    if (Settings.onTime == state.appliedOnTime && Settings.onBattery == state.appliedOnBattery) {
        if (state.running != 0) {
            KillTimer(state.page, kCountdownTimer);
            state.running = 0;
            SetLabel(state, L"готово:");
        }
    } else if (state.running == 0) {
        state.running = SetTimer(state.page, kCountdownTimer, kTickMs, nullptr);
        SetLabel(state, L"обновл:");
    }
    SetBar(state, 0);
    // A timer already running isn't set again, only its count goes back to 0. It keeps its beat,
    // so the first tick after a click may come in less than a full second.
    state.ticks = 0;
}

void CountdownTick(SettingsPageState& state) {
    SendDlgItemMessageW(state.page, IDC_COUNTDOWN_BAR, PBM_STEPIT, 0, 0);
    // Ticks 1 and 2 only move the bar; the third stops the timer and applies.
    if (++state.ticks < kTicks) return;
    KillTimer(state.page, kCountdownTimer);
    state.ticks = 0;
    state.running = 0;
    Apply(state);
}

void ApplyNow(SettingsPageState& state) {
    // With nothing counting down this does nothing, so leaving or closing the page doesn't start
    // the agent needlessly.
    if (state.running != kCountdownTimer) return;
    SetBar(state, kTicks);
    KillTimer(state.page, kCountdownTimer);
    state.running = 0;
    state.ticks = 0;
    Apply(state);
}

// The boxes above the group boxes that frame them. The group boxes go beneath instead of the boxes
// being raised: raising them one by one would reverse their order, and with it the radio group's.
void LowerGroupBoxes(HWND page) {
    // The frames are collected first because GetWindow walks the very order that SetWindowPos
    // changes: moving a frame to the bottom during the walk would bring it up again later.
    std::vector<HWND> frames;
    for (HWND child = GetWindow(page, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        if ((GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK) == BS_GROUPBOX && IsButton(child)) frames.push_back(child);
    for (HWND frame : frames) SetWindowPos(frame, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// Puts the picker exactly over the placeholder control IDC_TIME_PLACE. Returns null when the
// control can't be created, and the page then works without it.
HWND CreateTimePicker(HWND page, uint32_t wakeUpTime) {
    const HWND place = GetDlgItem(page, IDC_TIME_PLACE);
    const HWND picker = CreateWindowExW(0, DATETIMEPICK_CLASSW, L"Time", WS_CHILD | WS_VISIBLE | WS_BORDER | DTS_TIMEFORMAT,
                                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, page, nullptr,
                                        Shell().instance, nullptr);
    if (picker == nullptr) return nullptr;
    // The backup's time is kept in hours and minutes; a 24-hour clock fits beside its box.
    SendMessageW(picker, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(L"HH:mm"));
    // On a larger screen in the page's grown font, as the box it stands in.
    if (DevSHScreenScale() > 1) SendMessageW(picker, WM_SETFONT, SendMessageW(place, WM_GETFONT, 0, 0), FALSE);
    RECT rect{};
    GetWindowRect(place, &rect);
    // GetWindowRect gives screen coordinates, but a child is placed in its parent's client
    // coordinates; the rectangle is converted as two points.
    MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&rect), 2);
    MoveWindow(picker, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, FALSE);
    SYSTEMTIME time{};
    // Supplies a valid date, which the control needs along with the time; only the time fields are
    // replaced.
    GetLocalTime(&time);
    // The hour is in the low 16 bits and the minute in the high ones: 1966101 is 30 * 65536 + 21,
    // shown as 21:30.
    time.wHour = static_cast<WORD>(wakeUpTime & 0xFFFF);
    time.wMinute = static_cast<WORD>(wakeUpTime >> 16);
    time.wSecond = 0;
    time.wMilliseconds = 0;
    SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&time));
    return picker;
}

void ShowSettings(SettingsPageState& state) {
    LoadSettings();
    Check(state.page, IDC_ON_TIME, Settings.onTime);
    Check(state.page, IDC_ON_BATTERY, Settings.onBattery);
    Check(state.page, IDC_DB_RESTORING, Settings.advancedDBRestoring);
    Check(state.page, IDC_MAY_DELETE_OLD, Settings.mayDeleteOldStorage);
    Check(state.page, Settings.advancedTreeView ? IDC_TREE_DETAILED : IDC_TREE_SIMPLE, 1);
    state.timePicker = CreateTimePicker(state.page, Settings.wakeUpTime);
    // At the start the time can be changed only while both automatic conditions are off.
    state.EnableTimePicker(Settings.onTime == 0 && Settings.onBattery == 0);
}

void OnCommand(SettingsPageState& state, int id) {
    switch (id) {
    case IDC_ON_BATTERY:
        // The new value goes into Settings first, since both SaveSettings and the comparison in
        // RestartCountdown come after it.
        Settings.onBattery = Checked(state.page, id);
        SaveSettings(SAVE_ON_BATTERY, &state);
        RestartCountdown(state);
        break;
    case IDC_ON_TIME:
        Settings.onTime = Checked(state.page, id);
        SaveSettings(SAVE_ON_TIME, &state);
        RestartCountdown(state);
        break;
    // The two tree choices need no value read from the page: the flag itself tells which one was
    // clicked.
    case IDC_TREE_SIMPLE: SaveSettings(SAVE_TREE_SIMPLE, &state); break;
    case IDC_TREE_DETAILED: SaveSettings(SAVE_TREE_ADVANCED, &state); break;
    case IDC_DB_RESTORING:
        Settings.advancedDBRestoring = Checked(state.page, id);
        SaveSettings(SAVE_DB_RESTORING, &state);
        break;
    case IDC_MAY_DELETE_OLD:
        Settings.mayDeleteOldStorage = Checked(state.page, id);
        SaveSettings(SAVE_MAY_DELETE_OLD, &state);
        break;
    }
}

void OnTimePicked(SettingsPageState& state) {
    SYSTEMTIME time{};
    if (SendMessageW(state.timePicker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&time)) != GDT_VALID) return;
    // Packs the time the way CreateTimePicker unpacks it: 07:05 becomes 5 * 65536 + 7 = 327687.
    const uint32_t wakeUpTime = time.wHour + time.wMinute * 65536u;
    // The control may report one change more than once; an unchanged time isn't written again.
    if (wakeUpTime != Settings.wakeUpTime) {
        Settings.wakeUpTime = wakeUpTime;
        WriteSettingDword(DEV_HKEY_CURRENT_USER, kSettingsKey, u"WakeUpTime", wakeUpTime);
    }
    // Comes after the write, so that a pending Apply runs with the new time already stored.
    ApplyNow(state);
}

INT_PTR CALLBACK SettingsPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages that arrive before WM_INITDIALOG or after WM_DESTROY, which is why the
    // handlers test it.
    auto* state = reinterpret_cast<SettingsPageState*>(GetWindowLongPtrW(page, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        state = reinterpret_cast<SettingsPageState*>(lParam);
        SetWindowLongPtrW(page, DWLP_USER, lParam);
        state->page = page;
        Shell().pages[PAGE_SETTINGS] = page;
        PlacePage(page);
        DevSHScaleDialog(page);
        // The order matters: the page is scaled before the picker copies the placeholder's
        // rectangle, the settings are loaded before InitCountdown copies them, and the group boxes
        // are lowered last, so that they end up beneath the bar and label InitCountdown sends to
        // the bottom.
        ShowSettings(*state);
        ShowOnlyPage(page);
        InitCountdown(*state);
        LowerGroupBoxes(page);
        return TRUE;
    }
    case WM_COMMAND:
        if (state != nullptr && HIWORD(wParam) == BN_CLICKED) OnCommand(*state, LOWORD(wParam));
        return TRUE;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (state != nullptr && header->hwndFrom == state->timePicker && header->code == DTN_DATETIMECHANGE)
            OnTimePicked(*state);
        return TRUE;
    }
    case WM_WINDOWPOSCHANGED: {
        // Another tab was chosen: what counts down is applied now.
        const auto* position = reinterpret_cast<const WINDOWPOS*>(lParam);
        if (state != nullptr && (position->flags & SWP_HIDEWINDOW)) ApplyNow(*state);
        // FALSE leaves the message to the default handling, which derives the size and move
        // messages from it.
        return FALSE;
    }
    case WM_TIMER:
        if (state != nullptr && wParam == kCountdownTimer) CountdownTick(*state);
        return TRUE;
    case WM_SETTINGS_REFRESH:
        if (state != nullptr && (wParam == WA_ACTIVE || wParam == WA_CLICKACTIVE)) {
            LoadSettings();
            // Setting a check mark this way sends no BN_CLICKED, so the refresh neither saves
            // anything nor starts a countdown.
            Check(page, IDC_ON_TIME, Settings.onTime);
            Check(page, IDC_ON_BATTERY, Settings.onBattery);
        }
        return TRUE;
    case WM_PAGE_RELAYOUT: PlacePage(page); return TRUE;
    case WM_CLOSE:
        // Must precede DestroyWindow, whose WM_DESTROY deletes the state.
        if (state != nullptr) ApplyNow(*state);
        DestroyWindow(page);
        return TRUE;
    case WM_DESTROY:
        Shell().pages[PAGE_SETTINGS] = nullptr;
        delete state;
        // Messages that still follow WM_DESTROY then find null instead of the deleted state.
        SetWindowLongPtrW(page, DWLP_USER, 0);
        return TRUE;
    }
    return FALSE;
}

} // namespace

HWND CreateSettingsPage(HWND dialog) {
    auto* state = new SettingsPageState;
    const HWND page = CreateDialogParamW(Shell().instance, MAKEINTRESOURCEW(IDD_SETTINGS_PAGE), dialog, SettingsPageProc,
                                         reinterpret_cast<LPARAM>(state));
    // Without a window there is no WM_DESTROY to delete the state, so it is freed here.
    if (page == nullptr) delete state;
    return page;
}

} // namespace kv
