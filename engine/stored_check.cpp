// The checks of a stored version against its journal entry.
#include "engine/stored_check.h"

#include <kv/platform.h>

#include "engine/engine.h"
#include "engine/record_buffer.h"
#include "model/crc16.h"
#include "model/reg_items.h"
#include "scan/scans.h"

namespace kv {

namespace {

constexpr uint32_t kLow24 = 0x00FFFFFF;
constexpr uint32_t kNoDataBits =
    DEV_FILE_ATTRIBUTE_DIRECTORY | DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE;

// The dataCRC and data an object without stored data carries: folders and files in ROM 0, empty
// files and registry keys 0xFFFF. -1 when the object has stored data.
int DatalessCrc(const ObjectInfo& info) {
    if (info.kind == OBJ_REG_KEY) return 0xFFFF;
    if (info.kind != OBJ_FILE) return -1;
    if (info.attr & kNoDataBits) return 0;
    return info.dataSize == 0 ? 0xFFFF : -1;
}

// The low 24 bits of the KestOID a registry scan gives the item this record describes.
uint32_t ExpectedKestOID(const ObjectInfo& info, uint16_t dataCRC) {
    const std::u16string name(info.name, info.nameLength / 2);
    if (info.kind == OBJ_REG_KEY) {
        const std::vector<uint8_t> bytes = KeyPathBytes(name);
        return MakeKestOID(RegItemIdentity(info.attr, name, true, u"").c_str(), bytes.data(), bytes.size(), 0) &
               kLow24;
    }
    const size_t separator = name.find(u'\u00FF');
    const std::u16string keyPath = name.substr(0, separator);
    const std::u16string value = separator == std::u16string::npos ? std::u16string() : name.substr(separator + 1);
    // A value's data checksum is its dataCRC, checked against the data on its own.
    const uint32_t nameBits = MakeKestOID(RegItemIdentity(info.attr, keyPath, false, value).c_str(), nullptr, 0, 0) & 0xFFFF;
    return nameBits | uint32_t{static_cast<uint8_t>(dataCRC)} << 16;
}

} // namespace

std::u16string StoredRecordProblem(const JournalEntry& e, const ObjectInfo& info, uint16_t recordCrc) {
    if (info.kind != e.kind) return u"the stored record is of kind " + Decimal(info.kind) + u", the journal says " + Decimal(e.kind);
    if (recordCrc != e.propCRC)
        return u"record checksum " + HexNumber(recordCrc, 4) + u", the journal says " + HexNumber(e.propCRC, 4);
    const int dataless = DatalessCrc(info);
    if (dataless >= 0) {
        if (e.dataOffset != kNoDataOffset) return u"the journal gives data to an object that has none";
        if (e.dataCRC != dataless)
            return u"data checksum " + HexNumber(e.dataCRC, 4) + u" for an object without data, not " +
                   HexNumber(static_cast<uint32_t>(dataless), 4);
    } else {
        if (e.dataOffset == kNoDataOffset) return u"no stored data";
        if (uint64_t{e.dataOffset} != uint64_t{e.propOffset} + ObjectInfoSize(info))
            return u"data at " + Decimal(e.dataOffset) + u" is not behind its record";
    }
    if (e.kind == OBJ_DATABASE && info.dataSize != 32)
        return u"a database's sort orders take 32 bytes, the record says " + Decimal(info.dataSize);
    if (e.kind == OBJ_TITLE && e.dataCRC != 0) return u"a title's data checksum is " + HexNumber(e.dataCRC, 4) + u", not 0";
    if (e.kind == OBJ_REG_KEY || e.kind == OBJ_REG_VALUE) {
        const uint32_t expected = ExpectedKestOID(info, e.dataCRC);
        if ((e.KestOID & kLow24) != expected)
            return u"KestOID " + HexNumber(e.KestOID, 8) + u" doesn't fit the item's name and data (" + HexNumber(expected, 6) + u")";
    }
    return {};
}

bool HasDataChecksum(const ObjectInfo& info) {
    switch (info.kind) {
    case OBJ_FILE: return DatalessCrc(info) < 0;
    case OBJ_REG_VALUE:
    case OBJ_RECORD: return true;
    default: return false;
    }
}

bool StoredDataCrc(const ObjectInfo& info, const uint8_t* bytes, size_t length, uint16_t* crc, std::u16string* why) {
    if (info.kind != OBJ_RECORD) {
        *crc = Crc16(bytes, length);
        return true;
    }
    // A record's checksum is over its serialised properties, as the database scan makes them; a
    // record that couldn't be read when it was stored has none.
    if (info.attr == 0 || length == 0) {
        *crc = 0;
        return true;
    }
    if (info.attr > 0xFFFF) {
        *why = u"the record says it has " + Decimal(info.attr) + u" properties";
        return false;
    }
    const DevHandle heap = DevGetProcessHeap();
    DevPropVal* props = UnpackRecordBuffer(bytes, length, static_cast<uint16_t>(info.attr), heap);
    if (!props) {
        *why = u"the stored properties are malformed (a string or blob lies outside the buffer)";
        return false;
    }
    *crc = RecordDataCrc(props, info.attr, static_cast<uint32_t>(length));
    DevHeapFree(heap, 0, props);
    return true;
}

std::u16string DataCrcProblem(uint16_t computed, uint16_t recorded) {
    return u"data checksum " + HexNumber(computed, 4) + u", the journal says " + HexNumber(recorded, 4);
}

} // namespace kv
