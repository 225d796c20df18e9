// User notifications: the store of triggers and their firing.
#include "core.h"
#include "util.h"

#include <cstring>

namespace kv {

using namespace core;

namespace {

// Longest arguments text accepted, counted in char16_t units without the closing zero.
constexpr size_t kMaxArguments = 32767;

bool ValidTrigger(const DevNotificationTrigger* t) {
    if (!t || t->type < DEV_CNT_EVENT || t->type > DEV_CNT_CLASSICTIME) return false;
    if (!t->application) return false;
    // The path is measured only up to DEV_MAX_PATH units. One with no closing zero within that
    // range reaches the limit and is refused, as is an empty one.
    size_t appLen = util::Length16(t->application, DEV_MAX_PATH);
    if (appLen == 0 || appLen >= DEV_MAX_PATH) return false;
    // Measures one unit past the limit, so 32767 units pass while 32768 show up as too long. Null
    // arguments are allowed.
    if (t->arguments && util::Length16(t->arguments, kMaxArguments + 1) > kMaxArguments) return false;
    // Event numbers run from 1 to 255, and the field is checked for event triggers only.
    if (t->type == DEV_CNT_EVENT && (t->event == 0 || t->event > 0xFF)) return false;
    return true;
}

bool IsTimed(uint32_t type) { return type == DEV_CNT_TIME || type == DEV_CNT_PERIOD || type == DEV_CNT_CLASSICTIME; }

// The bias is in minutes and is subtracted from UTC in 100 ns units: a bias of -60 adds
// 36,000,000,000, one hour. The arithmetic is signed so that a negative bias works.
uint64_t LocalNow() {
    return static_cast<uint64_t>(static_cast<int64_t>(DeviceNowUtc()) -
                                 static_cast<int64_t>(Dev()->cfg.timeZoneBias) * 60 * 10000000LL);
}

// A date that can't be converted gives all ones. DevSetUserNotification tests for that value, and
// in DevFireDueNotifications it lies after any real time, so it never counts as due.
uint64_t ToFileTime(const DevSystemTime& t) {
    uint64_t ft = 0;
    util::Civil c{t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds, 0};
    return util::CivilToFileTime(c, &ft) ? ft : ~uint64_t{0};
}

// Holds its own copies of the strings, so a list of these stays usable after the walk over the
// store has ended.
struct Firing {
    uint32_t handle;
    std::u16string application, arguments;
    std::string why;
};

// Returns how many programs started. One that fails to start is left out of the count, and the
// rest are still tried.
int Fire(const std::vector<Firing>& list) {
    int started = 0;
    for (auto& f : list) {
        Trace("notification " + std::to_string(f.handle) + " fired (" + f.why + "): " + Utf16ToUtf8(f.application) +
              " \"" + Utf16ToUtf8(f.arguments) + "\"");
        if (StartDeviceProgram(f.application, f.arguments, "notification " + std::to_string(f.handle), nullptr))
            ++started;
    }
    return started;
}

int RaiseEvent(uint32_t event) {
    if (!Ready()) return 0;
    std::vector<Firing> list;
    // Matches are only collected here; programs start once the walk is over.
    Dev()->store.state.ForEachNotification([&](const store::Notification& n) {
        if (n.type == DEV_CNT_EVENT && n.event == event)
            list.push_back({n.handle, n.application, n.arguments, "event " + std::to_string(event)});
        return true;
    });
    Trace("event " + std::to_string(event));
    return Fire(list);
}

} // namespace

namespace core {
// Takes no lock, unlike DevRaiseEvent: the caller must already hold Mutex().
void RaiseEventLocked(uint32_t event) { RaiseEvent(event); }
} // namespace core

// Handle 0 adds a notification under the store's next number; any other handle must exist and is
// overwritten. Returns the handle, or 0 on failure.
uint32_t DevSetUserNotification(uint32_t handle, const DevNotificationTrigger* trigger) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return 0;
    if (!ValidTrigger(trigger)) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    store::Notification n;
    n.type = trigger->type;
    n.event = trigger->type == DEV_CNT_EVENT ? trigger->event : 0;
    n.application.assign(trigger->application, util::Length16(trigger->application, DEV_MAX_PATH));
    if (trigger->arguments) n.arguments.assign(trigger->arguments, util::Length16(trigger->arguments, kMaxArguments));
    n.start = trigger->startTime;
    n.end = trigger->endTime;
    if (IsTimed(n.type) && ToFileTime(n.start) == ~uint64_t{0}) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& s = Dev()->store;
    // The handle check and the choice of a new number both happen inside the write, so no other
    // process can change the store between them and the append. Each path below must reach
    // EndWrite.
    if (!s.BeginWrite()) {
        Fail(DEV_ERROR_WRITE_FAULT);
        return 0;
    }
    uint32_t result = 0;
    store::Notification existing;
    if (handle && !s.state.GetNotification(handle, &existing)) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
    } else {
        n.handle = handle ? handle : s.state.nextNotification;
        if (s.Append(store::EncNoteSet(n))) result = n.handle;
        else Fail(DEV_ERROR_WRITE_FAULT);
    }
    s.EndWrite();
    return result;
}

bool DevGetUserNotificationHandles(uint32_t* handles, uint32_t capacity, uint32_t* needed) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    if (!needed || (capacity && !handles)) return Fail(DEV_ERROR_INVALID_PARAMETER);
    std::vector<uint32_t> all;
    Dev()->store.state.ForEachNotification([&](const store::Notification& n) {
        all.push_back(n.handle);
        return true;
    });
    *needed = static_cast<uint32_t>(all.size());
    if (capacity == 0) return true;
    // With three stored and a capacity of 2, two handles are written, `needed` is 3 and the call
    // fails with DEV_ERROR_INSUFFICIENT_BUFFER.
    for (size_t i = 0; i < all.size() && i < capacity; ++i) handles[i] = all[i];
    return capacity >= all.size() || Fail(DEV_ERROR_INSUFFICIENT_BUFFER);
}

bool DevGetUserNotification(uint32_t handle, uint32_t bufferSize, uint32_t* needed, uint8_t* buffer) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    if (!needed) return Fail(DEV_ERROR_INVALID_PARAMETER);
    store::Notification n;
    if (!Dev()->store.state.GetNotification(handle, &n)) return Fail(DEV_ERROR_INVALID_PARAMETER);
    // The buffer holds the struct rounded up to a multiple of 8, then both strings with their
    // zeros. A 5-unit application with no arguments adds 12 + 2 bytes.
    size_t head = (sizeof(DevNotificationTrigger) + 7) & ~size_t{7};
    size_t size = head + (n.application.size() + 1) * 2 + (n.arguments.size() + 1) * 2;
    *needed = static_cast<uint32_t>(size);
    // `needed` is already set here, so a call with a null buffer learns the size even though it
    // returns false.
    if (!buffer || bufferSize < size) return Fail(DEV_ERROR_INSUFFICIENT_BUFFER);
    auto* app = reinterpret_cast<char16_t*>(buffer + head);
    std::memcpy(app, n.application.data(), n.application.size() * 2);
    app[n.application.size()] = 0;
    char16_t* args = app + n.application.size() + 1;
    std::memcpy(args, n.arguments.data(), n.arguments.size() * 2);
    args[n.arguments.size()] = 0;
    DevNotificationTrigger t{};
    t.type = n.type;
    t.event = n.event;
    // These pointers lead into the caller's own buffer, so they hold only while it stays where it
    // is.
    t.application = app;
    t.arguments = args;
    t.startTime = n.start;
    t.endTime = n.end;
    std::memcpy(buffer, &t, sizeof t);
    return true;
}

bool DevClearUserNotification(uint32_t handle) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    auto& s = Dev()->store;
    if (!s.BeginWrite()) return Fail(DEV_ERROR_WRITE_FAULT);
    bool ok = false;
    store::Notification n;
    if (!s.state.GetNotification(handle, &n)) Fail(DEV_ERROR_INVALID_PARAMETER);
    else ok = s.Append(store::EncNoteClear(handle)) || Fail(DEV_ERROR_WRITE_FAULT);
    s.EndWrite();
    return ok;
}

int DevRaiseEvent(uint32_t event) {
    std::lock_guard lock(Mutex());
    return RaiseEvent(event);
}

int DevFireDueNotifications() {
    std::lock_guard lock(Mutex());
    if (!Ready()) return 0;
    auto& s = Dev()->store;
    std::vector<Firing> list;
    // Marked as fired under the store's lock, so two processes never both fire one.
    if (!s.BeginWrite()) return 0;
    uint64_t now = LocalNow();
    std::vector<Firing> due;
    s.state.ForEachNotification([&](const store::Notification& n) {
        // A start equal to the present moment is already due. The fired flag keeps a notification
        // from being picked again.
        if (IsTimed(n.type) && !n.fired && ToFileTime(n.start) <= now)
            due.push_back({n.handle, n.application, n.arguments, "time"});
        return true;
    });
    // Only those whose mark was written go on to fire; the others stay unmarked and are found
    // again by a later call.
    for (auto& f : due)
        if (s.Append(store::EncNoteFired(f.handle))) list.push_back(std::move(f));
    s.EndWrite();
    // Programs start after the store is released. As the mark comes first, one that fails to start
    // isn't tried again.
    return Fire(list);
}

} // namespace kv
