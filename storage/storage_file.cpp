// The storage file: its header created, read and checked, the current header of the open storage, and
// the description a new storage gets.
#include "storage/storage_file.h"

#include <kv/platform.h>

#include <cstring>
#include <new>
#include <vector>

#include "model/le_bytes.h"
#include "model/object_list.h"
#include "storage/oplog.h"

namespace kv {

namespace {

// The header of the open storage, or null when none is open. OpenStorage replaces it on success
// and clears it on every failure; the functions at the end of the file hand it out, replace it and
// drop it.
std::unique_ptr<StorageHeader> g_current;
// Not owned: whoever installs a prompt must keep it alive until it is replaced. Null makes
// CreateStorage write a storage without a description.
DescriptionPrompt* g_prompt = nullptr;
void (*g_clearRegItems)() = nullptr;

constexpr char16_t kUnknown[] = u"Неизвестный";

// Copies at most `capacity` - 1 units and always terminates, so `capacity` must be at least 1.
// With a capacity of 4, "ABCDE" becomes "ABC" and the terminator.
void CopyText(char16_t* dest, size_t capacity, const char16_t* src) {
    size_t i = 0;
    for (; i + 1 < capacity && src[i]; ++i) dest[i] = src[i];
    dest[i] = 0;
}

// A file handle closed on every way out.
struct File {
    DevHandle handle = DEV_INVALID_HANDLE;
    explicit File(DevHandle h) : handle(h) {}
    ~File() {
        if (handle != DEV_INVALID_HANDLE) DevCloseHandle(handle);
    }
    // A copy would close the same handle a second time.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return handle != DEV_INVALID_HANDLE; }
};

// Reads up to `count` bytes from the start; false on a read error. `*got` gets what was there.
bool ReadFromStart(DevHandle file, uint8_t* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    // Rewinds first, because ReadStorageHeader reads the same handle twice and wants offset 0 both
    // times.
    if (DevSetFilePointer(file, 0, nullptr, DEV_FILE_BEGIN) == DEV_INVALID_SET_FILE_POINTER) return false;
    while (*got < count) {
        uint32_t n = 0;
        if (!DevReadFile(file, buffer + *got, count - *got, &n)) return false;
        // The end of the file is no error: the result is true with `*got` below `count`, so the
        // caller has to look at `*got`.
        if (n == 0) break;
        *got += n;
    }
    return true;
}

// A write that stores fewer bytes than asked counts as failed.
bool WriteAll(DevHandle file, const void* data, uint32_t count) {
    uint32_t written = 0;
    return DevWriteFile(file, data, count, &written) && written == count;
}

} // namespace

// `out` must hold kStorageHeaderSize bytes. Fields go to fixed offsets in little-endian order
// instead of the struct being copied, so the file layout doesn't depend on the compiler's padding.
// The description text isn't written here, only its length in bytes.
void EncodeStorageHeader(const StorageHeader& h, uint8_t* out) {
    std::memset(out, 0, kStorageHeaderSize);
    for (size_t i = 0; i < kDeviceNameUnits; ++i) PutLe16(out + 2 * i, h.deviceName[i]);
    PutLe32(out + 200, h.processorType);
    PutLe32(out + 204, h.osMajor);
    PutLe32(out + 208, h.osMinor);
    PutLe32(out + 212, h.formatMajor);
    PutLe32(out + 216, h.formatMinor);
    PutLe64(out + 220, h.createdTime);
    PutLe32(out + 228, h.descriptionLength);
}

void DecodeStorageHeader(const uint8_t* in, StorageHeader* h) {
    *h = StorageHeader{};
    for (size_t i = 0; i < kDeviceNameUnits; ++i) h->deviceName[i] = GetLe16(in + 2 * i);
    // The name comes from the file and may fill the whole field; without this, code that reads it
    // as a string would run past its end.
    h->deviceName[kDeviceNameUnits - 1] = 0;
    h->processorType = GetLe32(in + 200);
    h->osMajor = GetLe32(in + 204);
    h->osMinor = GetLe32(in + 208);
    h->formatMajor = GetLe32(in + 212);
    h->formatMinor = GetLe32(in + 216);
    h->createdTime = GetLe64(in + 220);
    h->descriptionLength = GetLe32(in + 228);
}

const char16_t* ProcessorName(uint32_t processorType) {
    switch (processorType) {
    case DEV_PROCESSOR_STRONGARM: return u"StrongARM";
    case DEV_PROCESSOR_MIPS: return u"MIPS";
    case DEV_PROCESSOR_SH3: return u"SH3";
    case DEV_PROCESSOR_SH4: return u"SH4";
    default: return kUnknown;
    }
}

// Describes the running device and this program's format. It leaves `createdTime` alone:
// CreateStorage stamps it afterwards, and OpenStorage only needs the fields it compares.
void FillDeviceIdentity(StorageHeader* h) {
    DevSystemInfo info{};
    DevGetSystemInfo(&info);
    DevOsVersion version{};
    DevGetVersionEx(&version);

    // Set first, so the name stays valid when the key or its value can't be read.
    CopyText(h->deviceName, kDeviceNameUnits, kUnknown);
    DevHKey key = 0;
    if (DevRegOpenKeyEx(DEV_HKEY_LOCAL_MACHINE, u"Ident", 0, DEV_KEY_ALL_ACCESS, &key) == DEV_ERROR_SUCCESS) {
        // One zeroed unit more than the size given to the query, so a value that fills the whole
        // size without a terminator still ends.
        char16_t name[kDeviceNameUnits + 1] = {};
        uint32_t size = kDeviceNameUnits * sizeof(char16_t);
        uint32_t type = 0;
        if (DevRegQueryValueEx(key, u"OrigName", &type, reinterpret_cast<uint8_t*>(name), &size) ==
            DEV_ERROR_SUCCESS)
            CopyText(h->deviceName, kDeviceNameUnits, name);
        DevRegCloseKey(key);
    }
    h->processorType = info.processorType;
    h->osMajor = version.major;
    h->osMinor = version.minor;
    h->formatMajor = kFormatMajor;
    h->formatMinor = kFormatMinor;
    h->descriptionLength = 0;
    h->description[0] = 0;
}

// Null means the file couldn't be opened or read, or memory ran out. A file that is merely short
// still gives a header, with zeros in the fields it doesn't reach.
std::unique_ptr<StorageHeader> ReadStorageHeader(const std::u16string& storageFilePath) {
    File file(DevCreateFile(storageFilePath.c_str(), DEV_GENERIC_READ, DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING,
                            DEV_FILE_ATTRIBUTE_NORMAL));
    if (!file.ok()) return nullptr;
    std::unique_ptr<StorageHeader> header(new (std::nothrow) StorageHeader{});
    if (!header) return nullptr;

    // The fixed part and the first description unit; a short file reads what is there.
    uint8_t bytes[kStorageHeaderSize + 2 * (kMaxDescriptionChars + 1)] = {};
    uint32_t got = 0;
    if (!ReadFromStart(file.handle, bytes, kStorageHeaderSize + 4, &got)) return nullptr;
    DecodeStorageHeader(bytes, header.get());

    if (header->descriptionLength != 0) {
        // The description is kept to 199 characters whatever length the file claims.
        const uint32_t wanted =
            header->descriptionLength < 2 * kMaxDescriptionChars ? header->descriptionLength : 2 * kMaxDescriptionChars;
        if (!ReadFromStart(file.handle, bytes, static_cast<uint32_t>(kStorageHeaderSize) + wanted, &got))
            return nullptr;
        // Counts the whole units really read, not those claimed. A claimed length of 1000 reads
        // 398 bytes, giving 199 units; a length of 7 gives 3. `descriptionLength` itself keeps the
        // file's claim.
        const size_t units = got > kStorageHeaderSize ? (got - kStorageHeaderSize) / 2 : 0;
        for (size_t i = 0; i < units; ++i) header->description[i] = GetLe16(bytes + kStorageHeaderSize + 2 * i);
        header->description[units] = 0;
    }
    return header;
}

// Only a dot after the last backslash starts an extension. In "\a.b\store" the dot (2) lies before
// the slash (4), so ".sav" is appended; "\a.b\store.jrn" becomes "\a.b\store.sav". The result
// always ends in ".sav", which OpenStorage relies on.
std::u16string StorageFilePathFor(const std::u16string& path) {
    const size_t dot = path.rfind(u'.');
    const size_t slash = path.rfind(u'\\');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return path + u".sav";
    return path.substr(0, dot) + u".sav";
}

DescriptionPrompt* SetDescriptionPrompt(DescriptionPrompt* prompt) {
    DescriptionPrompt* previous = g_prompt;
    g_prompt = prompt;
    return previous;
}

std::u16string FormatDeviceBlock(const StorageHeader& h) {
    uint64_t local = 0;
    std::u16string created;
    // The header holds UTC and FormatFileTime changes no time zone, so the conversion happens
    // here. If it fails, the date is left blank.
    if (DevFileTimeToLocalFileTime(h.createdTime, &local)) FormatFileTime(local, &created, DATE_LONG);
    std::u16string text = u"Устройство: ";
    text += h.deviceName;
    text += u", Процессор:";
    text += ProcessorName(h.processorType);
    text += u"(";
    text += DecimalDigits(h.processorType, 1);
    text += u")\r\nWindows CE v";
    text += DecimalDigits(h.osMajor, 1);
    text += u".";
    text += DecimalDigits(h.osMinor, 2);
    text += u"\r\nХранилище создано ";
    text += created;
    text += u"\r\n----------\r\n";
    if (text.size() > kMaxDescriptionChars) text.resize(kMaxDescriptionChars); // the dialog's 400-byte buffer
    return text;
}

// An existing storage file at the path is emptied. The new header goes to the caller and doesn't
// become the current one.
std::unique_ptr<StorageHeader> CreateStorage(const std::u16string& path, bool withoutDialog) {
    File file(DevCreateFile(StorageFilePathFor(path).c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE,
                            DEV_FILE_SHARE_READ, DEV_CREATE_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL));
    if (!file.ok()) return nullptr;
    std::unique_ptr<StorageHeader> header(new (std::nothrow) StorageHeader{});
    if (!header) return nullptr;
    FillDeviceIdentity(header.get());
    DevSystemTime now{};
    DevGetSystemTime(&now);
    // Stamped before the prompt is asked, since the prompt receives this header.
    DevSystemTimeToFileTime(&now, &header->createdTime);
    header->descriptionLength = 0;

    std::u16string text;
    uint8_t fixed[kStorageHeaderSize + 4] = {};
    if (!withoutDialog && g_prompt && g_prompt->AskDescription(*header, &text)) {
        // Cut before the length is computed, so the stored length always matches the text written:
        // 199 characters give 398 bytes.
        if (text.size() > kMaxDescriptionChars) text.resize(kMaxDescriptionChars);
        header->descriptionLength = static_cast<uint32_t>(2 * text.size());
        std::vector<uint8_t> bytes(kStorageHeaderSize + header->descriptionLength);
        EncodeStorageHeader(*header, bytes.data());
        for (size_t i = 0; i < text.size(); ++i) PutLe16(bytes.data() + kStorageHeaderSize + 2 * i, text[i]);
        CopyText(header->description, kMaxDescriptionChars + 1, text.c_str());
        WriteAll(file.handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
        return header;
    }
    // Without a description, four zero bytes follow the header, so the first read in
    // ReadStorageHeader finds its full count.
    EncodeStorageHeader(*header, fixed);
    WriteAll(file.handle, fixed, sizeof fixed);
    return header;
}

// `basePath` is the storage path without its extension.
RewriteNames RewriteNamesFor(const std::u16string& basePath) {
    return {basePath + u".sav_2", basePath + u".jrn_2", basePath + u".sav_0"};
}

namespace {

bool Exists(const std::u16string& path) { return DevGetFileAttributes(path.c_str()) != DEV_INVALID_FILE_ATTRIBUTES; }

} // namespace

// Expects a complete rewritten pair. The old storage file under its ".sav_0" name doubles as the
// mark of a switch under way, which FinishStorageSwitch reads after an interruption. False means
// the switch didn't happen.
bool SwitchToRewrittenStorage(const std::u16string& basePath) {
    const RewriteNames names = RewriteNamesFor(basePath);
    const std::u16string sav = basePath + u".sav", jrn = basePath + u".jrn";
    DevDeleteFile(names.oldStorageFile.c_str());
    if (!DevMoveFile(sav.c_str(), names.oldStorageFile.c_str())) return false;
    if (!DevMoveFile(names.newStorageFile.c_str(), sav.c_str())) {
        DevMoveFile(names.oldStorageFile.c_str(), sav.c_str());
        return false;
    }
    // The journal goes last: as long as ".jrn_2" exists, the switch isn't complete.
    if (!DevReplaceFile(names.newJournal.c_str(), jrn.c_str())) {
        // Back as it was; a kill on the way is settled forward, which is as good.
        if (DevMoveFile(sav.c_str(), names.newStorageFile.c_str()))
            DevMoveFile(names.oldStorageFile.c_str(), sav.c_str());
        return false;
    }
    // Removes the mark. If a kill comes just before this, the next open finds ".sav_0" without
    // ".jrn_2" and only deletes it.
    DevDeleteFile(names.oldStorageFile.c_str());
    return true;
}

void FinishStorageSwitch(const std::u16string& basePath) {
    const RewriteNames names = RewriteNamesFor(basePath);
    const std::u16string sav = basePath + u".sav", jrn = basePath + u".jrn";
    if (Exists(names.oldStorageFile)) {
        // The rewritten pair was complete and checked before the old storage file was set aside.
        if (Exists(names.newJournal)) {
            // The storage file is missing when the kill fell between the two moves, or while a
            // failed switch was being undone. A failure here returns with ".sav_0" still in place,
            // so a later open can try again.
            if (!Exists(sav) && !DevMoveFile(names.newStorageFile.c_str(), sav.c_str())) return;
            if (!DevReplaceFile(names.newJournal.c_str(), jrn.c_str())) return;
        }
        DevDeleteFile(names.oldStorageFile.c_str());
        return;
    }
    // Without ".sav_0" no switch is pending and the pair under the normal names is the valid one,
    // so rewritten files are leftovers.
    DevDeleteFile(names.newStorageFile.c_str());
    DevDeleteFile(names.newJournal.c_str());
}

// Returns 1 on success and leaves `*result` untouched; on failure returns 0 with the reason in
// `*result` and no current header.
int OpenStorage(const std::u16string& path, int* result) {
    // A rewrite holds the journal open until its switch, so one under way is never taken for one a
    // kill cut short.
    const std::u16string sav = StorageFilePathFor(path);
    // Drops the four characters of ".sav".
    const std::u16string base = sav.substr(0, sav.size() - 4);
    bool idle = false;
    {
        // Sharing nothing makes this fail while anyone else has the journal open. The block closes
        // it again before FinishStorageSwitch, which may have to replace that very file.
        File journal(DevCreateFile((base + u".jrn").c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE, 0,
                                   DEV_OPEN_EXISTING, DEV_FILE_ATTRIBUTE_NORMAL));
        idle = journal.ok();
    }
    if (idle) FinishStorageSwitch(base);
    {
        File probe(DevCreateFile(path.c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE, 0, DEV_OPEN_EXISTING,
                                 DEV_FILE_ATTRIBUTE_NORMAL));
        if (!probe.ok()) {
            *result = OPEN_NO_STORAGE;
            g_current.reset();
            return 0;
        }
    }
    g_current = ReadStorageHeader(StorageFilePathFor(path));
    if (!g_current) {
        *result = OPEN_NO_HEADER;
        return 0;
    }
    if (g_clearRegItems) g_clearRegItems();

    StorageHeader device{};
    FillDeviceIdentity(&device);
    const StorageHeader& stored = *g_current;
    // Tested before the general comparison, so format 1.0 gets its own result.
    if (stored.formatMajor == 1 && stored.formatMinor == 0) {
        *result = OPEN_OLD_FORMAT;
        g_current.reset();
        return 0;
    }
    // Everything must match exactly except the minor format, where an older storage is accepted: a
    // program at minor 2 opens a storage at minor 1, but not one at 3.
    const bool compatible = stored.processorType == device.processorType && stored.osMajor == device.osMajor &&
                            stored.osMinor == device.osMinor && stored.formatMajor == device.formatMajor &&
                            device.formatMinor >= stored.formatMinor;
    if (!compatible) {
        *result = OPEN_INCOMPATIBLE;
        g_current.reset();
        return 0;
    }
    FirstList = RecreateList(&FirstList);
    SecondList = RecreateList(&SecondList);
    // Both lists or neither: if one can't be made, the other is destroyed too.
    if (!FirstList || !SecondList) {
        DestroyList(&FirstList);
        DestroyList(&SecondList);
        *result = OPEN_NO_MEMORY;
        g_current.reset();
        return 0;
    }
    return 1;
}

// The pointer is borrowed and is invalid once the header is replaced or dropped, which any call of
// OpenStorage does.
const StorageHeader* CurrentStorageHeader() {
    return g_current.get();
}

void SetCurrentStorageHeader(std::unique_ptr<StorageHeader> header) {
    g_current = std::move(header);
}

void DropCurrentStorageHeader() {
    g_current.reset();
}

// OpenStorage calls `clear` once a header has been read, even if the storage is then refused as
// old or incompatible. Null turns the call off.
void SetRegItemsClearer(void (*clear)()) {
    g_clearRegItems = clear;
}

} // namespace kv
