// The device's screen: its size, a picture of it, its windows, switching it off.
#include "tools/kvdevice/command.h"

using namespace kv;

namespace kvtool {

namespace {

ScreenAccess& Screen(Context& c) {
    if (c.io == nullptr || c.io->screen == nullptr) Fail(c.argv[0] + " needs the device's screen, which only kvdevice.exe reaches");
    return *c.io->screen;
}

int CmdScreenshot(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 1, 1, "screenshot FILE.png");
    std::string error;
    if (!Screen(c).Screenshot(args.positional[0], &error)) Fail(error);
    return 0;
}

int CmdWindows(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 0, "windows");
    Screen(c).ListWindows(c.out);
    return 0;
}

int CmdOff(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 0, "off");
    std::string error;
    if (!Screen(c).SwitchOff(&error)) Fail(error);
    return 0;
}

int CmdDisplay(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 1, "display [WIDTHxHEIGHT]");
    DevDisplayInfo display{};
    if (!DevGetDisplayInfo(&display)) Fail("can't read the display: " + ErrorText(DevGetLastError()));
    if (args.positional.empty()) {
        c.out << display.width << "x" << display.height << "\n";
        return 0;
    }
    const std::string& size = args.positional[0];
    const size_t x = size.find('x');
    uint32_t width = 0, height = 0;
    if (x == std::string::npos || !ParseU32(size.substr(0, x), &width) || !ParseU32(size.substr(x + 1), &height))
        Usage("bad size " + size + " (WIDTHxHEIGHT, such as 240x320 or 480x640)");
    if (!DevAdminSetDisplay(width, height))
        Fail("can't set the display to " + size + " (each side " + std::to_string(DEV_DISPLAY_MIN) + ".." +
             std::to_string(DEV_DISPLAY_MAX) + "): " + ErrorText(DevGetLastError()));
    return 0;
}

} // namespace

CommandTable ScreenCommands() {
    static const Command commands[] = {
        {"display", CmdDisplay},
        {"screenshot", CmdScreenshot},
        {"windows", CmdWindows},
        {"off", CmdOff},
    };
    return commands;
}

} // namespace kvtool
