// The file system scan: the depth-first walk, and one journal entry per file or folder with the
// CRC-16 of a file's contents.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "model/crc16.h"
#include "model/object_info.h"
#include "scan/exclusions.h"
#include "scan/scans.h"
#include "storage/oplog.h"

namespace kv {

namespace {

constexpr size_t kPathLimit = DEV_MAX_PATH - 1; // characters, terminator not counted

std::vector<uint32_t> g_unreadable;
const std::unordered_set<uint32_t>* g_compared = nullptr;
std::unordered_map<uint32_t, uint32_t> g_scannedBytes;
unsigned g_readerCount = 0; // 0: as many as suit the host

size_t Length(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0 && n < DEV_MAX_PATH) ++n;
    return n;
}

// A file's contents in a read-only view of the whole file: one open per file. The device's calls stay
// on the walk's thread: they share one lock, and from several threads they only queue for it.
struct FileView {
    DevHandle file = DEV_INVALID_HANDLE, mapping = DEV_INVALID_HANDLE;
    const void* bytes = nullptr; // null for an empty file
    uint32_t size = 0;
};

void CloseView(FileView* v) {
    if (v->bytes) DevUnmapViewOfFile(v->bytes);
    if (v->mapping != DEV_INVALID_HANDLE && v->mapping != 0) DevCloseHandle(v->mapping);
    if (v->file != DEV_INVALID_HANDLE) DevCloseHandle(v->file);
    *v = FileView{};
}

bool OpenView(const char16_t* path, uint32_t attributes, FileView* v) {
    v->file = DevCreateFileForMapping(path, DEV_GENERIC_READ, 0, DEV_OPEN_EXISTING, attributes | DEV_FILE_FLAG_RANDOM_ACCESS);
    if (v->file == DEV_INVALID_HANDLE) return false;
    // The file may have changed since it was listed: checksum what it holds now, never past its end.
    v->size = DevGetFileSize(v->file, nullptr);
    if (v->size == 0) return true;
    if (v->size != 0xFFFFFFFF) {
        v->mapping = DevCreateFileMapping(v->file, DEV_PAGE_READONLY, 0, 0);
        if (v->mapping != DEV_INVALID_HANDLE && v->mapping != 0)
            v->bytes = DevMapViewOfFile(v->mapping, DEV_FILE_MAP_READ, 0, 0, 0);
    }
    if (!v->bytes) CloseView(v);
    return v->bytes != nullptr;
}

// A file found by the walk, in the walk's order: its entry, and the contents still to be checksummed.
struct Found {
    JournalEntry entry{};
    FileView view;
    uint32_t bytes = 0; // what the backup's estimate counts for it
    bool readable = true;
};

void Checksum(Found* f) {
    if (f->view.file == DEV_INVALID_HANDLE) return;
    f->entry.dataCRC = f->view.bytes ? Crc16(f->view.bytes, f->view.size) : 0xFFFF;
}

// Takes a found object into the scan's results: entries go in strictly in the walk's order, so the
// list, and everything written from it, is the same however many threads checksum the files.
void Take(ObjectList* list, Found* f) {
    CloseView(&f->view);
    if (!f->readable) {
        g_unreadable.push_back(f->entry.dwOID);
        return;
    }
    AddEntry(list, f->entry);
    if (g_compared) g_scannedBytes[f->entry.dwOID] = f->bytes;
}

// Checksums the files the walk has read on a few threads while the walk goes on; the walk's thread
// takes the results back in order. The files go out in small groups, so that the threads meet seldom,
// and only so many are held open at once. With no threads the walk checksums every file itself.
class Readers {
public:
    Readers(ObjectList* list, unsigned threads) : list_(list) {
        for (unsigned i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (...) {
                break; // fewer threads, or none: the walk's thread reads what is left
            }
        }
    }
    ~Readers() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    void Add(Found&& f) {
        if (threads_.empty()) {
            Checksum(&f);
            Take(list_, &f);
            return;
        }
        groupBytes_ += f.view.size;
        group_.push_back(std::move(f));
        if (group_.size() >= kGroup || groupBytes_ >= kGroupBytes) Send();
    }
    // Waits for every file found so far and takes the rest in.
    void Finish() {
        if (threads_.empty()) return;
        if (!group_.empty()) Send();
        std::unique_lock lock(m_);
        TakeDone(&lock, queue_.size());
    }

private:
    static constexpr size_t kGroup = 32;
    static constexpr uint64_t kGroupBytes = 1 << 20;
    static constexpr size_t kAhead = 4; // groups sent and not yet taken back: the walk waits beyond

    struct Group {
        std::vector<Found> files;
        bool done = false;
    };

    void Send() {
        std::unique_lock lock(m_);
        queue_.push_back({std::move(group_), false});
        group_.clear();
        groupBytes_ = 0;
        work_.notify_one();
        TakeDone(&lock, queue_.size() > kAhead ? queue_.size() - kAhead : 0);
    }

    // Takes in the finished groups at the front; waits until at least `atLeast` of them were taken.
    void TakeDone(std::unique_lock<std::mutex>* lock, size_t atLeast) {
        size_t taken = 0;
        for (;;) {
            while (!queue_.empty() && queue_.front().done) {
                Group g = std::move(queue_.front());
                queue_.pop_front();
                ++base_;
                lock->unlock();
                for (Found& f : g.files) Take(list_, &f);
                ++taken;
                lock->lock();
            }
            if (taken >= atLeast) return;
            done_.wait(*lock, [this] { return queue_.front().done; });
        }
    }

    void Work() {
        std::unique_lock lock(m_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || next_ < base_ + queue_.size(); });
            if (next_ >= base_ + queue_.size()) return; // stopped, nothing left
            // A deque keeps its elements in place as it grows at the back; this one stays until it
            // is done, as only finished groups leave at the front.
            Group& g = queue_[next_ - base_];
            ++next_;
            lock.unlock();
            for (Found& f : g.files) Checksum(&f);
            lock.lock();
            g.done = true;
            if (&g == &queue_.front()) done_.notify_one();
        }
    }

    ObjectList* list_;
    std::vector<std::thread> threads_;
    std::vector<Found> group_; // the walk's, not yet sent
    uint64_t groupBytes_ = 0;
    std::mutex m_;
    std::condition_variable work_, done_;
    std::deque<Group> queue_;
    uint64_t base_ = 0; // the walk's number of the group at the queue's front
    uint64_t next_ = 0; // the next group to read
    bool stop_ = false;
};

Readers* g_readers = nullptr;

unsigned ReaderThreads() {
    if (g_readerCount) return g_readerCount - 1;
    // The reads are mostly the host's and the checksum: a few threads beside the walk's suffice.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(cores - 1, 3u) : 0;
}

} // namespace

void WalkFiles(ObjectList* list, int foundFlag, const char16_t* parentPath, const DevFindData& found,
               FileFoundCallback callback) {
    // Only the folder's own entries "." and ".." are passed over; a file named ".profile" is the
    // user's like any other.
    if (found.name[0] == u'.' && (found.name[1] == 0 || (found.name[1] == u'.' && found.name[2] == 0))) return;
    if (foundFlag) callback(list, parentPath, found);
    if (!(found.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) || (found.attributes & DEV_FILE_ATTRIBUTE_TEMPORARY))
        return;

    std::u16string path(parentPath);
    if (foundFlag) {
        path += u'\\';
        path.append(found.name, Length(found.name));
    }
    if (path.size() + 4 > kPathLimit) return;
    const std::u16string pattern = path + u"\\*.*";
    DevFindData match;
    const DevHandle find = DevFindFirstFile(pattern.c_str(), &match);
    if (find == DEV_INVALID_HANDLE) return;
    do {
        WalkFiles(list, 1, path.c_str(), match, callback);
    } while (DevFindNextFile(find, &match));
    DevFindClose(find);
}

namespace {

// A restore's copy left beside its file by a kill or a power cut (see CopyTarget): a file no session
// holds, writable, of exactly a copy's name, with the file it stands for beside it. A backup removes
// it instead of saving it as a file of its own.
bool LeftoverCopy(const char16_t* parentPath, const DevFindData& found) {
    constexpr uint32_t kKept = DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_READONLY | DEV_FILE_ATTRIBUTE_INROM |
                               DEV_FILE_ATTRIBUTE_ROMMODULE;
    if (!g_compared || g_compared->contains(found.oid) || (found.attributes & kKept)) return false;
    const std::u16string_view target = CopyTarget(std::u16string_view(found.name, Length(found.name)));
    if (target.empty()) return false;
    std::u16string path = std::u16string(parentPath) + u'\\';
    const uint32_t beside = DevGetFileAttributes((path + std::u16string(target)).c_str());
    if (beside == DEV_INVALID_FILE_ATTRIBUTES || (beside & DEV_FILE_ATTRIBUTE_DIRECTORY)) return false;
    path.append(found.name, Length(found.name));
    if (!DevDeleteFile(path.c_str())) return false;
    WriteLog((path + u": a restore's copy left beside its file, removed").c_str(), u"ScanFiles", true);
    return true;
}

} // namespace

int OnFileFound(ObjectList* list, const char16_t* parentPath, const DevFindData& found) {
    if (IsExcludedObject(RULES_FILE, parentPath, found.name)) return 1;
    if (LeftoverCopy(parentPath, found)) return 1;
    ObjectInfo info;
    if (!GetOIDInfo(0, found.oid, &info)) return 1;
    if (found.attributes & (DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE)) return 1;

    Found f;
    JournalEntry& entry = f.entry;
    entry.dwOID = found.oid;
    entry.propCRC = ObjectInfoCrc(info);
    if (found.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) {
        if (found.attributes & DEV_FILE_ATTRIBUTE_TEMPORARY) return 1;
        entry.dataCRC = 0;
    } else if (found.sizeLow == 0) {
        entry.dataCRC = 0xFFFF;
    } else if (g_compared && !g_compared->contains(found.oid)) {
        entry.dataCRC = 0;
    } else {
        std::u16string path(parentPath);
        path += u'\\';
        path.append(found.name, Length(found.name));
        if (path.size() > kPathLimit) return 1;
        f.readable = OpenView(path.c_str(), found.attributes, &f.view);
    }
    entry.propOffset = 0;
    entry.dataOffset = 0;
    entry.session = 0xFFFF;
    entry.flags = JF_SCANNED;
    entry.kind = OBJ_FILE;
    // Only a backup (which passes the compared state) estimates the room its items need.
    if (g_compared) f.bytes = static_cast<uint32_t>(ObjectInfoSize(info)) + info.dataSize;
    if (g_readers) {
        g_readers->Add(std::move(f));
    } else {
        Checksum(&f);
        Take(list, &f);
    }
    return 1;
}

void ScanFiles(ObjectList* list, const std::unordered_set<uint32_t>* compared) {
    g_unreadable.clear();
    g_scannedBytes.clear();
    g_compared = compared;
    DevFindData start{};
    start.attributes = DEV_FILE_ATTRIBUTE_DIRECTORY;
    {
        Readers readers(list, ReaderThreads());
        g_readers = &readers;
        WalkFiles(list, 0, u"", start, OnFileFound);
        readers.Finish();
        g_readers = nullptr;
    }
    g_compared = nullptr;
}

void SetScanThreads(unsigned threads) { g_readerCount = threads; }

uint32_t ScannedFileBytes(uint32_t oid) {
    const auto it = g_scannedBytes.find(oid);
    return it == g_scannedBytes.end() ? 0 : it->second;
}

const std::vector<uint32_t>& UnreadableFiles() { return g_unreadable; }

} // namespace kv
