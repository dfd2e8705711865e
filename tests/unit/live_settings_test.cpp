// Live settings, in virtual time: changes under the Parameters key taken between two polls, never inside one; paramchange forcing a read; the service's own writes not taken for a change.
#include <string>
#include <vector>

#include "service/service_worker.h"
#include "test_support.h"
#include "tuning/button_poll.h"

namespace {

const std::string kStart = "Current CPU Freq is 100.000\r\n";
const std::string kRefused = "Press ignored: CPU Freq out of range!!\r\n";

std::string Step(const char* mhz) { return std::string("Now Current CPU Freq is ") + mhz + "\r\n"; }

std::string ReadAgain(DWORD minimum, DWORD maximum, int restore) {
  return "Settings read again: MinFrequencyKHz " + std::to_string(minimum) + " MaxFrequencyKHz " +
         std::to_string(maximum) + " RestoreFrequency " + std::to_string(restore) + "\r\n";
}

ExpectedEvent ReadAgainEvent(const char* minKHz, const char* maxKHz, const char* restore = "off",
                             const char* fromPolicy = "none") {
  return {EVENT_SETTINGS_READ, kInfo, {minKHz, maxKHz, restore, fromPolicy}};
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// As installed: the service's key is there, its Parameters key not yet. The
// registry's waits are counted as Windows keeps them: a key given a second
// pending wait fails the test.
class LiveSettingsTest : public ServiceRunTest {
 protected:
  void SetUp() override {
    ServiceRunTest::SetUp();
    CreateServiceKey();
    StartCountingRegistryWaits();
  }
  void TearDown() override {
    StopCountingRegistryWaits();
    ServiceRunTest::TearDown();
  }
};

// One press up per poll; before it, the administrator's change of that poll.
// Each change is in force for the press of the same poll, with one line.
TEST_F(LiveSettingsTest, ALimitAddedChangedAndRemovedTakesEffectAtTheNextPoll) {
  const std::vector<void (*)()> changes = {
      [] {},
      [] { SetParameterDword("MaxFrequencyKHz", 100100); },  // the key made by this
      [] { SetParameterDword("MaxFrequencyKHz", 100200); },
      [] { DeleteParameter("MaxFrequencyKHz"); },
      [] { SetParameterDword("MinFrequencyKHz", 100300); },
      [] { DeleteParametersKey(); },
  };
  const std::string log = RunPolls(static_cast<int>(changes.size()), [&](int poll) {
    changes[poll - 1]();
    Press(poll == 5 ? 'd' : 'u');
  });
  EXPECT_EQ(log, kStart + Step("100.100") + ReadAgain(0, 100100, 0) + kRefused + ReadAgain(0, 100200, 0) +
                     Step("100.200") + ReadAgain(0, 0, 0) + Step("100.300") + ReadAgain(100300, 0, 0) + kRefused +
                     ReadAgain(0, 0, 0) + Step("100.400"));
  EXPECT_EQ(AppliedHzAfter(clockMark_), (std::vector<uint32_t>{100100000u, 100199999u, 100299999u, 100399999u}));
  // Within a minute the fourth step and the fourth and fifth read are left
  // out, and counted at the stop: a poll and a pause take 1.1 s.
  ExpectEvents({StartedEvent("100.000"), UpEvent("100.000", "100.100"), ReadAgainEvent("0", "100100"),
                AboveMaximumEvent("100.100", "100.200", "100100"), ReadAgainEvent("0", "100200"),
                UpEvent("100.100", "100.200"),
                ReadAgainEvent("0", "0"), UpEvent("100.200", "100.300"),
                BelowMinimumEvent("100.300", "100.200", "100300"), StepsLeftOutEvent("1", "5"),
                {EVENT_REPEATS_LEFT_OUT, kInfo, {"2", "500", "4"}}, StoppedEvent("100.400")});
}

// A re-read checks as a start does, with the same lines, and never restores.
TEST_F(LiveSettingsTest, AReadAgainGivesTheLinesOfAStartAndNeverRestores) {
  struct Case {
    const char* name;
    void (*change)();
    std::string lines;
    std::vector<ExpectedEvent> events;  // of the read
  };
  const Case cases[] = {
      {"maximum 0", [] { SetParameterDword("MaxFrequencyKHz", 0); },
       "Setting ignored: MaxFrequencyKHz is 0!!\r\n" + ReadAgain(0, 0, 0),
       {{EVENT_SETTING_ZERO, kWarning, {"MaxFrequencyKHz", kParametersInEvents}}, ReadAgainEvent("0", "0")}},
      {"minimum of the wrong type", [] { SetParameter("MinFrequencyKHz", REG_SZ, "99", 3); },
       "Setting ignored: MinFrequencyKHz is not a REG_DWORD!!\r\n" + ReadAgain(0, 0, 0),
       {{EVENT_SETTING_NOT_DWORD, kWarning, {"MinFrequencyKHz", kParametersInEvents}}, ReadAgainEvent("0", "0")}},
      {"inverted",
       [] {
         SetParameterDword("MinFrequencyKHz", 100200);
         SetParameterDword("MaxFrequencyKHz", 100100);
       },
       "Settings ignored: MinFrequencyKHz above MaxFrequencyKHz!!\r\n" + ReadAgain(0, 0, 0),
       {{EVENT_LIMITS_INVERTED, kWarning, {"100200", "100100", kParametersInEvents}}, ReadAgainEvent("0", "0")}},
      {"restore 2", [] { SetParameterDword("RestoreFrequency", 2); },
       "Setting ignored: RestoreFrequency is neither 0 nor 1!!\r\n" + ReadAgain(0, 0, 0),
       {{EVENT_SETTING_NOT_BOOLEAN, kWarning, {"RestoreFrequency", kParametersInEvents, "2"}},
        ReadAgainEvent("0", "0")}},
      {"restore turned on, a frequency remembered", [] { SetParameterDword("RestoreFrequency", 1); },
       ReadAgain(0, 0, 1), {ReadAgainEvent("0", "0", "on")}},
  };
  for (const Case& c : cases) {
    Fresh();
    CreateServiceKey();
    SetParameterDword("LastFrequencyKHz", 100500);
    const std::string log = RunPolls(1, [&](int) {
      c.change();
      Press('u');
    });
    EXPECT_EQ(log, kStart + c.lines + Step("100.100")) << c.name;
    EXPECT_EQ(AppliedHzAfter(clockMark_), std::vector<uint32_t>{100100000u}) << c.name;
    std::vector<ExpectedEvent> events = {StartedEvent("100.000")};
    events.insert(events.end(), c.events.begin(), c.events.end());
    events.push_back(UpEvent("100.000", "100.100"));
    events.push_back(StoppedEvent("100.100"));
    ExpectEvents(events, c.name);
  }
}

// A change made while a poll runs (here in the pause after its first step)
// is taken after that poll, so that the poll's second step still follows the
// limits it began with.
TEST_F(LiveSettingsTest, AChangeDuringAPollIsTakenAfterIt) {
  VirtualSleepHook = [count = 0](DWORD ms) mutable {
    if (ms == kStepPauseMs && count == 1) SetParameterDword("MaxFrequencyKHz", 99950);
    if (ms != kPollPeriodMs) return;
    ++count;
    if (count == 1) {
      Press('d');
      Press('u');
    }
    if (count == 2) Press('u');
    if (count == 3) SendControl(SERVICE_CONTROL_STOP);
  };
  RunRegisteredService();
  EXPECT_EQ(ReadLogBytes(), kStart + Step("99.900") + Step("100.000") + ReadAgain(0, 99950, 0) + kRefused);
  EXPECT_EQ(AppliedHzAfter(clockMark_), (std::vector<uint32_t>{99900000u, 100000000u}));
  ExpectEvents({StartedEvent("100.000"), DownEvent("100.000", "99.900"), UpEvent("99.900", "100.000"),
                ReadAgainEvent("0", "99950"), AboveMaximumEvent("100.000", "100.100", "99950"),
                StoppedEvent("100.000")});
}

// One read each time the key is found changed: a burst within one sleep is
// one read; a change and its undo within one sleep leave nothing to read.
TEST_F(LiveSettingsTest, ABurstOfChangesIsOneRead) {
  struct Case {
    const char* name;
    std::vector<void (*)()> changesBeforePoll;  // before polls 1, 2, ...
    std::string lines;
    std::vector<ExpectedEvent> events;  // of the reads
  };
  const Case cases[] = {
      {"a burst before one poll",
       {[] {
         for (DWORD maximum = 100900; maximum >= 100500; maximum -= 100) SetParameterDword("MaxFrequencyKHz", maximum);
         SetParameterDword("MinFrequencyKHz", 99000);
         SetParameterDword("RestoreFrequency", 0);
       }},
       ReadAgain(99000, 100500, 0), {ReadAgainEvent("99000", "100500")}},
      {"one change before each of three polls",
       {[] { SetParameterDword("MaxFrequencyKHz", 100900); }, [] { SetParameterDword("MaxFrequencyKHz", 100800); },
        [] { SetParameterDword("MaxFrequencyKHz", 100700); }},
       ReadAgain(0, 100900, 0) + ReadAgain(0, 100800, 0) + ReadAgain(0, 100700, 0),
       {ReadAgainEvent("0", "100900"), ReadAgainEvent("0", "100800"), ReadAgainEvent("0", "100700")}},
      {"a change undone before the poll",
       {[] {
         SetParameterDword("MaxFrequencyKHz", 100900);
         DeleteParametersKey();
       }},
       "", {}},
      {"the same value written again", {[] { SetParameterDword("MaxFrequencyKHz", 100900); }, [] {
         SetParameterDword("MaxFrequencyKHz", 100900);
       }},
       ReadAgain(0, 100900, 0), {ReadAgainEvent("0", "100900")}},
  };
  for (const Case& c : cases) {
    Fresh();
    CreateServiceKey();
    const std::string log =
        RunPolls(static_cast<int>(c.changesBeforePoll.size()), [&](int poll) { c.changesBeforePoll[poll - 1](); });
    EXPECT_EQ(log, kStart + c.lines) << c.name;
    std::vector<ExpectedEvent> events = {StartedEvent("100.000")};
    events.insert(events.end(), c.events.begin(), c.events.end());
    events.push_back(StoppedEvent("100.000"));
    ExpectEvents(events, c.name);
  }
}

// Every step writes the remembered frequency, and start and stop the in-use
// mark: none of it is taken for a change, and the watch still sees the
// administrator's next one.
TEST_F(LiveSettingsTest, TheServicesOwnWritesAreNotTakenForAChange) {
  SetParameterDword("MaxFrequencyKHz", 101000);
  const int presses = 12;
  const std::string log = RunPolls(presses + 1, [&](int poll) {
    if (poll <= presses) Press(poll % 3 == 0 ? 'd' : 'u');
    if (poll == presses + 1) SetParameterDword("MinFrequencyKHz", 99000);
  });
  EXPECT_EQ(Count(log, "Now Current CPU Freq is "), static_cast<size_t>(presses));
  EXPECT_EQ(Count(log, "Settings read again"), 1u) << log;
  EXPECT_NE(log.find(ReadAgain(99000, 101000, 0)), std::string::npos) << log;
  DWORD remembered = 0;
  EXPECT_TRUE(ParameterDword("LastFrequencyKHz", remembered));
  EXPECT_EQ(remembered, 100400u);
  // Three steps reported, the other nine within the minute counted at the
  // stop: the first and the twelfth step are 12.1 s apart.
  ExpectEvents({StartedEvent("100.000", "0", "101000"), UpEvent("100.000", "100.100"), UpEvent("100.100", "100.200"),
                DownEvent("100.200", "100.100"), ReadAgainEvent("99000", "101000"), StepsLeftOutEvent("9", "12"),
                StoppedEvent("100.400")});
}

// Every step writes the remembered frequency below the watched service key,
// which fires that key's wait; the policies' key stays quiet until a policy
// comes. Over a hundred steps each key has one wait at a time, and a policy
// and then a local value set in between are each taken at their poll.
TEST_F(LiveSettingsTest, EachKeyHasOneWaitAtATimeOverAHundredSteps) {
  const int presses = 100;
  const int policyPoll = 50;
  const int localPoll = 75;
  const std::string log = RunPolls(presses + 1, [&](int poll) {
    if (poll == policyPoll) SetPolicyDword("MaxFrequencyKHz", 100050);
    if (poll == localPoll) SetParameterDword("MinFrequencyKHz", 99800);
    Press(poll <= presses && poll % 2 == 1 ? 'd' : 'u');  // last: up, above the policy's maximum
  });

  std::string expected = kStart;
  for (int poll = 1; poll <= presses; ++poll) {
    if (poll == policyPoll) expected += "Settings from policy: MaxFrequencyKHz\r\n" + ReadAgain(0, 100050, 0);
    if (poll == localPoll) expected += "Settings from policy: MaxFrequencyKHz\r\n" + ReadAgain(99800, 100050, 0);
    expected += Step(poll % 2 == 1 ? "99.900" : "100.000");
  }
  expected += kRefused;
  EXPECT_EQ(log, expected);
  EXPECT_EQ(MostPendingRegistryWaitsOnOneKey(), 1);
  // Both keys armed at the start; the service's key again after the in-use
  // mark and after each step (the local value came with a step's write), the
  // policies' key after the policy.
  EXPECT_EQ(RegistryWaitsRequested(), 2 + 1 + presses + 1);
  // A step each 1.1 s: the first minute's window (polls 1 to 55) reports
  // three and counts 52 over 59.4 s, at poll 56, which opens the next window:
  // three more, and 42 counted over 48.4 s at the stop.
  ExpectEvents({StartedEvent("100.000"), DownEvent("100.000", "99.900"), UpEvent("99.900", "100.000"),
                DownEvent("100.000", "99.900"), ReadAgainEvent("0", "100050", "off", "MaxFrequencyKHz"),
                StepsLeftOutEvent("52", "59"), UpEvent("99.900", "100.000"), DownEvent("100.000", "99.900"),
                UpEvent("99.900", "100.000"),
                ReadAgainEvent("99800", "100050", "off", "MaxFrequencyKHz"),
                AboveMaximumEvent("100.000", "100.100", "100050"), StepsLeftOutEvent("42", "48"),
                StoppedEvent("100.000")});
}

// paramchange reads the settings whether or not anything changed, and also
// where nothing could be watched (the service's key missing at start).
TEST_F(LiveSettingsTest, ParamchangeForcesARead) {
  struct Case {
    const char* name;
    bool serviceKeyAtStart;
    void (*beforeStart)();
    void (*change)();
    std::string log;
    std::vector<ExpectedEvent> events;
  };
  const ExpectedEvent maximumZero = {EVENT_SETTING_ZERO, kWarning, {"MaxFrequencyKHz", kParametersInEvents}};
  const Case cases[] = {
      {"nothing changed", true, [] { SetParameterDword("MaxFrequencyKHz", 0); }, [] {},
       "Setting ignored: MaxFrequencyKHz is 0!!\r\n" + kStart + "Setting ignored: MaxFrequencyKHz is 0!!\r\n" +
           ReadAgain(0, 0, 0) + Step("100.100") + Step("100.200"),
       {maximumZero, StartedEvent("100.000"), maximumZero, ReadAgainEvent("0", "0"), UpEvent("100.000", "100.100"),
        UpEvent("100.100", "100.200"), StoppedEvent("100.200")}},
      {"nothing watched", false, [] {}, [] { SetParameterDword("MaxFrequencyKHz", 100050); },
       kStart + Step("100.100") + ReadAgain(0, 100050, 0) + kRefused,
       {StartedEvent("100.000"), UpEvent("100.000", "100.100"), ReadAgainEvent("0", "100050"),
        AboveMaximumEvent("100.100", "100.200", "100050"), StoppedEvent("100.100")}},
  };
  for (const Case& c : cases) {
    Fresh();
    if (!c.serviceKeyAtStart) RemoveServiceParameters();
    c.beforeStart();
    const bool watched = c.serviceKeyAtStart;
    const std::string log = RunPolls(2, [&](int poll) {
      if (poll == 1) {
        c.change();
        if (watched) {
          EXPECT_EQ(SendControl(SERVICE_CONTROL_PARAMCHANGE), static_cast<DWORD>(NO_ERROR)) << c.name;
        }
      }
      if (poll == 2 && !watched) {
        EXPECT_EQ(SendControl(SERVICE_CONTROL_PARAMCHANGE), static_cast<DWORD>(NO_ERROR)) << c.name;
      }
      Press('u');
    });
    EXPECT_EQ(log, c.log) << c.name;
    ExpectEvents(c.events, c.name);
  }
}

}  // namespace
