// The shared store: damage is reported with the file's name, several processes write at once, a
// writer killed at any instant leaves every completed operation and nothing half-done.
#include "fixture.h"

#include "host.h"
#include "platform/shim/host_shim.h"
#include "store.h"
#include "util.h"

#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

using namespace kv;
using namespace kvtest;

namespace {

#ifdef _WIN32
const char* kHelperName = "helper.exe";
#else
const char* kHelperName = "helper";
#endif

class Store : public BareDeviceTest {
protected:
    void SetUp() override {
        BareDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        fs::copy_file(fs::u8path(KV_TEST_HELPER_HOST), root_ / "fs" / "Windows" / kHelperName);
        Reattach();
    }
    void WriteSome() {
        DevHKey k = 0;
        ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_LOCAL_MACHINE, u"Ident", &k, nullptr), 0);
        for (int i = 0; i < 20; ++i) {
            std::u16string name = u"value" + std::u16string(1, static_cast<char16_t>(u'a' + i));
            ASSERT_EQ(DevRegSetValueEx(k, name.c_str(), DEV_REG_SZ, reinterpret_cast<const uint8_t*>(u"data"), 10), 0);
        }
        DevRegCloseKey(k);
    }
    std::string Pattern(int id, int i) {
        std::string s(2000, '\0');
        for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>('a' + (id * 7 + i * 13 + static_cast<int>(k)) % 26);
        return s;
    }
    static std::u16string WriterKey(int id) { return u"Writer\\" + std::u16string(1, static_cast<char16_t>(u'0' + id)); }
    // How many values writer `id` has written so far. A writer at work is waited for with this alone:
    // reading all its records while it keeps adding them is a chase the reader may never win.
    int ValuesWritten(int id) {
        DevHKey k = 0;
        uint32_t count = 0;
        if (DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, WriterKey(id).c_str(), 0, 0, &k) != 0) return 0;
        if (DevRegQueryInfoKey(k, nullptr, nullptr, &count, nullptr, nullptr, nullptr) != 0) count = 0;
        DevRegCloseKey(k);
        return static_cast<int>(count);
    }
    // Writer `id`'s values must be v0..v(n-1) with the right data; its records 0..m-1 with m n or n-1.
    void CheckWriter(int id, int* values, int* records) {
        DevHKey k = 0;
        *values = 0;
        *records = 0;
        if (DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, WriterKey(id).c_str(), 0, 0, &k) == 0) {
            uint32_t count = 0;
            ASSERT_EQ(DevRegQueryInfoKey(k, nullptr, nullptr, &count, nullptr, nullptr, nullptr), 0);
            for (uint32_t i = 0; i < count; ++i) {
                std::string name = "v" + std::to_string(i);
                std::u16string wname(name.begin(), name.end());
                std::string data(4000, '\0');
                uint32_t size = 4000, type = 0;
                ASSERT_EQ(DevRegQueryValueEx(k, wname.c_str(), &type, reinterpret_cast<uint8_t*>(data.data()), &size), 0)
                    << "value " << i << " of " << count;
                data.resize(size);
                ASSERT_EQ(data, Pattern(id, static_cast<int>(i)));
            }
            *values = static_cast<int>(count);
            DevRegCloseKey(k);
        }
        uint32_t db = 0;
        DevHandle h = DevOpenDatabase(&db, u"Writer", 0, DEV_CEDB_AUTOINCREMENT);
        if (h == DEV_INVALID_HANDLE) return;
        DevHandle heap = DevHeapCreate(0, 0, 0);
        std::set<uint32_t> seen;
        uint8_t* buf = nullptr;
        uint32_t size = 0;
        uint16_t n = 0;
        while (DevReadRecordProps(h, DEV_CEDB_ALLOWREALLOC, &n, &buf, &size, heap)) {
            auto* p = reinterpret_cast<DevPropVal*>(buf);
            ASSERT_EQ(n, 3);
            if (p[0].val.ulVal != static_cast<uint32_t>(id)) continue;
            std::string blob(reinterpret_cast<char*>(p[2].val.blob.data), p[2].val.blob.size);
            ASSERT_EQ(blob, Pattern(id, static_cast<int>(p[1].val.ulVal)));
            ASSERT_TRUE(seen.insert(p[1].val.ulVal).second);
        }
        DevHeapDestroy(heap);
        DevCloseHandle(h);
        *records = static_cast<int>(seen.size());
        if (!seen.empty()) {
            EXPECT_EQ(*seen.rbegin() + 1, seen.size()); // no gaps
        }
    }
    fs::path StoreFile(const char* name) { return root_ / "store" / name; }
};

// The store's checksum is the standard CRC-32 whatever the length, alignment and split of the data:
// stores written before stay readable.
TEST(StoreChecksum, IsTheStandardCrc32) {
    EXPECT_EQ(util::Crc32("123456789", 9), 0xCBF43926u);
    auto bitwise = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(64);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    for (size_t start = 0; start < 8; ++start)
        for (size_t n = 0; start + n <= bytes.size(); ++n) {
            const uint8_t* p = bytes.data() + start;
            ASSERT_EQ(util::Crc32(p, n), bitwise(p, n)) << start << " " << n;
            const size_t cut = n / 3;
            ASSERT_EQ(util::Crc32(p + cut, n - cut, util::Crc32(p, cut)), bitwise(p, n)) << start << " " << n;
        }
}

TEST_F(Store, DamageIsReportedWithTheFileName) {
    WriteSome();
    DevDetach();
    std::string log;
    {
        std::ifstream in(StoreFile("log.1"), std::ios::binary);
        log.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string commit;
    {
        std::ifstream in(StoreFile("commit"), std::ios::binary);
        commit.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(log.size(), 200u);
    struct Case {
        const char* what;
        std::string logBytes, commitBytes;
        const char* file;
        const char* words;
    } cases[] = {
        {"flipped byte", [&] { auto s = log; s[s.size() - 100] ^= 0x40; return s; }(), commit, "log.1", "damaged"},
        {"cut short", log.substr(0, log.size() - 5), commit, "log.1", "truncated"},
        {"no header", std::string(8, 'x') + log.substr(8), commit, "log.1", "damaged"},
        {"bad commit", log, std::string(4096, '\0'), "commit", "damaged"},
        {"changed header", [&] { auto s = log; s[16] ^= 0x7F; return s; }(), commit, "log.1", "damaged"},
        // Not a new store: the log still holds everything.
        {"commit cut to nothing", log, "", "commit", "damaged"},
        {"commit shorter than its header", log, commit.substr(0, 100), "commit", "damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(StoreFile("log.1"), std::ios::binary | std::ios::trunc) << c.logBytes;
        std::ofstream(StoreFile("commit"), std::ios::binary | std::ios::trunc) << c.commitBytes;
        std::string error;
        EXPECT_FALSE(DevAttach(Utf8(root_), &error));
        EXPECT_NE(error.find(c.file), std::string::npos) << error;
        EXPECT_NE(error.find(c.words), std::string::npos) << error;
        // Refused, and nothing written.
        EXPECT_EQ(ReadHost("store/log.1"), c.logBytes);
        EXPECT_EQ(ReadHost("store/commit"), c.commitBytes);
    }
    // Repaired, the device opens again with everything.
    std::ofstream(StoreFile("log.1"), std::ios::binary | std::ios::trunc) << log;
    std::ofstream(StoreFile("commit"), std::ios::binary | std::ios::trunc) << commit;
    Reattach();
    DevHKey k = 0;
    ASSERT_EQ(DevRegOpenKeyEx(DEV_HKEY_LOCAL_MACHINE, u"Ident", 0, 0, &k), 0);
    uint32_t values = 0;
    ASSERT_EQ(DevRegQueryInfoKey(k, nullptr, nullptr, &values, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(values, 20u);
}

// A store whose creation was killed before its commit header was written holds nothing: it starts
// afresh. Its first log may be there in part.
TEST_F(Store, ACreationKilledBeforeItsCommitHeaderStartsAfresh) {
    DevDetach();
    for (const std::string& log : {std::string(), std::string(40, '\0')}) {
        std::ofstream(StoreFile("log.1"), std::ios::binary | std::ios::trunc) << log;
        std::ofstream(StoreFile("commit"), std::ios::binary | std::ios::trunc);
        Reattach();
        WriteSome();
        Reattach();
        DevHKey k = 0;
        EXPECT_EQ(DevRegOpenKeyEx(DEV_HKEY_LOCAL_MACHINE, u"Ident", 0, 0, &k), 0);
        DevRegCloseKey(k);
        DevDetach();
    }
}

TEST_F(Store, AnUncommittedTailIsIgnoredAndOverwritten) {
    WriteSome();
    DevDetach();
    // A writer killed after writing its record but before committing it.
    std::ofstream(StoreFile("log.1"), std::ios::binary | std::ios::app) << std::string(37, '\x5A');
    Reattach();
    DevHKey k = 0;
    ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_LOCAL_MACHINE, u"After", &k, nullptr), 0);
    DevRegCloseKey(k);
    Reattach();
    EXPECT_EQ(DevRegOpenKeyEx(DEV_HKEY_LOCAL_MACHINE, u"After", 0, 0, &k), 0);
}

TEST_F(Store, TwoStoresSeeEachOtherThroughCompaction) {
    DevDetach();
    store::Store a, b;
    std::string error;
    ASSERT_TRUE(a.Open(Utf8(root_ / "store"), &error)) << error;
    ASSERT_TRUE(b.Open(Utf8(root_ / "store"), &error)) << error;
    std::string big(64 * 1024, 'b');
    // Enough to make the log compact itself a few times.
    for (int i = 0; i < 300; ++i) {
        store::Store& w = (i % 2) ? a : b;
        ASSERT_TRUE(w.BeginWrite());
        ASSERT_TRUE(w.Append(store::EncRegSetValue(1, u"K", u"v" + std::u16string(1, static_cast<char16_t>(u'a' + i % 20)),
                                                   3, big + std::to_string(i), 0)));
        w.EndWrite();
    }
    EXPECT_GT(a.Generation(), 1u);
    ASSERT_TRUE(a.Refresh());
    ASSERT_TRUE(b.Refresh());
    EXPECT_EQ(a.Generation(), b.Generation());
    auto ka = a.state.FindKey(1, u"K");
    ASSERT_TRUE(ka && b.state.FindKey(1, u"K"));
    ASSERT_EQ(ka->values.size(), 20u);
    for (const auto& v : ka->values) {
        store::RegValue va, vb;
        ASSERT_TRUE(a.state.GetValue(1, u"K", util::UpperCopy(v.name), &va));
        ASSERT_TRUE(b.state.GetValue(1, u"K", util::UpperCopy(v.name), &vb));
        EXPECT_EQ(va.data, vb.data);
    }
    store::RegValue last;
    ASSERT_TRUE(a.state.GetValue(1, u"K", u"VT", &last)); // value 299 % 20
    EXPECT_EQ(last.data, big + "299");
    // The old generations are gone.
    size_t logs = 0;
    for (const auto& e : fs::directory_iterator(root_ / "store")) logs += Utf8(e.path().filename()).rfind("log.", 0) == 0;
    EXPECT_LE(logs, 2u);
}

// A batch's writes are seen by others together: at its end, or where it lets go of the lock before a
// wait; long enough to fold its tail on the way, and nested.
TEST_F(Store, ABatchIsSeenWholeWhenItLetsGo) {
    DevDetach();
    store::Store a, b;
    std::string error;
    ASSERT_TRUE(a.Open(Utf8(root_ / "store"), &error)) << error;
    ASSERT_TRUE(b.Open(Utf8(root_ / "store"), &error)) << error;
    const std::string big(16 * 1024, 'b');
    auto write = [&](int i) {
        ASSERT_TRUE(a.BeginWrite());
        ASSERT_TRUE(a.Append(store::EncRegSetValue(1, u"K", u"v" + std::u16string(1, static_cast<char16_t>(u'a' + i % 20)),
                                                   3, big + std::to_string(i), 0)));
        a.EndWrite();
    };
    auto seen = [](store::Store& s) {
        EXPECT_TRUE(s.Refresh()) << s.Damage();
        store::RegValue v;
        return s.state.GetValue(1, u"K", u"VA", &v) ? std::stoi(v.data.substr(16 * 1024)) : -1;
    };
    a.BeginBatch();
    a.BeginBatch();
    for (int i = 0; i < 40; ++i) write(i); // past the tail's limit: folded within the batch
    EXPECT_EQ(seen(a), 20);
    EXPECT_EQ(seen(b), -1);
    a.EndBatch(); // the inner one: nothing yet
    EXPECT_EQ(seen(b), -1);
    a.Pause();
    EXPECT_EQ(seen(b), 20);
    for (int i = 40; i < 61; ++i) write(i);
    EXPECT_EQ(seen(b), 20);
    a.EndBatch();
    EXPECT_EQ(seen(b), 60);
    store::Store fresh;
    ASSERT_TRUE(fresh.Open(Utf8(root_ / "store"), &error)) << error;
    EXPECT_EQ(fresh.state.Canonical(), a.state.Canonical());
    EXPECT_EQ(b.state.Canonical(), a.state.Canonical());
}

// Under Wine the second writer is on the other file path: the store's lock and its waits hold between
// the two paths.
TEST_F(Store, TwoProcessesWriteAtOnce) {
    DevProcessInfo p1{}, p2{};
    std::u16string helper = u"\\Windows\\" + std::u16string(kHelperName, kHelperName + std::strlen(kHelperName));
    ASSERT_TRUE(DevCreateProcess(helper.c_str(), u"--writer 1 150", &p1));
    ASSERT_TRUE(StartOnPath(helper.c_str(), u"--writer 2 150 25", true, &p2)); // in batches
    // This process writes meanwhile too.
    DevHKey k = 0;
    ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, u"Writer\\0", &k, nullptr), 0);
    for (int i = 0; i < 150; ++i) {
        std::string name = std::string("v").append(std::to_string(i)), data = Pattern(0, i);
        std::u16string wname(name.begin(), name.end());
        ASSERT_EQ(DevRegSetValueEx(k, wname.c_str(), DEV_REG_BINARY, reinterpret_cast<const uint8_t*>(data.data()),
                                   static_cast<uint32_t>(data.size())),
                  0);
    }
    DevRegCloseKey(k);
    for (auto* p : {&p1, &p2}) {
        ASSERT_EQ(DevWaitForProcess(p->process, 120000), 0u);
        uint32_t code = 1;
        ASSERT_TRUE(DevGetExitCodeProcess(p->process, &code));
        EXPECT_EQ(code, 0u);
        DevCloseHandle(p->process);
    }
    for (int id : {1, 2}) {
        int values = 0, records = 0;
        CheckWriter(id, &values, &records);
        EXPECT_EQ(values, 150);
        EXPECT_EQ(records, 150);
    }
    int values = 0, records = 0;
    CheckWriter(0, &values, &records);
    EXPECT_EQ(values, 150);
}

// Killed in a batch, a writer leaves none of that batch's writes (the batches here outgrow the tail's
// limit, so some are killed after folding it).
TEST_F(Store, AWriterKilledMidwayLeavesOnlyWholeOperations) {
    std::mt19937 rng(12345);
    std::string exe = Utf8(root_ / "fs" / "Windows" / kHelperName);
    const struct {
        int id, batch;
    } writers[] = {{3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 50}, {8, 50}};
    for (const auto [id, batch] : writers) {
        SCOPED_TRACE(id);
        host::Process p;
        uint32_t err = 0;
        std::string args = "--writer " + std::to_string(id) + " 1000000 " + std::to_string(batch);
        ASSERT_TRUE(host::StartProcess(exe, std::u16string(args.begin(), args.end()), Utf8(root_), host::Screen{}, &p, &err)) << err;
        // Let it get going (a start under Wine takes a while), then kill it at a random moment.
        for (int i = 0; i < 500 && ValuesWritten(id) == 0; ++i) host::SleepMs(20);
        host::SleepMs(std::uniform_int_distribution<uint32_t>(1, 300)(rng));
        ASSERT_TRUE(host::KillProcess(p.handle));
        host::WaitProcess(p.handle, 30000);
        host::CloseProcess(p.handle);
        // A fresh attach reads the store from disk, as the next process would.
        Reattach();
        int values = 0, records = 0;
        CheckWriter(id, &values, &records);
        EXPECT_GT(values, 0);
        if (batch > 0) EXPECT_TRUE(values % batch == 0 && records == values) << values << " values, " << records << " records";
        else EXPECT_TRUE(records == values || records == values - 1) << values << " values, " << records << " records";
        // The store still takes writes.
        DevHKey k = 0;
        ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, u"AfterKill", &k, nullptr), 0);
        DevRegCloseKey(k);
    }
}

// Operations of every kind, many enough to fold the tail into the base several times and to start a
// new generation: the store's state, a fresh attach, and the log read whole from its first base all
// hold the same contents.
TEST_F(Store, FoldingTheTailKeepsEveryOperation) {
    DevDetach();
    store::Store s;
    std::string error;
    ASSERT_TRUE(s.Open(Utf8(root_ / "store"), &error)) << error;
    std::mt19937 rng(7);
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    // Names from a few letters, so operations meet each other's keys, files and folders.
    auto name = [&](std::u16string text, char16_t first, uint32_t choices) {
        text.push_back(static_cast<char16_t>(first + pick(choices)));
        return text;
    };
    auto key = [&] {
        std::u16string k = name(u"Soft\\K", u'a', 12);
        k += name(u"\\S", u'a', 5);
        return k;
    };
    auto folder = [&] { return name(u"\\Dir", u'0', 6); };
    auto file = [&] {
        std::u16string f = folder();
        f += name(u"\\f", u'a', 26);
        return f;
    };
    auto valueName = [&] { return name(u"v", u'a', 4); };
    std::string data(30000, 'd');
    store::Database db;
    db.oid = 0x500000;
    db.name = u"Db";
    db.sorts = {{(1u << 16) | DEV_CEVT_UI4, 0}};
    ASSERT_TRUE(s.BeginWrite());
    ASSERT_TRUE(s.Append(store::EncDbCreate(db)));
    s.EndWrite();
    uint32_t oid = 0x100000;
    for (int i = 0; i < 3000; ++i) {
        std::string op;
        switch (pick(10)) {
        case 0: op = store::EncRegCreateKey(pick(4), key(), i); break;
        case 1: op = store::EncRegDeleteKey(1, name(u"Soft\\K", u'a', 12)); break;
        case 2: op = store::EncRegDeleteValue(1, key(), valueName()); break;
        case 3: op = store::EncFileAssign({{++oid, file(), 0x20, static_cast<uint64_t>(i)}}); break;
        case 4: op = store::EncFileMoveTree(folder(), folder()); break;
        case 5: op = store::EncFileRemoveTree(file()); break;
        case 6: {
            store::Prop p;
            p.propid = (1u << 16) | DEV_CEVT_UI4;
            p.num = pick(1000);
            op = store::EncRecWrite(db.oid, 0x600000 + pick(300), {p}, i);
            break;
        }
        case 7: op = store::EncRecDelete(db.oid, 0x600000 + pick(300), i); break;
        default:
            op = store::EncRegSetValue(1, key(), valueName(), 3, data + std::to_string(i), i);
        }
        ASSERT_TRUE(s.BeginWrite());
        ASSERT_TRUE(s.Append(op));
        s.EndWrite();
    }
    EXPECT_GT(s.Generation(), 1u);
    std::string contents = s.state.Canonical();
    ASSERT_TRUE(s.state.CheckAll()) << s.state.Damage();

    store::Store fresh;
    ASSERT_TRUE(fresh.Open(Utf8(root_ / "store"), &error)) << error;
    EXPECT_EQ(fresh.state.Canonical(), contents);

    std::string logName = std::string("log.").append(std::to_string(s.Generation()));
    store::MemoryLog whole;
    whole.bytes = ReadHost(fs::path("store") / logName);
    store::State replayed;
    ASSERT_TRUE(store::LoadLog(&whole, whole.bytes.size(), logName, &replayed)) << replayed.Damage();
    EXPECT_EQ(replayed.Canonical(), contents);
}

// A card that fills up, or a writer ending, at any one of the log's writes (the record, a fold of the
// tail, the header), with part of that write on the disk or none: the store opens whole afterwards and
// holds exactly the operations that were reported done. A full card costs only the operation it
// struck; the writes after it go on.
TEST_F(Store, AFaultAtAnyWriteCostsOnlyTheOperationItStruck) {
    DevDetach();
    const std::string dir = Utf8(root_ / "store");
    const std::string big(64 * 1024, 'b');
    constexpr int kOps = 12; // a few folds of the tail
    auto value = [](int i) { return u"v" + std::u16string(1, static_cast<char16_t>(u'a' + i)); };
    // Runs the operations on a new store with `arm` set; which of them were reported done.
    auto run = [&](const hostshim::Arm& arm, std::vector<bool>* done) {
        fs::remove_all(dir);
        std::string error;
        {
            store::Store created;
            ASSERT_TRUE(created.Open(dir, &error)) << error;
        }
        hostshim::Set(arm);
        store::Store s;
        const bool opened = s.Open(dir, &error);
        for (int i = 0; i < kOps; ++i) {
            const bool ok = opened && s.BeginWrite() && s.Append(store::EncRegSetValue(1, u"K", value(i), 3, big + std::to_string(i), 0));
            if (s.IsOpen()) s.EndWrite();
            done->push_back(ok);
        }
    };
    hostshim::Install();
    std::vector<bool> all;
    run({hostshim::Fault::Fail, hostshim::Call::Write, ~0ull, 0, "log.", ""}, &all);
    ASSERT_EQ(all, std::vector<bool>(kOps, true));
    const uint64_t writes = hostshim::Seen();
    ASSERT_GT(writes, static_cast<uint64_t>(kOps));

    const struct {
        hostshim::Fault fault;
        size_t keep;
    } cases[] = {{hostshim::Fault::Fail, 0}, {hostshim::Fault::Fail, 100}, {hostshim::Fault::Kill, 0}, {hostshim::Fault::Kill, 100}};
    for (const auto& c : cases) {
        for (uint64_t nth = 1; nth <= writes; ++nth) {
            SCOPED_TRACE("fault " + std::to_string(static_cast<int>(c.fault)) + " keeping " + std::to_string(c.keep) +
                         " at write " + std::to_string(nth));
            std::vector<bool> done;
            run({c.fault, hostshim::Call::Write, nth, c.keep, "log.", ""}, &done);
            ASSERT_TRUE(hostshim::Fired());
            hostshim::Disarm();
            store::Store after;
            std::string error;
            ASSERT_TRUE(after.Open(dir, &error)) << error;
            ASSERT_TRUE(after.state.CheckAll()) << after.state.Damage();
            int failed = 0;
            for (int i = 0; i < kOps; ++i) {
                store::RegValue v;
                const bool there = after.state.GetValue(1, u"K", util::UpperCopy(value(i)), &v);
                EXPECT_EQ(there, done[static_cast<size_t>(i)]) << "value " << i;
                if (there) {
                    EXPECT_EQ(v.data, big + std::to_string(i));
                }
                failed += !done[static_cast<size_t>(i)];
            }
            if (c.fault == hostshim::Fault::Fail) {
                EXPECT_LE(failed, 1);
            }
        }
    }
    hostshim::Remove();
}

// A damaged block is found when it is first read: that call and every later one fail, and the
// check names the file.
TEST_F(Store, DamageInTheBaseIsFoundWhenRead) {
    DevHKey k = 0;
    ASSERT_EQ(DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, u"Big", &k, nullptr), 0);
    auto data = [](int i) { return std::string(4000, static_cast<char>(0x21 + i)); };
    for (int i = 0; i < 80; ++i) { // past the tail's limit: the first values go into a block
        std::u16string name = u"v";
        name.push_back(static_cast<char16_t>(u'0' + i / 10));
        name.push_back(static_cast<char16_t>(u'0' + i % 10));
        ASSERT_EQ(DevRegSetValueEx(k, name.c_str(), DEV_REG_BINARY, reinterpret_cast<const uint8_t*>(data(i).data()), 4000),
                  0);
    }
    DevRegCloseKey(k);
    DevDetach();
    // v00's data lies in its operation (read by nobody once folded) and then in a block.
    std::string log = ReadHost("store/log.1");
    size_t op = log.find(data(0));
    ASSERT_NE(op, std::string::npos);
    size_t block = log.find(data(0), op + 4000);
    ASSERT_NE(block, std::string::npos);
    log[block + 2000] = 'y';
    std::ofstream(root_ / "store" / "log.1", std::ios::binary | std::ios::trunc) << log;
    Reattach(); // nothing of the block read yet
    uint8_t buf[4000];
    uint32_t size = sizeof buf, type = 0;
    ASSERT_EQ(DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, u"Big", 0, 0, &k), 0);
    EXPECT_EQ(DevRegQueryValueEx(k, u"v00", &type, buf, &size), DEV_ERROR_READ_FAULT);
    EXPECT_EQ(DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, u"After", &k, nullptr), DEV_ERROR_READ_FAULT);
    std::string error;
    EXPECT_FALSE(DevCheckStore(&error));
    EXPECT_NE(error.find("log.1"), std::string::npos) << error;
}

// A store of the earlier format (every operation in one log) is written anew on first attach.
TEST_F(Store, AnEarlierStoreIsWrittenAnew) {
    DevDetach();
    std::string log = "KVSTORE1";
    util::Put64(log, 3);
    log += store::Frame(store::EncRegSetValue(1, u"Software\\Old", u"kept", 4, std::string("\7\0\0\0", 4), 5));
    log += store::Frame(store::EncFileAssign({{0x10010, u"\\Windows", 0x10, 1}}));
    std::string commit = "KVCOMMIT";
    util::Put64(commit, 3);
    util::Put64(commit, log.size());
    commit.resize(store::kCommitHeaderBytes, '\0');
    fs::remove_all(root_ / "store");
    fs::create_directories(root_ / "store");
    std::ofstream(root_ / "store" / "log.3", std::ios::binary) << log;
    std::ofstream(root_ / "store" / "commit", std::ios::binary) << commit;
    Reattach();
    DevHKey k = 0;
    ASSERT_EQ(DevRegOpenKeyEx(DEV_HKEY_CURRENT_USER, u"Software\\Old", 0, 0, &k), 0);
    uint32_t value = 0, size = 4, type = 0;
    ASSERT_EQ(DevRegQueryValueEx(k, u"kept", &type, reinterpret_cast<uint8_t*>(&value), &size), 0);
    EXPECT_EQ(value, 7u);
    DevFindData fd{};
    DevHandle f = DevFindFirstFile(u"\\*", &fd);
    ASSERT_NE(f, DEV_INVALID_HANDLE);
    bool found = false;
    do found = found || (std::u16string(fd.name) == u"Windows" && fd.oid == 0x10010);
    while (DevFindNextFile(f, &fd));
    DevFindClose(f);
    EXPECT_TRUE(found);
    EXPECT_TRUE(fs::exists(root_ / "store" / "log.4"));
    EXPECT_FALSE(fs::exists(root_ / "store" / "log.3"));
}

#ifndef _WIN32
// Two writers of this build and two of the Win32 build under Wine (one on the direct path, one on the
// Win32 calls) write one device at once: the one lock must exclude them all, or appends land on each
// other and values and records go missing.
TEST_F(Store, WritersOfBothBuildsExcludeEachOther) {
    const std::string helper = Win32Helper();
    const char* prefix = std::getenv("WINEPREFIX");
    const std::string loader = "/usr/lib/wine/wine64";
    if (!prefix || !fs::exists(fs::u8path(helper)) || !fs::exists(loader))
        GTEST_SKIP() << "needs Wine, WINEPREFIX and the Win32 build's helper.exe (" << helper << ")";
    const std::string native = Utf8(root_ / "fs" / "Windows" / kHelperName);
    // The Win32 writers first, and the native ones once those are under way (a start under Wine takes
    // seconds), so all four write at once.
    const int kWine = 1500, kNative = 500;
    std::vector<pid_t> pids;
    for (int id : {3, 4})
        pids.push_back(Spawn({loader, helper, "--writer", std::to_string(id), std::to_string(kWine)}, Utf8(root_),
                             id == 4 ? "KESTOVAR_HOST=win32" : ""));
    for (int id : {3, 4}) {
        for (int i = 0; i < 3000 && ValuesWritten(id) == 0; ++i) host::SleepMs(10);
        ASSERT_GT(ValuesWritten(id), 0) << "Win32 writer " << id << " never started";
    }
    for (int id : {1, 2})
        pids.push_back(Spawn({native, "--writer", std::to_string(id), std::to_string(kNative)}, Utf8(root_)));
    for (pid_t pid : pids) {
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer pid " << pid << " status " << status;
    }
    Reattach();
    for (int id : {1, 2, 3, 4}) {
        SCOPED_TRACE(id);
        int values = 0, records = 0;
        CheckWriter(id, &values, &records);
        EXPECT_EQ(values, id <= 2 ? kNative : kWine);
        EXPECT_EQ(records, id <= 2 ? kNative : kWine);
    }
}
#endif

} // namespace
