// The registry: roots, case, recursive deletion, query and enumeration, value types.
#include "fixture.h"

#include <cstring>

using namespace kv;
using namespace kvtest;

namespace {

// Takes the registry calls through creating, setting, reading, enumerating and deleting, and
// checks error codes as closely as results. Create makes or opens a key and leaves the handle for
// the caller to close. Name lengths count characters, data sizes count bytes including a string's
// terminator, and several expected numbers rest on that difference. The deletion test ends by
// attaching again and opening its key by path, which shows that the changes were stored.
class Registry : public BareDeviceTest {};

// Uses EXPECT because ASSERT needs a function returning void; after a failure the test goes on
// with whatever k holds.
DevHKey Create(DevHKey root, const char16_t* path) {
    DevHKey k = 0;
    uint32_t disp = 0;
    EXPECT_EQ(DevRegCreateKeyEx(root, path, &k, &disp), 0);
    return k;
}

TEST_F(Registry, KeysKeepTheirCaseAndCompareWithoutIt) {
    // One call makes the whole path, here three levels.
    DevHKey k = Create(DEV_HKEY_CURRENT_USER, u"Software\\Norvane2\\Kestovar");
    DevRegCloseKey(k);
    DevHKey again = 0;
    uint32_t disp = 0;
    ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, u"SOFTWARE\\norvane2", &again, &disp), 0);
    EXPECT_EQ(disp, static_cast<uint32_t>(DEV_REG_OPENED_EXISTING_KEY));
    char16_t name[64];
    uint32_t len = 64;
    ASSERT_EQ(DevRegEnumKeyEx(again, 0, name, &len), 0);
    EXPECT_EQ(std::u16string(name), u"Kestovar");
    // The length excludes the terminator on return but includes it on input: Kestovar gives 8 and
    // needs room for 9, so the next call with 8 fails.
    EXPECT_EQ(len, 8u);
    len = 8; // no room for the terminator
    EXPECT_EQ(DevRegEnumKeyEx(again, 0, name, &len), static_cast<int32_t>(DEV_ERROR_MORE_DATA));
    len = 64;
    EXPECT_EQ(DevRegEnumKeyEx(again, 1, name, &len), static_cast<int32_t>(DEV_ERROR_NO_MORE_ITEMS));
    DevRegCloseKey(again);
    DevHKey other = 0;
    EXPECT_EQ(DevRegOpenKeyEx(DEV_HKEY_LOCAL_MACHINE, u"Software\\Norvane2", 0, DEV_KEY_ALL_ACCESS, &other),
              static_cast<int32_t>(DEV_ERROR_FILE_NOT_FOUND)); // the roots are separate
    EXPECT_EQ(DevRegOpenKeyEx(0x80000004, u"x", 0, 0, &other), static_cast<int32_t>(DEV_ERROR_INVALID_HANDLE));
}

TEST_F(Registry, ValueTypesRoundTrip) {
    DevHKey k = Create(DEV_HKEY_LOCAL_MACHINE, u"Types");
    const uint32_t dword = 0x12345678;
    const char16_t sz[] = u"текст";
    // With the terminator the literal adds, this is a, 0, b, c, 0, 0: six characters, 12 bytes.
    const char16_t multi[] = u"a\0bc\0";
    const uint8_t bin[] = {0, 1, 2, 255};
    // Sizes written as numbers are bytes with the terminator: %WINDIR% is 8 + 1 characters, so 18,
    // and default is 7 + 1, so 16.
    struct Case {
        const char16_t* name;
        uint32_t type;
        const void* data;
        uint32_t size;
    } cases[] = {
        {u"dword", DEV_REG_DWORD, &dword, 4},
        {u"sz", DEV_REG_SZ, sz, sizeof sz},
        {u"expand", DEV_REG_EXPAND_SZ, u"%WINDIR%", 18},
        {u"multi", DEV_REG_MULTI_SZ, multi, sizeof multi},
        {u"binary", DEV_REG_BINARY, bin, sizeof bin},
        {u"empty binary", DEV_REG_BINARY, bin, 0},
        {u"", DEV_REG_SZ, u"default", 16},
    };
    // Everything is set before anything is read, so a value that disturbed another would show.
    for (const auto& c : cases)
        ASSERT_EQ(DevRegSetValueEx(k, c.name, c.type, static_cast<const uint8_t*>(c.data), c.size), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        uint32_t type = 0, size = 0;
        ASSERT_EQ(DevRegQueryValueEx(k, c.name, &type, nullptr, &size), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        // One byte extra keeps the buffer pointer from being null for the empty value, which would
        // turn the read into a size query.
        std::vector<uint8_t> buf(size + 1);
        size = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(DevRegQueryValueEx(k, c.name, &type, buf.data(), &size), 0);
        EXPECT_EQ(std::memcmp(buf.data(), c.data, c.size), 0);
        if (c.size) {
            // One byte short, the call fails but reports the full size: the dword offered 3 bytes
            // answers 4.
            size = c.size - 1;
            EXPECT_EQ(DevRegQueryValueEx(k, c.name, &type, buf.data(), &size), static_cast<int32_t>(DEV_ERROR_MORE_DATA));
            EXPECT_EQ(size, c.size);
        }
    }
    uint32_t size = 4;
    uint8_t buf[4];
    EXPECT_EQ(DevRegQueryValueEx(k, nullptr, nullptr, nullptr, &size), 0); // null name: the default value
    EXPECT_EQ(size, 16u);
    // A dword must have exactly 4 bytes, and an unknown type is refused as well.
    EXPECT_EQ(DevRegSetValueEx(k, u"bad dword", DEV_REG_DWORD, buf, 3), static_cast<int32_t>(DEV_ERROR_INVALID_PARAMETER));
    EXPECT_EQ(DevRegSetValueEx(k, u"bad type", 99, buf, 4), static_cast<int32_t>(DEV_ERROR_INVALID_PARAMETER));
    // Replacing keeps the position and takes the new case and type.
    ASSERT_EQ(DevRegSetValueEx(k, u"DWORD", DEV_REG_BINARY, bin, 2), 0);
    char16_t name[32];
    uint32_t nameLen = 32, type = 0;
    size = 4;
    // The dword was set first, so index 0 must still find it under its new spelling.
    ASSERT_EQ(DevRegEnumValue(k, 0, name, &nameLen, &type, buf, &size), 0);
    EXPECT_EQ(std::u16string(name), u"DWORD");
    EXPECT_EQ(type, static_cast<uint32_t>(DEV_REG_BINARY));
    EXPECT_EQ(size, 2u);
    ASSERT_EQ(DevRegDeleteValue(k, u"Dword"), 0);
    EXPECT_EQ(DevRegDeleteValue(k, u"Dword"), static_cast<int32_t>(DEV_ERROR_FILE_NOT_FOUND));
    DevRegCloseKey(k);
}

TEST_F(Registry, QueryInfoAndRecursiveDelete) {
    DevHKey k = Create(DEV_HKEY_CLASSES_ROOT, u"Top");
    // Three keys are made, but just the topmost counts as a direct subkey of Top.
    DevRegCloseKey(Create(k, u"a\\deep\\deeper"));
    DevRegCloseKey(Create(k, u"LongestName"));
    ASSERT_EQ(DevRegSetValueEx(k, u"v", DEV_REG_BINARY, reinterpret_cast<const uint8_t*>("12345"), 5), 0);
    ASSERT_EQ(DevRegSetValueEx(k, u"longer name", DEV_REG_BINARY, reinterpret_cast<const uint8_t*>("1"), 1), 0);
    uint32_t subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(DevRegQueryInfoKey(k, &subKeys, &maxSub, &values, &maxName, &maxData, nullptr), 0);
    EXPECT_EQ(subKeys, 2u);
    // LongestName has 11 characters.
    EXPECT_EQ(maxSub, 11u);
    EXPECT_EQ(values, 2u);
    // The maxima come from different values: longer name has 11 characters but 1 byte of data,
    // while v holds 5 bytes.
    EXPECT_EQ(maxName, 11u);
    EXPECT_EQ(maxData, 5u);
    DevHKey deep = 0;
    // Opened in another case and kept open while its parent is deleted.
    ASSERT_EQ(DevRegOpenKeyEx(k, u"A\\DEEP", 0, 0, &deep), 0);
    ASSERT_EQ(DevRegDeleteKey(k, u"a"), 0); // with everything beneath
    EXPECT_EQ(DevRegOpenKeyEx(k, u"a\\deep\\deeper", 0, 0, &deep), static_cast<int32_t>(DEV_ERROR_FILE_NOT_FOUND));
    EXPECT_NE(DevRegQueryInfoKey(deep, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr), 0); // its handle is stale
    EXPECT_EQ(DevRegDeleteKey(k, u"a"), static_cast<int32_t>(DEV_ERROR_FILE_NOT_FOUND));
    // An empty path would mean the root itself, which can't be deleted.
    EXPECT_EQ(DevRegDeleteKey(DEV_HKEY_CLASSES_ROOT, u""), static_cast<int32_t>(DEV_ERROR_INVALID_PARAMETER));
    ASSERT_EQ(DevRegQueryInfoKey(k, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(subKeys, 1u);
    DevRegCloseKey(k);
    // Persisted: a fresh attach sees the same.
    Reattach();
    ASSERT_EQ(DevRegOpenKeyEx(DEV_HKEY_CLASSES_ROOT, u"top", 0, 0, &k), 0);
    ASSERT_EQ(DevRegQueryInfoKey(k, &subKeys, nullptr, &values, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(subKeys, 1u);
    EXPECT_EQ(values, 2u);
}

TEST_F(Registry, HostileNamesStayNames) {
    // Registry names can't reach the host: they are only names in the store.
    DevHKey k = Create(DEV_HKEY_USERS, u"..\\..\\C:\\etc");
    // One character and its terminator, 4 bytes.
    ASSERT_EQ(DevRegSetValueEx(k, u"../../passwd", DEV_REG_SZ, reinterpret_cast<const uint8_t*>(u"x"), 4), 0);
    DevRegCloseKey(k);
    // 300 characters are too many for a key name and for a value name.
    std::u16string longName(300, u'n');
    EXPECT_EQ(DevRegCreateKeyEx(DEV_HKEY_USERS, longName.c_str(), &k, nullptr), static_cast<int32_t>(DEV_ERROR_INVALID_PARAMETER));
    EXPECT_EQ(DevRegSetValueEx(DEV_HKEY_USERS, longName.c_str(), DEV_REG_SZ, nullptr, 0),
              static_cast<int32_t>(DEV_ERROR_INVALID_PARAMETER));
    // The folder above the image must hold nothing but the image; a key name followed as a host
    // path could leave an entry there.
    for (const auto& entry : fs::directory_iterator(root_.parent_path())) EXPECT_EQ(entry.path().filename(), "device");
}

} // namespace
