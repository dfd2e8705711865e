// Test support: simulator state access, virtual-time sleep and log reading shared by the unit tests.
#include "test_support.h"

#include <cstdio>
#include <ostream>
#include <thread>

#include "hardware/port_library.h"
#include "service/service_settings.h"
#include "service/service_worker.h"
#include "tuning/activity_log.h"
#include "tuning/button_poll.h"
#include "tuning/event_report.h"

std::string ExeDir() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, length);
  return dir.substr(0, dir.find_last_of('\\') + 1);
}

// The DLL is loaded only to call its self-registration export, and is freed again. The result is
// false when the DLL or the export is missing, or when the export returns a failing HRESULT.
bool RegisterClockSimulator(bool registered) {
  const HMODULE dll = LoadLibraryA((ExeDir() + "clocksim.dll").c_str());
  if (dll == nullptr) return false;
  typedef HRESULT(STDAPICALLTYPE * RegisterFn)();
  const auto entry = reinterpret_cast<RegisterFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, registered ? "DllRegisterServer" : "DllUnregisterServer")));
  // SUCCEEDED accepts any non-negative HRESULT, so S_FALSE also counts as done.
  const bool done = entry != nullptr && SUCCEEDED(entry());
  FreeLibrary(dll);
  return done;
}

// The function-local static runs Open once, on the first call. Every later call returns that same
// pointer, null included.
clocksim::State* ClockSim() {
  static clocksim::State* state = clocksim::Open();
  return state;
}

// The board simulator is opened once in the same way as ClockSim, and the first result is reused
// by every later call.
boardsim::State* BoardSim() {
  static boardsim::State* state = boardsim::Open();
  return state;
}

const boardsim::BoardRow& TableRow(uint32_t variant) {
  const boardsim::BoardRow* row = boardsim::BoardRowOf(variant);
  // ADD_FAILURE marks the test failed without leaving it. Returning the table's first entry still
  // hands the caller a valid reference to read.
  if (row == nullptr) {
    ADD_FAILURE() << "the board table has no variant " << variant;
    return boardsim::kBoardTable[0];
  }
  return *row;
}

// Sequence numbers run from mark + 1 through the current callCount. A mark taken from callCount
// before an action therefore yields exactly the calls made after it: mark 4 with callCount 6 gives
// calls 5 and 6. A sequence for which CallAt returns null is skipped.
std::vector<clocksim::Call> ClockCallsAfter(uint32_t mark) {
  std::vector<clocksim::Call> calls;
  const uint32_t last = static_cast<uint32_t>(ClockSim()->callCount);
  for (uint32_t seq = mark + 1; seq <= last; ++seq) {
    const clocksim::Call* call = clocksim::CallAt(ClockSim(), seq);
    if (call != nullptr) calls.push_back(*call);
  }
  return calls;
}

std::vector<uint32_t> AppliedHzAfter(uint32_t mark) {
  std::vector<uint32_t> hz;
  for (const clocksim::Call& call : ClockCallsAfter(mark)) {
    // Only SetClockSettings calls count, and only their first setting is kept. That is the value
    // tests compare with figures such as 100100000.
    if (call.op == clocksim::OpSetClockSettings) hz.push_back(call.settings[0]);
  }
  return hz;
}

std::ostream& operator<<(std::ostream& out, const PortOp& op) {
  char text[48];
  // Ports print with at least four hex digits and values with at least two, for gtest failure
  // output. Any kind other than OpIn prints as Out.
  snprintf(text, sizeof text, "%s(0x%04X, 0x%02X)", op.kind == boardsim::OpIn ? "In" : "Out", op.port, op.value);
  return out << text;
}

PortOp In(uint32_t port, uint32_t value) { return PortOp{boardsim::OpIn, port, value}; }
PortOp Out(uint32_t port, uint32_t value) { return PortOp{boardsim::OpOut, port, value}; }

// This uses the same mark rule as ClockCallsAfter, applied to the board's opCount, and keeps every
// op kind.
std::vector<boardsim::Op> BoardOpsAfter(uint32_t mark) {
  std::vector<boardsim::Op> ops;
  const uint32_t last = static_cast<uint32_t>(BoardSim()->opCount);
  for (uint32_t seq = mark + 1; seq <= last; ++seq) {
    const boardsim::Op* op = boardsim::OpAt(BoardSim(), seq);
    if (op != nullptr) ops.push_back(*op);
  }
  return ops;
}

std::vector<PortOp> PortOpsAfter(uint32_t mark) {
  std::vector<PortOp> ports;
  for (const boardsim::Op& op : BoardOpsAfter(mark)) {
    // Kinds other than reads and writes are dropped, so tests can compare port traffic alone.
    if (op.kind == boardsim::OpIn || op.kind == boardsim::OpOut) ports.push_back(PortOp{op.kind, op.port, op.value});
  }
  return ports;
}

std::string ReadLogBytes() {
  // Binary mode keeps the CR LF pairs as written, so tests can compare "\r\n" byte for byte.
  FILE* file = fopen(LogPath(), "rb");
  if (file == nullptr) return "";
  std::string bytes;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  fclose(file);
  return bytes;
}

bool LogFileExists() { return GetFileAttributesA(LogPath()) != INVALID_FILE_ATTRIBUTES; }

uint64_t LogFileSize() {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(LogPath(), GetFileExInfoStandard, &data)) return 0;
  // The two 32-bit halves are joined into one size. A failed lookup, such as a missing file, gives
  // 0, the same as an empty file.
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

namespace {
const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vexaclkd";
const char kParametersPath[] = "SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters";
const char kPolicyKey[] = "SOFTWARE\\Policies\\Vexaclkd";
}  // namespace

void SetParameter(const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  // RegCreateKeyExA opens the key when it already exists. On failure, ASSERT_EQ returns from this
  // void function before any value is written.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParametersPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS) << name;
  RegCloseKey(key);
}

void SetParameterDword(const char* name, DWORD value) { SetParameter(name, REG_DWORD, &value, sizeof value); }

// The result is true only for a REG_DWORD of exactly four bytes. A larger value makes the call
// fail for lack of room, and a smaller or differently typed one is rejected by the checks.
bool ParameterDword(const char* name, DWORD& value) {
  DWORD type = REG_NONE;
  DWORD size = sizeof value;
  return RegGetValueA(HKEY_LOCAL_MACHINE, kParametersPath, name, RRF_RT_ANY, &type, &value, &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof value;
}

// With all output buffers null, the call only reports whether the value exists.
bool ParameterExists(const char* name) {
  return RegGetValueA(HKEY_LOCAL_MACHINE, kParametersPath, name, RRF_RT_ANY, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

void RemoveServiceParameters() {
  // RegDeleteTreeA removes the key's subkeys and values but leaves the key itself, which is why
  // RegDeleteKeyA follows. Both results are ignored, so a missing key is not an error.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kParametersPath);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParametersPath);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
  // Both counts start at 1. If RegQueryInfoKeyA fails, the service key is therefore kept rather
  // than deleted.
  DWORD subkeys = 1;
  DWORD values = 1;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  // Made only by the service's writes: no service of that name is installed here.
  if (subkeys == 0 && values == 0) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kServiceKey);
}

void CreateServiceKey() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetPolicy(const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY selects the 64-bit registry view whatever the test program's bitness.
  // RemovePolicyKey deletes in that same view.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS) << name;
  RegCloseKey(key);
}

void SetPolicyDword(const char* name, DWORD value) { SetPolicy(name, REG_DWORD, &value, sizeof value); }

// The result is ignored, so calling this when there is no policy key is harmless.
void RemovePolicyKey() { RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_64KEY, 0); }

// The deletion is expected to succeed. Calling this without a Parameters key therefore fails the
// test.
void DeleteParametersKey() { EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, kParametersPath), ERROR_SUCCESS); }

void DeleteParameter(const char* name) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersPath, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, name), ERROR_SUCCESS) << name;
  RegCloseKey(key);
}

namespace {

// One request for a key's next change, as the registry holds it.
struct RegistryWait {
  HKEY key;
  HANDLE fired;      // ours, manual-reset: set by the registry when the wait completes
  HANDLE requester;  // the requester's event, duplicated so that it outlives the requester's handle
};
// Waits whose requester event has not been set yet. PassOnFiredRegistryWaits and
// StopCountingRegistryWaits are the only code that removes entries.
std::vector<RegistryWait> RegistryWaits;  // not yet passed on to their requester
bool CountingRegistryWaits = false;
int WaitsRequested = 0;
int MostPendingOnOneKey = 0;

// The zero timeout only tests the event's state and never blocks.
bool HasFired(const RegistryWait& wait) { return WaitForSingleObject(wait.fired, 0) == WAIT_OBJECT_0; }

void CloseRegistryWait(const RegistryWait& wait) {
  CloseHandle(wait.fired);
  CloseHandle(wait.requester);
}

int PendingWaitsOn(HKEY key) {
  int pending = 0;
  for (const RegistryWait& wait : RegistryWaits) {
    if (wait.key == key && !HasFired(wait)) ++pending;
  }
  return pending;
}

// Stands in for RegNotifyChangeKeyValue. The registry is handed a private manual-reset event, and
// the caller's event is duplicated, so that VirtualSleep can set it later even if the caller has
// closed its own handle. The caller therefore sees a change only after its next poll sleep.
LONG WINAPI CountedNotifyRegistryChange(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
  EXPECT_TRUE(asynchronous) << "a wait that blocks the polling thread";
  RegistryWait wait = {key, CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr};
  if (wait.fired == nullptr || !DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &wait.requester, 0,
                                                FALSE, DUPLICATE_SAME_ACCESS)) {
    ADD_FAILURE() << "cannot model a registry wait: error " << GetLastError();
    if (wait.fired != nullptr) CloseHandle(wait.fired);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const LONG result = RegNotifyChangeKeyValue(key, watchSubtree, filter, wait.fired, asynchronous);
  // This counts every request, including one the registry then refuses.
  ++WaitsRequested;
  if (result != ERROR_SUCCESS) {
    CloseRegistryWait(wait);
    return result;
  }
  // The + 1 adds the new wait, which is not in the list yet. Only reaching exactly 2 adds a
  // failure, so a key that keeps adding waits fails once, while MostPendingOnOneKey still records
  // the peak.
  const int pending = PendingWaitsOn(key) + 1;
  if (pending == 2) {
    ADD_FAILURE() << "registry key " << key << " asked for its next change while its earlier wait is pending: "
                  << "Windows keeps both waits, one more for each such request, as long as the key is open";
  }
  if (pending > MostPendingOnOneKey) MostPendingOnOneKey = pending;
  RegistryWaits.push_back(wait);
  return result;
}

// Sets the requester's event of each wait that has fired, as the registry
// does at the change.
void PassOnFiredRegistryWaits() {
  // erase returns the next element, so the iterator moves forward by hand only when a wait is
  // skipped.
  for (auto wait = RegistryWaits.begin(); wait != RegistryWaits.end();) {
    if (!HasFired(*wait)) {
      ++wait;
      continue;
    }
    // The requester's event is set before both handles are closed, so a fired wait is passed on
    // exactly once.
    SetEvent(wait->requester);
    CloseRegistryWait(*wait);
    wait = RegistryWaits.erase(wait);
  }
}

}  // namespace

void StartCountingRegistryWaits() {
  // Stopping first closes and zeroes whatever an earlier round of counting left behind, before the
  // hook is installed.
  StopCountingRegistryWaits();
  NotifyRegistryChange = CountedNotifyRegistryChange;
  CountingRegistryWaits = true;
}

void StopCountingRegistryWaits() {
  NotifyRegistryChange = RegNotifyChangeKeyValue;
  CountingRegistryWaits = false;
  // Both handles of every wait not yet passed on are closed, so a requester still holding such a
  // wait is never signalled.
  for (const RegistryWait& wait : RegistryWaits) CloseRegistryWait(wait);
  RegistryWaits.clear();
  WaitsRequested = 0;
  MostPendingOnOneKey = 0;
}

int RegistryWaitsRequested() { return WaitsRequested; }
int MostPendingRegistryWaitsOnOneKey() { return MostPendingOnOneKey; }

const char kServiceExecutablePath[] = VEXA_SERVICE_EXE;

namespace {

// The executable's resources, loaded once for the whole test program.
HMODULE ServiceMessages() {
  // Loading as a data file and image resource runs no code in the executable and only makes its
  // message table reachable by FormatMessage. The static loads it once and it is never freed.
  static const HMODULE module =
      LoadLibraryExA(kServiceExecutablePath, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  return module;
}

const int kMaxMarkedInserts = 9;

}  // namespace

std::string EventMessageText(DWORD eventId, const std::vector<std::string>& inserts) {
  std::vector<std::string> texts(inserts);
  // Inserts the caller did not supply are padded with "<n>" markers up to nine, so every %n in a
  // message has an argument. For example, {"a"} becomes "a", "<2>" … "<9>".
  for (int i = static_cast<int>(texts.size()); i < kMaxMarkedInserts; ++i) texts.push_back("<" + std::to_string(i + 1) + ">");
  DWORD_PTR arguments[kMaxMarkedInserts];
  for (int i = 0; i < kMaxMarkedInserts; ++i) arguments[i] = reinterpret_cast<DWORD_PTR>(texts[i].c_str());
  char text[2048];
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY, the array is read as pointers to the strings in texts,
  // which stay alive for the whole call. A missing message makes the length 0, so the result is
  // "".
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, ServiceMessages(),
                                      eventId, 0, text, sizeof text, reinterpret_cast<va_list*>(arguments));
  return std::string(text, length);
}

int EventMessageInsertCount(DWORD eventId) {
  // With no inserts given, each %n shows as its own marker. A message naming %1 and %3 gives 3,
  // one naming none gives 0, and a missing message gives -1.
  const std::string marked = EventMessageText(eventId, {});
  if (marked.empty()) return -1;
  int highest = 0;
  for (int i = 1; i <= kMaxMarkedInserts; ++i) {
    if (marked.find("<" + std::to_string(i) + ">") != std::string::npos) highest = i;
  }
  return highest;
}

std::vector<ReportedEvent> ReportedEvents;

std::vector<DWORD> ReportedEventIds() {
  std::vector<DWORD> ids;
  // The low 16 bits drop the severity, customer and facility bits, leaving the ID as Event Viewer
  // displays it.
  for (const ReportedEvent& event : ReportedEvents) ids.push_back(event.id & 0xFFFF);
  return ids;
}

namespace {

WORD TypeOfSeverity(DWORD eventId) {
  // The top two bits of the ID hold the severity: 3 is error, 2 is warning and 1 is informational.
  switch (eventId >> 30) {
    case 3:
      return EVENTLOG_ERROR_TYPE;
    case 2:
      return EVENTLOG_WARNING_TYPE;
    case 1:
      return EVENTLOG_INFORMATION_TYPE;
    default:
      return 0xFFFF;  // success severity: no event of the service's has it
  }
}

// Stands in for ReportEventA. It records the report, timestamped with the virtual clock. It checks
// the type against the ID's severity, and the string count against the message's inserts, where a
// message-less ID yields -1 and so always mismatches. A null string is kept as "(null)". It always
// returns TRUE, so the service sees every report succeed.
BOOL WINAPI RecordEvent(HANDLE, WORD type, WORD, DWORD eventId, PSID, WORD stringCount, DWORD, LPCSTR* strings,
                        LPVOID) {
  ReportedEvent event = {eventId, type, {}, VirtualNowMs};
  for (WORD i = 0; i < stringCount; ++i) event.strings.push_back(strings[i] != nullptr ? strings[i] : "(null)");
  EXPECT_EQ(type, TypeOfSeverity(eventId)) << "event " << (eventId & 0xFFFF) << ": type against its severity";
  EXPECT_EQ(static_cast<int>(stringCount), EventMessageInsertCount(eventId))
      << "event " << (eventId & 0xFFFF) << ": strings against its message's inserts";
  ReportedEvents.push_back(event);
  return TRUE;
}

ULONGLONG WINAPI VirtualClock() { return VirtualNowMs; }

size_t ClaimedEvents = 0;  // ReportedEvents before this have been checked by the test

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "information";
    default:
      return "other";
  }
}

// One report as a line: "ID TYPE|STRING|STRING...", the ID as Event Viewer shows it.
std::string Described(DWORD id, WORD type, const std::vector<std::string>& strings) {
  // For example, ID 0x40000001 reported as information with strings "a" and "b" gives "1
  // information|a|b".
  std::string line = std::to_string(id & 0xFFFF) + " " + TypeName(type);
  for (const std::string& text : strings) line += "|" + text;
  return line;
}

// Fails the test for every report nobody claimed; forgets them.
void FailUnclaimedEvents() {
  // Only reports at or after ClaimedEvents fail the test. Afterwards all of them count as claimed.
  for (size_t i = ClaimedEvents; i < ReportedEvents.size(); ++i) {
    const ReportedEvent& event = ReportedEvents[i];
    ADD_FAILURE() << "event reported and never checked: " << Described(event.id, event.type, event.strings);
  }
  ClaimedEvents = ReportedEvents.size();
}

}  // namespace

// Reports are compared twice: once as described lines, and once as full 32-bit IDs. A report with
// the right low ID but wrong severity or facility bits therefore still fails. Everything is
// claimed whatever the outcome.
void ExpectEvents(const std::vector<ExpectedEvent>& expected, const std::string& label) {
  std::vector<std::string> want;
  for (const ExpectedEvent& event : expected) want.push_back(Described(event.id, event.type, event.strings));
  std::vector<std::string> got;
  std::vector<DWORD> fullIds;
  for (size_t i = ClaimedEvents; i < ReportedEvents.size(); ++i) {
    const ReportedEvent& event = ReportedEvents[i];
    got.push_back(Described(event.id, event.type, event.strings));
    fullIds.push_back(event.id);
  }
  EXPECT_EQ(got, want) << label;
  std::vector<DWORD> wantIds;
  for (const ExpectedEvent& event : expected) wantIds.push_back(event.id);
  EXPECT_EQ(fullIds, wantIds) << label << ": the full IDs, severity and facility bits included";
  ClaimedEvents = ReportedEvents.size();
}

void ClaimEvents() { ClaimedEvents = ReportedEvents.size(); }

ExpectedEvent StartedEvent(const char* mhz, const char* minKHz, const char* maxKHz, const char* restore,
                           const char* fromPolicy) {
  // The "2" matches the variant-2 board that the tests select.
  return {EVENT_STARTED, kInfo, {"2", mhz, minKHz, maxKHz, restore, fromPolicy}};
}

ExpectedEvent StepEvent(const char* from, const char* to, const char* button) {
  return {EVENT_STEP_TAKEN, kInfo, {from, to, button}};
}

ExpectedEvent UpEvent(const char* from, const char* to) { return StepEvent(from, to, "up"); }

ExpectedEvent DownEvent(const char* from, const char* to) { return StepEvent(from, to, "down"); }

ExpectedEvent AboveMaximumEvent(const char* from, const char* to, const char* maxKHz) {
  return {EVENT_PRESS_ABOVE_MAXIMUM, kWarning, {from, to, maxKHz}};
}

ExpectedEvent BelowMinimumEvent(const char* from, const char* to, const char* minKHz) {
  return {EVENT_PRESS_BELOW_MINIMUM, kWarning, {from, to, minKHz}};
}

ExpectedEvent StepsLeftOutEvent(const char* count, const char* seconds) {
  return {EVENT_REPEATS_LEFT_OUT, kInfo, {count, "300", seconds}};
}

ExpectedEvent StoppedEvent(const char* mhz) { return {EVENT_STOPPED, kInfo, {mhz}}; }

const char kParametersInEvents[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters";
const char kPolicyInEvents[] = "HKLM\\SOFTWARE\\Policies\\Vexaclkd";

void StartRecordingEvents() {
  // Leftovers are failed first, so they are charged to the test that made them. Then reporting and
  // the event clock are rerouted to the recorder and virtual time, and EndEventReports drops the
  // repeat state of an earlier run.
  FailUnclaimedEvents();
  ReportEventCall = RecordEvent;
  EventClockMs = VirtualClock;
  EndEventReports();  // what an earlier case left in the rows goes with it
  ReportedEvents.clear();
  ClaimedEvents = 0;
}

void StopRecordingEvents() {
  FailUnclaimedEvents();
  EndEventReports();
  // The real ReportEventA and GetTickCount64 are restored only after the final unclaimed check.
  ReportEventCall = ReportEventA;
  EventClockMs = GetTickCount64;
  ReportedEvents.clear();
  ClaimedEvents = 0;
}

std::vector<DWORD> VirtualSleeps;
ULONGLONG VirtualNowMs = 0;
std::function<void(DWORD)> VirtualSleepHook;

// No real sleep happens. The clock advances before the hook runs, so the hook sees the time after
// the sleep. Fired registry waits are passed on last, just before the polling thread looks again.
void WINAPI VirtualSleep(DWORD milliseconds) {
  VirtualSleeps.push_back(milliseconds);
  VirtualNowMs += milliseconds;
  if (VirtualSleepHook) VirtualSleepHook(milliseconds);
  if (CountingRegistryWaits) PassOnFiredRegistryWaits();
}

void SimulatedBoardTest::SetUp() {
  ASSERT_NE(ClockSim(), nullptr);
  ASSERT_NE(BoardSim(), nullptr);
  library_ = LoadPortLibrary();
  ASSERT_NE(library_, nullptr) << "Kpx.dll simulator beside the test program";
  ASSERT_TRUE(BindPortLibrary(library_));
  // Polling uses virtual time, so each poll sleep returns at once and is recorded in
  // VirtualSleeps.
  PollSleep = VirtualSleep;
  Restart();
}

void SimulatedBoardTest::Restart() {
  clocksim::Reset(ClockSim());
  boardsim::Reset(BoardSim());
  VirtualSleeps.clear();
  VirtualNowMs = 0;
  StartRecordingEvents();
  VirtualSleepHook = nullptr;
  ResetLog();
  RemoveServiceParameters();
  RemovePolicyKey();
  // The marks are taken after both simulators are reset. ClockCallsAfter and BoardOpsAfter then
  // see only what the test itself caused.
  clockMark_ = static_cast<uint32_t>(ClockSim()->callCount);
  boardMark_ = static_cast<uint32_t>(BoardSim()->opCount);
}

void SimulatedBoardTest::TearDown() {
  RemoveServiceParameters();
  RemovePolicyKey();
  // PollSleep goes back to the real Sleep before event recording stops. StopRecordingEvents still
  // fails the test for unclaimed reports.
  PollSleep = Sleep;
  VirtualSleepHook = nullptr;
  StopRecordingEvents();
  ReleasePortLibrary(library_);
  library_ = nullptr;
}

void SimulatedBoardTest::SetPort(uint32_t port, uint32_t value) {
  // The port is masked to 16 bits and the value to a byte. The interlocked write keeps a
  // concurrent reader from seeing a torn value.
  InterlockedExchange(&BoardSim()->ports[port & 0xFFFF], static_cast<LONG>(value & 0xFF));
}

DWORD SendControl(DWORD control, DWORD eventType) {
  DWORD answer = 0;
  // The handler runs on a thread of its own, as a dispatcher delivers it. Joining makes the call
  // synchronous, so it can run inside a sleep hook while the polling thread waits in its sleep.
  std::thread dispatcher([&] { answer = ServiceCtrlHandlerEx(control, eventType, nullptr, nullptr); });
  dispatcher.join();
  return answer;
}

namespace {
// Accepts every status report and discards it.
BOOL WINAPI DropStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) { return TRUE; }
}  // namespace

void ServiceRunTest::SetUp() {
  SimulatedBoardTest::SetUp();
  // The run loads and releases the library itself.
  ReleasePortLibrary(library_);
  library_ = nullptr;
  SendServiceStatus = DropStatus;
  Fresh();
}

void ServiceRunTest::TearDown() {
  SendServiceStatus = SetServiceStatus;
  // A stop or the runaway guard may have cleared RunFlag, so it is set back to 1 for the next
  // test.
  InterlockedExchange(&RunFlag, 1);
  SimulatedBoardTest::TearDown();
}

void ServiceRunTest::Fresh() {
  Restart();
  boardsim::SelectVariant(BoardSim(), 2);
}

// Only poll-period sleeps are counted. With polls = 2, sleeps 1 and 2 run beforePoll, sleep 3
// sends the stop, and if polling goes on, sleep 22 clears RunFlag directly.
std::string ServiceRunTest::RunPolls(int polls, const std::function<void(int)>& beforePoll) {
  // A run whose stop went unheard is ended after a while, so that it fails, not hangs.
  const int runaway = polls + 20;
  // The lambda captures polls, runaway and beforePoll by reference. It is cleared before RunPolls
  // returns, so those references never outlive the call.
  VirtualSleepHook = [&, count = 0](DWORD ms) mutable {
    if (ms != kPollPeriodMs) return;
    ++count;
    if (count <= polls) beforePoll(count);
    if (count == polls + 1) SendControl(SERVICE_CONTROL_STOP);
    if (count == runaway) {
      ADD_FAILURE() << "the service still polled " << runaway - polls - 1
                    << " sleeps after its stop control: the stop went unheard; the run is ended here";
      InterlockedExchange(&RunFlag, 0);
    }
  };
  RunRegisteredService();
  VirtualSleepHook = nullptr;
  return ReadLogBytes();
}

void ServiceRunTest::Press(char press) {
  // 'U' and 'D' put 0x40 at the variant-2 step port, and every other character puts 0x00. The
  // latch goes up only for 'u' or 'U', so any other character latches down.
  SetPort(boardsim::StepPort(2), (press == 'U' || press == 'D') ? 0x40 : 0x00);
  boardsim::Press(BoardSim(), press == 'u' || press == 'U');
}
