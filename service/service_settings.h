// Service settings: the administrator's values under the service's Parameters key and the policy key, read, checked and watched while the service runs.
#pragma once

#include <windows.h>

#include "tuning/button_poll.h"

// Where the service keeps its settings, under HKLM.
extern const char kParametersKey[];

// MinFrequencyKHz, MaxFrequencyKHz and RestoreFrequency, in that order.
const int kAdministratorValueCount = 3;

// The administrator's values in force.
struct ServiceSettings {
  FrequencyLimits limits;
  bool restoreFrequency;
  bool fromPolicy[kAdministratorValueCount];  // each value's from the policy key
};

// For the events that tell the settings in force: "on" or "off", and the
// names of the values that came from policy ("none" when none did).
const char* RestoreSettingText(const ServiceSettings& settings);
struct PolicyNamesText {
  char text[64];
};
PolicyNamesText NamesFromPolicy(const ServiceSettings& settings);

// How one REG_DWORD value was found.
enum DwordRead { DwordMissing, DwordFound, DwordWrongType };
struct FoundDword {
  DwordRead read;
  DWORD value;  // meaningful when found
};

// The administrator's values as found, before they are checked: what tells
// their change from the service's own writes beside them.
struct AdministratorValues {
  FoundDword local[kAdministratorValueCount];   // under Parameters
  FoundDword policy[kAdministratorValueCount];  // under the policy key
};

// Reads the settings: the frequency limits and whether to restore the
// remembered frequency, each from the policy key (HKLM, SOFTWARE\Policies\Vexaclkd,
// where Group Policy writes them) when set there, else from the
// Parameters key. A missing value changes nothing; a value that is zero, of
// the wrong type or unknown is ignored with one log line and one warning
// event (a policy's, so that the local value applies); a minimum above the
// maximum is ignored with one line and one event: both when they come from
// the same key, else the local one. When any
// value in force comes from the policy key, one line names them. Without
// either key nothing is logged and there are no limits and no restore.
ServiceSettings ReadServiceSettings();

// Registry change notifications are asked for through here, so tests can
// count the waits each key has pending. The service leaves it at
// RegNotifyChangeKeyValue.
extern LONG(WINAPI* NotifyRegistryChange)(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                          BOOL asynchronous);

// Watches the service's key and the policies' key, each with everything
// below it, so that a Parameters or policy key made or deleted while the
// service runs is seen as well as a value changed in it. The registry
// signals a key's event; the polling thread checks them between two polls.
// Each key has one wait at a time: it is asked again only once its event
// has fired, since each request made while one is pending adds another wait
// to the key for as long as the service runs.
const int kWatchedKeyCount = 2;
struct SettingsWatch {
  HKEY keys[kWatchedKeyCount];       // null where a key could not be watched
  HANDLE changed[kWatchedKeyCount];  // auto-reset events, one for each key
  AdministratorValues seen;          // as last read
};

// Arms the watch first, so that no change after the read is missed, then
// reads the settings as ReadServiceSettings does. A key that cannot be
// watched is not; only a forced read sees its changes.
ServiceSettings StartSettingsWatch(SettingsWatch& watch);

// Between two polls: when a key was changed since the last read, re-arms
// that key's watch and reads the administrator's values; when they differ from the
// last read, or when forced (a paramchange control), reads the settings
// again with the lines of a start and "Settings read again: ..." with what is
// now in force. The service's own values (the remembered frequency, the
// in-use mark) set the watch off but are never taken for a change. True when
// settings was read again.
bool RereadChangedSettings(SettingsWatch& watch, bool forced, ServiceSettings& settings);

void EndSettingsWatch(SettingsWatch& watch);

// How the REG_DWORD value name of key (null: no key) was found; value is set
// when found.
DwordRead ReadDword(HKEY key, const char* name, DWORD& value);
