// Resume from sleep or hibernation, driven through the control handler in virtual time: the clock back at its default, the frequency restored or read again, one action per wake.
#include <string>
#include <vector>

#include "service/service_worker.h"
#include "test_support.h"
#include "tuning/button_poll.h"

namespace {

const std::string kStart = "Current CPU Freq is 100.000\r\n";

std::string Step(const char* mhz) { return std::string("Now Current CPU Freq is ") + mhz + "\r\n"; }
std::string Resumed(const char* mhz) { return std::string("Resumed: Current CPU Freq is ") + mhz + "\r\n"; }
ExpectedEvent ResumeRead(const char* mhz) { return {EVENT_RESUME_READ, kInfo, {mhz}}; }

// The wake: the clock generator is back at its power-on frequency (100 MHz)
// and Windows sends the resume event.
void Wake(DWORD event = PBT_APMRESUMEAUTOMATIC) {
  clocksim::LoseSettings(ClockSim());
  EXPECT_EQ(SendControl(SERVICE_CONTROL_POWEREVENT, event), static_cast<DWORD>(NO_ERROR));
}

class ResumeTest : public ServiceRunTest {};

// Two presses up (100.2 MHz), a sleep that loses the clock's setting, a press
// latched during the sleep, taken after the wake. Without a resume event (as
// before the service heard of resumes) that press jumps the clock from its
// default to 100.3 at once; with one, the service first puts 100.2 back
// (restore on) or goes on from the 100.0 it reads (restore off).
TEST_F(ResumeTest, AWakePutsTheFrequencyBackOrReadsTheClockBeforeThePressLatchedAcrossIt) {
  struct Case {
    const char* name;
    bool restore;
    bool resumeHeard;
    std::string afterWake;
    std::vector<uint32_t> hz;
    std::vector<ExpectedEvent> events;
  };
  const Case cases[] = {
      {"no resume heard: the press jumps from the default", false, false, Step("100.300"),
       {100100000u, 100199999u, 100299999u},
       {StartedEvent("100.000"), UpEvent("100.000", "100.100"), UpEvent("100.100", "100.200"),
        UpEvent("100.200", "100.300"),
        StoppedEvent("100.300")}},
      {"restore on: the frequency in use put back, then the press", true, true,
       Resumed("100.000") + Step("100.200") + Step("100.300"), {100100000u, 100199999u, 100199999u, 100299999u},
       {StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORE_NONE, kInfo, {}}, UpEvent("100.000", "100.100"),
        UpEvent("100.100", "100.200"), ResumeRead("100.000"), {EVENT_RESUME_REAPPLIED, kInfo, {"100.200"}},
        UpEvent("100.200", "100.300"), StoppedEvent("100.300")}},
      {"restore off: the press steps from what the clock runs at", false, true,
       Resumed("100.000") + Step("100.100"), {100100000u, 100199999u, 100100000u},
       {StartedEvent("100.000"), UpEvent("100.000", "100.100"), UpEvent("100.100", "100.200"), ResumeRead("100.000"),
        UpEvent("100.000", "100.100"), StoppedEvent("100.100")}},
  };
  for (const Case& c : cases) {
    Fresh();
    if (c.restore) SetParameterDword("RestoreFrequency", 1);
    const std::string log = RunPolls(3, [&](int poll) {
      Press('u');
      if (poll == 3) {
        if (c.resumeHeard) {
          Wake();
        } else {
          clocksim::LoseSettings(ClockSim());
        }
      }
    });
    const std::string restoreSkipped = c.restore ? "Restore skipped: no remembered CPU Freq!!\r\n" : "";
    EXPECT_EQ(log, kStart + restoreSkipped + Step("100.100") + Step("100.200") + c.afterWake) << c.name;
    EXPECT_EQ(AppliedHzAfter(clockMark_), c.hz) << c.name;
    EXPECT_EQ(boardsim::PendingLatches(BoardSim()), 0) << c.name << ": every press taken";
    ExpectEvents(c.events, c.name);
  }
}

// Windows sends PBT_APMRESUMEAUTOMATIC at every wake and PBT_APMRESUMESUSPEND
// too when a user woke the machine: one action per wake, whether the worker
// acts between the two events or not; the same event twice is two wakes. The
// rows with each event before a poll of its own are those that show a fault
// in the pairing: events of one sleep are one notice anyway.
TEST_F(ResumeTest, OneActionPerWakeWhenBothResumeEventsArrive) {
  const DWORD kSuspend = PBT_APMSUSPEND;
  const DWORD kAuto = PBT_APMRESUMEAUTOMATIC;
  const DWORD kUser = PBT_APMRESUMESUSPEND;
  struct Case {
    const char* name;
    std::vector<std::vector<DWORD>> eventsBeforePoll;  // events sent in the sleep before polls 1, 2, ...
    size_t actions;
  };
  const Case cases[] = {
      {"automatic alone", {{kSuspend, kAuto}}, 1},
      {"suspend-resume alone", {{kSuspend, kUser}}, 1},
      {"both, before one poll", {{kSuspend, kAuto, kUser}}, 1},
      {"both, in the other order", {{kSuspend, kUser, kAuto}}, 1},
      {"both, a poll between them", {{kSuspend, kAuto}, {kUser}}, 1},
      {"two wakes", {{kSuspend, kAuto, kUser}, {kSuspend, kAuto}}, 2},
      {"two wakes, the suspend between them unheard", {{kAuto}, {kAuto}}, 2},
      {"a wake after a pair, no suspend heard", {{kAuto, kUser}, {kAuto}}, 2},
      {"automatic, then suspend-resume, a poll each", {{kAuto}, {kUser}}, 1},
      {"suspend-resume, then automatic, a poll each", {{kUser}, {kAuto}}, 1},
      {"automatic twice, a poll each", {{kAuto}, {kAuto}}, 2},
      {"suspend-resume twice, a poll each", {{kUser}, {kUser}}, 2},
      {"automatic, a suspend, suspend-resume", {{kAuto}, {kSuspend}, {kUser}}, 2},
      {"suspend-resume, a suspend, automatic", {{kUser}, {kSuspend}, {kAuto}}, 2},
      {"a pair, then automatic alone, a poll each", {{kAuto}, {kUser}, {kAuto}}, 2},
      {"a pair, then suspend-resume alone, a poll each", {{kAuto}, {kUser}, {kUser}}, 2},
      {"two pairs in opposite orders, a poll each", {{kSuspend}, {kAuto}, {kUser}, {kSuspend}, {kUser}, {kAuto}}, 2},
      {"a suspend alone", {{kSuspend}}, 0},
      {"other power events", {{PBT_APMPOWERSTATUSCHANGE, PBT_POWERSETTINGCHANGE}}, 0},
  };
  for (const Case& c : cases) {
    Fresh();
    const std::string log = RunPolls(static_cast<int>(c.eventsBeforePoll.size()), [&](int poll) {
      for (DWORD event : c.eventsBeforePoll[poll - 1]) {
        EXPECT_EQ(SendControl(SERVICE_CONTROL_POWEREVENT, event), static_cast<DWORD>(NO_ERROR)) << c.name;
      }
    });
    std::string want = kStart;
    std::vector<ExpectedEvent> events = {StartedEvent("100.000")};
    for (size_t i = 0; i < c.actions; ++i) {
      want += Resumed("100.000");
      events.push_back(ResumeRead("100.000"));
    }
    events.push_back(StoppedEvent("100.000"));
    EXPECT_EQ(log, want) << c.name;
    ExpectEvents(events, c.name);
  }
}

// A stop or a shutdown wins over a wake noted in the same sleep, whichever
// came first: no clock call for the resume, the latched press still taken by
// the last poll.
TEST_F(ResumeTest, AStopOrShutdownWinsOverAPendingResume) {
  struct Case {
    const char* name;
    DWORD control;
    bool resumeFirst;
  };
  const Case cases[] = {
      {"resume, then stop", SERVICE_CONTROL_STOP, true},
      {"stop, then resume", SERVICE_CONTROL_STOP, false},
      {"resume, then shutdown", SERVICE_CONTROL_SHUTDOWN, true},
      {"shutdown, then resume", SERVICE_CONTROL_SHUTDOWN, false},
  };
  for (const Case& c : cases) {
    Fresh();
    SetParameterDword("RestoreFrequency", 1);
    SetParameterDword("LastFrequencyKHz", 100500);
    VirtualSleepHook = [&c, count = 0](DWORD ms) mutable {
      if (ms != kPollPeriodMs || ++count != 1) return;
      Press('u');
      if (c.resumeFirst) Wake();
      SendControl(c.control);
      if (!c.resumeFirst) Wake();
    };
    RunRegisteredService();
    EXPECT_EQ(ReadLogBytes(), kStart + Step("100.500") + Step("100.600")) << c.name;
    EXPECT_EQ(AppliedHzAfter(clockMark_), (std::vector<uint32_t>{100500000u, 100600000u})) << c.name;
    EXPECT_EQ(VirtualSleeps, std::vector<DWORD>({kPollPeriodMs, kStepPauseMs})) << c.name;
    ExpectEvents({StartedEvent("100.000", "0", "0", "on"), {EVENT_RESTORED, kInfo, {"100.500"}},
                  UpEvent("100.500", "100.600"), StoppedEvent("100.600")},
                 c.name);
  }
}

// The edges of a wake: the frequency unknown before it, the clock unreadable
// after it, the controller refusing the frequency, limits changed since the
// frequency was chosen. One press afterwards shows where the service went on
// from; an unknown frequency is read at the press, as at start.
TEST_F(ResumeTest, WhatAWakeDoesWhenTheFrequencyCannotBePutBack) {
  struct Case {
    const char* name;
    bool restore;
    void (*beforeStart)();
    void (*atWake)();
    std::string log;
    std::vector<uint32_t> hz;
    std::vector<ExpectedEvent> events;
  };
  const auto readFails = [] {
    ClockSim()->failOp = clocksim::OpGetClockSettings;
    ClockSim()->failCode = 5;
  };
  const auto readWorks = [] { ClockSim()->failOp = 0; };
  const std::string unknownStart = "Current CPU Freq is 0.000\r\n";
  const ExpectedEvent startUnknown = {EVENT_START_FREQUENCY_UNKNOWN, kWarning, {}};
  const ExpectedEvent unclean = {EVENT_RESTORE_SKIPPED_UNCLEAN, kWarning, {}};
  const Case cases[] = {
      {"unknown before, restore on: read at the wake", true, readFails, readWorks,
       unknownStart + Resumed("100.000") + "Resume restore skipped: CPU Freq unknown!!\r\n" + Step("100.100"),
       {100100000u},
       {StartedEvent("0.000", "0", "0", "on"), startUnknown, unclean, ResumeRead("100.000"),
        {EVENT_RESUME_SKIPPED_UNKNOWN, kWarning, {}}, UpEvent("100.000", "100.100"), StoppedEvent("100.100")}},
      {"unknown before, restore off: read at the wake", false, readFails, readWorks,
       unknownStart + Resumed("100.000") + Step("100.100"), {100100000u},
       {StartedEvent("0.000"), startUnknown, ResumeRead("100.000"), UpEvent("100.000", "100.100"),
        StoppedEvent("100.100")}},
      {"unreadable after, restore off: unknown until a press reads it", false, [] {}, readFails,
       kStart + Step("100.100") + Resumed("0.000") + "Press ignored: CPU Freq unknown!!\r\n", {100100000u},
       {StartedEvent("100.000"), UpEvent("100.000", "100.100"), ResumeRead("0.000"),
        {EVENT_PRESS_FREQUENCY_UNKNOWN, kWarning, {"up"}}, StoppedEvent("0.000")}},
      {"controller refuses, restore on: on from what it runs at", true, [] {},
       [] {
         ClockSim()->failOp = clocksim::OpSetClockSettings;
         ClockSim()->failCode = 7;
       },
       kStart + Step("100.100") + Resumed("100.000") +
           "Resume restore skipped: clock controller did not take CPU Freq 100.100!!\r\n" + Step("100.100"),
       {100100000u, 100100000u, 100100000u},
       {StartedEvent("100.000", "0", "0", "on"), unclean, UpEvent("100.000", "100.100"), ResumeRead("100.000"),
        {EVENT_RESUME_SKIPPED_NOT_TAKEN, kWarning, {"100.100"}},
        {EVENT_STEP_NOT_TAKEN, kWarning, {"100.000", "100.100", "up"}}, StoppedEvent("100.100")}},
      {"outside a limit set since, restore on: on from what it runs at", true, [] {},
       [] { SetParameterDword("MaxFrequencyKHz", 100050); },
       kStart + Step("100.100") + "Settings read again: MinFrequencyKHz 0 MaxFrequencyKHz 100050 RestoreFrequency 1\r\n" +
           Resumed("100.000") + "Resume restore skipped: CPU Freq 100.100 outside the limits!!\r\n" +
           "Press ignored: CPU Freq out of range!!\r\n",
       {100100000u},
       {StartedEvent("100.000", "0", "0", "on"), unclean, UpEvent("100.000", "100.100"),
        {EVENT_SETTINGS_READ, kInfo, {"0", "100050", "on", "none"}}, ResumeRead("100.000"),
        {EVENT_RESUME_SKIPPED_LIMITS, kWarning, {"100.100", "0", "100050"}},
        AboveMaximumEvent("100.000", "100.100", "100050"), StoppedEvent("100.000")}},
  };
  for (const Case& c : cases) {
    Fresh();
    CreateServiceKey();
    if (c.restore) {
      SetParameterDword("RestoreFrequency", 1);
      SetParameterDword("LastFrequencyKHz", 99000);
      SetParameterDword("LastFrequencyInUse", 1);  // no restore at start
    }
    c.beforeStart();
    const std::string log = RunPolls(3, [&](int poll) {
      if (poll == 1 && ClockSim()->failOp == 0) Press('u');
      if (poll == 2) {
        c.atWake();
        Wake();
      }
      if (poll == 3) Press('u');
    });
    const std::string skipped = c.restore ? "Restore skipped: last run did not end cleanly!!\r\n" : "";
    std::string want = c.log;
    want.insert(want.find("\r\n") + 2, skipped);  // after the start line
    EXPECT_EQ(log, want) << c.name;
    EXPECT_EQ(AppliedHzAfter(clockMark_), c.hz) << c.name;
    ExpectEvents(c.events, c.name);
  }
}

}  // namespace
