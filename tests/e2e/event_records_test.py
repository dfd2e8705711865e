#!/usr/bin/env python3
"""event_records.py against lines as Wine 8 prints them (taken from real runs), and against the shapes it must refuse."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import event_records  # noqa: E402

A = "{t}:fixme:advapi:ReportEventA (00000000CAFE4242,0x{type:04x},0x0000,0x{id:08x},0000000000000000,0x{n:04x},0x00000000,000000000199FB20,0000000000000000): stub"
W = "{t}:fixme:advapi:ReportEventW (00000000CAFE4242,0x{type:04x},0x0000,0x{id:08x},0000000000000000,0x{n:04x},0x00000000,000000000034D3C0,0000000000000000): stub"
S = '{t}:{klass}:eventlog:ReportEventW {text}'


def report_a(thread, type_, event_id, strings, klass):
    """The lines of one ReportEventA call: passed on to ReportEventW when it has strings."""
    lines = [A.format(t=thread, type=type_, id=event_id, n=len(strings))]
    if strings:
        lines.append(W.format(t=thread, type=type_, id=event_id, n=len(strings)))
        lines += [S.format(t=thread, klass=klass, text=text) for text in strings]
    return lines


class Records(unittest.TestCase):
    def test_ansi_reports_with_and_without_strings(self):
        lines = (["01e0:fixme:advapi:RegisterEventSourceA ((null),\"Vexaclkd\"): stub"] +
                 report_a("01e0", 4, 0x40000064, ['L"2"', 'L"0.000"', 'L"0"', 'L"0"', 'L"off"', 'L"none"'], "trace") +
                 report_a("01e0", 2, 0x80000066, [], "warn") +
                 report_a("01e0", 1, 0xC00000C8, ['L"126"', 'L"1"'], "err") +
                 report_a("01e0", 4, 0x40000191, [], "trace") +
                 report_a("01e0", 4, 0x40000191, [], "trace"))
        self.assertEqual(event_records.records(lines), [
            "information|100|informational|2|0.000|0|0|off|none",
            "warning|102|warning",
            "error|200|error|126|1",
            "information|401|informational",
            "information|401|informational",
        ])

    def test_reports_of_threads_interleaved(self):
        one = report_a("0030", 2, 0x8000012E, ['L"100.100"', 'L"100.200"', 'L"100100"'], "warn")
        two = report_a("0044", 4, 0x40000065, ['L"99.000"'], "trace")
        lines = [one[0], two[0], one[1], two[1], "0050:err:module:import_dll Library X not found", one[2],
                 two[2], one[3], one[4]]
        self.assertEqual(event_records.records(lines), [
            "warning|302|warning|100.100|100.200|100100",
            "information|101|informational|99.000",
        ])

    def test_wide_report_and_a_repeat_of_the_same_values(self):
        # ReportEventW called directly, twice with the same values: two reports.
        call = [W.format(t="0024", type=4, id=0x4000012C, n=1), 'L"x"']
        lines = [call[0], S.format(t="0024", klass="trace", text=call[1])] * 2
        self.assertEqual(event_records.records(lines), ["information|300|informational|x"] * 2)

    def test_escapes_and_a_cut_string(self):
        lines = report_a("0024", 2, 0x80000384, [r'L"a\0001b\00e9c\\d\te\rf|\"q\"\n"', 'L"abc"...'], "warn")
        self.assertEqual(event_records.records(lines),
                         [r'warning|900|warning|a\x01béc\\d\te\rf\|"q"\n|abc...'])

    def test_shapes_refused(self):
        cases = {
            "fewer strings than the count":
                (report_a("0024", 4, 0x40000064, ['L"2"', 'L"3"'], "trace")[:-1],
                 "malformed|event 0x40000064: 1 of 2 strings printed"),
            "strings of another type's class":
                (report_a("0024", 1, 0xC00000CB, ['L"TQ"', 'L"3"'], "warn"),
                 "malformed|event 0xc00000cb of type 0x0001 printed as warn"),
            "more strings than the count":
                (report_a("0024", 4, 0x40000065, ['L"1"'], "trace") + ['0024:trace:eventlog:ReportEventW L"2"'],
                 "malformed|event 0x40000065: more strings than its 1"),
            "a string of no report":
                (['0024:trace:eventlog:ReportEventW L"1"'],
                 'malformed|a string with no report before it: 0024:trace:eventlog:ReportEventW L"1"'),
            "a string in another form":
                (report_a("0024", 4, 0x40000065, ['"1"'], "trace"),
                 'malformed|a string Wine prints otherwise: 0024:trace:eventlog:ReportEventW "1"'),
            "strings, never passed on":
                (report_a("0024", 4, 0x40000065, ['L"1"'], "trace")[:1],
                 "malformed|event 0x40000065: 0 of 1 strings printed"),
        }
        for name, (lines, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(event_records.records(lines), [expected])


if __name__ == "__main__":
    unittest.main()
