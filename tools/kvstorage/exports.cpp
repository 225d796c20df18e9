#include "tools/kvstorage/exports.h"

#include <kv/platform.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "engine/engine.h"
#include "engine/record_buffer.h"
#include "formats/text.h"
#include "model/le_bytes.h"
#include "tools/kvstorage/tool_output.h"

using namespace kv;

namespace kvtool {

namespace {

// Puts the number in the high 16 bits and the type in the low 16. The number is widened before the
// shift, because a uint16_t of 0x8000 or more would otherwise shift into the sign bit of an int.
constexpr uint32_t Prop(uint16_t number, uint16_t type) {
    return static_cast<uint32_t>(number) << 16 | type;
}

// The property identifiers of the handheld's contacts, appointments and tasks databases. A record is
// read by the number in the high 16 bits; the type is what the record holds, so a flag kept as a
// boolean or as a 16-bit number reads the same.
enum : uint32_t {
    // Notes are a blob rather than a string, so their text comes through BlobText, both for
    // display and in Fields::Text.
    PID_NOTES = Prop(0x0017, DEV_CEVT_BLOB),
    PID_SUBJECT = Prop(0x0037, DEV_CEVT_LPWSTR),
    PID_SENSITIVITY = Prop(0x0036, DEV_CEVT_I4),
    PID_CATEGORIES = Prop(0x4005, DEV_CEVT_LPWSTR),
    PID_FILEAS = Prop(0x4013, DEV_CEVT_LPWSTR),
    PID_SUFFIX = Prop(0x3A05, DEV_CEVT_LPWSTR),
    PID_FIRST = Prop(0x3A06, DEV_CEVT_LPWSTR),
    PID_LAST = Prop(0x3A11, DEV_CEVT_LPWSTR),
    PID_MIDDLE = Prop(0x3A44, DEV_CEVT_LPWSTR),
    PID_TITLE = Prop(0x3A45, DEV_CEVT_LPWSTR),
    PID_NICKNAME = Prop(0x3A4F, DEV_CEVT_LPWSTR),
    PID_COMPANY = Prop(0x3A16, DEV_CEVT_LPWSTR),
    PID_JOB_TITLE = Prop(0x3A17, DEV_CEVT_LPWSTR),
    PID_DEPARTMENT = Prop(0x3A18, DEV_CEVT_LPWSTR),
    PID_OFFICE = Prop(0x3A19, DEV_CEVT_LPWSTR),
    PID_PHONE_WORK = Prop(0x3A08, DEV_CEVT_LPWSTR),
    PID_PHONE_HOME = Prop(0x3A09, DEV_CEVT_LPWSTR),
    PID_PHONE_WORK2 = Prop(0x3A1B, DEV_CEVT_LPWSTR),
    PID_PHONE_MOBILE = Prop(0x3A1C, DEV_CEVT_LPWSTR),
    PID_PHONE_RADIO = Prop(0x3A1D, DEV_CEVT_LPWSTR),
    PID_PHONE_CAR = Prop(0x3A1E, DEV_CEVT_LPWSTR),
    PID_PHONE_PAGER = Prop(0x3A21, DEV_CEVT_LPWSTR),
    PID_FAX_WORK = Prop(0x3A24, DEV_CEVT_LPWSTR),
    PID_FAX_HOME = Prop(0x3A25, DEV_CEVT_LPWSTR),
    PID_PHONE_HOME2 = Prop(0x3A2F, DEV_CEVT_LPWSTR),
    PID_PHONE_ASSISTANT = Prop(0x3A2E, DEV_CEVT_LPWSTR),
    PID_EMAIL1 = Prop(0x4083, DEV_CEVT_LPWSTR),
    PID_EMAIL2 = Prop(0x4093, DEV_CEVT_LPWSTR),
    PID_EMAIL3 = Prop(0x40A3, DEV_CEVT_LPWSTR),
    PID_WEB_PERSONAL = Prop(0x3A50, DEV_CEVT_LPWSTR),
    PID_WEB_BUSINESS = Prop(0x3A51, DEV_CEVT_LPWSTR),
    PID_BIRTHDAY = Prop(0x3A42, DEV_CEVT_FILETIME),
    PID_ANNIVERSARY = Prop(0x3A41, DEV_CEVT_FILETIME),
    PID_WORK_STREET = Prop(0x3A29, DEV_CEVT_LPWSTR),
    PID_WORK_CITY = Prop(0x3A27, DEV_CEVT_LPWSTR),
    PID_WORK_STATE = Prop(0x3A28, DEV_CEVT_LPWSTR),
    PID_WORK_POSTAL = Prop(0x3A2A, DEV_CEVT_LPWSTR),
    PID_WORK_COUNTRY = Prop(0x3A26, DEV_CEVT_LPWSTR),
    PID_HOME_STREET = Prop(0x4040, DEV_CEVT_LPWSTR),
    PID_HOME_CITY = Prop(0x4041, DEV_CEVT_LPWSTR),
    PID_HOME_STATE = Prop(0x4042, DEV_CEVT_LPWSTR),
    PID_HOME_POSTAL = Prop(0x4043, DEV_CEVT_LPWSTR),
    PID_HOME_COUNTRY = Prop(0x4044, DEV_CEVT_LPWSTR),
    PID_OTHER_STREET = Prop(0x4045, DEV_CEVT_LPWSTR),
    PID_OTHER_CITY = Prop(0x4046, DEV_CEVT_LPWSTR),
    PID_OTHER_STATE = Prop(0x4047, DEV_CEVT_LPWSTR),
    PID_OTHER_POSTAL = Prop(0x4048, DEV_CEVT_LPWSTR),
    PID_OTHER_COUNTRY = Prop(0x4049, DEV_CEVT_LPWSTR),
    PID_APPT_BUSY = Prop(0x4205, DEV_CEVT_UI2),
    PID_APPT_LOCATION = Prop(0x4208, DEV_CEVT_LPWSTR),
    PID_APPT_START = Prop(0x420D, DEV_CEVT_FILETIME),
    PID_APPT_DURATION = Prop(0x4213, DEV_CEVT_I4), // minutes
    PID_APPT_TYPE = Prop(0x4215, DEV_CEVT_I2),     // non-zero: all day
    PID_APPT_RECURRENCE = Prop(0x4216, DEV_CEVT_BLOB),
    PID_REMINDER = Prop(0x4503, DEV_CEVT_BOOL),
    PID_REMINDER_MINUTES = Prop(0x4501, DEV_CEVT_I4),
    PID_TASK_START = Prop(0x4104, DEV_CEVT_FILETIME),
    PID_TASK_DUE = Prop(0x4105, DEV_CEVT_FILETIME),
    PID_TASK_COMPLETE = Prop(0x410F, DEV_CEVT_BOOL), // or, as a time, the day it was completed
    PID_TASK_PERCENT = Prop(0x4110, DEV_CEVT_R8),
    PID_PRIORITY = Prop(0x0026, DEV_CEVT_I2), // 0 low, 1 normal, 2 high
};

// Keyed by the full identifier for easy writing; PropertyLabel re-keys the table by number alone.
// An identifier added to the enum needs an entry here too, or it is shown as a bare hex number.
const std::map<uint32_t, const char*>& Labels() {
    static const std::map<uint32_t, const char*> labels = {
        {PID_NOTES, "notes"},
        {PID_SUBJECT, "subject"},
        {PID_CATEGORIES, "categories"},
        {PID_FILEAS, "file as"},
        {PID_SUFFIX, "suffix"},
        {PID_FIRST, "first name"},
        {PID_LAST, "last name"},
        {PID_MIDDLE, "middle name"},
        {PID_TITLE, "title"},
        {PID_NICKNAME, "nickname"},
        {PID_COMPANY, "company"},
        {PID_JOB_TITLE, "job title"},
        {PID_DEPARTMENT, "department"},
        {PID_OFFICE, "office"},
        {PID_PHONE_WORK, "business phone"},
        {PID_PHONE_HOME, "home phone"},
        {PID_PHONE_WORK2, "business phone 2"},
        {PID_PHONE_MOBILE, "mobile phone"},
        {PID_PHONE_RADIO, "radio phone"},
        {PID_PHONE_CAR, "car phone"},
        {PID_PHONE_PAGER, "pager"},
        {PID_FAX_WORK, "business fax"},
        {PID_FAX_HOME, "home fax"},
        {PID_PHONE_HOME2, "home phone 2"},
        {PID_PHONE_ASSISTANT, "assistant's phone"},
        {PID_EMAIL1, "e-mail"},
        {PID_EMAIL2, "e-mail 2"},
        {PID_EMAIL3, "e-mail 3"},
        {PID_WEB_PERSONAL, "personal web page"},
        {PID_WEB_BUSINESS, "business web page"},
        {PID_BIRTHDAY, "birthday"},
        {PID_ANNIVERSARY, "anniversary"},
        {PID_WORK_STREET, "business street"},
        {PID_WORK_CITY, "business city"},
        {PID_WORK_STATE, "business state"},
        {PID_WORK_POSTAL, "business postal code"},
        {PID_WORK_COUNTRY, "business country"},
        {PID_HOME_STREET, "home street"},
        {PID_HOME_CITY, "home city"},
        {PID_HOME_STATE, "home state"},
        {PID_HOME_POSTAL, "home postal code"},
        {PID_HOME_COUNTRY, "home country"},
        {PID_OTHER_STREET, "other street"},
        {PID_OTHER_CITY, "other city"},
        {PID_OTHER_STATE, "other state"},
        {PID_OTHER_POSTAL, "other postal code"},
        {PID_OTHER_COUNTRY, "other country"},
        {PID_APPT_BUSY, "busy status"},
        {PID_APPT_LOCATION, "location"},
        {PID_APPT_START, "start"},

        {PID_APPT_DURATION, "duration"},
        {PID_APPT_TYPE, "all day"},
        {PID_APPT_RECURRENCE, "recurrence"},
        {PID_SENSITIVITY, "sensitivity"},
        {PID_REMINDER, "reminder"},
        {PID_REMINDER_MINUTES, "reminder minutes"},
        {PID_TASK_START, "start date"},
        {PID_TASK_DUE, "due date"},
        {PID_TASK_COMPLETE, "complete"},
        {PID_TASK_PERCENT, "percent complete"},
        {PID_PRIORITY, "priority"},
    };
    return labels;
}

std::string FileTimeText(uint64_t utc) {
    return LocalTimeText(utc);
}

// Text a notes blob holds: UTF-8 (what the handheld's notes store), or UTF-16 with a byte-order mark.
bool BlobText(const std::vector<uint8_t>& blob, std::u16string* text) {
    // Works on a copy so that trailing zero bytes can be dropped while the caller's blob stays as
    // stored.
    std::vector<uint8_t> bytes = blob;
    while (!bytes.empty() && bytes.back() == 0)
        bytes.pop_back();
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text->clear();
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text->push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        return true;
    }
    const std::string s(bytes.begin(), bytes.end());
    *text = Utf8ToUtf16(s);
    // When this is false, *text already holds the failed conversion, so callers must test the
    // result before they use it. DecodeRecord falls back to hex and Fields::Text to an empty
    // string.
    return Utf16ToUtf8(*text) == s; // a round trip: the bytes were well-formed UTF-8
}

} // namespace

bool DecodeRecord(const ObjectInfo& info, const uint8_t* data, std::vector<RecordProperty>* props,
                  std::string* why) {
    // Cleared before the checks, so a failed call leaves an empty list and not the previous
    // record's properties. A record with no properties is a success, and why is left untouched.
    props->clear();
    if (info.attr == 0) return true;
    // The unpacker takes a 16-bit count. A larger attr would be truncated by the cast below while
    // the loop still ran to the full count, past the end of the unpacked array.
    if (!data || info.attr > 0xFFFF) {
        *why = "the record's properties can't be read";
        return false;
    }
    // The array is allocated from the engine's heap and has to go back to that same heap. Strings
    // and blobs are copied into RecordProperty below, so nothing in props depends on the array
    // after it is freed.
    DevPropVal* values =
        UnpackRecordBuffer(data, info.dataSize, static_cast<uint16_t>(info.attr), EngineHeap());
    if (!values) {
        *why = "the record's properties are malformed";
        return false;
    }
    for (uint32_t i = 0; i < info.attr; ++i) {
        const DevPropVal& v = values[i];
        RecordProperty p;
        p.propid = v.propid;
        char buffer[64];
        // The stored type picks both the union member to read and the RecordProperty field to
        // fill. The integer types share p.integer, which lets Fields::Integer treat a flag the
        // same however it was stored; text is the form for display.
        switch (DevPropType(v.propid)) {
        case DEV_CEVT_I2:
            p.integer = v.val.iVal;
            p.text = std::to_string(p.integer);
            break;
        case DEV_CEVT_UI2:
            p.integer = v.val.uiVal;
            p.text = std::to_string(p.integer);
            break;
        case DEV_CEVT_I4:
            p.integer = v.val.lVal;
            p.text = std::to_string(p.integer);
            break;
        case DEV_CEVT_UI4:
            p.integer = v.val.ulVal;
            p.text = std::to_string(p.integer);
            break;
        case DEV_CEVT_BOOL:
            // Reduced to 0 or 1, so a true value stored as -1 doesn't show up as a different
            // integer.
            p.integer = v.val.boolVal != 0;
            p.text = p.integer ? "true" : "false";
            break;
        case DEV_CEVT_R8:
            p.real = v.val.dblVal;
            std::snprintf(buffer, sizeof buffer, "%g", p.real);
            p.text = buffer;
            break;
        case DEV_CEVT_FILETIME:
            p.filetime = v.val.filetime;
            p.text = FileTimeText(p.filetime);
            break;
        case DEV_CEVT_LPWSTR:
            // A null string pointer leaves text16 empty, and the property is still listed.
            if (v.val.lpwstr) p.text16 = v.val.lpwstr;
            p.text = Quote(p.text16);
            break;
        case DEV_CEVT_BLOB: {
            if (v.val.blob.data) p.blob.assign(v.val.blob.data, v.val.blob.data + v.val.blob.size);
            std::u16string t;
            // Bytes that don't decode as text are shown in hex, so a binary blob such as a
            // recurrence pattern remains visible.
            p.text = BlobText(p.blob, &t) ? Quote(t) : Hex(p.blob.data(), p.blob.size());
            break;
        }
        default:
            // An unhandled type still gets an entry, with its type number as the text. The list
            // therefore has as many entries as the record has properties.
            p.text = "(type " + std::to_string(DevPropType(v.propid)) + ")";
            break;
        }
        props->push_back(std::move(p));
    }
    // Must stay after the loop, because v refers into this array and its strings and blobs are
    // copied from there.
    DevHeapFree(EngineHeap(), 0, values);
    return true;
}

std::string PropertyLabel(uint32_t propid) {
    // The hex is the 16-bit number without the type: the subject identifier gives "0x0037
    // (subject)", and a number with no label gives just the hex.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", propid >> 16);
    // By number, as the records are read.
    static const std::map<uint16_t, const char*> byNumber = [] {
        // Built once, on the first call. Two identifiers with the same number would collapse into
        // one entry, with the later one in map order winning.
        std::map<uint16_t, const char*> labels;
        for (const auto& [id, label] : Labels())
            labels[static_cast<uint16_t>(id >> 16)] = label;
        return labels;
    }();
    auto it = byNumber.find(static_cast<uint16_t>(propid >> 16));
    return it == byNumber.end() ? std::string(hex) : std::string(hex) + " (" + it->second + ")";
}

const char16_t* PimDatabaseName(PimKind kind) {
    switch (kind) {
    case PimKind::Contacts:
        return u"Contacts Database";
    case PimKind::Calendar:
        return u"Appointments Database";
    case PimKind::Tasks:
        return u"Tasks Database";
    }
    // Reached just for a value outside the enumerators; the switch has no default so that a
    // compiler can warn when a new kind isn't handled.
    return u"";
}

namespace {

// A record's properties by number, each read by the type the record holds.
class Fields {
  public:
    // Stores pointers into props, so the vector must outlive this object and must not be changed
    // meanwhile. If a number occurs twice, emplace keeps the first property and ignores the later
    // one.
    explicit Fields(const std::vector<RecordProperty>& props) {
        for (const RecordProperty& p : props)
            byNumber_.emplace(static_cast<uint16_t>(p.propid >> 16), &p);
    }
    // Drops the type from the identifier, so a property is found even when the record stores it
    // under another type than the enum names. The caller must then check the type, which the typed
    // getters below do through Of.
    const RecordProperty* Get(uint32_t id) const {
        auto it = byNumber_.find(static_cast<uint16_t>(id >> 16));
        return it == byNumber_.end() ? nullptr : it->second;
    }
    // Strings, and text kept in a blob; empty for anything else.
    std::u16string Text(uint32_t id) const {
        const RecordProperty* p = Get(id);
        if (!p) return {};
        // The stored type decides, not the type in id, so notes kept as a plain string work as
        // well as notes in a blob.
        if (DevPropType(p->propid) == DEV_CEVT_BLOB) {
            std::u16string t;
            return BlobText(p->blob, &t) ? t : std::u16string();
        }
        return DevPropType(p->propid) == DEV_CEVT_LPWSTR ? p->text16 : std::u16string();
    }
    // Goes by text, so it is false for a property that holds a number or a time, and for a string
    // that is present but empty. Use Integer, Time, Real or Blob to test for those.
    bool Has(uint32_t id) const { return !Text(id).empty(); }
    const RecordProperty* Time(uint32_t id) const { return Of(id, {DEV_CEVT_FILETIME}); }
    // Accepts the types for which DecodeRecord fills p.integer. If a further integer type is
    // decoded there, it has to be added here or it will read as absent.
    const RecordProperty* Integer(uint32_t id) const {
        return Of(id, {DEV_CEVT_I2, DEV_CEVT_UI2, DEV_CEVT_I4, DEV_CEVT_UI4, DEV_CEVT_BOOL});
    }
    const RecordProperty* Real(uint32_t id) const { return Of(id, {DEV_CEVT_R8}); }
    const RecordProperty* Blob(uint32_t id) const { return Of(id, {DEV_CEVT_BLOB}); }

  private:
    // Returns null both for a missing property and for one of an unlisted type, so callers need a
    // single null check before reading the matching field.
    const RecordProperty* Of(uint32_t id, std::initializer_list<uint16_t> types) const {
        const RecordProperty* p = Get(id);
        return p && std::find(types.begin(), types.end(), DevPropType(p->propid)) != types.end() ? p : nullptr;
    }
    // Borrowed pointers; the properties belong to the vector passed to the constructor.
    std::map<uint16_t, const RecordProperty*> byNumber_;
};

// A content line: the name (with parameters), the escaped value, folded at 75 octets without
// splitting a character, CR LF at the end.
class Lines {
  public:
    // Takes the value as already escaped and writes it as it stands, because the separators of
    // structured values such as N and ADR must not be escaped.
    void Add(const std::string& name, const std::string& value) {
        const std::string line = name + ":" + value;
        size_t width = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            const unsigned char ch = static_cast<unsigned char>(line[i]);
            // The character's length in octets, read from its UTF-8 lead byte. A continuation byte
            // met on its own counts as 1, so the loop still moves forward on malformed text.
            size_t length = ch < 0x80 ? 1 : ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
            // Tests before the character is written: at width 74 a two-octet character would make
            // 76, so the line is folded first and the character goes whole onto the next one.
            if (width + length > 75) {
                out_ += "\r\n ";
                // The space that marks a continuation line counts towards its 75 octets.
                width = 1;
            }
            // A sequence cut off at the end of the line is no problem here: append stops at the
            // end of the string, and the jump in i then ends the loop.
            out_.append(line, i, length);
            width += length;
            i += length - 1;
        }
        out_ += "\r\n";
    }
    std::string& text() { return out_; }

  private:
    std::string out_;
};

// TEXT escaping: backslash, comma, semicolon and line breaks.
std::string Escape(const std::u16string& text) {
    std::string out;
    const std::string utf8 = Utf16ToUtf8(text);
    // Comparing single bytes is enough, because the bytes of a multi-byte UTF-8 character are 0x80
    // or above and can't match these ASCII characters.
    for (size_t i = 0; i < utf8.size(); ++i) {
        const char ch = utf8[i];
        if (ch == '\\' || ch == ',' || ch == ';')
            out += '\\', out += ch;
        else if (ch == '\r') {
            // CR LF is one line break, so the LF is skipped and one "\n" is written instead of
            // two.
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (ch == '\n')
            out += "\\n";
        else
            out += ch;
    }
    return out;
}


// The device's local date of a time, as YYYYMMDD (or YYYY-MM-DD with dashes).
std::string LocalDate(uint64_t utc, bool dashes) {
    // The conversion to local time can move the date across midnight, so it must come before the
    // split into year, month and day. If the conversion fails, the UTC date is used.
    uint64_t local = 0;
    if (!DevFileTimeToLocalFileTime(utc, &local)) local = utc;
    CivilTime c{};
    FileTimeToCivil(local, &c);
    char text[16];
    std::snprintf(text, sizeof text, dashes ? "%04d-%02d-%02d" : "%04d%02d%02d", c.year, c.month, c.day);
    return text;
}

// A local time without a zone ("floating"), as a recurring event's times are written: its rule
// repeats on the device's local days.
std::string LocalStamp(uint64_t local) {
    // No zone conversion happens here; the caller passes a time that is already local. UtcStamp
    // relies on this to format a UTC time with the same code.
    CivilTime c{};
    FileTimeToCivil(local, &c);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return text;
}

// A time in UTC, as iCalendar writes one with its "Z".
std::string UtcStamp(uint64_t filetime) { return LocalStamp(filetime) + "Z"; }

// Falls back to the unconverted time on failure, as LocalDate does, so a date and a stamp made
// from the same time agree.
uint64_t ToLocal(uint64_t utc) {
    uint64_t local = 0;
    return DevFileTimeToLocalFileTime(utc, &local) ? local : utc;
}

// The CLASS of an item the handheld marked private (2) or confidential (3).
void Sensitivity(Lines& l, const Fields& f) {
    // A missing property or another value writes no CLASS line at all.
    if (const RecordProperty* p = f.Integer(PID_SENSITIVITY); p && (p->integer == 2 || p->integer == 3))
        l.Add("CLASS", p->integer == 2 ? "PRIVATE" : "CONFIDENTIAL");
}

// Writes one complete vCard. Optional lines are left out when their text is empty, while N and FN
// are written regardless, since vCard 3.0 requires them.
void Contact(Lines& l, const Fields& f) {
    l.Add("BEGIN", "VCARD");
    l.Add("VERSION", "3.0");
    const std::u16string first = f.Text(PID_FIRST), last = f.Text(PID_LAST), fileAs = f.Text(PID_FILEAS);
    // The order is last, first, middle, title, suffix. The semicolons between the parts are added
    // outside Escape, so one inside a name stays part of that name; empty parts keep their place.
    l.Add("N", Escape(last) + ";" + Escape(first) + ";" + Escape(f.Text(PID_MIDDLE)) + ";" +
                   Escape(f.Text(PID_TITLE)) + ";" + Escape(f.Text(PID_SUFFIX)));
    // The display name is the first and last name joined by a space, with no stray space when one
    // is missing. With neither, it falls back to the "file as" text and then to the company.
    std::u16string formatted = first;
    if (!last.empty()) formatted += (formatted.empty() ? u"" : u" ") + last;
    if (formatted.empty()) formatted = fileAs;
    if (formatted.empty()) formatted = f.Text(PID_COMPANY);
    l.Add("FN", Escape(formatted));
    if (f.Has(PID_FILEAS)) l.Add("SORT-STRING", Escape(fileAs));
    if (f.Has(PID_NICKNAME)) l.Add("NICKNAME", Escape(f.Text(PID_NICKNAME)));
    // The organisation's units, down to the office.
    if (f.Has(PID_COMPANY) || f.Has(PID_DEPARTMENT) || f.Has(PID_OFFICE)) {
        // The parts count by position, so an absent middle part keeps its semicolon: a company "A"
        // with office "12" and no department gives "A;;12".
        std::string org = Escape(f.Text(PID_COMPANY));
        if (f.Has(PID_DEPARTMENT) || f.Has(PID_OFFICE)) org += ";" + Escape(f.Text(PID_DEPARTMENT));
        if (f.Has(PID_OFFICE)) org += ";" + Escape(f.Text(PID_OFFICE));
        l.Add("ORG", org);
    }
    if (f.Has(PID_JOB_TITLE)) l.Add("TITLE", Escape(f.Text(PID_JOB_TITLE)));
    // The table's order is the output order. Two numbers of one kind give two TEL lines with the
    // same type, and the radio and assistant numbers have no closer type here than VOICE.
    const std::pair<uint32_t, const char*> phones[] = {
        {PID_PHONE_WORK, "WORK,VOICE"},  {PID_PHONE_WORK2, "WORK,VOICE"},  {PID_PHONE_HOME, "HOME,VOICE"},
        {PID_PHONE_HOME2, "HOME,VOICE"}, {PID_PHONE_MOBILE, "CELL,VOICE"}, {PID_PHONE_CAR, "CAR,VOICE"},
        {PID_PHONE_PAGER, "PAGER"},      {PID_FAX_WORK, "WORK,FAX"},       {PID_FAX_HOME, "HOME,FAX"},
        {PID_PHONE_RADIO, "VOICE"},      {PID_PHONE_ASSISTANT, "VOICE"}};
    for (const auto& [id, type] : phones)
        if (f.Has(id)) l.Add(std::string("TEL;TYPE=") + type, Escape(f.Text(id)));
    for (uint32_t id : {PID_EMAIL1, PID_EMAIL2, PID_EMAIL3})
        if (f.Has(id)) l.Add("EMAIL;TYPE=INTERNET", Escape(f.Text(id)));
    const struct {
        const char* type;
        uint32_t street, city, state, postal, country;
    } addresses[] = {
        {"WORK", PID_WORK_STREET, PID_WORK_CITY, PID_WORK_STATE, PID_WORK_POSTAL, PID_WORK_COUNTRY},
        {"HOME", PID_HOME_STREET, PID_HOME_CITY, PID_HOME_STATE, PID_HOME_POSTAL, PID_HOME_COUNTRY},
        {"POSTAL", PID_OTHER_STREET, PID_OTHER_CITY, PID_OTHER_STATE, PID_OTHER_POSTAL, PID_OTHER_COUNTRY}};
    for (const auto& a : addresses) {
        // An address is written as soon as one part is present. The missing parts stay empty
        // between their semicolons so that the others keep their positions.
        if (!f.Has(a.street) && !f.Has(a.city) && !f.Has(a.state) && !f.Has(a.postal) && !f.Has(a.country))
            continue;
        // The two leading semicolons leave the first two ADR components, the post office box and
        // the extended address, empty; the street is the third.
        l.Add(std::string("ADR;TYPE=") + a.type,
              ";;" + Escape(f.Text(a.street)) + ";" + Escape(f.Text(a.city)) + ";" + Escape(f.Text(a.state)) +
                  ";" + Escape(f.Text(a.postal)) + ";" + Escape(f.Text(a.country)));
    }
    for (uint32_t id : {PID_WEB_BUSINESS, PID_WEB_PERSONAL})
        if (f.Has(id)) l.Add("URL", Escape(f.Text(id)));
    // Stored as a point in time but written as the device's local date, with dashes as in
    // 1980-05-17.
    if (const RecordProperty* b = f.Time(PID_BIRTHDAY)) l.Add("BDAY", LocalDate(b->filetime, true));
    if (const RecordProperty* a = f.Time(PID_ANNIVERSARY)) l.Add("X-ANNIVERSARY", LocalDate(a->filetime, true));
    if (f.Has(PID_CATEGORIES)) l.Add("CATEGORIES", Escape(f.Text(PID_CATEGORIES)));
    Sensitivity(l, f);
    if (f.Has(PID_NOTES)) l.Add("NOTE", Escape(f.Text(PID_NOTES)));
    l.Add("END", "VCARD");
}

// Lines shared by events and tasks. The caller has already opened the component and must close it.
// The stamp comes from the item's own dates and not from the clock, so exporting the same records
// again gives the same text.
void Common(Lines& l, const Fields& f, const std::string& uid, uint64_t stamp) {
    l.Add("UID", uid);
    l.Add("DTSTAMP", UtcStamp(stamp));
    // Written even when the subject is empty, unlike the optional lines that follow.
    l.Add("SUMMARY", Escape(f.Text(PID_SUBJECT)));
    if (f.Has(PID_NOTES)) l.Add("DESCRIPTION", Escape(f.Text(PID_NOTES)));
    if (f.Has(PID_CATEGORIES)) l.Add("CATEGORIES", Escape(f.Text(PID_CATEGORIES)));
    Sensitivity(l, f);
}

// A recurring appointment's pattern, kept as a blob in the layout Outlook calls the appointment
// recurrence pattern: little-endian; dates are minutes since 1601 at the device's local midnight.
struct Recurrence {
    // Without the "RRULE:" name; COUNT or UNTIL is appended when the series has an end.
    std::string rule;                 // the RRULE value
    // ReadRecurrence keeps changed occurrences out of this list when it has read them, since Event
    // writes those as events of their own.
    std::vector<uint32_t> removed;    // local dates (minutes) of occurrences deleted
    struct Changed {
        uint32_t original, start, end; // local minutes: the occurrence's own start, and its new times
        std::u16string subject, location;
        // These separate a text overridden with nothing from one not overridden: the first stays
        // blank, the second takes the series' text.
        bool hasSubject = false, hasLocation = false;
    };
    std::vector<Changed> changed;
    bool timesKnown = false;          // the blob gave the start's minutes after midnight
    // Below 1440, and meaningful only when timesKnown is set.
    uint32_t startOffset = 0;
};

// A cursor over a blob in which each read checks the remaining length first. A failed read returns
// false and moves nothing, so reads can be chained with && and the chain stops at the first one
// that doesn't fit. It keeps a reference, so the blob must outlive the reader.
class BlobReader {
  public:
    explicit BlobReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool U16(uint32_t* v) {
        if (!Has(2)) return false;
        *v = GetLe16(bytes_.data() + at_);
        at_ += 2;
        return true;
    }
    bool U32(uint32_t* v) {
        if (!Has(4)) return false;
        *v = GetLe32(bytes_.data() + at_);
        at_ += 4;
        return true;
    }
    // Takes 64 bits so that a 32-bit count multiplied by an element size can't wrap round and pass
    // the length check.
    bool Skip(uint64_t n) {
        if (!Has(n)) return false;
        at_ += static_cast<size_t>(n);
        return true;
    }
    // Reads UTF-16 code units, two bytes each. The whole length is checked before the first unit,
    // so the loop needs no checks and text isn't touched on failure.
    bool Wide(uint32_t units, std::u16string* text) {
        if (!Has(uint64_t{units} * 2)) return false;
        text->clear();
        for (uint32_t i = 0; i < units; ++i, at_ += 2)
            text->push_back(static_cast<char16_t>(GetLe16(bytes_.data() + at_)));
        return true;
    }
    bool AtEnd() const { return at_ == bytes_.size(); }

  private:
    // Written as a subtraction because at_ + n could overflow with a huge n. The difference can't
    // go below zero, as at_ only advances by amounts that passed this check.
    bool Has(uint64_t n) const { return n <= bytes_.size() - at_; }
    const std::vector<uint8_t>& bytes_;
    size_t at_ = 0;
};

// Bit 0 is Sunday and bit 6 Saturday; higher bits are ignored. A mask of 0x3E has bits 1 to 5 set
// and gives "MO,TU,WE,TH,FR".
std::string Days(uint32_t mask) {
    static const char* const names[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    std::string out;
    for (int d = 0; d < 7; ++d)
        if (mask & (1u << d)) out += (out.empty() ? "" : ",") + std::string(names[d]);
    return out;
}

// A file time counts units of 100 nanoseconds from 1601, so a minute is 60 * 10,000,000 of them.
// The pattern's minutes start at 1601 as well, so no offset is added. The parameter is 64-bit to
// keep the product from overflowing.
uint64_t MinutesToFileTime(uint64_t minutes) { return minutes * 600000000ULL; }

// False with why when the blob isn't a pattern this reads; exceptions it can't read are left out
// with why in `partial` while the series itself stands.
bool ReadRecurrence(const std::vector<uint8_t>& blob, Recurrence* r, std::string* why, std::string* partial) {
    // The blob has no field offsets, so the reads must follow its layout exactly. Values that
    // aren't used are still read or skipped to keep the cursor in place.
    BlobReader in(blob);
    uint32_t reader = 0, writer = 0, frequency = 0, pattern = 0, calendar = 0, first = 0, period = 0, sliding = 0;
    if (!in.U16(&reader) || !in.U16(&writer) || !in.U16(&frequency) || !in.U16(&pattern) || !in.U16(&calendar) ||
        !in.U32(&first) || !in.U32(&period) || !in.U32(&sliding)) {
        *why = "its recurrence pattern is cut short";
        return false;
    }
    if (reader != 0x3004) {
        *why = "its recurrence pattern is of an unknown version";
        return false;
    }
    // Gregorian only: the other calendars' months don't map onto an iCalendar rule.
    if (calendar != 0 && calendar != 1) {
        *why = "its recurrence follows a calendar other than the Gregorian";
        return false;
    }
    uint32_t days = 0, day = 0, nth = 0;
    std::string rule;
    // Yearly series use the same month patterns as monthly ones, with the period counted in
    // months, so 24 means every second year.
    const bool yearly = frequency == 0x200D;
    switch (pattern) {
    case 0x0000: // every Period minutes
        // The daily period is in minutes and must be whole days: 4320 gives INTERVAL=3, while 2000
        // is refused because a daily rule can't express it.
        if (period == 0 || period % 1440 != 0) {
            *why = "its daily recurrence has a period of " + std::to_string(period) + " minutes";
            return false;
        }
        rule = "FREQ=DAILY;INTERVAL=" + std::to_string(period / 1440);
        break;
    case 0x0001: // on the given days, every Period weeks
        // Leaving the switch here keeps rule empty, and the check after the switch reports that as
        // a pattern cut short. The month cases do the same.
        if (!in.U32(&days)) break;
        if ((days & 0x7F) == 0 || period == 0) {
            *why = "its weekly recurrence names no day";
            return false;
        }
        rule = "FREQ=WEEKLY;INTERVAL=" + std::to_string(period) + ";BYDAY=" + Days(days);
        break;
    case 0x0002: // on a day of the month
    case 0x0004: // on the month's last day
        if (!in.U32(&day)) break;
        // The day of the month is checked for pattern 2 alone, since pattern 4 means the last day
        // and writes -1 whatever day was read. A yearly period that isn't a multiple of 12 has no
        // whole INTERVAL.
        if (period == 0 || (yearly && period % 12 != 0) || (pattern == 0x0002 && (day < 1 || day > 31))) {
            *why = "its monthly recurrence is out of range";
            return false;
        }
        rule = std::string(yearly ? "FREQ=YEARLY" : "FREQ=MONTHLY") +
               ";INTERVAL=" + std::to_string(yearly ? period / 12 : period) +
               ";BYMONTHDAY=" + (pattern == 0x0004 ? std::string("-1") : std::to_string(day));
        break;
    case 0x0003: // on the Nth given weekday of the month (5: the last)
        if (!in.U32(&days) || !in.U32(&nth)) break;
        if ((days & 0x7F) == 0 || nth < 1 || nth > 5 || period == 0 || (yearly && period % 12 != 0)) {
            *why = "its monthly recurrence is out of range";
            return false;
        }
        // BYSETPOS picks the nth match out of the listed days of the month, so it also works with
        // several days. A mask of 0x3E with nth 1 gives BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1, the
        // month's first working day; nth 5 becomes -1, the last match.
        rule = std::string(yearly ? "FREQ=YEARLY" : "FREQ=MONTHLY") +
               ";INTERVAL=" + std::to_string(yearly ? period / 12 : period) + ";BYDAY=" + Days(days) +
               ";BYSETPOS=" + (nth == 5 ? std::string("-1") : std::to_string(nth));
        break;
    default:
        *why = "its recurrence pattern is of an unknown type (" + std::to_string(pattern) + ")";
        return false;
    }
    uint32_t endType = 0, count = 0, firstDay = 0, deleted = 0;
    if (rule.empty() || !in.U32(&endType) || !in.U32(&count) || !in.U32(&firstDay) || !in.U32(&deleted)) {
        *why = "its recurrence pattern is cut short";
        return false;
    }
    // The count comes from the blob, so the allocation is capped by how many 4-byte dates the blob
    // could hold. If the cap took effect, the dates can't all be there and the pattern is refused.
    std::vector<uint32_t> deletedDates(std::min<uint32_t>(deleted, static_cast<uint32_t>(blob.size() / 4)));
    if (deletedDates.size() != deleted) {
        *why = "its recurrence pattern is cut short";
        return false;
    }
    for (uint32_t& d : deletedDates)
        if (!in.U32(&d)) {
            *why = "its recurrence pattern is cut short";
            return false;
        }
    uint32_t modified = 0, start = 0, end = 0;
    // The dates of the modified occurrences are skipped, because the changed occurrences carry
    // their own original start further on.
    if (!in.U32(&modified) || !in.Skip(uint64_t{modified} * 4) || !in.U32(&start) || !in.U32(&end)) {
        *why = "its recurrence pattern is cut short";
        return false;
    }
    static const char* const weekStart[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    // The first day of the week matters to a weekly rule with an interval above 1, where it
    // decides which days fall in the same week. Monday is the default of RRULE and needs no WKST.
    if (firstDay < 7 && firstDay != 1 && (pattern == 0x0001)) rule += std::string(";WKST=") + weekStart[firstDay];
    // Without BYMONTH, a yearly rule with BYMONTHDAY or BYSETPOS would not be tied to the month of
    // the series. The month is taken from the series' start date.
    if (yearly) {
        CivilTime c{};
        FileTimeToCivil(MinutesToFileTime(start), &c);
        rule += ";BYMONTH=" + std::to_string(c.month);
    }
    const bool endsAfterCount = endType == 0x2022;
    const bool endsOnDate = endType == 0x2021;
    // Another end type adds neither COUNT nor UNTIL, and the series then has no end.
    if (endsAfterCount) rule += ";COUNT=" + std::to_string(count);
    // Stored without UNTIL for now, because the time of day it needs depends on whether the blob
    // has the second part.
    r->rule = rule;

    // The appointment's own part: the start's minutes after midnight, then the changed occurrences.
    uint32_t reader2 = 0, writer2 = 0, startOffset = 0, endOffset = 0, exceptions = 0;
    // A blob may stop after the pattern itself. The series is then complete but has no start time
    // or changed occurrences, and timesKnown stays false.
    if (in.AtEnd()) {
        // With the start time unknown, the limit is the last second of the end date: its midnight
        // plus a day less one second, 23:59:59. An occurrence on that day is still included.
        if (endsOnDate) r->rule += ";UNTIL=" + LocalStamp(MinutesToFileTime(end) + 864000000000ULL - 10000000);
        r->removed = deletedDates;
        return true;
    }
    // This is the last place that returns false, and r->changed has not been filled yet. Event
    // relies on that, as it walks the list even when the pattern was refused.
    if (!in.U32(&reader2) || !in.U32(&writer2) || !in.U32(&startOffset) || !in.U32(&endOffset) ||
        !in.U16(&exceptions) || startOffset >= 1440) {
        *why = "its recurrence pattern is cut short";
        return false;
    }
    r->timesKnown = true;
    r->startOffset = startOffset;
    // The limit is the start time of an occurrence on the end date: with startOffset 540 it is
    // 09:00 that day. A limit at midnight would cut off the last occurrence.
    if (endsOnDate) r->rule += ";UNTIL=" + LocalStamp(MinutesToFileTime(uint64_t{end} + startOffset));
    // Each changed occurrence: its times, its original start, then the fields it overrides.
    std::vector<uint32_t> flags;
    bool exceptionsRead = true;
    // The count is the blob's own, but the loop ends at the first read that doesn't fit, so a
    // count that is too large adds at most one incomplete entry.
    for (uint32_t i = 0; i < exceptions && exceptionsRead; ++i) {
        Recurrence::Changed c;
        uint32_t flag = 0, length = 0, length2 = 0, skip = 0;
        exceptionsRead = in.U32(&c.start) && in.U32(&c.end) && in.U32(&c.original) && in.U16(&flag);
        // One row for each override bit, in the order in which the fields lie in the blob. A field
        // is present only if its bit is set, so the rows must not be reordered. A text is two
        // 16-bit lengths and then as many bytes as the second says; the others take 4 bytes.
        const struct {
            uint32_t bit;
            bool text;
        } fields[] = {{0x0001, true},  {0x0002, false}, {0x0004, false}, {0x0008, false}, {0x0010, true},
                      {0x0020, false}, {0x0040, false}, {0x0080, false}, {0x0100, false}};
        for (const auto& field : fields) {
            if (!exceptionsRead || !(flag & field.bit)) continue;
            // The narrow texts are read whole but taken from the wide copy that follows.
            exceptionsRead = field.text ? in.U16(&length) && in.U16(&length2) && in.Skip(length2) : in.U32(&skip);
        }
        // flags runs parallel to r->changed, and the second pass uses one index for both. An entry
        // whose reads failed is pushed as well, with fields that may be unset; the list is cleared
        // on failure, so it isn't used.
        flags.push_back(flag);
        r->changed.push_back(std::move(c));
    }
    // The wide texts of the overridden subjects and locations, written by newer versions.
    uint32_t reserved = 0;
    // Ending here is normal and leaves exceptionsRead true. With a writer2 below 0x3009 the wide
    // texts aren't read, so the occurrences keep their new times and Event gives them the series'
    // subject and location.
    if (exceptionsRead && !in.AtEnd() && (exceptionsRead = in.U32(&reserved) && in.Skip(reserved)) &&
        writer2 >= 0x3009) {
        for (size_t i = 0; i < r->changed.size() && exceptionsRead; ++i) {
            uint32_t highlight = 0, block = 0, units = 0, ignored = 0;
            exceptionsRead = in.U32(&highlight) && in.Skip(highlight) && in.U32(&block) && in.Skip(block);
            // The repeated times and the texts are present just when the subject (0x0001) or the
            // location (0x0010) is overridden; otherwise the next entry follows directly.
            if (!exceptionsRead || !(flags[i] & 0x0011)) continue;
            // The three values repeat the start, end and original start that the first pass
            // already took.
            exceptionsRead = in.U32(&ignored) && in.U32(&ignored) && in.U32(&ignored);
            Recurrence::Changed& c = r->changed[i];
            // The length counts UTF-16 units, not bytes. The has flag is set inside the chain, so
            // it becomes true only after the text has been read whole.
            if (exceptionsRead && (flags[i] & 0x0001))
                exceptionsRead = in.U16(&units) && in.Wide(units, &c.subject) && (c.hasSubject = true);
            if (exceptionsRead && (flags[i] & 0x0010))
                exceptionsRead = in.U16(&units) && in.Wide(units, &c.location) && (c.hasLocation = true);
            exceptionsRead = exceptionsRead && in.U32(&block) && in.Skip(block);
        }
    }
    if (!exceptionsRead) {
        *partial = "its changed occurrences can't be read; they are left as the series has them";
        r->changed.clear();
    }
    // A changed occurrence is listed among the deleted ones too, under its original date.
    for (uint32_t d : deletedDates) {
        bool isChanged = false;
        // Rounds the original start down to its midnight, as the deleted dates carry no time of
        // day: 2940 / 1440 * 1440 is 2880. An occurrence listed both as removed and as changed
        // would be excluded and redefined at once.
        for (const Recurrence::Changed& c : r->changed)
            isChanged = isChanged || c.original / 1440 * 1440 == d;
        if (!isChanged) r->removed.push_back(d);
    }
    return true;
}

// Written inside an open VEVENT, and only if the reminder flag is non-zero. A missing or negative
// lead time becomes 15 minutes, giving TRIGGER "-PT15M"; zero is kept and fires at the start.
void Alarm(Lines& l, const Fields& f, const std::u16string& subject) {
    if (const RecordProperty* reminder = f.Integer(PID_REMINDER); reminder && reminder->integer) {
        const RecordProperty* before = f.Integer(PID_REMINDER_MINUTES);
        l.Add("BEGIN", "VALARM");
        l.Add("ACTION", "DISPLAY");
        l.Add("DESCRIPTION", Escape(subject));
        l.Add("TRIGGER", "-PT" + std::to_string(before && before->integer >= 0 ? before->integer : 15) + "M");
        l.Add("END", "VALARM");
    }
}

// Writes the appointment and then one more VEVENT for each changed occurrence. Returns false, with
// a note and nothing written, when there is no start; ExportPim adds the result to its count, so a
// series counts once.
bool Event(Lines& l, const Fields& f, size_t index, std::vector<std::string>* notes) {
    const RecordProperty* start = f.Time(PID_APPT_START);
    if (!start) {
        notes->push_back("appointment " + std::to_string(index + 1) + " \"" + Utf16ToUtf8(f.Text(PID_SUBJECT)) +
                         "\" has no start, which a calendar needs: left out");
        return false;
    }
    // The UID comes from the record's position, and a skipped appointment still uses up its
    // number. Changed occurrences repeat the UID, which is how a calendar ties them to their
    // series.
    const std::string uid = "appointment-" + std::to_string(index + 1) + "@kvstorage";
    const RecordProperty* allDay = f.Integer(PID_APPT_TYPE);
    const RecordProperty* duration = f.Integer(PID_APPT_DURATION);
    // A missing or negative duration counts as zero, so the cast to unsigned can't turn it into a
    // huge length.
    const uint64_t minutes = duration && duration->integer > 0 ? static_cast<uint64_t>(duration->integer) : 0;
    const uint64_t endTime = start->filetime + minutes * 600000000ULL;
    Recurrence recurrence;
    bool recurring = false;
    // Read before the first line is written, because when, and so DTSTART, depends on recurring.
    if (const RecordProperty* pattern = f.Blob(PID_APPT_RECURRENCE)) {
        std::string why, partial;
        recurring = ReadRecurrence(pattern->blob, &recurrence, &why, &partial);
        const std::string subject = "appointment " + std::to_string(index + 1) + " \"" +
                                    Utf16ToUtf8(f.Text(PID_SUBJECT)) + "\": ";
        // The appointment isn't lost when its pattern is refused: it goes out as a single event
        // with UTC times and no RRULE.
        if (!recurring) notes->push_back(subject + why + "; only its first occurrence is exported");
        if (!partial.empty()) notes->push_back(subject + partial);
    }
    const bool isAllDay = allDay && allDay->integer != 0;
    // A recurring event's times are local, so its rule falls on the device's own days.
    const auto when = [&](uint64_t utc) { return recurring ? LocalStamp(ToLocal(utc)) : UtcStamp(utc); };
    // A local time given in minutes, or its date for an all-day event.
    const auto instance = [&](uint64_t localMinutes) {
        // The minutes are local already, so they must not pass through when, which would convert
        // them a second time. For an all-day event the first 8 characters, YYYYMMDD, are the date.
        const std::string stamp = LocalStamp(MinutesToFileTime(localMinutes));
        return isAllDay ? stamp.substr(0, 8) : stamp;
    };
    const auto times = [&](uint64_t from, uint64_t to) {
        if (isAllDay) {
            l.Add("DTSTART;VALUE=DATE", LocalDate(from, false));
            // An all-day event's end date is the day after its last day.
            l.Add("DTEND;VALUE=DATE", LocalDate(std::max<uint64_t>(to, from + 864000000000ULL), false));
        } else {
            l.Add("DTSTART", when(from));
            l.Add("DTEND", when(to));
        }
    };
    l.Add("BEGIN", "VEVENT");
    Common(l, f, uid, start->filetime);
    times(start->filetime, endTime);
    if (recurring) {
        l.Add("RRULE", recurrence.rule);
        // A deleted occurrence starts when the series' occurrences start on its day.
        const uint64_t offset = recurrence.timesKnown ? recurrence.startOffset
                                                      : ToLocal(start->filetime) / 600000000ULL % 1440;
        for (uint32_t d : recurrence.removed)
            l.Add(isAllDay ? "EXDATE;VALUE=DATE" : "EXDATE", instance(isAllDay ? d : d + offset));
    }
    if (f.Has(PID_APPT_LOCATION)) l.Add("LOCATION", Escape(f.Text(PID_APPT_LOCATION)));
    // Zero means the time stays free; other values block it. Without the property no TRANSP line
    // is written.
    if (const RecordProperty* busy = f.Integer(PID_APPT_BUSY))
        l.Add("TRANSP", busy->integer == 0 ? "TRANSPARENT" : "OPAQUE");
    Alarm(l, f, f.Text(PID_SUBJECT));
    l.Add("END", "VEVENT");
    // Each changed occurrence: the same event at its original start, with its own times and texts.
    for (const Recurrence::Changed& c : recurrence.changed) {
        const std::u16string subject = c.hasSubject ? c.subject : f.Text(PID_SUBJECT);
        l.Add("BEGIN", "VEVENT");
        l.Add("UID", uid);
        l.Add("DTSTAMP", UtcStamp(start->filetime));
        // Names the occurrence being replaced by its original start in the series, not by its new
        // one, and in the same form as DTSTART: a date for all-day events, a local time otherwise.
        l.Add(isAllDay ? "RECURRENCE-ID;VALUE=DATE" : "RECURRENCE-ID", instance(c.original));
        if (isAllDay) {
            l.Add("DTSTART;VALUE=DATE", instance(c.start));
            // The end date is exclusive, so it is at least one day (1440 minutes) after the start.
            // In the timed case below, an end before the start is raised to the start.
            l.Add("DTEND;VALUE=DATE", instance(std::max<uint64_t>(c.end, uint64_t{c.start} + 1440)));
        } else {
            l.Add("DTSTART", instance(c.start));
            l.Add("DTEND", instance(std::max(c.end, c.start)));
        }
        l.Add("SUMMARY", Escape(subject));
        // A location overridden with an empty text gives no LOCATION line; it doesn't bring back
        // the series' location.
        const std::u16string location = c.hasLocation ? c.location : f.Text(PID_APPT_LOCATION);
        if (!location.empty()) l.Add("LOCATION", Escape(location));
        l.Add("END", "VEVENT");
    }
    return true;
}

void Todo(Lines& l, const Fields& f, size_t index) {
    l.Add("BEGIN", "VTODO");
    const RecordProperty* due = f.Time(PID_TASK_DUE);
    const RecordProperty* start = f.Time(PID_TASK_START);
    // The stamp is the due time, else the start, else a fixed time. A task without dates thus gets
    // the same stamp on every export.
    Common(l, f, "task-" + std::to_string(index + 1) + "@kvstorage",
           due     ? due->filetime
           : start ? start->filetime
                   : 116444736000000000ULL);
    if (start) l.Add("DTSTART;VALUE=DATE", LocalDate(start->filetime, false));
    if (due) l.Add("DUE;VALUE=DATE", LocalDate(due->filetime, false));
    // iCalendar counts the other way round, with 1 the highest: 2 and above become 1, 1 becomes 5,
    // and the rest become 9.
    if (const RecordProperty* p = f.Integer(PID_PRIORITY))
        l.Add("PRIORITY", p->integer >= 2 ? "1" : p->integer == 1 ? "5" : "9");
    // Completion is a flag, or the day it happened.
    const RecordProperty* completeFlag = f.Integer(PID_TASK_COMPLETE);
    const RecordProperty* completedOn = f.Time(PID_TASK_COMPLETE);
    const RecordProperty* percent = f.Real(PID_TASK_PERCENT);
    // A completion date is enough by itself, whatever its value, while a flag must be non-zero. A
    // completed task is written as 100 percent, and the stored percentage is ignored.
    if ((completeFlag && completeFlag->integer) || completedOn) {
        l.Add("STATUS", "COMPLETED");
        l.Add("PERCENT-COMPLETE", "100");
        if (completedOn) l.Add("COMPLETED", UtcStamp(completedOn->filetime));
    } else {
        l.Add("STATUS", "NEEDS-ACTION");
        // The stored value is a fraction: 0.25 becomes 25, and adding 0.5 rounds to the nearest
        // whole. A value outside 0 to 1, or a NaN, fails the comparisons and writes no line.
        if (percent && percent->real >= 0 && percent->real <= 1)
            l.Add("PERCENT-COMPLETE", std::to_string(static_cast<int>(percent->real * 100 + 0.5)));
    }
    l.Add("END", "VTODO");
}

} // namespace

// Returns the whole export as one string. notes must not be null for a calendar, because Event
// writes to it unchecked; exported may be null.
std::string ExportPim(PimKind kind, const std::vector<std::vector<RecordProperty>>& records,
                      std::vector<std::string>* notes, size_t* exported) {
    size_t written = 0;
    Lines l;
    // Contacts are separate vCards one after another with no wrapper, so an empty list gives empty
    // text. Events and tasks share one VCALENDAR, which is written even with nothing in it.
    if (kind != PimKind::Contacts) {
        l.Add("BEGIN", "VCALENDAR");
        l.Add("VERSION", "2.0");
        l.Add("PRODID", "-//Kestovar//kvstorage//RU");
    }
    for (size_t i = 0; i < records.size(); ++i) {
        // Lives for one pass of the loop and points into records[i], which isn't changed
        // meanwhile.
        const Fields f(records[i]);
        switch (kind) {
        case PimKind::Contacts:
            Contact(l, f);
            ++written;
            break;
        case PimKind::Calendar:
            // Adds 1 or 0, so appointments left out for lack of a start aren't counted.
            written += Event(l, f, i, notes);
            break;
        case PimKind::Tasks:
            Todo(l, f, i);
            ++written;
            break;
        }
    }
    if (kind != PimKind::Contacts) l.Add("END", "VCALENDAR");
    if (exported) *exported = written;
    return l.text();
}

} // namespace kvtool
