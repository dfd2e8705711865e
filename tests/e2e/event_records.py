#!/usr/bin/env python3
r"""The event reports that Wine printed to a session's log, one record a line.

Usage: event_records.py LOG [OFFSET]: the reports in LOG from byte OFFSET on.

Wine keeps no event log: with WINEDEBUG=fixme+advapi,+eventlog each
ReportEvent call prints a line on the advapi channel,
  TID:fixme:advapi:ReportEventA (HANDLE,0xTYPE,0xCATEGORY,0xEVENTID,SID,0xCOUNT,0xSIZE,STRINGS,DATA): stub
and ReportEventW prints the same; then one line per string on the eventlog
channel, its class by the type (err: error, warn: warning, trace: the others),
  TID:warn:eventlog:ReportEventW L"text"
ReportEventA passes a report with strings on to ReportEventW, whose line
follows its own: one report. A report without strings it does not pass on:
its ReportEventA line is all there is of it. The lines of other threads and
processes may come between them: a report's lines are those of its thread.
Each record is printed as
  TYPE|ID|SEVERITY|STRING|STRING...
TYPE: error, warning, information, success, audit-success or audit-failure;
ID: the event ID's low 16 bits, in decimal; SEVERITY: the ID's top two bits,
success, informational, warning or error. In a string, a backslash, a line
feed, a carriage return, a tab and a "|" are written \\, \n, \r, \t and \|,
other control characters \xHH. A report whose lines do not fit this
shape is printed as "malformed|WHAT" in its place, so that a test comparing
the records sees it.
"""
import re
import sys

HEADER = re.compile(
    r"^([0-9a-f]+):fixme:advapi:ReportEvent([AW]) \((\w+),0x([0-9a-f]+),0x([0-9a-f]+),0x([0-9a-f]+),"
    r"(\w+),0x([0-9a-f]+),0x([0-9a-f]+),(\w+),(\w+)\)")
STRING = re.compile(r'^([0-9a-f]+):(err|warn|trace):eventlog:ReportEventW (.*)$')

TYPES = {0x0000: "success", 0x0001: "error", 0x0002: "warning", 0x0004: "information",
         0x0008: "audit-success", 0x0010: "audit-failure"}
SEVERITIES = ["success", "informational", "warning", "error"]
# The class each type's strings are printed with.
CLASS_OF_TYPE = {0x0001: "err", 0x0002: "warn"}


def decode(printed):
    """A string as Wine's debugstr_w printed it: L"..." with C escapes and
    \\XXXX for other characters; None when it is not of that form."""
    match = re.fullmatch(r'L"((?:[^"\\]|\\.)*)"(\.\.\.)?', printed)
    if not match:
        return None
    text, cut = match.groups()
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        nxt = text[i + 1]
        if nxt in "0123456789abcdef" and re.fullmatch(r"[0-9a-f]{4}", text[i + 1:i + 5] or ""):
            out.append(chr(int(text[i + 1:i + 5], 16)))
            i += 5
            continue
        out.append({"n": "\n", "r": "\r", "t": "\t"}.get(nxt, nxt))
        i += 2
    # Wine cuts a long string: the record says so rather than pass a part as the whole.
    return "".join(out) + ("..." if cut else "")


def escaped(text):
    named = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "|": "\\|"}
    return "".join(named.get(c) or (c if c >= " " else "\\x%02x" % ord(c)) for c in text)


class Report:
    def __init__(self, type_, event_id, count, ansi):
        self.type = type_
        self.event_id = event_id
        self.count = count
        self.ansi = ansi          # from a ReportEventA line
        self.passed_on = False    # ReportEventA's call of ReportEventW seen
        self.strings = []
        self.fault = None

    def passed_on_as(self, type_, event_id, count):
        """True when a ReportEventW line of these values is this
        ReportEventA report passed on."""
        return (self.ansi and not self.passed_on and not self.strings and count != 0 and
                (self.type, self.event_id, self.count) == (type_, event_id, count))

    def line(self):
        if self.fault:
            return "malformed|" + self.fault
        if len(self.strings) != self.count:
            return "malformed|event 0x%08x: %d of %d strings printed" % (
                self.event_id, len(self.strings), self.count)
        fields = [TYPES.get(self.type, "type-0x%04x" % self.type), str(self.event_id & 0xFFFF),
                  SEVERITIES[self.event_id >> 30]]
        return "|".join(fields + [escaped(s) for s in self.strings])


def records(lines):
    reports = []   # in the order of their first lines
    open_by_thread = {}
    for raw in lines:
        line = raw.rstrip("\r\n")
        header = HEADER.match(line)
        if header:
            thread, function = header.group(1, 2)
            values = (int(header.group(4), 16), int(header.group(6), 16), int(header.group(8), 16))
            report = open_by_thread.get(thread)
            if function == "W" and report is not None and report.passed_on_as(*values):
                report.passed_on = True
                continue
            report = Report(*values, ansi=function == "A")
            reports.append(report)
            open_by_thread[thread] = report
            continue
        string = STRING.match(line)
        if not string:
            continue
        thread, klass, printed = string.groups()
        report = open_by_thread.get(thread)
        if report is None:
            bad = Report(0, 0, 0, ansi=False)
            bad.fault = "a string with no report before it: " + line
            reports.append(bad)
            continue
        if report.fault:
            continue
        text = decode(printed)
        if report.ansi and not report.passed_on:
            report.fault = "event 0x%08x: a string before ReportEventW: %s" % (report.event_id, line)
        elif text is None:
            report.fault = "a string Wine prints otherwise: " + line
        elif klass != CLASS_OF_TYPE.get(report.type, "trace"):
            report.fault = "event 0x%08x of type 0x%04x printed as %s" % (report.event_id, report.type, klass)
        elif len(report.strings) == report.count:
            report.fault = "event 0x%08x: more strings than its %d" % (report.event_id, report.count)
        else:
            report.strings.append(text)
    return [report.line() for report in reports]


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: event_records.py LOG [OFFSET]\n")
        return 2
    offset = int(argv[2]) if len(argv) == 3 else 0
    try:
        with open(argv[1], "rb") as log:
            log.seek(offset)
            text = log.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        text = ""
    for record in records(text.splitlines()):
        print(record)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
