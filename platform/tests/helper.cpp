// A device program for the tests. Started by the platform, it finds its device through the
// environment. With no "--" mode it appends its command line to "\fired.txt" (what notifications
// and process starts deliver). "--writer ID COUNT [BATCH]" writes COUNT registry values and records,
// one after the other (BATCH of each in one store batch), so a test can run several at once or kill
// one mid-way. "--open ACCESS SHARE" opens "\s.txt" and exits with 0, or the open's error.
// "--hold PATH SIGNAL" opens PATH for reading without sharing, makes the file SIGNAL to say it holds
// it, and keeps it open until SIGNAL is gone (two minutes at most); exits with 0, or the open's error.
// "--remove PATH" and "--replace FROM TO" exit with 0, or the call's error.
#include <kv/platform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kv;

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The data of value or record `i` of writer `id`: long enough that a kill lands inside writes.
std::string Pattern(int id, int i) {
    std::string s(2000, '\0');
    for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>('a' + (id * 7 + i * 13 + static_cast<int>(k)) % 26);
    return s;
}

int Writer(int id, int count, int batch) {
    std::u16string key(u"Writer\\");
    key += Wide(std::to_string(id));
    DevHKey k = 0;
    if (DevRegCreateKeyEx(DEV_HKEY_CURRENT_USER, key.c_str(), &k, nullptr) != 0) return 3;
    uint32_t db = 0;
    DevHandle h = DevOpenDatabase(&db, u"Writer", 0, 0);
    if (h == DEV_INVALID_HANDLE) {
        DevCreateDatabase(u"Writer", 1, 0, nullptr); // another writer may win the race
        db = 0;
        h = DevOpenDatabase(&db, u"Writer", 0, 0);
        if (h == DEV_INVALID_HANDLE) return 4;
    }
    for (int i = 0; i < count; ++i) {
        if (batch > 0 && i % batch == 0) {
            if (i > 0) DevEndBatch();
            DevBeginBatch();
        }
        std::string data = Pattern(id, i);
        std::u16string name(u"v");
        name += Wide(std::to_string(i));
        if (DevRegSetValueEx(k, name.c_str(), DEV_REG_BINARY, reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<uint32_t>(data.size())) != 0)
            return 5;
        DevPropVal v[3];
        std::memset(v, 0, sizeof v);
        v[0].propid = (1u << 16) | DEV_CEVT_UI4;
        v[0].val.ulVal = static_cast<uint32_t>(id);
        v[1].propid = (2u << 16) | DEV_CEVT_UI4;
        v[1].val.ulVal = static_cast<uint32_t>(i);
        v[2].propid = (3u << 16) | DEV_CEVT_BLOB;
        v[2].val.blob.size = static_cast<uint32_t>(data.size());
        v[2].val.blob.data = reinterpret_cast<uint8_t*>(data.data());
        if (!DevWriteRecordProps(h, 0, 3, v)) return 6;
    }
    if (batch > 0) DevEndBatch();
    DevCloseHandle(h);
    DevRegCloseKey(k);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!DevAttachFromEnvironment(argc > 0 ? argv[0] : "", &error)) {
        std::fprintf(stderr, "helper: %s\n", error.c_str());
        return 2;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--writer") == 0)
        return Writer(std::atoi(argv[2]), std::atoi(argv[3]), argc >= 5 ? std::atoi(argv[4]) : 0);
    if (argc >= 4 && std::strcmp(argv[1], "--open") == 0) {
        DevHandle f = DevCreateFile(u"\\s.txt", static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                                    static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)), DEV_OPEN_EXISTING, 0);
        if (f == DEV_INVALID_HANDLE) return static_cast<int>(DevGetLastError());
        DevCloseHandle(f);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--hold") == 0) {
        const std::u16string path = Wide(argv[2]), signal = Wide(argv[3]);
        DevHandle f = DevCreateFile(path.c_str(), DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, 0);
        if (f == DEV_INVALID_HANDLE) return static_cast<int>(DevGetLastError());
        DevHandle s = DevCreateFile(signal.c_str(), DEV_GENERIC_WRITE, 0, DEV_CREATE_NEW, 0);
        if (s == DEV_INVALID_HANDLE) return 7;
        DevCloseHandle(s);
        for (int i = 0; i < 12000 && DevGetFileAttributes(signal.c_str()) != DEV_INVALID_FILE_ATTRIBUTES; ++i) DevSleep(10);
        DevCloseHandle(f);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--remove") == 0)
        return DevDeleteFile(Wide(argv[2]).c_str()) ? 0 : static_cast<int>(DevGetLastError());
    if (argc >= 4 && std::strcmp(argv[1], "--replace") == 0)
        return DevReplaceFile(Wide(argv[2]).c_str(), Wide(argv[3]).c_str()) ? 0 : static_cast<int>(DevGetLastError());
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    line += "\n";
    DevHandle f = DevCreateFile(u"\\fired.txt", DEV_GENERIC_WRITE, 0, DEV_OPEN_ALWAYS, 0);
    for (int tries = 0; f == DEV_INVALID_HANDLE && tries < 200; ++tries) { // another helper has it open
        DevSleep(10);
        f = DevCreateFile(u"\\fired.txt", DEV_GENERIC_WRITE, 0, DEV_OPEN_ALWAYS, 0);
    }
    if (f == DEV_INVALID_HANDLE) return 7;
    DevSetFilePointer(f, 0, nullptr, DEV_FILE_END);
    uint32_t written = 0;
    DevWriteFile(f, line.data(), static_cast<uint32_t>(line.size()), &written);
    DevCloseHandle(f);
    return 0;
}
