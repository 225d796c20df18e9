// The canonical text of a device. Everything a restore can bring back is in it, in an order that
// doesn't depend on how the device got its content: names sort without regard to case (exact code
// units break ties), records sort by their contents (a restored record gets a new identifier and may
// be read back in another order), and identifiers appear only when asked for.
#include "formats/regfile.h"
#include "formats/text.h"
#include "tools/kvdevice/devaccess.h"
#include "tools/kvdevice/devicetool.h"

#include <algorithm>

using namespace kv;

namespace kvtool {

namespace {

struct Dumper {
    const DumpOptions& options;
    std::string& out;
    std::string error;

    std::string Oid(uint32_t oid) const { return options.oids ? " oid=" + Hex32(oid) : std::string(); }

    bool Folder(const std::u16string& folder, bool root) {
        std::vector<DevFindData> entries;
        uint32_t code = 0;
        if (!ListFolder(folder, &entries, &code)) {
            error = "can't list " + Utf16ToUtf8(folder) + ": " + ErrorText(code);
            return false;
        }
        for (const auto& e : entries) {
            size_t n = 0;
            while (n < DEV_MAX_PATH && e.name[n]) ++n;
            const std::u16string path = JoinDevicePath(folder, std::u16string_view(e.name, n));
            const bool card = root && (e.attributes & DEV_FILE_ATTRIBUTE_TEMPORARY);
            if (card && !options.cards) continue;
            if (e.attributes & DEV_FILE_ATTRIBUTE_DIRECTORY) {
                // A folder's time follows its content and isn't something a restore sets back.
                out += "dir " + Quote(path) + " attr=" + Hex32(e.attributes) + Oid(e.oid) + "\n";
                if (!Folder(path, false)) return false;
                continue;
            }
            out += "file " + Quote(path) + " attr=" + Hex32(e.attributes) + " size=" + std::to_string(EntrySize(e)) +
                   " time=" + FormatFileTime(e.lastWriteTime, true);
            if (options.data) {
                uint64_t hash = 0;
                if (HashDeviceFile(path, &hash, &code)) {
                    uint8_t bytes[8];
                    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(hash >> (56 - 8 * i));
                    out += " fnv=" + Hex(bytes, 8);
                } else {
                    // A file another program holds without sharing (the open storage, say): the dump
                    // goes on and shows it can't vouch for this one.
                    out += " fnv=unreadable(" + std::to_string(code) + ")";
                }
            }
            out += Oid(e.oid) + "\n";
        }
        return true;
    }

    bool Registry() {
        for (uint32_t root : {ROOT_HKCR, ROOT_HKCU, ROOT_HKLM, ROOT_HKU}) {
            std::vector<RegKeyItem> keys;
            int32_t rc = 0;
            if (!WalkRegistry(root, u"", &keys, &rc)) {
                error = std::string("can't read the registry under ") + RootShortName(root) + ": " +
                        ErrorText(static_cast<uint32_t>(rc));
                return false;
            }
            for (const auto& key : keys) {
                const std::string where = std::string(RootShortName(root)) + " " + Quote(key.path);
                if (!key.path.empty()) out += "key " + where + "\n";
                for (const auto& v : key.values)
                    out += "value " + where + " " + Quote(v.name) + " " + FormatRegValue(v.type, v.data) + "\n";
            }
        }
        return true;
    }

    bool Databases() {
        std::vector<DatabaseItem> databases;
        uint32_t code = 0;
        if (!ListDatabases(&databases, &code)) {
            error = "can't list the databases: " + ErrorText(code);
            return false;
        }
        for (const auto& db : databases) {
            out += "database " + Quote(db.name) + " type=" + Hex32(db.type) + " sort=[";
            for (size_t i = 0; i < db.sortOrders.size(); ++i)
                out += (i ? ", " : "") + Hex32(db.sortOrders[i].propid) + "/" + Hex32(db.sortOrders[i].flags);
            out += "] records=" + std::to_string(db.numRecords) + Oid(db.oid) + "\n";
            std::vector<RecordItem> records;
            if (!ReadRecords(db.oid, &records, &code)) {
                error = "can't read the records of " + Utf16ToUtf8(db.name) + ": " + ErrorText(code);
                return false;
            }
            std::vector<std::pair<std::string, uint32_t>> texts;
            for (auto& r : records) {
                // Property order within a record is not something CE promises to keep either.
                std::stable_sort(r.props.begin(), r.props.end(), [](const PropItem& a, const PropItem& b) {
                    return a.propid != b.propid ? a.propid < b.propid : a.text < b.text;
                });
                std::string text;
                for (const auto& p : r.props) {
                    const char* type = PropTypeName(DevPropType(p.propid));
                    text += "  " + Hex32(p.propid) + " " + (type ? type : "?") + " " + p.text + "\n";
                }
                texts.emplace_back(std::move(text), r.oid);
            }
            std::sort(texts.begin(), texts.end());
            for (const auto& [text, oid] : texts) {
                out += "record " + Quote(db.name) + Oid(oid) + "\n" + text;
            }
        }
        return true;
    }

    bool Notifications() {
        std::vector<NotificationItem> items;
        uint32_t code = 0;
        if (!ListNotifications(&items, &code)) {
            error = "can't list the notifications: " + ErrorText(code);
            return false;
        }
        std::vector<std::string> lines;
        for (const auto& n : items) {
            lines.push_back("notification type=" + std::to_string(n.type) + " event=" + std::to_string(n.event) +
                            " app=" + Quote(n.application) + " args=" + Quote(n.arguments) +
                            " start=" + FormatSystemTime(n.start) + " end=" + FormatSystemTime(n.end) +
                            Oid(n.handle) + "\n");
        }
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines) out += l;
        return true;
    }
};

} // namespace

bool DumpDevice(const DumpOptions& options, std::string* text, std::string* error) {
    text->clear();
    Dumper d{options, *text, {}};
    text->append("# kvdevice dump 1\n");
    const bool ok = d.Folder(u"\\", true) && d.Registry() && d.Databases() && d.Notifications();
    if (!ok) *error = d.error;
    return ok;
}

} // namespace kvtool
