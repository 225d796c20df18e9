#include "tools/kvstorage/exports.h"

#include <kv/platform.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "engine/engine.h"
#include "engine/record_buffer.h"
#include "formats/text.h"
#include "tools/kvstorage/tool_output.h"

using namespace kv;

namespace kvtool {

namespace {

constexpr uint32_t Prop(uint16_t number, uint16_t type) {
    return static_cast<uint32_t>(number) << 16 | type;
}

// The property identifiers of the handheld's contacts, appointments and tasks databases.
enum : uint32_t {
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
    PID_APPT_TYPE = Prop(0x4215, DEV_CEVT_I2),     // 1: all day
    PID_REMINDER = Prop(0x4503, DEV_CEVT_BOOL),
    PID_REMINDER_MINUTES = Prop(0x4501, DEV_CEVT_I4),
    PID_TASK_START = Prop(0x4104, DEV_CEVT_FILETIME),
    PID_TASK_DUE = Prop(0x4105, DEV_CEVT_FILETIME),
    PID_TASK_COMPLETE = Prop(0x410F, DEV_CEVT_BOOL),
    PID_TASK_COMPLETED_DATE = Prop(0x4111, DEV_CEVT_FILETIME),
    PID_TASK_PERCENT = Prop(0x4110, DEV_CEVT_R8),
    PID_PRIORITY = Prop(0x0026, DEV_CEVT_I2), // 0 low, 1 normal, 2 high
};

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
        {PID_REMINDER, "reminder"},
        {PID_REMINDER_MINUTES, "reminder minutes"},
        {PID_TASK_START, "start date"},
        {PID_TASK_DUE, "due date"},
        {PID_TASK_COMPLETE, "complete"},
        {PID_TASK_COMPLETED_DATE, "date completed"},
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
    return Utf16ToUtf8(*text) == s; // a round trip: the bytes were well-formed UTF-8
}

} // namespace

bool DecodeRecord(const ObjectInfo& info, const uint8_t* data, std::vector<RecordProperty>* props,
                  std::string* why) {
    props->clear();
    if (info.attr == 0) return true;
    if (!data || info.attr > 0xFFFF) {
        *why = "the record's properties can't be read";
        return false;
    }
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
            if (v.val.lpwstr) p.text16 = v.val.lpwstr;
            p.text = Quote(p.text16);
            break;
        case DEV_CEVT_BLOB: {
            if (v.val.blob.data) p.blob.assign(v.val.blob.data, v.val.blob.data + v.val.blob.size);
            std::u16string t;
            p.text = BlobText(p.blob, &t) ? Quote(t) : Hex(p.blob.data(), p.blob.size());
            break;
        }
        default:
            p.text = "(type " + std::to_string(DevPropType(v.propid)) + ")";
            break;
        }
        props->push_back(std::move(p));
    }
    DevHeapFree(EngineHeap(), 0, values);
    return true;
}

std::string PropertyLabel(uint32_t propid) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", propid >> 16);
    auto it = Labels().find(propid);
    return it == Labels().end() ? std::string(hex) : std::string(hex) + " (" + it->second + ")";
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
    return u"";
}

namespace {

// A record's properties by identifier.
class Fields {
  public:
    explicit Fields(const std::vector<RecordProperty>& props) {
        for (const RecordProperty& p : props)
            byId_[p.propid] = &p;
    }
    const RecordProperty* Get(uint32_t id) const {
        auto it = byId_.find(id);
        return it == byId_.end() ? nullptr : it->second;
    }
    std::u16string Text(uint32_t id) const {
        const RecordProperty* p = Get(id);
        if (!p) return {};
        if (DevPropType(id) == DEV_CEVT_BLOB) {
            std::u16string t;
            return BlobText(p->blob, &t) ? t : std::u16string();
        }
        return p->text16;
    }
    bool Has(uint32_t id) const { return Get(id) != nullptr; }

  private:
    std::map<uint32_t, const RecordProperty*> byId_;
};

// A content line: the name (with parameters), the escaped value, folded at 75 octets without
// splitting a character, CR LF at the end.
class Lines {
  public:
    void Add(const std::string& name, const std::string& value) {
        const std::string line = name + ":" + value;
        size_t width = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            const unsigned char ch = static_cast<unsigned char>(line[i]);
            size_t length = ch < 0x80 ? 1 : ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
            if (width + length > 75) {
                out_ += "\r\n ";
                width = 1;
            }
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
    for (size_t i = 0; i < utf8.size(); ++i) {
        const char ch = utf8[i];
        if (ch == '\\' || ch == ',' || ch == ';')
            out += '\\', out += ch;
        else if (ch == '\r') {
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (ch == '\n')
            out += "\\n";
        else
            out += ch;
    }
    return out;
}

std::string UtcStamp(uint64_t filetime) {
    CivilTime c{};
    FileTimeToCivil(filetime, &c);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return text;
}

// The device's local date of a time, as YYYYMMDD (or YYYY-MM-DD with dashes).
std::string LocalDate(uint64_t utc, bool dashes) {
    uint64_t local = 0;
    if (!DevFileTimeToLocalFileTime(utc, &local)) local = utc;
    CivilTime c{};
    FileTimeToCivil(local, &c);
    char text[16];
    std::snprintf(text, sizeof text, dashes ? "%04d-%02d-%02d" : "%04d%02d%02d", c.year, c.month, c.day);
    return text;
}

void Contact(Lines& l, const Fields& f) {
    l.Add("BEGIN", "VCARD");
    l.Add("VERSION", "3.0");
    const std::u16string first = f.Text(PID_FIRST), last = f.Text(PID_LAST), fileAs = f.Text(PID_FILEAS);
    l.Add("N", Escape(last) + ";" + Escape(first) + ";" + Escape(f.Text(PID_MIDDLE)) + ";" +
                   Escape(f.Text(PID_TITLE)) + ";" + Escape(f.Text(PID_SUFFIX)));
    std::u16string formatted = first;
    if (!last.empty()) formatted += (formatted.empty() ? u"" : u" ") + last;
    if (formatted.empty()) formatted = fileAs;
    if (formatted.empty()) formatted = f.Text(PID_COMPANY);
    l.Add("FN", Escape(formatted));
    if (f.Has(PID_FILEAS)) l.Add("SORT-STRING", Escape(fileAs));
    if (f.Has(PID_NICKNAME)) l.Add("NICKNAME", Escape(f.Text(PID_NICKNAME)));
    if (f.Has(PID_COMPANY) || f.Has(PID_DEPARTMENT))
        l.Add("ORG", Escape(f.Text(PID_COMPANY)) +
                         (f.Has(PID_DEPARTMENT) ? ";" + Escape(f.Text(PID_DEPARTMENT)) : ""));
    if (f.Has(PID_JOB_TITLE)) l.Add("TITLE", Escape(f.Text(PID_JOB_TITLE)));
    const std::pair<uint32_t, const char*> phones[] = {
        {PID_PHONE_WORK, "WORK,VOICE"},  {PID_PHONE_WORK2, "WORK,VOICE"},  {PID_PHONE_HOME, "HOME,VOICE"},
        {PID_PHONE_HOME2, "HOME,VOICE"}, {PID_PHONE_MOBILE, "CELL,VOICE"}, {PID_PHONE_CAR, "CAR,VOICE"},
        {PID_PHONE_PAGER, "PAGER"},      {PID_FAX_WORK, "WORK,FAX"},       {PID_FAX_HOME, "HOME,FAX"},
        {PID_PHONE_RADIO, "VOICE"},      {PID_PHONE_ASSISTANT, "VOICE"}};
    for (const auto& [id, type] : phones)
        if (f.Has(id) && !f.Text(id).empty()) l.Add(std::string("TEL;TYPE=") + type, Escape(f.Text(id)));
    for (uint32_t id : {PID_EMAIL1, PID_EMAIL2, PID_EMAIL3})
        if (f.Has(id) && !f.Text(id).empty()) l.Add("EMAIL;TYPE=INTERNET", Escape(f.Text(id)));
    const struct {
        const char* type;
        uint32_t street, city, state, postal, country;
    } addresses[] = {
        {"WORK", PID_WORK_STREET, PID_WORK_CITY, PID_WORK_STATE, PID_WORK_POSTAL, PID_WORK_COUNTRY},
        {"HOME", PID_HOME_STREET, PID_HOME_CITY, PID_HOME_STATE, PID_HOME_POSTAL, PID_HOME_COUNTRY},
        {"POSTAL", PID_OTHER_STREET, PID_OTHER_CITY, PID_OTHER_STATE, PID_OTHER_POSTAL, PID_OTHER_COUNTRY}};
    for (const auto& a : addresses) {
        if (!f.Has(a.street) && !f.Has(a.city) && !f.Has(a.state) && !f.Has(a.postal) && !f.Has(a.country))
            continue;
        l.Add(std::string("ADR;TYPE=") + a.type,
              ";;" + Escape(f.Text(a.street)) + ";" + Escape(f.Text(a.city)) + ";" + Escape(f.Text(a.state)) +
                  ";" + Escape(f.Text(a.postal)) + ";" + Escape(f.Text(a.country)));
    }
    if (const RecordProperty* b = f.Get(PID_BIRTHDAY)) l.Add("BDAY", LocalDate(b->filetime, true));
    if (const RecordProperty* a = f.Get(PID_ANNIVERSARY))
        l.Add("X-ANNIVERSARY", LocalDate(a->filetime, true));
    if (f.Has(PID_CATEGORIES)) l.Add("CATEGORIES", Escape(f.Text(PID_CATEGORIES)));
    if (!f.Text(PID_NOTES).empty()) l.Add("NOTE", Escape(f.Text(PID_NOTES)));
    l.Add("END", "VCARD");
}

void Common(Lines& l, const Fields& f, const std::string& uid, uint64_t stamp) {
    l.Add("UID", uid);
    l.Add("DTSTAMP", UtcStamp(stamp));
    l.Add("SUMMARY", Escape(f.Text(PID_SUBJECT)));
    if (!f.Text(PID_NOTES).empty()) l.Add("DESCRIPTION", Escape(f.Text(PID_NOTES)));
    if (f.Has(PID_CATEGORIES)) l.Add("CATEGORIES", Escape(f.Text(PID_CATEGORIES)));
}

void Event(Lines& l, const Fields& f, size_t index) {
    const RecordProperty* start = f.Get(PID_APPT_START);
    if (!start) return; // an appointment without a start has no place in a calendar
    l.Add("BEGIN", "VEVENT");
    Common(l, f, "appointment-" + std::to_string(index + 1) + "@kvstorage", start->filetime);
    const RecordProperty* type = f.Get(PID_APPT_TYPE);
    const RecordProperty* duration = f.Get(PID_APPT_DURATION);
    const uint64_t minutes = duration && duration->integer > 0 ? static_cast<uint64_t>(duration->integer) : 0;
    const uint64_t endTime = start->filetime + minutes * 600000000ULL;
    if (type && type->integer == 1) {
        l.Add("DTSTART;VALUE=DATE", LocalDate(start->filetime, false));
        // An all-day event's end date is the day after its last day.
        l.Add("DTEND;VALUE=DATE",
              LocalDate(std::max<uint64_t>(endTime, start->filetime + 864000000000ULL), false));
    } else {
        l.Add("DTSTART", UtcStamp(start->filetime));
        l.Add("DTEND", UtcStamp(endTime));
    }
    if (f.Has(PID_APPT_LOCATION)) l.Add("LOCATION", Escape(f.Text(PID_APPT_LOCATION)));
    if (const RecordProperty* busy = f.Get(PID_APPT_BUSY))
        l.Add("TRANSP", busy->integer == 0 ? "TRANSPARENT" : "OPAQUE");
    if (const RecordProperty* reminder = f.Get(PID_REMINDER); reminder && reminder->integer) {
        const RecordProperty* before = f.Get(PID_REMINDER_MINUTES);
        l.Add("BEGIN", "VALARM");
        l.Add("ACTION", "DISPLAY");
        l.Add("DESCRIPTION", Escape(f.Text(PID_SUBJECT)));
        l.Add("TRIGGER", "-PT" + std::to_string(before && before->integer >= 0 ? before->integer : 15) + "M");
        l.Add("END", "VALARM");
    }
    l.Add("END", "VEVENT");
}

void Todo(Lines& l, const Fields& f, size_t index) {
    l.Add("BEGIN", "VTODO");
    const RecordProperty* due = f.Get(PID_TASK_DUE);
    const RecordProperty* start = f.Get(PID_TASK_START);
    Common(l, f, "task-" + std::to_string(index + 1) + "@kvstorage",
           due     ? due->filetime
           : start ? start->filetime
                   : 116444736000000000ULL);
    if (start) l.Add("DTSTART;VALUE=DATE", LocalDate(start->filetime, false));
    if (due) l.Add("DUE;VALUE=DATE", LocalDate(due->filetime, false));
    if (const RecordProperty* p = f.Get(PID_PRIORITY))
        l.Add("PRIORITY", p->integer >= 2 ? "1" : p->integer == 1 ? "5" : "9");
    const RecordProperty* complete = f.Get(PID_TASK_COMPLETE);
    const RecordProperty* percent = f.Get(PID_TASK_PERCENT);
    if (complete && complete->integer) {
        l.Add("STATUS", "COMPLETED");
        l.Add("PERCENT-COMPLETE", "100");
        if (const RecordProperty* when = f.Get(PID_TASK_COMPLETED_DATE))
            l.Add("COMPLETED", UtcStamp(when->filetime));
    } else {
        l.Add("STATUS", "NEEDS-ACTION");
        if (percent && percent->real >= 0 && percent->real <= 1)
            l.Add("PERCENT-COMPLETE", std::to_string(static_cast<int>(percent->real * 100 + 0.5)));
    }
    l.Add("END", "VTODO");
}

} // namespace

std::string ExportPim(PimKind kind, const std::vector<std::vector<RecordProperty>>& records) {
    Lines l;
    if (kind != PimKind::Contacts) {
        l.Add("BEGIN", "VCALENDAR");
        l.Add("VERSION", "2.0");
        l.Add("PRODID", "-//Kestovar//kvstorage//RU");
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const Fields f(records[i]);
        switch (kind) {
        case PimKind::Contacts:
            Contact(l, f);
            break;
        case PimKind::Calendar:
            Event(l, f, i);
            break;
        case PimKind::Tasks:
            Todo(l, f, i);
            break;
        }
    }
    if (kind != PimKind::Contacts) l.Add("END", "VCALENDAR");
    return l.text();
}

} // namespace kvtool
