// The device's notifications: list, set and clear them, raise an event, fire what is due, and serve:
// the device left running.
#include "tools/kvdevice/command.h"

#include <chrono>

using namespace kv;

namespace kvtool {

namespace {

// Looks the word up among the names first and only then reads it as a number, so codes without a
// name can be used too. Zero is refused.
uint32_t EventArg(const std::string& name) {
    static const struct {
        const char* name;
        uint32_t code;
    } events[] = {{"time", DEV_NOTIFICATION_EVENT_TIME_CHANGE},
                  {"tz", DEV_NOTIFICATION_EVENT_TZ_CHANGE},
                  {"acpower-off", DEV_NOTIFICATION_EVENT_OFF_AC_POWER},
                  {"acpower-on", DEV_NOTIFICATION_EVENT_ON_AC_POWER},
                  {"wakeup", DEV_NOTIFICATION_EVENT_WAKEUP},
                  {"device-change", DEV_NOTIFICATION_EVENT_DEVICE_CHANGE}};
    for (const auto& e : events)
        if (name == e.name) return e.code;
    uint32_t code = 0;
    if (!ParseU32(name, &code) || code == 0) Usage("unknown event " + name + " (time tz acpower-off wakeup device-change or a number)");
    return code;
}

// An event is shown with its event code, the others with their type number; the start and end
// times are printed only for those that aren't events.
int NotifyList(Context& c) {
    std::vector<NotificationItem> items;
    uint32_t code = 0;
    if (!ListNotifications(&items, &code)) Fail("can't list the notifications: " + ErrorText(code));
    for (const auto& n : items) {
        c.out << Hex32(n.handle) << " " << (n.type == DEV_CNT_EVENT ? "event" : n.type == DEV_CNT_TIME ? "time" : "type")
              << "=" << (n.type == DEV_CNT_EVENT ? n.event : n.type) << " app=" << Quote(n.application)
              << " args=" << Quote(n.arguments);
        if (n.type != DEV_CNT_EVENT) c.out << " start=" << FormatSystemTime(n.start) << " end=" << FormatSystemTime(n.end);
        c.out << "\n";
    }
    return 0;
}

int NotifySet(Context& c) {
    // notify set time|event WHEN APP [ARGS...] [--handle H]: the arguments after APP are the command line.
    const Args args = ParseArgs(c.argv, 2, {"--handle"}, {});
    if (args.positional.size() < 3) Usage("usage: notify set time|event WHEN APP [ARGS...] [--handle H]");
    // Zeroed, so the fields that the chosen kind doesn't use stay 0.
    DevNotificationTrigger trigger{};
    if (args.positional[0] == "time") {
        trigger.type = DEV_CNT_TIME;
        trigger.startTime = SystemTimeFromText(args.positional[1]);
        // The start and the end are the same moment; no period is set.
        trigger.endTime = trigger.startTime;
    } else if (args.positional[0] == "event") {
        trigger.type = DEV_CNT_EVENT;
        trigger.event = EventArg(args.positional[1]);
    } else {
        Usage("notify set time|event ...");
    }
    // The trigger holds bare pointers into these two strings, so they need names of their own and
    // must live until DevSetUserNotification has returned. A temporary here would leave the
    // pointers dangling.
    const std::u16string app = Utf8ToUtf16(args.positional[2]);
    const std::u16string arguments = Utf8ToUtf16(JoinWords(args.positional, 3));
    trigger.application = app.c_str();
    trigger.arguments = arguments.c_str();
    // 0 means that no existing notification is named. In the result 0 means failure, so a printed
    // handle is never 0.
    const uint32_t handle = args.Get("--handle") ? U32Arg(*args.Get("--handle"), "handle") : 0;
    const uint32_t result = DevSetUserNotification(handle, &trigger);
    if (result == 0) Fail("can't set the notification: " + ErrorText(DevGetLastError()));
    c.out << Hex32(result) << "\n";
    return 0;
}

int CmdNotify(Context& c) {
    // Must come before argv[1] is read.
    if (c.argv.size() < 2) Usage("usage: notify list|clear|set ...");
    const std::string& sub = c.argv[1];
    if (sub == "list") return NotifyList(c);
    if (sub == "set") return NotifySet(c);
    if (sub == "clear") {
        const Args args = ParseArgs(c.argv, 2, {}, {});
        ExpectCount(args, 1, 1, "notify clear HANDLE");
        const uint32_t handle = U32Arg(args.positional[0], "handle");
        if (!DevClearUserNotification(handle)) Fail("notification " + Hex32(handle) + ": " + ErrorText(DevGetLastError()));
        return 0;
    }
    Usage("unknown notify command " + sub);
}

int CmdEvent(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 1, 1, "event time|tz|acpower-off|wakeup|device-change|CODE");
    // Takes the same names and numbers as notify set event, through EventArg.
    const int started = DevRaiseEvent(EventArg(args.positional[0]));
    c.out << started << " programs started\n";
    return 0;
}

// Makes one pass over what is due, where serve repeats it each second.
int CmdDue(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    ExpectCount(args, 0, 0, "due");
    c.out << DevFireDueNotifications() << " programs started\n";
    return 0;
}

int CmdServe(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--for"}, {});
    ExpectCount(args, 0, 0, "serve [--for SECONDS]");
    // Starting up as a handheld does: the shell, then the cards' arrival, which starts the programs
    // that wait for a device change.
    if (SwitchOn(c)) {
        // endl flushes, so whoever reads the output through a pipe sees each line at once while
        // the command goes on running.
        c.out << "the device is on" << std::endl;
        const int started = DevRaiseEvent(DEV_NOTIFICATION_EVENT_DEVICE_CHANGE);
        if (started > 0) c.out << started << " programs started at the start-up" << std::endl;
    }
    const bool limited = args.Get("--for") != nullptr;
    const uint32_t seconds = limited ? U32Arg(*args.Get("--for"), "seconds") : 0;
    // Taken after the start-up, so the programs started there don't use up the time. The steady
    // clock isn't moved when the host's time is set.
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const int started = DevFireDueNotifications();
        if (started > 0) {
            DevSystemTime now{};
            DevGetLocalTime(&now);
            c.out << FormatSystemTime(now) << " " << started << " programs started" << std::endl;
        }
        // Tested after the firing, so --for 0 still makes one pass. With --for 3 the passes come
        // at about 0, 1, 2 and 3 seconds. Without --for the loop has no end of its own.
        if (limited && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
        DevSleep(1000);
    }
    return 0;
}

} // namespace

CommandTable NotificationCommands() {
    // Each name here is the first word of argv, which is why the commands parse from 1, and
    // notify's own subcommands from 2.
    static const Command commands[] = {
        {"notify", CmdNotify},
        {"event", CmdEvent},
        {"due", CmdDue},
        {"serve", CmdServe},
    };
    return commands;
}

} // namespace kvtool
