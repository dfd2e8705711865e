// Events: every message as Vexaclkd.exe carries it, the events of a run, and repeats folded so a stuck latch cannot flood the log.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "service/service_worker.h"
#include "test_support.h"
#include "tuning/event_report.h"

namespace {

// ---- The message table ----------------------------------------------------

struct MessageCase {
  // The top two bits of the ID carry the severity that TypeOfId turns into the type, and the low
  // 16 bits must equal shownId.
  DWORD eventId;  // the full ID, from the message compiler's header
  DWORD shownId;  // what Event Viewer shows
  // The event type a report of this ID must carry: kInfo, kWarning or kError, matching the ID's
  // severity bits.
  WORD type;
  // One sample string per insertion code. The count must equal EventMessageInsertCount, so an
  // empty vector stands for a message that takes no inserts.
  std::vector<std::string> inserts;
  // The expected formatted text without its line end; the test appends "\r\n" before comparing.
  const char* text;
};

// Built once, on the first call, and returned by reference. The test reads each case and also
// collects every eventId to compare, sorted, with the executable's own table.
const std::vector<MessageCase>& MessageCases() {
  static const std::vector<MessageCase> cases = {
      {EVENT_STARTED, 100, kInfo, {"2", "100.000", "0", "101000", "on", "MaxFrequencyKHz"},
       "Vexaclkd started on a board of variant 2. The CPU clock reads 100.000 MHz (0.000: unknown). In force: minimum 0 kHz, maximum "
       "101000 kHz (0: no limit), restore of the remembered frequency at start on. Set by Group Policy: "
       "MaxFrequencyKHz."},
      {EVENT_STOPPED, 101, kInfo, {"100.200"}, "Vexaclkd stopped. The CPU clock was at 100.200 MHz (0.000: unknown)."},
      {EVENT_START_FREQUENCY_UNKNOWN, 102, kWarning, {},
       "The clock controller could not be read at start: the CPU clock frequency is unknown. The next press reads it "
       "again, and no step is taken until it is known. If this repeats, check that the clock controller is installed "
       "and running."},
      {EVENT_START_NO_LIBRARY, 200, kError, {"126", "1"},
       "Vexaclkd could not start: the port and memory access library Kpx.dll could not be loaded from the service's "
       "folder or the system folder (Windows error 126). Put Kpx.dll beside Vexaclkd.exe and start the service again. "
       "Service-specific exit code: 1."},
      {EVENT_START_NO_ENTRY_POINT, 201, kError, {"hx_outp", "2"},
       "Vexaclkd could not start: Kpx.dll has no entry point hx_outp. Install the board's own Kpx.dll beside "
       "Vexaclkd.exe and start the service again. Service-specific exit code: 2."},
      {EVENT_START_NO_BOARD_RECORD, 202, kError, {"3"},
       "Vexaclkd could not start: the board data record could not be found or read in physical memory, so the board "
       "cannot be identified. This board is probably not supported. Service-specific exit code: 3."},
      {EVENT_START_UNKNOWN_BOARD, 203, kError, {"TQ37mr04", "3"},
       "Vexaclkd could not start: the board's part number \"TQ37mr04\" is not one of the supported boards (TQ37MR04, "
       "TQ37MR0K, TQ50MR11, TQ39MR0K, TQ39MR0W). Service-specific exit code: 3."},
      {EVENT_STEP_TAKEN, 300, kInfo, {"100.000", "100.100", "up"},
       "The up button stepped the CPU clock from 100.000 MHz to 100.100 MHz."},
      {EVENT_STEP_NOT_TAKEN, 301, kWarning, {"100.000", "99.900", "down"},
       "The clock controller did not take 99.900 MHz, a step of the down button from 100.000 MHz. The service goes on "
       "from 99.900 MHz but does not remember it. If this repeats, check the clock controller."},
      {EVENT_PRESS_ABOVE_MAXIMUM, 302, kWarning, {"100.100", "100.200", "100100"},
       "A press of the up button was refused: 100.200 MHz is above the maximum of 100100 kHz. The CPU clock stays at "
       "100.100 MHz."},
      {EVENT_PRESS_BELOW_MINIMUM, 303, kWarning, {"99.900", "99.800", "99900"},
       "A press of the down button was refused: 99.800 MHz is below the minimum of 99900 kHz. The CPU clock stays at "
       "99.900 MHz."},
      {EVENT_PRESS_OUT_OF_RANGE, 304, kWarning, {"0.050", "-0.050", "down"},
       "A press of the down button was refused: -0.050 MHz is outside the clock controller's range. The CPU clock "
       "stays at 0.050 MHz."},
      {EVENT_PRESS_FREQUENCY_UNKNOWN, 305, kWarning, {"up"},
       "A press of the up button was ignored: the CPU clock frequency is unknown, since the clock controller could not "
       "be read. If this repeats, check that the clock controller is installed and running."},
      {EVENT_RESTORED, 400, kInfo, {"100.500"},
       "The remembered CPU clock frequency of 100.500 MHz was restored at start."},
      {EVENT_RESTORE_NONE, 401, kInfo, {},
       "No frequency was restored at start: none is remembered yet. The next step the clock controller takes is "
       "remembered."},
      {EVENT_RESTORE_SKIPPED_UNCLEAN, 402, kWarning, {},
       "The remembered frequency was not restored at start, and is forgotten: the previous run did not end cleanly (a "
       "crash, a freeze or a power cut), perhaps at that frequency. The next step the clock controller takes is "
       "remembered again."},
      {EVENT_RESTORE_SKIPPED_RANGE, 403, kWarning, {"5000.000"},
       "The remembered frequency of 5000.000 MHz was not restored at start: it is outside the clock controller's "
       "range."},
      {EVENT_RESTORE_SKIPPED_LIMITS, 404, kWarning, {"100.500", "0", "100200"},
       "The remembered frequency of 100.500 MHz was not restored at start: it is outside the limits in force (minimum "
       "0 kHz, maximum 100200 kHz; 0: no limit)."},
      {EVENT_RESTORE_SKIPPED_NOT_TAKEN, 405, kWarning, {"100.500"},
       "The remembered frequency of 100.500 MHz was not restored at start: the clock controller did not take it."},
      {EVENT_RESTORE_SKIPPED_NO_MARK, 406, kWarning, {},
       "The remembered frequency was not restored at start: the in-use mark LastFrequencyInUse could not be written "
       "to disk, and without it a freeze at that frequency would restore it again at every start. Check that the "
       "service's Parameters key can be written."},
      {EVENT_RESTORE_SKIPPED_NOT_DWORD, 407, kWarning, {},
       "The remembered frequency was not restored at start: LastFrequencyKHz is not a REG_DWORD. The next step the "
       "clock controller takes writes it again."},
      {EVENT_RESUME_READ, 450, kInfo, {"99.000"},
       "After a resume from sleep or hibernation the CPU clock reads 99.000 MHz."},
      {EVENT_RESUME_REAPPLIED, 451, kInfo, {"100.300"},
       "After a resume from sleep or hibernation the CPU clock frequency in use before, 100.300 MHz, was applied "
       "again."},
      {EVENT_RESUME_SKIPPED_UNKNOWN, 452, kWarning, {},
       "After a resume the frequency in use before was not applied again: it was unknown."},
      {EVENT_RESUME_SKIPPED_RANGE, 453, kWarning, {"5000.000"},
       "After a resume the frequency in use before, 5000.000 MHz, was not applied again: it is outside the clock "
       "controller's range."},
      {EVENT_RESUME_SKIPPED_LIMITS, 454, kWarning, {"100.300", "100000", "100200"},
       "After a resume the frequency in use before, 100.300 MHz, was not applied again: it is outside the limits in "
       "force (minimum 100000 kHz, maximum 100200 kHz; 0: no limit)."},
      {EVENT_RESUME_SKIPPED_NOT_TAKEN, 455, kWarning, {"100.300"},
       "After a resume the frequency in use before, 100.300 MHz, was not applied again: the clock controller did not "
       "take it."},
      {EVENT_RESUME_SKIPPED_NO_MARK, 456, kWarning, {"100.300"},
       "After a resume the frequency in use before, 100.300 MHz, was not applied again: the in-use mark "
       "LastFrequencyInUse could not be written to disk. Check that the service's Parameters key can be written."},
      {EVENT_SETTINGS_READ, 500, kInfo, {"100000", "0", "off", "none"},
       "The settings were read again. In force: minimum 100000 kHz, maximum 0 kHz (0: no limit), restore of the "
       "remembered frequency at start off. Set by Group Policy: none."},
      {EVENT_SETTING_NOT_DWORD, 501, kWarning, {"MinFrequencyKHz", "HKLM\\SOFTWARE\\Policies\\Vexaclkd"},
       "The setting MinFrequencyKHz under HKLM\\SOFTWARE\\Policies\\Vexaclkd was ignored: it is not a REG_DWORD."},
      {EVENT_SETTING_ZERO, 502, kWarning,
       {"MaxFrequencyKHz", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters"},
       "The setting MaxFrequencyKHz under HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters was "
       "ignored: it is 0, which is no frequency. Delete the value for no limit on that side."},
      {EVENT_SETTING_NOT_BOOLEAN, 503, kWarning,
       {"RestoreFrequency", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters", "2"},
       "The setting RestoreFrequency under HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters was "
       "ignored: it is 2, neither 0 nor 1."},
      {EVENT_LIMITS_INVERTED, 504, kWarning,
       {"100300", "100100", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters"},
       "The settings MinFrequencyKHz (100300 kHz) and MaxFrequencyKHz (100100 kHz) under "
       "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters were both ignored: the minimum is above the "
       "maximum."},
      {EVENT_MINIMUM_ABOVE_POLICY, 505, kWarning, {"100300", "100100"},
       "The setting MinFrequencyKHz (100300 kHz) under the service's Parameters key was ignored: it is above the "
       "MaxFrequencyKHz of Group Policy (100100 kHz)."},
      {EVENT_MAXIMUM_BELOW_POLICY, 506, kWarning, {"100100", "100300"},
       "The setting MaxFrequencyKHz (100100 kHz) under the service's Parameters key was ignored: it is below the "
       "MinFrequencyKHz of Group Policy (100300 kHz)."},
      {EVENT_REPEATS_LEFT_OUT, 900, kInfo, {"47", "300", "59"},
       "47 more events with ID 300 were left out over 59 seconds, so that repeats (of a stuck button latch, "
       "for example) cannot flood this log. The activity log Satae.dat beside Vexaclkd.exe has every line."},
  };
  return cases;
}

// Severity sits in bits 31 and 30. For example, an ID whose top bits are binary 10 shifts down to
// 2 and gives kWarning. Severity 0 gives 0, which no case's type equals, so such an ID fails the
// check.
WORD TypeOfId(DWORD eventId) {
  const DWORD severity = eventId >> 30;
  return severity == 3 ? kError : severity == 2 ? kWarning : severity == 1 ? kInfo : 0;
}

// Every message ID in the executable's message table resource (type 11, name 1).
std::vector<DWORD> MessageIdsInExecutable() {
  // Stays empty when the executable or its table cannot be found, so the comparison at the end of
  // the test fails instead of crashing.
  std::vector<DWORD> ids;
  // Loaded as a data file, so the resource can be read without running any of the executable's
  // code.
  const HMODULE module = LoadLibraryExA(kServiceExecutablePath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return ids;
  const HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(11));
  const auto* table = found != nullptr ? static_cast<const MESSAGE_RESOURCE_DATA*>(LockResource(LoadResource(module, found)))
                                       : nullptr;
  if (table != nullptr) {
    // Each block covers an inclusive range from LowId to HighId, and every ID in it is listed in
    // block order.
    for (DWORD block = 0; block < table->NumberOfBlocks; ++block) {
      for (DWORD id = table->Blocks[block].LowId; id <= table->Blocks[block].HighId; ++id) ids.push_back(id);
    }
  }
  // Freed only after the IDs are copied out, because table points into the loaded image and is not
  // valid afterwards.
  FreeLibrary(module);
  return ids;
}

// Checks the table in both directions: each case's text, type and insert count against the
// executable, and then the executable's full set of IDs against the table's.
TEST(EventMessagesTest, EveryMessageInTheExecutableReadsAsTheTableSays) {
  std::vector<DWORD> tableIds;
  for (const MessageCase& c : MessageCases()) {
    // Failures inside the loop are tagged with the ID as Event Viewer shows it.
    SCOPED_TRACE(c.shownId);
    tableIds.push_back(c.eventId);
    // For example, EVENT_STEP_TAKEN must show as 300 once the severity bits are masked off.
    EXPECT_EQ(c.eventId & 0xFFFF, c.shownId);
    EXPECT_EQ(TypeOfId(c.eventId), c.type) << "severity";
    // Inserts the message names beyond the sample's show as <n>; a sample it
    // does not name is missing from the text.
    EXPECT_EQ(EventMessageText(c.eventId, c.inserts), std::string(c.text) + "\r\n");
    // The sample inserts must match the message's own insert count exactly, so a message that
    // gains or loses an insertion code breaks this line.
    EXPECT_EQ(EventMessageInsertCount(c.eventId), static_cast<int>(c.inserts.size())) << "inserts";
  }
  // Sorting by full ID changes the table's order. A warning has severity 2 and an info severity 1,
  // so every warning ID, 301 among them, sorts above every info ID such as 400.
  std::sort(tableIds.begin(), tableIds.end());
  // Also catches a message that the executable has and the table lacks.
  EXPECT_EQ(MessageIdsInExecutable(), tableIds) << "the executable's messages against the table's";
  // The failure message ties one row of repeat counting to each ID, so the number of IDs must stay
  // below kRepeatRows.
  EXPECT_LT(tableIds.size(), static_cast<size_t>(kRepeatRows)) << "a row of repeats for every ID";
}

// ---- Repeats ------------------------------------------------------------------

struct Report {
  // The virtual time of the report, in milliseconds.
  ULONGLONG atMs;
  DWORD eventId;
};

struct FoldCase {
  const char* name;
  std::vector<Report> reports;
  // Also includes the 900 events emitted when EndEventReports closes the run.
  std::vector<DWORD> shown;                // IDs reported, the run's end included
  // The 900 inserts are flattened, three per event: the count left out, the ID shown, and whole
  // seconds.
  std::vector<std::string> leftOutInserts;  // the strings of each 900, in order
};

// n reports of eventId, every periodMs from startMs.
std::vector<Report> Repeated(DWORD eventId, int n, ULONGLONG startMs, ULONGLONG periodMs) {
  // For example, Repeated(id, 3, 0, 1100) gives reports at 0, 1100 and 2200 ms.
  std::vector<Report> reports;
  for (int i = 0; i < n; ++i) reports.push_back({startMs + i * periodMs, eventId});
  return reports;
}

// a is taken by value, so the caller's vector is untouched while b is appended to the copy.
std::vector<Report> Joined(std::vector<Report> a, const std::vector<Report>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two IDs taking turns, as both latches stuck at a limit make them.
std::vector<Report> Alternating(DWORD first, DWORD second, int pairs, ULONGLONG periodMs) {
  // The second ID falls halfway through each period. With a period of 2200, the first reports at
  // 0, 2200, ... and the second at 1100, 3300, ...
  std::vector<Report> reports;
  for (int i = 0; i < pairs; ++i) {
    reports.push_back({i * periodMs, first});
    reports.push_back({i * periodMs + periodMs / 2, second});
  }
  return reports;
}

// The seconds insert runs from the first report of the window to the last one left out, truncated.
// Ten reports from 0 to 9900 ms give "9". In the third case, five reports from 0 to 4000 ms give
// "4", and the report at 60000 ms, 60 s after the window opened, starts a new window.
TEST(EventRepeatsTest, RepeatsBeyondThreeAMinuteAreCountedAndReportedOnce) {
  StartRecordingEvents();
  const FoldCase cases[] = {
      {"three in a minute: all reported", Repeated(EVENT_STEP_TAKEN, 3, 0, 1100), {300, 300, 300}, {}},
      {"ten in a minute: three, then one for the seven left out at the end",
       Repeated(EVENT_PRESS_ABOVE_MAXIMUM, 10, 0, 1100),
       {302, 302, 302, 900},
       {"7", "302", "9"}},
      {"the window passed: what it left out comes before the next minute's first",
       Joined(Repeated(EVENT_STEP_TAKEN, 5, 0, 1000), Repeated(EVENT_STEP_TAKEN, 2, 60000, 1000)),
       {300, 300, 300, 900, 300, 300},
       {"2", "300", "4"}},
      {"two IDs taking turns are each folded",
       Alternating(EVENT_PRESS_BELOW_MINIMUM, EVENT_STEP_TAKEN, 6, 2200),
       {303, 300, 303, 300, 303, 300, 900, 900},
       {"3", "303", "11", "3", "300", "11"}},
      {"another ID between two does not start the count afresh",
       {{0, EVENT_STEP_TAKEN}, {1000, EVENT_STEP_TAKEN}, {2000, EVENT_SETTINGS_READ}, {3000, EVENT_STEP_TAKEN},
        {4000, EVENT_STEP_TAKEN}},
       {300, 300, 500, 300, 900},
       {"1", "300", "4"}},
  };
  for (const FoldCase& c : cases) {
    // Each case records afresh, because the checks below expect only this case's events in
    // ReportedEvents.
    StartRecordingEvents();
    for (const Report& report : c.reports) {
      // The fold's one-minute windows are measured against this virtual clock, not real time.
      VirtualNowMs = report.atMs;
      // Chosen by insert count, so each call passes exactly as many inserts as its message takes.
      // Steps and refused presses take three, and a settings read takes four.
      switch (EventMessageInsertCount(report.eventId)) {
        case 1:
          ReportServiceEvent(report.eventId, "a");
          break;
        case 3:
          ReportServiceEvent(report.eventId, "a", "b", "c");
          break;
        case 4:
          ReportServiceEvent(report.eventId, "a", "b", "c", "d");
          break;
        default:
          ADD_FAILURE() << "no sample inserts for event " << (report.eventId & 0xFFFF);
      }
    }
    // Closes the open windows, so their counts come out as 900 events at the end, after every
    // report shown.
    EndEventReports();
    EXPECT_EQ(ReportedEventIds(), c.shown) << c.name;
    std::vector<std::string> leftOut;
    for (const ReportedEvent& event : ReportedEvents) {
      // Gathers the inserts of every 900 in the order they were reported, for example "3", "303",
      // "11" and then "3", "300", "11" in the alternating case.
      if (event.id == EVENT_REPEATS_LEFT_OUT) leftOut.insert(leftOut.end(), event.strings.begin(), event.strings.end());
    }
    EXPECT_EQ(leftOut, c.leftOutInserts) << c.name;
    ClaimEvents();  // the sample strings are the case's own; IDs and counts are checked above
  }
  StopRecordingEvents();
}

// ---- Inserts ---------------------------------------------------------------------

// Event Viewer expands an insertion code that an insert brings into the
// message too, again and again, with no escape: every insert, in every
// position, reaches ReportEvent without a '%'. An insert longer than the
// service ever reports is cut.
TEST(EventInsertsTest, NoInsertReachesTheLogWithAPercentSign) {
  struct Case {
    const char* name;
    std::string insert;
    std::string reported;
  };
  const Case cases[] = {
      {"an insert's own code", "TQ%2MR04", "TQ?2MR04"},
      {"a parameter message's code", "%%1", "??1"},
      {"a security identifier's code", "%{S-1-5-18}", "?{S-1-5-18}"},
      {"a percent sign alone", "100%", "100?"},
      {"nothing to change", "HKLM\\SOFTWARE\\Policies\\Vexaclkd", "HKLM\\SOFTWARE\\Policies\\Vexaclkd"},
      {"empty", "", ""},
      {"longest kept", std::string(kMaxEventInsertLength, '%'), std::string(kMaxEventInsertLength, '?')},
      {"longer: cut", std::string(kMaxEventInsertLength, 'x') + "%1", std::string(kMaxEventInsertLength, 'x')},
  };
  for (const Case& c : cases) {
    StartRecordingEvents();
    const char* text = c.insert.c_str();
    // EVENT_STARTED takes six inserts, so giving the same string in all six covers every position.
    ReportServiceEvent(EVENT_STARTED, text, text, text, text, text, text);
    ExpectEvents({{EVENT_STARTED, kInfo, std::vector<std::string>(6, c.reported)}}, c.name);
  }
  StopRecordingEvents();
}

// ---- A run's events -------------------------------------------------------------

class RunEventsTest : public ServiceRunTest {};

// With the maximum at 100100 kHz, the first press steps 100.000 to 100.100. The second would reach
// 100.200 and is refused. The started event names RestoreFrequency as set by Group Policy.
TEST_F(RunEventsTest, AStartAPressTakenAPressRefusedAtTheLimitAndAStop) {
  SetParameterDword("MaxFrequencyKHz", 100100);
  SetPolicyDword("RestoreFrequency", 0);
  RunPolls(2, [](int) { Press('u'); });
  ExpectEvents({StartedEvent("100.000", "0", "100100", "off", "RestoreFrequency"), StepEvent("100.000", "100.100", "up"),
                AboveMaximumEvent("100.100", "100.200", "100100"), StoppedEvent("100.100")});
}

TEST_F(RunEventsTest, AFailedStartSaysWhatWasFoundAndTheExitCodeTheServiceStopsWith) {
  struct Case {
    const char* name;
    void (*arrange)();
    DWORD eventId;
    std::vector<std::string> strings;
  };
  const Case cases[] = {
      {"unknown part number", [] { memcpy(BoardSim()->record + 32, "TQ37mr04", 8); }, EVENT_START_UNKNOWN_BOARD,
       {"TQ37mr04", "3"}},
      {"unprintable part number", [] { memcpy(BoardSim()->record + 32, "TQ\x01\x7f\xffR04", 8); },
       EVENT_START_UNKNOWN_BOARD, {"TQ???R04", "3"}},
      // Event Viewer would read %2 as the second insert, and %%1 as a parameter message.
      {"insertion codes in the part number", [] { memcpy(BoardSim()->record + 32, "TQ%2%%1R", 8); },
       EVENT_START_UNKNOWN_BOARD, {"TQ?2??1R", "3"}},
      {"no board data record", [] { BoardSim()->hasRecord = 0; }, EVENT_START_NO_BOARD_RECORD, {"3"}},
      {"record cannot be mapped", [] { BoardSim()->mapFails = 1; }, EVENT_START_NO_BOARD_RECORD, {"3"}},
  };
  for (const Case& c : cases) {
    Fresh();
    c.arrange();
    // A single poll is enough, since the service stops during its failed start.
    RunPolls(1, [](int) {});
    ExpectEvents({{c.eventId, kError, c.strings}}, c.name);
    // Every case here, including an unreadable record, ends with service-specific exit code 3.
    EXPECT_EQ(ServiceStatus.dwServiceSpecificExitCode, 3u) << c.name;
  }
}

// A latch stuck on for over four minutes of polls: each minute gives three
// steps and, from the second on, one event for the rest of the minute before.
TEST_F(RunEventsTest, AStuckLatchCannotFloodTheLog) {
  const int kPolls = 250;  // a poll and a step take 1.1 s: 275 s, within five minutes
  RunPolls(kPolls, [](int) { Press('u'); });
  int steps = 0;
  int leftOut = 0;
  int folds = 0;
  for (const ReportedEvent& event : ReportedEvents) {
    if (event.id == EVENT_STEP_TAKEN) ++steps;
    if (event.id == EVENT_REPEATS_LEFT_OUT) {
      ++folds;
      ASSERT_EQ(event.strings[1], "300");
      leftOut += std::stoi(event.strings[0]);
    }
  }
  // No limit is set, so every press steps. A step either shows as a 300 or is counted in some
  // 900's first insert.
  EXPECT_EQ(steps + leftOut, kPolls) << "every step is either reported or counted";
  // 275 s spans at most five one-minute windows, each reporting at most three steps.
  EXPECT_LE(steps, 3 * 5) << "three a minute";
  EXPECT_LE(folds, 5) << "one a minute";
  // 101 is the stopped event. The last window's count is flushed before it.
  EXPECT_EQ(ReportedEventIds().back(), 101u) << "the stop last, after what its minute left out";
  ClaimEvents();  // each step and fold counted above
}

struct RestoreCase {
  const char* name;
  void (*arrange)();
  std::vector<ExpectedEvent> events;
};

// Each case runs with no polls, so only the start and the stop can produce events.
TEST_F(RunEventsTest, ARestoreDoneOrSkippedAndSettingsIgnoredSayWhy) {
  const RestoreCase cases[] = {
      {"restored",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 100500);
       },
       {StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORED, kInfo, {"100.500"}}, StoppedEvent("100.500")}},
      {"nothing remembered", [] { SetParameterDword("RestoreFrequency", 1); },
       {StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORE_NONE, kInfo, {}}, StoppedEvent("100.000")}},
      {"the last run did not end cleanly",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 100500);
         // An in-use mark left at 1 means the previous run did not end cleanly, so 100500 is
         // skipped and the clock stays at 100.000.
         SetParameterDword("LastFrequencyInUse", 1);
       },
       {StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORE_SKIPPED_UNCLEAN, kWarning, {}},
        StoppedEvent("100.000")}},
      {"outside the limits",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 100500);
         // 100500 kHz lies above the 100200 kHz maximum, so the restore is skipped with both
         // limits as inserts.
         SetParameterDword("MaxFrequencyKHz", 100200);
       },
       {StartedEvent("100.000", "0", "100200", "on"),
        {EVENT_RESTORE_SKIPPED_LIMITS, kWarning, {"100.500", "0", "100200"}}, StoppedEvent("100.000")}},
      // Each setting ignored with its value and key, before the start.
      {"a zero limit and an unknown restore value",
       [] {
         SetParameterDword("MinFrequencyKHz", 0);
         SetParameterDword("RestoreFrequency", 2);
       },
       {{EVENT_SETTING_ZERO, kWarning, {"MinFrequencyKHz", kParametersInEvents}},
        {EVENT_SETTING_NOT_BOOLEAN, kWarning, {"RestoreFrequency", kParametersInEvents, "2"}}, StartedEvent("100.000"),
        StoppedEvent("100.000")}},
  };
  for (const RestoreCase& c : cases) {
    Fresh();
    c.arrange();
    // Zero polls: the service starts, restores or skips, and stops.
    RunPolls(0, [](int) {});
    ExpectEvents(c.events, c.name);
  }
}

// Poll 1 steps up to 100.100. At poll 2 the clock is moved and a resume is sent, so the service
// reads 99.000 and applies 100.100 again, which is also the value reported at the stop.
TEST_F(RunEventsTest, AResumeReadsTheClockAndAppliesTheFrequencyInUseAgain) {
  SetParameterDword("RestoreFrequency", 1);
  RunPolls(3, [](int poll) {
    if (poll == 1) Press('u');
    if (poll == 2) {
      // 99000000 shows as 99.000 MHz in the resume read event.
      ClockSim()->settings[1][0] = 99000000;  // the wake brought the clock back to another value
      EXPECT_EQ(SendControl(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC), static_cast<DWORD>(NO_ERROR));
    }
  });
  ExpectEvents({StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORE_NONE, kInfo, {}},
                StepEvent("100.000", "100.100", "up"), {EVENT_RESUME_READ, kInfo, {"99.000"}},
                {EVENT_RESUME_REAPPLIED, kInfo, {"100.100"}}, StoppedEvent("100.100")});
}

}  // namespace
