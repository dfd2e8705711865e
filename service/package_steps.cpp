// Package steps: the entry, its Parameters and the event source noted before a package changes them, kept through an upgrade, and put back by a rollback.
#include "service/package_steps.h"

#include <windows.h>

#include <cstring>

#include "service/event_source.h"
#include "service/service_install.h"
#include "service/service_settings.h"
#include "service/service_worker.h"

const char kPackageStateKey[] = "SOFTWARE\\Vexaclkd\\PackageState";

BOOL(WINAPI* QueryServiceConfig2Call)(SC_HANDLE, DWORD, LPBYTE, DWORD, LPDWORD) = QueryServiceConfig2A;
BOOL(WINAPI* DeleteServiceCall)(SC_HANDLE) = DeleteService;

namespace {

const char kPackageStateParentKey[] = "SOFTWARE\\Vexaclkd";
const char kSavedParametersKey[] = "SOFTWARE\\Vexaclkd\\PackageState\\Parameters";
// A copy of the event source's key, with its values as they were.
const char kSavedEventSourceKey[] = "SOFTWARE\\Vexaclkd\\PackageState\\EventSource";
// As long as Windows Installer waits for a service to stop.
const DWORD kPackageStopTimeoutMs = 30 * 1000;
const DWORD kPackageStatusPollMs = 50;
const DWORD kServiceConfigCapacity = 8192;

// The noted state's values.
const char kEntryValue[] = "Entry";
const char kRunningValue[] = "Running";
const char kImagePathValue[] = "ImagePath";
const char kDisplayNameValue[] = "DisplayName";
const char kTypeValue[] = "Type";
const char kStartValue[] = "Start";
const char kErrorControlValue[] = "ErrorControl";
const char kDescriptionValue[] = "Description";
// A state noted by an earlier version has neither of these two: the entry is
// then made again as that version made it (local system, the actions "-i"
// sets).
const char kAccountValue[] = "Account";
// The entry's load order group. A state noted by an earlier version has
// none: no group.
const char kGroupValue[] = "LoadOrderGroup";
// 1 when the failure actions below were noted, 0 when the service control
// manager keeps none.
const char kRecoveryNotedValue[] = "RecoveryNoted";
const char kResetPeriodValue[] = "ResetPeriod";
const char kRebootMessageValue[] = "RebootMessage";
const char kCommandValue[] = "Command";
const char kActionsValue[] = "Actions";
// Present only when the service control manager told it.
const char kActionsOnNonCrashValue[] = "FailureActionsOnNonCrash";
// 1 when the event source was registered (its key copied beside), 0 when not.
const char kEventSourceValue[] = "EventSource";
// 1 when the entry's automatic start is delayed, 0 when not or when the
// service control manager keeps no such setting. A state noted by an earlier
// version has none: not delayed.
const char kDelayedStartValue[] = "DelayedAutoStart";

// As many failure actions as the service control manager takes.
const DWORD kMaxFailureActions = 1024;
// The noted actions are this process's own SC_ACTION records, read back by
// the same package.
static_assert(sizeof(SC_ACTION) == 2 * sizeof(DWORD), "SC_ACTION is two DWORDs");

bool SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
         ERROR_SUCCESS;
}

bool SetText(HKEY key, const char* name, const char* text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(strlen(text) + 1)) == ERROR_SUCCESS;
}

bool SetBinary(HKEY key, const char* name, const void* data, DWORD size) {
  const BYTE none = 0;  // a pointer to hand over with no bytes
  return RegSetValueExA(key, name, 0, REG_BINARY, size != 0 ? static_cast<const BYTE*>(data) : &none, size) ==
         ERROR_SUCCESS;
}

bool GetDword(HKEY key, const char* name, DWORD* value) {
  DWORD size = sizeof *value;
  return RegGetValueA(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, value, &size) == ERROR_SUCCESS;
}

bool GetText(HKEY key, const char* name, char* text, DWORD capacity) {
  DWORD size = capacity;
  return RegGetValueA(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS;
}

// Values that may be missing: true when they are, with a number's present
// false and a text empty.
bool GetOptionalDword(HKEY key, const char* name, DWORD* value, bool* present) {
  DWORD size = sizeof *value;
  const LONG status = RegGetValueA(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, value, &size);
  *present = status == ERROR_SUCCESS;
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

bool GetOptionalText(HKEY key, const char* name, char* text, DWORD capacity) {
  DWORD size = capacity;
  const LONG status = RegGetValueA(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text, &size);
  if (status != ERROR_SUCCESS && capacity != 0) text[0] = '\0';
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

// Deletes a key with everything under it; true when it is gone.
bool DeleteKeyTree(const char* path) {
  LONG status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
  if (status == ERROR_SUCCESS) status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

// Copies the key at HKLM\from, with everything under it, into HKLM\to (made
// if missing). True also when there is nothing to copy.
bool CopyKeyTree(const char* from, const char* to) {
  HKEY source = nullptr;
  const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, from, 0, KEY_READ, &source);
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  HKEY target = nullptr;
  bool copied = RegCreateKeyExA(HKEY_LOCAL_MACHINE, to, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &target, nullptr) ==
                ERROR_SUCCESS;
  if (copied) {
    copied = RegCopyTreeA(source, nullptr, target) == ERROR_SUCCESS;
    RegCloseKey(target);
  }
  RegCloseKey(source);
  return copied;
}

// The noted state, or null when nothing is noted.
HKEY OpenPackageState() {
  HKEY state = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPackageStateKey, 0, KEY_READ, &state) != ERROR_SUCCESS) return nullptr;
  return state;
}

bool NotedRunning() {
  HKEY state = OpenPackageState();
  if (state == nullptr) return false;
  DWORD running = 0;
  const bool noted = GetDword(state, kRunningValue, &running) && running == 1;
  RegCloseKey(state);
  return noted;
}

bool IsActive(SC_HANDLE service) {
  SERVICE_STATUS status = {};
  return QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED;
}

// Stops the service if it is not stopped and waits, within the package's
// bound, until it is and its process has ended (until then its executable is
// still in use). A service still starting cannot take the stop control yet:
// it is sent again until it is taken.
bool StopAndWait(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS running = {};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&running), sizeof running,
                            &needed)) {
    return false;
  }
  if (running.dwCurrentState == SERVICE_STOPPED) return true;
  HANDLE process = running.dwProcessId != 0 ? OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId) : nullptr;
  const ULONGLONG deadline = GetTickCount64() + kPackageStopTimeoutMs;
  bool stopSent = false;
  bool stopped = false;
  for (;;) {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service, &status)) break;
    stopped = status.dwCurrentState == SERVICE_STOPPED;
    if (stopped || GetTickCount64() >= deadline) break;
    if (!stopSent && status.dwCurrentState != SERVICE_STOP_PENDING) {
      stopSent = ControlService(service, SERVICE_CONTROL_STOP, &status) != 0;
      const DWORD error = stopSent ? ERROR_SUCCESS : GetLastError();
      if (!stopSent && error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && error != ERROR_SERVICE_NOT_ACTIVE) break;
    }
    Sleep(kPackageStatusPollMs);
  }
  bool ended = true;
  if (process != nullptr) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    ended = WaitForSingleObject(process, left) == WAIT_OBJECT_0;
    CloseHandle(process);
  }
  return stopped && ended;
}

bool StartEntry(SC_HANDLE service) {
  return StartServiceA(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
}

// Notes the entry's recovery: its failure actions and whether they also
// follow a stop with an error. A service control manager that keeps no
// failure actions answers ERROR_INVALID_LEVEL (Wine does): then they are
// noted as unknown. Any other failure to read them fails the noting.
bool NoteRecovery(SC_HANDLE service, HKEY state) {
  union {
    SERVICE_FAILURE_ACTIONSA info;
    char bytes[kServiceConfigCapacity];
  } actions = {};
  DWORD needed = 0;
  if (!QueryServiceConfig2Call(service, SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(&actions),
                               sizeof actions, &needed)) {
    return GetLastError() == ERROR_INVALID_LEVEL && SetDword(state, kRecoveryNotedValue, 0);
  }
  const SERVICE_FAILURE_ACTIONSA& a = actions.info;
  const DWORD count = a.lpsaActions != nullptr ? a.cActions : 0;
  if (count > kMaxFailureActions) return false;
  if (!SetDword(state, kResetPeriodValue, a.dwResetPeriod) ||
      !SetText(state, kRebootMessageValue, a.lpRebootMsg ? a.lpRebootMsg : "") ||
      !SetText(state, kCommandValue, a.lpCommand ? a.lpCommand : "") ||
      !SetBinary(state, kActionsValue, a.lpsaActions, count * static_cast<DWORD>(sizeof(SC_ACTION)))) {
    return false;
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag = {};
  if (QueryServiceConfig2Call(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag),
                              sizeof flag, &needed)) {
    if (!SetDword(state, kActionsOnNonCrashValue, flag.fFailureActionsOnNonCrashFailures ? 1 : 0)) return false;
  } else if (GetLastError() != ERROR_INVALID_LEVEL) {
    return false;
  }
  return SetDword(state, kRecoveryNotedValue, 1);
}

// Notes whether the entry's automatic start is delayed, which the start type
// does not tell. A service control manager that keeps no such setting answers
// ERROR_INVALID_LEVEL (Wine does): then it is not delayed. Any other failure
// to read it fails the noting.
bool NoteDelayedStart(SC_HANDLE service, HKEY state) {
  SERVICE_DELAYED_AUTO_START_INFO info = {};
  DWORD needed = 0;
  if (!QueryServiceConfig2Call(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&info),
                               sizeof info, &needed)) {
    return GetLastError() == ERROR_INVALID_LEVEL && SetDword(state, kDelayedStartValue, 0);
  }
  return SetDword(state, kDelayedStartValue, info.fDelayedAutostart ? 1 : 0);
}

// Notes the entry's settings and whether it runs.
bool NoteEntry(SC_HANDLE service, HKEY state) {
  union {
    QUERY_SERVICE_CONFIGA config;
    char bytes[kServiceConfigCapacity];
  } config = {};
  union {
    SERVICE_DESCRIPTIONA info;
    char bytes[kServiceConfigCapacity];
  } description = {};
  DWORD needed = 0;
  // A description that cannot be read fails the noting: a rollback would
  // otherwise put an empty one back.
  if (!QueryServiceConfigA(service, &config.config, sizeof config, &needed) ||
      !QueryServiceConfig2Call(service, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(&description),
                               sizeof description, &needed)) {
    return false;
  }
  const char* text = description.info.lpDescription != nullptr ? description.info.lpDescription : "";
  const QUERY_SERVICE_CONFIGA& c = config.config;
  return SetText(state, kImagePathValue, c.lpBinaryPathName ? c.lpBinaryPathName : "") &&
         SetText(state, kDisplayNameValue, c.lpDisplayName ? c.lpDisplayName : "") &&
         SetDword(state, kTypeValue, c.dwServiceType) && SetDword(state, kStartValue, c.dwStartType) &&
         SetDword(state, kErrorControlValue, c.dwErrorControl) && SetText(state, kDescriptionValue, text) &&
         SetText(state, kAccountValue, c.lpServiceStartName ? c.lpServiceStartName : "") &&
         SetText(state, kGroupValue, c.lpLoadOrderGroup ? c.lpLoadOrderGroup : "") &&
         NoteDelayedStart(service, state) && NoteRecovery(service, state) &&
         SetDword(state, kRunningValue, IsActive(service) ? 1 : 0) &&
         SetDword(state, kEntryValue, 1);
}

bool HasRebootAction(const SC_ACTION* actions, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    if (actions[i].Type == SC_ACTION_REBOOT) return true;
  }
  return false;
}

// Failure actions that reboot are taken only from a caller whose shutdown
// privilege is enabled, not merely held (a token holds it disabled).
bool EnableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool enabled = LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
                 AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  enabled = enabled && GetLastError() == ERROR_SUCCESS;  // not ERROR_NOT_ALL_ASSIGNED
  CloseHandle(token);
  return enabled;
}

// The noted recovery, put on an entry made again; the actions "-i" sets when
// the service control manager kept none to note.
bool PutBackRecovery(SC_HANDLE service, HKEY state) {
  DWORD noted = 0;
  bool present = false;
  if (!GetOptionalDword(state, kRecoveryNotedValue, &noted, &present)) return false;
  if (!present || noted == 0) return SetRecoveryActions(service);

  SC_ACTION actions[kMaxFailureActions];
  char rebootMessage[kServiceConfigCapacity];
  char command[kServiceConfigCapacity];
  DWORD resetPeriod = 0;
  DWORD actionBytes = sizeof actions;
  if (!GetDword(state, kResetPeriodValue, &resetPeriod) ||
      !GetText(state, kRebootMessageValue, rebootMessage, sizeof rebootMessage) ||
      !GetText(state, kCommandValue, command, sizeof command) ||
      RegGetValueA(state, nullptr, kActionsValue, RRF_RT_REG_BINARY, nullptr, actions, &actionBytes) !=
          ERROR_SUCCESS) {
    return false;
  }
  DWORD onNonCrash = 0;
  bool flagNoted = false;
  if (!GetOptionalDword(state, kActionsOnNonCrashValue, &onNonCrash, &flagNoted)) return false;

  SERVICE_FAILURE_ACTIONSA info = {};
  info.dwResetPeriod = resetPeriod;
  info.lpRebootMsg = rebootMessage[0] != '\0' ? rebootMessage : nullptr;  // a new entry has none
  info.lpCommand = command[0] != '\0' ? command : nullptr;
  info.cActions = actionBytes / static_cast<DWORD>(sizeof(SC_ACTION));
  info.lpsaActions = info.cActions != 0 ? actions : nullptr;
  if (HasRebootAction(actions, info.cActions) && !EnableShutdownPrivilege()) return false;
  if (!ChangeServiceConfig2Call(service, SERVICE_CONFIG_FAILURE_ACTIONS, &info)) return false;
  if (!flagNoted) return true;
  SERVICE_FAILURE_ACTIONS_FLAG flag = {onNonCrash != 0 ? TRUE : FALSE};
  return ChangeServiceConfig2Call(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) != 0;
}

// A delayed start noted, set again: CreateService makes a plain automatic
// start, and a start type put back in place says nothing of the delay. An
// entry that was not delayed is left as it is: no step of the package delays
// it, and a service control manager that keeps no such setting refuses it.
bool PutBackDelayedStart(SC_HANDLE service, HKEY state) {
  DWORD delayed = 0;
  bool present = false;
  if (!GetOptionalDword(state, kDelayedStartValue, &delayed, &present)) return false;
  if (!present || delayed == 0) return true;
  SERVICE_DELAYED_AUTO_START_INFO info = {TRUE};
  return ChangeServiceConfig2Call(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info) != 0;
}

// The password CreateService takes for an account, as documented: an empty
// one for the built-in accounts, none for a virtual or a managed account.
// False for any other account: a user's password is kept by the service
// control manager alone and went with the deleted entry.
bool PasswordFor(const char* account, const char** password) {
  const size_t length = strlen(account);
  if (length == 0 || _stricmp(account, "LocalSystem") == 0 ||
      _stricmp(account, "NT AUTHORITY\\LocalService") == 0 ||
      _stricmp(account, "NT AUTHORITY\\NetworkService") == 0) {
    *password = "";
    return true;
  }
  *password = nullptr;
  return _strnicmp(account, "NT SERVICE\\", strlen("NT SERVICE\\")) == 0 || account[length - 1] == '$';
}

// The settings noted, put on the service (made again first when it is gone,
// under its account, with its recovery and the noted Parameters).
bool PutBackEntry(SC_HANDLE manager, HKEY state) {
  char imagePath[kServiceConfigCapacity];
  char displayName[kServiceConfigCapacity];
  char description[kServiceConfigCapacity];
  char account[kServiceConfigCapacity];
  char group[kServiceConfigCapacity];
  DWORD type = 0;
  DWORD start = 0;
  DWORD errorControl = 0;
  if (!GetText(state, kImagePathValue, imagePath, sizeof imagePath) ||
      !GetText(state, kDisplayNameValue, displayName, sizeof displayName) ||
      !GetText(state, kDescriptionValue, description, sizeof description) ||
      !GetOptionalText(state, kAccountValue, account, sizeof account) ||
      !GetOptionalText(state, kGroupValue, group, sizeof group) ||
      !GetDword(state, kTypeValue, &type) ||
      !GetDword(state, kStartValue, &start) || !GetDword(state, kErrorControlValue, &errorControl)) {
    return false;
  }
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  bool restored = false;
  if (service == nullptr) {
    const char* password = nullptr;
    const bool passwordKnown = PasswordFor(account, &password);
    service = CreateServiceA(manager, kServiceName, displayName, SERVICE_ALL_ACCESS, type, start, errorControl,
                             imagePath, group[0] != '\0' ? group : nullptr, nullptr, nullptr,
                             account[0] != '\0' ? account : nullptr, password);
    if (service == nullptr) return false;
    const bool recovered = PutBackRecovery(service, state);
    const bool delayed = PutBackDelayedStart(service, state);
    restored = CopyKeyTree(kSavedParametersKey, kParametersKey) && recovered && delayed && passwordKnown;
  } else {
    // The install keeps the account and the recovery, so they are left as they are.
    const bool changed = ChangeServiceConfigA(service, type, start, errorControl, imagePath, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, displayName) != 0;
    restored = PutBackDelayedStart(service, state) && changed;
  }
  restored = SetDescription(service, description) && restored;
  CloseServiceHandle(service);
  return restored;
}

// Deletes the entry through MANAGER; true also when there is none or it is
// already marked for deletion.
bool DeleteEntry(SC_HANDLE manager) {
  SC_HANDLE service = OpenServiceA(manager, kServiceName, DELETE);
  if (service == nullptr) {
    const DWORD error = GetLastError();
    return error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  const bool deleted = DeleteServiceCall(service) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
  CloseServiceHandle(service);
  return deleted;
}

// Notes whether the event source is registered, and a copy of its key.
bool NoteEventSource(HKEY state) {
  bool exists = false;
  return EventSourceEntryExists(&exists) && SetDword(state, kEventSourceValue, exists ? 1 : 0) &&
         (!exists || CopyKeyTree(kEventSourceKey, kSavedEventSourceKey));
}

// The event source as noted: removed if there was none, else its key as it
// was, with no value the package added. Left as it is when nothing was noted.
bool PutBackEventSource(HKEY state) {
  DWORD noted = 0;
  bool present = false;
  if (!GetOptionalDword(state, kEventSourceValue, &noted, &present)) return false;
  if (!present) return true;
  if (!RemoveEventSourceEntry()) return false;
  return noted == 0 || CopyKeyTree(kSavedEventSourceKey, kEventSourceKey);
}

}  // namespace

bool SaveAndStopForPackage() {
  if (!DeleteKeyTree(kPackageStateKey)) return false;
  HKEY state = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPackageStateKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &state,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool done = false;
  // Noted first: the package changes nothing it could not put back.
  SC_HANDLE manager = NoteEventSource(state) ? OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) : nullptr;
  if (manager != nullptr) {
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
      done = SetDword(state, kEntryValue, 0);
    } else {
      // Parameters once stopped: a clean stop clears the service's in-use
      // mark, and an entry made again must not look as if it had crashed.
      done = NoteEntry(service, state) && StopAndWait(service) &&
             CopyKeyTree(kParametersKey, kSavedParametersKey);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }
  RegCloseKey(state);
  return done;
}

bool InstallOrUpdateService() {
  char imagePath[kImagePathCapacity];
  char exePath[kImagePathCapacity];
  if (!QuotedExecutablePath(imagePath) || !ExecutablePath(exePath)) return false;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return InstallService();
  }
  // The start type, the error control, the account (no name, no password),
  // and the delayed start and the recovery (not handed over) stay as an
  // administrator may have set them.
  const bool updated = ChangeServiceConfigA(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_NO_CHANGE,
                                            SERVICE_NO_CHANGE, imagePath, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, kDisplayName) != 0 &&
                       SetDescription(service, kServiceDescription) && RegisterEventSourceEntry(exePath);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return updated;
}

bool RemoveEntryForPackage() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  const bool removed = DeleteEntry(manager) && RemoveEventSourceEntry();
  CloseServiceHandle(manager);
  return removed;
}

bool StartIfItRan() {
  if (!NotedRunning()) return true;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_START);
  const bool started = service != nullptr && StartEntry(service);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return started;
}

bool StopForRollback() {
  HKEY state = OpenPackageState();
  if (state == nullptr) return true;
  RegCloseKey(state);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  const bool stopped = service == nullptr || StopAndWait(service);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return stopped;
}

bool RestoreSavedEntry() {
  HKEY state = OpenPackageState();
  if (state == nullptr) return true;
  DWORD entry = 0;
  bool restored = false;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager != nullptr && GetDword(state, kEntryValue, &entry)) {
    if (entry == 1) {
      restored = PutBackEntry(manager, state);
    } else {
      restored = DeleteEntry(manager);
    }
  }
  if (manager != nullptr) CloseServiceHandle(manager);
  const bool sourceBack = PutBackEventSource(state);  // whatever became of the entry
  RegCloseKey(state);
  return restored && sourceBack;
}

bool RestartAndForget() {
  const bool started = StartIfItRan();
  return ForgetPackageState() && started;
}

bool ForgetPackageState() {
  if (!DeleteKeyTree(kPackageStateKey)) return false;
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPackageStateParentKey);  // only when nothing else is under it
  return true;
}

bool FindPackageStep(const char* argument, bool (**run)()) {
  struct Step {
    const char* name;
    bool (*run)();
  };
  static const Step kSteps[] = {
      {"--package-save-stop", SaveAndStopForPackage}, {"--package-install", InstallOrUpdateService},
      {"--package-start", StartIfItRan},               {"--package-rollback-stop", StopForRollback},
      {"--package-rollback-entry", RestoreSavedEntry}, {"--package-rollback-start", RestartAndForget},
      {"--package-forget", ForgetPackageState},        {"--package-remove", RemoveEntryForPackage},
  };
  for (const Step& step : kSteps) {
    if (strcmp(argument, step.name) == 0) {
      *run = step.run;
      return true;
    }
  }
  return false;
}
