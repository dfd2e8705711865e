// Event reports: what the service did, for the Windows Application log under the source "Vexaclkd".
#pragma once

#include <windows.h>

// The event IDs (EVENT_*), made by the message compiler from the message table.
#include "Vexaclkd_events.h"

const char kEventSourceName[] = "Vexaclkd";

// Reports go through here, so tests can read every one. The service leaves it
// at ReportEventA.
extern BOOL(WINAPI* ReportEventCall)(HANDLE source, WORD type, WORD category, DWORD eventId, PSID user,
                                     WORD stringCount, DWORD dataSize, LPCSTR* strings, LPVOID data);
// The clock that times repeated events, in milliseconds; tests set it to
// their virtual time. The service leaves it at GetTickCount64.
extern ULONGLONG(WINAPI* EventClockMs)();

// Events of one ID: this many within kRepeatWindowMs of the first are
// reported, the rest are counted and reported as one EVENT_REPEATS_LEFT_OUT
// at the first event of that ID after the window, or at the end of the run.
// A stuck latch thus cannot flood the log; the activity log keeps every line.
const int kRepeatsReported = 3;
const DWORD kRepeatWindowMs = 60 * 1000;
// Rows of repeats kept at once: more than the service has event IDs, so that
// no row is taken from an ID that still repeats, however many take turns.
const int kRepeatRows = 48;

const int kMaxEventInserts = 6;
// Characters of an insert reported; the service's own are far shorter.
const size_t kMaxEventInsertLength = 255;

// Reports eventId with its inserts, in the order of the message's %1, %2, ...
// The type (error, warning, information) is the ID's severity. Every '%' of an
// insert is reported as '?': Event Viewer would expand an insertion code the
// insert brings (from a device, a file or the registry) with no escape, and
// an insert beyond kMaxEventInsertLength characters is cut. Never fails the
// caller: an event that cannot be reported is dropped.
void ReportServiceEvent(DWORD eventId, const char* insert1 = nullptr, const char* insert2 = nullptr,
                        const char* insert3 = nullptr, const char* insert4 = nullptr,
                        const char* insert5 = nullptr, const char* insert6 = nullptr);

// Reports what repeats have left out so far, if anything, and starts counting afresh.
void ReportRepeatsLeftOut();

// Reports what repeats left out, if anything, and releases the event source:
// at the end of a run.
void EndEventReports();

// Inserts formatted as the messages show them.
struct EventNumber {
  char text[24];
};
// MHz with three decimals, as the activity log writes it.
EventNumber MHzInsert(double frequency);
EventNumber DwordInsert(DWORD value);
