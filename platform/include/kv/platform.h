// The device platform: the Windows CE services that Kestovar and its tools call, served over a
// device image (a folder on the host). Portable: never includes <windows.h>. Every function works on
// the device attached to this process (DevAttach); device text is UTF-16 (char16_t), paths are device
// paths ("\My Documents\a.txt"), at most DEV_MAX_PATH units with the terminator.
//
// Conventions follow CE: BOOL-like functions return true on success and set the thread's last error
// (DevGetLastError) on failure; registry functions return the error code itself (0 = success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Names compare without regard to case by the device's own rule: EqualNoCase, FoldCase.
#include <kv/text.h>

namespace kv {

using DevHandle = uintptr_t;
inline constexpr DevHandle DEV_INVALID_HANDLE = ~static_cast<DevHandle>(0);
inline constexpr size_t DEV_MAX_PATH = 260;

// Error codes, CE's own values.
enum : uint32_t {
    DEV_ERROR_SUCCESS = 0,
    DEV_ERROR_FILE_NOT_FOUND = 2,
    DEV_ERROR_PATH_NOT_FOUND = 3,
    DEV_ERROR_ACCESS_DENIED = 5,
    DEV_ERROR_INVALID_HANDLE = 6,
    DEV_ERROR_NOT_ENOUGH_MEMORY = 8,
    DEV_ERROR_BAD_FORMAT = 11,
    DEV_ERROR_WRITE_FAULT = 29,
    DEV_ERROR_READ_FAULT = 30,
    DEV_ERROR_SHARING_VIOLATION = 32,
    DEV_ERROR_HANDLE_EOF = 38,
    DEV_ERROR_FILE_EXISTS = 80,
    DEV_ERROR_INVALID_PARAMETER = 87,
    DEV_ERROR_DISK_FULL = 112,
    DEV_ERROR_INSUFFICIENT_BUFFER = 122,
    DEV_ERROR_DIR_NOT_EMPTY = 145,
    DEV_ERROR_ALREADY_EXISTS = 183,
    DEV_ERROR_MORE_DATA = 234,
    DEV_ERROR_NO_MORE_ITEMS = 259,
    DEV_ERROR_NOT_SUPPORTED = 50,
};

uint32_t DevGetLastError();
void DevSetLastError(uint32_t code);

// ---------------------------------------------------------------------------------------------
// Attaching to a device image.

// Attaches this process to the device image in `hostDir` (a host path; under Wine it may be a Linux
// path). Fails with a readable message in `error` (a malformed device.ini names its line; a damaged
// store file names the file).
bool DevAttach(const std::string& hostDir, std::string* error);
// KESTOVAR_DEVICE, else the nearest folder holding device.ini above `exeHostPath`'s folder.
bool DevAttachFromEnvironment(const std::string& exeHostPath, std::string* error);
void DevDetach();
bool DevIsAttached();
const std::string& DevHostRoot(); // the image folder (host path) of the attached device
// How this program reaches the host's files: "posix" (the native build), "win32" (Win32 calls),
// "direct" (the Win32 build under Wine on Linux, through the kernel's calls itself).
const char* DevHostCalls();

// A batch of related writes to the object store (a restore's objects, a device's creation): until
// the matching DevEndBatch, this process keeps the store's lock from one write to the next (under
// Wine every lock and unlock is a round trip to the Wine server), and other processes see the writes
// together, at its end. A process killed during a batch leaves the store as it was before it. When
// this process sleeps or waits for a program, the batch publishes what it wrote so far and lets go
// of the lock, so nobody waits on it meanwhile; so does a batch too long for one log file (32 MiB
// of writes). Batches nest; detaching ends them, keeping their writes. Where the host can sync a
// volume at once, a file flushed in a batch is on disk by the time the batch publishes or ends.
void DevBeginBatch();
void DevEndBatch();
// Within a batch: the files flushed in it so far are on disk when this returns true (a copy may then
// take its target's name). False when the host's sync failed.
bool DevSyncBatch();
// Reads the whole of the device's own store and checks it. False with a message that names the
// damaged file, also for damage an earlier call came upon.
bool DevCheckStore(std::string* error);

// A name for process-wide named objects (mutexes, Wine desktops) that is unique to this device, so
// two devices on one host never see each other's: `name` plus a short tag of the image.
std::u16string DevQualifiedName(const char16_t* name);

// The device path of the running program's file ("\\Storage Card\\Kestovar\\Kestovar.exe"), as CE's
// GetModuleFileName gives it. False when the program file doesn't lie inside the attached image (in
// its fs\ or an inserted card's folder).
bool DevGetModuleFileName(std::u16string* devicePath);
// Appends one line to the device's trace.log ("<time> <what>").
void DevTrace(const std::string& line);

// ---------------------------------------------------------------------------------------------
// Time. FILETIME is a 64-bit count of 100 ns units since 1601-01-01.

struct DevSystemTime {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

void DevGetSystemTime(DevSystemTime* utc);
void DevGetLocalTime(DevSystemTime* local);
bool DevSetSystemTime(const DevSystemTime* utc); // moves the device clock; raises the time event
bool DevSystemTimeToFileTime(const DevSystemTime* st, uint64_t* ft);
bool DevFileTimeToSystemTime(uint64_t ft, DevSystemTime* st);
bool DevFileTimeToLocalFileTime(uint64_t utc, uint64_t* local);
bool DevLocalFileTimeToFileTime(uint64_t local, uint64_t* utc);
int32_t DevTimeZoneBiasMinutes(); // UTC = local + bias, as in TIME_ZONE_INFORMATION

// ---------------------------------------------------------------------------------------------
// Device state.

enum : uint32_t {
    DEV_PROCESSOR_STRONGARM = 2577,
    DEV_PROCESSOR_MIPS = 4000,
    DEV_PROCESSOR_SH3 = 10003,
    DEV_PROCESSOR_SH4 = 10005,
};

struct DevSystemInfo {
    uint32_t processorType;
    uint32_t pageSize;
    uint32_t allocationGranularity; // 65536
};
void DevGetSystemInfo(DevSystemInfo* info);

struct DevOsVersion {
    uint32_t major, minor, build, platformId;
};
bool DevGetVersionEx(DevOsVersion* version);

enum : uint8_t { DEV_AC_OFFLINE = 0, DEV_AC_ONLINE = 1, DEV_AC_UNKNOWN = 255 };
enum : uint8_t { DEV_BATTERY_HIGH = 1, DEV_BATTERY_LOW = 2, DEV_BATTERY_CRITICAL = 4, DEV_BATTERY_CHARGING = 8,
                 DEV_BATTERY_NONE = 128, DEV_BATTERY_UNKNOWN = 255 };
struct DevPowerStatus {
    uint8_t acLineStatus;
    uint8_t batteryFlag;
    uint8_t batteryLifePercent; // 0..100, 255 unknown
};
bool DevGetSystemPowerStatusEx(DevPowerStatus* status, bool update);

struct DevMemoryStatus {
    uint32_t memoryLoad;
    uint32_t totalPhys, availPhys;
    uint32_t totalVirtual, availVirtual;
};
void DevGlobalMemoryStatus(DevMemoryStatus* status);

struct DevStoreInformation {
    uint32_t storeSize, freeSize;
};
bool DevGetStoreInformation(DevStoreInformation* info);

// The device's screen ([display] in device.ini), 240 by 320 pixels unless set. Device programs see
// it as the size of their desktop; this is for the tools that set that desktop up.
inline constexpr uint32_t DEV_DISPLAY_MIN = 120;
inline constexpr uint32_t DEV_DISPLAY_MAX = 2048;
struct DevDisplayInfo {
    uint32_t width, height;
};
bool DevGetDisplayInfo(DevDisplayInfo* info);

// Free space of the volume that holds `path` (the object store, or a memory card's folder).
bool DevGetDiskFreeSpaceEx(const char16_t* path, uint64_t* freeToCaller, uint64_t* totalBytes,
                           uint64_t* totalFree);

// Locale. LCTYPE values as CE: short date 0x1F, long date 0x20, time format 0x1003.
enum : uint32_t {
    DEV_LOCALE_SSHORTDATE = 0x1F,
    DEV_LOCALE_SLONGDATE = 0x20,
    DEV_LOCALE_STIMEFORMAT = 0x1003,
    DEV_LOCALE_SENGLANGUAGE = 0x1001,
    DEV_LOCALE_SLANGUAGE = 0x2,
};
uint32_t DevGetUserDefaultLCID();
uint32_t DevGetSystemDefaultLCID();
// Characters written including the terminator; 0 on failure. cch 0 asks for the size.
int DevGetLocaleInfo(uint32_t lcid, uint32_t lctype, char16_t* out, int cch);
// Format a date or a time with a picture ("dd.MM.yyyy", "H:mm:ss"); `format` null takes the locale's
// short date / time format. Characters written including the terminator; 0 on failure.
int DevGetDateFormat(uint32_t lcid, uint32_t flags, const DevSystemTime* st, const char16_t* format,
                     char16_t* out, int cch);
int DevGetTimeFormat(uint32_t lcid, uint32_t flags, const DevSystemTime* st, const char16_t* format,
                     char16_t* out, int cch);
bool DevIsValidLocale(uint32_t lcid);
bool DevIsValidCodePage(uint32_t codePage);

// ---------------------------------------------------------------------------------------------
// Private heap. Flag 0x40 zero-fills.

inline constexpr uint32_t DEV_HEAP_ZERO_MEMORY = 0x40;
DevHandle DevHeapCreate(uint32_t options, size_t initialSize, size_t maximumSize);
bool DevHeapDestroy(DevHandle heap); // frees every block still allocated from it
void* DevHeapAlloc(DevHandle heap, uint32_t flags, size_t bytes);
void* DevHeapReAlloc(DevHandle heap, uint32_t flags, void* block, size_t bytes);
bool DevHeapFree(DevHandle heap, uint32_t flags, void* block);
size_t DevHeapSize(DevHandle heap, uint32_t flags, const void* block); // (size_t)-1 on failure
// A process-wide default heap, for callers that have none of their own.
DevHandle DevGetProcessHeap();

// ---------------------------------------------------------------------------------------------
// Files.

enum : uint32_t {
    DEV_FILE_ATTRIBUTE_READONLY = 0x1,
    DEV_FILE_ATTRIBUTE_HIDDEN = 0x2,
    DEV_FILE_ATTRIBUTE_SYSTEM = 0x4,
    DEV_FILE_ATTRIBUTE_DIRECTORY = 0x10,
    DEV_FILE_ATTRIBUTE_ARCHIVE = 0x20,
    DEV_FILE_ATTRIBUTE_INROM = 0x40,
    DEV_FILE_ATTRIBUTE_NORMAL = 0x80,
    DEV_FILE_ATTRIBUTE_TEMPORARY = 0x100, // on a memory card's folder in "\": a mounted volume
    DEV_FILE_ATTRIBUTE_ROMMODULE = 0x2000,
    DEV_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF,
    DEV_FILE_FLAG_RANDOM_ACCESS = 0x10000000,
    DEV_FILE_FLAG_WRITE_THROUGH = 0x80000000,
};
enum : uint32_t { DEV_GENERIC_READ = 0x80000000, DEV_GENERIC_WRITE = 0x40000000 };
enum : uint32_t { DEV_FILE_SHARE_READ = 1, DEV_FILE_SHARE_WRITE = 2 };
enum : uint32_t { DEV_CREATE_NEW = 1, DEV_CREATE_ALWAYS = 2, DEV_OPEN_EXISTING = 3, DEV_OPEN_ALWAYS = 4,
                  DEV_TRUNCATE_EXISTING = 5 };
enum : uint32_t { DEV_FILE_BEGIN = 0, DEV_FILE_CURRENT = 1, DEV_FILE_END = 2 };
inline constexpr uint32_t DEV_INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

struct DevFindData {
    uint32_t attributes;
    uint64_t creationTime, lastAccessTime, lastWriteTime;
    uint32_t sizeHigh, sizeLow;
    uint32_t oid; // the object identifier; stays while the object exists
    char16_t name[DEV_MAX_PATH];
};

// `pattern` is a folder path followed by "\*.*" or "\*" (other wildcards match as CE does).
// Card folders in "\" appear with DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_TEMPORARY while
// inserted. Names beginning with "." are listed like any other.
DevHandle DevFindFirstFile(const char16_t* pattern, DevFindData* data);
bool DevFindNextFile(DevHandle find, DevFindData* data);
bool DevFindClose(DevHandle find);

DevHandle DevCreateFile(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                        uint32_t flagsAndAttributes);
// CE's CreateFileForMapping: the same, for a file that will be mapped.
DevHandle DevCreateFileForMapping(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                                  uint32_t flagsAndAttributes);
bool DevReadFile(DevHandle file, void* buffer, uint32_t toRead, uint32_t* read);
bool DevWriteFile(DevHandle file, const void* buffer, uint32_t toWrite, uint32_t* written);
uint32_t DevSetFilePointer(DevHandle file, int32_t distance, int32_t* distanceHigh, uint32_t method);
uint32_t DevGetFileSize(DevHandle file, uint32_t* sizeHigh); // 0xFFFFFFFF with last error on failure
bool DevSetEndOfFile(DevHandle file);
bool DevFlushFileBuffers(DevHandle file);
bool DevGetFileTime(DevHandle file, uint64_t* creation, uint64_t* lastAccess, uint64_t* lastWrite);
// CE's GetFileInformationByHandle: what a find of the file's path gives, without looking the path up.
struct DevFileInformation {
    uint32_t attributes;
    uint64_t creationTime, lastAccessTime, lastWriteTime;
    uint32_t sizeHigh, sizeLow;
    uint32_t oid;
};
bool DevGetFileInformationByHandle(DevHandle file, DevFileInformation* info);
bool DevSetFileTime(DevHandle file, const uint64_t* creation, const uint64_t* lastAccess,
                    const uint64_t* lastWrite);
bool DevCloseHandle(DevHandle handle); // files, mappings, finds, processes, databases

bool DevDeleteFile(const char16_t* path);
bool DevMoveFile(const char16_t* from, const char16_t* to); // fails with 183 when `to` exists
// Puts `from` in place of `to` in one atomic step (the old `to`, if any, is gone at the same instant).
bool DevReplaceFile(const char16_t* from, const char16_t* to);
bool DevCopyFile(const char16_t* from, const char16_t* to, bool failIfExists);
bool DevCreateDirectory(const char16_t* path);
bool DevRemoveDirectory(const char16_t* path);
uint32_t DevGetFileAttributes(const char16_t* path);
bool DevSetFileAttributes(const char16_t* path, uint32_t attributes);

// Memory mapping for reading.
enum : uint32_t { DEV_PAGE_READONLY = 2, DEV_FILE_MAP_READ = 4 };
DevHandle DevCreateFileMapping(DevHandle file, uint32_t protect, uint32_t maxSizeHigh, uint32_t maxSizeLow);
// The offset must be a multiple of the allocation granularity; bytes 0 maps to the end of the file.
const void* DevMapViewOfFile(DevHandle mapping, uint32_t access, uint32_t offsetHigh, uint32_t offsetLow,
                             size_t bytes);
bool DevUnmapViewOfFile(const void* view);

// ---------------------------------------------------------------------------------------------
// Object information by identifier (CeOidGetInfo).

enum : uint16_t { DEV_OBJTYPE_INVALID = 0, DEV_OBJTYPE_FILE = 1, DEV_OBJTYPE_DIRECTORY = 2,
                  DEV_OBJTYPE_DATABASE = 3, DEV_OBJTYPE_RECORD = 4 };
inline constexpr size_t DEV_DB_MAXNAMELEN = 32;
inline constexpr size_t DEV_DB_MAXSORTORDER = 4;

struct DevSortOrderSpec {
    uint32_t propid;
    uint32_t flags;
};

struct DevDatabaseInfo {
    uint32_t flags; // DEV_DB_VALID* bits when setting
    char16_t name[DEV_DB_MAXNAMELEN + 1]; // up to 32 characters and the terminator
    uint32_t type;
    uint16_t numRecords;
    uint16_t numSortOrder;
    uint32_t size;
    uint64_t lastModified;
    DevSortOrderSpec sortOrders[DEV_DB_MAXSORTORDER];
};
enum : uint32_t { DEV_DB_VALIDNAME = 1, DEV_DB_VALIDTYPE = 2, DEV_DB_VALIDSORTSPEC = 4 };

struct DevOidInfo {
    uint16_t objType;
    // file and directory
    uint32_t attributes;
    uint64_t lastChangeTime;
    uint32_t size;
    uint32_t parentOid;
    char16_t fileName[DEV_MAX_PATH]; // the full device path
    // database
    DevDatabaseInfo database;
    // record: parentOid is its database
};
bool DevOidGetInfo(uint32_t oid, DevOidInfo* info);

// ---------------------------------------------------------------------------------------------
// Registry. Roots as CE's handle values; opened keys get other values. Names compare without regard
// to case and keep their case; deleting a key deletes its subkeys.

using DevHKey = uint32_t;
inline constexpr DevHKey DEV_HKEY_CLASSES_ROOT = 0x80000000;
inline constexpr DevHKey DEV_HKEY_CURRENT_USER = 0x80000001;
inline constexpr DevHKey DEV_HKEY_LOCAL_MACHINE = 0x80000002;
inline constexpr DevHKey DEV_HKEY_USERS = 0x80000003;
enum : uint32_t { DEV_REG_NONE = 0, DEV_REG_SZ = 1, DEV_REG_EXPAND_SZ = 2, DEV_REG_BINARY = 3, DEV_REG_DWORD = 4,
                  DEV_REG_MULTI_SZ = 7 };
enum : uint32_t { DEV_REG_CREATED_NEW_KEY = 1, DEV_REG_OPENED_EXISTING_KEY = 2 };
inline constexpr uint32_t DEV_KEY_ALL_ACCESS = 0xF003F;

int32_t DevRegOpenKeyEx(DevHKey key, const char16_t* subKey, uint32_t options, uint32_t sam, DevHKey* result);
int32_t DevRegCreateKeyEx(DevHKey key, const char16_t* subKey, DevHKey* result, uint32_t* disposition);
int32_t DevRegCloseKey(DevHKey key);
// Counts and longest lengths in characters (names) and bytes (data); any pointer may be null.
int32_t DevRegQueryInfoKey(DevHKey key, uint32_t* subKeys, uint32_t* maxSubKeyLen, uint32_t* values,
                           uint32_t* maxValueNameLen, uint32_t* maxValueLen, uint64_t* lastWriteTime);
// `nameLen` in: buffer size in characters; out: characters without the terminator. 234 when too small.
int32_t DevRegEnumKeyEx(DevHKey key, uint32_t index, char16_t* name, uint32_t* nameLen);
int32_t DevRegEnumValue(DevHKey key, uint32_t index, char16_t* name, uint32_t* nameLen, uint32_t* type,
                        uint8_t* data, uint32_t* dataLen);
// `name` null or empty is the default (empty-named) value.
int32_t DevRegQueryValueEx(DevHKey key, const char16_t* name, uint32_t* type, uint8_t* data, uint32_t* dataLen);
int32_t DevRegSetValueEx(DevHKey key, const char16_t* name, uint32_t type, const uint8_t* data, uint32_t dataLen);
int32_t DevRegDeleteKey(DevHKey key, const char16_t* subKey);
int32_t DevRegDeleteValue(DevHKey key, const char16_t* name);

// ---------------------------------------------------------------------------------------------
// Object-store databases (the object-store volume only).

enum : uint16_t {
    DEV_CEVT_I2 = 2,
    DEV_CEVT_UI2 = 18,
    DEV_CEVT_I4 = 3,
    DEV_CEVT_UI4 = 19,
    DEV_CEVT_FILETIME = 64,
    DEV_CEVT_LPWSTR = 31,
    DEV_CEVT_BLOB = 65,
    DEV_CEVT_BOOL = 11,
    DEV_CEVT_R8 = 5,
};
inline constexpr uint16_t DevPropType(uint32_t propid) { return static_cast<uint16_t>(propid & 0xFFFF); }

struct DevBlob {
    uint32_t size;
    uint8_t* data;
};
// One property value. The in-memory layout is ours (pointers are native); the engine converts to
// and from the stored 16-byte form explicitly.
struct DevPropVal {
    uint32_t propid; // type in the low 16 bits, number in the high 16 bits
    uint16_t lenData;
    uint16_t flags;
    union {
        int16_t iVal;
        uint16_t uiVal;
        int32_t lVal;
        uint32_t ulVal;
        uint64_t filetime;
        char16_t* lpwstr;
        DevBlob blob;
        int32_t boolVal;
        double dblVal;
    } val;
};

enum : uint32_t { DEV_CEDB_AUTOINCREMENT = 1 };          // open flags
enum : uint32_t { DEV_CEDB_ALLOWREALLOC = 1 };           // read flags
enum : uint32_t { DEV_CEDB_SEEK_CEOID = 1, DEV_CEDB_SEEK_BEGINNING = 2, DEV_CEDB_SEEK_END = 4,
                  DEV_CEDB_SEEK_CURRENT = 8 };
enum : uint16_t { DEV_CEDB_PROPNOTFOUND = 0x0100, DEV_CEDB_PROPDELETE = 0x0200 };

DevHandle DevFindFirstDatabase(uint32_t type); // type 0: every database
uint32_t DevFindNextDatabase(DevHandle find);   // 0 at the end (last error 259)
// By identifier (`*oid` non-zero) or by name (`*oid` 0; filled in). Invalid handle on failure.
DevHandle DevOpenDatabase(uint32_t* oid, const char16_t* name, uint32_t sortPropId, uint32_t flags);
// Reads the record at the current position with all its properties and moves past it. The buffer
// (DevPropVal array followed by the strings and blobs it points into) comes from `heap`: a null
// `*buffer` gets a fresh one; with DEV_CEDB_ALLOWREALLOC a short one is reallocated. `*bufferSize`
// receives the record's size as the device reports it (16 bytes a property plus the string and blob
// bytes, 32-bit layout). Returns the record's identifier, 0 when there is none.
uint32_t DevReadRecordProps(DevHandle db, uint32_t flags, uint16_t* propCount, uint8_t** buffer,
                            uint32_t* bufferSize, DevHandle heap);
// Returns the identifier of the record reached, 0 when none.
uint32_t DevSeekDatabase(DevHandle db, uint32_t seekType, uint32_t value, uint32_t* index);
// `recordOid` 0 makes a new record; otherwise the named properties replace the record's own and the
// others stay (a property with DEV_CEDB_PROPDELETE in flags is removed). Returns the record's id or 0.
uint32_t DevWriteRecordProps(DevHandle db, uint32_t recordOid, uint16_t count, const DevPropVal* props);
bool DevDeleteRecord(DevHandle db, uint32_t recordOid); // 87 when there is no such record
uint32_t DevCreateDatabase(const char16_t* name, uint32_t type, uint16_t numSortOrders,
                           const DevSortOrderSpec* sortOrders); // 0 on failure (183 when the name exists)
bool DevSetDatabaseInfo(uint32_t oid, const DevDatabaseInfo* info);
bool DevDeleteDatabase(uint32_t oid); // as CE: the database goes with its records

// ---------------------------------------------------------------------------------------------
// User notifications.

enum : uint32_t { DEV_CNT_EVENT = 1, DEV_CNT_TIME = 2, DEV_CNT_PERIOD = 3, DEV_CNT_CLASSICTIME = 4 };
enum : uint32_t {
    DEV_NOTIFICATION_EVENT_NONE = 0,
    DEV_NOTIFICATION_EVENT_TIME_CHANGE = 1,
    DEV_NOTIFICATION_EVENT_SYNC_END = 2,
    DEV_NOTIFICATION_EVENT_ON_AC_POWER = 3,
    DEV_NOTIFICATION_EVENT_OFF_AC_POWER = 4,
    DEV_NOTIFICATION_EVENT_NET_CONNECT = 5,
    DEV_NOTIFICATION_EVENT_NET_DISCONNECT = 6,
    DEV_NOTIFICATION_EVENT_DEVICE_CHANGE = 7,
    DEV_NOTIFICATION_EVENT_IR_DISCOVERED = 8,
    DEV_NOTIFICATION_EVENT_RS232_DETECTED = 9,
    DEV_NOTIFICATION_EVENT_RESTORE_END = 10,
    DEV_NOTIFICATION_EVENT_WAKEUP = 11,
    DEV_NOTIFICATION_EVENT_TZ_CHANGE = 12,
};

struct DevNotificationTrigger {
    uint32_t type;  // DEV_CNT_*
    uint32_t event; // DEV_NOTIFICATION_EVENT_* for DEV_CNT_EVENT
    const char16_t* application;
    const char16_t* arguments;
    DevSystemTime startTime; // local device time
    DevSystemTime endTime;
};

// `handle` 0 creates a notification, otherwise replaces that one. Returns its handle, 0 on failure.
uint32_t DevSetUserNotification(uint32_t handle, const DevNotificationTrigger* trigger);
// Fills up to `capacity` handles; `*needed` gets the count. Capacity 0 asks for the count.
bool DevGetUserNotificationHandles(uint32_t* handles, uint32_t capacity, uint32_t* needed);
// Reads one notification into `buffer`: a DevNotificationTrigger at its start whose strings point
// into the rest of the buffer. A short buffer fails with 122 and sets `*needed` (the size query).
bool DevGetUserNotification(uint32_t handle, uint32_t bufferSize, uint32_t* needed, uint8_t* buffer);
bool DevClearUserNotification(uint32_t handle);

// What the device does itself: raise an event (fires every event notification for it) and fire the
// time notifications whose start has come (each once). Both return the number of programs started.
int DevRaiseEvent(uint32_t event);
int DevFireDueNotifications();

// ---------------------------------------------------------------------------------------------
// Memory cards (the platform's card enumeration). Only inserted cards, in device.ini order; the
// find data's name is the card's folder name in "\".

DevHandle DevFindFirstFlashCard(DevFindData* data);
bool DevFindNextFlashCard(DevHandle find, DevFindData* data);

// ---------------------------------------------------------------------------------------------
// Processes and power.

struct DevProcessInfo {
    DevHandle process;
    uint32_t processId;
};
// Starts the device program `path` ("\Windows\x.exe"; a bare name means "\Windows\NAME") with exactly
// `commandLine`. The program inherits the device; the start is traced.
bool DevCreateProcess(const char16_t* path, const char16_t* commandLine, DevProcessInfo* info);
// 0 when the process ended, 258 on time-out (timeoutMs 0xFFFFFFFF waits for ever).
uint32_t DevWaitForProcess(DevHandle process, uint32_t timeoutMs);
bool DevGetExitCodeProcess(DevHandle process, uint32_t* exitCode);
// How an ended program ended: its exit code, and whether it was killed (ended without exiting: a
// signal, or another process ending it). Under Wine a killed program's exit code reads 0, so only
// `killed` tells it from a good run.
bool DevGetProcessEnd(DevHandle process, uint32_t* exitCode, bool* killed);

enum : uint32_t { DEV_POWER_STATE_ON = 0x00010000, DEV_POWER_FORCE = 0x00001000 };
uint32_t DevSetSystemPowerState(const char16_t* stateName, uint32_t stateFlags, uint32_t options);
DevHandle DevSetPowerRequirement(const char16_t* device, int32_t deviceState, uint32_t deviceFlags,
                                 const char16_t* system, uint32_t stateFlags);
uint32_t DevReleasePowerRequirement(DevHandle requirement);

void DevSleep(uint32_t milliseconds);

// ---------------------------------------------------------------------------------------------
// Administration: what a person does to the device from outside (kvdevice, tests). Not CE calls.

// Creates a new, empty device image in `hostDir` (device.ini with the defaults, fs\, store\,
// cards\) and attaches to it.
bool DevCreateImage(const std::string& hostDir, std::string* error);
// Sets any attributes, the in-ROM and ROM-module bits included (CE itself refuses those).
bool DevAdminSetFileAttributes(const char16_t* path, uint32_t attributes);
// Each change that CE announces raises its event, as the device would.
bool DevAdminSetPower(uint8_t acLineStatus, uint8_t batteryPercent, uint8_t batteryFlag);
bool DevAdminSetCardInserted(const std::string& cardName, bool inserted);
// A card's size and free space in bytes (-1: the host's figures for its folder); the device's running
// programs see the change at their next call.
bool DevAdminSetCardSpace(const std::string& cardName, int64_t totalBytes, int64_t freeBytes);
bool DevAdminSetMemory(uint32_t availPhys, uint32_t storeFree);
// The object store's size (a store of a set size refuses writes beyond its room).
bool DevAdminSetStoreSize(uint32_t bytes);
// The screen's size, each side DEV_DISPLAY_MIN..DEV_DISPLAY_MAX; the screen takes it at the device's
// next start (when its desktop is made anew).
bool DevAdminSetDisplay(uint32_t width, uint32_t height);
enum class DevClockMode { Host, Offset, Fixed };
bool DevAdminSetClock(DevClockMode mode, int64_t offsetSeconds, const DevSystemTime* fixedLocal);
// How the clock goes: with the host's, an offset from it (seconds), or stopped at a fixed time.
bool DevAdminGetClock(DevClockMode* mode, int64_t* offsetSeconds);
bool DevAdminSetTimeZoneBias(int32_t biasMinutes);

} // namespace kv
