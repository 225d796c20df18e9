// The operation log ("kestovar_log.txt" in the storage folder, UTF-16LE, no byte-order mark) and the
// locale date-and-time texts shared by the log, the storage description and the session details.
#pragma once
#include <cstdint>
#include <string>

#include <kv/platform.h>

namespace kv {

inline constexpr size_t kLogLineUnits = 260; // terminator included

enum DateKind { DATE_SHORT, DATE_LONG };

// Appends "E - " / "I - ", the UTC time, " GMT - Module: <module>; Message: <message>\r\n". A line that
// doesn't fit in 259 characters is cut and still ends with "\r\n". Never fails towards the caller.
int WriteLog(const char16_t* message, const char16_t* module, bool error);

// The log line WriteLog would write for `utc` (exposed for the tests and tools).
std::u16string FormatLogLine(const char16_t* message, const char16_t* module, bool error, const DevSystemTime& utc);

// "<date>, <time>" in the user locale's short or long date format and its time format (falling back
// to "d MMMM yyyy" and "H:mm:ss"). True only when both parts were formatted.
bool FormatSystemTime(const DevSystemTime& time, std::u16string* out, DateKind kind);
// The same for a FILETIME, without any time-zone change.
bool FormatFileTime(uint64_t fileTime, std::u16string* out, DateKind kind);

} // namespace kv
