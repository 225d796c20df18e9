// Device state: clock and time zone, system information, power, memory, store and volume space,
// locale formats; the administration calls that change them; the power manager.
#include "core.h"
#include "files.h"
#include "util.h"

#include <cstring>
#include <vector>

namespace kv {

using namespace core;

namespace core {

// Clock behind the date and time calls here. The host's time is used as it is when there is no
// device or the mode is Host; the other modes derive UTC from the configuration on each call, so
// no ticking state is kept. Takes no lock itself: its callers here hold Mutex().
uint64_t DeviceNowUtc() {
    Device* d = Dev();
    uint64_t host = host::NowFileTime();
    if (!d) return host;
    switch (d->cfg.clockMode) {
    case DevClockMode::Host: return host;
    case DevClockMode::Offset:
        // Computed in signed numbers so that a negative offset moves the clock back: -3600 gives
        // one hour before the host.
        return static_cast<uint64_t>(static_cast<int64_t>(host) + d->cfg.clockOffsetSeconds * static_cast<int64_t>(util::kTicksPerSecond));
    case DevClockMode::Fixed:
        // The fixed clock is stored as local time, so the bias is added to get UTC. With a bias of
        // -180, a fixed 12:00 gives 09:00 UTC, and DevGetLocalTime takes the bias off again and
        // shows 12:00. A new time zone therefore moves UTC and leaves the local reading alone.
        return static_cast<uint64_t>(static_cast<int64_t>(d->cfg.clockFixedLocal) +
                                     static_cast<int64_t>(d->cfg.timeZoneBias) * 60 * static_cast<int64_t>(util::kTicksPerSecond));
    }
    return host;
}

} // namespace core

namespace {

// The bias follows the rule UTC = local + bias, so it is negative east of Greenwich. To get local
// time callers subtract this, to get UTC they add it; without a device both are the same.
int64_t BiasTicks() {
    Device* d = Dev();
    return d ? static_cast<int64_t>(d->cfg.timeZoneBias) * 60 * static_cast<int64_t>(util::kTicksPerSecond) : 0;
}

void ToSystemTime(uint64_t ft, DevSystemTime* st) {
    util::Civil c{};
    util::FileTimeToCivil(ft, &c);
    st->year = static_cast<uint16_t>(c.year);
    st->month = static_cast<uint16_t>(c.month);
    st->dayOfWeek = static_cast<uint16_t>(c.dayOfWeek);
    st->day = static_cast<uint16_t>(c.day);
    st->hour = static_cast<uint16_t>(c.hour);
    st->minute = static_cast<uint16_t>(c.minute);
    st->second = static_cast<uint16_t>(c.second);
    st->milliseconds = static_cast<uint16_t>(c.ms);
}

// The caller's dayOfWeek isn't read, so a wrong one can't make a date fail. False means the fields
// don't form a time that can be converted.
bool FromSystemTime(const DevSystemTime* st, uint64_t* ft) {
    util::Civil c{st->year, st->month, st->day, st->hour, st->minute, st->second, st->milliseconds, 0};
    return util::CivilToFileTime(c, ft);
}

} // namespace

void DevGetSystemTime(DevSystemTime* utc) {
    std::lock_guard lock(Mutex());
    // The result of Ready isn't needed: without a device DeviceNowUtc falls back to the host's
    // clock, and a void call has no way to report a failure.
    Ready();
    if (utc) ToSystemTime(DeviceNowUtc(), utc);
}

void DevGetLocalTime(DevSystemTime* local) {
    std::lock_guard lock(Mutex());
    Ready();
    if (local) ToSystemTime(static_cast<uint64_t>(static_cast<int64_t>(DeviceNowUtc()) - BiasTicks()), local);
}

// Sets the device's clock and never the host's. The new time is kept as configuration, either as
// the fixed moment or as a distance from the host's clock.
bool DevSetSystemTime(const DevSystemTime* utc) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    uint64_t ft = 0;
    if (!utc || !FromSystemTime(utc, &ft)) return Fail(DEV_ERROR_INVALID_PARAMETER);
    Device* d = Dev();
    if (d->cfg.clockMode == DevClockMode::Fixed) {
        // A fixed clock stays fixed and only jumps to the new moment, turned into local time
        // because that is the form DeviceNowUtc expects.
        d->cfg.clockFixedLocal = static_cast<uint64_t>(static_cast<int64_t>(ft) - BiasTicks());
    } else {
        // A clock that followed the host turns into one with an offset, and goes on running.
        // Setting it one hour ahead stores 3600; the part of the difference below a second is cut
        // off, so the device may read up to a second away from what was set.
        d->cfg.clockMode = DevClockMode::Offset;
        int64_t diff = static_cast<int64_t>(ft) - static_cast<int64_t>(host::NowFileTime());
        d->cfg.clockOffsetSeconds = diff / static_cast<int64_t>(util::kTicksPerSecond);
    }
    if (!SaveConfig()) return false;
    // Raised only once the configuration is saved, so nobody is told of a change that wasn't kept.
    RaiseEventLocked(DEV_NOTIFICATION_EVENT_TIME_CHANGE);
    return true;
}

bool DevSystemTimeToFileTime(const DevSystemTime* st, uint64_t* ft) {
    if (!st || !ft) return Fail(DEV_ERROR_INVALID_PARAMETER);
    return FromSystemTime(st, ft) || Fail(DEV_ERROR_INVALID_PARAMETER);
}

bool DevFileTimeToSystemTime(uint64_t ft, DevSystemTime* st) {
    // The top bit is refused because the conversions here go through signed 64-bit numbers, where
    // such a value would be negative.
    if (!st || ft >= 0x8000000000000000ULL) return Fail(DEV_ERROR_INVALID_PARAMETER);
    ToSystemTime(ft, st);
    return true;
}

bool DevFileTimeToLocalFileTime(uint64_t utc, uint64_t* local) {
    // The lock is needed even for this small sum, since BiasTicks reads the configuration. With a
    // bias of -180, 09:00 UTC becomes 12:00 local. Today's bias is used whatever date is
    // converted.
    std::lock_guard lock(Mutex());
    if (!local) return Fail(DEV_ERROR_INVALID_PARAMETER);
    Ready();
    *local = static_cast<uint64_t>(static_cast<int64_t>(utc) - BiasTicks());
    return true;
}

bool DevLocalFileTimeToFileTime(uint64_t local, uint64_t* utc) {
    // The exact inverse of DevFileTimeToLocalFileTime as long as the bias doesn't change between
    // the two calls.
    std::lock_guard lock(Mutex());
    if (!utc) return Fail(DEV_ERROR_INVALID_PARAMETER);
    Ready();
    *utc = static_cast<uint64_t>(static_cast<int64_t>(local) + BiasTicks());
    return true;
}

int32_t DevTimeZoneBiasMinutes() {
    std::lock_guard lock(Mutex());
    Ready();
    return Dev() ? Dev()->cfg.timeZoneBias : 0;
}

// ---------------------------------------------------------------------------------------------
// System, power, memory, space.

void DevGetSystemInfo(DevSystemInfo* info) {
    std::lock_guard lock(Mutex());
    Ready();
    if (!info) return;
    // Works without a device too, with a default processor; the page size and granularity don't
    // depend on the configuration.
    info->processorType = Dev() ? Dev()->cfg.processor : DEV_PROCESSOR_STRONGARM;
    info->pageSize = 4096;
    info->allocationGranularity = 65536;
}

bool DevGetVersionEx(DevOsVersion* version) {
    std::lock_guard lock(Mutex());
    // Unlike DevGetSystemInfo this fails without a device, which is why Dev() is used unchecked
    // below. The same pattern holds in the other calls that return false here.
    if (!Ready()) return false;
    if (!version) return Fail(DEV_ERROR_INVALID_PARAMETER);
    version->major = Dev()->cfg.osMajor;
    version->minor = Dev()->cfg.osMinor;
    version->build = Dev()->cfg.osBuild;
    version->platformId = 3; // VER_PLATFORM_WIN32_CE
    return true;
}

// The second argument is ignored: the figures come from the configuration, so there is nothing to
// refresh.
bool DevGetSystemPowerStatusEx(DevPowerStatus* status, bool) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    if (!status) return Fail(DEV_ERROR_INVALID_PARAMETER);
    status->acLineStatus = Dev()->cfg.acLine;
    status->batteryFlag = Dev()->cfg.batteryFlag;
    status->batteryLifePercent = Dev()->cfg.batteryPercent;
    return true;
}

void DevGlobalMemoryStatus(DevMemoryStatus* status) {
    std::lock_guard lock(Mutex());
    if (!status) return;
    // Cleared before Ready is asked, so a caller of this void function reads zeros and not its own
    // leftovers when there is no device.
    std::memset(status, 0, sizeof *status);
    if (!Ready()) return;
    const auto& c = Dev()->cfg;
    status->totalPhys = c.totalPhys;
    // Free memory is capped at the total, which keeps the load below within 0 to 100 even if the
    // configured figures disagree.
    status->availPhys = c.availPhys < c.totalPhys ? c.availPhys : c.totalPhys;
    // With 48 MiB free of 64 MiB the load is 100 - 75 = 25. The product is taken in 64 bits
    // because 48 MiB times 100 no longer fits in 32. A total of zero gives a load of 0 instead of
    // a division by zero.
    status->memoryLoad = c.totalPhys ? static_cast<uint32_t>(100 - (uint64_t{status->availPhys} * 100) / c.totalPhys) : 0;
    status->totalVirtual = 32u << 20; // a CE process slot
    status->availVirtual = 24u << 20;
}

namespace {
// Free bytes of the object store. A configured figure of 0 or more wins; a negative one means it
// is worked out as the store's size less the files and the store's log. The comparison comes
// before the subtraction, so an overfull store gives 0 and doesn't wrap round to a huge number.
uint32_t StoreFree() {
    const auto& c = Dev()->cfg;
    if (c.storeFree >= 0) return static_cast<uint32_t>(c.storeFree);
    uint64_t used = files::ObjectStoreBytes() + Dev()->store.LogBytes();
    return used >= c.storeSize ? 0 : static_cast<uint32_t>(c.storeSize - used);
}
} // namespace

bool DevGetDisplayInfo(DevDisplayInfo* info) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    if (!info) return Fail(DEV_ERROR_INVALID_PARAMETER);
    info->width = Dev()->cfg.displayWidth;
    info->height = Dev()->cfg.displayHeight;
    return true;
}

bool DevGetStoreInformation(DevStoreInformation* info) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    if (!info) return Fail(DEV_ERROR_INVALID_PARAMETER);
    info->storeSize = Dev()->cfg.storeSize;
    info->freeSize = StoreFree();
    return true;
}

namespace {

// Sum of the file sizes in a host folder and everything below it. The tree is read anew on each
// call and nothing is cached, so the cost grows with the number of entries. A folder that can't be
// listed counts as 0.
uint64_t FolderBytes(const std::string& dir) {
    std::vector<host::DirEntry> entries;
    uint32_t error = 0;
    uint64_t bytes = 0;
    if (!host::ListDir(dir, &entries, &error)) return 0;
    for (const auto& e : entries)
        if (!e.st.isOther) bytes += e.st.isDir ? FolderBytes(HostJoin(dir, e.name)) : e.st.size;
    return bytes;
}

} // namespace

namespace files {

// A volume of a set size is full when its contents fill it, as a device's is: the object store by
// `store_size` with `store_free` auto, a card by `total_bytes` with `free_bytes` auto. A figure set
// by hand is only what the device reports, and the host's own volume ends where the host's does.
bool HasRoom(int card, uint64_t bytes) {
    // Takes no lock and doesn't check for a device, so the caller must have seen to both. `card`
    // is an index as InsertedCard gives it, negative for the object store.
    const DeviceConfig& c = Dev()->cfg;
    if (card < 0) return c.storeFree >= 0 || bytes <= StoreFree();
    const Card& k = c.cards[static_cast<size_t>(card)];
    // No size set, or a free figure set by hand: no limit is applied here, and the tree needn't be
    // read.
    if (k.totalBytes < 0 || k.freeBytes >= 0) return true;
    const uint64_t used = FolderBytes(HostJoin(HostJoin(Dev()->root, "cards"), k.name));
    // The first test guards the subtraction, which would wrap if the card already held more than
    // its size. With a size of 1000 and 900 used, 100 bytes still fit and 101 don't.
    return used <= static_cast<uint64_t>(k.totalBytes) && bytes <= static_cast<uint64_t>(k.totalBytes) - used;
}

} // namespace files

bool DevGetDiskFreeSpaceEx(const char16_t* path, uint64_t* freeToCaller, uint64_t* totalBytes, uint64_t* totalFree) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    // The object store is the answer unless the path starts with an inserted card's name: for a
    // null or empty path, for "\", and for any other first component.
    int card = -1;
    if (path && *path) {
        if (path[0] != u'\\') return Fail(DEV_ERROR_PATH_NOT_FOUND);
        size_t len = util::Length16(path, DEV_MAX_PATH);
        if (len >= DEV_MAX_PATH) return Fail(206);
        // Only the first component decides: "\Storage Card\a\b" is looked up as "Storage Card".
        // Whether the rest of the path exists isn't checked.
        std::u16string p(path + 1, len - 1);
        std::u16string first = p.substr(0, p.find(u'\\'));
        if (!first.empty()) card = paths::InsertedCard(first);
    }
    uint64_t freeBytes = 0, total = 0;
    if (card < 0) {
        total = Dev()->cfg.storeSize;
        freeBytes = StoreFree();
    } else {
        const Card& c = Dev()->cfg.cards[static_cast<size_t>(card)];
        std::string dir = HostJoin(HostJoin(Dev()->root, "cards"), c.name);
        uint64_t hostFree = 0, hostTotal = 0;
        host::FreeSpace(dir, &hostFree, &hostTotal);
        total = c.totalBytes >= 0 ? static_cast<uint64_t>(c.totalBytes) : hostTotal;
        // A free figure set by hand goes first, then the size less what the files use, and only a
        // card with neither takes the host volume's free space.
        if (c.freeBytes >= 0) {
            freeBytes = static_cast<uint64_t>(c.freeBytes);
        } else if (c.totalBytes >= 0) {
            // A card of a set size: what its files don't use is free, so deleting frees room.
            const uint64_t used = FolderBytes(dir);
            freeBytes = used < total ? total - used : 0;
        } else {
            freeBytes = hostFree;
        }
        // A card's size may be set smaller than the free space found on the host, or than a free
        // figure set by hand; free must not exceed the total.
        if (freeBytes > total) freeBytes = total;
    }
    // Each result is optional. There are no quotas, so the caller's share and the whole free space
    // are the same number.
    if (freeToCaller) *freeToCaller = freeBytes;
    if (totalBytes) *totalBytes = total;
    if (totalFree) *totalFree = freeBytes;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Locale.

namespace {

// Texts and pictures of one locale. The tables below fill it by position, so a field added or
// moved here must be added or moved in both of them. The pointers refer to string literals and are
// never freed.
struct LocaleData {
    uint32_t lcid;
    const char16_t* shortDate;
    const char16_t* longDate;
    const char16_t* time;
    const char16_t* engLanguage;
    const char16_t* language;
    const char16_t* abbrevLanguage;
    const char16_t* country;
    const char16_t* engCountry;
    // May be empty: Picture then leaves the marker out together with the separator before it.
    const char16_t* am;
    const char16_t* pm;
    const char16_t* dateSep;
    const char16_t* ansiCodePage;
    const char16_t* oemCodePage;
    // Index 0 is January, so a month number is used less one.
    const char16_t* months[12];
    // The form that goes with a day number, as in "5 мая" against "Май" alone.
    const char16_t* monthsGenitive[12];
    const char16_t* monthsAbbrev[12];
    const char16_t* days[7]; // Sunday first
    const char16_t* daysAbbrev[7];
};

// The long date has its "г." in quotes so that it is copied as it stands: 5 May 2024 gives "5 мая
// 2024 г.". The time picture uses H and has no marker, which is why am and pm are empty.
const LocaleData kRussian = {
    0x0419, u"dd.MM.yyyy", u"d MMMM yyyy 'г.'", u"H:mm:ss", u"Russian", u"Русский", u"RUS", u"Россия", u"Russia",
    u"", u"", u".", u"1251", u"866",
    {u"Январь", u"Февраль", u"Март", u"Апрель", u"Май", u"Июнь", u"Июль", u"Август", u"Сентябрь", u"Октябрь",
     u"Ноябрь", u"Декабрь"},
    {u"января", u"февраля", u"марта", u"апреля", u"мая", u"июня", u"июля", u"августа", u"сентября", u"октября",
     u"ноября", u"декабря"},
    {u"янв", u"фев", u"мар", u"апр", u"май", u"июн", u"июл", u"авг", u"сен", u"окт", u"ноя", u"дек"},
    {u"воскресенье", u"понедельник", u"вторник", u"среда", u"четверг", u"пятница", u"суббота"},
    {u"Вс", u"Пн", u"Вт", u"Ср", u"Чт", u"Пт", u"Сб"},
};

// The genitive months repeat the plain ones, because Picture takes that row for any picture with a
// day number, whatever the language. 5 May 2024 gives "5/5/2024" and "Sunday, May 05, 2024".
const LocaleData kEnglish = {
    0x0409, u"M/d/yyyy", u"dddd, MMMM dd, yyyy", u"h:mm:ss tt", u"English", u"English", u"ENU", u"United States",
    u"United States", u"AM", u"PM", u"/", u"1252", u"437",
    {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August", u"September", u"October",
     u"November", u"December"},
    {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August", u"September", u"October",
     u"November", u"December"},
    {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"},
    {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"},
    {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"},
};

uint32_t EffectiveLcid(uint32_t lcid) {
    // Zero and the two default identifiers stand for the device's own locale. In others only the
    // language in the low 16 bits counts: 0x00010419 becomes 0x0419.
    if (lcid == 0 || lcid == 0x0400 || lcid == 0x0800) return Dev() ? Dev()->cfg.lcid : 0x0419;
    return lcid & 0xFFFF;
}

bool Installed(uint32_t lcid) {
    // Without a device exactly the two locales with tables count as installed. With one, its own
    // locale always does, even if the list of locales leaves it out.
    if (!Dev()) return lcid == 0x0419 || lcid == 0x0409;
    if (lcid == Dev()->cfg.lcid) return true;
    for (auto l : Dev()->cfg.locales)
        if (l == lcid) return true;
    return false;
}

// Formatting data of an installed locale; locales without tables of their own use the English ones.
const LocaleData* Locale(uint32_t lcid) {
    lcid = EffectiveLcid(lcid);
    // Null means not installed; the callers report that as an invalid parameter.
    if (!Installed(lcid)) return nullptr;
    return lcid == 0x0419 ? &kRussian : &kEnglish;
}

// Shared end of the locale calls. The count returned includes the closing zero, so it is at least
// 1 and a 0 can only mean failure.
int Output(const std::u16string& text, char16_t* out, int cch) {
    int need = static_cast<int>(text.size()) + 1;
    // Tested before the buffer is, so that asking for the size with a null buffer works. "Май"
    // answers 4.
    if (cch == 0) return need;
    if (!out || cch < 0) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Nothing is written when the text doesn't fit; it is never cut short.
    if (cch < need) {
        Fail(DEV_ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    out[text.size()] = 0;
    return need;
}

// Formats a picture: date letters (d M y g) or time letters (h H m s t), quoted text literal.
std::u16string Picture(const LocaleData& L, const std::u16string& pic, const DevSystemTime& st, bool date,
                       uint32_t timeFlags) {
    // Found in a pass of its own, since the day number may stand after the month in the picture.
    bool genitive = false;
    if (date) {
        // Month names are in the genitive when the day number is part of the picture.
        bool quoted = false;
        for (size_t i = 0; i < pic.size(); ++i) {
            // A doubled quote flips this twice and so leaves it as it was, which is right both
            // inside and outside quoted text.
            if (pic[i] == u'\'') quoted = !quoted;
            if (quoted || pic[i] != u'd') continue;
            size_t n = 1;
            while (i + n < pic.size() && pic[i + n] == u'd') ++n;
            // Only d and dd are day numbers; ddd and dddd are weekday names and don't count. So "d
            // MMMM" gives "5 мая" but "dddd, MMMM" keeps "Май".
            if (n <= 2) genitive = true;
            i += n - 1;
        }
    }
    // The picture is cut into tokens before any text is joined, because a field left out also
    // removes a separator that was already passed.
    struct Token {
        std::u16string text;
        bool literal;
        bool dropped;
    };
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < pic.size()) {
        char16_t c = pic[i];
        // Must come before the test for an opening quote, which would take the pair for an empty
        // quoted text and print nothing.
        if (c == u'\'' && i + 1 < pic.size() && pic[i + 1] == u'\'') {
            tokens.push_back({u"'", true, false}); // '' outside quotes: a quote
            i += 2;
            continue;
        }
        if (c == u'\'') {
            size_t j = i + 1;
            std::u16string lit;
            while (j < pic.size()) {
                if (pic[j] == u'\'') {
                    // Inside quotes a doubled quote is one quote and the text goes on: 'it''s'
                    // gives it's.
                    if (j + 1 < pic.size() && pic[j + 1] == u'\'') {
                        lit.push_back(u'\'');
                        j += 2;
                        continue;
                    }
                    break;
                }
                lit.push_back(pic[j++]);
            }
            tokens.push_back({lit, true, false});
            // Steps over the closing quote. If there is none, j is already at the end, so the rest
            // of the picture was taken as literal text and the outer loop stops.
            i = j + 1;
            continue;
        }
        // The length of a run of equal letters chooses the form of the field, so the run is taken
        // as a whole.
        size_t n = 1;
        while (i + n < pic.size() && pic[i + n] == c) ++n;
        bool isDateLetter = c == u'd' || c == u'M' || c == u'y' || c == u'g';
        bool isTimeLetter = c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u't';
        // Letters of the other kind are plain text: an H in a date picture is printed as H.
        // Separators such as "." and ":" come through here too and become the literals a dropped
        // field can take along.
        if (!((date && isDateLetter) || (!date && isTimeLetter))) {
            tokens.push_back({std::u16string(n, c), true, false});
            i += n;
            continue;
        }
        std::u16string field;
        bool drop = false;
        switch (c) {
        case u'd':
            // One or two letters give the number, three the short name, four or more the full one.
            // The remainder by 7 keeps the index inside the table.
            if (n == 1) field = DecimalDigits(st.day, 1);
            else if (n == 2) field = DecimalDigits(st.day, 2);
            else if (n == 3) field = L.daysAbbrev[st.dayOfWeek % 7];
            else field = L.days[st.dayOfWeek % 7];
            break;
        case u'M':
            // The month indexes the tables unchecked, so it must be 1 to 12 here; DevGetDateFormat
            // sees to that with ValidDate before it calls.
            if (n == 1) field = DecimalDigits(st.month, 1);
            else if (n == 2) field = DecimalDigits(st.month, 2);
            else if (n == 3) field = L.monthsAbbrev[st.month - 1];
            else field = genitive ? L.monthsGenitive[st.month - 1] : L.months[st.month - 1];
            break;
        case u'y':
            // For 2004, y gives "4", yy gives "04", and three or more letters give "2004".
            if (n == 1) field = DecimalDigits(st.year % 100, 1);
            else if (n == 2) field = DecimalDigits(st.year % 100, 2);
            else field = DecimalDigits(st.year, 4);
            break;
        // There is no era text in the tables, so the field goes out with its separator.
        case u'g': drop = true; break;
        case u'h':
        case u'H': {
            unsigned h = st.hour;
            // Bit 8 makes h count like H. Otherwise 15 becomes 3, and both 0 and 12 become 12.
            if (c == u'h' && !(timeFlags & 8)) {
                h %= 12;
                if (h == 0) h = 12;
            }
            field = DecimalDigits(h, n >= 2 ? 2 : 1);
            break;
        }
        case u'm':
            // Bit 1 leaves out minutes and seconds, bit 2 the seconds only; that is why the
            // seconds test both bits.
            if (timeFlags & 1) drop = true;
            else field = DecimalDigits(st.minute, n >= 2 ? 2 : 1);
            break;
        case u's':
            if (timeFlags & 3) drop = true;
            else field = DecimalDigits(st.second, n >= 2 ? 2 : 1);
            break;
        case u't': {
            const char16_t* marker = st.hour < 12 ? L.am : L.pm;
            field = n == 1 ? std::u16string(marker).substr(0, 1) : std::u16string(marker);
            // Bit 4 leaves out the marker, and so does bit 8, since a 24-hour time needs none.
            if ((timeFlags & 12) || field.empty()) drop = true;
            break;
        }
        default: break;
        }
        tokens.push_back({field, false, drop});
        i += n;
    }
    // A dropped field takes the separator before it along (or, at the start, the one after it).
    for (size_t k = 0; k < tokens.size(); ++k) {
        if (!tokens[k].dropped) continue;
        // With "H:mm:ss" and bit 2, the dropped ss takes the second ":" along and "15:04" remains;
        // with bit 1 both colons go and "15" remains. For "tt h:mm" there is nothing before the
        // marker, so the space after it goes.
        if (k > 0 && tokens[k - 1].literal) tokens[k - 1].dropped = true;
        else if (k + 1 < tokens.size() && tokens[k + 1].literal) tokens[k + 1].dropped = true;
    }
    std::u16string out;
    for (auto& t : tokens)
        if (!t.dropped) out += t.text;
    return out;
}

bool ValidDate(const DevSystemTime& st) {
    uint64_t ft = 0;
    DevSystemTime t = st;
    // The time of day is cleared in a copy, so that an hour out of range can't refuse a good date.
    t.hour = t.minute = t.second = t.milliseconds = 0;
    return FromSystemTime(&t, &ft);
}

} // namespace

uint32_t DevGetUserDefaultLCID() {
    std::lock_guard lock(Mutex());
    Ready();
    return Dev() ? Dev()->cfg.lcid : 0x0419;
}

// The device has one locale setting, which serves as both defaults. The lock is taken in the call.
uint32_t DevGetSystemDefaultLCID() { return DevGetUserDefaultLCID(); }

int DevGetLocaleInfo(uint32_t lcid, uint32_t lctype, char16_t* out, int cch) {
    std::lock_guard lock(Mutex());
    Ready();
    const LocaleData* L = Locale(lcid);
    if (!L) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    lctype &= 0x0FFFFFFF; // without LOCALE_NOUSEROVERRIDE and friends
    std::u16string v;
    // The types of a group are consecutive, so the distance from the first is the index: 0x3A
    // gives March. Weekdays start at Monday while the tables start at Sunday, hence the added 1:
    // 0x2A gives index 1, and 0x30 gives 7 % 7 = 0, Sunday.
    if (lctype >= 0x38 && lctype <= 0x43) v = L->months[lctype - 0x38];
    else if (lctype >= 0x44 && lctype <= 0x4F) v = L->monthsAbbrev[lctype - 0x44];
    else if (lctype >= 0x2A && lctype <= 0x30) v = L->days[(lctype - 0x2A + 1) % 7]; // Monday first
    else if (lctype >= 0x31 && lctype <= 0x37) v = L->daysAbbrev[(lctype - 0x31 + 1) % 7];
    else {
        switch (lctype) {
        case 0x1: v = DecimalDigits(L->lcid, 4); break; // ILANGUAGE, hexadecimal digits below 10 here
        case DEV_LOCALE_SLANGUAGE: v = L->language; break;
        case 0x3: v = L->abbrevLanguage; break;
        case 0x6: v = L->country; break;
        case 0xB: v = L->oemCodePage; break;
        case 0x1004: v = L->ansiCodePage; break;
        case 0x1D: v = L->dateSep; break;
        case 0x1E: v = u":"; break;
        case DEV_LOCALE_SSHORTDATE: v = L->shortDate; break;
        case DEV_LOCALE_SLONGDATE: v = L->longDate; break;
        case DEV_LOCALE_STIMEFORMAT: v = L->time; break;
        case 0x28: v = L->am; break;
        case 0x29: v = L->pm; break;
        case DEV_LOCALE_SENGLANGUAGE: v = L->engLanguage; break;
        case 0x1002: v = L->engCountry; break;
        default: Fail(DEV_ERROR_INVALID_PARAMETER); return 0;
        }
    }
    return Output(v, out, cch);
}

int DevGetDateFormat(uint32_t lcid, uint32_t flags, const DevSystemTime* st, const char16_t* format, char16_t* out,
                     int cch) {
    std::lock_guard lock(Mutex());
    Ready();
    const LocaleData* L = Locale(lcid);
    if (!L) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    DevSystemTime t{};
    // Without a time from the caller the device's own local time is formatted, which follows a
    // fixed or shifted clock.
    if (st) t = *st;
    else ToSystemTime(static_cast<uint64_t>(static_cast<int64_t>(DeviceNowUtc()) - BiasTicks()), &t);
    // Has to come before Picture, which uses the month as an index.
    if (!ValidDate(t)) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The day of the week follows from the date, whatever the caller put there.
    uint64_t ft = 0;
    DevSystemTime day = t;
    // Cleared for the same reason as in ValidDate, whose success also means that the conversion
    // below succeeds with these same fields.
    day.hour = day.minute = day.second = day.milliseconds = 0;
    FromSystemTime(&day, &ft);
    util::Civil c{};
    util::FileTimeToCivil(ft, &c);
    t.dayOfWeek = static_cast<uint16_t>(c.dayOfWeek);
    if (format && (flags & 3)) {
        Fail(DEV_ERROR_INVALID_PARAMETER); // a picture and a format flag together
        return 0;
    }
    // At most 1024 units of the caller's picture are used. Without a picture, bit 2 asks for the
    // long date and everything else gives the short one.
    std::u16string pic = format ? std::u16string(format, util::Length16(format, 1024))
                                : std::u16string((flags & 2) ? L->longDate : L->shortDate);
    return Output(Picture(*L, pic, t, true, 0), out, cch);
}

int DevGetTimeFormat(uint32_t lcid, uint32_t flags, const DevSystemTime* st, const char16_t* format, char16_t* out,
                     int cch) {
    std::lock_guard lock(Mutex());
    Ready();
    const LocaleData* L = Locale(lcid);
    if (!L) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    DevSystemTime t{};
    if (st) t = *st;
    else ToSystemTime(static_cast<uint64_t>(static_cast<int64_t>(DeviceNowUtc()) - BiasTicks()), &t);
    // Only the time fields are checked: a time picture uses no part of the date, so a caller may
    // leave the date empty.
    if (t.hour > 23 || t.minute > 59 || t.second > 59 || t.milliseconds > 999) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string pic = format ? std::u16string(format, util::Length16(format, 1024)) : std::u16string(L->time);
    // Only the four low bits mean something to Picture.
    return Output(Picture(*L, pic, t, false, flags & 0xF), out, cch);
}

bool DevIsValidLocale(uint32_t lcid) {
    std::lock_guard lock(Mutex());
    Ready();
    // The number is looked up as given, without turning 0 or the default identifiers into the
    // device's locale as Locale does.
    return Installed(lcid & 0xFFFF);
}

bool DevIsValidCodePage(uint32_t codePage) {
    std::lock_guard lock(Mutex());
    Ready();
    // Without a device, the ANSI code pages of the two built-in locales.
    if (!Dev()) return codePage == 1251 || codePage == 1252;
    for (auto cp : Dev()->cfg.codePages)
        if (cp == codePage) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Administration.

bool DevAdminSetPower(uint8_t acLineStatus, uint8_t batteryPercent, uint8_t batteryFlag) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    // A percentage of 255 is let through beside 0 to 100. All checks come before the first change,
    // so a refused call leaves the configuration as it was.
    if ((batteryPercent > 100 && batteryPercent != 255) ||
        (acLineStatus != DEV_AC_ONLINE && acLineStatus != DEV_AC_OFFLINE && acLineStatus != DEV_AC_UNKNOWN))
        return Fail(DEV_ERROR_INVALID_PARAMETER);
    auto& c = Dev()->cfg;
    // Kept so that the events below are raised on a change of state only. Going from unknown to
    // online raises the event for mains power; going from unknown to offline raises nothing.
    uint8_t before = c.acLine;
    c.acLine = acLineStatus;
    c.batteryPercent = batteryPercent;
    c.batteryFlag = batteryFlag;
    if (!SaveConfig()) return false;
    if (before == DEV_AC_ONLINE && acLineStatus == DEV_AC_OFFLINE) RaiseEventLocked(DEV_NOTIFICATION_EVENT_OFF_AC_POWER);
    if (before != DEV_AC_ONLINE && acLineStatus == DEV_AC_ONLINE) RaiseEventLocked(DEV_NOTIFICATION_EVENT_ON_AC_POWER);
    return true;
}

bool DevAdminSetCardInserted(const std::string& cardName, bool inserted) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    for (auto& card : Dev()->cfg.cards) {
        // Only cards already in the configuration can be inserted or removed, found by name
        // without regard to case; the first match ends the search.
        if (!util::EqualNoCase(Utf8ToUtf16(card.name), Utf8ToUtf16(cardName))) continue;
        bool changed = card.inserted != inserted;
        // InsertedCard reads this flag on each lookup, so it takes effect at once: after a
        // removal, a path beginning with the card's name resolves into the object store.
        card.inserted = inserted;
        if (!SaveConfig()) return false;
        // Setting the state a card already has is a success, but tells nobody.
        if (changed) {
            Trace(std::string("card ") + (inserted ? "inserted " : "removed ") + card.name);
            RaiseEventLocked(DEV_NOTIFICATION_EVENT_DEVICE_CHANGE);
        }
        return true;
    }
    return Fail(DEV_ERROR_FILE_NOT_FOUND);
}

bool DevAdminSetMemory(uint32_t availPhys, uint32_t storeFree) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    Dev()->cfg.availPhys = availPhys;
    // While this figure isn't negative, StoreFree reports it as it is and HasRoom no longer limits
    // the object store, whatever the files there take up.
    Dev()->cfg.storeFree = storeFree;
    return SaveConfig();
}

bool DevAdminSetStoreSize(uint32_t bytes) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    // A size below what is already in use is accepted; StoreFree, when it works the figure out,
    // then gives 0.
    Dev()->cfg.storeSize = bytes;
    return SaveConfig();
}

bool DevAdminSetDisplay(uint32_t width, uint32_t height) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    // Both sides are checked before either is stored, so a refused call can't leave a new width
    // with an old height.
    for (uint32_t side : {width, height})
        if (side < DEV_DISPLAY_MIN || side > DEV_DISPLAY_MAX) return Fail(DEV_ERROR_INVALID_PARAMETER);
    Dev()->cfg.displayWidth = width;
    Dev()->cfg.displayHeight = height;
    return SaveConfig();
}

bool DevAdminSetClock(DevClockMode mode, int64_t offsetSeconds, const DevSystemTime* fixedLocal) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    auto& c = Dev()->cfg;
    if (mode == DevClockMode::Fixed) {
        uint64_t ft = 0;
        if (!fixedLocal || !FromSystemTime(fixedLocal, &ft)) return Fail(DEV_ERROR_INVALID_PARAMETER);
        // Stored as the local time it was given in; DeviceNowUtc adds the bias. The fixed time is
        // read and required in this mode only.
        c.clockFixedLocal = ft;
    }
    c.clockMode = mode;
    // An offset is kept only in its own mode, so an old one can't linger in the configuration.
    c.clockOffsetSeconds = mode == DevClockMode::Offset ? offsetSeconds : 0;
    if (!SaveConfig()) return false;
    RaiseEventLocked(DEV_NOTIFICATION_EVENT_TIME_CHANGE);
    return true;
}

bool DevAdminSetTimeZoneBias(int32_t biasMinutes) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    // One day either way, both ends included: 1440 passes and 1441 is refused.
    if (biasMinutes < -24 * 60 || biasMinutes > 24 * 60) return Fail(DEV_ERROR_INVALID_PARAMETER);
    Dev()->cfg.timeZoneBias = biasMinutes;
    if (!SaveConfig()) return false;
    RaiseEventLocked(DEV_NOTIFICATION_EVENT_TZ_CHANGE);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Power manager.

namespace {
// The object behind a power requirement's handle. It holds no power state, just the device's name,
// so that the release can be traced with it.
struct PowerRequirement : Object {
    std::string device;
    ~PowerRequirement() override = default;
};
// Text for the trace: null becomes an empty string, and at most 1024 units are taken.
std::string Text(const char16_t* s) { return s ? Utf16ToUtf8(std::u16string(s, util::Length16(s, 1024))) : ""; }
// Returns the caller's buffer so that it can be used inside an expression. The text takes 11 bytes
// with its closing zero.
char* Hex32(char* buf, size_t n, uint32_t v) {
    std::snprintf(buf, n, "0x%08X", v);
    return buf;
}
} // namespace

uint32_t DevSetSystemPowerState(const char16_t* stateName, uint32_t stateFlags, uint32_t options) {
    std::lock_guard lock(Mutex());
    // This call returns an error number with 0 for success, so the failure left by Ready is passed
    // on and not a plain false.
    if (!Ready()) return DevGetLastError();
    // Two buffers, because both texts are needed in one expression; with a shared one, both
    // numbers could show the same value.
    char a[16], b[16];
    Trace("power SetSystemPowerState name=\"" + Text(stateName) + "\" flags=" + Hex32(a, sizeof a, stateFlags) +
          " options=" + Hex32(b, sizeof b, options));
    return 0;
}

DevHandle DevSetPowerRequirement(const char16_t* device, int32_t deviceState, uint32_t deviceFlags,
                                 const char16_t* system, uint32_t stateFlags) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return 0;
    if (!device || !*device || deviceState < 0 || deviceState > 4) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto req = std::make_unique<PowerRequirement>();
    req->device = Text(device);
    char a[16], b[16];
    // Built before AddHandle, as `req` is moved away there and can't be read afterwards; the
    // handle's number is added when it is known.
    std::string line = "power SetPowerRequirement device=\"" + req->device + "\" state=D" + std::to_string(deviceState) +
                       " deviceFlags=" + Hex32(a, sizeof a, deviceFlags) + " system=\"" + Text(system) +
                       "\" stateFlags=" + Hex32(b, sizeof b, stateFlags);
    DevHandle h = AddHandle(std::move(req));
    Trace(line + " handle=" + std::to_string(h));
    return h;
}

uint32_t DevReleasePowerRequirement(DevHandle requirement) {
    std::lock_guard lock(Mutex());
    auto* req = GetHandle<PowerRequirement>(requirement);
    if (!req) return DEV_ERROR_INVALID_PARAMETER;
    // Traced before the handle is removed, since the object belongs to the handle and `req` must
    // not be used after that.
    Trace("power ReleasePowerRequirement device=\"" + req->device + "\" handle=" + std::to_string(requirement));
    RemoveHandle(requirement);
    return 0;
}

void DevSleep(uint32_t milliseconds) {
    // The inner block gives the lock back before the sleep, so other threads can go on working
    // meanwhile. A sleep of 0 skips the pause of the store and goes straight to the host.
    if (milliseconds > 0) {
        std::lock_guard lock(Mutex());
        if (Dev()) Dev()->store.Pause(); // nobody waits on this process's batch meanwhile
    }
    host::SleepMs(milliseconds);
}

} // namespace kv
