// Clock controller client against the clock controller simulator: conversions, clock choice, failures.
#include <objbase.h>

#include <cmath>
#include <limits>

#include "test_support.h"
#include "tuning/clock_client.h"

namespace {

// ole32's calls as the client makes them, held to the COM library's rule: a
// thread initialises COM before it calls any other COM function but
// CoGetMalloc, and is initialised from a CoInitialize or CoInitializeEx that
// succeeded (S_OK or S_FALSE) until the CoUninitialize that balances it.
// Windows may fail a call that breaks it; Wine does not mind, so here such a
// call fails the test.
thread_local int ComInitsOnThread = 0;
HRESULT ComInitFailure = S_OK;  // otherwise CoInitialize fails with this, as it may on Windows
int ComLibraryCalls = 0;        // CLSIDFromProgID and CoCreateInstance

void ExpectComInitialised(const char* call) {
  ++ComLibraryCalls;
  if (ComInitsOnThread == 0) ADD_FAILURE() << call << " on a thread whose COM is not initialised";
}

HRESULT WINAPI WatchedClsidFromProgId(LPCOLESTR progId, LPCLSID classId) {
  ExpectComInitialised("CLSIDFromProgID");
  return CLSIDFromProgID(progId, classId);
}

HRESULT WINAPI WatchedCoInitialize(LPVOID reserved) {
  const HRESULT result = ComInitFailure != S_OK ? ComInitFailure : CoInitialize(reserved);
  if (SUCCEEDED(result)) ++ComInitsOnThread;
  return result;
}

HRESULT WINAPI WatchedCoCreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID interfaceId,
                                       LPVOID* object) {
  ExpectComInitialised("CoCreateInstance");
  return CoCreateInstance(classId, outer, context, interfaceId, object);
}

void WINAPI WatchedCoUninitialize() {
  if (ComInitsOnThread == 0) {
    ADD_FAILURE() << "CoUninitialize without a CoInitialize that succeeded";
    return;
  }
  --ComInitsOnThread;
  CoUninitialize();
}

const ComCalls kWatchedComCalls = {WatchedClsidFromProgId, WatchedCoInitialize, WatchedCoCreateInstance,
                                   WatchedCoUninitialize, true};

class ClockClientTest : public testing::Test {
 protected:
  ClockClientTest() : savedComCalls_(ClockComCalls) {}

  void SetUp() override {
    ASSERT_NE(ClockSim(), nullptr);
    clocksim::Reset(ClockSim());
    mark_ = static_cast<uint32_t>(ClockSim()->callCount);
    ComInitFailure = S_OK;
    ComLibraryCalls = 0;
    ClockComCalls = kWatchedComCalls;
  }
  void TearDown() override {
    EXPECT_EQ(ComInitsOnThread, 0) << "every CoInitialize balanced";
    ClockComCalls = savedComCalls_;
  }

  // COM set up by the client's caller, in the given model, as the watched
  // calls count it; CallerUninitialisesCom() balances it.
  static HRESULT CallerInitialisesCom(DWORD model) {
    const HRESULT result = CoInitializeEx(nullptr, model);
    if (SUCCEEDED(result)) ++ComInitsOnThread;
    return result;
  }
  static void CallerUninitialisesCom() { WatchedCoUninitialize(); }

  // Clocks 0..count-1 of the given kinds, all masked in, each at its own Hz.
  static void SetClocks(const std::vector<uint8_t>& kinds) {
    clocksim::State* sim = ClockSim();
    sim->clockCount = static_cast<uint32_t>(kinds.size());
    sim->mask = kinds.size() >= 32 ? 0xFFFFFFFFu : (1u << kinds.size()) - 1;
    for (size_t i = 0; i < kinds.size(); ++i) {
      sim->kind[i] = kinds[i];
      sim->settings[i][0] = static_cast<uint32_t>(1000000 * (i + 1));
    }
  }

  std::vector<uint32_t> DescribedIndices() const {
    std::vector<uint32_t> indices;
    for (const clocksim::Call& call : ClockCallsAfter(mark_)) {
      if (call.op == clocksim::OpGetClockDescriptor) indices.push_back(call.index);
    }
    return indices;
  }

  uint32_t SettingsIndexRead() const {
    for (const clocksim::Call& call : ClockCallsAfter(mark_)) {
      if (call.op == clocksim::OpGetClockSettings) return call.index;
    }
    return 0xFFFFFFFFu;
  }

  // Calls of op (for slots 9..11: on clock index only) return result; lost:
  // as through a proxy whose server has gone (never reach the clock, out
  // arguments cleared), else carried out by the clock.
  static void ChooseResult(uint32_t op, HRESULT result, bool lost, uint32_t index = clocksim::kAnyIndex) {
    ClockSim()->result = result;
    ClockSim()->resultIndex = index;
    ClockSim()->resultLost = lost ? 1 : 0;
    ClockSim()->resultOp = op;
  }

  // True when the adjustable clock (index 1) holds hz with the trailing words
  // it started with.
  static bool ClockHolds(uint32_t hz) {
    const uint32_t* held = ClockSim()->settings[1];
    return held[0] == hz && held[1] == 0xA1u && held[2] == 0xB2u && held[3] == 0xC3u;
  }

  // True when the calling thread's COM was left uninitialised.
  static bool ComReleased() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr)) CoUninitialize();
    return hr == S_OK;
  }

  uint32_t mark_ = 0;
  const ComCalls savedComCalls_;
};

TEST_F(ClockClientTest, ReadConvertsUnsignedHzToMHz) {
  struct Case {
    uint32_t hz;
    double mhz;
  };
  const Case cases[] = {
      {100000000u, 100.0},
      {3000000000u, 3000.0},  // above 2^31: stays positive
      {4294967295u, 4294.967295},
      {1u, 0.000001},
  };
  for (const Case& c : cases) {
    ClockSim()->settings[1][0] = c.hz;
    double frequency = -7.0;
    EXPECT_TRUE(AccessCpuClock(frequency, ClockRead)) << c.hz;
    EXPECT_DOUBLE_EQ(frequency, c.mhz) << c.hz;
  }
  EXPECT_TRUE(AppliedHzAfter(mark_).empty()) << "a read never sends settings";
  EXPECT_EQ(ClockSim()->liveInstances, 0);
}

TEST_F(ClockClientTest, ApplyTruncatesToHzAndKeepsTrailingWords) {
  struct Case {
    double mhz;
    uint32_t hz;
  };
  const Case cases[] = {
      {100.1, 100100000u},
      {100.0 + 0.1 + 0.1, 100199999u},  // 100.19999999999999: truncated, not rounded
      {3000.0, 3000000000u},
      {99.9, 99900000u},
      {4294.967295, 4294967295u},
  };
  for (const Case& c : cases) {
    const uint32_t before = static_cast<uint32_t>(ClockSim()->callCount);
    double frequency = c.mhz;
    EXPECT_TRUE(AccessCpuClock(frequency, ClockApply)) << c.mhz;
    EXPECT_EQ(frequency, c.mhz) << "apply leaves the caller's value alone";
    std::vector<clocksim::Call> sets;
    for (const clocksim::Call& call : ClockCallsAfter(before)) {
      if (call.op == clocksim::OpSetClockSettings) sets.push_back(call);
    }
    ASSERT_EQ(sets.size(), 1u) << c.mhz;
    const clocksim::Call& set = sets[0];
    EXPECT_EQ(set.index, 1u);
    EXPECT_EQ(set.settings[0], c.hz) << c.mhz;
    EXPECT_EQ(set.settings[1], 0xA1u);
    EXPECT_EQ(set.settings[2], 0xB2u);
    EXPECT_EQ(set.settings[3], 0xC3u);
  }
  EXPECT_EQ(ClockSim()->liveInstances, 0);
}

TEST_F(ClockClientTest, CallsTheControllerInContractOrder) {
  double frequency = 250.5;
  ASSERT_TRUE(AccessCpuClock(frequency, ClockApply));
  std::vector<uint32_t> ops;
  for (const clocksim::Call& call : ClockCallsAfter(mark_)) {
    ops.push_back(call.op);
    if (call.op == clocksim::OpGetClockMask) {
      EXPECT_EQ(call.arg, 0u);
    }
  }
  const std::vector<uint32_t> expected = {
      clocksim::OpCreate,           clocksim::OpGetClockCount,    clocksim::OpGetClockMask,
      clocksim::OpGetClockDescriptor, clocksim::OpGetClockDescriptor, clocksim::OpGetClockSettings,
      clocksim::OpSetClockSettings, clocksim::OpRelease};
  EXPECT_EQ(ops, expected);
}

TEST_F(ClockClientTest, ChoosesLowestMaskedClockOfKindOne) {
  struct Case {
    const char* name;
    std::vector<uint8_t> kinds;
    uint32_t mask;
    uint32_t failingDescriptor;  // clock index whose descriptor reports an error
    bool found;
    uint32_t chosen;
    std::vector<uint32_t> described;
  };
  const Case cases[] = {
      {"two of kind 1: lower wins", {2, 1, 1}, 0x7, clocksim::kAnyIndex, true, 1, {0, 1}},
      {"unmasked kind 1 skipped", {1, 3, 1}, 0x6, clocksim::kAnyIndex, true, 2, {1, 2}},
      {"descriptor error moves on", {2, 1, 0, 1}, 0xF, 1, true, 3, {0, 1, 2, 3}},
      {"descriptor error on the only kind 1", {1, 2}, 0x3, 0, false, 0, {0, 1}},
      {"mask bits at or above the count unexamined", {2, 2}, 0xC, clocksim::kAnyIndex, false, 0, {}},
      {"no kind 1 among masked", {2, 3, 0}, 0x7, clocksim::kAnyIndex, false, 0, {0, 1, 2}},
      {"count 0: no descriptor asked", {}, 0xFFFFFFFF, clocksim::kAnyIndex, false, 0, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    SetClocks(c.kinds);
    ClockSim()->mask = c.mask;
    if (c.failingDescriptor != clocksim::kAnyIndex) {
      ClockSim()->failOp = clocksim::OpGetClockDescriptor;
      ClockSim()->failCode = 4;
      ClockSim()->failIndex = c.failingDescriptor;
    }
    double frequency = 0.0;
    EXPECT_EQ(AccessCpuClock(frequency, ClockRead), c.found) << c.name;
    EXPECT_EQ(DescribedIndices(), c.described) << c.name;
    if (c.found) {
      EXPECT_EQ(SettingsIndexRead(), c.chosen) << c.name;
      EXPECT_DOUBLE_EQ(frequency, static_cast<double>(c.chosen + 1)) << c.name;
    }
    EXPECT_EQ(ClockSim()->liveInstances, 0) << c.name;
  }
}

TEST_F(ClockClientTest, IndicesWithoutMaskBitAreNeverExamined) {
  std::vector<uint8_t> kinds(40, 2);
  kinds[35] = 1;  // only beyond the 32-bit mask
  SetClocks(kinds);
  double frequency = 0.0;
  EXPECT_FALSE(AccessCpuClock(frequency, ClockRead));
  const std::vector<uint32_t> described = DescribedIndices();
  ASSERT_EQ(described.size(), 32u);
  EXPECT_EQ(described.back(), 31u);

  kinds[31] = 1;
  SetClocks(kinds);
  EXPECT_TRUE(AccessCpuClock(frequency, ClockRead));
  EXPECT_DOUBLE_EQ(frequency, 32.0);
}

TEST_F(ClockClientTest, EveryFailureReturnsFalseAndReleasesEverything) {
  struct Case {
    const char* name;
    uint32_t failOp;
    int32_t createResult;
    std::vector<uint8_t> kinds;
  };
  const Case cases[] = {
      {"clock count fails", clocksim::OpGetClockCount, S_OK, {2, 1}},
      {"clock mask fails", clocksim::OpGetClockMask, S_OK, {2, 1}},
      {"every descriptor fails", clocksim::OpGetClockDescriptor, S_OK, {2, 1}},
      {"settings read fails", clocksim::OpGetClockSettings, S_OK, {2, 1}},
      {"creation fails", 0, static_cast<int32_t>(E_FAIL), {2, 1}},
      {"creation refused", 0, static_cast<int32_t>(CLASS_E_CLASSNOTAVAILABLE), {2, 1}},
      {"no clock of kind 1", 0, S_OK, {2, 3}},
      {"no clocks", 0, S_OK, {}},
  };
  for (const Case& c : cases) {
    for (ClockMode mode : {ClockRead, ClockApply, ClockApplyChecked}) {
      SetUp();
      SetClocks(c.kinds);
      ClockSim()->failOp = c.failOp;
      ClockSim()->failCode = 0x57;
      ClockSim()->createResult = c.createResult;
      double frequency = 123.25;
      EXPECT_FALSE(AccessCpuClock(frequency, mode)) << c.name << " mode " << mode;
      EXPECT_EQ(frequency, 123.25) << c.name;
      EXPECT_TRUE(AppliedHzAfter(mark_).empty()) << c.name;
      EXPECT_EQ(ClockSim()->liveInstances, 0) << c.name;
      EXPECT_TRUE(ComReleased()) << c.name;
    }
  }
}

TEST_F(ClockClientTest, SetSettingsErrorIsNotAFailure) {
  ClockSim()->failOp = clocksim::OpSetClockSettings;
  ClockSim()->failCode = 9;
  double frequency = 200.0;
  EXPECT_TRUE(AccessCpuClock(frequency, ClockApply));
  EXPECT_EQ(AppliedHzAfter(mark_), std::vector<uint32_t>{200000000u});
  EXPECT_EQ(ClockSim()->liveInstances, 0);
}

// The checked apply sends the same value in the same calls, and fails only
// on the controller's error for the new settings.
TEST_F(ClockClientTest, CheckedApplyFailsOnlyOnASetSettingsError) {
  for (uint32_t failCode : {0u, 9u}) {
    SetUp();
    ClockSim()->failOp = clocksim::OpSetClockSettings;
    ClockSim()->failCode = failCode;
    double frequency = 200.1;
    EXPECT_EQ(AccessCpuClock(frequency, ClockApplyChecked), failCode == 0) << failCode;
    EXPECT_EQ(frequency, 200.1) << failCode;
    EXPECT_EQ(AppliedHzAfter(mark_), std::vector<uint32_t>{200100000u}) << failCode;
    EXPECT_EQ(ClockSim()->settings[1][1], 0xA1u) << failCode;
    EXPECT_EQ(ClockSim()->liveInstances, 0) << failCode;
    EXPECT_TRUE(ComReleased()) << failCode;
  }
}

const HRESULT kDisconnected = RPC_E_DISCONNECTED;

// An out-of-process controller whose server has crashed or gone: its proxy
// returns a transport failure and clears the out arguments, so the error code
// reads 0 and the settings are zero. Nothing the exchange learnt or sent then
// counts, in any mode; the clock keeps what it had.
TEST_F(ClockClientTest, ACallLostOnTheWayFailsTheExchange) {
  struct Case {
    uint32_t lostOp;
    ClockMode mode;
    bool done;
    double frequencyAfter;      // starting from kStart
    size_t setCalls;            // SetClockSettings calls made (a lost one included)
  };
  const double kStart = 123.25;
  const Case cases[] = {
      {clocksim::OpGetClockCount, ClockRead, false, kStart, 0},
      {clocksim::OpGetClockCount, ClockApply, false, kStart, 0},
      {clocksim::OpGetClockCount, ClockApplyChecked, false, kStart, 0},
      {clocksim::OpGetClockMask, ClockRead, false, kStart, 0},
      {clocksim::OpGetClockMask, ClockApply, false, kStart, 0},
      {clocksim::OpGetClockMask, ClockApplyChecked, false, kStart, 0},
      {clocksim::OpGetClockDescriptor, ClockRead, false, kStart, 0},
      {clocksim::OpGetClockDescriptor, ClockApply, false, kStart, 0},
      {clocksim::OpGetClockDescriptor, ClockApplyChecked, false, kStart, 0},
      // Not a reading of 0 Hz; and no apply with the zeroed trailing words.
      {clocksim::OpGetClockSettings, ClockRead, false, kStart, 0},
      {clocksim::OpGetClockSettings, ClockApply, false, kStart, 0},
      {clocksim::OpGetClockSettings, ClockApplyChecked, false, kStart, 0},
      // A read never sends settings; an apply whose settings were lost is not
      // taken, not even by the plain apply.
      {clocksim::OpSetClockSettings, ClockRead, true, 100.0, 0},
      {clocksim::OpSetClockSettings, ClockApply, false, kStart, 1},
      {clocksim::OpSetClockSettings, ClockApplyChecked, false, kStart, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.lostOp << " lost, mode " << c.mode);
    SetUp();
    ChooseResult(c.lostOp, kDisconnected, true);
    double frequency = kStart;
    EXPECT_EQ(AccessCpuClock(frequency, c.mode), c.done);
    EXPECT_EQ(frequency, c.frequencyAfter);
    EXPECT_EQ(AppliedHzAfter(mark_).size(), c.setCalls);
    EXPECT_TRUE(ClockHolds(100000000u)) << "the clock received nothing";
    EXPECT_EQ(ClockSim()->liveInstances, 0);
    EXPECT_TRUE(ComReleased());
  }
}

// A lost descriptor does not read as "not adjustable": the search stops there
// rather than settle on a later clock.
TEST_F(ClockClientTest, ALostDescriptorEndsTheSearchForTheClock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> kinds;
    uint32_t lostIndex;
    std::vector<uint32_t> described;
  };
  const Case cases[] = {
      {"lost on the lowest kind 1, another above", {2, 1, 1}, 1, {0, 1}},
      {"lost on a clock of another kind below it", {2, 1}, 0, {0}},
  };
  for (const Case& c : cases) {
    for (ClockMode mode : {ClockRead, ClockApply, ClockApplyChecked}) {
      SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
      SetUp();
      SetClocks(c.kinds);
      ChooseResult(clocksim::OpGetClockDescriptor, kDisconnected, true, c.lostIndex);
      double frequency = 50.5;
      EXPECT_FALSE(AccessCpuClock(frequency, mode));
      EXPECT_EQ(frequency, 50.5);
      EXPECT_EQ(DescribedIndices(), c.described);
      EXPECT_TRUE(AppliedHzAfter(mark_).empty());
      EXPECT_EQ(ClockSim()->liveInstances, 0);
    }
  }
}

// The controller's verdict travels in its error codes: a failure HRESULT
// that is not a transport failure, with error code 0, is still a success.
TEST_F(ClockClientTest, OtherFailureResultsAreNotLookedAt) {
  const uint32_t ops[] = {clocksim::OpGetClockCount, clocksim::OpGetClockMask, clocksim::OpGetClockDescriptor,
                          clocksim::OpGetClockSettings, clocksim::OpSetClockSettings};
  for (uint32_t op : ops) {
    for (ClockMode mode : {ClockRead, ClockApply, ClockApplyChecked}) {
      SCOPED_TRACE(testing::Message() << "op " << op << " returns E_FAIL, mode " << mode);
      SetUp();
      ChooseResult(op, E_FAIL, false);
      double frequency = 123.25;
      EXPECT_TRUE(AccessCpuClock(frequency, mode));
      EXPECT_EQ(frequency, mode == ClockRead ? 100.0 : 123.25);
      EXPECT_TRUE(ClockHolds(mode == ClockRead ? 100000000u : 123250000u));
      EXPECT_EQ(ClockSim()->liveInstances, 0);
    }
  }
}

// Which HRESULTs are transport failures: COM's RPC facility, a disconnected
// object, and the Win32 codes of the RPC runtime; nothing else. Each comes
// back from a SetClockSettings that the clock carried out with error code 0.
TEST_F(ClockClientTest, OnlyTransportFailuresFailACarriedOutCall) {
  struct Case {
    const char* name;
    HRESULT result;
    bool transport;
  };
  const Case cases[] = {
      {"RPC_E_DISCONNECTED", RPC_E_DISCONNECTED, true},
      {"RPC_E_SERVERFAULT", RPC_E_SERVERFAULT, true},
      {"RPC_E_CALL_REJECTED", RPC_E_CALL_REJECTED, true},
      {"RPC_E_SERVER_DIED_DNE", RPC_E_SERVER_DIED_DNE, true},
      {"CO_E_OBJNOTCONNECTED", CO_E_OBJNOTCONNECTED, true},
      {"CO_E_SERVER_STOPPING", CO_E_SERVER_STOPPING, true},
      {"RPC_S_INVALID_STRING_BINDING", HRESULT_FROM_WIN32(RPC_S_INVALID_STRING_BINDING), true},
      {"RPC_S_SERVER_UNAVAILABLE", HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), true},
      {"RPC_S_CALL_FAILED", HRESULT_FROM_WIN32(RPC_S_CALL_FAILED), true},
      {"RPC_X_BAD_STUB_DATA", HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA), true},
      {"RPC_S_CALL_CANCELLED", HRESULT_FROM_WIN32(RPC_S_CALL_CANCELLED), true},
      {"RPC_S_COMM_FAILURE", HRESULT_FROM_WIN32(RPC_S_COMM_FAILURE), true},
      {"OR_INVALID_OXID", HRESULT_FROM_WIN32(OR_INVALID_OXID), true},
      {"RPC_S_GRP_ELT_NOT_REMOVED", HRESULT_FROM_WIN32(RPC_S_GRP_ELT_NOT_REMOVED), true},
      // With the rows above, each edge of each run of RPC codes from both sides.
      {"Win32 code 1699", HRESULT_FROM_WIN32(1699), false},
      {"ERROR_TRUST_FAILURE (1790)", HRESULT_FROM_WIN32(ERROR_TRUST_FAILURE), false},
      {"RPC_S_CALL_IN_PROGRESS (1791)", HRESULT_FROM_WIN32(RPC_S_CALL_IN_PROGRESS), true},
      {"ERROR_NETLOGON_NOT_STARTED (1792)", HRESULT_FROM_WIN32(ERROR_NETLOGON_NOT_STARTED), false},
      {"ERROR_INVALID_ENVIRONMENT (1805)", HRESULT_FROM_WIN32(ERROR_INVALID_ENVIRONMENT), false},
      {"RPC_S_NO_MORE_BINDINGS (1806)", HRESULT_FROM_WIN32(RPC_S_NO_MORE_BINDINGS), true},
      {"ERROR_NOLOGON_INTERDOMAIN_TRUST_ACCOUNT (1807)", HRESULT_FROM_WIN32(ERROR_NOLOGON_INTERDOMAIN_TRUST_ACCOUNT),
       false},
      {"ERROR_NOT_ENOUGH_QUOTA (1816)", HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA), false},
      {"RPC_S_NO_INTERFACES (1817)", HRESULT_FROM_WIN32(RPC_S_NO_INTERFACES), true},
      {"RPC_S_SYSTEM_HANDLE_TYPE_MISMATCH (1836)", HRESULT_FROM_WIN32(RPC_S_SYSTEM_HANDLE_TYPE_MISMATCH), true},
      {"Win32 code 1837", HRESULT_FROM_WIN32(1837), false},
      {"Win32 code 1897", HRESULT_FROM_WIN32(1897), false},
      {"RPC_S_GROUP_MEMBER_NOT_FOUND (1898)", HRESULT_FROM_WIN32(RPC_S_GROUP_MEMBER_NOT_FOUND), true},
      {"RPC_S_INVALID_OBJECT (1900)", HRESULT_FROM_WIN32(RPC_S_INVALID_OBJECT), true},
      {"ERROR_INVALID_TIME (1901)", HRESULT_FROM_WIN32(ERROR_INVALID_TIME), false},
      {"ERROR_ACCOUNT_LOCKED_OUT (1909)", HRESULT_FROM_WIN32(ERROR_ACCOUNT_LOCKED_OUT), false},
      {"RPC_X_PIPE_EMPTY (1918)", HRESULT_FROM_WIN32(RPC_X_PIPE_EMPTY), true},
      {"ERROR_NO_SITENAME (1919)", HRESULT_FROM_WIN32(ERROR_NO_SITENAME), false},
      {"ERROR_CANT_RESOLVE_FILENAME (1921)", HRESULT_FROM_WIN32(ERROR_CANT_RESOLVE_FILENAME), false},
      {"RPC_S_ENTRY_TYPE_MISMATCH (1922)", HRESULT_FROM_WIN32(RPC_S_ENTRY_TYPE_MISMATCH), true},
      // The RPC facility's first and last codes and its neighbours; the codes
      // beside the two disconnected-object results.
      {"RPC facility, code 0", MAKE_HRESULT(SEVERITY_ERROR, FACILITY_RPC, 0), true},
      {"RPC_E_UNEXPECTED", RPC_E_UNEXPECTED, true},
      {"dispatch facility, code 0", MAKE_HRESULT(SEVERITY_ERROR, FACILITY_DISPATCH, 0), false},
      {"CO_E_OBJISREG", CO_E_OBJISREG, false},
      {"CO_E_APPDIDNTREG", CO_E_APPDIDNTREG, false},
      {"MK_E_NO_NORMALIZED", MK_E_NO_NORMALIZED, false},
      {"MEM_E_INVALID_ROOT", MEM_E_INVALID_ROOT, false},
      {"E_FAIL", E_FAIL, false},
      {"E_UNEXPECTED", E_UNEXPECTED, false},
      {"E_ACCESSDENIED", E_ACCESSDENIED, false},
      {"interface-defined code", MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0200), false},
      {"Win32 code below the RPC codes", HRESULT_FROM_WIN32(ERROR_INSTALL_REMOTE_PROHIBITED), false},
      {"Win32 code after RPC_X_BAD_STUB_DATA", HRESULT_FROM_WIN32(ERROR_INVALID_USER_BUFFER), false},
      {"Win32 code after the RPC codes", HRESULT_FROM_WIN32(ERROR_KM_DRIVER_BLOCKED), false},
      {"RPC facility, success", MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_RPC, 0x0108), false},
      {"S_FALSE", S_FALSE, false},
  };
  for (const Case& c : cases) {
    for (ClockMode mode : {ClockApply, ClockApplyChecked}) {
      SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
      SetUp();
      ChooseResult(clocksim::OpSetClockSettings, c.result, false);
      double frequency = 123.25;
      EXPECT_EQ(AccessCpuClock(frequency, mode), !c.transport);
      EXPECT_TRUE(ClockHolds(123250000u));
    }
  }
}

// A thread whose COM was set up by others, in either apartment, keeps it as
// it was: the client's CoUninitialize balances only its own CoInitialize.
TEST_F(ClockClientTest, ComSetUpByTheCallerStaysSetUp) {
  for (const DWORD model : {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED}) {
    ASSERT_EQ(CallerInitialisesCom(model), S_OK) << model;
    double frequency = 0.0;
    EXPECT_TRUE(AccessCpuClock(frequency, ClockRead)) << model;
    EXPECT_EQ(frequency, 100.0) << model;
    // Still set up as before: a second call in that model is counted (S_FALSE).
    const HRESULT again = CallerInitialisesCom(model);
    EXPECT_EQ(again, S_FALSE) << model;
    if (SUCCEEDED(again)) CallerUninitialisesCom();
    CallerUninitialisesCom();
    EXPECT_TRUE(ComReleased()) << model;
  }
}

// A thread whose COM cannot be initialised makes no other COM call: the
// exchange fails at once, in every mode, with nothing to balance.
TEST_F(ClockClientTest, NoComCallWhenCoInitializeFails) {
  for (const HRESULT failure : {E_OUTOFMEMORY, E_UNEXPECTED, E_INVALIDARG}) {
    for (ClockMode mode : {ClockRead, ClockApply, ClockApplyChecked}) {
      SCOPED_TRACE(testing::Message() << "CoInitialize answers 0x" << std::hex << failure << ", mode " << mode);
      SetUp();
      ComInitFailure = failure;
      double frequency = 123.25;
      EXPECT_FALSE(AccessCpuClock(frequency, mode));
      EXPECT_EQ(frequency, 123.25);
      EXPECT_EQ(ComLibraryCalls, 0);
      EXPECT_EQ(static_cast<uint32_t>(ClockSim()->callCount), mark_) << "the controller was not reached";
      EXPECT_TRUE(ComReleased());
    }
  }
}

TEST_F(ClockClientTest, UnregisteredControllerFails) {
  ASSERT_TRUE(RegisterClockSimulator(false));
  double frequency = 55.0;
  const bool read = AccessCpuClock(frequency, ClockRead);
  const bool applied = AccessCpuClock(frequency, ClockApply);
  ASSERT_TRUE(RegisterClockSimulator(true));
  EXPECT_FALSE(read);
  EXPECT_FALSE(applied);
  EXPECT_EQ(frequency, 55.0);
  EXPECT_EQ(static_cast<uint32_t>(ClockSim()->callCount), mark_) << "no instance was made";
  EXPECT_TRUE(ComReleased());
}

TEST_F(ClockClientTest, ApplyNeverSendsAValueOutsideTheControllersRange) {
  const double refused[] = {
      0.0, -0.1, 0.0000009, 4294.967296, 5000.0,
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity()};
  for (double mhz : refused) {
    double frequency = mhz;
    EXPECT_FALSE(AccessCpuClock(frequency, ClockApply)) << mhz;
    EXPECT_FALSE(AccessCpuClock(frequency, ClockApplyChecked)) << mhz;
    EXPECT_FALSE(FrequencyFitsClock(mhz)) << mhz;
  }
  EXPECT_EQ(static_cast<uint32_t>(ClockSim()->callCount), mark_) << "nothing reached the controller";
  EXPECT_TRUE(FrequencyFitsClock(0.000001));
  EXPECT_TRUE(FrequencyFitsClock(4294.967295));
}

}  // namespace
