// Files and folders of the object store and the memory cards: identifiers, CE attributes, sharing,
// find, mapping.
#include "files.h"

#include "util.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kv {

using namespace core;

namespace {

// Either bit marks an object as part of the ROM. Opens that write or truncate, deletes, moves,
// replaces and plain attribute changes are refused on it; reading it is not.
// DevAdminSetFileAttributes skips the test, so these bits can be set and cleared there.
constexpr uint32_t kRomBits = DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE;
// What CE's own SetFileAttributes may change.
constexpr uint32_t kSettable = DEV_FILE_ATTRIBUTE_READONLY | DEV_FILE_ATTRIBUTE_HIDDEN | DEV_FILE_ATTRIBUTE_SYSTEM |
                               DEV_FILE_ATTRIBUTE_ARCHIVE;
// Views of files up to this size are served from memory: under Wine an open costs about 90 us and a
// mapping with its view about 200 us more, while a read of a small file costs next to nothing.
constexpr size_t kCopyViewMax = 256 * 1024;
// A view may start only at a multiple of this: offset 65536 is accepted, 4096 is refused.
constexpr uint32_t kAllocationGranularity = 65536;

// Sole owner of an open host file, closed by the destructor. File handles and mappings share it
// through a shared_ptr, so a mapping keeps working after the handle it was made from is closed.
struct HostFile {
    host::File f = host::kNoFile;
    ~HostFile() { host::Close(f); }
};

// What stands behind a file handle. The access, the share bits and the key are fixed at open,
// because SharingConflict and OpenElsewhere compare them with later requests.
struct FileObj : Object {
    std::shared_ptr<HostFile> hf;
    // The device's file pointer. Reads and writes pass it to the host explicitly, and it moves
    // only after a transfer or a seek that succeeded.
    uint64_t pos = 0;
    bool read = false, write = false;
    uint32_t share = 0;
    // The upper-cased device path, as in the store. It stays right through this process's own
    // renames, since MoveOrReplace refuses to move a file that is open, or a folder with an open
    // file below it.
    std::u16string key;
    // 0 when no record could be made for the file; the handle still works, but DevSetFileTime then
    // leaves the creation time alone.
    uint32_t oid = 0;
    bool inStore = false; // in fs/, not on a card
    int card = -1;        // the inserted card it is on
};

// A snapshot taken when the search starts: every result is filled in then, so files created or
// deleted later don't show. The search for cards uses the same type.
struct FindObj : Object {
    std::vector<DevFindData> results;
    // Index of the result the next call hands out. It starts at 1, because the first call has
    // already given out entry 0.
    size_t next = 0;
};

struct MappingObj : Object {
    std::shared_ptr<HostFile> hf;
    // The limit for views, which may be less than the size of the file.
    uint64_t size = 0;
};

struct View {
    size_t bytes = 0;
    std::unique_ptr<uint8_t[]> copy; // null: a host mapping
};
// The live views, keyed by the address given to the caller, as that is all DevUnmapViewOfFile gets
// back. Touched only with Mutex() held.
std::map<const void*, View>& Views() {
    static std::map<const void*, View> v;
    return v;
}

// An empty result means only that the store has no record under this key; the file itself may well
// be there on the host.
std::optional<store::FileMeta> MetaByKey(const std::u16string& key) {
    store::FileMeta m;
    if (!Dev()->store.state.GetFile(key, &m)) return std::nullopt;
    return m;
}

// Tells whether the object is there and fills in `st`. For the root only isDir is set. An object
// the host reports as isOther counts as missing.
bool Exists(const paths::Location& loc, host::Stat* st) {
    if (loc.isRoot) {
        st->isDir = true;
        return true;
    }
    if (loc.present == 0) return false;
    // The resolver may have looked already: present is 0 for missing and 1 for found with its Stat
    // at hand. With any other value the host is asked here.
    if (loc.present == 1) *st = loc.st;
    else if (!host::StatPath(loc.host, st)) return false;
    return !st->isOther;
}

uint32_t ParentMissingError(const paths::Location& loc) {
    // 3 when the folder that should hold the object is missing, 2 when only the object is.
    std::u16string dev = loc.device;
    size_t cut = dev.find_last_of(u'\\');
    // A cut at 0 means the object sits directly in the root, which is always there, so only the
    // object can be missing. For \A\B.TXT the cut is 2 and the folder looked at is \A.
    if (cut == 0) return DEV_ERROR_FILE_NOT_FOUND;
    std::vector<std::u16string> parts;
    uint32_t err = 0;
    if (!paths::Split(dev.substr(0, cut).c_str(), false, &parts, &err)) return DEV_ERROR_PATH_NOT_FOUND;
    paths::Location parent;
    paths::Resolve(parts, &parent);
    host::Stat st;
    if (!Exists(parent, &st) || !st.isDir) return DEV_ERROR_PATH_NOT_FOUND;
    return DEV_ERROR_FILE_NOT_FOUND;
}

// Appends one record as a store operation of its own. EndWrite runs whether or not the append
// worked, so a failure can't leave the operation open.
bool Write(const std::string& payload) {
    auto& s = Dev()->store;
    if (!s.BeginWrite()) return Fail(DEV_ERROR_WRITE_FAULT);
    bool ok = s.Append(payload);
    s.EndWrite();
    return ok || Fail(DEV_ERROR_WRITE_FAULT);
}

bool AssignNew(const paths::Location& loc, uint32_t attributes, uint64_t creation) {
    auto& s = Dev()->store;
    if (!s.BeginWrite()) return Fail(DEV_ERROR_WRITE_FAULT);
    store::FileMeta m;
    // Read only after BeginWrite has succeeded: another process may have assigned identifiers
    // before that, and an earlier reading could give the same one twice.
    m.oid = s.state.nextOid;
    m.path = loc.device;
    m.attributes = attributes;
    m.creation = creation;
    bool ok = s.Append(store::EncFileAssign({m}));
    s.EndWrite();
    return ok || Fail(DEV_ERROR_WRITE_FAULT);
}

// Another handle of this process in the way of an open with `read`/`write` and `share`?
bool SharingConflict(const std::u16string& key, bool read, bool write, uint32_t share) {
    // Looks only at this process's handles; other processes are met through the share bits passed
    // to host::Open.
    for (auto& [h, obj] : HandleTable()) {
        auto* f = dynamic_cast<FileObj*>(obj.get());
        if (!f || f->key != key) continue;
        // The rule runs both ways. First, what is asked for must be allowed by the handles already
        // open: a file open with read sharing only turns away a writer.
        if ((read && !(f->share & DEV_FILE_SHARE_READ)) || (write && !(f->share & DEV_FILE_SHARE_WRITE))) return true;
        // Then what the open handles do must be allowed by the new request: a share of 0 conflicts
        // with a handle that reads or writes.
        if ((f->read && !(share & DEV_FILE_SHARE_READ)) || (f->write && !(share & DEV_FILE_SHARE_WRITE))) return true;
    }
    return false;
}
// Also true when the key is a folder with an open file below it. For \A the handle \A\B counts,
// while \AB does not, since the character after the prefix must be a backslash.
bool OpenElsewhere(const std::u16string& key) {
    for (auto& [h, obj] : HandleTable()) {
        auto* f = dynamic_cast<FileObj*>(obj.get());
        if (f && (f->key == key || (f->key.size() > key.size() && f->key.compare(0, key.size(), key) == 0 &&
                                    f->key[key.size()] == u'\\')))
            return true;
    }
    return false;
}

bool WildcardMatch(const char16_t* pat, const char16_t* name) {
    // Iterative glob with backtracking on the last '*'.
    const char16_t* star = nullptr;
    // Where in the name to start again once the part after the last star fails to match.
    const char16_t* resume = nullptr;
    while (*name) {
        if (*pat == u'*') {
            star = pat++;
            resume = name;
        } else if (*pat == u'?' || (*pat && util::Upper(*pat) == util::Upper(*name))) {
            ++pat;
            ++name;
        } else if (star) {
            // The star takes one more character and the rest of the pattern is tried again. With
            // *AB against AAB the first try fails at the second A; the star then takes the first A
            // and the rest matches.
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == u'*') ++pat;
    // The name is used up, so what is left of the pattern must be nothing but stars: AB* matches
    // AB, AB? does not.
    return *pat == 0;
}
bool PatternMatches(const std::u16string& spec, const std::u16string& name) {
    // A shortcut for the two patterns that match everything; the rules below would come to the
    // same answer.
    if (spec == u"*" || spec == u"*.*") return true;
    if (WildcardMatch(spec.c_str(), name.c_str())) return true;
    // "name.*" also matches "name" without an extension, as on CE.
    if (spec.size() >= 2 && spec.compare(spec.size() - 2, 2, u".*") == 0 && name.find(u'.') == std::u16string::npos)
        return WildcardMatch(spec.substr(0, spec.size() - 2).c_str(), name.c_str());
    return false;
}

// OpenFile has checked the range before, so the default stands for DEV_OPEN_EXISTING alone.
host::Disposition ToDisposition(uint32_t d) {
    switch (d) {
    case DEV_CREATE_NEW: return host::Disposition::CreateNew;
    case DEV_CREATE_ALWAYS: return host::Disposition::CreateAlways;
    case DEV_OPEN_ALWAYS: return host::Disposition::OpenAlways;
    case DEV_TRUNCATE_EXISTING: return host::Disposition::TruncateExisting;
    default: return host::Disposition::OpenExisting;
    }
}

// Tries the host open first where that is likely to succeed; if no file comes of it, looks at the
// object, picks the device's error or opens with the real disposition. A new file must get its
// store record or it is removed again. On success the last error is 0, or "already exists" when an
// open-always or create-always met an existing file.
DevHandle OpenFile(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags) {
    // DevCopyFile calls in here with the lock already held, so Mutex() has to let one thread lock
    // it repeatedly.
    std::lock_guard lock(Mutex());
    if (!Ready()) return DEV_INVALID_HANDLE;
    if (disposition < DEV_CREATE_NEW || disposition > DEV_TRUNCATE_EXISTING) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return DEV_INVALID_HANDLE;
    }
    paths::Location loc;
    uint32_t err = 0;
    if (!paths::ResolvePath(path, &loc, &err)) {
        Fail(err);
        return DEV_INVALID_HANDLE;
    }
    if (loc.isRoot || loc.isCardRoot) {
        Fail(DEV_ERROR_ACCESS_DENIED);
        return DEV_INVALID_HANDLE;
    }
    bool read = (access & DEV_GENERIC_READ) != 0;
    bool write = (access & DEV_GENERIC_WRITE) != 0;
    // The device knows no sharing of deletion: a file open in one program can't be removed or
    // replaced by another.
    share &= DEV_FILE_SHARE_READ | DEV_FILE_SHARE_WRITE;
    // Decides further down whether the file gets a fresh record or keeps the one it has. It may
    // stay false after the CreateNew attempt, which succeeds only if the name was free.
    bool hostExisted = false;
    host::File f = host::kNoFile;
    // A name the store has no object for is most likely new: creating it straight away costs one
    // look-up of the name instead of two (under Wine each one of a missing name reads the whole
    // folder). Whatever stands in the way sends the open down the full path below.
    bool mayCreate = disposition == DEV_CREATE_NEW || disposition == DEV_CREATE_ALWAYS || disposition == DEV_OPEN_ALWAYS;
    // CreateNew is used for all three dispositions, so that a file the store doesn't know is not
    // truncated or taken for new: the attempt fails and the full path handles it.
    if (mayCreate && !MetaByKey(loc.key))
        f = host::Open(loc.host, read, write, share, host::Disposition::CreateNew, &err);
    // Reading a file that is there (a scan's checksum, a restore's source) costs the open alone: no
    // look at the name before it. A refusal sends it down the full path, which finds the reason.
    if (disposition == DEV_OPEN_EXISTING && !write && !SharingConflict(loc.key, read, false, share)) {
        // The ROM and read-only bits matter only to writing and truncating, so a plain read can do
        // without looking at the attributes.
        f = host::Open(loc.host, read, false, share, host::Disposition::OpenExisting, &err);
        hostExisted = f != host::kNoFile;
    }
    if (f == host::kNoFile) {
        host::Stat st;
        bool existed = Exists(loc, &st);
        if (existed && st.isDir) {
            Fail(DEV_ERROR_ACCESS_DENIED);
            return DEV_INVALID_HANDLE;
        }
        // Both dispositions wipe the old content, so they are held to the rules for writing even
        // when the caller asked for no write access.
        bool truncates = disposition == DEV_CREATE_ALWAYS || disposition == DEV_TRUNCATE_EXISTING;
        if (existed) {
            uint32_t attrs = files::Attributes(loc, st);
            if ((attrs & kRomBits) && (write || truncates)) {
                Fail(DEV_ERROR_ACCESS_DENIED);
                return DEV_INVALID_HANDLE;
            }
            if ((attrs & DEV_FILE_ATTRIBUTE_READONLY) && (write || truncates)) {
                Fail(DEV_ERROR_ACCESS_DENIED);
                return DEV_INVALID_HANDLE;
            }
            // Comes after the attribute tests, so creating over a read-only file with write access
            // reports access denied rather than that the file exists.
            if (disposition == DEV_CREATE_NEW) {
                Fail(DEV_ERROR_FILE_EXISTS);
                return DEV_INVALID_HANDLE;
            }
            // A truncation counts as a write here: a handle that doesn't share writing blocks it.
            if (SharingConflict(loc.key, read, write || truncates, share)) {
                Fail(DEV_ERROR_SHARING_VIOLATION);
                return DEV_INVALID_HANDLE;
            }
        } else if (disposition == DEV_OPEN_EXISTING || disposition == DEV_TRUNCATE_EXISTING) {
            Fail(ParentMissingError(loc));
            return DEV_INVALID_HANDLE;
        }
        f = host::Open(loc.host, read, write, share, ToDisposition(disposition), &err, &hostExisted);
        if (f == host::kNoFile) {
            // When a create reports "not found", it is the folder that may be missing; the check
            // tells error 3 from error 2.
            if (err == DEV_ERROR_FILE_NOT_FOUND && !existed) err = ParentMissingError(loc);
            Fail(err);
            return DEV_INVALID_HANDLE;
        }
        // The old content no longer takes room in the object store. The size comes from the look
        // taken before the open, as the file is empty by now. Cards are not part of this count.
        if (hostExisted && truncates && loc.card < 0) files::StoreBytesChanged(-static_cast<int64_t>(st.size));
    }
    // The names kept by the path code must learn of the new file; if its record can't be written,
    // NoteRemoved below takes this back.
    if (!hostExisted) paths::NoteCreated(loc.host, false);
    auto obj = std::make_unique<FileObj>();
    obj->hf = std::make_shared<HostFile>();
    obj->hf->f = f;
    obj->read = read;
    obj->write = write;
    obj->share = share;
    obj->key = loc.key;
    obj->inStore = loc.card < 0;
    obj->card = loc.card;
    if (!hostExisted) {
        // Only the settable bits of the flags are used, and archive stands in when there are none.
        // A file created read-only can still be written through this handle, since the bit is
        // tested at open only.
        uint32_t attrs = flags & kSettable;
        if (!attrs) attrs = DEV_FILE_ATTRIBUTE_ARCHIVE;
        if (!AssignNew(loc, attrs, DeviceNowUtc())) {
            uint32_t e = 0;
            // Destroying the object closes the host file. That has to happen before the removal,
            // as Windows won't delete a file that is open without delete sharing.
            obj.reset();
            host::RemoveFile(loc.host, &e);
            paths::NoteRemoved(loc.host, false);
            Fail(DEV_ERROR_WRITE_FAULT);
            return DEV_INVALID_HANDLE;
        }
    } else if (!MetaByKey(loc.key)) {
        host::Stat now;
        host::FileStat(f, &now);
        // The file was on the host without a record, for instance put there from outside, so it
        // gets its identifier now. Should that fail, the open still succeeds, with an oid of 0.
        files::EnsureOid(loc, now);
    }
    auto m = MetaByKey(loc.key);
    obj->oid = m ? m->oid : 0;
    DevHandle h = AddHandle(std::move(obj));
    DevSetLastError((hostExisted && (disposition == DEV_OPEN_ALWAYS || disposition == DEV_CREATE_ALWAYS))
                        ? static_cast<uint32_t>(DEV_ERROR_ALREADY_EXISTS)
                        : 0u);
    return h;
}

// Sets the error itself, so callers only have to return. The object belongs to the handle table:
// use the pointer only while the lock is held.
FileObj* GetFile(DevHandle h) {
    auto* f = GetHandle<FileObj>(h);
    if (!f) Fail(DEV_ERROR_INVALID_HANDLE);
    return f;
}

// A file's times as the device gives them where the host keeps none: its creation time is the one
// the store keeps (`kept`, 0 for none), else the host's, else its last write; its last access, else
// its last write.
uint64_t CreationTime(const host::Stat& st, uint64_t kept) {
    return kept ? kept : (st.creation ? st.creation : st.lastWrite);
}
uint64_t AccessTime(const host::Stat& st) { return st.lastAccess ? st.lastAccess : st.lastWrite; }

} // namespace

namespace files {

// Joins the bits kept in the store with what the host says about the object. A file without a
// record counts as archive and a folder without one has the directory bit alone. The root and the
// card roots have fixed answers, whatever the store holds.
uint32_t Attributes(const paths::Location& loc, const host::Stat& st) {
    if (loc.isRoot) return DEV_FILE_ATTRIBUTE_DIRECTORY;
    if (loc.isCardRoot) return DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_TEMPORARY;
    auto m = MetaByKey(loc.key);
    uint32_t attrs = m ? m->attributes : (st.isDir ? 0u : static_cast<uint32_t>(DEV_FILE_ATTRIBUTE_ARCHIVE));
    // These two bits follow from the object itself, so the record's copies are dropped and worked
    // out anew. A file whose record holds 0 reports normal; a folder with read-only reports
    // read-only and directory.
    attrs &= ~(DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_NORMAL);
    if (st.isDir) attrs |= DEV_FILE_ATTRIBUTE_DIRECTORY;
    else if (attrs == 0) attrs = DEV_FILE_ATTRIBUTE_NORMAL;
    return attrs;
}

// Returns the identifier the object has, or gives it one. 0 means the root, which has none, or a
// record that couldn't be written. An existing record is not changed.
uint32_t EnsureOid(const paths::Location& loc, const host::Stat& st) {
    if (loc.isRoot) return 0;
    if (auto m = MetaByKey(loc.key)) return m->oid;
    uint32_t attrs = loc.isCardRoot ? (DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_TEMPORARY)
                                    : (st.isDir ? DEV_FILE_ATTRIBUTE_DIRECTORY : DEV_FILE_ATTRIBUTE_ARCHIVE);
    if (!AssignNew(loc, attrs, CreationTime(st, 0))) return 0;
    auto m = MetaByKey(loc.key);
    return m ? m->oid : 0;
}

void FillFindData(const paths::Location& loc, const host::Stat& st, const std::u16string& name, DevFindData* fd) {
    // Clears the whole struct first; the size fields of a folder rely on it, as they are not set
    // below.
    std::memset(fd, 0, sizeof *fd);
    fd->attributes = Attributes(loc, st);
    auto m = MetaByKey(loc.key);
    // Only looks the identifier up. Callers assign missing ones beforehand, or the entry goes out
    // with 0.
    fd->oid = m ? m->oid : 0;
    fd->creationTime = CreationTime(st, m ? m->creation : 0);
    fd->lastWriteTime = st.lastWrite;
    fd->lastAccessTime = AccessTime(st);
    if (!st.isDir) {
        // The size is split into two halves: 5 GiB, or 5368709120 bytes, gives 1 in sizeHigh and
        // 1073741824 in sizeLow.
        fd->sizeLow = static_cast<uint32_t>(st.size);
        fd->sizeHigh = static_cast<uint32_t>(st.size >> 32);
    }
    // A longer name is cut so that the terminator still fits.
    size_t n = std::min(name.size(), DEV_MAX_PATH - 1);
    std::memcpy(fd->name, name.data(), n * sizeof(char16_t));
    fd->name[n] = 0;
}

bool OidInfoForFile(uint32_t oid, DevOidInfo* info) {
    auto& state = Dev()->store.state;
    store::FileMeta meta;
    // An identifier the file records don't hold gives false with no error set here, unlike the
    // failures further down.
    if (!state.GetFileByOid(oid, &meta)) return false;
    std::vector<std::u16string> parts;
    uint32_t err = 0;
    if (!paths::Split(meta.path.c_str(), false, &parts, &err)) return Fail(DEV_ERROR_INVALID_PARAMETER);
    paths::Location loc;
    paths::Resolve(parts, &loc);
    host::Stat st;
    if (!Exists(loc, &st)) return Fail(DEV_ERROR_FILE_NOT_FOUND);
    info->objType = st.isDir ? DEV_OBJTYPE_DIRECTORY : DEV_OBJTYPE_FILE;
    info->attributes = Attributes(loc, st);
    info->lastChangeTime = st.lastWrite;
    info->size = st.isDir ? 0 : static_cast<uint32_t>(st.size);
    info->parentOid = 0;
    size_t cut = meta.path.find_last_of(u'\\');
    store::FileMeta parent;
    // Store keys are upper case, so the folder's path is folded before the look-up. An object
    // directly in the root has its cut at 0 and keeps a parentOid of 0.
    if (cut != std::u16string::npos && cut > 0 && state.GetFile(util::UpperCopy(meta.path.substr(0, cut)), &parent))
        info->parentOid = parent.oid;
    size_t n = std::min(meta.path.size(), DEV_MAX_PATH - 1);
    std::memcpy(info->fileName, meta.path.data(), n * sizeof(char16_t));
    info->fileName[n] = 0;
    return true;
}

namespace {
uint64_t TreeBytes(const std::string& dir, int depth) {
    // Bounds the recursion. Folders nested deeper add nothing to the sum, and neither does a
    // folder that can't be listed.
    if (depth > 64) return 0;
    std::vector<host::DirEntry> entries;
    uint32_t err = 0;
    if (!host::ListDir(dir, &entries, &err)) return 0;
    uint64_t total = 0;
    for (auto& e : entries) {
        if (e.st.isOther) continue;
        total += e.st.isDir ? TreeBytes(HostJoin(dir, e.name), depth + 1) : e.st.size;
    }
    return total;
}
} // namespace

// What fs/ holds, walked at most every half minute: the engine asks before every file it restores,
// and a walk of 20 000 files takes seconds under Wine. This process's own changes are added as they
// happen; other programs' show with the next walk.
struct StoreBytes {
    // The folder the count belongs to; a count for a different fsRoot is not used.
    std::string root;
    uint64_t bytes = 0;
    uint64_t walkedAt = 0; // FILETIME; 0: not known
};
StoreBytes& Cached() {
    static StoreBytes cached;
    return cached;
}
// FILETIME counts in steps of 100 ns, so ten million make a second and the limit is 300000000
// steps.
constexpr uint64_t kWalkEvery = 30 * 10000000ULL;

uint64_t ObjectStoreBytes() {
    StoreBytes& c = Cached();
    uint64_t now = host::NowFileTime();
    // Walks again when the store has another root, when nothing is known yet, when the clock was
    // set back, or when the count is more than 30 seconds old.
    if (c.root != Dev()->fsRoot || !c.walkedAt || now < c.walkedAt || now - c.walkedAt > kWalkEvery) {
        c.root = Dev()->fsRoot;
        c.bytes = TreeBytes(c.root, 0);
        c.walkedAt = now;
    }
    return c.bytes;
}

void StoreBytesChanged(int64_t delta) {
    StoreBytes& c = Cached();
    // With no valid count there is nothing to correct: the next walk finds the change by itself.
    if (!c.walkedAt || c.root != Dev()->fsRoot) return;
    // A loss larger than the count stops at 0: from 100, a delta of -150 gives 0. Otherwise the
    // cast value is added, and unsigned wrap-around makes a negative delta a subtraction: -30
    // gives 70.
    c.bytes = delta < 0 && static_cast<uint64_t>(-delta) > c.bytes ? 0 : c.bytes + static_cast<uint64_t>(delta);
}

// For changes whose size isn't known; the next question walks the folder again.
void StoreBytesUnknown() { Cached().walkedAt = 0; }

} // namespace files

// ---------------------------------------------------------------------------------------------
// Find.

DevHandle DevFindFirstFile(const char16_t* pattern, DevFindData* data) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return DEV_INVALID_HANDLE;
    if (!data) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return DEV_INVALID_HANDLE;
    }
    std::vector<std::u16string> parts;
    uint32_t err = 0;
    if (!paths::Split(pattern, true, &parts, &err)) {
        Fail(err);
        return DEV_INVALID_HANDLE;
    }
    if (parts.empty()) {
        Fail(DEV_ERROR_FILE_NOT_FOUND);
        return DEV_INVALID_HANDLE;
    }
    // The last part is the pattern and the rest is the folder: \A\*.TXT searches \A for *.TXT.
    std::u16string spec = parts.back();
    parts.pop_back();
    paths::Location dir;
    paths::Resolve(parts, &dir);
    host::Stat dst;
    if (!Exists(dir, &dst) || !dst.isDir) {
        Fail(DEV_ERROR_PATH_NOT_FOUND);
        return DEV_INVALID_HANDLE;
    }
    std::vector<host::DirEntry> entries;
    // The root is left out because its inserted cards come from the configuration and are merged
    // in below. A name that isn't found leaves the list empty, which ends in "file not found".
    if (!dir.isRoot && spec.find_first_of(u"*?") == std::u16string::npos) {
        // One name (the restore asks for each object it wrote): looked up alone, not the whole folder.
        paths::Location item;
        parts.push_back(spec);
        paths::Resolve(parts, &item);
        host::DirEntry e;
        if (item.present == 1) {
            // Takes the name from the resolved host path, so the result shows the spelling on the
            // disk rather than the caller's.
            e.name = item.host.substr(item.host.find_last_of(host::Separator()) + 1);
            e.st = item.st;
            entries.push_back(std::move(e));
        } else if (item.present != 0 && host::LookUp(item.host, &e)) {
            entries.push_back(std::move(e));
        }
    } else if (!host::ListDir(dir.host, &entries, &err)) {
        Fail(err);
        return DEV_INVALID_HANDLE;
    }
    // Empty for the root, so that names there become \NAME with a single backslash.
    std::u16string prefix = dir.isRoot ? u"" : dir.device;
    struct Found {
        std::u16string name;
        host::Stat st;
        paths::Location loc;
    };
    std::vector<Found> found;
    // Drops names that are not valid or don't match, and builds the Location by hand. Only device,
    // key and isCardRoot are filled in, which is what the record look-ups and FillFindData use; a
    // new use of other fields has to set them here.
    auto consider = [&](std::u16string name, const host::Stat& st, bool cardRoot) {
        if (!paths::ValidName(name, false) || !PatternMatches(spec, name)) return;
        // Counts the folder, a backslash and the name, and keeps one place for the terminator: \A
        // with B.TXT takes 2 + 1 + 5 = 8.
        if (prefix.size() + 1 + name.size() >= DEV_MAX_PATH) return; // not addressable on the device
        Found f;
        f.loc.device = prefix + u"\\" + name;
        f.loc.key = util::UpperCopy(f.loc.device);
        f.loc.isCardRoot = cardRoot;
        // Moved only now, because the device path above is built from it.
        f.name = std::move(name);
        f.st = st;
        found.push_back(std::move(f));
    };
    for (auto& e : entries) {
        if (e.st.isOther) continue;
        std::u16string name = Utf8ToUtf16(e.name);
        if (dir.isRoot && paths::InsertedCard(name) >= 0) continue; // an inserted card hides it
        consider(std::move(name), e.st, false);
    }
    if (dir.isRoot) {
        // Cards lie outside the folder that stands for the root, so they are added here. One whose
        // host folder is missing is left out, even when the configuration says it is inserted.
        for (auto& card : Dev()->cfg.cards) {
            if (!card.inserted) continue;
            host::Stat cst;
            std::string hostDir = HostJoin(HostJoin(Dev()->root, "cards"), card.name);
            if (!host::StatPath(hostDir, &cst) || !cst.isDir) continue;
            consider(Utf8ToUtf16(card.name), cst, true);
        }
    }
    // Sorting by the upper-cased path gives the same order whatever order the host lists its
    // folder in.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.loc.key < b.loc.key; });
    // Objects seen for the first time get their identifiers in one store operation.
    std::vector<store::FileMeta> fresh;
    for (auto& f : found) {
        if (MetaByKey(f.loc.key)) continue;
        store::FileMeta m;
        m.path = f.loc.device;
        m.attributes = f.loc.isCardRoot ? (DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_TEMPORARY)
                                        : (f.st.isDir ? DEV_FILE_ATTRIBUTE_DIRECTORY : DEV_FILE_ATTRIBUTE_ARCHIVE);
        m.creation = CreationTime(f.st, 0);
        fresh.push_back(std::move(m));
    }
    if (!fresh.empty()) {
        auto& s = Dev()->store;
        // If the write can't start, the search goes on all the same and the new objects are
        // reported with an oid of 0.
        if (s.BeginWrite()) {
            // Another process may have assigned some meanwhile.
            std::vector<store::FileMeta> still;
            // Read inside the write and counted up locally, since all the records go out in one
            // append: with nextOid at 40, three new objects get 40, 41 and 42.
            uint32_t next = s.state.nextOid;
            for (auto& m : fresh)
                if (!MetaByKey(util::UpperCopy(m.path))) {
                    m.oid = next++;
                    still.push_back(std::move(m));
                }
            if (!still.empty()) s.Append(store::EncFileAssign(still));
            s.EndWrite();
        }
    }
    if (found.empty()) {
        Fail(DEV_ERROR_FILE_NOT_FOUND);
        return DEV_INVALID_HANDLE;
    }
    auto obj = std::make_unique<FindObj>();
    obj->results.resize(found.size());
    // Has to come after the assignment above, so that the results carry the new identifiers.
    for (size_t i = 0; i < found.size(); ++i) files::FillFindData(found[i].loc, found[i].st, found[i].name, &obj->results[i]);
    *data = obj->results[0];
    obj->next = 1;
    return AddHandle(std::move(obj));
}

bool DevFindNextFile(DevHandle find, DevFindData* data) {
    std::lock_guard lock(Mutex());
    auto* f = GetHandle<FindObj>(find);
    if (!f || !data) return Fail(DEV_ERROR_INVALID_HANDLE);
    // The position stays put at the end, so further calls give the same error.
    if (f->next >= f->results.size()) return Fail(18); // no more files
    *data = f->results[f->next++];
    return true;
}

// ---------------------------------------------------------------------------------------------
// Open, read, write.

DevHandle DevCreateFile(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                        uint32_t flagsAndAttributes) {
    return OpenFile(path, access, share, disposition, flagsAndAttributes);
}

DevHandle DevCreateFileForMapping(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                                  uint32_t flagsAndAttributes) {
    // An ordinary file handle serves for mapping; DevCreateFileMapping only requires that it was
    // opened for reading.
    return OpenFile(path, access, share, disposition, flagsAndAttributes);
}

bool DevReadFile(DevHandle file, void* buffer, uint32_t toRead, uint32_t* read) {
    std::lock_guard lock(Mutex());
    // Cleared before any check, so the caller sees 0 on every failure.
    if (read) *read = 0;
    FileObj* f = GetFile(file);
    if (!f) return false;
    if (!f->read) return Fail(DEV_ERROR_ACCESS_DENIED);
    if (!buffer && toRead) return Fail(DEV_ERROR_INVALID_PARAMETER);
    size_t done = 0;
    if (!host::ReadAt(f->hf->f, f->pos, buffer, toRead, &done)) return Fail(DEV_ERROR_READ_FAULT);
    // A short read at the end of the file is a success. A count of 0 marks the end, and
    // DevCopyFile's loop stops on it.
    f->pos += done;
    if (read) *read = static_cast<uint32_t>(done);
    return true;
}

bool DevWriteFile(DevHandle file, const void* buffer, uint32_t toWrite, uint32_t* written) {
    std::lock_guard lock(Mutex());
    if (written) *written = 0;
    FileObj* f = GetFile(file);
    if (!f) return false;
    if (!f->write) return Fail(DEV_ERROR_ACCESS_DENIED);
    if (!buffer && toWrite) return Fail(DEV_ERROR_INVALID_PARAMETER);
    uint64_t before = 0;
    host::Size(f->hf->f, &before);
    const uint64_t end = f->pos + toWrite;
    // Only growth needs room. With 100 bytes in the file, writing 50 at position 80 ends at 130
    // and asks for 30.
    if (end > before && !files::HasRoom(f->card, end - before)) return Fail(DEV_ERROR_DISK_FULL);
    if (!host::WriteAt(f->hf->f, f->pos, buffer, toWrite)) return Fail(DEV_ERROR_DISK_FULL);
    f->pos += toWrite;
    // The position now stands at the end of the write, so the difference is the growth: 30 in the
    // same example, and nothing for a write inside the file.
    if (f->inStore && f->pos > before) files::StoreBytesChanged(static_cast<int64_t>(f->pos - before));
    if (written) *written = toWrite;
    return true;
}

uint32_t DevSetFilePointer(DevHandle file, int32_t distance, int32_t* distanceHigh, uint32_t method) {
    std::lock_guard lock(Mutex());
    FileObj* f = GetFile(file);
    if (!f) return DEV_INVALID_SET_FILE_POINTER;
    // With a high half given, both halves form one signed 64-bit distance: high -1 and low -10
    // make -10. Without it the 32-bit distance keeps its own sign.
    int64_t move = distanceHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                       static_cast<uint32_t>(distance))
                                : distance;
    int64_t base = 0;
    if (method == DEV_FILE_CURRENT) base = static_cast<int64_t>(f->pos);
    else if (method == DEV_FILE_END) {
        uint64_t size = 0;
        host::Size(f->hf->f, &size);
        base = static_cast<int64_t>(size);
    } else if (method != DEV_FILE_BEGIN) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return DEV_INVALID_SET_FILE_POINTER;
    }
    int64_t to = base + move;
    // A target before the start leaves the position as it was. One past the end is allowed and
    // doesn't grow the file; a write or DevSetEndOfFile does.
    if (to < 0) {
        Fail(131); // negative seek
        return DEV_INVALID_SET_FILE_POINTER;
    }
    f->pos = static_cast<uint64_t>(to);
    if (distanceHigh) *distanceHigh = static_cast<int32_t>(f->pos >> 32);
    // The low half of a valid position can equal the failure value, so a last error of 0 is what
    // tells the caller that the call worked.
    DevSetLastError(0);
    return static_cast<uint32_t>(f->pos);
}

uint32_t DevGetFileSize(DevHandle file, uint32_t* sizeHigh) {
    std::lock_guard lock(Mutex());
    FileObj* f = GetFile(file);
    uint64_t size = 0;
    if (!f || !host::Size(f->hf->f, &size)) {
        if (f) Fail(DEV_ERROR_READ_FAULT);
        return 0xFFFFFFFF;
    }
    if (sizeHigh) *sizeHigh = static_cast<uint32_t>(size >> 32);
    DevSetLastError(0);
    return static_cast<uint32_t>(size);
}

bool DevSetEndOfFile(DevHandle file) {
    std::lock_guard lock(Mutex());
    FileObj* f = GetFile(file);
    if (!f) return false;
    if (!f->write) return Fail(DEV_ERROR_ACCESS_DENIED);
    uint64_t before = 0;
    host::Size(f->hf->f, &before);
    if (f->pos > before && !files::HasRoom(f->card, f->pos - before)) return Fail(DEV_ERROR_DISK_FULL);
    if (!host::Truncate(f->hf->f, f->pos)) return Fail(DEV_ERROR_DISK_FULL);
    // Signed, because the file may shrink or grow: from 100 bytes to position 40 gives -60.
    if (f->inStore) files::StoreBytesChanged(static_cast<int64_t>(f->pos) - static_cast<int64_t>(before));
    return true;
}

// Inside a batch the flush may be put off with FlushLater, and MoveOrReplace settles what is owed
// before it renames. When it can't be put off, or outside a batch, the file is flushed at once.
bool DevFlushFileBuffers(DevHandle file) {
    std::lock_guard lock(Mutex());
    FileObj* f = GetFile(file);
    if (!f) return false;
    // In a batch (a restore's files) the volume is synced once, before the batch is published,
    // instead of each file on its own. A flush that fails says so: the caller's next step (a rename
    // over the old copy) must not count on the data.
    if ((!Dev()->store.InBatch() || !host::FlushLater(f->hf->f)) && !host::Flush(f->hf->f))
        return Fail(DEV_ERROR_WRITE_FAULT);
    return true;
}

bool DevGetFileInformationByHandle(DevHandle file, DevFileInformation* info) {
    std::lock_guard lock(Mutex());
    FileObj* f = GetFile(file);
    if (!f || !Ready()) return false;
    host::Stat st;
    if (!host::FileStat(f->hf->f, &st)) return Fail(DEV_ERROR_READ_FAULT);
    // The file's own identifier and record, which stay with it should another process rename it.
    store::FileMeta m;
    const bool known = f->oid && Dev()->store.state.GetFileByOid(f->oid, &m);
    paths::Location loc;
    loc.key = f->key;
    loc.card = f->card;
    info->attributes = files::Attributes(loc, st);
    info->creationTime = CreationTime(st, known ? m.creation : 0);
    info->lastAccessTime = AccessTime(st);
    info->lastWriteTime = st.lastWrite;
    info->sizeHigh = st.isDir ? 0 : static_cast<uint32_t>(st.size >> 32);
    info->sizeLow = st.isDir ? 0 : static_cast<uint32_t>(st.size);
    info->oid = f->oid;
    return true;
}

// Takes no lock of its own: the call below does, and the rest works on a local copy. Null outputs
// are skipped.
bool DevGetFileTime(DevHandle file, uint64_t* creation, uint64_t* lastAccess, uint64_t* lastWrite) {
    DevFileInformation info;
    if (!DevGetFileInformationByHandle(file, &info)) return false;
    if (creation) *creation = info.creationTime;
    if (lastAccess) *lastAccess = info.lastAccessTime;
    if (lastWrite) *lastWrite = info.lastWriteTime;
    return true;
}

bool DevSetFileTime(DevHandle file, const uint64_t* creation, const uint64_t* lastAccess, const uint64_t* lastWrite) {
    std::lock_guard lock(Mutex());
    FileObj* f = GetFile(file);
    if (!f || !Ready()) return false;
    if (!f->write) return Fail(DEV_ERROR_ACCESS_DENIED);
    if ((lastAccess || lastWrite) && !host::SetTimes(f->hf->f, lastAccess, lastWrite)) return Fail(DEV_ERROR_ACCESS_DENIED);
    // The host may keep no creation time, so it goes into the store under the file's identifier. A
    // file without one skips this step and the call still succeeds.
    if (creation && f->oid && !Write(store::EncFileCreation(f->oid, *creation))) return false;
    return true;
}

bool DevCloseHandle(DevHandle handle) {
    std::lock_guard lock(Mutex());
    return RemoveHandle(handle) || Fail(DEV_ERROR_INVALID_HANDLE);
}

bool DevFindClose(DevHandle find) {
    std::lock_guard lock(Mutex());
    // Accepts search handles only, so a file handle passed by mistake stays open.
    if (!GetHandle<FindObj>(find)) return Fail(DEV_ERROR_INVALID_HANDLE);
    return RemoveHandle(find);
}

// ---------------------------------------------------------------------------------------------
// Names.

namespace {
// Resolves an existing object; false with the CE error when it is missing.
bool ResolveExisting(const char16_t* path, paths::Location* loc, host::Stat* st) {
    uint32_t err = 0;
    if (!paths::ResolvePath(path, loc, &err)) return Fail(err);
    if (!Exists(*loc, st)) return Fail(ParentMissingError(*loc));
    return true;
}
} // namespace

bool DevDeleteFile(const char16_t* path) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    paths::Location loc;
    host::Stat st;
    if (!ResolveExisting(path, &loc, &st)) return false;
    if (st.isDir || loc.isRoot || loc.isCardRoot) return Fail(DEV_ERROR_ACCESS_DENIED);
    uint32_t attrs = files::Attributes(loc, st);
    if (attrs & (kRomBits | DEV_FILE_ATTRIBUTE_READONLY)) return Fail(DEV_ERROR_ACCESS_DENIED);
    if (OpenElsewhere(loc.key)) return Fail(DEV_ERROR_SHARING_VIOLATION);
    uint32_t err = 0;
    // Has to be asked before the removal, which changes the folder the kept names are compared
    // with.
    const bool keptCurrent = paths::KeptNamesCurrent(loc.host);
    if (!host::RemoveFile(loc.host, &err)) return Fail(err);
    paths::NoteRemoved(loc.host, keptCurrent);
    if (loc.card < 0) files::StoreBytesChanged(-static_cast<int64_t>(st.size));
    // The record goes after the host file, so a removal the host refuses leaves the record in
    // place. An object the store never knew needs no entry.
    if (MetaByKey(loc.key)) Write(store::EncFileRemoveTree(loc.device));
    return true;
}

namespace {
// Shared by move and replace; the caller holds the lock. The host rename comes first, then the
// kept names, the byte count and the store's record, so a refused rename changes none of them.
bool MoveOrReplace(const char16_t* from, const char16_t* to, bool replace) {
    if (!Ready()) return false;
    paths::Location a, b;
    host::Stat sa, sb;
    if (!ResolveExisting(from, &a, &sa)) return false;
    uint32_t err = 0;
    if (!paths::ResolvePath(to, &b, &err)) return Fail(err);
    if (a.isRoot || a.isCardRoot || b.isRoot || b.isCardRoot) return Fail(DEV_ERROR_ACCESS_DENIED);
    // Only the ROM bits hold a source back. A read-only file can be moved; read-only protects a
    // target from being replaced.
    if (files::Attributes(a, sa) & kRomBits) return Fail(DEV_ERROR_ACCESS_DENIED);
    // A new case for the same name: a host that tells cases apart resolved the target to the
    // source's own entry, so the target is the source's folder with the name as given.
    if (a.key == b.key) {
        const size_t cut = a.host.find_last_of(host::Separator());
        const std::string name = Utf16ToUtf8(b.device.substr(b.device.rfind(u'\\') + 1));
        if (cut != std::string::npos && a.host.compare(cut + 1, std::string::npos, name) != 0)
            b.host = a.host.substr(0, cut + 1) + name;
    }
    // A file that goes to another volume takes room there; a folder can't go inside itself.
    const bool noRoom = !sa.isDir && a.card != b.card && !files::HasRoom(b.card, sa.size);
    // \A can't go to \A\B but can become \AB: the character after the common prefix must be a
    // backslash.
    const bool intoItself = sa.isDir && b.key.size() > a.key.size() && b.key.compare(0, a.key.size(), a.key) == 0 &&
                            b.key[a.key.size()] == u'\\';
    // Whether the names kept of both folders are as the folders are now, looked at before the move.
    const auto folderOf = [](const std::string& host) { return host.substr(0, host.find_last_of(host::Separator())); };
    const bool fromCurrent = paths::KeptNamesCurrent(a.host);
    // Within one folder a single answer serves for both names.
    const bool toCurrent = folderOf(a.host) == folderOf(b.host) ? fromCurrent : paths::KeptNamesCurrent(b.host);
    // Most moves go to a free name (a restored file's copy to its missing target). A rename that
    // refuses to replace tries that first, without a look at the target: under Wine a look at a
    // missing name walks the whole path and reads its folder. When it is refused, for whatever
    // reason, the checks below find out why.
    // A file of a batch may still be owed its sync: its data reaches the disk before its new name
    // does, or a power cut could leave the name over an empty file where the old one stood.
    if (Dev()->store.InBatch() && !host::SyncOwed()) return Fail(DEV_ERROR_WRITE_FAULT);
    // An open source, lack of room and a folder going into itself only skip this attempt. They are
    // reported further down, after the checks of the target, so an existing target's error comes
    // first.
    const bool moved = a.key != b.key && !OpenElsewhere(a.key) && !noRoom && !intoItself &&
                       host::Rename(a.host, b.host, false, &err);
    // Stays false after a move that went through here, since that rename replaces nothing and no
    // old size has to be taken off.
    bool targetExists = false;
    if (!moved) {
        // The same name in a new case is the source itself, not a target it replaces.
        targetExists = a.key != b.key && Exists(b, &sb);
        if (targetExists) {
            if (!replace) return Fail(DEV_ERROR_ALREADY_EXISTS);
            if (sb.isDir || sa.isDir) return Fail(DEV_ERROR_ACCESS_DENIED);
            if (files::Attributes(b, sb) & (kRomBits | DEV_FILE_ATTRIBUTE_READONLY)) return Fail(DEV_ERROR_ACCESS_DENIED);
            if (OpenElsewhere(b.key)) return Fail(DEV_ERROR_SHARING_VIOLATION);
        }
        if (OpenElsewhere(a.key)) return Fail(DEV_ERROR_SHARING_VIOLATION);
        if (noRoom) return Fail(DEV_ERROR_DISK_FULL);
        if (intoItself) return Fail(DEV_ERROR_ACCESS_DENIED);
        if (!host::Rename(a.host, b.host, replace, &err)) return Fail(err == 80 ? DEV_ERROR_ALREADY_EXISTS : err);
    }
    // The old name goes from its folder and the new one joins its own; what was kept of the names
    // inside a folder moved goes (they are listed again when looked at).
    paths::NoteRemoved(a.host, fromCurrent);
    if (sa.isDir) paths::NoteRemoved(b.host, toCurrent);
    paths::NoteCreated(b.host, false, toCurrent);
    if (!sa.isDir) {
        // A file that leaves or enters the object store, or one that replaces a file in it.
        int64_t delta = 0;
        // A 500-byte file from a card replacing a 200-byte one in the store gives +500 - 200 =
        // 300. Inside the store the same replacement gives -200.
        if (a.card < 0) delta -= static_cast<int64_t>(sa.size);
        if (b.card < 0) delta += static_cast<int64_t>(sa.size);
        if (targetExists && b.card < 0) delta -= static_cast<int64_t>(sb.size);
        files::StoreBytesChanged(delta);
    } else if (a.card != b.card) {
        // The size of the folder's content was never worked out, so the count is given up. Within
        // one volume the total stays the same.
        files::StoreBytesUnknown();
    }
    // Gives a source the store didn't know a record under its old name, so that the move entry has
    // one to carry over. Only the store is touched, so it doesn't matter that the host file
    // already has its new name.
    files::EnsureOid(a, sa);
    Write(store::EncFileMoveTree(a.device, b.device));
    return true;
}
} // namespace

bool DevMoveFile(const char16_t* from, const char16_t* to) {
    std::lock_guard lock(Mutex());
    return MoveOrReplace(from, to, false);
}

// Replaces a file only; a folder on either side with an existing target is refused.
bool DevReplaceFile(const char16_t* from, const char16_t* to) {
    std::lock_guard lock(Mutex());
    return MoveOrReplace(from, to, true);
}

// Goes through the ordinary open, read and write calls, so their attribute, sharing and room
// checks hold here too. The source's attributes and times are not carried over.
bool DevCopyFile(const char16_t* from, const char16_t* to, bool failIfExists) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    DevHandle src = OpenFile(from, DEV_GENERIC_READ, DEV_FILE_SHARE_READ, DEV_OPEN_EXISTING, 0);
    if (src == DEV_INVALID_HANDLE) return false;
    // The source is open without write sharing, so copying a file onto itself is refused before it
    // can be truncated.
    DevHandle dst = OpenFile(to, DEV_GENERIC_WRITE, 0, failIfExists ? DEV_CREATE_NEW : DEV_CREATE_ALWAYS, 0);
    if (dst == DEV_INVALID_HANDLE) {
        // Kept before the source handle is closed, as closing may change the last error. The same
        // goes for the error read after the loop.
        uint32_t e = DevGetLastError();
        RemoveHandle(src);
        return Fail(e == DEV_ERROR_FILE_EXISTS ? DEV_ERROR_FILE_EXISTS : e);
    }
    std::vector<uint8_t> buf(1 << 16);
    bool ok = true;
    for (;;) {
        uint32_t got = 0;
        if (!DevReadFile(src, buf.data(), static_cast<uint32_t>(buf.size()), &got)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        uint32_t put = 0;
        if (!DevWriteFile(dst, buf.data(), got, &put)) {
            ok = false;
            break;
        }
    }
    uint32_t e = DevGetLastError();
    RemoveHandle(src);
    RemoveHandle(dst);
    return ok || Fail(e);
}

bool DevCreateDirectory(const char16_t* path) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    paths::Location loc;
    uint32_t err = 0;
    if (!paths::ResolvePath(path, &loc, &err)) return Fail(err);
    host::Stat st;
    if (Exists(loc, &st)) return Fail(DEV_ERROR_ALREADY_EXISTS);
    // For a new folder, "file not found" from the host means that the folder above is missing,
    // which the device reports as a missing path.
    if (!host::MakeDir(loc.host, &err)) return Fail(err == DEV_ERROR_FILE_NOT_FOUND ? DEV_ERROR_PATH_NOT_FOUND : err);
    paths::NoteCreated(loc.host, true);
    return AssignNew(loc, DEV_FILE_ATTRIBUTE_DIRECTORY, DeviceNowUtc());
}

bool DevRemoveDirectory(const char16_t* path) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return false;
    paths::Location loc;
    host::Stat st;
    if (!ResolveExisting(path, &loc, &st)) return false;
    if (!st.isDir) return Fail(267); // the directory name is invalid
    if (loc.isRoot || loc.isCardRoot) return Fail(DEV_ERROR_ACCESS_DENIED);
    // Only the ROM bits protect a folder here; a read-only one may be removed.
    if (files::Attributes(loc, st) & kRomBits) return Fail(DEV_ERROR_ACCESS_DENIED);
    uint32_t err = 0;
    const bool keptCurrent = paths::KeptNamesCurrent(loc.host);
    if (!host::RemoveDir(loc.host, &err)) return Fail(err);
    paths::NoteRemoved(loc.host, keptCurrent);
    if (MetaByKey(loc.key)) Write(store::EncFileRemoveTree(loc.device));
    return true;
}

uint32_t DevGetFileAttributes(const char16_t* path) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return DEV_INVALID_FILE_ATTRIBUTES;
    paths::Location loc;
    host::Stat st;
    if (!ResolveExisting(path, &loc, &st)) return DEV_INVALID_FILE_ATTRIBUTES;
    return files::Attributes(loc, st);
}

namespace {
// Stores the new attributes as a record; the host file's own attributes are not touched. The
// caller holds the lock.
bool SetAttributes(const char16_t* path, uint32_t attributes, bool admin) {
    if (!Ready()) return false;
    paths::Location loc;
    host::Stat st;
    if (!ResolveExisting(path, &loc, &st)) return false;
    if (loc.isRoot || loc.isCardRoot) return Fail(DEV_ERROR_ACCESS_DENIED);
    uint32_t current = files::Attributes(loc, st);
    uint32_t next;
    if (admin) {
        // The admin call may set any other bit, the ROM bits included. These three are dropped
        // because they depend on what the object is.
        next = attributes & ~(DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_NORMAL | DEV_FILE_ATTRIBUTE_TEMPORARY);
    } else {
        if (current & kRomBits) return Fail(DEV_ERROR_ACCESS_DENIED);
        // Other bits are dropped without an error: hidden together with temporary stores hidden
        // alone. If nothing is left, the file later reports normal.
        next = attributes & kSettable;
    }
    if (st.isDir) next |= DEV_FILE_ATTRIBUTE_DIRECTORY;
    // The entry names the object by its identifier, so an object without a record must get one
    // first.
    uint32_t oid = files::EnsureOid(loc, st);
    if (!oid) return false;
    return Write(store::EncFileAttributes(oid, next));
}
} // namespace

bool DevSetFileAttributes(const char16_t* path, uint32_t attributes) {
    std::lock_guard lock(Mutex());
    return SetAttributes(path, attributes, false);
}

bool DevAdminSetFileAttributes(const char16_t* path, uint32_t attributes) {
    std::lock_guard lock(Mutex());
    return SetAttributes(path, attributes, true);
}

// ---------------------------------------------------------------------------------------------
// Mapping.

DevHandle DevCreateFileMapping(DevHandle file, uint32_t protect, uint32_t maxSizeHigh, uint32_t maxSizeLow) {
    std::lock_guard lock(Mutex());
    FileObj* f = GetFile(file);
    if (!f) return DEV_INVALID_HANDLE;
    if (protect != DEV_PAGE_READONLY) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return DEV_INVALID_HANDLE;
    }
    if (!f->read) {
        Fail(DEV_ERROR_ACCESS_DENIED);
        return DEV_INVALID_HANDLE;
    }
    uint64_t size = 0;
    if (!host::Size(f->hf->f, &size)) {
        Fail(DEV_ERROR_READ_FAULT);
        return DEV_INVALID_HANDLE;
    }
    uint64_t max = (static_cast<uint64_t>(maxSizeHigh) << 32) | maxSizeLow;
    // A limit of 0 means the whole file. For a file of 1000 bytes, 400 maps the first 400, while
    // 2000 is refused below.
    if (max && max < size) size = max;
    if (max > size) {
        Fail(DEV_ERROR_ACCESS_DENIED); // a read-only mapping can't grow the file
        return DEV_INVALID_HANDLE;
    }
    if (size == 0) {
        Fail(1006); // the file is empty
        return DEV_INVALID_HANDLE;
    }
    auto obj = std::make_unique<MappingObj>();
    // Shares the open host file, so the caller may close the file handle and keep the mapping.
    obj->hf = f->hf;
    obj->size = size;
    return AddHandle(std::move(obj));
}

const void* DevMapViewOfFile(DevHandle mapping, uint32_t access, uint32_t offsetHigh, uint32_t offsetLow, size_t bytes) {
    std::lock_guard lock(Mutex());
    auto* m = GetHandle<MappingObj>(mapping);
    if (!m) {
        Fail(DEV_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (access != DEV_FILE_MAP_READ) {
        Fail(DEV_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    // An offset at or past the end is refused, which keeps the subtractions below from wrapping
    // and leaves at least one byte to map.
    if (offset % kAllocationGranularity != 0 || offset >= m->size) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (bytes == 0) bytes = static_cast<size_t>(m->size - offset);
    // Compared with what is left rather than by adding offset and length, a sum that could
    // overflow.
    if (bytes > m->size - offset) {
        Fail(DEV_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    View v;
    v.bytes = bytes;
    const void* p = nullptr;
    if (bytes <= kCopyViewMax) {
        // The nothrow form gives null when memory runs out, which becomes an error code below
        // instead of an exception.
        v.copy.reset(new (std::nothrow) uint8_t[bytes]);
        size_t got = 0;
        // A short read is a failure too: the caller was promised this many bytes, and the rest of
        // the buffer would be uninitialized.
        if (!v.copy || !host::ReadAt(m->hf->f, offset, v.copy.get(), bytes, &got) || got != bytes) {
            Fail(v.copy ? DEV_ERROR_READ_FAULT : DEV_ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        p = v.copy.get();
    } else {
        p = host::Map(m->hf->f, offset, bytes);
        if (!p) {
            Fail(DEV_ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    // Moving the View moves only the pointer to the buffer, so the address in `p` stays valid and
    // serves as the key.
    Views()[p] = std::move(v);
    return p;
}

bool DevUnmapViewOfFile(const void* view) {
    std::lock_guard lock(Mutex());
    auto it = Views().find(view);
    if (it == Views().end()) return Fail(487); // not a view
    // Only a host mapping has to be undone, and before the erase, since its length is in the
    // entry. A copy is freed by the erase itself.
    if (!it->second.copy) host::Unmap(view, it->second.bytes);
    Views().erase(it);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Memory cards.

DevHandle DevFindFirstFlashCard(DevFindData* data) {
    std::lock_guard lock(Mutex());
    if (!Ready()) return DEV_INVALID_HANDLE;
    if (!data) {
        Fail(DEV_ERROR_INVALID_PARAMETER);
        return DEV_INVALID_HANDLE;
    }
    auto obj = std::make_unique<FindObj>();
    for (auto& card : Dev()->cfg.cards) {
        if (!card.inserted) continue;
        std::vector<std::u16string> parts{Utf8ToUtf16(card.name)};
        paths::Location loc;
        paths::Resolve(parts, &loc);
        host::Stat st;
        if (!host::StatPath(loc.host, &st) || !st.isDir) continue;
        // Done before the entry is filled, so a card seen for the first time is reported with its
        // identifier.
        files::EnsureOid(loc, st);
        DevFindData fd;
        files::FillFindData(loc, st, parts[0], &fd);
        obj->results.push_back(fd);
    }
    if (obj->results.empty()) {
        Fail(18); // no more files: no card inserted
        return DEV_INVALID_HANDLE;
    }
    *data = obj->results[0];
    obj->next = 1;
    return AddHandle(std::move(obj));
}

// Card searches use the same FindObj, so DevFindNextFile can step through them and DevFindClose
// can end them.
bool DevFindNextFlashCard(DevHandle find, DevFindData* data) { return DevFindNextFile(find, data); }

} // namespace kv
