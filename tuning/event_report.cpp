// Event reports: one event source for the run, opened at the first report, with repeats of one event folded.
#include "tuning/event_report.h"

#include "tuning/activity_log.h"

BOOL(WINAPI* ReportEventCall)(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCSTR*, LPVOID) = ReportEventA;
ULONGLONG(WINAPI* EventClockMs)() = GetTickCount64;

namespace {

const DWORD kSeverityShift = 30;
const DWORD kSeverityWarning = 2;
const DWORD kSeverityError = 3;
const DWORD kMsPerSecond = 1000;

HANDLE EventSource = nullptr;  // open from the first report to the run's end

// The events of one ID within one window.
struct RepeatRow {
  DWORD eventId;  // 0: a free row
  int reported;
  DWORD leftOut;
  ULONGLONG startMs;
  ULONGLONG lastMs;
};
RepeatRow Rows[kRepeatRows] = {};

WORD TypeOfEvent(DWORD eventId) {
  switch (eventId >> kSeverityShift) {
    case kSeverityError:
      return EVENTLOG_ERROR_TYPE;
    case kSeverityWarning:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

// Event Viewer replaces insertion codes (%n, %%n, %{...}) recursively and
// knows no escape, so an insert with a '%' (a part number read from a board,
// a text from a file or the registry) could pull other text into the message.
typedef char InsertText[kMaxEventInsertLength + 1];
const char kPercentStandIn = '?';

void CopyWithoutPercent(const char* text, InsertText& copy) {
  size_t length = 0;
  for (; length < kMaxEventInsertLength && text[length] != '\0'; ++length) {
    copy[length] = text[length] == '%' ? kPercentStandIn : text[length];
  }
  copy[length] = '\0';
}

// count is at most kMaxEventInserts.
void Send(DWORD eventId, LPCSTR* strings, WORD count) {
  // Opened again at the next report when it fails now: the service never
  // depends on its event log.
  if (EventSource == nullptr) EventSource = RegisterEventSourceA(nullptr, kEventSourceName);
  if (EventSource == nullptr) return;
  InsertText inserts[kMaxEventInserts];
  LPCSTR cleaned[kMaxEventInserts] = {};
  for (WORD i = 0; i < count; ++i) {
    CopyWithoutPercent(strings[i], inserts[i]);
    cleaned[i] = inserts[i];
  }
  ReportEventCall(EventSource, TypeOfEvent(eventId), 0, eventId, nullptr, count, 0, cleaned, nullptr);
}

// Ends a row: what it left out is reported, with the seconds from its first
// event to its last.
void EndRow(RepeatRow& row) {
  if (row.leftOut != 0) {
    const EventNumber count = DwordInsert(row.leftOut);
    const EventNumber id = DwordInsert(row.eventId & 0xFFFF);
    const EventNumber seconds = DwordInsert(static_cast<DWORD>((row.lastMs - row.startMs) / kMsPerSecond));
    LPCSTR strings[] = {count.text, id.text, seconds.text};
    Send(EVENT_REPEATS_LEFT_OUT, strings, 3);
  }
  row = RepeatRow{};
}

// The event's row; a new one when it has none or its window has passed, in a
// free row or else the one heard from longest ago.
RepeatRow& RowOf(DWORD eventId, ULONGLONG nowMs) {
  RepeatRow* room = nullptr;
  for (RepeatRow& row : Rows) {
    if (row.eventId == eventId) {
      if (nowMs - row.startMs < kRepeatWindowMs) return row;
      room = &row;
      break;
    }
    const bool roomIsFree = room != nullptr && room->eventId == 0;
    if (room == nullptr || (!roomIsFree && (row.eventId == 0 || row.lastMs < room->lastMs))) room = &row;
  }
  EndRow(*room);
  room->eventId = eventId;
  room->startMs = nowMs;
  return *room;
}

// True when the event is to be reported now, false when it is left out.
bool TakeIntoRow(DWORD eventId, ULONGLONG nowMs) {
  RepeatRow& row = RowOf(eventId, nowMs);
  row.lastMs = nowMs;
  if (row.reported < kRepeatsReported) {
    ++row.reported;
    return true;
  }
  ++row.leftOut;
  return false;
}

}  // namespace

void ReportServiceEvent(DWORD eventId, const char* insert1, const char* insert2, const char* insert3,
                        const char* insert4, const char* insert5, const char* insert6) {
  LPCSTR strings[kMaxEventInserts] = {insert1, insert2, insert3, insert4, insert5, insert6};
  WORD count = 0;
  while (count < kMaxEventInserts && strings[count] != nullptr) ++count;
  if (TakeIntoRow(eventId, EventClockMs())) Send(eventId, strings, count);
}

void ReportRepeatsLeftOut() {
  for (RepeatRow& row : Rows) EndRow(row);
}

void EndEventReports() {
  ReportRepeatsLeftOut();
  if (EventSource != nullptr) DeregisterEventSource(EventSource);
  EventSource = nullptr;
}

EventNumber MHzInsert(double frequency) {
  EventNumber number;
  FormatText(number.text, sizeof number.text, "%.3f", frequency);
  return number;
}

EventNumber DwordInsert(DWORD value) {
  EventNumber number;
  FormatText(number.text, sizeof number.text, "%lu", static_cast<unsigned long>(value));
  return number;
}
