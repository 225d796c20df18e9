// The device's screen from outside: its desktop's pixels copied into memory, written as a PNG with
// the system's imaging component, and its top-level windows listed front first.
#include "tools/kvdevice/screen/device_screen.h"

#include <kv/devshell.h>
#include <kv/platform.h>

#include <tlhelp32.h>
#include <wincodec.h>

#include <thread>

namespace kvtool {

namespace {

// Both the thread that moves to the desktop and the window listing open it by this name, so they
// always look at the same one.
std::wstring DesktopName() {
    const std::u16string name = kv::DevQualifiedName(u"Kestovar");
    return std::wstring(name.begin(), name.end());
}

// Reported whenever the desktop can't be opened: Windows keeps a desktop only while something
// holds it open, so with no program on it the name leads nowhere.
const char kScreenOff[] = "the device's screen is off: no program runs on it (kvdevice serve starts the device)";

// Runs `work` on a thread of its own that has moved to the device's desktop: a thread can only take
// another desktop while it has no windows, and GetDC(nullptr) reads the screen of its own desktop.
template <typename Work>
bool OnDeviceDesktop(Work work, std::string* error) {
    // The new thread writes `ok` and `*error`, and the caller reads them only after join(), so
    // they need no lock. `error` must not be null here.
    bool ok = false;
    std::thread([&] {
        HDESK desktop = OpenDesktopW(DesktopName().c_str(), 0, FALSE,
                                     DESKTOP_READOBJECTS | DESKTOP_ENUMERATE | DESKTOP_SWITCHDESKTOP);
        if (desktop == nullptr) {
            *error = kScreenOff;
            return;
        }
        if (!SetThreadDesktop(desktop)) *error = "can't reach the device's screen (error " + std::to_string(GetLastError()) + ")";
        else ok = work();
        CloseDesktop(desktop);
    }).join();
    return ok;
}

// Window class names are limited to 256 characters. The zeroed buffer makes a window that has gone
// meanwhile give an empty name.
std::wstring ClassOf(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

// `list` carries a pointer to DeviceWindows' vector. Returning TRUE keeps the enumeration going;
// FALSE would end it at this window.
BOOL CALLBACK Collect(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

// Accepts null and leaves null behind, so WritePng can release all its objects whichever step
// failed.
template <typename T>
void Release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

} // namespace

bool CaptureDeviceScreen(ScreenImage* image, std::string* error) {
    // Messages are gathered here first, so that the code on the other thread can always write one,
    // even if the caller passed no `error`.
    std::string reason;
    const bool ok = OnDeviceDesktop(
        [&] {
            RECT screen{};
            // The desktop window is that of the calling thread's desktop, so the size has to be
            // read in here, after the move.
            GetWindowRect(GetDesktopWindow(), &screen);
            const int w = screen.right - screen.left, h = screen.bottom - screen.top;
            HDC source = GetDC(nullptr);
            if (!source || w <= 0 || h <= 0) {
                if (source) ReleaseDC(nullptr, source);
                reason = "the device's screen has no picture";
                return false;
            }
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof info.bmiHeader;
            info.bmiHeader.biWidth = w;
            // A negative height makes the rows run from the top down, so pixel (x, y) lies at y *
            // w + x.
            info.bmiHeader.biHeight = -h;
            info.bmiHeader.biPlanes = 1;
            // At 32 bits a pixel the rows need no padding: a 3 by 2 picture is exactly 6 values in
            // a row, which lets the copy below take w * h of them at once.
            info.bmiHeader.biBitCount = 32;
            void* bits = nullptr;
            HDC memory = CreateCompatibleDC(source);
            HBITMAP bitmap = memory ? CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
            bool copied = false;
            if (bitmap) {
                HGDIOBJ old = SelectObject(memory, bitmap);
                copied = BitBlt(memory, 0, 0, w, h, source, 0, 0, SRCCOPY) != FALSE;
                // GDI may still hold the copy in its batch; it must be done before `bits` is read
                // directly.
                GdiFlush();
                if (copied) {
                    const auto* p = static_cast<const uint32_t*>(bits);
                    image->width = w;
                    image->height = h;
                    image->pixels.assign(p, p + static_cast<size_t>(w) * h);
                    // The top byte means nothing after a screen copy. Clearing it leaves red,
                    // green and blue: 0xFF102030 becomes 0x00102030.
                    for (uint32_t& pixel : image->pixels) pixel &= 0x00FFFFFF;
                }
                // The bitmap can't be deleted while it is selected, and `bits` ends with it, so
                // the pixels are taken before this.
                SelectObject(memory, old);
                DeleteObject(bitmap);
            }
            if (memory) DeleteDC(memory);
            ReleaseDC(nullptr, source);
            if (!copied) reason = "can't copy the device's screen (error " + std::to_string(GetLastError()) + ")";
            return copied;
        },
        &reason);
    if (!ok && error) *error = reason;
    return ok;
}

// Each step runs only if `hr` still holds success, so the first failure falls through to the
// releases at the end. `step` names the stage reached by then and goes into the message.
bool WritePng(const ScreenImage& image, const std::wstring& file, std::string* error) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    std::string step = "the imaging component";
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream);
    if (SUCCEEDED(hr)) {
        step = "the file";
        hr = stream->InitializeFromFilename(file.c_str(), GENERIC_WRITE);
    }
    if (SUCCEEDED(hr)) {
        step = "the PNG encoder";
        hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
    }
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, nullptr);
    if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
    if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height));
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
    // SetPixelFormat may put another format into `format` if the encoder can't take the one asked
    // for. The rows below are packed as 3 bytes a pixel, so any other format is refused.
    if (SUCCEEDED(hr) && !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) hr = E_FAIL;
    if (SUCCEEDED(hr)) {
        step = "the picture";
        // Bytes in a row, rounded up to a multiple of 4: width 5 gives 15, then 16; width 4 stays
        // at 12.
        const UINT stride = (static_cast<UINT>(image.width) * 3 + 3) & ~3u;
        std::vector<BYTE> rows(static_cast<size_t>(stride) * image.height);
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const uint32_t p = image.At(x, y);
                BYTE* out = &rows[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3];
                // Blue goes first: 0x00102030 is stored as 30 20 10.
                out[0] = static_cast<BYTE>(p);
                out[1] = static_cast<BYTE>(p >> 8);
                out[2] = static_cast<BYTE>(p >> 16);
            }
        hr = frame->WritePixels(static_cast<UINT>(image.height), stride, static_cast<UINT>(rows.size()), rows.data());
    }
    // The frame has to be committed before the encoder, which then finishes the file.
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    Release(frame);
    Release(encoder);
    Release(stream);
    Release(factory);
    // Only a successful start of COM is balanced, and only after the objects are released. If the
    // thread already runs COM in another mode, the start fails but COM still works.
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(hr) && error) {
        char code[16];
        wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
        *error = "can't write the PNG (" + step + ": " + code + ")";
    }
    return SUCCEEDED(hr);
}

// Gives an empty list when the desktop can't be opened. The handles are collected first and
// queried afterwards, so a window may close in between; its class and caption then come out empty.
std::vector<ScreenWindow> DeviceWindows() {
    std::vector<ScreenWindow> windows;
    std::vector<HWND> handles;
    // Listing needs no move to the desktop: any thread may enumerate it.
    if (HDESK desktop = OpenDesktopW(DesktopName().c_str(), 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE)) {
        EnumDesktopWindows(desktop, Collect, reinterpret_cast<LPARAM>(&handles));
        CloseDesktop(desktop);
    }
    for (HWND handle : handles) {
        ScreenWindow w;
        w.window = handle;
        w.className = ClassOf(handle);
        wchar_t caption[512] = {};
        // The system's copy of the text: nothing is sent to a program that may be busy.
        InternalGetWindowText(handle, caption, 512);
        w.caption = caption;
        GetWindowRect(handle, &w.rect);
        // IsWindowVisible wants the window on this thread's desktop; the style bit tells the same.
        w.visible = (GetWindowLongW(handle, GWL_STYLE) & WS_VISIBLE) != 0;
        GetWindowThreadProcessId(handle, &w.processId);
        windows.push_back(std::move(w));
    }
    return windows;
}

namespace {

// The device's folder as Windows names its programs, ending in a backslash; under Wine a Linux path
// gets its DOS name.
std::wstring DeviceFolder() {
    const std::string& root = kv::DevHostRoot();
    std::wstring folder;
    using ToDos = WCHAR*(CDECL*)(const char*);
    // Only Wine's kernel32 exports this function; on Windows the pointer is null and the path is
    // converted below.
    const auto toDos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (!root.empty() && root[0] == '/' && toDos) {
        if (WCHAR* dos = toDos(root.c_str())) {
            folder = dos;
            HeapFree(GetProcessHeap(), 0, dos);
        }
    }
    if (folder.empty()) {
        // UTF-16 never needs more units than UTF-8 has bytes, so the first size suffices; the
        // second cuts the string to what was written.
        folder.resize(root.size());
        folder.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, root.data(), static_cast<int>(root.size()),
                                                              folder.data(), static_cast<int>(folder.size()))));
    }
    for (wchar_t& c : folder)
        if (c == L'/') c = L'\\';
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
}

} // namespace

// A process counts as the device's if its program file lies under the device's folder, whether or
// not it has a window.
std::vector<DWORD> DeviceProcesses() {
    std::vector<DWORD> found;
    const std::wstring folder = DeviceFolder();
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // An empty folder would be a prefix of every path, and a lone backslash names no folder of the
    // device, so neither is searched.
    if (folder.size() < 2 || snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // Leaves out this tool itself: a caller waiting for the list to become empty would
        // otherwise wait for its own end.
        if (entry.th32ProcessID == GetCurrentProcessId()) continue;
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        std::wstring image(32768, L'\0');
        // Goes in as the buffer's size and comes back as the path's length. The path must be
        // longer than the folder, so the comparison, which ignores case, stays within it.
        DWORD length = static_cast<DWORD>(image.size());
        if (QueryFullProcessImageNameW(process, 0, image.data(), &length) && length > folder.size() &&
            CompareStringOrdinal(image.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                 static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL)
            found.push_back(entry.th32ProcessID);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

// Goes by the class of the shell's desktop window, shown or hidden; a shell process that hasn't
// made that window yet doesn't count.
bool ShellRunning() {
    for (const ScreenWindow& w : DeviceWindows())
        if (w.className == kv::DEV_SHELL_DESKTOP_CLASS) return true;
    return false;
}

} // namespace kvtool
