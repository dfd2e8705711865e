// Service settings: reads, checks and watches the Parameters key and the policy key.
#include "service/service_settings.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tuning/activity_log.h"
#include "tuning/event_report.h"

const char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters";

LONG(WINAPI* NotifyRegistryChange)(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                   BOOL asynchronous) = RegNotifyChangeKeyValue;

namespace {

const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vexaclkd";
// Where Group Policy writes the service's policies, and the key watched for
// them (standard on Windows; made when missing, so that it can be watched).
const char kPolicyKey[] = "SOFTWARE\\Policies\\Vexaclkd";
const char kPoliciesKey[] = "SOFTWARE\\Policies";
// The policy engine writes the 64-bit view. SOFTWARE\Policies is one key
// shared by both views (Windows does not redirect it to Wow6432Node), so the
// flag changes nothing there; it only says which view is meant.
const REGSAM kPolicyView = KEY_WOW64_64KEY;

enum AdministratorValue { MinimumValue, MaximumValue, RestoreValue };
const char* const kAdministratorValueNames[kAdministratorValueCount] = {"MinFrequencyKHz", "MaxFrequencyKHz",
                                                                         "RestoreFrequency"};

// The keys as an administrator finds them, for the events.
const char kParametersKeyText[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vexaclkd\\Parameters";
const char kPolicyKeyText[] = "HKLM\\SOFTWARE\\Policies\\Vexaclkd";

const DWORD kRestoreOn = 1;
// Values made or changed, and keys made or deleted, anywhere below the watched key.
const DWORD kWatchedChanges = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

FoundDword FindDword(HKEY key, const char* name) {
  FoundDword found = {DwordMissing, 0};
  found.read = ReadDword(key, name, found.value);
  return found;
}

bool SameDword(const FoundDword& a, const FoundDword& b) {
  return a.read == b.read && (a.read != DwordFound || a.value == b.value);
}

bool SameValues(const AdministratorValues& a, const AdministratorValues& b) {
  for (int i = 0; i < kAdministratorValueCount; ++i) {
    if (!SameDword(a.local[i], b.local[i]) || !SameDword(a.policy[i], b.policy[i])) return false;
  }
  return true;
}

// The administrator's values of one key, all missing without the key.
void FindValuesIn(const char* keyName, REGSAM view, FoundDword (&values)[kAdministratorValueCount]) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) key = nullptr;
  for (int i = 0; i < kAdministratorValueCount; ++i) values[i] = FindDword(key, kAdministratorValueNames[i]);
  if (key != nullptr) RegCloseKey(key);
}

// As found, nothing logged.
AdministratorValues FindAdministratorValues() {
  AdministratorValues values = {};
  FindValuesIn(kParametersKey, 0, values.local);
  FindValuesIn(kPolicyKey, kPolicyView, values.policy);
  return values;
}

void LogIgnoredSetting(const char* name, const char* why) {
  char line[96];
  FormatText(line, sizeof line, "Setting ignored: %s %s!!\n", name, why);
  AppendLog(line);
}

// The event of a value FaultOf refused, with the value where there is one.
void ReportIgnoredSetting(const char* name, const FoundDword& found, bool fromPolicy) {
  const char* key = fromPolicy ? kPolicyKeyText : kParametersKeyText;
  if (found.read == DwordWrongType) {
    ReportServiceEvent(EVENT_SETTING_NOT_DWORD, name, key);
  } else if (found.value == 0) {
    ReportServiceEvent(EVENT_SETTING_ZERO, name, key);
  } else {
    ReportServiceEvent(EVENT_SETTING_NOT_BOOLEAN, name, key, DwordInsert(found.value).text);
  }
}

// Why a value found cannot be used, or null when it can (or is missing).
const char* FaultOf(AdministratorValue which, const FoundDword& found) {
  if (found.read == DwordWrongType) return "is not a REG_DWORD";
  if (found.read != DwordFound) return nullptr;
  if (which == RestoreValue) return found.value == 0 || found.value == kRestoreOn ? nullptr : "is neither 0 nor 1";
  return found.value == 0 ? "is 0" : nullptr;
}

// One value in force, and where it came from.
struct Chosen {
  bool found;
  bool fromPolicy;
  DWORD value;
};
const Chosen kNotSet = {false, false, 0};

// The policy's value when it is set and usable, else the local one when that
// is; a value that cannot be used is ignored with its line.
Chosen ChooseValue(AdministratorValue which, const AdministratorValues& values) {
  const char* name = kAdministratorValueNames[which];
  const FoundDword& policy = values.policy[which];
  if (const char* fault = FaultOf(which, policy)) {
    LogIgnoredSetting(name, fault);
    ReportIgnoredSetting(name, policy, true);
  } else if (policy.read == DwordFound) {
    return Chosen{true, true, policy.value};
  }
  const FoundDword& local = values.local[which];
  if (const char* fault = FaultOf(which, local)) {
    LogIgnoredSetting(name, fault);
    ReportIgnoredSetting(name, local, false);
    return kNotSet;
  }
  return local.read == DwordFound ? Chosen{true, false, local.value} : kNotSet;
}

// Which of the two is wrong cannot be told when both come from one key:
// neither limits. Otherwise the policy wins.
void DropInvertedLimits(Chosen& minimum, Chosen& maximum) {
  if (!minimum.found || !maximum.found || minimum.value <= maximum.value) return;
  const EventNumber minimumText = DwordInsert(minimum.value);
  const EventNumber maximumText = DwordInsert(maximum.value);
  if (minimum.fromPolicy == maximum.fromPolicy) {
    AppendLog("Settings ignored: MinFrequencyKHz above MaxFrequencyKHz!!\n");
    ReportServiceEvent(EVENT_LIMITS_INVERTED, minimumText.text, maximumText.text,
                       minimum.fromPolicy ? kPolicyKeyText : kParametersKeyText);
    minimum = kNotSet;
    maximum = kNotSet;
  } else if (maximum.fromPolicy) {
    AppendLog("Setting ignored: MinFrequencyKHz above the policy's MaxFrequencyKHz!!\n");
    ReportServiceEvent(EVENT_MINIMUM_ABOVE_POLICY, minimumText.text, maximumText.text);
    minimum = kNotSet;
  } else {
    AppendLog("Setting ignored: MaxFrequencyKHz below the policy's MinFrequencyKHz!!\n");
    ReportServiceEvent(EVENT_MAXIMUM_BELOW_POLICY, maximumText.text, minimumText.text);
    maximum = kNotSet;
  }
}

void LogValuesFromPolicy(const Chosen (&chosen)[kAdministratorValueCount]) {
  char line[128] = "Settings from policy:";
  bool any = false;
  for (int i = 0; i < kAdministratorValueCount; ++i) {
    if (!chosen[i].fromPolicy) continue;
    strcat(line, " ");  // fits: the three names and the words around them are under 80 bytes
    strcat(line, kAdministratorValueNames[i]);
    any = true;
  }
  strcat(line, "\n");
  if (any) AppendLog(line);
}

ServiceSettings CheckSettings(const AdministratorValues& values) {
  Chosen chosen[kAdministratorValueCount] = {ChooseValue(MinimumValue, values), ChooseValue(MaximumValue, values),
                                             kNotSet};
  DropInvertedLimits(chosen[MinimumValue], chosen[MaximumValue]);
  chosen[RestoreValue] = ChooseValue(RestoreValue, values);
  LogValuesFromPolicy(chosen);
  ServiceSettings settings = {{chosen[MinimumValue].value, chosen[MaximumValue].value}, false, {}};
  settings.restoreFrequency = chosen[RestoreValue].found && chosen[RestoreValue].value == kRestoreOn;
  for (int i = 0; i < kAdministratorValueCount; ++i) settings.fromPolicy[i] = chosen[i].fromPolicy;
  return settings;
}

void LogSettingsReadAgain(const ServiceSettings& settings) {
  char line[128];
  FormatText(line, sizeof line, "Settings read again: MinFrequencyKHz %lu MaxFrequencyKHz %lu RestoreFrequency %d\n",
           static_cast<unsigned long>(settings.limits.minKHz), static_cast<unsigned long>(settings.limits.maxKHz),
           settings.restoreFrequency ? 1 : 0);
  AppendLog(line);
  ReportServiceEvent(EVENT_SETTINGS_READ, DwordInsert(settings.limits.minKHz).text,
                     DwordInsert(settings.limits.maxKHz).text, RestoreSettingText(settings),
                     NamesFromPolicy(settings).text);
}

// Asks the registry to signal the key's event at its next change. False
// when the key is gone (the service's entry deleted while it runs).
bool ArmWatch(HKEY key, HANDLE changed) {
  return NotifyRegistryChange(key, TRUE, kWatchedChanges, changed, TRUE) == ERROR_SUCCESS;
}

// A key that cannot be armed (gone) is watched no more.
void ArmKey(SettingsWatch& watch, int which) {
  HKEY& key = watch.keys[which];
  if (key != nullptr && !ArmWatch(key, watch.changed[which])) {
    RegCloseKey(key);
    key = nullptr;
  }
}

// Arms again each key whose wait has fired, and only those: another key's
// wait is still pending, and asking again would add a second one. True when
// any had fired.
bool RearmFiredKeys(SettingsWatch& watch) {
  bool fired = false;
  for (int i = 0; i < kWatchedKeyCount; ++i) {
    if (watch.keys[i] == nullptr || WaitForSingleObject(watch.changed[i], 0) != WAIT_OBJECT_0) continue;
    fired = true;
    ArmKey(watch, i);
  }
  return fired;
}

// Each key with an event of its own; a key whose event cannot be made is not
// watched.
void OpenWatchedKeys(SettingsWatch& watch) {
  for (int i = 0; i < kWatchedKeyCount; ++i) {
    watch.keys[i] = nullptr;
    watch.changed[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  if (watch.changed[0] != nullptr &&
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_NOTIFY, &watch.keys[0]) != ERROR_SUCCESS) {
    watch.keys[0] = nullptr;
  }
  if (watch.changed[1] != nullptr &&
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPoliciesKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_NOTIFY | kPolicyView,
                      nullptr, &watch.keys[1], nullptr) != ERROR_SUCCESS) {
    watch.keys[1] = nullptr;
  }
}

void CloseWatch(SettingsWatch& watch) {
  for (int i = 0; i < kWatchedKeyCount; ++i) {
    if (watch.keys[i] != nullptr) RegCloseKey(watch.keys[i]);
    watch.keys[i] = nullptr;
    if (watch.changed[i] != nullptr) CloseHandle(watch.changed[i]);
    watch.changed[i] = nullptr;
  }
}

}  // namespace

const char* RestoreSettingText(const ServiceSettings& settings) { return settings.restoreFrequency ? "on" : "off"; }

PolicyNamesText NamesFromPolicy(const ServiceSettings& settings) {
  PolicyNamesText names = {"none"};
  bool any = false;
  for (int i = 0; i < kAdministratorValueCount; ++i) {
    if (!settings.fromPolicy[i]) continue;
    if (any) {
      strcat(names.text, ", ");  // fits: the three names and their commas are 51 bytes
      strcat(names.text, kAdministratorValueNames[i]);
    } else {
      strcpy(names.text, kAdministratorValueNames[i]);
    }
    any = true;
  }
  return names;
}

// A key that could not be opened (null) holds no values.
DwordRead ReadDword(HKEY key, const char* name, DWORD& value) {
  if (key == nullptr) return DwordMissing;
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof data;
  const LONG result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (result == ERROR_FILE_NOT_FOUND) return DwordMissing;
  if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return DwordWrongType;
  value = data;
  return DwordFound;
}

ServiceSettings ReadServiceSettings() { return CheckSettings(FindAdministratorValues()); }

ServiceSettings StartSettingsWatch(SettingsWatch& watch) {
  OpenWatchedKeys(watch);
  for (int i = 0; i < kWatchedKeyCount; ++i) ArmKey(watch, i);
  watch.seen = FindAdministratorValues();
  return CheckSettings(watch.seen);
}

bool RereadChangedSettings(SettingsWatch& watch, bool forced, ServiceSettings& settings) {
  const bool fired = RearmFiredKeys(watch);
  if (!fired && !forced) return false;

  const AdministratorValues found = FindAdministratorValues();
  if (!forced && SameValues(found, watch.seen)) return false;
  watch.seen = found;
  settings = CheckSettings(found);
  LogSettingsReadAgain(settings);
  return true;
}

void EndSettingsWatch(SettingsWatch& watch) { CloseWatch(watch); }
