// The device's hardware and identity: power, memory cards, clock and time zone, memory.
#include "tools/kvdevice/command.h"

#include <chrono>

using namespace kv;

namespace kvtool {

namespace {

// Reads the current state first and changes a copy of it, so an option that isn't given keeps its
// present value when the whole state is written back at the end. With no options it only prints.
int CmdPower(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--ac", "--battery", "--flag"}, {});
    ExpectCount(args, 0, 0, "power [--ac on|off] [--battery PCT] [--flag N]");
    DevPowerStatus status{};
    if (!DevGetSystemPowerStatusEx(&status, true)) Fail("can't read the power status: " + ErrorText(DevGetLastError()));
    if (args.options.empty()) {
        c.out << "ac=" << (status.acLineStatus == DEV_AC_ONLINE ? "on" : status.acLineStatus == DEV_AC_OFFLINE ? "off" : "unknown")
              << " battery=" << static_cast<unsigned>(status.batteryLifePercent)
              << " flag=" << static_cast<unsigned>(status.batteryFlag) << "\n";
        return 0;
    }
    // Only the two words are taken; an "unknown" line status can be shown but not set from here.
    if (const std::string* ac = args.Get("--ac")) {
        if (*ac == "on") status.acLineStatus = DEV_AC_ONLINE;
        else if (*ac == "off") status.acLineStatus = DEV_AC_OFFLINE;
        else Usage("--ac on|off");
    }
    if (const std::string* pct = args.Get("--battery")) {
        const uint32_t v = U32Arg(*pct, "battery percentage");
        // Checked before the cast to a byte: 300 would otherwise become 44 without a word.
        if (v > 100) Usage("the battery percentage is 0..100");
        status.batteryLifePercent = static_cast<uint8_t>(v);
    }
    // A flag given by hand is stored as it is, even if it contradicts the percentage.
    if (const std::string* flag = args.Get("--flag")) {
        const uint32_t v = U32Arg(*flag, "battery flag");
        if (v > 255) Usage("the battery flag is a byte");
        status.batteryFlag = static_cast<uint8_t>(v);
    } else {
        // The flag follows the percentage as the system reports it: high above 66 %, low below 33 %,
        // critical (and low) below 5 %, no bit in between.
        const uint8_t pct = status.batteryLifePercent;
        // The order of the tests matters: below 5 must come before below 33, or the critical bit
        // would never be set. The limits themselves fall to the milder side: 66 and 33 give no
        // bit, 5 gives low alone, 4 gives low and critical.
        status.batteryFlag = pct > 66  ? DEV_BATTERY_HIGH
                             : pct < 5  ? DEV_BATTERY_LOW | DEV_BATTERY_CRITICAL
                             : pct < 33 ? DEV_BATTERY_LOW
                                        : 0;
        // Charging is added to the level bits, not put in their place: 80 % on mains gives high
        // and charging, 100 % on mains gives high alone. This branch also runs when only --ac is
        // given, so plugging in or out recomputes the flag and drops one set earlier with --flag.
        if (status.acLineStatus == DEV_AC_ONLINE && pct < 100) status.batteryFlag |= DEV_BATTERY_CHARGING;
    }
    if (!DevAdminSetPower(status.acLineStatus, status.batteryLifePercent, status.batteryFlag))
        Fail("can't set the power state: " + ErrorText(DevGetLastError()));
    return 0;
}

// The count is checked twice: first loosely, so that the action and the card's name can be read at
// all, then exactly for the action, since only size takes a third word.
int CmdCard(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {});
    const char* usage = "card insert|eject NAME | card size NAME BYTES|auto";
    ExpectCount(args, 2, 3, usage);
    const std::string& action = args.positional[0];
    bool ok = false;
    if (action == "size") {
        // The card's free space follows from its size and what it holds.
        ExpectCount(args, 3, 3, usage);
        // -1 stands for auto and stays in place when that word is given. A typed negative number
        // is refused, so it can't pass for auto.
        int64_t bytes = -1;
        if (args.positional[2] != "auto" && (!ParseI64(args.positional[2], &bytes) || bytes < 0))
            Usage("bad size " + args.positional[2]);
        ok = DevAdminSetCardSpace(args.positional[1], bytes, -1);
    } else if (action == "insert" || action == "eject") {
        ExpectCount(args, 2, 2, usage);
        ok = DevAdminSetCardInserted(args.positional[1], action == "insert");
    } else {
        Usage(usage);
    }
    // Both actions report here through ok; the device's last error belongs to the one call that
    // was made.
    if (!ok) Fail("card " + args.positional[1] + ": " + ErrorText(DevGetLastError()));
    return 0;
}

// Without a mode it prints the local time, UTC, the bias and how the clock runs. With one it makes
// a single change, and ok carries the result to the common check at the end.
int CmdClock(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {"--running"});
    if (args.positional.empty()) {
        DevSystemTime local{}, utc{};
        DevGetLocalTime(&local);
        DevGetSystemTime(&utc);
        DevClockMode clockMode = DevClockMode::Host;
        int64_t offset = 0;
        DevAdminGetClock(&clockMode, &offset);
        c.out << "local " << FormatSystemTime(local) << "\nutc   " << FormatSystemTime(utc)
              << "\nbias  " << DevTimeZoneBiasMinutes() << "\nclock "
              << (clockMode == DevClockMode::Fixed    ? std::string("stopped (a fixed time)")
                  : clockMode == DevClockMode::Offset ? "running, " + std::to_string(offset) + " s from the host's"
                                                      : std::string("running with the host's"))
              << "\n";
        return 0;
    }
    const std::string& mode = args.positional[0];
    bool ok = false;
    if (mode == "host") {
        ExpectCount(args, 1, 1, "clock host");
        ok = DevAdminSetClock(DevClockMode::Host, 0, nullptr);
    } else if (mode == "offset") {
        ExpectCount(args, 2, 2, "clock offset SECONDS");
        int64_t seconds = 0;
        if (!ParseI64(args.positional[1], &seconds)) Usage("bad offset " + args.positional[1]);
        ok = DevAdminSetClock(DevClockMode::Offset, seconds, nullptr);
    } else if (mode == "set") {
        ExpectCount(args, 2, 2, "clock set \"YYYY-MM-DD HH:MM:SS\" [--running]");
        // The text is local device time. The two branches below use it differently: one turns it
        // into an offset in UTC, the other hands it over as typed.
        const DevSystemTime st = SystemTimeFromText(args.positional[1]);
        if (args.Has("--running")) {
            // Runs on from that time: an offset from the host's clock (UTC = local + bias).
            uint64_t local = 0;
            if (!DevSystemTimeToFileTime(&st, &local)) Usage("bad time " + args.positional[1]);
            constexpr int64_t kTicksPerSecond = 10000000, kUnixEpochTicks = 116444736000000000;
            // File times count ticks of 100 ns from 1601, so the division gives whole seconds. The
            // bias is in minutes and is added to get UTC: 12:00 local with a bias of 60 is 13:00
            // UTC.
            const int64_t utcSeconds = static_cast<int64_t>(local) / kTicksPerSecond + DevTimeZoneBiasMinutes() * 60;
            // The host's clock counts from 1970, so the seconds between 1601 and 1970
            // (11644473600) are added to bring both times to the same start before they are
            // subtracted. If the host reads 12:30 UTC and the wanted time is 13:00 UTC, the offset
            // is 1800.
            const int64_t hostSeconds =
                kUnixEpochTicks / kTicksPerSecond +
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
            ok = DevAdminSetClock(DevClockMode::Offset, utcSeconds - hostSeconds, nullptr);
        } else {
            ok = DevAdminSetClock(DevClockMode::Fixed, 0, &st);
        }
    } else if (mode == "tz") {
        ExpectCount(args, 2, 2, "clock tz BIAS_MINUTES");
        int64_t bias = 0;
        // A day either way is the limit, which also means that the cast to 32 bits below loses
        // nothing.
        if (!ParseI64(args.positional[1], &bias) || bias < -24 * 60 || bias > 24 * 60) Usage("bad bias " + args.positional[1]);
        ok = DevAdminSetTimeZoneBias(static_cast<int32_t>(bias));
    } else {
        Usage("usage: clock [host | offset SECONDS | set \"YYYY-MM-DD HH:MM:SS\" [--running] | tz BIAS_MINUTES]");
    }
    if (!ok) Fail("can't set the clock: " + ErrorText(DevGetLastError()));
    return 0;
}

// Both figures are set by one call, so both are read first: with --store-free alone, the available
// memory is written back as it was just read.
int CmdMemory(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {"--available", "--store-free"}, {});
    ExpectCount(args, 0, 0, "memory [--available BYTES] [--store-free BYTES]");
    DevMemoryStatus memory{};
    DevGlobalMemoryStatus(&memory);
    DevStoreInformation store{};
    if (!DevGetStoreInformation(&store)) Fail("can't read the object store: " + ErrorText(DevGetLastError()));
    if (args.options.empty()) {
        c.out << "physical " << memory.totalPhys << " available " << memory.availPhys << "\nstore " << store.storeSize
              << " free " << store.freeSize << "\n";
        return 0;
    }
    // U32Arg is reached only when the option is there; otherwise Get gives null and the current
    // figure is used.
    const uint32_t available = args.Get("--available") ? U32Arg(*args.Get("--available"), "byte count") : memory.availPhys;
    const uint32_t storeFree = args.Get("--store-free") ? U32Arg(*args.Get("--store-free"), "byte count") : store.freeSize;
    if (!DevAdminSetMemory(available, storeFree)) Fail("can't set the memory: " + ErrorText(DevGetLastError()));
    return 0;
}

// Prints the host and system facts itself, then the cards, and leaves power and memory to their
// own commands.
int CmdInfo(Context& c) {
    DevSystemInfo si{};
    DevGetSystemInfo(&si);
    DevOsVersion os{};
    DevGetVersionEx(&os);
    DevSystemTime local{};
    DevGetLocalTime(&local);
    c.out << "device    " << DevHostRoot() << "\nhost      " << DevHostCalls() << " calls\nprocessor " << si.processorType << "\nos        " << os.major << "."
          << os.minor << " build " << os.build << "\nlocale    " << Hex32(DevGetUserDefaultLCID()) << "\nclock     "
          << FormatSystemTime(local) << " (bias " << DevTimeZoneBiasMinutes() << ")\n";
    DevFindData card{};
    const DevHandle find = DevFindFirstFlashCard(&card);
    // The first find already fills in a card, hence the loop that tests at its end. With no card
    // there is no handle to close.
    if (find != DEV_INVALID_HANDLE) {
        do {
            const std::u16string name = FindName(card);
            uint64_t freeBytes = 0, totalBytes = 0, totalFree = 0;
            c.out << "card      " << Narrow(name);
            // A card whose space can't be read is still listed, just without its sizes.
            if (DevGetDiskFreeSpaceEx((u"\\" + name).c_str(), &freeBytes, &totalBytes, &totalFree))
                c.out << " (" << totalBytes << " bytes, " << freeBytes << " free)";
            c.out << "\n";
        } while (DevFindNextFlashCard(find, &card));
        DevCloseHandle(find);
    }
    // Each list holds the command's name alone, so CmdPower and CmdMemory find no options and take
    // their printing branch; nothing on the device is changed. Both write to this command's own
    // streams.
    const std::vector<std::string> powerWords{"power"}, memoryWords{"memory"};
    Context power{powerWords, c.out, c.err}, memory{memoryWords, c.out, c.err};
    CmdPower(power);
    return CmdMemory(memory);
}

} // namespace

CommandTable HardwareCommands() {
    // Static, so the array outlives the call and a table that refers to it stays valid.
    static const Command commands[] = {
        {"info", CmdInfo},
        {"power", CmdPower},
        {"card", CmdCard},
        {"clock", CmdClock},
        {"memory", CmdMemory},
    };
    return commands;
}

} // namespace kvtool
