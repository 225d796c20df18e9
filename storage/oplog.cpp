// The operation log's lines, and the date-and-time texts the log and the session details share.
#include "storage/oplog.h"

#include "storage/storage_location.h"

namespace kv {

namespace {

// Turns a message and a time into one log line and appends it to a text file beside the storage.
// WriteLog finds the path, opens the file, has FormatLogLine build the line and closes the file
// again, so no handle is kept between calls. Times go through FormatSystemTime, which gets the
// user's date and time patterns from QueryLocale.
constexpr int kFormatQueryUnits = 64;
constexpr int kPartUnits = 100;

std::u16string QueryLocale(uint32_t lcid, uint32_t type, const char16_t* fallback) {
    char16_t buffer[kFormatQueryUnits] = {};
    if (DevGetLocaleInfo(lcid, type, buffer, kFormatQueryUnits) > 0) return buffer;
    return fallback;
}

} // namespace

// `out` is filled even when the result is false: a part that failed is left empty, so without a
// date the text reads ", 14:05:09".
bool FormatSystemTime(const DevSystemTime& time, std::u16string* out, DateKind kind) {
    const uint32_t lcid = DevGetUserDefaultLCID();
    const std::u16string dateFormat =
        QueryLocale(lcid, kind == DATE_LONG ? DEV_LOCALE_SLONGDATE : DEV_LOCALE_SSHORTDATE, u"d MMMM yyyy");
    const std::u16string timeFormat = QueryLocale(lcid, DEV_LOCALE_STIMEFORMAT, u"H:mm:ss");

    char16_t date[kPartUnits] = {};
    char16_t clock[kPartUnits] = {};
    const bool dateOk = DevGetDateFormat(lcid, 0, &time, dateFormat.c_str(), date, kPartUnits) > 0;
    const bool timeOk = DevGetTimeFormat(lcid, 0, &time, timeFormat.c_str(), clock, kPartUnits) > 0;
    if (!dateOk) date[0] = 0;
    if (!timeOk) clock[0] = 0;
    *out = date;
    *out += u", ";
    *out += clock;
    return dateOk && timeOk;
}

// A time that can't be converted gives an empty text, without even the comma.
bool FormatFileTime(uint64_t fileTime, std::u16string* out, DateKind kind) {
    DevSystemTime time{};
    if (!DevFileTimeToSystemTime(fileTime, &time)) {
        out->clear();
        return false;
    }
    return FormatSystemTime(time, out, kind);
}

// The cut leaves room for the line end: 258 characters become 257, and "\r\n" makes 259, while a
// line of 257 is kept whole.
std::u16string FormatLogLine(const char16_t* message, const char16_t* module, bool error, const DevSystemTime& utc) {
    std::u16string line = error ? u"E - " : u"I - ";
    std::u16string when;
    FormatSystemTime(utc, &when, DATE_SHORT);
    line += when;
    line += u" GMT - Module: ";
    line += module ? module : u"";
    line += u"; Message: ";
    line += message ? message : u"";
    // The line buffer holds 259 characters; a longer line is cut but keeps its line end.
    if (line.size() + 2 > kLogLineUnits - 1) line.resize(kLogLineUnits - 1 - 2);
    line += u"\r\n";
    return line;
}

int WriteLog(const char16_t* message, const char16_t* module, bool error) {
    std::u16string path;
    if (!GetStoragePath(&path)) return 1;
    const size_t slash = path.rfind(u'\\');
    path.resize(slash == std::u16string::npos ? 0 : slash);
    path += u"\\kestovar_log.txt";

    const DevHandle file = DevCreateFile(path.c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ,
                                         DEV_OPEN_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL);
    if (file == DEV_INVALID_HANDLE) return 1;
    // An existing file opens at its start, so without this step the new line would overwrite the
    // oldest ones.
    DevSetFilePointer(file, 0, nullptr, DEV_FILE_END);
    DevSystemTime now{};
    DevGetSystemTime(&now);
    const std::u16string line = FormatLogLine(message, module, error, now);
    uint8_t buffer[2 * kLogLineUnits];
    // The low byte goes first: U+041F is stored as 1F 04. A line has at most 259 units, so 518 of
    // the 520 bytes are used.
    for (size_t i = 0; i < line.size(); ++i) {
        buffer[2 * i] = static_cast<uint8_t>(line[i]);
        buffer[2 * i + 1] = static_cast<uint8_t>(line[i] >> 8);
    }
    uint32_t written = 0;
    DevWriteFile(file, buffer, static_cast<uint32_t>(2 * line.size()), &written);
    DevCloseHandle(file);
    return 1;
}

} // namespace kv
