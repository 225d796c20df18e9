// The wrapped reading calls behind notification_race.h: each does the armed change, then the real call.
#include "platform/tests/notification_race.h"

#include <kv/platform.h>

#include <string>
#include <vector>

namespace {

// Changes the store in the gap between a walker's size query and the fetch that relies on it. The
// kvtest functions at the end only note what is to happen; the matching wrapper later makes that
// change once, clears the note and passes the caller's arguments on to the real call. The notes
// are plain globals without a lock, so a test arms them before its walk starts.
int listGrowth = 0;
bool recordGrowth = false;
bool growArguments = false;
// The strings are copied at arming, so the caller's pointers needn't live until the walk.
struct {
    bool armed = false;
    uint32_t root = 0;
    std::u16string key, name;
} valueGrowth, keyGrowth;

} // namespace

// The linker sends the walkers' calls here (--wrap) and keeps the real ones under __real_.
extern "C" {
// The names are the mangled C++ ones: a changed parameter list in kv gives another symbol, and
// these declarations and the wrap options must follow.
bool __real__ZN2kv29DevGetUserNotificationHandlesEPjjS0_(uint32_t* handles, uint32_t capacity, uint32_t* needed);
bool __real__ZN2kv22DevGetUserNotificationEjjPjPh(uint32_t handle, uint32_t bufferSize, uint32_t* needed,
                                                   uint8_t* buffer);
int32_t __real__ZN2kv15DevRegEnumValueEjjPDsPjS1_PhS1_(kv::DevHKey key, uint32_t index, char16_t* name,
                                                        uint32_t* nameLen, uint32_t* type, uint8_t* data,
                                                        uint32_t* dataLen);

int32_t __real__ZN2kv15DevRegEnumKeyExEjjPDsPj(kv::DevHKey key, uint32_t index, char16_t* name, uint32_t* nameLen);

int32_t __wrap__ZN2kv15DevRegEnumKeyExEjjPDsPj(kv::DevHKey key, uint32_t index, char16_t* name, uint32_t* nameLen) {
    if (keyGrowth.armed) {
        // Disarmed first, so later steps of the same enumeration leave the store alone.
        keyGrowth.armed = false;
        // No rename in the registry API: the short key goes and the long one comes in its place.
        const std::u16string parent = keyGrowth.key + u"\\";
        // Deleting takes everything beneath the key too, so the long key comes back empty.
        kv::DevRegDeleteKey(keyGrowth.root, (parent + keyGrowth.name).c_str());
        kv::DevHKey made = 0;
        uint32_t disposition = 0;
        // A name of 5 characters returns as one of 45, past a buffer sized for the old names.
        if (kv::DevRegCreateKeyEx(keyGrowth.root, (parent + keyGrowth.name + std::u16string(40, u'x')).c_str(), &made,
                                  &disposition) == 0)
            kv::DevRegCloseKey(made);
    }
    return __real__ZN2kv15DevRegEnumKeyExEjjPDsPj(key, index, name, nameLen);
}

int32_t __wrap__ZN2kv15DevRegEnumValueEjjPDsPjS1_PhS1_(kv::DevHKey key, uint32_t index, char16_t* name,
                                                        uint32_t* nameLen, uint32_t* type, uint8_t* data,
                                                        uint32_t* dataLen) {
    // Without a data buffer the call passes through and the change stays armed for the fetch.
    if (valueGrowth.armed && data != nullptr) {
        valueGrowth.armed = false;
        kv::DevHKey grown = 0;
        uint32_t disposition = 0;
        // Creating a key that exists just opens it, so this reaches the key being walked.
        if (kv::DevRegCreateKeyEx(valueGrowth.root, valueGrowth.key.c_str(), &grown, &disposition) == 0) {
            const std::vector<uint8_t> longer(4096, 0x5A);
            kv::DevRegSetValueEx(grown, valueGrowth.name.c_str(), kv::DEV_REG_BINARY, longer.data(),
                                 static_cast<uint32_t>(longer.size()));
            kv::DevRegCloseKey(grown);
        }
    }
    return __real__ZN2kv15DevRegEnumValueEjjPDsPjS1_PhS1_(key, index, name, nameLen, type, data, dataLen);
}

bool __wrap__ZN2kv29DevGetUserNotificationHandlesEPjjS0_(uint32_t* handles, uint32_t capacity, uint32_t* needed) {
    // A capacity of 0 asks for the count. With 2 handles counted and a growth of 3, the fetch with
    // room for 2 meets 5.
    if (capacity != 0) {
        for (; listGrowth > 0; --listGrowth) {
            kv::DevNotificationTrigger trigger{};
            trigger.type = kv::DEV_CNT_EVENT;
            trigger.event = kv::DEV_NOTIFICATION_EVENT_WAKEUP;
            trigger.application = u"\\Windows\\other.exe";
            trigger.arguments = u"other";
            kv::DevSetUserNotification(0, &trigger);
        }
    }
    return __real__ZN2kv29DevGetUserNotificationHandlesEPjjS0_(handles, capacity, needed);
}

bool __wrap__ZN2kv22DevGetUserNotificationEjjPjPh(uint32_t handle, uint32_t bufferSize, uint32_t* needed,
                                                   uint8_t* buffer) {
    if (buffer != nullptr && recordGrowth) {
        recordGrowth = false;
        uint32_t size = 0;
        // Asks the real call directly; its result is ignored because only the size matters here.
        __real__ZN2kv22DevGetUserNotificationEjjPjPh(handle, 0, &size, nullptr);
        // Whole 64-bit words give the record the alignment its pointers need; 61 bytes round up to
        // 8 words.
        std::vector<uint64_t> words((size + 7) / 8);
        if (__real__ZN2kv22DevGetUserNotificationEjjPjPh(handle, size, &size,
                                                         reinterpret_cast<uint8_t*>(words.data()))) {
            // A shallow copy: its strings still lie in words, which must outlive the set call
            // below.
            kv::DevNotificationTrigger trigger = *reinterpret_cast<const kv::DevNotificationTrigger*>(words.data());
            const char16_t*& field = growArguments ? trigger.arguments : trigger.application;
            const std::u16string longer = std::u16string(u"\\Program Files\\Long Folder Name") + (field ? field : u"");
            field = longer.c_str();
            // The same handle replaces the record in place, so the handle the walker holds stays
            // valid.
            kv::DevSetUserNotification(handle, &trigger);
        }
    }
    return __real__ZN2kv22DevGetUserNotificationEjjPjPh(handle, bufferSize, needed, buffer);
}
}

namespace kvtest {

void GrowListBeforeNextFetch(int count) { listGrowth = count; }
void GrowValueBeforeNextEnum(uint32_t root, const char16_t* key, const char16_t* name) {
    valueGrowth.armed = true;
    valueGrowth.root = root;
    valueGrowth.key = key;
    valueGrowth.name = name;
}

void LengthenKeyBeforeNextEnum(uint32_t root, const char16_t* key, const char16_t* name) {
    keyGrowth.armed = true;
    keyGrowth.root = root;
    keyGrowth.key = key;
    keyGrowth.name = name;
}

void GrowRecordBeforeNextFetch(bool arguments) {
    recordGrowth = true;
    growArguments = arguments;
}

} // namespace kvtest
