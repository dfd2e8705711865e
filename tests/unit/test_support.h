// Test support: the two simulators' state, a virtual-time sleep, and the activity log's bytes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_sim_state.h"
#include "clock_sim_state.h"
#include "tuning/event_report.h"

// Folder of the running test program, with a trailing backslash.
std::string ExeDir();

// DllRegisterServer / DllUnregisterServer of the clock simulator beside the test.
bool RegisterClockSimulator(bool registered);

clocksim::State* ClockSim();
boardsim::State* BoardSim();

// The board table's row of variant (its ports, masks and part number are the
// tests' inputs). A variant the table lacks fails the test and gives row 1.
const boardsim::BoardRow& TableRow(uint32_t variant);

// Calls of the clock simulator after the given call count.
std::vector<clocksim::Call> ClockCallsAfter(uint32_t mark);
// Hz values sent with SetClockSettings after the given call count.
std::vector<uint32_t> AppliedHzAfter(uint32_t mark);

struct PortOp {
  uint32_t kind;  // boardsim::OpIn or boardsim::OpOut
  uint32_t port;
  uint32_t value;
  bool operator==(const PortOp& other) const {
    return kind == other.kind && port == other.port && value == other.value;
  }
};
std::ostream& operator<<(std::ostream& out, const PortOp& op);
PortOp In(uint32_t port, uint32_t value);
PortOp Out(uint32_t port, uint32_t value);

// Port reads and writes of the board simulator after the given op count.
std::vector<PortOp> PortOpsAfter(uint32_t mark);
// Every op kind of the board simulator after the given op count.
std::vector<boardsim::Op> BoardOpsAfter(uint32_t mark);

// The activity log's bytes; "" when there is no log file.
std::string ReadLogBytes();
bool LogFileExists();
// The activity log's length in bytes; 0 when there is no log file.
uint64_t LogFileSize();

// The service's Parameters key in this prefix's registry, where the service
// reads its settings and remembers its frequency.
void SetParameter(const char* name, DWORD type, const void* data, DWORD size);
void SetParameterDword(const char* name, DWORD value);
// True, with the value, when name is there as a REG_DWORD.
bool ParameterDword(const char* name, DWORD& value);
bool ParameterExists(const char* name);
// Deletes the Parameters key, and the service's key when that is left empty.
void RemoveServiceParameters();
// The service's key without a Parameters key, as the service finds it when
// installed and never set up.
void CreateServiceKey();
// The service's policy key (HKLM\SOFTWARE\Policies\Vexaclkd), in the 64-bit
// view where the policy engine writes it.
void SetPolicy(const char* name, DWORD type, const void* data, DWORD size);
void SetPolicyDword(const char* name, DWORD value);
// Deletes the policy key, if there is one.
void RemovePolicyKey();
// Deletes the Parameters key alone.
void DeleteParametersKey();
// Deletes one value of the Parameters key.
void DeleteParameter(const char* name);

// The service's Vexaclkd.exe of this build, which carries the event messages.
extern const char kServiceExecutablePath[];

// The message of eventId in Vexaclkd.exe with the inserts filled in, as
// Event Viewer shows it (ending in CR LF); "" when the executable has no such
// message. Inserts the message names beyond those given show as <n>.
std::string EventMessageText(DWORD eventId, const std::vector<std::string>& inserts);
// The highest %n the message of eventId names; -1 when there is no message.
int EventMessageInsertCount(DWORD eventId);

// Events as the service reported them, with the virtual time of each. Every
// report is checked as it is made: its ID has a message in Vexaclkd.exe, its
// type is the ID's severity, and it carries as many strings as the message
// has inserts; a report that breaks this fails the test.
struct ReportedEvent {
  DWORD id;
  WORD type;
  std::vector<std::string> strings;
  ULONGLONG atMs;
};
extern std::vector<ReportedEvent> ReportedEvents;
// The event IDs as Event Viewer shows them (the full ID's low 16 bits), in order.
std::vector<DWORD> ReportedEventIds();
// Reports go to ReportedEvents, timed by the virtual clock; the repeats of
// an earlier run are forgotten. Both fail the test when a report is left
// unclaimed (below), so that no event of a test goes unchecked.
void StartRecordingEvents();
void StopRecordingEvents();

const WORD kInfo = EVENTLOG_INFORMATION_TYPE;
const WORD kWarning = EVENTLOG_WARNING_TYPE;
const WORD kError = EVENTLOG_ERROR_TYPE;

// A report a test expects: the ID as the message compiler names it, the type
// it is reported with, and its strings in the order of the message's inserts.
struct ExpectedEvent {
  DWORD id;
  WORD type;
  std::vector<std::string> strings;
};
// The reports made since the last claim are exactly these, in this order; they
// are claimed either way. The failure names label.
void ExpectEvents(const std::vector<ExpectedEvent>& expected, const std::string& label = "");
// Claims the reports made so far, for a test that has looked at each of them
// itself (the folding of repeats).
void ClaimEvents();
// The reports most runs make, with their strings as the message names them.
// Started: the variant-2 board, the frequency read, the limits in force, the
// restore switch, the names set by policy.
ExpectedEvent StartedEvent(const char* mhz, const char* minKHz = "0", const char* maxKHz = "0",
                           const char* restore = "off", const char* fromPolicy = "none");
// A step the controller took: from, to, "up" or "down".
ExpectedEvent StepEvent(const char* from, const char* to, const char* button);
ExpectedEvent UpEvent(const char* from, const char* to);
ExpectedEvent DownEvent(const char* from, const char* to);
// A press refused at a limit: from, the step's frequency, the limit.
ExpectedEvent AboveMaximumEvent(const char* from, const char* to, const char* maxKHz);
ExpectedEvent BelowMinimumEvent(const char* from, const char* to, const char* minKHz);
// Steps the repeats' fold left out: how many, over how many seconds.
ExpectedEvent StepsLeftOutEvent(const char* count, const char* seconds);
ExpectedEvent StoppedEvent(const char* mhz);
// The keys as a setting's event names them.
extern const char kParametersInEvents[];
extern const char kPolicyInEvents[];

// Virtual time for the polling thread: records each requested sleep and runs
// an optional hook instead of sleeping; then passes on the registry waits
// that have fired, when they are counted.
extern std::vector<DWORD> VirtualSleeps;
extern ULONGLONG VirtualNowMs;  // the sum of the sleeps since the last restart
extern std::function<void(DWORD)> VirtualSleepHook;
void WINAPI VirtualSleep(DWORD milliseconds);

// Registry change notifications kept as Windows keeps them: each request is
// a wait of its own on the key, pending until the key changes or is closed,
// and a request made while the key has one pending adds another. Counting
// them fails the test when a key gets a second pending wait. The registry
// sets a private event; the requester's event is set from it in the
// polling thread's next sleep, before the thread looks at it again.
void StartCountingRegistryWaits();
// Back to RegNotifyChangeKeyValue; the waits are forgotten.
void StopCountingRegistryWaits();
// Since counting started: requests made, and the most waits one key had
// pending at once.
int RegistryWaitsRequested();
int MostPendingRegistryWaitsOnOneKey();

// Fresh simulators, the port library bound from beside the test program,
// polling in virtual time, a fresh log, no service Parameters key.
class SimulatedBoardTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Fresh simulators, log, virtual time and Parameters, for the next case of a table.
  void Restart();

  // Puts the board's register byte at port.
  static void SetPort(uint32_t port, uint32_t value);

  HMODULE library_ = nullptr;
  uint32_t clockMark_ = 0;
  uint32_t boardMark_ = 0;
};

// A control as the dispatcher delivers it: on a thread of its own. What the
// handler answered.
DWORD SendControl(DWORD control, DWORD eventType = 0);

// The registered service's run in virtual time, with a variant-2 board and
// the clock at 100 MHz; status reports are taken and dropped.
class ServiceRunTest : public SimulatedBoardTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Fresh simulators, log, virtual time and Parameters, for the next case of a table.
  void Fresh();

  // Runs the service: beforePoll(n) runs in the sleep before the n-th poll,
  // for n from 1 to polls; then a stop comes in the next sleep, after which
  // one last poll runs. The log.
  static std::string RunPolls(int polls, const std::function<void(int)>& beforePoll);

  // Latches a press of the variant-2 board: 'u' or 'd' with the 0.1 MHz
  // step, 'U' or 'D' with the 1 MHz step.
  static void Press(char press);
};
