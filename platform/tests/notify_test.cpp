// User notifications and process start: the store of triggers, firing, tracing.
#include "fixture.h"

#include <cstring>
#include <thread>

using namespace kv;
using namespace kvtest;

namespace {

#ifdef _WIN32
// Registers triggers and starts programs on a bare device image, then checks the effects from
// outside. Set registers a trigger; an event, a clock change or a direct start runs the helper
// program, whose command line is expected back as a line in fired.txt. Because the programs run on
// their own, Fired has to poll for those lines, while trace.log tells how each start was resolved.
// Reattach between steps shows that a result lies in the store and not just in this process.
const char* kHelperName = "helper.exe";
#else
const char* kHelperName = "helper";
#endif

class Notifications : public BareDeviceTest {
protected:
    void SetUp() override {
        BareDeviceTest::SetUp();
        // A fatal failure in the base SetUp leaves just that function, so without this check the
        // copy would run without a usable image.
        if (HasFatalFailure()) return;
        // The helper program installed on the device, as \Windows\helper(.exe).
        fs::copy_file(fs::u8path(KV_TEST_HELPER_HOST), root_ / "fs" / "Windows" / kHelperName);
        Reattach();
    }
    std::u16string Helper() { return std::u16string(u"\\Windows\\") + std::u16string(kHelperName, kHelperName + std::strlen(kHelperName)); }
    // The bare name must be found in \Windows: the trace checked below shows the full path for a
    // trigger set with this form.
    std::u16string BareHelper() { return std::u16string(kHelperName, kHelperName + std::strlen(kHelperName)); }
    // Returns the handle, or 0 when the trigger is refused. The trigger borrows the string
    // pointers, which live until the call returns.
    uint32_t Set(uint32_t handle, uint32_t type, uint32_t event, const std::u16string& app, const char16_t* args,
                 DevSystemTime start = {}) {
        DevNotificationTrigger t{};
        t.type = type;
        t.event = event;
        t.application = app.c_str();
        t.arguments = args;
        t.startTime = start;
        return DevSetUserNotification(handle, &t);
    }
    // Waits until \fired.txt holds `lines` lines (the programs run on their own).
    std::string Fired(size_t lines) {
        std::string text;
        // At most 1000 waits of 20 ms, about 20 seconds; after that the text goes back as it is
        // and the caller's comparison fails.
        for (int i = 0; i < 1000; ++i) {
            text = ReadHost("fs/fired.txt");
            size_t n = 0;
            // Counting line ends leaves out a line that is still being written.
            for (char c : text) n += c == '\n';
            if (n >= lines) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text;
    }
};

TEST_F(Notifications, SetListReadClear) {
    uint32_t a = Set(0, DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_WAKEUP, u"norvane_kestovar_agent.exe", u"KestoVarRunAfterWakeup");
    // The third field is the day of the week, left at 0: this is 17 December 2026, 8:30.
    uint32_t b = Set(0, DEV_CNT_TIME, 0, u"norvane_kestovar_agent.exe", u"KestoVarRunAtTime", {2026, 12, 0, 17, 8, 30, 0, 0});
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    // An empty application, an unknown type, month 13 and an unknown handle each give 0, and none
    // may leave an entry, as the count of 2 below confirms.
    EXPECT_EQ(Set(0, DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_WAKEUP, u"", u"x"), 0u);
    EXPECT_EQ(Set(0, 9, 0, u"a.exe", u"x"), 0u);
    EXPECT_EQ(Set(0, DEV_CNT_TIME, 0, u"a.exe", u"x", {2026, 13, 0, 1, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(Set(777, DEV_CNT_EVENT, 1, u"a.exe", u"x"), 0u); // no such handle
    uint32_t needed = 0;
    // The count query succeeds without a buffer, unlike the size query for one record below, which
    // fails with an error code.
    ASSERT_TRUE(DevGetUserNotificationHandles(nullptr, 0, &needed));
    ASSERT_EQ(needed, 2u);
    uint32_t handles[2];
    ASSERT_TRUE(DevGetUserNotificationHandles(handles, 2, &needed));
    EXPECT_EQ(handles[0], a);
    EXPECT_EQ(handles[1], b);
    // The size query, then the read.
    EXPECT_FALSE(DevGetUserNotification(b, 0, &needed, nullptr));
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buf(needed);
    ASSERT_TRUE(DevGetUserNotification(b, needed, &needed, buf.data()));
    DevNotificationTrigger t;
    // The copied struct still points at strings inside buf, so buf must live while they are read.
    std::memcpy(&t, buf.data(), sizeof t);
    EXPECT_EQ(t.type, static_cast<uint32_t>(DEV_CNT_TIME));
    EXPECT_EQ(std::u16string(t.application), u"norvane_kestovar_agent.exe");
    EXPECT_EQ(std::u16string(t.arguments), u"KestoVarRunAtTime");
    EXPECT_EQ(t.startTime.hour, 8);
    EXPECT_EQ(t.startTime.minute, 30);
    // Replace by handle, then clear.
    ASSERT_EQ(Set(b, DEV_CNT_TIME, 0, u"norvane_kestovar_agent.exe", u"KestoVarRunAtTime", {2026, 12, 0, 18, 8, 30, 0, 0}), b);
    ASSERT_TRUE(DevGetUserNotificationHandles(nullptr, 0, &needed));
    EXPECT_EQ(needed, 2u);
    ASSERT_TRUE(DevClearUserNotification(a));
    EXPECT_FALSE(DevClearUserNotification(a));
    Reattach();
    ASSERT_TRUE(DevGetUserNotificationHandles(handles, 2, &needed));
    EXPECT_EQ(needed, 1u);
    EXPECT_EQ(handles[0], b);
}

TEST_F(Notifications, EventsStartTheirPrograms) {
    Set(0, DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_WAKEUP, BareHelper(), u"KestoVarRunAfterWakeup");
    Set(0, DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_TIME_CHANGE, Helper(), u"KestoVarRunAfterTimeChange");
    Set(0, DEV_CNT_EVENT, DEV_NOTIFICATION_EVENT_DEVICE_CHANGE, BareHelper(), u"AgentInternalRunDeviceChange");
    // The result is the number of programs started: one trigger waits for this event, none for the
    // next.
    EXPECT_EQ(DevRaiseEvent(DEV_NOTIFICATION_EVENT_WAKEUP), 1);
    EXPECT_EQ(DevRaiseEvent(DEV_NOTIFICATION_EVENT_OFF_AC_POWER), 0);
    EXPECT_EQ(Fired(1), "KestoVarRunAfterWakeup\n");
    // The administration's changes raise their events.
    DevSystemTime fixed{2026, 12, 0, 16, 10, 0, 0, 0};
    ASSERT_TRUE(DevAdminSetClock(DevClockMode::Fixed, 0, &fixed));
    // Fired counts lines from the start of the file, so 2 includes the wakeup line already there.
    EXPECT_NE(Fired(2).find("KestoVarRunAfterTimeChange\n"), std::string::npos);
    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", false));
    EXPECT_NE(Fired(3).find("AgentInternalRunDeviceChange\n"), std::string::npos);
    std::string trace = ReadHost("trace.log");
    EXPECT_NE(trace.find("fired (event 11)"), std::string::npos);
    EXPECT_NE(trace.find("card removed Storage Card"), std::string::npos);
    EXPECT_NE(trace.find("start \"\\Windows\\" + std::string(kHelperName) + "\" \"KestoVarRunAfterWakeup\""),
              std::string::npos)
        << trace;
}

TEST_F(Notifications, TimeNotificationsFireOnceAndStay) {
    DevSystemTime now{2026, 12, 0, 16, 10, 0, 0, 0};
    ASSERT_TRUE(DevAdminSetClock(DevClockMode::Fixed, 0, &now));
    // With the clock fixed at 10:00, 9:59 is due and 10:01 is not.
    uint32_t due = Set(0, DEV_CNT_TIME, 0, BareHelper(), u"KestoVarRunAtTime", {2026, 12, 0, 16, 9, 59, 0, 0});
    uint32_t later = Set(0, DEV_CNT_TIME, 0, BareHelper(), u"Later", {2026, 12, 0, 16, 10, 1, 0, 0});
    ASSERT_TRUE(due && later);
    EXPECT_EQ(DevFireDueNotifications(), 1);
    EXPECT_EQ(DevFireDueNotifications(), 0); // once
    Reattach();
    EXPECT_EQ(DevFireDueNotifications(), 0); // also for another process
    uint32_t needed = 0;
    ASSERT_TRUE(DevGetUserNotificationHandles(nullptr, 0, &needed));
    EXPECT_EQ(needed, 2u); // a fired notification stays registered
    // Set again (re-armed), it fires again when due.
    ASSERT_EQ(Set(due, DEV_CNT_TIME, 0, BareHelper(), u"KestoVarRunAtTime", {2026, 12, 0, 16, 10, 0, 0, 0}), due);
    EXPECT_EQ(DevFireDueNotifications(), 1);
    // Two firings of the same trigger; the later one has left no line.
    EXPECT_EQ(Fired(2), "KestoVarRunAtTime\nKestoVarRunAtTime\n");
}

TEST_F(Notifications, ProcessesGetExactlyTheirCommandLine) {
    DevProcessInfo pi{};
    ASSERT_TRUE(DevCreateProcess(BareHelper().c_str(), u"AutoBackup: Time", &pi));
    EXPECT_EQ(DevWaitForProcess(pi.process, 60000), 0u);
    // Starts at 99 so that a call which writes nothing can't pass for exit code 0.
    uint32_t code = 99;
    ASSERT_TRUE(DevGetExitCodeProcess(pi.process, &code));
    EXPECT_EQ(code, 0u);
    DevCloseHandle(pi.process);
    // The space and the colon must arrive unchanged, as one line.
    EXPECT_EQ(Fired(1), "AutoBackup: Time\n");
    EXPECT_FALSE(DevCreateProcess(u"\\Windows\\missing.exe", u"", &pi));
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_FILE_NOT_FOUND);
    std::string trace = ReadHost("trace.log");
    EXPECT_NE(trace.find("\"AutoBackup: Time\" by "), std::string::npos);
    EXPECT_NE(trace.find("start failed \"\\Windows\\missing.exe\""), std::string::npos) << trace;
}

} // namespace
