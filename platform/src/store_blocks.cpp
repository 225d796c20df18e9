// The base of a log: its tables as sorted blocks under one index each, read on demand through a cache
// and merged with the overlay of the operations applied since; and writing that base anew. Every
// record of the log is framed here.
#include "store_internal.h"

#include <algorithm>

namespace kv::store {

using util::Put16;
using util::Put32;
using util::Put64;
using util::PutBytes;

namespace {

constexpr size_t kBlockBytes = 16 * 1024;
// The cache of blocks read: 4 MiB, or once a process looks files up by their identifiers, enough to
// hold the identifier index whole and 1 MiB more. A scan asks for every file by identifier, in an order
// the index's blocks don't share: with 4 MiB alone nearly every lookup read its block again on a device
// four times the large test device, and the scan's time grew faster than the device.
constexpr size_t kCacheBytes = 4 * 1024 * 1024, kCacheMostBytes = 64 * 1024 * 1024;

// The first key after every key that starts with `prefix`; empty when there is none.
std::string PrefixEnd(std::string prefix) {
    while (!prefix.empty()) {
        auto last = static_cast<uint8_t>(prefix.back());
        if (last != 0xFF) {
            prefix.back() = static_cast<char>(last + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    return prefix;
}

} // namespace

std::string Frame(const std::string& payload) {
    std::string out;
    out.reserve(payload.size() + 8);
    Put32(out, static_cast<uint32_t>(payload.size()));
    Put32(out, util::Crc32(payload.data(), payload.size()));
    out += payload;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The base: blocks and their indexes.

struct State::Block {
    std::string raw; // the payload
    struct At {
        uint32_t key, keyLen, value, valueLen;
    };
    std::vector<At> entries;
    std::string Key(size_t i) const { return raw.substr(entries[i].key, entries[i].keyLen); }
    std::string Value(size_t i) const { return raw.substr(entries[i].value, entries[i].valueLen); }
    int Compare(size_t i, const std::string& key) const {
        return std::string_view(raw).substr(entries[i].key, entries[i].keyLen).compare(key);
    }
    // The first entry whose key is not less than `key`.
    size_t LowerBound(const std::string& key) const {
        size_t lo = 0, hi = entries.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (Compare(mid, key) < 0) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }
};

struct State::Index {
    struct Ref {
        std::string firstKey;
        uint64_t offset = 0;
        uint32_t length = 0; // the whole record, head included
    };
    std::vector<Ref> blocks;
    uint64_t bytes = 0; // of all its blocks
    // The block that would hold `key`: the last whose first key is not greater (0 before them all).
    size_t Find(const std::string& key) const {
        auto it = std::upper_bound(blocks.begin(), blocks.end(), key,
                                   [](const std::string& k, const Ref& r) { return k < r.firstKey; });
        return it == blocks.begin() ? 0 : static_cast<size_t>(it - blocks.begin() - 1);
    }
};

namespace {

// The longest directory: its head and one entry for each table.
constexpr uint32_t kDirectoryMax = 1 + 4 + 4 + 8 + 8 + 4 + (kTables - 1) * 13;

// Reads the record at `offset` (`length`: the whole record when known, else 0: a directory) and
// checks it. A damaged length is refused before it could cost memory.
bool ReadRecord(LogFile* file, uint64_t offset, uint32_t length, std::string* payload, std::string* why) {
    uint8_t head[8];
    if (!file->Read(offset, head, sizeof head)) {
        *why = "a record is cut short at offset " + std::to_string(offset);
        return false;
    }
    uint32_t len = util::Get32(head), crc = util::Get32(head + 4);
    if (len == 0 || (length ? length != len + 8u : len > kDirectoryMax)) {
        *why = "a record's length is wrong at offset " + std::to_string(offset);
        return false;
    }
    payload->resize(len);
    if (!file->Read(offset + 8, payload->data(), len)) {
        *why = "a record is cut short at offset " + std::to_string(offset);
        return false;
    }
    if (kCheckSums && util::Crc32(payload->data(), len) != crc) {
        *why = "a record's checksum is wrong at offset " + std::to_string(offset);
        return false;
    }
    return true;
}

// A block's entries, checked: sorted, and each key within the block's range.
bool ParseBlock(const std::string& raw, uint8_t table, const std::string& first, const std::string* next,
                State::Block* b) {
    auto rd = ReaderOf(raw);
    if (rd.U8() != REC_BLOCK || rd.U8() != table) return false;
    uint32_t n = rd.U32();
    if (!rd.ok || n == 0 || n > raw.size() / 6) return false;
    b->entries.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        auto& e = b->entries[i];
        e.keyLen = rd.U16();
        e.key = static_cast<uint32_t>(rd.pos);
        if (!rd.Need(e.keyLen)) return false;
        rd.pos += e.keyLen;
        e.valueLen = rd.U32();
        e.value = static_cast<uint32_t>(rd.pos);
        if (!rd.Need(e.valueLen)) return false;
        rd.pos += e.valueLen;
    }
    if (rd.pos != raw.size()) return false;
    b->raw = raw;
    if (b->Compare(0, first) != 0) return false;
    for (uint32_t i = 1; i < n; ++i) {
        std::string_view prev = std::string_view(b->raw).substr(b->entries[i - 1].key, b->entries[i - 1].keyLen);
        std::string_view cur = std::string_view(b->raw).substr(b->entries[i].key, b->entries[i].keyLen);
        if (!(prev < cur)) return false;
    }
    return !next || b->Compare(n - 1, *next) < 0;
}

// Writes entries as blocks of about kBlockBytes.
class BlockWriter {
public:
    BlockWriter(LogFile* out, uint8_t table, uint64_t* at) : out_(out), table_(table), at_(at) {}
    bool Add(const std::string& key, const std::string& value) {
        if (count_ == 0) first_ = key;
        Put16(body_, static_cast<uint16_t>(key.size()));
        body_ += key;
        Put32(body_, static_cast<uint32_t>(value.size()));
        body_ += value;
        ++count_;
        return body_.size() < kBlockBytes || Flush();
    }
    bool Flush() {
        if (count_ == 0) return true;
        std::string payload(1, static_cast<char>(REC_BLOCK));
        payload.push_back(static_cast<char>(table_));
        Put32(payload, count_);
        payload += body_;
        std::string rec = Frame(payload);
        if (!out_->Write(*at_, rec.data(), rec.size())) return false;
        refs.push_back({first_, *at_, static_cast<uint32_t>(rec.size())});
        *at_ += rec.size();
        written += rec.size();
        body_.clear();
        count_ = 0;
        return true;
    }
    std::vector<State::Index::Ref> refs;
    uint64_t written = 0;

private:
    LogFile* out_;
    uint8_t table_;
    uint64_t* at_;
    std::string body_, first_;
    uint32_t count_ = 0;
};

std::string IndexPayload(uint8_t table, const std::vector<State::Index::Ref>& refs) {
    std::string o(1, static_cast<char>(REC_INDEX));
    o.push_back(static_cast<char>(table));
    Put32(o, static_cast<uint32_t>(refs.size()));
    for (auto& r : refs) {
        Put64(o, r.offset);
        Put32(o, r.length);
        Put16(o, static_cast<uint16_t>(r.firstKey.size()));
        o += r.firstKey;
    }
    return o;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// State.

State::State() = default;
State::~State() = default;

void State::Fail(const std::string& why) { SetDamage("store file " + fileName_ + " is damaged: " + why); }
void State::SetDamage(const std::string& message) {
    if (damage_.empty()) damage_ = message;
}

void State::Clear() {
    file_ = nullptr;
    indexes_.clear();
    indexAt_.clear();
    for (auto& o : overlay_) o.clear();
    nodes_.clear();
    overlayBytes_ = 0;
    liveBytes_ = 0;
    damage_.clear();
    versions_.clear();
    DropCache();
    nextOid = 0x00010001;
    nextNotification = 1;
    deviceChanges = 0;
}

void State::DropCache() {
    cache_.clear();
    cacheAt_.clear();
    cacheBytes_ = 0;
}

bool State::LoadBase(LogFile* file, const std::string& fileName, uint64_t dirOffset, uint64_t* dirEnd) {
    if (file != file_) DropCache();
    file_ = file;
    fileName_ = fileName;
    indexes_.clear();
    indexes_.resize(kTables);
    indexAt_.assign(kTables, {0, 0});
    for (auto& o : overlay_) o.clear();
    nodes_.clear();
    overlayBytes_ = 0;
    liveBytes_ = 0;
    nextOid = 0x00010001;
    nextNotification = 1;
    deviceChanges = 0;
    if (dirOffset == 0) {
        *dirEnd = 0;
        return true;
    }
    std::string dir, why;
    if (!ReadRecord(file, dirOffset, 0, &dir, &why)) {
        Fail(why);
        return false;
    }
    auto rd = ReaderOf(dir);
    bool ok = rd.U8() == REC_DIRECTORY;
    nextOid = rd.U32();
    nextNotification = rd.U32();
    deviceChanges = rd.U64();
    liveBytes_ = rd.U64();
    uint32_t tables = rd.U32();
    ok = ok && rd.ok && tables < kTables;
    for (uint32_t i = 0; ok && i < tables; ++i) {
        uint8_t id = rd.U8();
        uint64_t at = rd.U64();
        uint32_t len = rd.U32();
        ok = rd.ok && id > 0 && id < kTables && indexAt_[id].first == 0 && at >= kLogHeaderBytes && len > 8 &&
             at + len <= dirOffset;
        if (ok) indexAt_[id] = {at, len};
    }
    if (!ok || rd.pos != dir.size()) {
        Fail("its directory at offset " + std::to_string(dirOffset) + " is not valid");
        return false;
    }
    *dirEnd = dirOffset + 8 + dir.size();
    return true;
}

State::Index* State::TableIndex(uint8_t table) {
    if (table == 0 || table >= kTables) return nullptr;
    if (indexes_.size() < kTables) {
        indexes_.resize(kTables);
        indexAt_.resize(kTables, {0, 0});
    }
    if (indexes_[table]) return indexes_[table].get();
    auto idx = std::make_unique<Index>();
    auto [at, len] = indexAt_[table];
    if (at) {
        std::string raw, why;
        if (!ReadRecord(file_, at, len, &raw, &why)) {
            Fail(why);
            return nullptr;
        }
        auto rd = ReaderOf(raw);
        bool ok = rd.U8() == REC_INDEX && rd.U8() == table;
        uint32_t n = rd.U32();
        ok = ok && rd.ok && n <= raw.size() / 14;
        idx->blocks.resize(ok ? n : 0);
        for (uint32_t i = 0; ok && i < n; ++i) {
            auto& r = idx->blocks[i];
            r.offset = rd.U64();
            r.length = rd.U32();
            uint16_t kl = rd.U16();
            ok = rd.Need(kl) && r.offset >= kLogHeaderBytes && r.length > 8 && r.offset + r.length <= at &&
                 (i == 0 || idx->blocks[i - 1].firstKey < std::string(raw, rd.pos, kl));
            if (ok) r.firstKey.assign(raw, rd.pos, kl);
            rd.pos += kl;
            idx->bytes += r.length;
        }
        if (!ok || rd.pos != raw.size()) {
            Fail("the index of table " + std::to_string(table) + " at offset " + std::to_string(at) +
                      " is not valid");
            return nullptr;
        }
    }
    indexes_[table] = std::move(idx);
    return indexes_[table].get();
}

std::shared_ptr<const State::Block> State::ReadBlock(uint8_t table, size_t number) {
    Index* idx = TableIndex(table);
    if (!idx || number >= idx->blocks.size()) return nullptr;
    const Index::Ref& ref = idx->blocks[number];
    if (auto at = cacheAt_.find(ref.offset); at != cacheAt_.end()) {
        cache_.splice(cache_.begin(), cache_, at->second);
        return cache_.front().second;
    }
    std::string raw, why;
    if (!ReadRecord(file_, ref.offset, ref.length, &raw, &why)) {
        Fail(why);
        return nullptr;
    }
    auto block = std::make_shared<Block>();
    const std::string* next = number + 1 < idx->blocks.size() ? &idx->blocks[number + 1].firstKey : nullptr;
    bool valid = ParseBlock(raw, table, ref.firstKey, next, block.get());
    for (size_t e = 0; valid && e < block->entries.size(); ++e) valid = ValidValue(table, block->Value(e));
    if (!valid) {
        Fail("the block at offset " + std::to_string(ref.offset) + " is not valid");
        return nullptr;
    }
    cache_.emplace_front(ref.offset, block);
    cacheAt_[ref.offset] = cache_.begin();
    cacheBytes_ += block->raw.size() + block->entries.size() * sizeof(Block::At);
    size_t limit = kCacheBytes;
    if (indexes_[T_FILE_OID]) // a cached block costs its bytes and its entries' places, about a tenth more
        limit = static_cast<size_t>(
            std::clamp<uint64_t>(indexes_[T_FILE_OID]->bytes * 5 / 4 + (1 << 20), kCacheBytes, kCacheMostBytes));
    while (cacheBytes_ > limit && cache_.size() > 1) {
        const auto& [offset, old] = cache_.back();
        cacheBytes_ -= old->raw.size() + old->entries.size() * sizeof(Block::At);
        cacheAt_.erase(offset);
        cache_.pop_back();
    }
    return block;
}

bool State::Get(uint8_t table, const std::string& key, std::string* value) {
    auto& ov = overlay_[table];
    auto it = ov.find(key);
    if (it != ov.end()) {
        if (!it->second) return false;
        *value = *it->second;
        return true;
    }
    Index* idx = TableIndex(table);
    if (!idx || idx->blocks.empty() || key < idx->blocks[0].firstKey) return false;
    auto block = ReadBlock(table, idx->Find(key));
    if (!block) return false;
    size_t i = block->LowerBound(key);
    if (i == block->entries.size() || block->Compare(i, key) != 0) return false;
    *value = block->Value(i);
    return true;
}

void State::Put(uint8_t table, const std::string& key, std::string value) {
    overlayBytes_ += key.size() + value.size();
    overlay_[table][key] = std::move(value);
}

void State::Erase(uint8_t table, const std::string& key) {
    overlayBytes_ += key.size();
    overlay_[table][key] = std::nullopt;
}

void State::Range(uint8_t table, const std::string& from, const std::string& to,
                  const std::function<bool(const std::string&, const std::string&)>& fn) {
    auto& ov = overlay_[table];
    auto o = ov.lower_bound(from);
    auto oEnd = to.empty() ? ov.end() : ov.lower_bound(to);
    Index* idx = TableIndex(table);
    size_t blockNo = 0, entry = 0;
    std::shared_ptr<const Block> block;
    if (idx && !idx->blocks.empty()) {
        blockNo = idx->Find(from);
        block = ReadBlock(table, blockNo);
        if (block) entry = block->LowerBound(from);
    }
    auto baseKey = [&](std::string* key) {
        while (block && entry >= block->entries.size()) {
            if (++blockNo >= idx->blocks.size()) block = nullptr;
            else block = ReadBlock(table, blockNo);
            entry = 0;
        }
        if (!block) return false;
        *key = block->Key(entry);
        return to.empty() || *key < to;
    };
    std::string bk;
    bool hasBase = baseKey(&bk);
    while (hasBase || o != oEnd) {
        if (o != oEnd && (!hasBase || o->first <= bk)) {
            if (hasBase && o->first == bk) {
                ++entry;
                hasBase = baseKey(&bk);
            }
            if (o->second && !fn(o->first, *o->second)) return;
            ++o;
        } else {
            std::string value = block->Value(entry);
            ++entry;
            if (!fn(bk, value)) return;
            hasBase = baseKey(&bk);
        }
    }
}

void State::RangePrefix(uint8_t table, const std::string& prefix,
                        const std::function<bool(const std::string&, const std::string&)>& fn) {
    std::string end = PrefixEnd(prefix);
    if (end.empty() && !prefix.empty()) end.clear();
    Range(table, prefix, end, fn);
}

// ---------------------------------------------------------------------------------------------
// Writing the base.

// Writes table `table`: all of it (`whole`), or its blocks as the overlay changes them, the others
// kept where they are. `*indexRecord` gets the table's new index record (not yet written).
bool State::WriteTable(LogFile* out, uint8_t table, bool whole, uint64_t* at, std::string* indexRecord) {
    BlockWriter w(out, table, at);
    if (whole) {
        bool ok = true;
        Range(table, "", "", [&](const std::string& k, const std::string& v) { return ok = w.Add(k, v); });
        if (!ok || !w.Flush() || !damage_.empty()) return false;
        *indexRecord = Frame(IndexPayload(table, w.refs));
        liveBytes_ += w.written + indexRecord->size();
        return true;
    }
    Index* idx = TableIndex(table);
    if (!idx) return false;
    const Overlay& ov = overlay_[table];
    std::vector<Index::Ref> refs;
    auto o = ov.begin();
    size_t blocks = idx->blocks.size();
    for (size_t b = 0; b < std::max<size_t>(blocks, 1); ++b) {
        // Block b takes the overlay's keys below the next block's first key (the first block also
        // those before it; the last all the rest).
        auto end = b + 1 < blocks ? ov.lower_bound(idx->blocks[b + 1].firstKey) : ov.end();
        if (o == end) {
            refs.push_back(idx->blocks[b]);
            continue;
        }
        std::shared_ptr<const Block> block;
        if (b < blocks) {
            block = ReadBlock(table, b);
            if (!block) return false;
            liveBytes_ -= std::min<uint64_t>(liveBytes_, idx->blocks[b].length);
        }
        size_t e = 0, n = block ? block->entries.size() : 0;
        bool ok = true;
        while (ok && (e < n || o != end)) {
            if (o != end && (e == n || block->Compare(e, o->first) >= 0)) {
                if (e < n && block->Compare(e, o->first) == 0) ++e;
                if (o->second) ok = w.Add(o->first, *o->second);
                ++o;
            } else {
                ok = w.Add(block->Key(e), block->Value(e));
                ++e;
            }
        }
        if (!ok || !w.Flush()) return false;
        for (auto& r : w.refs) refs.push_back(std::move(r));
        w.refs.clear();
    }
    liveBytes_ += w.written;
    liveBytes_ -= std::min<uint64_t>(liveBytes_, indexAt_[table].second);
    *indexRecord = Frame(IndexPayload(table, refs));
    liveBytes_ += indexRecord->size();
    return true;
}

namespace {
bool WriteDirectory(LogFile* out, const State& s, const std::vector<std::pair<uint64_t, uint32_t>>& at,
                    uint64_t* pos, uint64_t* dirOffset) {
    std::string d(1, static_cast<char>(REC_DIRECTORY));
    Put32(d, s.nextOid);
    Put32(d, s.nextNotification);
    Put64(d, s.deviceChanges);
    Put64(d, s.LiveBytes());
    uint32_t n = 0;
    for (auto& a : at) n += a.first != 0;
    Put32(d, n);
    for (size_t t = 0; t < at.size(); ++t) {
        if (!at[t].first) continue;
        d.push_back(static_cast<char>(t));
        Put64(d, at[t].first);
        Put32(d, at[t].second);
    }
    std::string rec = Frame(d);
    if (!out->Write(*pos, rec.data(), rec.size())) return false;
    *dirOffset = *pos;
    *pos += rec.size();
    return true;
}
} // namespace

bool State::WriteChanges(LogFile* out, uint64_t at, uint64_t* dirOffset, uint64_t* end) {
    FlushNodes();
    auto indexAt = indexAt_;
    uint64_t live = liveBytes_;
    for (uint8_t t = 1; t < kTables; ++t) {
        if (overlay_[t].empty()) continue;
        std::string index;
        if (!WriteTable(out, t, false, &at, &index) || !out->Write(at, index.data(), index.size())) {
            liveBytes_ = live;
            return false;
        }
        indexAt[t] = {at, static_cast<uint32_t>(index.size())};
        at += index.size();
    }
    bool ok = WriteDirectory(out, *this, indexAt, &at, dirOffset);
    if (!ok) liveBytes_ = live;
    *end = at;
    return ok;
}

bool State::WriteAll(LogFile* out, uint64_t at, uint64_t* dirOffset, uint64_t* end) {
    FlushNodes();
    std::vector<std::pair<uint64_t, uint32_t>> indexAt(kTables, {0, 0});
    uint64_t live = liveBytes_;
    liveBytes_ = 0;
    for (uint8_t t = 1; t < kTables; ++t) {
        std::string index;
        if (!WriteTable(out, t, true, &at, &index) || !out->Write(at, index.data(), index.size())) {
            liveBytes_ = live;
            return false;
        }
        indexAt[t] = {at, static_cast<uint32_t>(index.size())};
        at += index.size();
    }
    bool ok = WriteDirectory(out, *this, indexAt, &at, dirOffset);
    if (!ok) liveBytes_ = live;
    *end = at;
    return ok;
}

bool State::CheckAll() {
    for (uint8_t t = 1; t < kTables && damage_.empty(); ++t) {
        Index* idx = TableIndex(t);
        if (!idx) break;
        for (size_t b = 0; b < idx->blocks.size() && damage_.empty(); ++b) ReadBlock(t, b);
    }
    return damage_.empty();
}

std::string State::Canonical() {
    FlushNodes();
    std::string out;
    Put32(out, nextOid);
    Put32(out, nextNotification);
    Put64(out, deviceChanges);
    for (uint8_t t = 1; t < kTables; ++t) {
        out.push_back(static_cast<char>(t));
        Range(t, "", "", [&](const std::string& k, const std::string& v) {
            PutBytes(out, k);
            PutBytes(out, v);
            return true;
        });
    }
    return out;
}

} // namespace kv::store
