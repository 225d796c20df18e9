// kestanim.dll: plays a looping 16-frame animation in a child window of a caller's window. Callers load
// the library by file name at run time and bind its exports by these exact names (GetProcAddress);
// unloading the library stops and closes the animation.
//
//   Init_Animation(nullptr, parent, &area)  the animation window over `area` (the parent's client
//                                           coordinates; nullptr: the whole client area), or nullptr
//   Play_Animation(tenths)                  one frame tick every tenths x 100 ms; again: a new speed,
//                                           the frame sequence goes on
//   Stop_Animation()                        pauses; both return whether an animation window exists
//   Close_Animation()                       destroys the animation window
#pragma once

#include <windows.h>

extern "C" {
HWND WINAPI Init_Animation(void* unused, HWND parent, const RECT* area);
BOOL WINAPI Play_Animation(UINT tenthsOfSecond);
BOOL WINAPI Stop_Animation();
int WINAPI Close_Animation();
}

namespace kv::anim {

inline constexpr wchar_t kLibraryName[] = L"kestanim.dll";
inline constexpr char kInitName[] = "Init_Animation";
inline constexpr char kPlayName[] = "Play_Animation";
inline constexpr char kStopName[] = "Stop_Animation";
inline constexpr char kCloseName[] = "Close_Animation";

using InitProc = decltype(&Init_Animation);
using PlayProc = decltype(&Play_Animation);
using StopProc = decltype(&Stop_Animation);
using CloseProc = decltype(&Close_Animation);

// One export by its name, or nullptr.
template <typename Proc> Proc Bind(HMODULE library, const char* name) {
    return reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The frame timer's id on the animation window.
inline constexpr UINT_PTR kFrameTimerId = 1105;

} // namespace kv::anim
