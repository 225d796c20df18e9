// The per-object restore actions for registry items and files, and the mapped-view helpers they use.
#include <algorithm>
#include <string>

#include "engine/engine.h"
#include "model/crc16.h"
#include "model/reg_items.h"
#include "scan/exclusions.h"
#include "storage/oplog.h"

namespace kv {

namespace {

constexpr uint32_t kRomBits = DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE;

uint32_t Granularity() {
    DevSystemInfo si{};
    DevGetSystemInfo(&si);
    return si.allocationGranularity ? si.allocationGranularity : 65536;
}

// The name of an ObjectInfo split into key path and value name.
void SplitValueName(const ObjectInfo& info, std::u16string* keyPath, std::u16string* valueName) {
    std::u16string_view key, value;
    SplitRegValueName(std::u16string_view(info.name, info.nameLength / 2), &key, &value);
    keyPath->assign(key);
    valueName->assign(value);
}

// The object identifier of the object at `path`, 0 when it can't be found.
uint32_t OidOfPath(const char16_t* path) {
    DevFindData fd{};
    const DevHandle find = DevFindFirstFile(path, &fd);
    if (find == DEV_INVALID_HANDLE) return 0;
    DevFindClose(find);
    return fd.oid;
}

// A new file beside `target` in the same folder, for the data being written back; its name in
// `*temp`. Never a file that exists: the copy is deleted when it fails. Creating it is the test for
// a free name (a separate look first would cost one more lookup of a missing name per file).
DevHandle CreateBeside(const std::u16string& target, std::u16string* temp) {
    const size_t slash = target.rfind(u'\\');
    const std::u16string folder = target.substr(0, slash == std::u16string::npos ? 0 : slash);
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::u16string tail = attempt == 0 ? std::u16string(kCopyTail) : kCopyTail + Decimal(attempt);
        std::u16string name = target + tail;
        if (name.size() >= DEV_MAX_PATH) name = folder + u"\\~kv" + tail;
        if (name.size() >= DEV_MAX_PATH) break;
        const DevHandle out =
            DevCreateFile(name.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_NEW, DEV_FILE_ATTRIBUTE_NORMAL);
        if (out != DEV_INVALID_HANDLE) {
            *temp = std::move(name);
            return out;
        }
        // Taken (a file, a read-only file or a folder of that name): the next name.
        const uint32_t error = DevGetLastError();
        if (error != DEV_ERROR_FILE_EXISTS && error != DEV_ERROR_ALREADY_EXISTS && error != DEV_ERROR_ACCESS_DENIED)
            break;
    }
    return DEV_INVALID_HANDLE;
}

void LogKept(const std::u16string& path) {
    const std::u16string line = path + u" is read-only: kept as it is";
    WriteLog(line.c_str(), u"RestoreFile", true);
}

// True when a file with attributes `attrs` can't be replaced by a write-back: a folder, a file in
// read-only memory or a read-only file (which is logged as kept).
bool Unreplaceable(const std::u16string& path, uint32_t attrs) {
    if (attrs == DEV_INVALID_FILE_ATTRIBUTES) return false;
    if (attrs & (DEV_FILE_ATTRIBUTE_DIRECTORY | kRomBits)) return true;
    if (attrs & DEV_FILE_ATTRIBUTE_READONLY) LogKept(path);
    return (attrs & DEV_FILE_ATTRIBUTE_READONLY) != 0;
}

} // namespace

const uint8_t* MapRange(DevHandle mapping, uint32_t offset, uint32_t length, uint32_t* distance) {
    if (distance) *distance = 0;
    if (mapping == 0 || mapping == DEV_INVALID_HANDLE || length == 0) return nullptr;
    const uint32_t granularity = Granularity();
    const uint32_t start = offset - offset % granularity;
    const uint32_t lead = offset - start;
    const void* view =
        DevMapViewOfFile(mapping, DEV_FILE_MAP_READ, 0, start, static_cast<size_t>(length) + lead);
    if (!view) return nullptr;
    if (distance) *distance = lead;
    return static_cast<const uint8_t*>(view);
}

int CopyMappedToFile(DevHandle output, DevHandle mapping, uint32_t offset, uint32_t length, uint32_t* written,
                     uint16_t* crc) {
    if (written) *written = 0;
    if (length == 0) return 1;
    const uint32_t granularity = Granularity();
    uint32_t remaining = length;
    uint32_t writeError = 0;
    while (remaining > 0) {
        DevMemoryStatus memory{};
        DevGlobalMemoryStatus(&memory);
        DevStoreInformation store{};
        if (!DevGetStoreInformation(&store)) store.freeSize = 0;
        const uint64_t storeFree = store.freeSize - store.freeSize % granularity;
        const uint64_t physical = memory.availPhys - memory.availPhys % granularity;
        if (storeFree + physical < remaining) break;
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>({storeFree, physical, remaining}));
        // The last bytes may fit the store though not a whole granule of it; stopping there would
        // leave a file written in place cut short.
        if (chunk < remaining && remaining <= store.freeSize && remaining <= memory.availPhys) chunk = remaining;
        if (chunk == 0) break;
        uint32_t distance = 0;
        const uint8_t* view = MapRange(mapping, offset, chunk, &distance);
        if (!view) break;
        uint32_t put = 0;
        if (crc) *crc = Crc16(view + distance, chunk, *crc);
        const bool ok = DevWriteFile(output, view + distance, chunk, &put) && put == chunk;
        if (!ok) writeError = DevGetLastError() ? DevGetLastError() : DEV_ERROR_WRITE_FAULT;
        DevUnmapViewOfFile(view);
        DevFlushFileBuffers(output);
        // The next chunk is sized by what is free then: the pause lets the system take back the
        // view's pages and write the flushed bytes out first, half a second for each MiB.
        DevSleep(chunk / 1048576 * 500);
        if (written) *written += put;
        if (!ok) break;
        offset += chunk;
        remaining -= chunk;
    }
    if (remaining == 0) return 1;
    DevSetLastError(writeError);
    return 0;
}

bool LocaleValueGuard(uint32_t root, const char16_t* keyPath, const char16_t* valueName, const uint8_t* data,
                      uint32_t dataSize, RestoreAction action) {
    if (root != DEV_HKEY_LOCAL_MACHINE || !keyPath || !valueName || !EqualNoCase(keyPath, u"nls")) return true;
    const bool lcid = EqualNoCase(valueName, u"DefaultLCID");
    const bool acp = EqualNoCase(valueName, u"DefaultACP");
    if (!lcid && !acp) return true;
    // The device's locale is never removed, and only ever set to one the device has.
    if (action == ACTION_REMOVE) return false;
    if (!data || dataSize < 4) return false;
    const uint32_t id = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                        static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return lcid ? DevIsValidLocale(id) : DevIsValidCodePage(id);
}

RestoreOutcome RestoreRegistryItem(const uint8_t* data, const ObjectInfo& info, RestoreAction action) {
    const DevHKey root = info.attr;
    std::u16string keyPath, valueName;
    SplitValueName(info, &keyPath, &valueName);
    if (info.kind == OBJ_REG_KEY) {
        if (action == ACTION_REMOVE) {
            if (DevRegDeleteKey(root, keyPath.c_str()) == 0) return RestoreOutcome::Applied;
            // Gone already is done; a key still there is not.
            DevHKey still = 0;
            if (DevRegOpenKeyEx(root, keyPath.c_str(), 0, DEV_KEY_ALL_ACCESS, &still) != 0) return RestoreOutcome::Applied;
            DevRegCloseKey(still);
            return RestoreOutcome::Failed;
        }
        DevHKey key = 0;
        uint32_t disposition = 0;
        if (DevRegCreateKeyEx(root, keyPath.c_str(), &key, &disposition) != 0) return RestoreOutcome::Failed;
        DevRegCloseKey(key);
        return RestoreOutcome::Applied;
    }
    DevHKey key = 0;
    if (DevRegOpenKeyEx(root, keyPath.c_str(), 0, DEV_KEY_ALL_ACCESS, &key) != 0)
        return action == ACTION_REMOVE ? RestoreOutcome::Applied : RestoreOutcome::Failed;
    RestoreOutcome result = RestoreOutcome::Applied;
    const bool proceed = LocaleValueGuard(root, keyPath.c_str(), valueName.c_str(), data, info.dataSize, action);
    if (!proceed) {
        result = RestoreOutcome::Applied;
    } else if (action == ACTION_WRITE_BACK) {
        if (info.dataSize != 0 && !data)
            result = RestoreOutcome::Failed;
        else if (DevRegSetValueEx(key, valueName.c_str(), info.aux, data, info.dataSize) != 0)
            result = RestoreOutcome::Failed;
    } else {
        const int32_t error = DevRegDeleteValue(key, valueName.c_str());
        // A value that isn't there any more is removed already.
        if (error != 0 && error != DEV_ERROR_INVALID_PARAMETER && error != DEV_ERROR_FILE_NOT_FOUND)
            result = RestoreOutcome::Failed;
    }
    DevRegCloseKey(key);
    return result;
}

bool IsPresentNotInRom(const char16_t* path) {
    const uint32_t attributes = DevGetFileAttributes(path);
    return attributes != DEV_INVALID_FILE_ATTRIBUTES && (attributes & kRomBits) == 0;
}

namespace {

RestoreOutcome RestoreDirectory(const ObjectInfo& info, uint32_t* newOid, RestoreAction action) {
    const char16_t* path = info.name;
    if (action == ACTION_REMOVE) {
        if (DevRemoveDirectory(path)) return RestoreOutcome::Applied;
        return IsPresentNotInRom(path) ? RestoreOutcome::Failed : RestoreOutcome::Applied;
    }
    // A folder that is there already (its attributes changed while it held files) is set as saved.
    if (!DevCreateDirectory(path)) {
        const uint32_t attributes = DevGetFileAttributes(path);
        if (attributes == DEV_INVALID_FILE_ATTRIBUTES || !(attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes & kRomBits))
            return RestoreOutcome::Failed;
    }
    *newOid = OidOfPath(path);
    if (*newOid == 0) return RestoreOutcome::Applied;
    const DevHandle dir = DevCreateFile(path, DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE,
                                        DEV_OPEN_EXISTING, info.attr);
    if (dir != DEV_INVALID_HANDLE) {
        DevSetFileTime(dir, &info.time, &info.time, &info.time);
        DevCloseHandle(dir);
    }
    // Its attributes come back even where the platform can't open a folder for its times.
    DevSetFileAttributes(path, info.attr);
    return RestoreOutcome::Applied;
}

// A person marks a file read-only to keep it: such a file is neither deleted nor overwritten, and its
// action fails.
RestoreOutcome RemoveFile(const char16_t* path) {
    if (DevDeleteFile(path)) return RestoreOutcome::Applied;
    const uint32_t attributes = DevGetFileAttributes(path);
    if (attributes == DEV_INVALID_FILE_ATTRIBUTES || (attributes & kRomBits)) return RestoreOutcome::Applied;
    if (attributes & DEV_FILE_ATTRIBUTE_READONLY) LogKept(path);
    return RestoreOutcome::Failed;
}

// The CRC-16 of `length` stored bytes at `offset`, read through views as the copy reads them.
bool StoredCrc(DevHandle mapping, uint32_t offset, uint32_t length, uint16_t* crc) {
    constexpr uint32_t kStep = 1 << 20;
    *crc = kCrc16Start;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(kStep, length - done);
        uint32_t distance = 0;
        const uint8_t* view = MapRange(mapping, offset + done, n, &distance);
        if (!view) return false;
        *crc = Crc16(view + distance, n, *crc);
        DevUnmapViewOfFile(view);
        done += n;
    }
    return true;
}

void LogWriteError() {
    const std::u16string line = u"WriteFile:" + Decimal(static_cast<int32_t>(DevGetLastError()));
    WriteLog(line.c_str(), u"Error", false);
}

} // namespace

namespace {
std::vector<HeldCopy>* g_held = nullptr; // where RestoreFile holds its copies, when it does
} // namespace

RestoreOutcome RestoreFile(DevHandle mapping, uint32_t dataOffset, const ObjectInfo& info, uint32_t* newOid,
                           RestoreAction action, int32_t dataCRC) {
    *newOid = 0;
    if (info.attr & DEV_FILE_ATTRIBUTE_DIRECTORY) return RestoreDirectory(info, newOid, action);
    const std::u16string target(info.name);
    if (action == ACTION_REMOVE) return RemoveFile(target.c_str());
    if (info.attr & kRomBits) return RestoreOutcome::Applied;

    // The data goes beside the target first and takes its place only when complete and as stored,
    // so a failed write-back leaves the previous file as it was. When the store has room for the new
    // file but not beside the old one, it is written in place instead, after its checksum is proven:
    // the stored version stays in the storage, so a write that fails can be tried again.
    // Only then is the target looked at first: a look at a name that is missing (every file of a full
    // restore) walks the whole path and reads its folder under Wine. A target that can't be replaced
    // refuses the replace below, and is looked at then to say why.
    DevStoreInformation store{};
    if (!DevGetStoreInformation(&store)) store.freeSize = 0;
    bool inPlace = false;
    if (store.freeSize < info.dataSize) {
        const uint32_t old = DevGetFileAttributes(target.c_str());
        if (Unreplaceable(target, old)) return RestoreOutcome::Failed;
        DevFindData fd{};
        const DevHandle find = old == DEV_INVALID_FILE_ATTRIBUTES ? DEV_INVALID_HANDLE : DevFindFirstFile(target.c_str(), &fd);
        if (find != DEV_INVALID_HANDLE) {
            DevFindClose(find);
            inPlace = store.freeSize + fd.sizeLow >= info.dataSize;
        }
    }
    if (inPlace && dataCRC >= 0) {
        uint16_t crc = 0;
        if (!StoredCrc(mapping, dataOffset, info.dataSize, &crc)) return RestoreOutcome::Failed;
        if (crc != dataCRC) return RestoreOutcome::Damaged;
    }
    std::u16string temp = target;
    const DevHandle out =
        inPlace ? DevCreateFile(target.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL)
                : CreateBeside(target, &temp);
    if (out == DEV_INVALID_HANDLE) return RestoreOutcome::Failed;
    uint32_t written = 0;
    uint16_t crc = kCrc16Start;
    bool ok = CopyMappedToFile(out, mapping, dataOffset, info.dataSize, &written, &crc) != 0;
    if (!ok) LogWriteError();
    if (info.dataSize == 0) crc = 0xFFFF;
    const bool damaged = ok && !inPlace && dataCRC >= 0 && crc != dataCRC;
    if (ok && !damaged) DevSetFileTime(out, &info.time, &info.time, &info.time);
    // The copy's identifier goes with it to the target's name: asked of the open file, it costs no
    // look up of the path.
    DevFileInformation copy{};
    if (!DevGetFileInformationByHandle(out, &copy)) copy.oid = 0;
    DevCloseHandle(out);
    if (damaged) {
        DevDeleteFile(temp.c_str());
        return RestoreOutcome::Damaged;
    }
    if (!ok) {
        if (!inPlace) DevDeleteFile(temp.c_str());
        return RestoreOutcome::Failed;
    }
    if (inPlace) {
        if (copy.oid == 0 || copy.attributes != info.attr) DevSetFileAttributes(target.c_str(), info.attr);
        *newOid = copy.oid != 0 ? copy.oid : OidOfPath(target.c_str());
        return RestoreOutcome::Applied;
    }
    HeldCopy held{temp, target, info.attr, copy.oid != 0 ? copy.attributes : 0, copy.oid, 0};
    if (g_held) {
        g_held->push_back(std::move(held));
        return RestoreOutcome::Applied;
    }
    return PlaceCopy(held, newOid) ? RestoreOutcome::Applied : RestoreOutcome::Failed;
}

void HoldCopies(std::vector<HeldCopy>* held) { g_held = held; }

bool PlaceCopy(const HeldCopy& copy, uint32_t* newOid) {
    *newOid = 0;
    if (!DevReplaceFile(copy.temp.c_str(), copy.target.c_str())) {
        if (DevGetLastError() == DEV_ERROR_ACCESS_DENIED) Unreplaceable(copy.target, DevGetFileAttributes(copy.target.c_str()));
        DevDeleteFile(copy.temp.c_str());
        return false;
    }
    // The copy's attributes went with it; most often they are already the saved ones.
    if (copy.oid == 0 || copy.copyAttr != copy.attr) DevSetFileAttributes(copy.target.c_str(), copy.attr);
    *newOid = copy.oid != 0 ? copy.oid : OidOfPath(copy.target.c_str());
    return true;
}

} // namespace kv
