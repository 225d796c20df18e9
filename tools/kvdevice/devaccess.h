// Reading and writing the attached device through the platform, in the shapes the commands need.
#pragma once

#include <kv/platform.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/regfile.h"

namespace kvtool {

// "error 2 (file not found)"
std::string ErrorText(uint32_t code);

// A device path from the command line: '/' is taken as '\', a missing leading '\' is added.
std::u16string DevicePathArg(const std::string& utf8);

// Folder entries ("." and ".." never appear), sorted by name without regard to case.
bool ListFolder(const std::u16string& folder, std::vector<kv::DevFindData>* entries, uint32_t* error);
// Find data of one path (not the root).
bool StatPath(const std::u16string& path, kv::DevFindData* data, uint32_t* error);
bool ReadDeviceFile(const std::u16string& path, std::string* bytes, uint32_t* error);
bool HashDeviceFile(const std::u16string& path, uint64_t* hash, uint32_t* error);
// Creates or replaces a file with `bytes`; `lastWrite` non-zero also sets its time.
bool WriteDeviceFile(const std::u16string& path, const void* bytes, size_t size, uint64_t lastWrite,
                     uint32_t* error);
// Deletes a file, or a folder with everything in it.
bool RemoveTree(const std::u16string& path, uint32_t* error);
uint64_t EntrySize(const kv::DevFindData& data);

// Registry.
struct RegValueItem {
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
};
// Subkey names and values of an open key, each sorted by name without regard to case.
int32_t ReadKey(kv::DevHKey key, std::vector<std::u16string>* subkeys, std::vector<RegValueItem>* values);
struct RegKeyItem {
    uint32_t root;
    std::u16string path; // empty for the root
    std::vector<RegValueItem> values;
};
// Every key at and under root\path, depth first in name order. A missing key gives false.
bool WalkRegistry(uint32_t root, const std::u16string& path, std::vector<RegKeyItem>* keys, int32_t* error);

// Databases.
struct PropItem {
    uint32_t propid;
    std::string text; // canonical value text
};
struct RecordItem {
    uint32_t oid;
    std::vector<PropItem> props; // in stored order
};
struct DatabaseItem {
    uint32_t oid;
    std::u16string name;
    uint32_t type;
    uint16_t numRecords;
    std::vector<kv::DevSortOrderSpec> sortOrders;
};
bool ListDatabases(std::vector<DatabaseItem>* databases, uint32_t* error);
bool FindDatabase(const std::u16string& name, DatabaseItem* database, uint32_t* error);
// Records in the database's read order.
bool ReadRecords(uint32_t databaseOid, std::vector<RecordItem>* records, uint32_t* error);
std::string FormatPropValue(const kv::DevPropVal& prop);
const char* PropTypeName(uint16_t type);
bool ParsePropType(const std::string& text, uint16_t* type);

// Notifications.
struct NotificationItem {
    uint32_t handle;
    uint32_t type, event;
    std::u16string application, arguments;
    kv::DevSystemTime start, end;
};
bool ListNotifications(std::vector<NotificationItem>* items, uint32_t* error);
std::string FormatSystemTime(const kv::DevSystemTime& st);

} // namespace kvtool
