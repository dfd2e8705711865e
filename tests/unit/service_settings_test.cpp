// The service's settings against both simulators, in virtual time: limits, the remembered frequency, its restore and the in-use mark.
#include <cstring>
#include <string>
#include <utility>

#include "hardware/port_library.h"
#include "tuning/activity_log.h"
#include "service/remembered_frequency.h"
#include "service/service_settings.h"
#include "service/service_worker.h"
#include "test_support.h"
#include "tuning/button_poll.h"

namespace {

const std::string kStart = "Current CPU Freq is 100.000\r\n";
const std::string kRefused = "Press ignored: CPU Freq out of range!!\r\n";

std::string Step(const char* mhz) { return std::string("Now Current CPU Freq is ") + mhz + "\r\n"; }

void SetParameterText(const char* name, const char* text) {
  SetParameter(name, REG_SZ, text, static_cast<DWORD>(strlen(text) + 1));
}

// The value a DWORD parameter holds, or -1 when it is missing or not a DWORD.
long long Parameter(const char* name) {
  DWORD value = 0;
  return ParameterDword(name, value) ? static_cast<long long>(value) : -1;
}

class ServiceSettingsTest : public SimulatedBoardTest {
 protected:
  void SetUp() override {
    SimulatedBoardTest::SetUp();
    // The work loads and releases the library itself.
    ReleasePortLibrary(library_);
    library_ = nullptr;
    Fresh();
  }
  void TearDown() override {
    SendServiceStatus = SetServiceStatus;
    InterlockedExchange(&RunFlag, 1);
    SimulatedBoardTest::TearDown();
  }

  // Fresh simulators (a variant-2 board, the clock at 100 MHz), log, virtual
  // time and no Parameters key, for the next case of a table.
  void Fresh() {
    Restart();
    boardsim::SelectVariant(BoardSim(), 2);
    InterlockedExchange(&RunFlag, 1);
  }

  // Runs the service's work with one press per poll: 'u' and 'd' with the
  // 0.1 MHz step, 'U' and 'D' with the 1 MHz step; stopped after the poll of
  // the last press (after the first poll when there is none). The log.
  static std::string RunWithPresses(const std::string& presses) {
    VirtualSleepHook = [presses, polls = size_t{0}](DWORD ms) mutable {
      if (ms != kPollPeriodMs) return;
      if (polls < presses.size()) {
        const char press = presses[polls];
        SetPort(boardsim::StepPort(2), (press == 'U' || press == 'D') ? 0x40 : 0x00);
        boardsim::Press(BoardSim(), press == 'u' || press == 'U');
      }
      if (++polls >= presses.size()) InterlockedExchange(&RunFlag, 0);
    };
    EXPECT_EQ(RunServiceWork(), WorkStopped);
    return ReadLogBytes();
  }
};

// Limits in kHz against steps in MHz: the step landing exactly on a limit is
// taken (100.0 + 0.1 + 0.1 is 100.19999999999999 in double), the next one is
// refused as an out-of-range step is; ignored settings say why.
TEST_F(ServiceSettingsTest, LimitsTakeTheStepLandingOnThemAndRefuseTheNext) {
  struct Case {
    const char* name;
    void (*arrange)();
    const char* presses;
    std::string log;
    std::vector<uint32_t> hz;
    std::vector<ExpectedEvent> events;
  };
  const Case cases[] = {
      {"maximum alone", [] { SetParameterDword("MaxFrequencyKHz", 100200); }, "uuu",
       kStart + Step("100.100") + Step("100.200") + kRefused, {100100000u, 100199999u},
       {StartedEvent("100.000", "0", "100200"), UpEvent("100.000", "100.100"), UpEvent("100.100", "100.200"),
        AboveMaximumEvent("100.200", "100.300", "100200"), StoppedEvent("100.200")}},
      {"minimum alone", [] { SetParameterDword("MinFrequencyKHz", 99800); }, "ddd",
       kStart + Step("99.900") + Step("99.800") + kRefused, {99900000u, 99800000u},
       {StartedEvent("100.000", "99800", "0"), DownEvent("100.000", "99.900"), DownEvent("99.900", "99.800"),
        BelowMinimumEvent("99.800", "99.700", "99800"), StoppedEvent("99.800")}},
      {"both, across the range and back",
       [] {
         SetParameterDword("MinFrequencyKHz", 99800);
         SetParameterDword("MaxFrequencyKHz", 100200);
       },
       "uuuddddd",
       kStart + Step("100.100") + Step("100.200") + kRefused + Step("100.100") + Step("100.000") + Step("99.900") +
           Step("99.800") + kRefused,
       {100100000u, 100199999u, 100100000u, 100000000u, 99900000u, 99800000u},
       // The fourth to sixth step in a minute are left out: a poll and a pause
       // take 1.1 s, so the first step and the sixth are 6.6 s apart.
       {StartedEvent("100.000", "99800", "100200"), UpEvent("100.000", "100.100"), UpEvent("100.100", "100.200"),
        AboveMaximumEvent("100.200", "100.300", "100200"), DownEvent("100.200", "100.100"),
        BelowMinimumEvent("99.800", "99.700", "99800"), StepsLeftOutEvent("3", "6"), StoppedEvent("99.800")}},
      // Landing on a limit from the other side: 100.0 up three times and
      // down once is 100.19999999999999, below 100,200,000 Hz...
      {"minimum, landed on after going up", [] { SetParameterDword("MinFrequencyKHz", 100200); }, "uuudd",
       kStart + Step("100.100") + Step("100.200") + Step("100.300") + Step("100.200") + kRefused,
       {100100000u, 100199999u, 100299999u, 100199999u},
       {StartedEvent("100.000", "100200", "0"), UpEvent("100.000", "100.100"), UpEvent("100.100", "100.200"),
        UpEvent("100.200", "100.300"), BelowMinimumEvent("100.200", "100.100", "100200"), StepsLeftOutEvent("1", "3"),
        StoppedEvent("100.200")}},
      // ... and 100.0 down three times and up once is 99.80000000000001,
      // above 99,800 kHz.
      {"maximum, landed on after going down", [] { SetParameterDword("MaxFrequencyKHz", 99800); }, "ddduu",
       kStart + Step("99.900") + Step("99.800") + Step("99.700") + Step("99.800") + kRefused,
       {99900000u, 99800000u, 99700000u, 99800000u},
       {StartedEvent("100.000", "0", "99800"), DownEvent("100.000", "99.900"), DownEvent("99.900", "99.800"),
        DownEvent("99.800", "99.700"), AboveMaximumEvent("99.800", "99.900", "99800"), StepsLeftOutEvent("1", "3"),
        StoppedEvent("99.800")}},
      {"1 MHz steps", [] { SetParameterDword("MaxFrequencyKHz", 101000); }, "UU", kStart + Step("101.000") + kRefused,
       {101000000u},
       {StartedEvent("100.000", "0", "101000"), UpEvent("100.000", "101.000"),
        AboveMaximumEvent("101.000", "102.000", "101000"),
        StoppedEvent("101.000")}},
      {"equal limits hold the frequency",
       [] {
         SetParameterDword("MinFrequencyKHz", 100000);
         SetParameterDword("MaxFrequencyKHz", 100000);
       },
       "ud", kStart + kRefused + kRefused, {},
       {StartedEvent("100.000", "100000", "100000"), AboveMaximumEvent("100.000", "100.100", "100000"),
        BelowMinimumEvent("100.000", "99.900", "100000"), StoppedEvent("100.000")}},
      {"above the maximum: down taken, up refused", [] { SetParameterDword("MaxFrequencyKHz", 99500); }, "udd",
       kStart + kRefused + Step("99.900") + Step("99.800"), {99900000u, 99800000u},
       {StartedEvent("100.000", "0", "99500"), AboveMaximumEvent("100.000", "100.100", "99500"),
        DownEvent("100.000", "99.900"), DownEvent("99.900", "99.800"), StoppedEvent("99.800")}},
      {"below the minimum: up taken, down refused", [] { SetParameterDword("MinFrequencyKHz", 100500); }, "du",
       kStart + kRefused + Step("100.100"), {100100000u},
       {StartedEvent("100.000", "100500", "0"), BelowMinimumEvent("100.000", "99.900", "100500"),
        UpEvent("100.000", "100.100"), StoppedEvent("100.100")}},
      {"a 1 MHz step jumping over the range",
       [] {
         SetParameterDword("MinFrequencyKHz", 99200);
         SetParameterDword("MaxFrequencyKHz", 99500);
       },
       "D", kStart + kRefused, {},
       {StartedEvent("100.000", "99200", "99500"), BelowMinimumEvent("100.000", "99.000", "99200"),
        StoppedEvent("100.000")}},
      {"maximum 0", [] { SetParameterDword("MaxFrequencyKHz", 0); }, "uu",
       std::string("Setting ignored: MaxFrequencyKHz is 0!!\r\n") + kStart + Step("100.100") + Step("100.200"),
       {100100000u, 100199999u},
       {{EVENT_SETTING_ZERO, kWarning, {"MaxFrequencyKHz", kParametersInEvents}}, StartedEvent("100.000"),
        UpEvent("100.000", "100.100"), UpEvent("100.100", "100.200"), StoppedEvent("100.200")}},
      {"minimum 0, maximum kept",
       [] {
         SetParameterDword("MinFrequencyKHz", 0);
         SetParameterDword("MaxFrequencyKHz", 100100);
       },
       "ddu",
       std::string("Setting ignored: MinFrequencyKHz is 0!!\r\n") + kStart + Step("99.900") + Step("99.800") + Step("99.900"),
       {99900000u, 99800000u, 99900000u},
       {{EVENT_SETTING_ZERO, kWarning, {"MinFrequencyKHz", kParametersInEvents}},
        StartedEvent("100.000", "0", "100100"),
        DownEvent("100.000", "99.900"), DownEvent("99.900", "99.800"), UpEvent("99.800", "99.900"),
        StoppedEvent("99.900")}},
      {"inverted",
       [] {
         SetParameterDword("MinFrequencyKHz", 100100);
         SetParameterDword("MaxFrequencyKHz", 100000);
       },
       "ud", std::string("Settings ignored: MinFrequencyKHz above MaxFrequencyKHz!!\r\n") + kStart + Step("100.100") +
                 Step("100.000"),
       {100100000u, 100000000u},
       {{EVENT_LIMITS_INVERTED, kWarning, {"100100", "100000", kParametersInEvents}}, StartedEvent("100.000"),
        UpEvent("100.000", "100.100"), DownEvent("100.100", "100.000"), StoppedEvent("100.000")}},
      {"wrong types",
       [] {
         SetParameterText("MinFrequencyKHz", "99950");
         const DWORD bytes = 100050;  // four bytes, but REG_BINARY
         SetParameter("MaxFrequencyKHz", REG_BINARY, &bytes, sizeof bytes);
       },
       "du",
       "Setting ignored: MinFrequencyKHz is not a REG_DWORD!!\r\nSetting ignored: MaxFrequencyKHz is not a "
       "REG_DWORD!!\r\n" +
           kStart + Step("99.900") + Step("100.000"),
       {99900000u, 100000000u},
       {{EVENT_SETTING_NOT_DWORD, kWarning, {"MinFrequencyKHz", kParametersInEvents}},
        {EVENT_SETTING_NOT_DWORD, kWarning, {"MaxFrequencyKHz", kParametersInEvents}}, StartedEvent("100.000"),
        DownEvent("100.000", "99.900"), UpEvent("99.900", "100.000"), StoppedEvent("100.000")}},
      {"only the service's own values",
       [] {
         SetParameterDword("LastFrequencyKHz", 123456);
         SetParameterDword("LastFrequencyInUse", 0);
       },
       "ud", kStart + Step("100.100") + Step("100.000"), {100100000u, 100000000u},
       {StartedEvent("100.000"), UpEvent("100.000", "100.100"), DownEvent("100.100", "100.000"),
        StoppedEvent("100.000")}},
  };
  for (const Case& c : cases) {
    Fresh();
    c.arrange();
    EXPECT_EQ(RunWithPresses(c.presses), c.log) << c.name;
    EXPECT_EQ(AppliedHzAfter(clockMark_), c.hz) << c.name;
    ExpectEvents(c.events, c.name);
    EXPECT_EQ(BoardSim()->latchesAcked, static_cast<LONG>(strlen(c.presses))) << c.name << ": every press acknowledged";
    EXPECT_EQ(VirtualSleeps.size(), 2 * strlen(c.presses)) << c.name << ": a pause after every press, refused or not";
  }
}

// Without a Parameters key the work is exactly as before; afterwards the key
// holds only the service's own values, and the next start is the same again.
TEST_F(ServiceSettingsTest, NoParametersKeyRunsAsBeforeAndLeavesOnlyTheServiceValues) {
  const std::string today = kStart + Step("100.100") + Step("100.200") + Step("100.100");
  const std::vector<uint32_t> todayHz = {100100000u, 100199999u, 100100000u};
  const std::vector<ExpectedEvent> todayEvents = {StartedEvent("100.000"), UpEvent("100.000", "100.100"),
                                                  UpEvent("100.100", "100.200"), DownEvent("100.200", "100.100"),
                                                  StoppedEvent("100.100")};
  EXPECT_EQ(RunWithPresses("uud"), today);
  EXPECT_EQ(AppliedHzAfter(clockMark_), todayHz);
  ExpectEvents(todayEvents, "first run");
  EXPECT_EQ(Parameter("LastFrequencyKHz"), 100100);
  EXPECT_EQ(Parameter("LastFrequencyInUse"), 0);
  for (const char* setting : {"MinFrequencyKHz", "MaxFrequencyKHz", "RestoreFrequency"}) {
    EXPECT_FALSE(ParameterExists(setting)) << setting;
  }

  clocksim::Reset(ClockSim());
  clockMark_ = static_cast<uint32_t>(ClockSim()->callCount);
  ResetLog();
  InterlockedExchange(&RunFlag, 1);
  EXPECT_EQ(RunWithPresses("uud"), today);
  EXPECT_EQ(AppliedHzAfter(clockMark_), todayHz);
  ExpectEvents(todayEvents, "second run");
}

// Each step the controller takes is remembered at once, rounded to the kHz;
// a step the controller reports an error for is logged but not remembered.
TEST_F(ServiceSettingsTest, EveryStepTheControllerTakesIsRemembered) {
  SetParameterDword("MaxFrequencyKHz", 100200);
  std::vector<long long> remembered;  // read in each step's pause
  const std::string presses = "uuud";
  VirtualSleepHook = [&, polls = size_t{0}](DWORD ms) mutable {
    if (ms == kStepPauseMs) remembered.push_back(Parameter("LastFrequencyKHz"));
    if (ms != kPollPeriodMs) return;
    boardsim::Press(BoardSim(), presses[polls] == 'u');
    if (++polls == presses.size()) InterlockedExchange(&RunFlag, 0);
  };
  EXPECT_EQ(RunServiceWork(), WorkStopped);
  EXPECT_EQ(ReadLogBytes(), kStart + Step("100.100") + Step("100.200") + kRefused + Step("100.100"));
  EXPECT_EQ(remembered, (std::vector<long long>{100100, 100200, 100200, 100100}));
  ExpectEvents({StartedEvent("100.000", "0", "100200"), UpEvent("100.000", "100.100"), UpEvent("100.100", "100.200"),
                AboveMaximumEvent("100.200", "100.300", "100200"), DownEvent("100.200", "100.100"),
                StoppedEvent("100.100")});

  Fresh();
  SetParameterDword("LastFrequencyKHz", 99000);
  ClockSim()->failOp = clocksim::OpSetClockSettings;
  ClockSim()->failCode = 5;
  EXPECT_EQ(RunWithPresses("u"), kStart + Step("100.100"));
  EXPECT_EQ(AppliedHzAfter(clockMark_), std::vector<uint32_t>{100100000u});
  EXPECT_EQ(Parameter("LastFrequencyKHz"), 99000);
  ExpectEvents({StartedEvent("100.000"), {EVENT_STEP_NOT_TAKEN, kWarning, {"100.000", "100.100", "up"}},
                StoppedEvent("100.100")});
}

// With RestoreFrequency on, the remembered frequency is applied after the
// start line and logged as a step, or a line says why not. One "up" press
// afterwards shows which frequency the service went on from.
TEST_F(ServiceSettingsTest, RestoreAppliesTheRememberedFrequencyOrSaysWhyNot) {
  struct Case {
    const char* name;
    void (*arrange)();
    std::string log;
    std::vector<uint32_t> hz;
    std::vector<ExpectedEvent> events;
  };
  const std::string fromStart = Step("100.100");
  const ExpectedEvent startedOn = StartedEvent("100.000", "0", "0", "on");
  const ExpectedEvent upFromStart = UpEvent("100.000", "100.100");
  const ExpectedEvent stopped = StoppedEvent("100.100");
  const Case cases[] = {
      {"restored",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 100500);
       },
       kStart + Step("100.500") + Step("100.600"), {100500000u, 100600000u},
       {startedOn, {EVENT_RESTORED, kInfo, {"100.500"}}, UpEvent("100.500", "100.600"), StoppedEvent("100.600")}},
      {"restored onto the maximum",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("MaxFrequencyKHz", 100500);
         SetParameterDword("LastFrequencyKHz", 100500);
       },
       kStart + Step("100.500") + kRefused, {100500000u},
       {StartedEvent("100.000", "0", "100500", "on"), {EVENT_RESTORED, kInfo, {"100.500"}},
        AboveMaximumEvent("100.500", "100.600", "100500"), StoppedEvent("100.500")}},
      {"restored onto the minimum",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("MinFrequencyKHz", 100500);
         SetParameterDword("LastFrequencyKHz", 100500);
       },
       kStart + Step("100.500") + Step("100.600"), {100500000u, 100600000u},
       {StartedEvent("100.000", "100500", "0", "on"), {EVENT_RESTORED, kInfo, {"100.500"}},
        UpEvent("100.500", "100.600"),
        StoppedEvent("100.600")}},
      {"restored at the top of the clock's range",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 4294967);
       },
       kStart + Step("4294.967") + kRefused, {4294966999u},
       {startedOn, {EVENT_RESTORED, kInfo, {"4294.967"}},
        {EVENT_PRESS_OUT_OF_RANGE, kWarning, {"4294.967", "4295.067", "up"}}, StoppedEvent("4294.967")}},
      {"above the maximum",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("MaxFrequencyKHz", 100499);
         SetParameterDword("LastFrequencyKHz", 100500);
       },
       kStart + "Restore skipped: remembered CPU Freq 100.500 outside the limits!!\r\n" + fromStart, {100100000u},
       {StartedEvent("100.000", "0", "100499", "on"),
        {EVENT_RESTORE_SKIPPED_LIMITS, kWarning, {"100.500", "0", "100499"}}, upFromStart, stopped}},
      {"below the minimum",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("MinFrequencyKHz", 99800);
         SetParameterDword("LastFrequencyKHz", 99799);
       },
       kStart + "Restore skipped: remembered CPU Freq 99.799 outside the limits!!\r\n" + fromStart, {100100000u},
       {StartedEvent("100.000", "99800", "0", "on"),
        {EVENT_RESTORE_SKIPPED_LIMITS, kWarning, {"99.799", "99800", "0"}}, upFromStart, stopped}},
      {"zero",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 0);
       },
       kStart + "Restore skipped: remembered CPU Freq 0.000 out of the clock's range!!\r\n" + fromStart,
       {100100000u},
       {startedOn, {EVENT_RESTORE_SKIPPED_RANGE, kWarning, {"0.000"}}, upFromStart, stopped}},
      {"beyond 32-bit Hz",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 4294968);
       },
       kStart + "Restore skipped: remembered CPU Freq 4294.968 out of the clock's range!!\r\n" + fromStart,
       {100100000u},
       {startedOn, {EVENT_RESTORE_SKIPPED_RANGE, kWarning, {"4294.968"}}, upFromStart, stopped}},
      {"none remembered", [] { SetParameterDword("RestoreFrequency", 1); },
       kStart + "Restore skipped: no remembered CPU Freq!!\r\n" + fromStart, {100100000u},
       {startedOn, {EVENT_RESTORE_NONE, kInfo, {}}, upFromStart, stopped}},
      {"remembered value of the wrong type",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterText("LastFrequencyKHz", "100500");
       },
       kStart + "Restore skipped: LastFrequencyKHz is not a REG_DWORD!!\r\n" + fromStart, {100100000u},
       {startedOn, {EVENT_RESTORE_SKIPPED_NOT_DWORD, kWarning, {}}, upFromStart, stopped}},
      {"controller reports an error",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 100500);
         ClockSim()->failOp = clocksim::OpSetClockSettings;
         ClockSim()->failCode = 7;
       },
       kStart + "Restore skipped: clock controller did not take CPU Freq 100.500!!\r\n" + fromStart,
       {100500000u, 100100000u},
       {startedOn, {EVENT_RESTORE_SKIPPED_NOT_TAKEN, kWarning, {"100.500"}},
        {EVENT_STEP_NOT_TAKEN, kWarning, {"100.000", "100.100", "up"}}, stopped}},
      {"last run did not end cleanly",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 100500);
         SetParameterDword("LastFrequencyInUse", 1);
       },
       kStart + "Restore skipped: last run did not end cleanly!!\r\n" + fromStart, {100100000u},
       {startedOn, {EVENT_RESTORE_SKIPPED_UNCLEAN, kWarning, {}}, upFromStart, stopped}},
      {"in-use mark of the wrong type",
       [] {
         SetParameterDword("RestoreFrequency", 1);
         SetParameterDword("LastFrequencyKHz", 100500);
         SetParameterText("LastFrequencyInUse", "0");
       },
       kStart + "Restore skipped: last run did not end cleanly!!\r\n" + fromStart, {100100000u},
       {startedOn, {EVENT_RESTORE_SKIPPED_UNCLEAN, kWarning, {}}, upFromStart, stopped}},
      {"restore off (missing)", [] { SetParameterDword("LastFrequencyKHz", 100500); }, kStart + fromStart,
       {100100000u},
       {StartedEvent("100.000"), upFromStart, stopped}},
      {"restore off (0)",
       [] {
         SetParameterDword("RestoreFrequency", 0);
         SetParameterDword("LastFrequencyKHz", 100500);
       },
       kStart + fromStart, {100100000u},
       {StartedEvent("100.000"), upFromStart, stopped}},
      {"restore off, last run did not end cleanly",
       [] {
         SetParameterDword("LastFrequencyKHz", 100500);
         SetParameterDword("LastFrequencyInUse", 1);
       },
       kStart + fromStart, {100100000u},
       {StartedEvent("100.000"), upFromStart, stopped}},
      {"restore 2",
       [] {
         SetParameterDword("RestoreFrequency", 2);
         SetParameterDword("LastFrequencyKHz", 100500);
       },
       std::string("Setting ignored: RestoreFrequency is neither 0 nor 1!!\r\n") + kStart + fromStart, {100100000u},
       {{EVENT_SETTING_NOT_BOOLEAN, kWarning, {"RestoreFrequency", kParametersInEvents, "2"}}, StartedEvent("100.000"),
        upFromStart, stopped}},
      {"restore of the wrong type",
       [] {
         SetParameterText("RestoreFrequency", "1");
         SetParameterDword("LastFrequencyKHz", 100500);
       },
       std::string("Setting ignored: RestoreFrequency is not a REG_DWORD!!\r\n") + kStart + fromStart, {100100000u},
       {{EVENT_SETTING_NOT_DWORD, kWarning, {"RestoreFrequency", kParametersInEvents}}, StartedEvent("100.000"),
        upFromStart,
        stopped}},
  };
  for (const Case& c : cases) {
    Fresh();
    c.arrange();
    EXPECT_EQ(RunWithPresses("u"), c.log) << c.name;
    EXPECT_EQ(AppliedHzAfter(clockMark_), c.hz) << c.name;
    EXPECT_EQ(Parameter("LastFrequencyInUse"), 0) << c.name << ": cleared by the clean stop";
    ExpectEvents(c.events, c.name);
  }
}

// The mark is set from the start line to the clean stop. A run that ends
// without a stop leaves it set: the next start does not restore, and forgets
// the frequency that run was at, restore on or off, so that neither the start
// after it nor restore turned on later brings it back. A press chooses a new
// frequency, which the next clean start restores.
TEST_F(ServiceSettingsTest, AFrequencyInUseAtACrashIsNotRestoredUntilAPressChoosesAgain) {
  struct Case {
    const char* name;
    DWORD restoreAfterCrash;
    std::string logAfterCrash;
    std::vector<ExpectedEvent> eventsAfterCrash;
  };
  const Case cases[] = {
      {"restore on after the crash", 1, kStart + "Restore skipped: last run did not end cleanly!!\r\n",
       {StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORE_SKIPPED_UNCLEAN, kWarning, {}},
        StoppedEvent("100.000")}},
      {"restore off after the crash", 0, kStart, {StartedEvent("100.000"), StoppedEvent("100.000")}},
  };
  for (const Case& c : cases) {
    Fresh();
    SetParameterDword("RestoreFrequency", 1);
    SetParameterDword("LastFrequencyKHz", 100500);

    // A run that never gets its stop: the work's start, then nothing.
    double frequency = 100.0;
    StartRememberedFrequency(ReadServiceSettings(), frequency);
    EXPECT_EQ(frequency, 100.5) << c.name;
    EXPECT_EQ(Parameter("LastFrequencyInUse"), 1) << c.name;
    EXPECT_EQ(ReadLogBytes(), Step("100.500")) << c.name;
    ExpectEvents({{EVENT_RESTORED, kInfo, {"100.500"}}}, c.name);

    // The reboot: the controller is back at its default.
    SetParameterDword("RestoreFrequency", c.restoreAfterCrash);
    clocksim::Reset(ClockSim());
    clockMark_ = static_cast<uint32_t>(ClockSim()->callCount);
    ResetLog();
    std::vector<long long> markWhilePolling;
    VirtualSleepHook = [&](DWORD ms) {
      markWhilePolling.push_back(Parameter("LastFrequencyInUse"));
      if (ms == kPollPeriodMs) InterlockedExchange(&RunFlag, 0);
    };
    EXPECT_EQ(RunServiceWork(), WorkStopped) << c.name;
    EXPECT_EQ(ReadLogBytes(), c.logAfterCrash) << c.name;
    ExpectEvents(c.eventsAfterCrash, c.name);
    EXPECT_EQ(markWhilePolling, std::vector<long long>{1}) << c.name;
    EXPECT_TRUE(AppliedHzAfter(clockMark_).empty()) << c.name;
    EXPECT_EQ(Parameter("LastFrequencyInUse"), 0) << c.name;

    // Restore on, a clean start: nothing to restore; the press is remembered.
    SetParameterDword("RestoreFrequency", 1);
    ResetLog();
    InterlockedExchange(&RunFlag, 1);
    clocksim::Reset(ClockSim());
    clockMark_ = static_cast<uint32_t>(ClockSim()->callCount);
    EXPECT_EQ(RunWithPresses("u"), kStart + "Restore skipped: no remembered CPU Freq!!\r\n" + Step("100.100"))
        << c.name;
    EXPECT_EQ(AppliedHzAfter(clockMark_), std::vector<uint32_t>{100100000u}) << c.name;
    EXPECT_EQ(Parameter("LastFrequencyKHz"), 100100) << c.name;
    ExpectEvents({StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORE_NONE, kInfo, {}},
                  UpEvent("100.000", "100.100"), StoppedEvent("100.100")},
                 c.name);

    // The next clean start restores the frequency the press chose.
    ResetLog();
    InterlockedExchange(&RunFlag, 1);
    clocksim::Reset(ClockSim());
    clockMark_ = static_cast<uint32_t>(ClockSim()->callCount);
    EXPECT_EQ(RunWithPresses(""), kStart + Step("100.100")) << c.name;
    EXPECT_EQ(AppliedHzAfter(clockMark_), std::vector<uint32_t>{100100000u}) << c.name;
    EXPECT_EQ(Parameter("LastFrequencyInUse"), 0) << c.name;
    ExpectEvents({StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORED, kInfo, {"100.100"}},
                  StoppedEvent("100.100")},
                 c.name);
  }
}

LONG WINAPI RefuseDeletion(HKEY, LPCSTR) { return ERROR_ACCESS_DENIED; }

// Restore on, a remembered frequency found in use at a crash, and its
// deletion refused. The log of a start that then skips the restore.
std::string ArrangeAFrequencyThatCannotBeForgotten() {
  SetParameterDword("RestoreFrequency", 1);
  SetParameterDword("LastFrequencyKHz", 100500);
  SetParameterDword("LastFrequencyInUse", 1);
  DeleteRegistryValue = RefuseDeletion;
  return kStart + "Restore skipped: last run did not end cleanly!!\r\n";
}

// A frequency found in use at a crash that cannot be deleted stays guarded:
// the clean stop leaves the mark set, so the start after it does not restore
// it either, and deletes it once it can.
TEST_F(ServiceSettingsTest, AFrequencyThatCannotBeForgottenIsStillNotRestored) {
  const std::string skipped = ArrangeAFrequencyThatCannotBeForgotten();
  const std::vector<ExpectedEvent> skippedEvents = {StartedEvent("100.000", "0", "0", "on"),
                                                    {EVENT_RESTORE_SKIPPED_UNCLEAN, kWarning, {}},
                                                    StoppedEvent("100.000")};
  VirtualSleepHook = [](DWORD ms) {
    if (ms == kPollPeriodMs) InterlockedExchange(&RunFlag, 0);
  };
  EXPECT_EQ(RunServiceWork(), WorkStopped);
  DeleteRegistryValue = RegDeleteValueA;
  EXPECT_EQ(ReadLogBytes(), skipped);
  EXPECT_EQ(Parameter("LastFrequencyKHz"), 100500);
  EXPECT_EQ(Parameter("LastFrequencyInUse"), 1) << "left set by the clean stop";
  ExpectEvents(skippedEvents, "not deleted");

  ResetLog();
  InterlockedExchange(&RunFlag, 1);
  EXPECT_EQ(RunServiceWork(), WorkStopped);
  EXPECT_EQ(ReadLogBytes(), skipped);
  ExpectEvents(skippedEvents, "deleted");
  EXPECT_TRUE(AppliedHzAfter(clockMark_).empty());
  EXPECT_FALSE(ParameterExists("LastFrequencyKHz"));
  EXPECT_EQ(Parameter("LastFrequencyInUse"), 0);
}

// A start that fails before the start line touches neither the mark nor the
// clock: a crash it follows is still known at the next start.
TEST_F(ServiceSettingsTest, FailedStartLeavesTheMarkAsItWas) {
  for (long long mark : {-1LL, 1LL}) {
    Fresh();
    SetParameterDword("RestoreFrequency", 1);
    SetParameterDword("LastFrequencyKHz", 100500);
    if (mark >= 0) SetParameterDword("LastFrequencyInUse", static_cast<DWORD>(mark));
    memcpy(BoardSim()->record + 32, "TQ00XX00", 8);
    EXPECT_EQ(RunServiceWork(), WorkUnknownBoard) << mark;
    EXPECT_EQ(ReadLogBytes(), "Part Number Check Error!!\r\n") << mark;
    EXPECT_EQ(Parameter("LastFrequencyInUse"), mark) << mark;
    EXPECT_TRUE(ClockCallsAfter(clockMark_).empty()) << mark;
    ExpectEvents({{EVENT_START_UNKNOWN_BOARD, kError, {"TQ00XX00", "3"}}}, std::to_string(mark));
  }
}

// The service key made again as volatile, without Parameters: the lasting
// Parameters key, and with it the in-use mark, cannot be created under it.
bool MakeServiceKeyVolatile() {
  RemoveServiceParameters();
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Vexaclkd", 0, nullptr,
                      REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// Without the mark a crash at the restored frequency would restore it again:
// a start that cannot set the mark does not restore. (Under a volatile
// service key the lasting Parameters key cannot be created.)
TEST_F(ServiceSettingsTest, NoRestoreWhenTheMarkCannotBeSet) {
  SetParameterDword("RestoreFrequency", 1);
  SetParameterDword("LastFrequencyKHz", 100500);
  const ServiceSettings settings = ReadServiceSettings();
  ASSERT_TRUE(MakeServiceKeyVolatile());

  double frequency = 100.0;
  EndRememberedFrequency(StartRememberedFrequency(settings, frequency));
  EXPECT_EQ(frequency, 100.0);
  EXPECT_EQ(ReadLogBytes(), "Restore skipped: cannot mark CPU Freq in use!!\r\n");
  ExpectEvents({{EVENT_RESTORE_SKIPPED_NO_MARK, kWarning, {}}});
  EXPECT_TRUE(ClockCallsAfter(clockMark_).empty());
  EXPECT_FALSE(ParameterExists("LastFrequencyInUse"));
}

// Each status report of a run, with the in-use mark as it was then.
std::vector<std::pair<DWORD, long long>> MarkAtReports;
std::string LogAtRunning;
BOOL WINAPI WatchReport(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status) {
  MarkAtReports.push_back({status->dwCurrentState, Parameter("LastFrequencyInUse")});
  if (status->dwCurrentState == SERVICE_RUNNING) LogAtRunning = ReadLogBytes();
  return TRUE;
}

// The restore is part of the start (done before running is reported), and
// stop and shutdown both clear the mark before stopped is reported: after
// that the process may end at any moment.
TEST_F(ServiceSettingsTest, StopAndShutdownClearTheMarkBeforeStoppedIsReported) {
  for (DWORD control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}) {
    Fresh();
    SetParameterDword("RestoreFrequency", 1);
    SetParameterDword("LastFrequencyKHz", 100500);
    MarkAtReports.clear();
    LogAtRunning.clear();
    SendServiceStatus = WatchReport;
    VirtualSleepHook = [control](DWORD ms) {
      if (ms != kPollPeriodMs) return;
      SendControl(control);
    };
    RunRegisteredService();
    SendServiceStatus = SetServiceStatus;

    const std::vector<std::pair<DWORD, long long>> want = {
        {SERVICE_START_PENDING, -1}, {SERVICE_START_PENDING, -1}, {SERVICE_START_PENDING, -1},
        {SERVICE_RUNNING, 1},        {SERVICE_STOP_PENDING, 1},   {SERVICE_STOPPED, 0}};
    EXPECT_EQ(MarkAtReports, want) << "control " << control;
    EXPECT_EQ(LogAtRunning, kStart + Step("100.500")) << "control " << control;
    ExpectEvents({StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORED, kInfo, {"100.500"}},
                  StoppedEvent("100.500")},
                 "control " + std::to_string(control));
  }
}

}  // namespace

namespace {

// Each flush of a key, with the in-use mark read through the flushed key's
// own handle, and the clock calls made and the frequencies sent before it,
// counted from FlushClockMark.
struct Flush {
  long long mark;
  size_t clockCallsBefore;
  size_t appliedBefore;
};
std::vector<Flush> Flushes;
uint32_t FlushClockMark = 0;
LONG FlushAnswer = ERROR_SUCCESS;

LONG WINAPI RecordFlush(HKEY key) {
  DWORD type = REG_NONE;
  DWORD mark = 0;
  DWORD size = sizeof mark;
  const bool read = RegQueryValueExA(key, "LastFrequencyInUse", nullptr, &type, reinterpret_cast<BYTE*>(&mark),
                                     &size) == ERROR_SUCCESS && type == REG_DWORD;
  Flushes.push_back(Flush{read ? static_cast<long long>(mark) : -1, ClockCallsAfter(FlushClockMark).size(),
                          AppliedHzAfter(FlushClockMark).size()});
  return FlushAnswer == ERROR_SUCCESS ? RegFlushKey(key) : FlushAnswer;
}

// A freeze at the restored frequency must find the mark after the reboot: the
// Parameters key holding it is flushed to disk before any clock call of the
// restore. A flush that fails is a mark that may not be on disk: no restore,
// and the mark is still cleared at the clean stop. Without restore nothing
// is flushed. (Wine's registry ignores the flush itself and writes its file
// at its own pace, so its effect on disk cannot be seen here.)
TEST_F(ServiceSettingsTest, TheMarkIsFlushedToDiskBeforeTheRestoredFrequencyIsApplied) {
  struct Case {
    const char* name;
    DWORD restore;
    LONG flushAnswer;
    std::vector<std::pair<long long, size_t>> flushes;  // mark, clock calls before
    std::string log;
    std::vector<uint32_t> hz;
    std::vector<ExpectedEvent> events;
  };
  const Case cases[] = {
      {"restored", 1, ERROR_SUCCESS, {{1, 0}}, Step("100.500"), {100500000u}, {{EVENT_RESTORED, kInfo, {"100.500"}}}},
      {"flush fails", 1, ERROR_ACCESS_DENIED, {{1, 0}}, "Restore skipped: cannot mark CPU Freq in use!!\r\n", {},
       {{EVENT_RESTORE_SKIPPED_NO_MARK, kWarning, {}}}},
      {"restore off", 0, ERROR_SUCCESS, {}, "", {}, {}},
  };
  for (const Case& c : cases) {
    Fresh();
    SetParameterDword("RestoreFrequency", c.restore);
    SetParameterDword("LastFrequencyKHz", 100500);
    Flushes.clear();
    FlushClockMark = clockMark_;
    FlushAnswer = c.flushAnswer;
    FlushRegistryKey = RecordFlush;
    double frequency = 100.0;
    const InUseMark mark = StartRememberedFrequency(ReadServiceSettings(), frequency);
    FlushRegistryKey = RegFlushKey;
    EXPECT_TRUE(mark.clearAtStop) << c.name;
    EXPECT_FALSE(mark.guardsCrash) << c.name;
    std::vector<std::pair<long long, size_t>> flushes;
    for (const Flush& f : Flushes) flushes.push_back({f.mark, f.clockCallsBefore});
    EXPECT_EQ(flushes, c.flushes) << c.name;
    EXPECT_EQ(ReadLogBytes(), c.log) << c.name;
    EXPECT_EQ(AppliedHzAfter(clockMark_), c.hz) << c.name;
    ExpectEvents(c.events, c.name);
    EndRememberedFrequency(mark);
    EXPECT_EQ(Parameter("LastFrequencyInUse"), 0) << c.name;
  }
}

// The mark and the number of frequencies sent to the clock, at each flush.
std::vector<std::pair<long long, size_t>> MarkAndAppliedAtFlushes() {
  std::vector<std::pair<long long, size_t>> seen;
  for (const Flush& f : Flushes) seen.push_back({f.mark, f.appliedBefore});
  return seen;
}

class ResumeMarkTest : public ServiceRunTest {
 protected:
  void TearDown() override {
    FlushRegistryKey = RegFlushKey;
    ServiceRunTest::TearDown();
  }
};

// Restore turned on while the service runs: its start flushed nothing, so the
// wake's re-apply sets the mark and flushes it before the frequency goes back
// to the clock; a freeze at it then finds the mark after the reboot. A flush
// that fails skips the re-apply; the clean stop clears the mark either way.
TEST_F(ResumeMarkTest, AResumeFlushesTheMarkBeforeTheFrequencyGoesBack) {
  struct Case {
    const char* name;
    LONG flushAnswer;
    std::string afterWake;
    std::vector<uint32_t> hzAfterWake;
    std::vector<ExpectedEvent> eventsAfterWake;  // after the clock's reading
  };
  const Case cases[] = {
      {"flushed", ERROR_SUCCESS, Step("100.100"), {100100000u},
       {{EVENT_RESUME_REAPPLIED, kInfo, {"100.100"}}, StoppedEvent("100.100")}},
      {"flush fails", ERROR_ACCESS_DENIED, "Resume restore skipped: cannot mark CPU Freq in use!!\r\n", {},
       {{EVENT_RESUME_SKIPPED_NO_MARK, kWarning, {"100.100"}}, StoppedEvent("100.000")}},
  };
  for (const Case& c : cases) {
    Fresh();
    CreateServiceKey();  // watched from the start
    Flushes.clear();
    FlushAnswer = c.flushAnswer;
    FlushRegistryKey = RecordFlush;
    uint32_t wakeMark = 0;
    const std::string log = RunPolls(3, [&](int poll) {
      if (poll == 1) Press('u');
      if (poll == 2) SetParameterDword("RestoreFrequency", 1);
      if (poll == 3) {
        EXPECT_TRUE(Flushes.empty()) << c.name << ": nothing flushed with restore off";
        wakeMark = static_cast<uint32_t>(ClockSim()->callCount);
        FlushClockMark = wakeMark;
        clocksim::LoseSettings(ClockSim());
        SendControl(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC);
      }
    });
    FlushRegistryKey = RegFlushKey;
    EXPECT_EQ(log, kStart + Step("100.100") +
                       "Settings read again: MinFrequencyKHz 0 MaxFrequencyKHz 0 RestoreFrequency 1\r\n" +
                       "Resumed: Current CPU Freq is 100.000\r\n" + c.afterWake)
        << c.name;
    EXPECT_EQ(MarkAndAppliedAtFlushes(), (std::vector<std::pair<long long, size_t>>{{1, 0}}))
        << c.name << ": the mark flushed before the frequency went back";
    EXPECT_EQ(AppliedHzAfter(wakeMark), c.hzAfterWake) << c.name;
    EXPECT_EQ(Parameter("LastFrequencyInUse"), 0) << c.name;
    std::vector<ExpectedEvent> events = {StartedEvent("100.000"), UpEvent("100.000", "100.100"),
                                         {EVENT_SETTINGS_READ, kInfo, {"0", "0", "on", "none"}},
                                         {EVENT_RESUME_READ, kInfo, {"100.000"}}};
    events.insert(events.end(), c.eventsAfterWake.begin(), c.eventsAfterWake.end());
    ExpectEvents(events, c.name);
  }
}

// A start that found the mark set and could not delete the frequency it
// guards leaves the mark to the crash. A wake's re-apply writes the mark
// again, but the frequency is still there: the clean stop leaves the mark
// set, and the next start does not restore that frequency but forgets it.
TEST_F(ResumeMarkTest, AResumeDoesNotClearTheMarkOfAFrequencyThatCannotBeForgotten) {
  const std::string skipped = ArrangeAFrequencyThatCannotBeForgotten();
  uint32_t wakeMark = 0;
  const std::string log = RunPolls(2, [&](int poll) {
    if (poll == 2) {
      wakeMark = static_cast<uint32_t>(ClockSim()->callCount);
      ClockSim()->settings[1][0] = 99000000;  // the wake brought the clock back to another value
      SendControl(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC);
    }
  });
  DeleteRegistryValue = RegDeleteValueA;
  EXPECT_EQ(log, skipped + "Resumed: Current CPU Freq is 99.000\r\n" + Step("100.000"));
  EXPECT_EQ(AppliedHzAfter(wakeMark), std::vector<uint32_t>{100000000u}) << "the wake's re-apply";
  EXPECT_EQ(Parameter("LastFrequencyKHz"), 100500);
  EXPECT_EQ(Parameter("LastFrequencyInUse"), 1) << "left set by the clean stop";
  const ExpectedEvent started = StartedEvent("100.000", "0", "0", "on");
  const ExpectedEvent unclean = {EVENT_RESTORE_SKIPPED_UNCLEAN, kWarning, {}};
  ExpectEvents({started, unclean, {EVENT_RESUME_READ, kInfo, {"99.000"}}, {EVENT_RESUME_REAPPLIED, kInfo, {"100.000"}},
                StoppedEvent("100.000")},
               "the run with the wake");

  // The next start, with the registry as that run left it.
  ResetLog();
  clocksim::Reset(ClockSim());
  clockMark_ = static_cast<uint32_t>(ClockSim()->callCount);
  EXPECT_EQ(RunPolls(0, [](int) {}), skipped);
  EXPECT_TRUE(AppliedHzAfter(clockMark_).empty()) << "nothing restored";
  EXPECT_FALSE(ParameterExists("LastFrequencyKHz"));
  EXPECT_EQ(Parameter("LastFrequencyInUse"), 0);
  ExpectEvents({started, unclean, StoppedEvent("100.000")}, "the next start");
}

// The frequency in use always fits the clock in a run (it was read from the
// clock or checked before it was applied), so only a direct call shows that a
// resume would not send one that does not.
TEST_F(ServiceSettingsTest, AResumeDoesNotApplyAFrequencyOutsideTheClocksRange) {
  SetParameterDword("RestoreFrequency", 1);
  InUseMark mark = {true, false};
  double frequency = 5000.0;
  ResumeFrequency(ReadServiceSettings(), mark, frequency);
  EXPECT_EQ(frequency, 100.0) << "goes on from what the clock reads";
  EXPECT_EQ(ReadLogBytes(), "Resumed: Current CPU Freq is 100.000\r\n"
                            "Resume restore skipped: CPU Freq 5000.000 out of the clock's range!!\r\n");
  EXPECT_TRUE(AppliedHzAfter(clockMark_).empty());
  ExpectEvents({{EVENT_RESUME_READ, kInfo, {"100.000"}}, {EVENT_RESUME_SKIPPED_RANGE, kWarning, {"5000.000"}}});
  EndRememberedFrequency(mark);
}

// A start that could not set the mark (here under a volatile service key) did
// not restore; once the key can hold it, a wake's re-apply sets the mark, and
// the clean stop of that run clears it again: a mark left set would make the
// next start take a clean run for a crash.
TEST_F(ServiceSettingsTest, AResumeMarksARunItsStartCouldNotMark) {
  SetParameterDword("RestoreFrequency", 1);
  const ServiceSettings settings = ReadServiceSettings();
  ASSERT_TRUE(MakeServiceKeyVolatile());
  double frequency = 100.5;
  InUseMark mark = StartRememberedFrequency(settings, frequency);
  EXPECT_FALSE(mark.clearAtStop);
  ExpectEvents({{EVENT_RESTORE_SKIPPED_NO_MARK, kWarning, {}}}, "start");
  RemoveServiceParameters();
  CreateServiceKey();

  Flushes.clear();
  FlushClockMark = clockMark_;
  FlushAnswer = ERROR_SUCCESS;
  FlushRegistryKey = RecordFlush;
  ResumeFrequency(settings, mark, frequency);
  FlushRegistryKey = RegFlushKey;
  EXPECT_TRUE(mark.clearAtStop);
  EXPECT_EQ(frequency, 100.5);
  EXPECT_EQ(MarkAndAppliedAtFlushes(), (std::vector<std::pair<long long, size_t>>{{1, 0}}));
  EXPECT_EQ(AppliedHzAfter(clockMark_), std::vector<uint32_t>{100500000u});
  ExpectEvents({{EVENT_RESUME_READ, kInfo, {"100.000"}}, {EVENT_RESUME_REAPPLIED, kInfo, {"100.500"}}}, "resume");
  EndRememberedFrequency(mark);
  EXPECT_EQ(Parameter("LastFrequencyInUse"), 0);
}

// A start that found a crash's mark and forgot its frequency but could not
// write the mark again left it set, not its own: once a wake's re-apply has
// written it, nothing from the crash is left, and the clean stop clears it,
// so that the next start does not take this clean run for a crash. A mark
// that still guards a crash's frequency stays set.
TEST_F(ServiceSettingsTest, AResumeTakesOverACrashMarkOnlyWhenNothingOfTheCrashIsLeft) {
  struct Case {
    const char* name;
    bool guardsCrash;
    long long markAfterStop;
  };
  const Case cases[] = {{"the crash's frequency forgotten", false, 0}, {"the crash's frequency still there", true, 1}};
  for (const Case& c : cases) {
    Fresh();
    SetParameterDword("RestoreFrequency", 1);
    SetParameterDword("LastFrequencyInUse", 1);
    InUseMark mark = {false, c.guardsCrash};
    double frequency = 100.5;
    ResumeFrequency(ReadServiceSettings(), mark, frequency);
    EXPECT_EQ(AppliedHzAfter(clockMark_), std::vector<uint32_t>{100500000u}) << c.name;
    ExpectEvents({{EVENT_RESUME_READ, kInfo, {"100.000"}}, {EVENT_RESUME_REAPPLIED, kInfo, {"100.500"}}}, c.name);
    EndRememberedFrequency(mark);
    EXPECT_EQ(Parameter("LastFrequencyInUse"), c.markAfterStop) << c.name;
  }
}

}  // namespace
