// The registry scan: the walk over keys and values, and one journal entry and registry item for each.
#include <algorithm>
#include <string>
#include <vector>

#include "model/crc16.h"
#include "model/object_info.h"
#include "model/reg_items.h"
#include "scan/exclusions.h"
#include "scan/scans.h"
#include "storage/oplog.h"

namespace kv {

const RegistryRoot RegistryRoots[4] = {
    {DEV_HKEY_CLASSES_ROOT, u"Просмотр раздела HKCR реестра..."},
    {DEV_HKEY_CURRENT_USER, u"Просмотр раздела HKCU реестра..."},
    {DEV_HKEY_LOCAL_MACHINE, u"Просмотр раздела HKLM реестра..."},
    {DEV_HKEY_USERS, u"Просмотр раздела HKU реестра..."},
};

void WalkRegistry(ObjectList* list, uint32_t root, const char16_t* keyPath, RegItemCallback callback) {
    DevHKey key = 0;
    if (DevRegOpenKeyEx(root, keyPath, 0, DEV_KEY_ALL_ACCESS, &key) != 0) return;
    uint32_t subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
    uint64_t lastWrite = 0;
    if (DevRegQueryInfoKey(key, &subKeys, &maxSubKeyLen, &values, &maxValueNameLen, &maxValueLen, &lastWrite) != 0) {
        DevRegCloseKey(key);
        return;
    }
    callback(list, 1, root, keyPath, subKeys, values, lastWrite, nullptr, nullptr);

    const std::u16string path(keyPath);
    if (subKeys > 0) {
        std::u16string name;
        name.reserve(path.size() + maxSubKeyLen + 3);
        if (!path.empty()) name = path + u'\\';
        const size_t prefix = name.size();
        std::vector<char16_t> sub(static_cast<size_t>(maxSubKeyLen) + 1);
        for (uint32_t i = 0; i < subKeys; ++i) {
            uint32_t len = static_cast<uint32_t>(sub.size());
            int32_t status = DevRegEnumKeyEx(key, i, sub.data(), &len);
            if (status == DEV_ERROR_MORE_DATA) { // a longer name than the key reported, made meanwhile
                sub.resize(std::max<size_t>(sub.size(), DEV_MAX_PATH));
                len = static_cast<uint32_t>(sub.size());
                status = DevRegEnumKeyEx(key, i, sub.data(), &len);
            }
            if (status != 0) break;
            name.resize(prefix);
            name.append(sub.data(), std::min<size_t>(len, sub.size() - 1));
            WalkRegistry(list, root, name.c_str(), callback);
        }
    }
    if (values > 0) {
        std::vector<uint8_t> data(static_cast<size_t>(maxValueLen) + 2);
        std::vector<char16_t> name(static_cast<size_t>(maxValueNameLen) + 1);
        for (uint32_t i = 0; i < values; ++i) {
            uint32_t nameLen = 0, dataLen = 0, type = 0;
            int32_t status = DEV_ERROR_MORE_DATA;
            // A value written meanwhile may have outgrown what the key reported; left out, the backup
            // would record it as gone and a restore would delete it. So it is read again with room.
            for (int attempt = 0; attempt < 4 && status == DEV_ERROR_MORE_DATA; ++attempt) {
                nameLen = static_cast<uint32_t>(name.size());
                dataLen = static_cast<uint32_t>(data.size());
                std::fill(data.begin(), data.end(), 0);
                status = DevRegEnumValue(key, i, name.data(), &nameLen, &type, data.data(), &dataLen);
                if (status != DEV_ERROR_MORE_DATA) break;
                name.resize(std::max<size_t>(name.size(), DEV_MAX_PATH));
                data.resize(std::max<size_t>(data.size(), size_t{dataLen} + 2));
            }
            if (status != 0 || nameLen >= name.size() || dataLen > data.size()) continue;
            name[nameLen] = 0;
            callback(list, 0, root, keyPath, type, dataLen, lastWrite, name.data(), data.data());
        }
    }
    DevRegCloseKey(key);
}

int OnRegistryItem(ObjectList* list, int isKey, uint32_t root, const char16_t* keyPath, uint32_t countOrType,
                   uint32_t countOrSize, uint64_t, const char16_t* valueName, const uint8_t* data) {
    if (root == DEV_HKEY_LOCAL_MACHINE) {
        if (IsExcludedObject(RULES_KEY, keyPath, isKey ? nullptr : valueName)) return 1;
        if (!isKey && IsExcludedObject(RULES_VALUE, keyPath, valueName)) return 1;
    }
    if (!isKey && IsExcludedRegValue(root, keyPath, valueName)) return 1;

    const std::u16string identity = RegItemIdentity(root, keyPath, isKey != 0, isKey ? u"" : valueName);
    std::vector<uint8_t> keyBytes;
    const void* block = data;
    size_t blockLength = countOrSize;
    if (isKey) {
        keyBytes = KeyPathBytes(keyPath);
        block = keyBytes.data();
        blockLength = keyBytes.size();
    }

    // The top byte counts attempts, so an identifier already given in this scan is made anew; the
    // attempt number has eight bits, so after 256 the item is left out. 0 would read as the title.
    uint32_t oid = 0;
    bool found = false;
    for (uint32_t attempt = 0; attempt < 256; ++attempt) {
        oid = MakeKestOID(identity.c_str(), block, blockLength, attempt);
        const RegItem* taken = FindRegItem(oid);
        if (!taken && oid != 0) {
            found = true;
            break;
        }
        if (taken) {
            std::u16string message = identity + u"\r\n";
            message.append(taken->keyPath).append(u"!").append(taken->valueName).append(u"\r\n");
            message += HexDigits(oid, 8);
            WriteLog(message.c_str(), u"OID generation", false);
        }
    }
    if (!found) return 1;
    if (!AddRegItem(oid, root, isKey != 0, isKey ? 0 : countOrType, isKey ? 0 : countOrSize, 0, keyPath,
                    isKey ? nullptr : valueName))
        return 1;
    ObjectInfo info;
    if (!GetOIDInfo(oid, 0, &info)) return 1;

    JournalEntry entry{};
    entry.KestOID = oid;
    entry.propCRC = ObjectInfoCrc(info);
    entry.dataCRC = isKey ? 0xFFFF : Crc16(data, data ? countOrSize : 0);
    entry.session = 0;
    entry.flags = JF_SCANNED;
    entry.kind = isKey ? OBJ_REG_KEY : OBJ_REG_VALUE;
    AddEntry(list, entry);
    return 1;
}

} // namespace kv
