// The device's object-store databases: list, show, create, write records and delete.
#include "tools/kvdevice/command.h"

using namespace kv;

namespace kvtool {

namespace {

DatabaseItem DatabaseArg(const std::string& name) {
    DatabaseItem db;
    uint32_t code = 0;
    if (!FindDatabase(Utf8ToUtf16(name), &db, &code)) Fail("database " + name + ": " + ErrorText(code));
    return db;
}

std::string SortText(const std::vector<DevSortOrderSpec>& sorts) {
    std::string s = "[";
    for (size_t i = 0; i < sorts.size(); ++i) s += (i ? ", " : "") + Hex32(sorts[i].propid) + "/" + Hex32(sorts[i].flags);
    return s + "]";
}

int DbList(Context& c) {
    std::vector<DatabaseItem> dbs;
    uint32_t code = 0;
    if (!ListDatabases(&dbs, &code)) Fail("can't list the databases: " + ErrorText(code));
    for (const auto& d : dbs)
        c.out << Quote(d.name) << " type=" << Hex32(d.type) << " records=" << d.numRecords
              << " sort=" << SortText(d.sortOrders) << " oid=" << Hex32(d.oid) << "\n";
    return 0;
}

int DbShow(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {});
    ExpectCount(args, 1, 1, "db show NAME");
    const DatabaseItem db = DatabaseArg(args.positional[0]);
    c.out << Quote(db.name) << " type=" << Hex32(db.type) << " records=" << db.numRecords
          << " sort=" << SortText(db.sortOrders) << " oid=" << Hex32(db.oid) << "\n";
    std::vector<RecordItem> records;
    uint32_t code = 0;
    if (!ReadRecords(db.oid, &records, &code)) Fail("can't read the records: " + ErrorText(code));
    for (const auto& r : records) {
        c.out << "record " << Hex32(r.oid) << "\n";
        for (const auto& p : r.props) {
            const char* type = PropTypeName(DevPropType(p.propid));
            c.out << "  " << Hex32(p.propid) << " " << (type ? type : "?") << " " << p.text << "\n";
        }
    }
    return 0;
}

int DbCreate(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {"--sort"}, {});
    ExpectCount(args, 2, 2, "db create NAME TYPE [--sort PROPID[:FLAGS]]...");
    const std::u16string name = Utf8ToUtf16(args.positional[0]);
    const uint32_t type = U32Arg(args.positional[1], "database type");
    std::vector<DevSortOrderSpec> sorts;
    for (const auto& s : args.All("--sort")) {
        const size_t colon = s.find(':');
        sorts.push_back({U32Arg(s.substr(0, colon), "sort property"),
                         colon == std::string::npos ? 0 : U32Arg(s.substr(colon + 1), "sort flags")});
    }
    if (sorts.size() > DEV_DB_MAXSORTORDER) Usage("at most 4 sort orders");
    const uint32_t oid = DevCreateDatabase(name.c_str(), type, static_cast<uint16_t>(sorts.size()), sorts.data());
    if (oid == 0) Fail("database " + args.positional[0] + ": " + ErrorText(DevGetLastError()));
    c.out << Hex32(oid) << "\n";
    return 0;
}

int DbPut(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {});
    if (args.positional.size() < 2) Usage("usage: db put NAME [RECORD_OID] PROPID:TYPE=VALUE...");
    const DatabaseItem db = DatabaseArg(args.positional[0]);
    size_t first = 1;
    uint32_t recordOid = 0;
    if (args.positional[1].find(':') == std::string::npos) {
        recordOid = U32Arg(args.positional[1], "record identifier");
        first = 2;
    }
    std::vector<DevPropVal> props;
    std::vector<std::u16string> strings;
    std::vector<std::vector<uint8_t>> blobs;
    strings.reserve(args.positional.size());
    blobs.reserve(args.positional.size());
    for (size_t i = first; i < args.positional.size(); ++i) {
        const std::string& word = args.positional[i];
        const size_t colon = word.find(':');
        const size_t eq = word.find('=', colon == std::string::npos ? 0 : colon);
        if (colon == std::string::npos) Usage("bad property " + word + " (PROPID:TYPE=VALUE)");
        const std::string typeText = word.substr(colon + 1, eq == std::string::npos ? std::string::npos : eq - colon - 1);
        uint16_t type = 0;
        if (!ParsePropType(typeText, &type)) Usage("unknown property type " + typeText +
                                                   " (i2 ui2 i4 ui4 filetime string blob bool double)");
        uint32_t id = U32Arg(word.substr(0, colon), "property identifier");
        if (id > 0xFFFF) {
            if (DevPropType(id) != type) Usage("property " + word.substr(0, colon) + " doesn't have type " + typeText);
        } else {
            id = id << 16 | type;
        }
        DevPropVal v{};
        v.propid = id;
        if (eq == std::string::npos) {
            v.flags = DEV_CEDB_PROPDELETE;
            props.push_back(v);
            continue;
        }
        const std::string value = word.substr(eq + 1);
        int64_t n = 0;
        auto integer = [&](int64_t lo, int64_t hi) {
            if (!ParseI64(value, &n) || n < lo || n > hi) Usage("bad " + typeText + " value " + value);
            return n;
        };
        switch (type) {
        case DEV_CEVT_I2: v.val.iVal = static_cast<int16_t>(integer(INT16_MIN, INT16_MAX)); break;
        case DEV_CEVT_UI2: v.val.uiVal = static_cast<uint16_t>(integer(0, UINT16_MAX)); break;
        case DEV_CEVT_I4: v.val.lVal = static_cast<int32_t>(integer(INT32_MIN, INT32_MAX)); break;
        case DEV_CEVT_UI4: v.val.ulVal = static_cast<uint32_t>(integer(0, UINT32_MAX)); break;
        case DEV_CEVT_BOOL:
            v.val.boolVal = value == "true" ? 1 : value == "false" ? 0 : static_cast<int32_t>(integer(INT32_MIN, INT32_MAX));
            break;
        case DEV_CEVT_FILETIME: {
            CivilTime civil{};
            uint64_t ft = 0;
            if (!(ParseCivil(value, &civil) && CivilToFileTime(civil, &ft)) && !ParseU64(value, &ft))
                Usage("bad filetime " + value + " (\"YYYY-MM-DD HH:MM:SS\" UTC, or a number)");
            v.val.filetime = ft;
            break;
        }
        case DEV_CEVT_R8: {
            char* end = nullptr;
            v.val.dblVal = std::strtod(value.c_str(), &end);
            if (value.empty() || *end) Usage("bad double " + value);
            break;
        }
        case DEV_CEVT_LPWSTR:
            strings.push_back(Utf8ToUtf16(value));
            v.val.lpwstr = strings.back().data();
            break;
        case DEV_CEVT_BLOB: {
            blobs.emplace_back();
            if (!ParseHexBytes(value, &blobs.back())) Usage("bad blob " + value + " (hex bytes)");
            v.val.blob.size = static_cast<uint32_t>(blobs.back().size());
            v.val.blob.data = blobs.back().data();
            break;
        }
        default: break;
        }
        props.push_back(v);
    }
    if (props.empty()) Usage("db put needs at least one property");
    uint32_t oid = db.oid;
    const DevHandle handle = DevOpenDatabase(&oid, nullptr, 0, 0);
    if (handle == DEV_INVALID_HANDLE) Fail("database " + args.positional[0] + ": " + ErrorText(DevGetLastError()));
    const uint32_t written = DevWriteRecordProps(handle, recordOid, static_cast<uint16_t>(props.size()), props.data());
    const uint32_t code = DevGetLastError();
    DevCloseHandle(handle);
    if (written == 0) Fail("can't write the record: " + ErrorText(code));
    c.out << Hex32(written) << "\n";
    return 0;
}

int DbDelete(Context& c) {
    const Args args = ParseArgs(c.argv, 2, {}, {});
    ExpectCount(args, 1, 2, "db delete NAME [RECORD_OID]");
    const DatabaseItem db = DatabaseArg(args.positional[0]);
    if (args.positional.size() == 1) {
        if (!DevDeleteDatabase(db.oid)) Fail("database " + args.positional[0] + ": " + ErrorText(DevGetLastError()));
        return 0;
    }
    const uint32_t record = U32Arg(args.positional[1], "record identifier");
    uint32_t oid = db.oid;
    const DevHandle handle = DevOpenDatabase(&oid, nullptr, 0, 0);
    if (handle == DEV_INVALID_HANDLE) Fail("database " + args.positional[0] + ": " + ErrorText(DevGetLastError()));
    const bool ok = DevDeleteRecord(handle, record);
    const uint32_t code = DevGetLastError();
    DevCloseHandle(handle);
    if (!ok) Fail("record " + Hex32(record) + ": " + ErrorText(code));
    return 0;
}

int CmdDb(Context& c) {
    if (c.argv.size() < 2) Usage("usage: db list|show|create|put|delete ...");
    const std::string& sub = c.argv[1];
    if (sub == "list") return DbList(c);
    if (sub == "show") return DbShow(c);
    if (sub == "create") return DbCreate(c);
    if (sub == "put") return DbPut(c);
    if (sub == "delete") return DbDelete(c);
    Usage("unknown db command " + sub);
}

} // namespace

CommandTable DatabaseCommands() {
    static const Command commands[] = {
        {"db", CmdDb},
    };
    return commands;
}

} // namespace kvtool
