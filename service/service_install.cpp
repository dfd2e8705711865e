// Service installation and removal through the service control manager, with the service's event source.
#include "service/service_install.h"

#include <windows.h>

#include <cstring>

#include "service/event_source.h"
#include "service/service_worker.h"

const char kServiceDescription[] =
    "Steps the CPU clock up or down when the board's tuning buttons are pressed, and logs each frequency.";

BOOL(WINAPI* ChangeServiceConfig2Call)(SC_HANDLE, DWORD, LPVOID) = ChangeServiceConfig2A;
const char kDisplayName[] = "Vexa Tapclock service";

bool ExecutablePath(char (&path)[kImagePathCapacity]) {
  const DWORD length = GetModuleFileNameA(nullptr, path, kImagePathCapacity);
  return length != 0 && length < kImagePathCapacity;  // a path cut to fit ends at the capacity
}

bool QuotedExecutablePath(char (&quoted)[kImagePathCapacity]) {
  char path[kImagePathCapacity];
  if (!ExecutablePath(path)) return false;
  const size_t length = strlen(path);
  if (length + 3 > kImagePathCapacity) return false;  // two quotes and the terminator
  quoted[0] = '"';
  memcpy(quoted + 1, path, length);
  quoted[length + 1] = '"';
  quoted[length + 2] = '\0';
  return true;
}

// The failure-actions flag is left at its default (off) on purpose: the
// actions then follow only a crash, and a start-up failure, which reports
// stopped with its exit code, is never restarted, since a restart cannot bring
// a missing library or an unknown board.
bool SetRecoveryActions(SC_HANDLE service) {
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, kRestartDelayMs},
      {SC_ACTION_RESTART, kRestartDelayMs},
      {SC_ACTION_NONE, 0},  // the last action holds for every later failure
  };
  SERVICE_FAILURE_ACTIONSA failureActions = {};
  failureActions.dwResetPeriod = kFailureResetPeriodS;
  failureActions.cActions = sizeof actions / sizeof actions[0];
  failureActions.lpsaActions = actions;
  return ChangeServiceConfig2Call(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions) != 0;
}

bool SetDescription(SC_HANDLE service, const char* text) {
  char description[kDescriptionCapacity];
  strncpy(description, text, sizeof description - 1);
  description[sizeof description - 1] = '\0';
  SERVICE_DESCRIPTIONA info = {description};
  return ChangeServiceConfig2Call(service, SERVICE_CONFIG_DESCRIPTION, &info) != 0;
}

namespace {

// The description and the recovery actions "-i" sets.
bool CompleteEntry(SC_HANDLE service) {
  return SetDescription(service, kServiceDescription) && SetRecoveryActions(service);
}

}  // namespace

bool InstallService() {
  char imagePath[kImagePathCapacity];
  char exePath[kImagePathCapacity];
  if (!QuotedExecutablePath(imagePath) || !ExecutablePath(exePath)) return false;

  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;

  SC_HANDLE service = CreateServiceA(manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     imagePath, nullptr, nullptr, nullptr, nullptr, nullptr);
  bool installed = false;
  if (service != nullptr) {
    const bool completed = CompleteEntry(service);
    installed = completed && RegisterEventSourceEntry(exePath);
    if (!installed) {
      DeleteService(service);  // gone once its handle is closed
      // A source half written goes; one from before stays if it was not touched.
      if (completed) RemoveEventSourceEntry();
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return installed;
}

bool RemoveService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;

  bool removed = false;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    const bool deleted = DeleteService(service) != 0;
    removed = CloseServiceHandle(service) != 0 && deleted;
  }
  CloseServiceHandle(manager);
  // Also when the entry was gone already: a source left without it names a
  // service that no longer exists.
  const bool sourceRemoved = RemoveEventSourceEntry();
  return removed && sourceRemoved;
}
