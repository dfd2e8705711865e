// Remembered frequency: stores each frequency the clock took, restores it at a start and re-applies it after a resume, with the in-use mark as the crash guard.
#include "service/remembered_frequency.h"

#include <windows.h>

#include <cmath>
#include <cstdio>

#include "tuning/activity_log.h"
#include "tuning/button_poll.h"
#include "tuning/clock_client.h"
#include "tuning/event_report.h"

LONG(WINAPI* FlushRegistryKey)(HKEY key) = RegFlushKey;
LONG(WINAPI* DeleteRegistryValue)(HKEY key, LPCSTR name) = RegDeleteValueA;

namespace {

const char kLastFrequencyValue[] = "LastFrequencyKHz";
// Non-zero from the start of a run until its clean stop: found set at a
// start, the previous run ended in a crash, a freeze or a power cut.
const char kInUseValue[] = "LastFrequencyInUse";

const double kKHzPerMHz = 1000.0;

// Opens and closes the key for every write, creating it when missing.
bool WriteDword(const char* name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool written =
      RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

// Writes the Parameters key to disk now, not at the registry's next lazy save.
bool FlushParameters() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  const bool flushed = FlushRegistryKey(key) == ERROR_SUCCESS;
  RegCloseKey(key);
  return flushed;
}

// The frequency in use when a run crashed may be what froze the machine: it
// is deleted, so that no later start restores it until a press chooses anew.
// True when it is gone.
bool ForgetRememberedFrequency() {
  HKEY key = nullptr;
  const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_SET_VALUE, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  const LONG deleted = DeleteRegistryValue(key, kLastFrequencyValue);
  RegCloseKey(key);
  return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
}

// What a restore reports: the lines of a refusal, with %.3f for the
// frequency, and the events of each outcome.
struct RestoreReports {
  const char* outOfClockRange;
  const char* outsideLimits;
  const char* notTaken;
  DWORD outOfClockRangeEvent;
  DWORD outsideLimitsEvent;
  DWORD notTakenEvent;
  DWORD appliedEvent;
};

const RestoreReports kStartReports = {
    "Restore skipped: remembered CPU Freq %.3f out of the clock's range!!\n",
    "Restore skipped: remembered CPU Freq %.3f outside the limits!!\n",
    "Restore skipped: clock controller did not take CPU Freq %.3f!!\n",
    EVENT_RESTORE_SKIPPED_RANGE,
    EVENT_RESTORE_SKIPPED_LIMITS,
    EVENT_RESTORE_SKIPPED_NOT_TAKEN,
    EVENT_RESTORED,
};

const RestoreReports kResumeReports = {
    "Resume restore skipped: CPU Freq %.3f out of the clock's range!!\n",
    "Resume restore skipped: CPU Freq %.3f outside the limits!!\n",
    "Resume restore skipped: clock controller did not take CPU Freq %.3f!!\n",
    EVENT_RESUME_SKIPPED_RANGE,
    EVENT_RESUME_SKIPPED_LIMITS,
    EVENT_RESUME_SKIPPED_NOT_TAKEN,
    EVENT_RESUME_REAPPLIED,
};

void LogRestoreSkipped(const char* format, double frequency) {
  char line[96];
  FormatText(line, sizeof line, format, frequency);
  AppendLog(line);
}

// Applies wanted when it fits the clock and the limits and the controller
// takes it, and logs it as a step; otherwise logs why not. True when applied.
bool ApplyRestore(const FrequencyLimits& limits, double wanted, const RestoreReports& reports) {
  const EventNumber wantedText = MHzInsert(wanted);
  if (!FrequencyFitsClock(wanted)) {
    LogRestoreSkipped(reports.outOfClockRange, wanted);
    ReportServiceEvent(reports.outOfClockRangeEvent, wantedText.text);
  } else if (!FrequencyWithinLimits(limits, wanted)) {
    LogRestoreSkipped(reports.outsideLimits, wanted);
    ReportServiceEvent(reports.outsideLimitsEvent, wantedText.text, DwordInsert(limits.minKHz).text,
                       DwordInsert(limits.maxKHz).text);
  } else if (!AccessCpuClock(wanted, ClockApplyChecked)) {
    LogRestoreSkipped(reports.notTaken, wanted);
    ReportServiceEvent(reports.notTakenEvent, wantedText.text);
  } else {
    LogFrequencyStep(wanted);
    ReportServiceEvent(reports.appliedEvent, wantedText.text);
    return true;
  }
  return false;
}

// Applies the remembered value, or logs why not. The mark is already set.
void RestoreFrequency(const FrequencyLimits& limits, DwordRead read, DWORD rememberedKHz, double& frequency) {
  if (read == DwordMissing) {
    AppendLog("Restore skipped: no remembered CPU Freq!!\n");
    ReportServiceEvent(EVENT_RESTORE_NONE);
    return;
  }
  if (read == DwordWrongType) {
    AppendLog("Restore skipped: LastFrequencyKHz is not a REG_DWORD!!\n");
    ReportServiceEvent(EVENT_RESTORE_SKIPPED_NOT_DWORD);
    return;
  }
  const double remembered = rememberedKHz / kKHzPerMHz;
  if (ApplyRestore(limits, remembered, kStartReports)) frequency = remembered;
}

}  // namespace

void RememberFrequency(double frequency) {
  WriteDword(kLastFrequencyValue, static_cast<DWORD>(std::llround(frequency * kKHzPerMHz)));
}

InUseMark StartRememberedFrequency(const ServiceSettings& settings, double& frequency) {
  DWORD inUse = 0;
  DWORD rememberedKHz = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) key = nullptr;
  // A mark of any other type counts as set: when in doubt, do not restore.
  const DwordRead markRead = ReadDword(key, kInUseValue, inUse);
  const bool lastRunUnclean = markRead == DwordWrongType || (markRead == DwordFound && inUse != 0);
  const DwordRead rememberedRead = ReadDword(key, kLastFrequencyValue, rememberedKHz);
  if (key != nullptr) RegCloseKey(key);
  // Restore on or off now: turning it on later must not bring that one back.
  const bool forgotten = !lastRunUnclean || ForgetRememberedFrequency();

  // Marked on every start, restore on or off, so that a crash is still known
  // if restore is turned on before the next start.
  const bool marked = WriteDword(kInUseValue, 1);
  // A freeze at the restored frequency must find the mark after the reboot.
  const bool markOnDisk = settings.restoreFrequency && marked && FlushParameters();

  // Left set at the clean stop when the frequency could not be forgotten.
  const InUseMark mark = {marked && forgotten, !forgotten};
  if (!settings.restoreFrequency) return mark;
  if (lastRunUnclean) {
    AppendLog("Restore skipped: last run did not end cleanly!!\n");
    ReportServiceEvent(EVENT_RESTORE_SKIPPED_UNCLEAN);
  } else if (!markOnDisk) {
    // Without the mark a crash at the restored frequency would restore it again.
    AppendLog("Restore skipped: cannot mark CPU Freq in use!!\n");
    ReportServiceEvent(EVENT_RESTORE_SKIPPED_NO_MARK);
  } else {
    RestoreFrequency(settings.limits, rememberedRead, rememberedKHz, frequency);
  }
  return mark;
}

void ResumeFrequency(const ServiceSettings& settings, InUseMark& mark, double& frequency) {
  const double inUse = frequency;
  double read = 0.0;
  AccessCpuClock(read, ClockRead);  // on failure the frequency is unknown (0.0)
  char line[64];
  FormatText(line, sizeof line, "Resumed: Current CPU Freq is %.3f\n", read);
  AppendLog(line);
  ReportServiceEvent(EVENT_RESUME_READ, MHzInsert(read).text);
  frequency = read;

  if (!settings.restoreFrequency) return;
  if (inUse <= 0.0) {
    AppendLog("Resume restore skipped: CPU Freq unknown!!\n");
    ReportServiceEvent(EVENT_RESUME_SKIPPED_UNKNOWN);
    return;
  }
  // Restore may have been off at the start, which then flushed nothing, or the
  // start may have failed to set the mark: a freeze at the re-applied frequency
  // must find it after the reboot. The clean stop clears it, unless it still
  // guards the frequency of a crash that the start could not forget.
  const bool marked = WriteDword(kInUseValue, 1);
  if (marked && !mark.guardsCrash) mark.clearAtStop = true;
  if (!marked || !FlushParameters()) {
    AppendLog("Resume restore skipped: cannot mark CPU Freq in use!!\n");
    ReportServiceEvent(EVENT_RESUME_SKIPPED_NO_MARK, MHzInsert(inUse).text);
    return;
  }
  if (ApplyRestore(settings.limits, inUse, kResumeReports)) frequency = inUse;
}

void EndRememberedFrequency(const InUseMark& mark) {
  if (mark.clearAtStop) WriteDword(kInUseValue, 0);
}
