// device.ini, the clock, locale formats, device state, the heap and the last error.
#include "fixture.h"

#include <thread>

using namespace kv;
using namespace kvtest;

namespace {

// Checks what the device reports about itself and how its settings reach it. Tests of settings
// write a complete device.ini into the image folder and attach again so that it is read, or use
// the administration calls, which act on the attached device; the expected figures follow from the
// values given. The volume tests compare free space before and after each file operation. The
// heap, last error and host call tests at the end don't use this fixture.
class State : public BareDeviceTest {
protected:
    // Sets local time, as the time zone test shows, with the day of the week left at 0 for the
    // device to work out. A failed ASSERT here leaves just this helper, and the calling test goes
    // on.
    void FixClock(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
        DevSystemTime t{y, mo, 0, d, h, mi, s, 0};
        ASSERT_TRUE(DevAdminSetClock(DevClockMode::Fixed, 0, &t));
    }
};

TEST_F(State, MalformedDeviceIniNamesTheLine) {
    struct Case {
        const char* text;
        int line;
    } cases[] = {
        {"[device]\nprocessor = 2577\nlocale = 0xZZ\n", 3},
        {"[device]\nno equals sign\n", 2},
        {"processor = 1\n", 1},
        {"[device]\n[gadgets]\n", 2},
        {"[clock]\nmode = sundial\n", 2},
        {"[power]\nbattery_percent = 101\n", 2},
        {"; fine\n[card]\ninserted = yes\n[device]\n", 4},
        {"[card]\nname = a\\..\\b\n", 2},
        {"[card]\nname = X\n[card]\nname = x\n", 4},
        {"[memory]\ntotal_physical = -5\n", 2},
        {"[device\n", 1},
        {"[display]\nwidth = 240\nheight = 50\n", 3},
        {"[display]\ndepth = 16\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The stream is a temporary, so the file is closed at the end of this statement, before
        // the attach reads it.
        std::ofstream(root_ / "device.ini", std::ios::binary) << c.text;
        std::string error;
        // Detached first, so the attach below has to read the file just written.
        DevDetach();
        EXPECT_FALSE(DevAttach(Utf8(root_), &error));
        EXPECT_NE(error.find("device.ini line " + std::to_string(c.line) + ":"), std::string::npos) << error;
    }
}

TEST_F(State, DeviceIniDefaultsAndOverrides) {
    DevSystemInfo si;
    DevGetSystemInfo(&si);
    EXPECT_EQ(si.processorType, static_cast<uint32_t>(DEV_PROCESSOR_STRONGARM));
    EXPECT_EQ(si.allocationGranularity, 65536u);
    DevOsVersion v;
    ASSERT_TRUE(DevGetVersionEx(&v));
    EXPECT_EQ(v.major, 4u);
    EXPECT_EQ(v.minor, 20u);
    EXPECT_EQ(DevGetUserDefaultLCID(), 0x0419u);
    EXPECT_TRUE(DevIsValidLocale(0x0419));
    EXPECT_TRUE(DevIsValidLocale(0x0409));
    // Neither this locale nor code page 932 below is among those the default image accepts.
    EXPECT_FALSE(DevIsValidLocale(0x0411));
    EXPECT_TRUE(DevIsValidCodePage(1251));
    EXPECT_FALSE(DevIsValidCodePage(932));
    DevDisplayInfo display{};
    ASSERT_TRUE(DevGetDisplayInfo(&display));
    EXPECT_EQ(display.width, 240u);
    EXPECT_EQ(display.height, 320u);
    // Replaces the whole file. The two cards differ in being inserted, which decides further down
    // whether a path belongs to the card or to the object store.
    std::ofstream(root_ / "device.ini", std::ios::binary)
        << "[display]\nwidth = 480\nheight = 640\n"
           "[device]\nprocessor = 4000\nos_version = 3.0.11171\nlocale = 0x0409\nlocales = 0x0409\ncode_pages = 1252\n"
           "[memory]\ntotal_physical = 1000\navailable_physical = 250\nstore_size = 5000\nstore_free = 1234\n"
           "[card]\nname = CF Card\ninserted = yes\nfree_bytes = 100\ntotal_bytes = 4000\n"
           "[card]\nname = SD\ninserted = no\n";
    Reattach();
    DevGetSystemInfo(&si);
    EXPECT_EQ(si.processorType, 4000u);
    ASSERT_TRUE(DevGetVersionEx(&v));
    // The build is the third part of os_version.
    EXPECT_EQ(v.build, 11171u);
    EXPECT_FALSE(DevIsValidCodePage(1251));
    DevMemoryStatus ms;
    DevGlobalMemoryStatus(&ms);
    EXPECT_EQ(ms.totalPhys, 1000u);
    EXPECT_EQ(ms.availPhys, 250u);
    // The load is the percentage in use: 750 of 1000.
    EXPECT_EQ(ms.memoryLoad, 75u);
    DevStoreInformation store;
    ASSERT_TRUE(DevGetStoreInformation(&store));
    EXPECT_EQ(store.storeSize, 5000u);
    EXPECT_EQ(store.freeSize, 1234u);
    uint64_t freeBytes = 0, total = 0, totalFree = 0;
    // The path picks the volume by its first folder; this test never creates backup.
    ASSERT_TRUE(DevGetDiskFreeSpaceEx(u"\\CF Card\\backup", &freeBytes, &total, &totalFree));
    EXPECT_EQ(freeBytes, 100u);
    EXPECT_EQ(total, 4000u);
    // The root belongs to the object store, so the answer is store_free.
    ASSERT_TRUE(DevGetDiskFreeSpaceEx(u"\\", &freeBytes, &total, &totalFree));
    EXPECT_EQ(freeBytes, 1234u);
    ASSERT_TRUE(DevGetDiskFreeSpaceEx(u"\\SD", &freeBytes, &total, &totalFree)); // not inserted: the object store
    EXPECT_EQ(total, 5000u);
    ASSERT_TRUE(DevGetDisplayInfo(&display));
    EXPECT_EQ(display.width, 480u);
    EXPECT_EQ(display.height, 640u);
    // One past the largest allowed side is refused; the next call is accepted.
    EXPECT_FALSE(DevAdminSetDisplay(240, DEV_DISPLAY_MAX + 1));
    ASSERT_TRUE(DevAdminSetDisplay(320, 240));
    ASSERT_TRUE(DevAdminSetMemory(100, 99));
    DevGlobalMemoryStatus(&ms);
    EXPECT_EQ(ms.availPhys, 100u);
    // The administration rewrote device.ini; it still reads back the same.
    Reattach();
    DevGlobalMemoryStatus(&ms);
    EXPECT_EQ(ms.availPhys, 100u);
    ASSERT_TRUE(DevGetDisplayInfo(&display));
    EXPECT_EQ(display.width, 320u);
    EXPECT_EQ(display.height, 240u);
    DevFindData fd;
    DevHandle c = DevFindFirstFlashCard(&fd);
    ASSERT_NE(c, DEV_INVALID_HANDLE);
    EXPECT_EQ(std::u16string(fd.name), u"CF Card");
    // The card that isn't inserted is left out, so the search ends after one.
    EXPECT_FALSE(DevFindNextFlashCard(c, &fd));
    DevFindClose(c);
}

// A new image may lie below folders that don't exist yet ("devices/default" in a fresh checkout).
TEST_F(State, NewImageBelowMissingFolders) {
    // Neither a nor b exists yet, so creating the image has to make them as well.
    const fs::path deep = root_.parent_path() / "a" / "b" / "device";
    std::string error;
    ASSERT_TRUE(DevCreateImage(Utf8(deep), &error)) << error;
    EXPECT_TRUE(fs::exists(deep / "device.ini"));
    EXPECT_FALSE(DevCreateImage(Utf8(deep), &error)); // one image a folder
    EXPECT_NE(error.find("already holds"), std::string::npos) << error;
}

// A card of a set capacity: its files use it up, and deleting them gives the room back.
TEST_F(State, CardOfSetCapacityFreesRoomWhenFilesGo) {
    // Without free_bytes the free space is worked out from the capacity and the files on the card.
    std::ofstream(root_ / "device.ini", std::ios::binary) << "[card]\nname = CF\ninserted = yes\ntotal_bytes = 10000\n";
    Reattach();
    // Uses EXPECT because the lambda returns a value; it also checks each time that the capacity
    // itself stays the same.
    const auto freeBytes = [] {
        uint64_t free = 0, total = 0, totalFree = 0;
        EXPECT_TRUE(DevGetDiskFreeSpaceEx(u"\\CF\\x", &free, &total, &totalFree));
        EXPECT_EQ(total, 10000u);
        return free;
    };
    EXPECT_EQ(freeBytes(), 10000u);
    ASSERT_TRUE(DevCreateDirectory(u"\\CF\\Sub"));
    // One file lies in a subfolder, so the count has to go below the top: 10000 - 2 * 3000 leaves
    // 4000, and the folder itself takes nothing.
    for (const char16_t* path : {u"\\CF\\a", u"\\CF\\Sub\\b"}) {
        const DevHandle f = DevCreateFile(path, DEV_GENERIC_WRITE, 0, DEV_CREATE_NEW, 0);
        ASSERT_NE(f, DEV_INVALID_HANDLE);
        const std::string bytes(3000, 'x');
        uint32_t written = 0;
        ASSERT_TRUE(DevWriteFile(f, bytes.data(), 3000, &written));
        DevCloseHandle(f);
    }
    EXPECT_EQ(freeBytes(), 4000u);
    ASSERT_TRUE(DevDeleteFile(u"\\CF\\Sub\\b"));
    // Deleting the nested file gives back its 3000 bytes.
    EXPECT_EQ(freeBytes(), 7000u);
}

// A volume of a set size is full when its contents fill it: a write or a move past its room fails
// with "disk full" and leaves the file as it was, while a figure set by hand is only reported.
TEST_F(State, VolumesOfSetSizeRefuseWritesBeyondTheirRoom) {
    DevStoreInformation info{};
    ASSERT_TRUE(DevGetStoreInformation(&info));
    // What the image already occupies. Sizes set below add to it, so the room left doesn't depend
    // on what the image holds.
    const uint64_t storeUsed = info.storeSize - info.freeSize;
    // With 60000 bytes of room the first 40000 fit and 30000 more don't. A free figure of 1000 set
    // by hand stops neither write, which is what enforced = false stands for.
    struct Case {
        const char* what;
        std::string memory, card;
        const char16_t* file;
        bool enforced;
    } cases[] = {
        {"store of a set size", "store_size = " + std::to_string(storeUsed + 60000), "total_bytes = auto",
         u"\\full.bin", true},
        {"card of a set size", "store_size = 33554432", "total_bytes = 60000", u"\\CF\\full.bin", true},
        {"store free set by hand", "store_free = 1000", "total_bytes = auto", u"\\full.bin", false},
        {"card free set by hand", "store_size = 33554432", "total_bytes = 60000\nfree_bytes = 1000",
         u"\\CF\\full.bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(root_ / "device.ini", std::ios::binary)
            << "[memory]\n" << c.memory << "\n[card]\nname = CF\ninserted = yes\n" << c.card << "\n";
        Reattach();
        // The first and third cases share a file name, as do the second and fourth. The result is
        // ignored because on the first use there is nothing to delete.
        DevDeleteFile(c.file);
        ASSERT_TRUE(PutFile(c.file, std::string(40000, 'a')));
        const DevHandle f = DevCreateFile(c.file, DEV_GENERIC_WRITE, 0, DEV_OPEN_EXISTING, 0);
        ASSERT_NE(f, DEV_INVALID_HANDLE);
        const std::string more(30000, 'b');
        uint32_t written = 0;
        // Moves to the end, so the next write makes the file longer.
        ASSERT_NE(DevSetFilePointer(f, 0, nullptr, DEV_FILE_END), DEV_INVALID_SET_FILE_POINTER);
        EXPECT_EQ(DevWriteFile(f, more.data(), 30000, &written), !c.enforced);
        if (c.enforced) {
            EXPECT_EQ(DevGetLastError(), static_cast<uint32_t>(DEV_ERROR_DISK_FULL));
            // The write is refused whole: the 20000 bytes still free are not filled with a part of
            // it.
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(DevGetFileSize(f, nullptr), 40000u);
            // Writing over what the file holds takes no room.
            ASSERT_NE(DevSetFilePointer(f, 0, nullptr, DEV_FILE_BEGIN), DEV_INVALID_SET_FILE_POINTER);
            // The 30000 bytes lie within the existing 40000, so the file doesn't grow.
            EXPECT_TRUE(DevWriteFile(f, more.data(), 30000, &written));
            // Growing to 80000 without writing must fail as well. It may be refused when the
            // pointer is set or when the end is set; either makes the expression false.
            EXPECT_FALSE(DevSetFilePointer(f, 80000, nullptr, DEV_FILE_BEGIN) != DEV_INVALID_SET_FILE_POINTER &&
                         DevSetEndOfFile(f));
        }
        DevCloseHandle(f);
    }
    // A file that moves into a full store doesn't fit either.
    ASSERT_TRUE(PutFile(u"\\CF\\in.bin", std::string(30000, 'm')));
    // The third case left full.bin in the store with 70000 bytes, more than the 60000 of room
    // given here, so the move must fail until that file is deleted.
    std::ofstream(root_ / "device.ini", std::ios::binary)
        << "[memory]\nstore_size = " << storeUsed + 60000 << "\n[card]\nname = CF\ninserted = yes\n";
    Reattach();
    EXPECT_FALSE(DevMoveFile(u"\\CF\\in.bin", u"\\in.bin"));
    EXPECT_EQ(DevGetLastError(), static_cast<uint32_t>(DEV_ERROR_DISK_FULL));
    ASSERT_TRUE(DevDeleteFile(u"\\full.bin"));
    // With full.bin gone there are 60000 bytes of room for the 30000.
    EXPECT_TRUE(DevMoveFile(u"\\CF\\in.bin", u"\\in.bin"));
}

// The object store's free space follows what the device itself writes, truncates and deletes, at
// once (a person's files dropped into fs/ show with the next count of the folder).
TEST_F(State, StoreFreeFollowsTheDevicesOwnChanges) {
    // Signed, so the comparisons below can subtract without wrapping around.
    const auto storeFree = [] {
        DevStoreInformation info{};
        EXPECT_TRUE(DevGetStoreInformation(&info));
        return static_cast<int64_t>(info.freeSize);
    };
    // The store's own log grows a little with every change too.
    const auto near = [](int64_t got, int64_t want) { return got <= want && got > want - 4096; };
    const int64_t empty = storeFree();
    ASSERT_TRUE(PutFile(u"\\big.bin", std::string(300000, 'x')));
    EXPECT_PRED2(near, storeFree(), empty - 300000);
    // If the old contents still counted, 400000 bytes would be missing instead of 100000.
    ASSERT_TRUE(PutFile(u"\\big.bin", std::string(100000, 'y'))); // replaced: truncated, then written
    EXPECT_PRED2(near, storeFree(), empty - 100000);
    const DevHandle f = DevCreateFile(u"\\big.bin", DEV_GENERIC_WRITE, 0, DEV_OPEN_EXISTING, 0);
    ASSERT_NE(f, DEV_INVALID_HANDLE);
    ASSERT_NE(DevSetFilePointer(f, 40000, nullptr, DEV_FILE_BEGIN), DEV_INVALID_SET_FILE_POINTER);
    // Cuts the file at the pointer, from 100000 bytes to 40000.
    ASSERT_TRUE(DevSetEndOfFile(f));
    DevCloseHandle(f);
    EXPECT_PRED2(near, storeFree(), empty - 40000);
    ASSERT_TRUE(DevDeleteFile(u"\\big.bin"));
    EXPECT_PRED2(near, storeFree(), empty);
    // Files moved in from the card, and over a file of the store (a restore's way).
    ASSERT_TRUE(PutFile(u"\\Storage Card\\in.bin", std::string(50000, 'm')));
    ASSERT_TRUE(PutFile(u"\\Storage Card\\over.bin", std::string(20000, 'o')));
    ASSERT_TRUE(PutFile(u"\\old.bin", std::string(70000, 'z')));
    // The two files on the card don't count against the store; old.bin alone does.
    EXPECT_PRED2(near, storeFree(), empty - 70000);
    ASSERT_TRUE(DevMoveFile(u"\\Storage Card\\in.bin", u"\\in.bin"));
    // The 50000 bytes moved in come on top of the 70000 of old.bin.
    EXPECT_PRED2(near, storeFree(), empty - 120000);
    ASSERT_TRUE(DevReplaceFile(u"\\Storage Card\\over.bin", u"\\old.bin"));
    // The 20000 bytes that arrive take the place of 70000: 120000 - 70000 + 20000 is 70000.
    EXPECT_PRED2(near, storeFree(), empty - 70000);
    ASSERT_TRUE(DevMoveFile(u"\\in.bin", u"\\Storage Card\\back.bin"));
    // Moving 50000 bytes out to the card leaves the 20000 that replaced old.bin.
    EXPECT_PRED2(near, storeFree(), empty - 20000);
}

// The test program lies outside the image: it has no device path (a program on the card has, which
// the end-to-end tests of Kestovar show).
TEST_F(State, ProgramOutsideTheImageHasNoDevicePath) {
    // A value set beforehand shows that the failing call doesn't touch its output.
    std::u16string path = u"unchanged";
    EXPECT_FALSE(DevGetModuleFileName(&path));
    EXPECT_EQ(DevGetLastError(), static_cast<uint32_t>(DEV_ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(path, u"unchanged");
}

TEST_F(State, ClockModesAndTimeZone) {
    FixClock(2026, 12, 16, 5, 7, 9);
    // The bias is what must be added to local time to get UTC, in minutes: 5:07 with -180 gives
    // 2:07. Changing it keeps the fixed local time and moves UTC.
    ASSERT_TRUE(DevAdminSetTimeZoneBias(-180));
    DevSystemTime local, utc;
    DevGetLocalTime(&local);
    DevGetSystemTime(&utc);
    EXPECT_EQ(local.hour, 5);
    EXPECT_EQ(local.dayOfWeek, 3); // a Wednesday
    EXPECT_EQ(utc.hour, 2);
    EXPECT_EQ(DevTimeZoneBiasMinutes(), -180);
    uint64_t ft = 0, back = 0;
    ASSERT_TRUE(DevSystemTimeToFileTime(&utc, &ft));
    ASSERT_TRUE(DevFileTimeToLocalFileTime(ft, &back));
    // File times count units of 100 nanoseconds, 10000000 to the second, so three hours are
    // 108000000000.
    EXPECT_EQ(back - ft, 180ULL * 60 * 10000000);
    // 30 February: the conversion checks the day against the month.
    DevSystemTime bad{2026, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_FALSE(DevSystemTimeToFileTime(&bad, &ft));
    // Setting the system time moves the fixed clock.
    DevSystemTime newUtc{2027, 1, 0, 1, 0, 0, 0, 0};
    ASSERT_TRUE(DevSetSystemTime(&newUtc));
    DevGetLocalTime(&local);
    EXPECT_EQ(local.year, 2027);
    EXPECT_EQ(local.hour, 3);
    // An offset clock runs with the host.
    ASSERT_TRUE(DevAdminSetClock(DevClockMode::Offset, 86400 * 365, nullptr));
    DevGetSystemTime(&utc);
    EXPECT_GE(utc.year, 2026);
    // Another process sees the change: the store announces it.
    Reattach();
    DevGetSystemTime(&utc);
    EXPECT_GE(utc.year, 2026);
}

TEST_F(State, DateAndTimeFormats) {
    // A Sunday, so the day of the week given as 0 is right here. The one-digit day and the hour
    // past noon tell d from dd and h from HH.
    const DevSystemTime t{2026, 12, 0, 6, 17, 5, 9, 0};
    // Without a picture the flags choose the locale's own: for dates 1 is the short and 2 the long
    // form. For times 2 drops the seconds, 4 the AM/PM mark and 8 forces 24 hours, even against a
    // given picture: hh:mm:ss tt with 2 gives 05:05 PM. In Russian the month stands in the
    // genitive beside a day and in the nominative, capitalised, without one. Inside a picture two
    // quotes give one literal quote.
    struct Case {
        uint32_t lcid;
        bool date;
        uint32_t flags;
        const char16_t* picture;
        std::u16string expected;
    } cases[] = {
        {0x0419, true, 1, nullptr, u"06.12.2026"},
        {0x0419, true, 2, nullptr, u"6 декабря 2026 г."},
        {0x0419, true, 0, u"MMMM yyyy", u"Декабрь 2026"},
        {0x0419, true, 0, u"dddd, d MMM yy", u"воскресенье, 6 дек 26"},
        {0x0419, true, 0, u"ddd dd.M.y", u"Вс 06.12.26"},
        {0x0419, true, 0, u"'dd' d ''yyyy''", u"dd 6 '2026'"},
        {0x0419, false, 0, nullptr, u"17:05:09"},
        {0x0419, false, 2, nullptr, u"17:05"},
        {0x0419, false, 0, u"HH' ч. 'mm", u"17 ч. 05"},
        {0x0409, true, 1, nullptr, u"12/6/2026"},
        {0x0409, true, 2, nullptr, u"Sunday, December 06, 2026"},
        {0x0409, false, 0, nullptr, u"5:05:09 PM"},
        {0x0409, false, 2, u"hh:mm:ss tt", u"05:05 PM"},
        {0x0409, false, 4, u"h:mm tt", u"5:05"},
        {0x0409, false, 8, u"h:mm", u"17:05"},
        {0x0400, true, 1, nullptr, u"06.12.2026"}, // the user's default: the device's locale
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lcid << " " << c.date << " " << c.flags);
        char16_t out[64];
        // A null buffer asks for the length with the terminator: 06.12.2026 has 10 characters, so
        // 11.
        int need = c.date ? DevGetDateFormat(c.lcid, c.flags, &t, c.picture, nullptr, 0)
                          : DevGetTimeFormat(c.lcid, c.flags, &t, c.picture, nullptr, 0);
        EXPECT_EQ(need, static_cast<int>(c.expected.size()) + 1);
        int n = c.date ? DevGetDateFormat(c.lcid, c.flags, &t, c.picture, out, 64)
                       : DevGetTimeFormat(c.lcid, c.flags, &t, c.picture, out, 64);
        ASSERT_EQ(n, need);
        EXPECT_EQ(std::u16string(out), c.expected);
        // One character short, the call gives 0 and an error instead of a shortened text.
        EXPECT_EQ(c.date ? DevGetDateFormat(c.lcid, c.flags, &t, c.picture, out, need - 1)
                         : DevGetTimeFormat(c.lcid, c.flags, &t, c.picture, out, need - 1),
                  0);
        EXPECT_EQ(DevGetLastError(), DEV_ERROR_INSUFFICIENT_BUFFER);
    }
    char16_t out[64];
    EXPECT_GT(DevGetLocaleInfo(0x0419, DEV_LOCALE_SSHORTDATE, out, 64), 0);
    EXPECT_EQ(std::u16string(out), u"dd.MM.yyyy");
    EXPECT_GT(DevGetLocaleInfo(0x0419, DEV_LOCALE_SLANGUAGE, out, 64), 0);
    EXPECT_EQ(std::u16string(out), u"Русский");
    EXPECT_GT(DevGetLocaleInfo(0x0419, DEV_LOCALE_SENGLANGUAGE, out, 64), 0);
    EXPECT_EQ(std::u16string(out), u"Russian");
    // An unsupported locale gives 0; it doesn't fall back to the device's own.
    EXPECT_EQ(DevGetLocaleInfo(0x0411, DEV_LOCALE_SSHORTDATE, out, 64), 0);
    const DevSystemTime invalid{2026, 13, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(DevGetDateFormat(0x0419, 1, &invalid, nullptr, out, 64), 0);
}

TEST_F(State, PowerChangesRaiseTheirEvents) {
    DevPowerStatus ps;
    ASSERT_TRUE(DevGetSystemPowerStatusEx(&ps, true));
    EXPECT_EQ(ps.acLineStatus, DEV_AC_ONLINE);
    ASSERT_TRUE(DevAdminSetPower(DEV_AC_OFFLINE, 9, DEV_BATTERY_CRITICAL));
    ASSERT_TRUE(DevGetSystemPowerStatusEx(&ps, true));
    EXPECT_EQ(ps.acLineStatus, DEV_AC_OFFLINE);
    EXPECT_EQ(ps.batteryLifePercent, 9);
    EXPECT_EQ(ps.batteryFlag, DEV_BATTERY_CRITICAL);
    // The percentage ends at 100, the same limit device.ini has for battery_percent.
    EXPECT_FALSE(DevAdminSetPower(DEV_AC_OFFLINE, 101, 0));
    // These power calls return an error code, so 0 means success, unlike the calls above that
    // return true.
    EXPECT_EQ(DevSetSystemPowerState(nullptr, DEV_POWER_STATE_ON, DEV_POWER_FORCE), 0u);
    DevHandle req = DevSetPowerRequirement(u"DSK1:", 1, 1, nullptr, 0);
    ASSERT_NE(req, 0u);
    EXPECT_EQ(DevReleasePowerRequirement(req), 0u);
    // The first release used up the handle, so a second one reports an error.
    EXPECT_NE(DevReleasePowerRequirement(req), 0u);
    std::string trace = ReadHost("trace.log");
    EXPECT_NE(trace.find("event 4"), std::string::npos);
    // The null name passed above is traced as an empty one.
    EXPECT_NE(trace.find("power SetSystemPowerState name=\"\" flags=0x00010000 options=0x00001000"), std::string::npos);
    EXPECT_NE(trace.find("power SetPowerRequirement device=\"DSK1:\" state=D1"), std::string::npos);
    EXPECT_NE(trace.find("power ReleasePowerRequirement device=\"DSK1:\""), std::string::npos);
}

TEST(Heap, ZeroFillReallocAndDestroy) {
    DevHandle heap = DevHeapCreate(0, 5000000, 0);
    ASSERT_NE(heap, 0u);
    auto* p = static_cast<uint8_t*>(DevHeapAlloc(heap, DEV_HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
    p[0] = 7;
    // The block may move, so p takes the new address. The old 100 bytes are kept and the zero flag
    // covers the 900 added ones, of which the last is checked.
    p = static_cast<uint8_t*>(DevHeapReAlloc(heap, DEV_HEAP_ZERO_MEMORY, p, 1000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 7);
    EXPECT_EQ(p[999], 0);
    EXPECT_EQ(DevHeapSize(heap, 0, p), 1000u);
    for (int i = 0; i < 50; ++i) DevHeapAlloc(heap, 0, 64); // left for the destroy to free
    int local = 0;
    // An address the heap never gave out must be refused, by the size query as well, which answers
    // with the largest size_t.
    EXPECT_FALSE(DevHeapFree(heap, 0, &local));
    EXPECT_EQ(DevHeapSize(heap, 0, &local), static_cast<size_t>(-1));
    EXPECT_TRUE(DevHeapDestroy(heap));
    // After the destroy the handle itself is invalid, so the allocation fails with that error and
    // not for lack of memory.
    EXPECT_EQ(DevHeapAlloc(heap, 0, 8), nullptr);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_INVALID_HANDLE);
    // The third argument limits the heap: with 900 of 1000 bytes taken, 200 more don't fit.
    DevHandle bounded = DevHeapCreate(0, 0, 1000);
    EXPECT_NE(DevHeapAlloc(bounded, 0, 900), nullptr);
    EXPECT_EQ(DevHeapAlloc(bounded, 0, 200), nullptr);
    DevHeapDestroy(bounded);
}

TEST(LastError, IsPerThread) {
    DevSetLastError(5);
    uint32_t seen = 0;
    // The thread sets its own error and reads it back. The join makes seen ready to read, and the
    // 5 set before must still stand in the main thread.
    std::thread t([&] {
        DevSetLastError(32);
        seen = DevGetLastError();
    });
    t.join();
    EXPECT_EQ(seen, 32u);
    EXPECT_EQ(DevGetLastError(), 5u);
}

} // namespace

namespace {
// Under Wine the Win32 build takes the direct path unless told to use the Win32 calls: a direct path
// that quietly fell back would cost every device program Wine's price per file again.
TEST(HostCalls, TheBuildsPathIsTaken) {
    const char* forced = std::getenv("KESTOVAR_HOST");
#ifdef _WIN32
    const bool underWine = std::getenv("WINEPREFIX") != nullptr;
    // Direct is expected when WINEPREFIX is set and KESTOVAR_HOST isn't win32; another value of
    // that variable changes nothing here.
    EXPECT_STREQ(kv::DevHostCalls(), underWine && !(forced && std::string(forced) == "win32") ? "direct" : "win32");
#else
    (void)forced;
    EXPECT_STREQ(kv::DevHostCalls(), "posix");
#endif
}

#ifdef _WIN32
// On the direct path a host path must be one Wine could name on the Linux side: a DOS path it can't
// would otherwise land in the current folder.
TEST(HostCalls, AnImageWineCantNameIsRefused) {
    // The Win32 calls don't have this restriction to test, so the test applies to the direct path
    // alone.
    if (std::string(kv::DevHostCalls()) != "direct") GTEST_SKIP() << "on the Win32 calls";
    std::string error;
    // Counts on the drive Q: not being mapped in the Wine setup that runs the tests.
    EXPECT_FALSE(kv::DevCreateImage("Q:\\kestovar-nowhere\\device", &error));
    std::error_code ec;
    // The refusal alone isn't enough: the name must not have turned up in the current folder
    // either. With the error code an unreadable folder gives an empty loop instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path(), ec))
        EXPECT_EQ(e.path().filename().string().find("kestovar-nowhere"), std::string::npos) << e.path().string();
}
#endif
} // namespace
