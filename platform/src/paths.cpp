#include "paths.h"

#include "util.h"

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
        if (c.inserted && util::EqualNoCase(util::FromUtf8(c.name), name)) return static_cast<int>(i);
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
    for (size_t i = first; i < parts.size(); ++i) hostPath = core::HostJoin(hostPath, util::ToUtf8(parts[i]));
    if (host::Separator() == '\\') {
        out->host = hostPath; // the host itself ignores case
        return true;
    }
    host::Stat st;
    if (host::StatPath(hostPath, &st)) {
        out->host = hostPath;
        return true;
    }
    // Case-sensitive host: find each component without regard to case.
    std::string cur = base;
    for (size_t i = first; i < parts.size(); ++i) {
        std::string exact = core::HostJoin(cur, util::ToUtf8(parts[i]));
        if (host::StatPath(exact, &st)) {
            cur = exact;
            continue;
        }
        std::vector<host::DirEntry> entries;
        uint32_t err = 0;
        std::string match;
        if (host::ListDir(cur, &entries, &err))
            for (auto& e : entries)
                if (util::EqualNoCase(util::FromUtf8(e.name), parts[i])) {
                    match = e.name;
                    break;
                }
        cur = core::HostJoin(cur, match.empty() ? util::ToUtf8(parts[i]) : match);
    }
    out->host = cur;
    return true;
}

bool ResolvePath(const char16_t* path, Location* out, uint32_t* error) {
    std::vector<std::u16string> parts;
    if (!Split(path, false, &parts, error)) return false;
    return Resolve(parts, out);
}

} // namespace kv::paths
