// Device paths: split and checked, memory cards recognised, and resolved to a host path inside the
// image, with the folders' names kept for case-insensitive matching.
#include "paths.h"

#include "util.h"

#include <algorithm>
#include <list>
#include <unordered_map>

namespace kv::paths {

namespace {
bool IsHostDeviceName(const std::u16string& name) {
    // The part before the first dot, without trailing spaces, compared without case.
    std::u16string base = util::UpperCopy(name.substr(0, name.find(u'.')));
    while (!base.empty() && base.back() == u' ') base.pop_back();
    static const char16_t* kNames[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$", u"CLOCK$"};
    for (auto n : kNames)
        if (base == n) return true;
    if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0) &&
        ((base[3] >= u'0' && base[3] <= u'9') || base[3] == 0xB9 || base[3] == 0xB2 || base[3] == 0xB3))
        return true;
    return false;
}
// Host folders' names by their upper-case form, kept while the folder's stamp stays the same: without
// them every file created in a large folder would read the whole folder to rule out a name that
// differs only in case. Any change of a folder's entries changes its stamp, as long as the file system
// gives a change after a look at the stamp a new time (Linux does since 6.13; before, two changes
// within one clock tick could share a time, and another program's change in the tick of our look
// would go unseen). This process's own changes update the folder's entry (NoteCreated, NoteRemoved),
// or drop it where an update can't be exact.
//
// In a batch (a restore's objects, under one hold of the store's lock) a folder's stamp is looked at
// once: the first look proves the kept names current for the rest of the batch, and this process's
// own changes keep them so without a look each. What another program changes in the folder meanwhile
// goes unseen until the batch ends, as in a listing taken at its start; then the names of every folder
// the batch changed are dropped, to be listed again when next needed.
struct FolderNames {
    std::string dir;
    host::Stamp stamp;
    std::unordered_map<std::u16string, std::string> byUpper; // the first of names equal without case
    bool twins = false; // two names equal without case: a removal can't tell whether one is left
    uint64_t trustedIn = 0; // the batch in which the names were proven current
    bool changedIn = false;  // changed by this process in that batch, its stamp not taken since
};
uint64_t g_batch = 0, g_lastBatch = 0; // the batch under way (0: none), and the last one numbered
constexpr size_t kFoldersKept = 16;
std::list<FolderNames>& Folders() { // most recently used first
    static std::list<FolderNames> folders;
    return folders;
}
std::list<FolderNames>::iterator FindFolder(const std::string& dir) {
    auto& folders = Folders();
    for (auto it = folders.begin(); it != folders.end(); ++it)
        if (it->dir == dir) {
            folders.splice(folders.begin(), folders, it);
            return folders.begin();
        }
    return folders.end();
}
void KeepFolder(FolderNames names) {
    auto& folders = Folders();
    auto it = FindFolder(names.dir);
    if (it != folders.end()) folders.erase(it);
    folders.push_front(std::move(names));
    if (folders.size() > kFoldersKept) folders.pop_back();
}

bool TrustedNow(const FolderNames& folder) { return g_batch != 0 && folder.trustedIn == g_batch; }

// The folder's stamp after this process changed it: taken now, unless the batch trusts the folder.
// False when the folder can't be looked at.
bool Restamp(FolderNames& folder) {
    if (TrustedNow(folder)) {
        folder.changedIn = true;
        return true;
    }
    return host::FolderStamp(folder.dir, &folder.stamp);
}

// Whether the kept names of `folder` are the folder as it is now: a look at its stamp, once a batch.
bool Current(FolderNames& folder) {
    if (TrustedNow(folder)) return true;
    host::Stamp stamp;
    if (!host::FolderStamp(folder.dir, &stamp) || !(folder.stamp == stamp)) return false;
    folder.trustedIn = g_batch;
    return true;
}

// The name in host folder `dir` equal to `name` without regard to case, or "".
std::string MatchNoCase(const std::string& dir, const std::u16string& name) {
    std::u16string upper = util::UpperCopy(name);
    if (auto it = FindFolder(dir); it != Folders().end() && Current(*it)) {
        auto hit = it->byUpper.find(upper);
        return hit == it->byUpper.end() ? std::string() : hit->second;
    }
    host::Stamp stamp;
    bool stamped = host::FolderStamp(dir, &stamp);
    std::vector<std::string> names;
    uint32_t err = 0;
    if (!host::ListNames(dir, &names, &err)) return {};
    FolderNames listed;
    listed.dir = dir;
    listed.stamp = stamp;
    listed.trustedIn = g_batch;
    std::string match;
    for (auto& n : names) {
        std::u16string u = util::UpperCopy(Utf8ToUtf16(n));
        if (match.empty() && u == upper) match = n;
        listed.twins |= !listed.byUpper.emplace(std::move(u), std::move(n)).second;
    }
    if (stamped) KeepFolder(std::move(listed));
    return match;
}

std::pair<std::string, std::string> SplitHost(const std::string& hostPath) {
    size_t cut = hostPath.find_last_of(host::Separator());
    if (cut == std::string::npos) return {std::string(), hostPath};
    return {hostPath.substr(0, cut), hostPath.substr(cut + 1)};
}
} // namespace

bool ValidName(const std::u16string& name, bool wildcards) {
    if (name.empty() || name.size() > 255) return false;
    if (name.find_first_not_of(u". ") == std::u16string::npos) return false;
    if (name.back() == u'.' || name.back() == u' ') return false;
    for (char16_t c : name) {
        if (c < 0x20 || c == u'/' || c == u'\\' || c == u':' || c == u'<' || c == u'>' || c == u'"' || c == u'|')
            return false;
        if (!wildcards && (c == u'*' || c == u'?')) return false;
    }
    if (IsHostDeviceName(name)) return false;
    return true;
}

bool Split(const char16_t* path, bool wildcardLast, std::vector<std::u16string>* parts, uint32_t* error) {
    parts->clear();
    if (!path) {
        *error = DEV_ERROR_INVALID_PARAMETER;
        return false;
    }
    size_t len = util::Length16(path, DEV_MAX_PATH);
    if (len >= DEV_MAX_PATH) {
        *error = 206; // the file name is too long
        return false;
    }
    if (len == 0 || path[0] != u'\\') {
        *error = DEV_ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::u16string p(path, len);
    if (p.size() > 1 && p.back() == u'\\') p.pop_back(); // "\dir\" names "\dir"
    size_t start = 1;
    while (start < p.size()) {
        size_t end = p.find(u'\\', start);
        if (end == std::u16string::npos) end = p.size();
        parts->push_back(p.substr(start, end - start));
        start = end + 1;
    }
    if (p.size() > 1 && p.back() == u'\\') parts->push_back({});
    for (size_t i = 0; i < parts->size(); ++i) {
        bool last = i + 1 == parts->size();
        if (!ValidName((*parts)[i], wildcardLast && last)) {
            *error = last ? DEV_ERROR_INVALID_PARAMETER : DEV_ERROR_PATH_NOT_FOUND;
            if ((*parts)[i].empty()) *error = DEV_ERROR_PATH_NOT_FOUND;
            parts->clear();
            return false;
        }
    }
    return true;
}

std::u16string Join(const std::vector<std::u16string>& parts, size_t count) {
    if (count == 0) return u"\\";
    std::u16string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) out += u"\\" + parts[i];
    return out;
}

int InsertedCard(const std::u16string& name) {
    core::Device* d = core::Dev();
    if (!d) return -1;
    for (size_t i = 0; i < d->cfg.cards.size(); ++i) {
        const auto& c = d->cfg.cards[i];
        if (c.inserted && util::EqualNoCase(Utf8ToUtf16(c.name), name)) return static_cast<int>(i);
    }
    return -1;
}

bool Resolve(const std::vector<std::u16string>& parts, Location* out) {
    core::Device* d = core::Dev();
    *out = Location{};
    out->device = Join(parts, parts.size());
    out->key = util::UpperCopy(out->device);
    size_t first = 0;
    std::string base = d->fsRoot;
    if (parts.empty()) {
        out->isRoot = true;
        out->host = base;
        return true;
    }
    int card = InsertedCard(parts[0]);
    if (card >= 0) {
        out->card = card;
        out->isCardRoot = parts.size() == 1;
        base = core::HostJoin(core::HostJoin(d->root, "cards"), d->cfg.cards[static_cast<size_t>(card)].name);
        first = 1;
    }
    std::string hostPath = base;
    for (size_t i = first; i < parts.size(); ++i) hostPath = core::HostJoin(hostPath, Utf16ToUtf8(parts[i]));
    if (host::Separator() == '\\') {
        out->host = hostPath; // the host itself ignores case
        return true;
    }
    // A name missing from a folder whose names this batch proved current is missing: no look at it
    // (every copy of a restore is made beside its file, and every file of a full restore is new).
    if (g_batch != 0 && parts.size() > first) {
        const auto it = FindFolder(SplitHost(hostPath).first);
        if (it != Folders().end() && TrustedNow(*it) && !it->byUpper.contains(util::UpperCopy(parts.back()))) {
            out->host = hostPath;
            out->present = 0;
            return true;
        }
    }
    host::Stat st;
    if (host::StatPath(hostPath, &st)) {
        out->host = hostPath;
        out->present = 1;
        out->st = st;
        return true;
    }
    // Case-sensitive host: find each missing component without regard to case. Mostly only the last
    // one is missing (a file about to be created): then only its folder is read.
    std::string cur = base;
    size_t from = first;
    if (parts.size() - first >= 2) {
        std::string parent = base;
        for (size_t i = first; i + 1 < parts.size(); ++i) parent = core::HostJoin(parent, Utf16ToUtf8(parts[i]));
        if (host::StatPath(parent, &st)) {
            cur = parent;
            from = parts.size() - 1;
        }
    }
    for (size_t i = from; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        std::string exact = core::HostJoin(cur, Utf16ToUtf8(parts[i]));
        // The whole path was looked at above.
        if (!(last && exact == hostPath) && host::StatPath(exact, &st)) {
            cur = exact;
            if (last) {
                out->present = 1;
                out->st = st;
            }
            continue;
        }
        std::string match = MatchNoCase(cur, parts[i]);
        if (last && match.empty()) out->present = 0; // neither as given nor in another case
        cur = core::HostJoin(cur, match.empty() ? Utf16ToUtf8(parts[i]) : match);
    }
    out->host = cur;
    return true;
}

bool KeptNamesCurrent(const std::string& hostPath) {
    if (host::Separator() == '\\') return false;
    const std::string dir = SplitHost(hostPath).first;
    auto it = FindFolder(dir);
    return it != Folders().end() && Current(*it);
}

void BeginBatch() { g_batch = ++g_lastBatch; }

void EndBatch() {
    g_batch = 0;
    Folders().remove_if([](const FolderNames& folder) { return folder.changedIn; });
}

void NoteCreated(const std::string& hostPath, bool folder, bool keptCurrent) {
    if (host::Separator() == '\\') return;
    auto [dir, name] = SplitHost(hostPath);
    auto it = FindFolder(dir);
    if (it != Folders().end()) {
        // Its stamp moved with our change; anything another process did in between is lost with it,
        // as it would be in a listing taken just before our change.
        if (keptCurrent && Restamp(*it)) {
            const auto [at, added] = it->byUpper.emplace(util::UpperCopy(Utf8ToUtf16(name)), name);
            it->twins |= !added && at->second != name;
        } else {
            Folders().erase(it);
        }
    }
    if (folder) {
        FolderNames empty;
        empty.dir = hostPath;
        empty.trustedIn = g_batch;
        if (Restamp(empty)) KeepFolder(std::move(empty));
    }
}

void NoteRemoved(const std::string& hostPath, bool keptCurrent) {
    if (host::Separator() == '\\') return;
    const auto split = SplitHost(hostPath);
    const std::string &dir = split.first, &name = split.second;
    // The folder that held it loses the name (a restore renames each file's copy into place: listing
    // the folder again for every file cost more than the file's own calls); the removed object's own
    // names and those of folders inside it go.
    const auto forget = [&](FolderNames& folder) {
        if (!keptCurrent || folder.twins || !Restamp(folder)) return false;
        const auto at = folder.byUpper.find(util::UpperCopy(Utf8ToUtf16(name)));
        if (at != folder.byUpper.end() && at->second == name) folder.byUpper.erase(at);
        return true;
    };
    auto& folders = Folders();
    for (auto it = folders.begin(); it != folders.end();) {
        bool under = it->dir.size() > hostPath.size() && it->dir.compare(0, hostPath.size(), hostPath) == 0 &&
                     it->dir[hostPath.size()] == host::Separator();
        if (it->dir == hostPath || under || (it->dir == dir && !forget(*it))) it = folders.erase(it);
        else ++it;
    }
}

bool ResolvePath(const char16_t* path, Location* out, uint32_t* error) {
    std::vector<std::u16string> parts;
    if (!Split(path, false, &parts, error)) return false;
    return Resolve(parts, out);
}

} // namespace kv::paths
