// Paths and containment, files with identifiers and CE attributes, sharing, find, mapping.
#include "fixture.h"

#include <kv/utf.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

using namespace kv;
using namespace kvtest;

namespace {

class Files : public BareDeviceTest {};

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// Every hostile path is refused by every way in, and nothing appears outside the image.
TEST_F(Files, HostilePathsAreRefused) {
    // A single component of 256 letters.
    const std::u16string longName = u"\\" + Repeat(u'a', 256);
    // Every component is short, but the whole is 1 + 100 + 1 + 100 + 1 + 60 = 263 characters, so
    // it is the total length that gets it refused.
    const std::u16string longPath = u"\\" + Repeat(u'b', 100) + u"\\" + Repeat(u'c', 100) + u"\\" + Repeat(u'd', 60);
    const std::u16string cases[] = {
        u"",
        u"x.txt",                    // relative
        u"..\\escape.txt",           // relative, upwards
        u"\\..\\escape.txt",         // above the root
        u"\\Windows\\..\\..\\escape.txt",
        u"\\.\\escape.txt",
        u"\\Windows\\.",
        u"\\...",                    // dots only
        u"\\escape.",                // trailing dot: hosts strip it
        u"\\escape ",                // trailing space
        u"C:\\escape.txt",           // drive letter
        u"\\C:\\escape.txt",
        u"\\escape:stream",          // colon
        u"\\Windows/../../escape.txt", // forward slashes
        u"/etc/escape.txt",
        u"\\\\server\\share\\escape.txt", // empty component, UNC-like
        u"\\Windows\\\\escape.txt",
        u"\\CON",                    // host device names
        u"\\nul.txt",
        u"\\Windows\\com1",
        u"\\LPT9.log",
        u"\\a<b",
        u"\\a|b",
        u"\\a\"b",
        u"\\tab\there",
        longName,
        longPath,
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.begin(), c.end()));
        // DEV_CREATE_ALWAYS would make the file if the path were let through, so a path wrongly
        // accepted leaves something for the directory checks below to find.
        DevHandle h = DevCreateFile(c.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_ALWAYS, 0);
        EXPECT_EQ(h, DEV_INVALID_HANDLE);
        EXPECT_NE(DevGetLastError(), 0u);
        EXPECT_EQ(DevGetFileAttributes(c.c_str()), DEV_INVALID_FILE_ATTRIBUTES);
        EXPECT_FALSE(DevCreateDirectory(c.c_str()));
        EXPECT_FALSE(DevDeleteFile(c.c_str()));
        // The source is a folder that exists, so the refusal can't be put down to a missing
        // source.
        EXPECT_FALSE(DevMoveFile(u"\\Windows", c.c_str()));
        DevProcessInfo pi{};
        EXPECT_FALSE(DevCreateProcess(c.c_str(), u"", &pi));
    }
    // Nothing was made beside or above the image.
    for (const auto& entry : fs::directory_iterator(root_.parent_path())) EXPECT_EQ(entry.path().filename(), "device");
    for (const auto& entry : fs::directory_iterator(root_)) {
        std::string n = Utf8(entry.path().filename());
        EXPECT_TRUE(n == "device.ini" || n == "fs" || n == "store" || n == "cards" || n == "trace.log") << n;
    }
    // Looks inside the image too: a path quietly shortened or corrected to a valid one would leave
    // an entry here besides Windows.
    std::vector<std::string> inFs;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "fs")) inFs.push_back(Utf8(entry.path().filename()));
    EXPECT_EQ(inFs, std::vector<std::string>{"Windows"});
}

TEST_F(Files, EmbeddedNulEndsThePath) {
    // The array goes on after the zero, but as a string pointer the path is just "\inside.txt".
    // The upward part must have no effect on where the file lands.
    const char16_t path[] = u"\\inside.txt\0\\..\\..\\escape.txt";
    ASSERT_TRUE(PutFile(path, "x"));
    EXPECT_TRUE(fs::exists(root_ / "fs" / "inside.txt"));
    EXPECT_FALSE(fs::exists(root_.parent_path() / "escape.txt"));
}

TEST_F(Files, NamesCompareWithoutCaseAndKeepTheirCase) {
    Drop("fs/My Documents/Report.TXT", "hello");
    EXPECT_EQ(GetFile(u"\\my documents\\report.txt"), "hello");
    DevFindData fd;
    DevHandle f = DevFindFirstFile(u"\\MY DOCUMENTS\\*.*", &fd);
    ASSERT_NE(f, DEV_INVALID_HANDLE);
    // The find reports the name as stored on the host, not in the case it was asked for.
    EXPECT_EQ(std::u16string(fd.name), u"Report.TXT");
    DevFindClose(f);
    // A new file in a folder named with other case lands in the existing folder.
    ASSERT_TRUE(PutFile(u"\\MY DOCUMENTS\\new.txt", "n"));
    // On a host that tells case apart, a second folder made as "MY DOCUMENTS" would leave this
    // path empty.
    EXPECT_TRUE(fs::exists(root_ / "fs" / "My Documents" / "new.txt"));
}

// A folder once looked at is remembered; every later change of it, by the device or by a person on
// the host, is seen by the next name that differs only in case.
TEST_F(Files, NewNamesSeeEveryChangeOfTheirFolder) {
    ASSERT_TRUE(DevCreateDirectory(u"\\Docs"));
    ASSERT_TRUE(PutFile(u"\\Docs\\seen.txt", "s"));
    // A person's change comes a clock tick after the last look: within one tick file systems without
    // fine-grained times can't tell two changes apart.
    auto person = [](auto change) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        change();
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        const char16_t* create;
        // A file already there under another case gives DEV_ERROR_FILE_EXISTS, a folder gives
        // DEV_ERROR_ACCESS_DENIED.
        uint32_t error; // 0: created under exactly that name
    };
    // The steps run in this order and build on one another: every file a step creates stays in the
    // folder and is part of the list checked at the end.
    std::vector<Step> steps = {
        {"a person drops a file", [&] { person([&] { Drop("fs/Docs/Dropped.TXT", "d"); }); }, u"\\Docs\\DROPPED.txt",
         DEV_ERROR_FILE_EXISTS},
        {"a person removes it", [&] { person([&] { fs::remove(root_ / "fs" / "Docs" / "Dropped.TXT"); }); },
         u"\\Docs\\dropped.TXT", 0},
        {"the device deletes a file", [&] { ASSERT_TRUE(DevDeleteFile(u"\\Docs\\seen.txt")); }, u"\\Docs\\SEEN.TXT", 0},
        {"the device renames a file beside it",
         [&] {
             // The rename frees the name Draft.txt, which this step then takes as draft.TXT, and
             // occupies Final.txt, which the step after it finds taken.
             ASSERT_TRUE(PutFile(u"\\Docs\\Draft.txt", "d"));
             ASSERT_TRUE(DevMoveFile(u"\\Docs\\Draft.txt", u"\\Docs\\Final.txt"));
         },
         u"\\Docs\\draft.TXT", 0},
        {"... under the new name", [] {}, u"\\Docs\\FINAL.txt", DEV_ERROR_FILE_EXISTS},
        {"the device moves a file in",
         [&] {
             ASSERT_TRUE(PutFile(u"\\Elsewhere.txt", "e"));
             ASSERT_TRUE(DevMoveFile(u"\\Elsewhere.txt", u"\\Docs\\Moved.txt"));
         },
         u"\\Docs\\moved.TXT", DEV_ERROR_FILE_EXISTS},
        {"the device makes a folder", [&] { ASSERT_TRUE(DevCreateDirectory(u"\\Docs\\Sub")); }, u"\\Docs\\SUB",
         DEV_ERROR_ACCESS_DENIED},
        {"the device removes it", [&] { ASSERT_TRUE(DevRemoveDirectory(u"\\Docs\\Sub")); }, u"\\Docs\\sub", 0},
    };
    // Of two names equal without case (only a host that tells case apart has them), either one
    // deleted leaves the other.
    const bool hostTellsCase = !fs::exists(root_ / "fs" / "DOCS");
    if (hostTellsCase)
        steps.insert(steps.end(), {
            {"a person drops two names equal without case, the device deletes one",
             [&] {
                 person([&] {
                     Drop("fs/Docs/Twin.txt", "1");
                     Drop("fs/Docs/TWIN.txt", "2");
                 });
                 // The delete must take the exact spelling and leave TWIN.txt, which then blocks
                 // the creation of twin.txt.
                 ASSERT_TRUE(DevDeleteFile(u"\\Docs\\Twin.txt"));
             },
             u"\\Docs\\twin.txt", DEV_ERROR_FILE_EXISTS},
            {"... and the other one",
             [&] {
                 // Twin.txt is put back beside the surviving TWIN.txt, and this time TWIN.txt is
                 // deleted. That leaves Twin.txt for the final list.
                 person([&] { Drop("fs/Docs/Twin.txt", "1"); });
                 ASSERT_TRUE(DevDeleteFile(u"\\Docs\\TWIN.txt"));
             },
             u"\\Docs\\twin.txt", DEV_ERROR_FILE_EXISTS},
        });
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // DEV_CREATE_NEW fails if any name equal without case is present, so the result shows
        // whether the device's view of the folder has kept up with the change.
        DevHandle h = DevCreateFile(step.create, DEV_GENERIC_WRITE, 0, DEV_CREATE_NEW, 0);
        if (step.error) {
            EXPECT_EQ(h, DEV_INVALID_HANDLE);
            EXPECT_EQ(DevGetLastError(), step.error);
            continue;
        }
        ASSERT_NE(h, DEV_INVALID_HANDLE);
        DevCloseHandle(h);
        std::u16string name(step.create);
        name = name.substr(name.find_last_of(u'\\') + 1);
        // A host that ignores case would accept any spelling here; the exact case is settled by
        // the list below.
        EXPECT_TRUE(fs::exists(root_ / "fs" / "Docs" / std::string(name.begin(), name.end())));
    }
    // Each name is there once, in the case it was made with.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root_ / "fs" / "Docs")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // In byte order capitals come before small letters. That puts Twin.txt, where the host can
    // have it, at index 3, after SEEN.TXT.
    std::vector<std::string> expected{"Final.txt", "Moved.txt", "SEEN.TXT", "draft.TXT", "dropped.TXT", "sub"};
    if (hostTellsCase) expected.insert(expected.begin() + 3, "Twin.txt");
    EXPECT_EQ(names, expected);
}

// In a batch the names of a folder are looked at once and follow the device's own changes; what a
// person changed meanwhile is seen once the batch is over.
TEST_F(Files, ABatchFollowsItsOwnChangesAndSeesAPersonsAfterIt) {
    ASSERT_TRUE(DevCreateDirectory(u"\\Docs"));
    ASSERT_TRUE(PutFile(u"\\Docs\\Old.txt", "o"));
    // Gives 0 if the file was created, otherwise the error; a file made this way stays in the
    // folder.
    const auto create = [](const char16_t* path) {
        DevHandle h = DevCreateFile(path, DEV_GENERIC_WRITE, 0, DEV_CREATE_NEW, 0);
        if (h == DEV_INVALID_HANDLE) return DevGetLastError();
        DevCloseHandle(h);
        return 0u;
    };
    DevBeginBatch();
    EXPECT_EQ(create(u"\\Docs\\OLD.TXT"), uint32_t{DEV_ERROR_FILE_EXISTS});
    EXPECT_EQ(create(u"\\Docs\\Copy.txt.~kv"), 0u);
    // The target doesn't exist yet, so the replace acts as a plain rename. Both names have to be
    // updated in the batch's view: the new one added, the old one dropped.
    ASSERT_TRUE(DevReplaceFile(u"\\Docs\\Copy.txt.~kv", u"\\Docs\\Copy.txt"));
    EXPECT_EQ(create(u"\\Docs\\COPY.TXT"), uint32_t{DEV_ERROR_FILE_EXISTS});
    EXPECT_EQ(create(u"\\Docs\\copy.txt.~KV"), 0u); // the old name went with the rename
    ASSERT_TRUE(DevDeleteFile(u"\\Docs\\Old.txt"));
    EXPECT_EQ(create(u"\\Docs\\old.TXT"), 0u);
    ASSERT_TRUE(DevCreateDirectory(u"\\Docs\\Sub"));
    // A folder made within the batch has its names followed as well, as the next line shows with
    // the same name in capitals.
    EXPECT_EQ(create(u"\\Docs\\Sub\\New.txt"), 0u);
    EXPECT_EQ(create(u"\\Docs\\SUB\\NEW.TXT"), uint32_t{DEV_ERROR_FILE_EXISTS});
    // Keeps the host change out of the clock tick of the device's own last change, so that the two
    // can be told apart by time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Drop("fs/Docs/Dropped.TXT", "d");
    // The dropped file is asked for only after this call, because within the batch the folder
    // isn't looked at again.
    DevEndBatch();
    EXPECT_EQ(create(u"\\Docs\\DROPPED.txt"), uint32_t{DEV_ERROR_FILE_EXISTS});
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root_ / "fs" / "Docs")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"Copy.txt", "Dropped.TXT", "Sub", "copy.txt.~KV", "old.TXT"};
    EXPECT_EQ(names, expected);
}

// A folder's move or removal takes what is in it and nothing of the names beside it that begin the
// same way.
TEST_F(Files, FolderMovesTakeOnlyWhatIsInThem) {
    const auto oid = [](const char16_t* path) {
        DevFindData fd;
        DevHandle f = DevFindFirstFile(path, &fd);
        if (f == DEV_INVALID_HANDLE) return 0u;
        DevFindClose(f);
        return fd.oid;
    };
    ASSERT_TRUE(DevCreateDirectory(u"\\A"));
    // In text order a space, a dot and "B" sort before the backslash and "]" directly after it, so
    // these names lie on both sides of the contents of "\A". Picking the contents by the prefix
    // "\A" alone, or by a range one step too wide, would catch some of them.
    const char16_t* beside[] = {u"\\A B.txt", u"\\A.txt", u"\\A]", u"\\AB"};
    for (const char16_t* p : beside) ASSERT_TRUE(PutFile(p, "b"));
    ASSERT_TRUE(PutFile(u"\\A\\x", "x"));
    std::vector<uint32_t> before;
    for (const char16_t* p : beside) before.push_back(oid(p));
    const uint32_t inside = oid(u"\\A\\x");
    // Zero means not found, so without this check the comparison after the move could pass on two
    // zeros.
    ASSERT_NE(inside, 0u);
    ASSERT_TRUE(DevMoveFile(u"\\A", u"\\C"));
    EXPECT_EQ(oid(u"\\C\\x"), inside);
    for (size_t i = 0; i < std::size(beside); ++i) EXPECT_EQ(oid(beside[i]), before[i]);
    // The folder must be empty before it can be removed.
    ASSERT_TRUE(DevDeleteFile(u"\\C\\x"));
    ASSERT_TRUE(DevRemoveDirectory(u"\\C"));
    for (size_t i = 0; i < std::size(beside); ++i) EXPECT_EQ(oid(beside[i]), before[i]);
}

TEST_F(Files, ReadWriteSeekAndSize) {
    DevHandle h = DevCreateFile(u"\\a.bin", DEV_GENERIC_READ | DEV_GENERIC_WRITE, 0, DEV_CREATE_NEW, 0);
    ASSERT_NE(h, DEV_INVALID_HANDLE);
    uint32_t n = 0;
    ASSERT_TRUE(DevWriteFile(h, "0123456789", 10, &n));
    // Four back from the end of ten bytes is position 6.
    EXPECT_EQ(DevSetFilePointer(h, -4, nullptr, DEV_FILE_END), 6u);
    char buf[8] = {};
    // Eight bytes are asked for and four are left: a short read succeeds and reports the smaller
    // count.
    ASSERT_TRUE(DevReadFile(h, buf, 8, &n));
    EXPECT_EQ(std::string(buf, n), "6789");
    // From position 10 this would land before the start of the file, which is refused.
    EXPECT_EQ(DevSetFilePointer(h, -100, nullptr, DEV_FILE_CURRENT), DEV_INVALID_SET_FILE_POINTER);
    EXPECT_EQ(DevSetFilePointer(h, 3, nullptr, DEV_FILE_BEGIN), 3u);
    // Cuts the file at the current position, so its size becomes 3.
    ASSERT_TRUE(DevSetEndOfFile(h));
    // Starts at 1 to show that the call writes the high half even when it is 0.
    uint32_t high = 1;
    EXPECT_EQ(DevGetFileSize(h, &high), 3u);
    EXPECT_EQ(high, 0u);
    DevCloseHandle(h);
    // Dispositions.
    EXPECT_EQ(DevCreateFile(u"\\a.bin", DEV_GENERIC_READ, 0, DEV_CREATE_NEW, 0), DEV_INVALID_HANDLE);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_FILE_EXISTS);
    EXPECT_EQ(DevCreateFile(u"\\none.bin", DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0), DEV_INVALID_HANDLE);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_FILE_NOT_FOUND);
    // A missing folder is reported differently from a missing file in an existing folder, as in
    // the open before.
    EXPECT_EQ(DevCreateFile(u"\\nodir\\none.bin", DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0), DEV_INVALID_HANDLE);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_PATH_NOT_FOUND);
    h = DevCreateFile(u"\\a.bin", DEV_GENERIC_READ, 0, DEV_OPEN_ALWAYS, 0);
    // The open succeeds and still sets an error code, to say that the file was already there. It
    // has to be read before any other call.
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_ALREADY_EXISTS);
    uint32_t w = 0;
    EXPECT_FALSE(DevWriteFile(h, "x", 1, &w));
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_ACCESS_DENIED);
    DevCloseHandle(h);
}

TEST_F(Files, ObjectIdentifiers) {
    ASSERT_TRUE(DevCreateDirectory(u"\\Docs"));
    ASSERT_TRUE(PutFile(u"\\Docs\\a.txt", "a"));
    // Placed in the host folder directly, so the device gives it an identifier without having
    // created it.
    Drop("fs/Docs/dropped.txt", "d");
    uint32_t dir = OidOf(u"\\Docs");
    uint32_t a = OidOf(u"\\Docs\\a.txt");
    uint32_t dropped = OidOf(u"\\Docs\\dropped.txt");
    EXPECT_NE(dir, 0u);
    EXPECT_NE(a, 0u);
    EXPECT_NE(dropped, 0u);
    EXPECT_NE(a, dropped);
    // Stable while the object exists, also across processes (a fresh attach reads the store).
    ASSERT_TRUE(PutFile(u"\\Docs\\a.txt", "changed"));
    Reattach();
    // Both identifiers have to survive the reattach, including that of the file the device only
    // came across.
    EXPECT_EQ(OidOf(u"\\Docs\\a.txt"), a);
    EXPECT_EQ(OidOf(u"\\Docs\\dropped.txt"), dropped);
    // A move keeps it; delete and re-create gives a new one.
    ASSERT_TRUE(DevMoveFile(u"\\Docs\\a.txt", u"\\Docs\\b.txt"));
    EXPECT_EQ(OidOf(u"\\Docs\\b.txt"), a);
    ASSERT_TRUE(DevDeleteFile(u"\\Docs\\b.txt"));
    ASSERT_TRUE(PutFile(u"\\Docs\\b.txt", "again"));
    uint32_t again = OidOf(u"\\Docs\\b.txt");
    // The same path, but a new object: an identifier held from before the delete must not lead to
    // the new file.
    EXPECT_NE(again, a);
    // Object information by identifier.
    DevOidInfo info;
    ASSERT_TRUE(DevOidGetInfo(again, &info));
    EXPECT_EQ(info.objType, DEV_OBJTYPE_FILE);
    EXPECT_EQ(std::u16string(info.fileName), u"\\Docs\\b.txt");
    // "again" is five bytes long.
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.parentOid, dir);
    ASSERT_TRUE(DevOidGetInfo(dir, &info));
    EXPECT_EQ(info.objType, DEV_OBJTYPE_DIRECTORY);
    EXPECT_TRUE(info.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(DevOidGetInfo(a, &info)); // gone
}

TEST_F(Files, RomFilesCannotBeWrittenOrDeleted) {
    ASSERT_TRUE(PutFile(u"\\Windows\\rom.dll", "rom"));
    ASSERT_TRUE(PutFile(u"\\Windows\\module.dll", "mod"));
    // The contents are written first, since once the file carries a ROM attribute it can't be
    // opened for writing.
    ASSERT_TRUE(DevAdminSetFileAttributes(u"\\Windows\\rom.dll", DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(DevAdminSetFileAttributes(u"\\Windows\\module.dll", DEV_FILE_ATTRIBUTE_ROMMODULE));
    for (const char16_t* p : {u"\\Windows\\rom.dll", u"\\Windows\\module.dll"}) {
        SCOPED_TRACE(std::string(p, p + std::char_traits<char16_t>::length(p)));
        EXPECT_EQ(DevCreateFile(p, DEV_GENERIC_WRITE, 0, DEV_OPEN_EXISTING, 0), DEV_INVALID_HANDLE);
        EXPECT_EQ(DevGetLastError(), DEV_ERROR_ACCESS_DENIED);
        // Read access alone would be allowed, but DEV_CREATE_ALWAYS empties an existing file and
        // so counts as a change.
        EXPECT_EQ(DevCreateFile(p, DEV_GENERIC_READ, 0, DEV_CREATE_ALWAYS, 0), DEV_INVALID_HANDLE);
        EXPECT_FALSE(DevDeleteFile(p));
        EXPECT_EQ(DevGetLastError(), DEV_ERROR_ACCESS_DENIED);
        EXPECT_FALSE(DevMoveFile(p, u"\\moved.dll"));
        // If the ordinary call could clear the attributes, the refusals above could be lifted by
        // any program.
        EXPECT_FALSE(DevSetFileAttributes(p, 0));
        EXPECT_NE(GetFile(p), "<missing>"); // reading is fine
    }
    // The refused calls have left the attributes exactly as they were set.
    EXPECT_EQ(DevGetFileAttributes(u"\\Windows\\rom.dll"), DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_SYSTEM);
    // CE's own call can't make a file ROM.
    ASSERT_TRUE(PutFile(u"\\plain.txt", "p"));
    // The call succeeds but drops the ROM bit without an error; only the hidden attribute is kept.
    ASSERT_TRUE(DevSetFileAttributes(u"\\plain.txt", DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(DevGetFileAttributes(u"\\plain.txt"), static_cast<uint32_t>(DEV_FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(DevSetFileAttributes(u"\\plain.txt", DEV_FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DevDeleteFile(u"\\plain.txt"));
}

TEST_F(Files, SharingRefusals) {
    struct Case {
        // The rule works both ways: each open's access must be covered by the other's share. In
        // the fifth case the first open shares everything, yet it holds write access and the
        // second shares only reading, so the second is refused.
        uint32_t access1, share1, access2, share2;
        bool second;
    } cases[] = {
        {DEV_GENERIC_READ, 0, DEV_GENERIC_READ, DEV_FILE_SHARE_READ, false},
        {DEV_GENERIC_READ, DEV_FILE_SHARE_READ, DEV_GENERIC_READ, DEV_FILE_SHARE_READ, true},
        {DEV_GENERIC_READ, DEV_FILE_SHARE_READ, DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ, false},
        {DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ, DEV_GENERIC_READ, DEV_FILE_SHARE_READ, false},
        {DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ, DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE, true},
        {DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE, DEV_GENERIC_READ, DEV_FILE_SHARE_READ, false},
        {DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE, DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ, true},
    };
    ASSERT_TRUE(PutFile(u"\\s.txt", "s"));
    // The same refusals hold for an open in another process.
#ifdef _WIN32
    const char* helperName = "helper.exe";
#else
    const char* helperName = "helper";
#endif
    // Copied into the image because a process is started by its device path.
    fs::copy_file(fs::u8path(KV_TEST_HELPER_HOST), root_ / "fs" / "Windows" / helperName);
    const std::string helper8 = std::string("\\Windows\\") + helperName;
    const std::u16string helper(helper8.begin(), helper8.end());
    auto openElsewhere = [&](uint32_t access, uint32_t share) {
        const std::string args8 = "--open " + std::to_string(access) + " " + std::to_string(share);
        const std::u16string args(args8.begin(), args8.end());
        DevProcessInfo pi{};
        uint32_t code = 99;
        // 99 means the program didn't start, and 98 that it didn't end in time or gave no exit
        // code. No case expects either, so both show up as failures.
        if (!DevCreateProcess(helper.c_str(), args.c_str(), &pi)) return code;
        if (DevWaitForProcess(pi.process, 60000) != 0 || !DevGetExitCodeProcess(pi.process, &code)) code = 98;
        DevCloseHandle(pi.process);
        return code;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2);
        DevHandle a = DevCreateFile(u"\\s.txt", c.access1, c.share1, DEV_OPEN_EXISTING, 0);
        ASSERT_NE(a, DEV_INVALID_HANDLE);
        // The other spelling and the mapping variant of the open must meet the same refusal:
        // sharing belongs to the file, not to the name or the call used.
        DevHandle b = DevCreateFileForMapping(u"\\S.TXT", c.access2, c.share2, DEV_OPEN_EXISTING, 0);
        EXPECT_EQ(b != DEV_INVALID_HANDLE, c.second);
        if (b == DEV_INVALID_HANDLE) {
            EXPECT_EQ(DevGetLastError(), DEV_ERROR_SHARING_VIOLATION);
        } else {
            DevCloseHandle(b);
        }
        // The second handle is closed by now, so the other process meets only the first one.
        EXPECT_EQ(openElsewhere(c.access2, c.share2), c.second ? 0u : static_cast<uint32_t>(DEV_ERROR_SHARING_VIOLATION));
        // No share mode allows a delete: it is refused even in the cases where the first open
        // shares both reading and writing.
        EXPECT_FALSE(DevDeleteFile(u"\\s.txt"));
        EXPECT_EQ(DevGetLastError(), DEV_ERROR_SHARING_VIOLATION);
        DevCloseHandle(a);
    }
    EXPECT_TRUE(DevDeleteFile(u"\\s.txt"));
}

// A file open in one program can be neither removed nor replaced by another, whichever of the two holds
// it and (under Wine) whichever file path each is on; once it is closed, both go ahead.
class FilesElsewhere : public Files {
protected:
    void SetUp() override {
        Files::SetUp();
        // A fatal failure in the base set-up only returns from that function, so it has to be
        // checked before going on.
        if (HasFatalFailure()) return;
#ifdef _WIN32
        const char* name = "helper.exe";
#else
        const char* name = "helper";
#endif
        fs::copy_file(fs::u8path(KV_TEST_HELPER_HOST), root_ / "fs" / "Windows" / name);
        helper_ = u"\\Windows\\" + std::u16string(name, name + std::strlen(name));
        ASSERT_TRUE(PutFile(u"\\s.txt", "kept"));
        ASSERT_TRUE(PutFile(u"\\from.txt", "new"));
    }
    // Runs the helper to its end and gives its exit code, which is 0 or the error it met; 99
    // stands for a program that couldn't be started.
    uint32_t Run(const char16_t* args, bool otherPath) {
        DevProcessInfo pi{};
        if (!StartOnPath(helper_.c_str(), args, otherPath, &pi)) return 99;
        return Finish(&pi);
    }
    std::u16string helper_;
};

TEST_F(FilesElsewhere, AFileHeldOpenByAnotherProgramStaysAsItIs) {
    for (const bool otherPath : OtherPaths()) {
        SCOPED_TRACE(otherPath ? "on the other path" : "on the same path");
        DevProcessInfo pi{};
        // The file \holding is the signal between the two programs: the test waits for it to
        // appear before trying anything, and deletes it before waiting for the helper to end.
        ASSERT_TRUE(StartOnPath(helper_.c_str(), u"--hold \\s.txt \\holding", otherPath, &pi));
        // Waits at most 6000 times 10 ms, one minute, so a helper that never gets the file fails
        // the test instead of hanging it.
        for (int i = 0; i < 6000 && DevGetFileAttributes(u"\\holding") == DEV_INVALID_FILE_ATTRIBUTES; ++i) DevSleep(10);
        ASSERT_NE(DevGetFileAttributes(u"\\holding"), DEV_INVALID_FILE_ATTRIBUTES) << "the holder never held it";
        EXPECT_FALSE(DevReplaceFile(u"\\from.txt", u"\\s.txt"));
        EXPECT_EQ(DevGetLastError(), DEV_ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(DevDeleteFile(u"\\s.txt"));
        EXPECT_EQ(DevGetLastError(), DEV_ERROR_SHARING_VIOLATION);
        // This open asks only to read and shares reading, so the refusal shows that the helper's
        // own open shares nothing.
        EXPECT_EQ(DevCreateFile(u"\\s.txt", DEV_GENERIC_READ, DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING, 0), DEV_INVALID_HANDLE);
        EXPECT_EQ(DevGetLastError(), DEV_ERROR_SHARING_VIOLATION);
        ASSERT_TRUE(DevDeleteFile(u"\\holding"));
        EXPECT_EQ(Finish(&pi), 0u);
        // Readable only now that the helper has let go; the refused replace and delete must have
        // changed neither file.
        EXPECT_EQ(GetFile(u"\\s.txt"), "kept");
        EXPECT_EQ(GetFile(u"\\from.txt"), "new");
    }
    // Done once, after both rounds, because a successful replace uses up \from.txt, which each
    // round needs.
    EXPECT_TRUE(DevReplaceFile(u"\\from.txt", u"\\s.txt"));
    EXPECT_EQ(GetFile(u"\\s.txt"), "new");
}

TEST_F(FilesElsewhere, AnotherProgramCantRemoveOrReplaceAFileHeldOpenHere) {
    // Each refused while the file is open here, and done once it is closed.
    const char16_t* const programs[] = {u"--open 2147483648 1", u"--replace \\from.txt \\s.txt", u"--remove \\s.txt"};
    for (const bool otherPath : OtherPaths()) {
        SCOPED_TRACE(otherPath ? "on the other path" : "on the same path");
        for (const char16_t* args : programs) {
            SCOPED_TRACE(kv::Utf16ToUtf8(args));
            // Both files are written anew for each program, since the second run of the replace or
            // the remove takes them away.
            ASSERT_TRUE(PutFile(u"\\s.txt", "kept"));
            ASSERT_TRUE(PutFile(u"\\from.txt", "new"));
            // Shares nothing, so even the program that only wants to read must be refused.
            DevHandle h = DevCreateFile(u"\\s.txt", DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0);
            ASSERT_NE(h, DEV_INVALID_HANDLE);
            EXPECT_EQ(Run(args, otherPath), static_cast<uint32_t>(DEV_ERROR_SHARING_VIOLATION));
            DevCloseHandle(h);
            EXPECT_EQ(GetFile(u"\\s.txt"), "kept");
            // The same command again, with only the handle closed in between, so the earlier
            // refusal can't have had another cause.
            EXPECT_EQ(Run(args, otherPath), 0u);
        }
    }
}

#ifndef _WIN32
// Programs of the Win32 build under Wine, on the direct path and on the Win32 calls, keep the same
// sharing with this one: an open here refuses their conflicting opens and removals, and lets the
// others be.
TEST_F(Files, SharingHoldsWithProgramsOfTheWin32Build) {
    const std::string loader = WineLoader(), helper = Win32Helper();
    if (loader.empty() || !fs::exists(fs::u8path(helper)))
        GTEST_SKIP() << "needs Wine, WINEPREFIX and the Win32 build's helper.exe (" << helper << ")";
    const struct {
        uint32_t access, share;
        std::vector<std::string> args; // the other program's
        uint32_t code;                 // its exit: 0 or its error
    } cases[] = {
        {DEV_GENERIC_READ, 0, {"--open", "2147483648", "1"}, DEV_ERROR_SHARING_VIOLATION},
        {DEV_GENERIC_READ, DEV_FILE_SHARE_READ, {"--open", "2147483648", "1"}, 0},
        {DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ, {"--open", "2147483648", "1"}, DEV_ERROR_SHARING_VIOLATION},
        {DEV_GENERIC_READ, DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE, {"--remove", "\\s.txt"}, DEV_ERROR_SHARING_VIOLATION},
    };
    // The empty setting leaves the program on its default path; the other one switches it to the
    // Win32 calls.
    for (const char* path : {"", "KESTOVAR_HOST=win32"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << path << " " << c.access << "/" << c.share << " then " << c.args[0]);
            ASSERT_TRUE(PutFile(u"\\s.txt", "s"));
            DevHandle a = DevCreateFile(u"\\s.txt", c.access, c.share, DEV_OPEN_EXISTING, 0);
            ASSERT_NE(a, DEV_INVALID_HANDLE);
            std::vector<std::string> argv{loader, helper};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const pid_t pid = Spawn(argv, Utf8(root_), path);
            ASSERT_GT(pid, 0);
            int status = 0;
            // Waits for the program to end while the file is still open here; closing it earlier
            // would let the conflicting calls through.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            // An exit status carries only eight bits, so this comparison works for error codes
            // below 256.
            EXPECT_EQ(static_cast<uint32_t>(WEXITSTATUS(status)), c.code);
            DevCloseHandle(a);
        }
    }
}
#endif

// A replace goes ahead only over a plain file nobody has open; whatever it refuses, both names keep
// what they held.
TEST_F(Files, ReplaceRefusesWhatItMustNotReplace) {
    struct Case {
        const char* what;
        uint32_t error;
        std::function<void()> arrange, undo;
    };
    // Shared by the lambdas below: arrange stores the handle here and undo closes the same one, so
    // each arrange needs its undo before the next case.
    DevHandle open = DEV_INVALID_HANDLE;
    const Case cases[] = {
        {"read-only target", DEV_ERROR_ACCESS_DENIED,
         [] { DevSetFileAttributes(u"\\to.txt", DEV_FILE_ATTRIBUTE_READONLY); },
         [] { DevSetFileAttributes(u"\\to.txt", DEV_FILE_ATTRIBUTE_ARCHIVE); }},
        {"target open", DEV_ERROR_SHARING_VIOLATION,
         [&] { open = DevCreateFile(u"\\TO.txt", DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0); },
         [&] { DevCloseHandle(open); }},
        {"source open", DEV_ERROR_SHARING_VIOLATION,
         [&] { open = DevCreateFile(u"\\from.txt", DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0); },
         [&] { DevCloseHandle(open); }},
    };
    ASSERT_TRUE(PutFile(u"\\from.txt", "new"));
    ASSERT_TRUE(PutFile(u"\\to.txt", "kept"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_FALSE(DevReplaceFile(u"\\from.txt", u"\\to.txt"));
        // Read before undo, whose own calls may set another error.
        EXPECT_EQ(DevGetLastError(), c.error);
        c.undo();
        // GetFile has to open the file, which the handle held by two of the cases would refuse, so
        // undo comes first.
        EXPECT_EQ(GetFile(u"\\from.txt"), "new");
        EXPECT_EQ(GetFile(u"\\to.txt"), "kept");
    }
    ASSERT_TRUE(DevCreateDirectory(u"\\folder"));
    // A folder is never replaced by a file, whatever case it is named in.
    EXPECT_FALSE(DevReplaceFile(u"\\from.txt", u"\\Folder"));
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_ACCESS_DENIED);
    EXPECT_EQ(DevGetFileAttributes(u"\\folder"), uint32_t{DEV_FILE_ATTRIBUTE_DIRECTORY});
    EXPECT_EQ(GetFile(u"\\from.txt"), "new");
    // With the obstacles gone the same call succeeds, which shows that the refusals came from
    // them.
    ASSERT_TRUE(DevReplaceFile(u"\\from.txt", u"\\to.txt"));
    EXPECT_EQ(GetFile(u"\\to.txt"), "new");
    EXPECT_EQ(GetFile(u"\\from.txt"), "<missing>");
}

// A rename that changes only the case of a name, of a file or of a folder with files in it, keeps
// the object and what it holds, and the folder lists the new name.
TEST_F(Files, RenamesThatChangeOnlyCase) {
    // Large enough for a second copy or a double count to stand out from the store's ordinary
    // bookkeeping.
    const std::string data(65536, 'd');
    ASSERT_TRUE(PutFile(u"\\from.txt", data));
    ASSERT_TRUE(DevCreateDirectory(u"\\folder"));
    ASSERT_TRUE(PutFile(u"\\folder\\in.txt", "inside"));
    const uint32_t file = OidOf(u"\\from.txt"), folder = OidOf(u"\\folder");
    DevStoreInformation before{}, after{};
    ASSERT_TRUE(DevGetStoreInformation(&before));
    // Compared without case, the target name already exists: it is the source itself. The move
    // must not refuse it the way it refuses another object's name.
    ASSERT_TRUE(DevMoveFile(u"\\from.txt", u"\\FROM.TXT")) << DevGetLastError();
    ASSERT_TRUE(DevMoveFile(u"\\folder", u"\\Folder")) << DevGetLastError();
    EXPECT_EQ(GetFile(u"\\from.txt"), data);
    EXPECT_EQ(GetFile(u"\\FOLDER\\IN.TXT"), "inside");
    EXPECT_EQ(OidOf(u"\\from.txt"), file);
    EXPECT_EQ(OidOf(u"\\folder"), folder);
    ASSERT_TRUE(DevGetStoreInformation(&after));
    // The limit is 32768 bytes; a leftover copy of the data would cost about 65536.
    EXPECT_LT(before.freeSize - after.freeSize, data.size() / 2); // the file replaced nothing, not itself
    for (const char16_t* name : {u"\\FROM.TXT", u"\\Folder"}) {
        DevFindData fd;
        const DevHandle find = DevFindFirstFile(name, &fd);
        ASSERT_NE(find, DEV_INVALID_HANDLE);
        // Skips the leading backslash. The comparison is exact, so the old spelling would fail.
        EXPECT_EQ(std::u16string(fd.name), std::u16string(name + 1));
        DevFindClose(find);
    }
}

TEST_F(Files, FindListsCardsAsMountedFolders) {
    ASSERT_TRUE(PutFile(u"\\root.txt", "r"));
    // Writing below the card's name goes to the card's own host folder under cards, not to fs.
    ASSERT_TRUE(PutFile(u"\\Storage Card\\oncard.txt", "c"));
    EXPECT_TRUE(fs::exists(root_ / "cards" / "Storage Card" / "oncard.txt"));
    auto list = [](const char16_t* pattern) {
        std::vector<std::pair<std::u16string, uint32_t>> out;
        DevFindData fd;
        DevHandle f = DevFindFirstFile(pattern, &fd);
        if (f == DEV_INVALID_HANDLE) return out;
        // The first entry already comes with DevFindFirstFile, so it is stored before the next one
        // is asked for.
        do out.emplace_back(fd.name, fd.attributes);
        while (DevFindNextFile(f, &fd));
        EXPECT_EQ(DevGetLastError(), 18u);
        DevFindClose(f);
        return out;
    };
    auto root = list(u"\\*.*");
    // The file, the card and the Windows folder, sorted without case: a case-sensitive order would
    // put root.txt last.
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root[0].first, u"root.txt");
    EXPECT_EQ(root[1].first, u"Storage Card");
    EXPECT_EQ(root[1].second, static_cast<uint32_t>(DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_TEMPORARY));
    EXPECT_EQ(root[2].first, u"Windows");
    // The pattern looks only in the root itself, so oncard.txt isn't counted.
    EXPECT_EQ(list(u"\\*.txt").size(), 1u);
    EXPECT_EQ(list(u"\\Storage Card\\*").size(), 1u);
    EXPECT_EQ(DevGetFileAttributes(u"\\Storage Card"),
              static_cast<uint32_t>(DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_TEMPORARY));
    EXPECT_FALSE(DevRemoveDirectory(u"\\Storage Card"));
    // Cards: enumeration, and an ejected card is gone from "\".
    DevFindData fd;
    DevHandle c = DevFindFirstFlashCard(&fd);
    ASSERT_NE(c, DEV_INVALID_HANDLE);
    EXPECT_EQ(std::u16string(fd.name), u"Storage Card");
    EXPECT_FALSE(DevFindNextFlashCard(c, &fd));
    DevFindClose(c);
    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", false));
    // Only root.txt and Windows remain.
    EXPECT_EQ(list(u"\\*.*").size(), 2u);
    EXPECT_EQ(DevGetFileAttributes(u"\\Storage Card\\oncard.txt"), DEV_INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(DevFindFirstFlashCard(&fd), DEV_INVALID_HANDLE);
    ASSERT_TRUE(DevAdminSetCardInserted("Storage Card", true));
    // Ejecting only hides the card; its files are back when it is inserted again.
    EXPECT_EQ(GetFile(u"\\Storage Card\\oncard.txt"), "c");
    // A missing folder and a folder without a match give different errors, just as opens do.
    EXPECT_EQ(DevFindFirstFile(u"\\nothing\\*.*", &fd), DEV_INVALID_HANDLE);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DevFindFirstFile(u"\\*.none", &fd), DEV_INVALID_HANDLE);
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, MappedViewsShowTheContents) {
    // One byte, a little more than 65536 and several times that, so views of one and of several
    // granules are covered.
    for (size_t size : {size_t{1}, size_t{70000}, size_t{300000}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // The i / 251 term breaks the 256-byte cycle of i * 7, so a view at a wrong offset is
        // noticed. Byte 0 is 0, while byte 65536 is 0 + 261, which is 5 after the cast.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
        ASSERT_TRUE(PutFile(u"\\m.bin", content));
        DevHandle f = DevCreateFileForMapping(u"\\m.bin", DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, DEV_FILE_FLAG_RANDOM_ACCESS);
        ASSERT_NE(f, DEV_INVALID_HANDLE);
        DevHandle m = DevCreateFileMapping(f, DEV_PAGE_READONLY, 0, 0);
        ASSERT_NE(m, DEV_INVALID_HANDLE);
        DevCloseHandle(f); // the mapping keeps the file
        const void* v = DevMapViewOfFile(m, DEV_FILE_MAP_READ, 0, 0, 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::memcmp(v, content.data(), size), 0);
        // A view's offset must be a multiple of the granularity: 4096 is refused, while 65536
        // below is accepted.
        EXPECT_EQ(DevMapViewOfFile(m, DEV_FILE_MAP_READ, 0, 4096, 0), nullptr); // not on the granularity
        EXPECT_EQ(DevGetLastError(), DEV_ERROR_INVALID_PARAMETER);
        if (size > 65536) {
            const void* tail = DevMapViewOfFile(m, DEV_FILE_MAP_READ, 0, 65536, 0);
            ASSERT_NE(tail, nullptr);
            // The second view exists beside the first and begins at the offset asked for; for
            // 70000 bytes it holds the last 4464.
            EXPECT_EQ(std::memcmp(tail, content.data() + 65536, size - 65536), 0);
            EXPECT_TRUE(DevUnmapViewOfFile(tail));
        }
        EXPECT_TRUE(DevUnmapViewOfFile(v));
        // The address is no longer a view after the first unmap, so a repeat is refused and does
        // no harm.
        EXPECT_FALSE(DevUnmapViewOfFile(v));
        DevCloseHandle(m);
    }
    ASSERT_TRUE(PutFile(u"\\empty.bin", ""));
    DevHandle f = DevCreateFileForMapping(u"\\empty.bin", DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0);
    // A file without contents can't be mapped, so callers have to treat an empty file separately.
    EXPECT_EQ(DevCreateFileMapping(f, DEV_PAGE_READONLY, 0, 0), DEV_INVALID_HANDLE);
    DevCloseHandle(f);
}

TEST_F(Files, DirectoriesMoveAndTimes) {
    ASSERT_TRUE(DevCreateDirectory(u"\\A"));
    EXPECT_FALSE(DevCreateDirectory(u"\\A"));
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(DevCreateDirectory(u"\\X\\Y"));
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_PATH_NOT_FOUND);
    ASSERT_TRUE(PutFile(u"\\A\\f.txt", "f"));
    uint32_t oid = OidOf(u"\\A\\f.txt");
    EXPECT_FALSE(DevRemoveDirectory(u"\\A"));
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_DIR_NOT_EMPTY);
    // A folder can't be moved into itself.
    EXPECT_FALSE(DevMoveFile(u"\\A", u"\\A\\inner"));
    ASSERT_TRUE(DevMoveFile(u"\\A", u"\\B"));
    EXPECT_EQ(OidOf(u"\\B\\f.txt"), oid);
    ASSERT_TRUE(PutFile(u"\\B\\g.txt", "g"));
    // A move refuses an existing target, while the replace below takes it over.
    EXPECT_FALSE(DevMoveFile(u"\\B\\f.txt", u"\\B\\g.txt"));
    EXPECT_EQ(DevGetLastError(), DEV_ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(DevReplaceFile(u"\\B\\f.txt", u"\\B\\g.txt"));
    EXPECT_EQ(GetFile(u"\\B\\g.txt"), "f");
    // The identifier comes with the source; that of the replaced file is not carried on.
    EXPECT_EQ(OidOf(u"\\B\\g.txt"), oid);
    // The last argument makes the copy fail if the target exists, so the same call is refused the
    // second time.
    ASSERT_TRUE(DevCopyFile(u"\\B\\g.txt", u"\\B\\copy.txt", true));
    EXPECT_FALSE(DevCopyFile(u"\\B\\g.txt", u"\\B\\copy.txt", true));
    EXPECT_EQ(GetFile(u"\\B\\copy.txt"), "f");
    // Times: the creation time is the device's, the write time the host file's.
    DevHandle h = DevCreateFile(u"\\B\\g.txt", DEV_GENERIC_WRITE, 0, DEV_OPEN_EXISTING, 0);
    uint64_t created = 130000000000000000ULL, written = 131000000000000000ULL;
    ASSERT_TRUE(DevSetFileTime(h, &created, nullptr, &written));
    uint64_t c = 0, a = 0, w = 0;
    ASSERT_TRUE(DevGetFileTime(h, &c, &a, &w));
    EXPECT_EQ(c, created);
    // Compared in whole seconds, 10000000 ticks each, because the host's file system may store the
    // time more coarsely.
    EXPECT_EQ(w / 10000000, written / 10000000);
    // The open file tells what a find of its path tells, the moved-in identifier included.
    DevFileInformation byHandle{};
    ASSERT_TRUE(DevGetFileInformationByHandle(h, &byHandle));
    DevFindData found{};
    const DevHandle find = DevFindFirstFile(u"\\B\\g.txt", &found);
    ASSERT_NE(find, DEV_INVALID_HANDLE);
    DevFindClose(find);
    // Still the identifier f.txt got when it was created in the folder then called A, carried
    // through the folder's move and the replace.
    EXPECT_EQ(byHandle.oid, oid);
    EXPECT_EQ(byHandle.attributes, found.attributes);
    EXPECT_EQ(byHandle.creationTime, found.creationTime);
    EXPECT_EQ(byHandle.lastWriteTime, found.lastWriteTime);
    EXPECT_EQ(byHandle.sizeLow, found.sizeLow);
    EXPECT_EQ(byHandle.sizeHigh, 0u);
    // The handle has to go before the deletes below, since an open file can't be deleted and a
    // folder that still holds files can't be removed.
    DevCloseHandle(h);
    ASSERT_TRUE(DevDeleteFile(u"\\B\\g.txt"));
    ASSERT_TRUE(DevDeleteFile(u"\\B\\copy.txt"));
    ASSERT_TRUE(DevRemoveDirectory(u"\\B"));
}

} // namespace
