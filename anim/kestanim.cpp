// kestanim.dll: the about page's animation. One animation window at a time (dialog 103, a child of the
// caller's window) shows the frames of the table below in turn, driven by its frame timer.
#include "anim/kestanim.h"

#include <cstdint>

#include "anim/kestanim_resource.h"

namespace {

// The frame table: the bitmap of each frame and how many timer ticks it stays, then the frame count.
struct FrameTable {
    uint16_t bitmap[16];
    int32_t ticks[16];
    int32_t count;
};

constexpr FrameTable kFrames = {
    {107, 103, 106, 105, 104, 103, 107, 102, 108, 113, 109, 110, 111, 112, 103, 107},
    {4, 4, 4, 4, 4, 4, 4, 1, 1, 3, 4, 4, 4, 4, 4, 4},
    16,
};

constexpr int kPictureCount = IDB_LAST_FRAME - IDB_FIRST_FRAME + 1;

// Library-wide state; the pictures belong to the animation window and live as long as it does.
struct Animation {
    HINSTANCE module = nullptr;
    HWND window = nullptr;
    BOOL initialised = FALSE;
    int frame = 0;
    int ticksLeft = 0;
    HBITMAP pictures[kPictureCount] = {};
};

Animation animation;

bool IsOurPicture(HBITMAP bitmap) {
    for (HBITMAP picture : animation.pictures)
        if (picture && picture == bitmap) return true;
    return false;
}

// Hands the picture control a new bitmap (or none). What the control gives back is either one of
// ours, kept for later frames, or one it owns no longer (the dialog's own picture, or a copy the
// control made), which would otherwise leak.
void SetPicture(HWND dialog, HBITMAP bitmap) {
    const auto previous = reinterpret_cast<HBITMAP>(SendDlgItemMessageW(
        dialog, IDC_ANIMATION_PICTURE, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
    if (previous && previous != bitmap && !IsOurPicture(previous)) DeleteObject(previous);
}

void ShowFrame(HWND dialog) {
    const int id = kFrames.bitmap[animation.frame];
    // A picture that couldn't be loaded leaves the control empty for that frame.
    SetPicture(dialog, id >= IDB_FIRST_FRAME && id <= IDB_LAST_FRAME
                           ? animation.pictures[id - IDB_FIRST_FRAME]
                           : nullptr);
}

void LoadPictures() {
    for (int i = 0; i < kPictureCount; ++i)
        animation.pictures[i] =
            static_cast<HBITMAP>(LoadImageW(animation.module, MAKEINTRESOURCEW(IDB_FIRST_FRAME + i),
                                            IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
}

void FreePictures(HWND dialog) {
    SetPicture(dialog, nullptr);
    for (HBITMAP& picture : animation.pictures) {
        if (picture) DeleteObject(picture);
        picture = nullptr;
    }
}

void FitPicture(HWND dialog) {
    RECT client;
    GetClientRect(dialog, &client);
    MoveWindow(GetDlgItem(dialog, IDC_ANIMATION_PICTURE), 0, 0, client.right, client.bottom, TRUE);
}

void Tick(HWND dialog) {
    if (animation.ticksLeft == 0) {
        animation.frame = (animation.frame + 1) % kFrames.count;
        animation.ticksLeft = kFrames.ticks[animation.frame];
        ShowFrame(dialog);
    }
    --animation.ticksLeft;
}

INT_PTR CALLBACK AnimationProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        animation.frame = 0;
        animation.ticksLeft = kFrames.ticks[0];
        LoadPictures();
        InvalidateRect(dialog, nullptr, TRUE);
        FitPicture(dialog);
        ShowWindow(GetDlgItem(dialog, IDC_ANIMATION_PICTURE), SW_SHOW);
        ShowFrame(dialog);
        return FALSE; // the focus stays with the caller's page
    case WM_SIZE:
        FitPicture(dialog);
        return TRUE;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
        // The frames are drawn on white; what lies around them is white as well.
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    case WM_TIMER:
        if (wParam != kv::anim::kFrameTimerId) return FALSE;
        Tick(dialog);
        return TRUE;
    case WM_CLOSE:
        EndDialog(dialog, 2);
        return TRUE;
    case WM_DESTROY:
        KillTimer(dialog, kv::anim::kFrameTimerId);
        FreePictures(dialog);
        return TRUE;
    case WM_NCDESTROY:
        // Destroyed along with its parent: the library must not keep a handle that may be reused.
        if (animation.window == dialog) {
            animation.window = nullptr;
            animation.initialised = FALSE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

void DestroyAnimationWindow() {
    if (animation.window && IsWindow(animation.window)) DestroyWindow(animation.window);
    animation.window = nullptr;
}

} // namespace

extern "C" HWND WINAPI Init_Animation(void*, HWND parent, const RECT* area) {
    animation.initialised = FALSE;
    // One animation at a time: a window left behind would outlive the library and crash on its next tick.
    DestroyAnimationWindow();
    HWND window =
        CreateDialogParamW(animation.module, MAKEINTRESOURCEW(IDD_ANIMATION), parent, AnimationProc, 0);
    if (!window) return nullptr;
    RECT place;
    if (area) {
        place = *area;
    } else {
        GetClientRect(parent, &place);
    }
    SetWindowPos(window, nullptr, place.left, place.top, place.right - place.left, place.bottom - place.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    animation.window = window;
    animation.initialised = TRUE;
    return window;
}

extern "C" BOOL WINAPI Play_Animation(UINT tenthsOfSecond) {
    if (animation.initialised) {
        const unsigned long long period = 100ull * tenthsOfSecond;
        SetTimer(animation.window, kv::anim::kFrameTimerId,
                 period > USER_TIMER_MAXIMUM ? USER_TIMER_MAXIMUM : static_cast<UINT>(period), nullptr);
    }
    return animation.initialised;
}

extern "C" BOOL WINAPI Stop_Animation() {
    if (animation.initialised) KillTimer(animation.window, kv::anim::kFrameTimerId);
    return animation.initialised;
}

extern "C" int WINAPI Close_Animation() {
    const bool closed = animation.initialised && animation.window && IsWindow(animation.window);
    if (closed) DestroyAnimationWindow();
    animation.initialised = FALSE;
    return closed ? 1 : 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        if (!animation.module) animation.module = instance;
        animation.window = nullptr;
        animation.initialised = FALSE;
        break;
    case DLL_PROCESS_DETACH:
        // Unloaded by FreeLibrary (reserved is null): the window's procedure goes with the library, so
        // the window must go first. At process exit the windows go with the process.
        if (!reserved && animation.initialised) {
            Stop_Animation();
            Close_Animation();
        }
        animation.module = nullptr;
        animation.window = nullptr;
        animation.initialised = FALSE;
        break;
    default:
        break;
    }
    return TRUE;
}
