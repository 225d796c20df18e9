// kvdevice.exe: the Win32 console front of the device tool. The command line arrives in UTF-16 and
// is handed on in UTF-8; output goes out as UTF-8 bytes, untranslated.
#include "tools/kvdevice/devicetool.h"
#include "tools/kvdevice/text.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kvtool::Utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
    std::wstring exe(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    exe.resize(length);
    kvtool::ToolStreams io{&std::cout, &std::cerr,
                           kvtool::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(exe.data()), exe.size()))};
    const int rc = kvtool::RunDeviceTool(args, io);
    std::cout.flush();
    std::cerr.flush();
    return rc;
}
