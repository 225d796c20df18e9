// The handheld's contacts, appointments and tasks in the formats desktop programs read: vCard 3.0
// and iCalendar (RFC 2445 events and to-dos), from the stored records of its three databases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/object_info.h"

namespace kvtool {

// One property of a stored record, by its type.
struct RecordProperty {
    uint32_t propid = 0;   // number in the high 16 bits, type in the low 16
    std::u16string text16; // strings
    int64_t integer = 0;   // 16- and 32-bit integers, booleans
    uint64_t filetime = 0;
    double real = 0;
    std::vector<uint8_t> blob;
    std::string text; // the value as a person reads it
};

// The properties of a record whose checked stored buffer is `data`; false with why when the buffer
// doesn't hold what its record says.
bool DecodeRecord(const kv::ObjectInfo& info, const uint8_t* data, std::vector<RecordProperty>* props,
                  std::string* why);
// "0x3a06 (first name)" for the properties the exports know, else "0x4001".
std::string PropertyLabel(uint32_t propid);

enum class PimKind { Contacts, Calendar, Tasks };
const char16_t* PimDatabaseName(PimKind kind); // "Contacts Database", ...
// The whole file: a vCard per contact, or one calendar with an event per appointment or a to-do per
// task. Times are UTC, but a recurring event's are the device's local times, as its rule repeats on
// local days; dates (birthdays, due dates) are the device's local dates. `notes` hears each item, or
// part of one, that had to be left out, and why; `exported` (when given) the number of items written.
std::string ExportPim(PimKind kind, const std::vector<std::vector<RecordProperty>>& records,
                      std::vector<std::string>* notes, size_t* exported = nullptr);

} // namespace kvtool
