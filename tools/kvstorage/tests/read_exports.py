#!/usr/bin/env python3
"""Reads kvstorage's exports in FOLDER with the formats' own parsers and prints one line per item."""
import pathlib
import sys

import icalendar
import vobject

folder = pathlib.Path(sys.argv[1])

for card in vobject.readComponents((folder / "contacts.vcf").read_text(encoding="utf-8")):
    c = card.contents
    n = card.n.value
    tels = ",".join(t.value + " " + ",".join(p for p in t.params.get("TYPE", []) if p != "VOICE") for t in c.get("tel", []))
    emails = ",".join(e.value for e in c.get("email", []))
    adr = ",".join(a.value.street + ";" + a.value.city for a in c.get("adr", []))
    org = ";".join(card.org.value) if "org" in c else ""
    bday = card.bday.value if "bday" in c else ""
    note = card.note.value if "note" in c else ""
    print("|".join(["contact", card.fn.value, n.family + ";" + n.given, org, tels, emails, adr, bday, note]))

events = icalendar.Calendar.from_ical((folder / "calendar.ics").read_bytes())
for e in events.walk("VEVENT"):
    alarm = "alarm" if any(s.name == "VALARM" for s in e.subcomponents) else ""
    repeats = []
    if "RRULE" in e:
        repeats.append(e["RRULE"].to_ical().decode())
    exdates = e.get("EXDATE", [])
    for group in exdates if isinstance(exdates, list) else [exdates]:
        repeats += ["except " + str(d.dt) for d in group.dts]
    if "RECURRENCE-ID" in e:
        repeats.append("instead of " + str(e.decoded("RECURRENCE-ID")))
    print("|".join(["event", str(e["SUMMARY"]), str(e.decoded("DTSTART")), str(e.decoded("DTEND")),
                    str(e.get("LOCATION", "")), str(e.get("DESCRIPTION", "")), alarm] + repeats))

tasks = icalendar.Calendar.from_ical((folder / "tasks.ics").read_bytes())
for t in tasks.walk("VTODO"):
    print("|".join(["todo", str(t["SUMMARY"]), str(t.decoded("DUE")), str(t["PRIORITY"]), str(t["STATUS"])]))
