// Event source registration: the Application log's key for the service's events, made, deleted and looked at with plain registry calls.
#include "service/event_source.h"

#include <windows.h>

#include <cstring>

const char kEventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vexaclkd";
const char kEventMessageFileValue[] = "EventMessageFile";
const char kTypesSupportedValue[] = "TypesSupported";

LONG(WINAPI* SetEventSourceValueCall)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) = RegSetValueExA;
LONG(WINAPI* DeleteEventSourceCall)(HKEY, LPCSTR) = RegDeleteTreeA;

namespace {

// EventMessageFile lists message files separated by ';', and as REG_EXPAND_SZ
// its text between two '%' is taken for an environment variable: a path with
// either would name other files than the executable.
bool NamesOneFile(const char* path) {
  const char* firstPercent = strchr(path, '%');
  return strchr(path, ';') == nullptr && (firstPercent == nullptr || strchr(firstPercent + 1, '%') == nullptr);
}

}  // namespace

bool RegisterEventSourceEntry(const char* exePath) {
  // The service does not depend on its event log: in such a folder it is
  // installed all the same, and Windows shows its events without their text.
  if (!NamesOneFile(exePath)) return RemoveEventSourceEntry();
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD types = kEventTypesSupported;
  const bool registered =
      SetEventSourceValueCall(key, kEventMessageFileValue, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(exePath),
                              static_cast<DWORD>(strlen(exePath) + 1)) == ERROR_SUCCESS &&
      SetEventSourceValueCall(key, kTypesSupportedValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                              sizeof types) == ERROR_SUCCESS;
  RegCloseKey(key);
  return registered;
}

bool RemoveEventSourceEntry() {
  LONG status = DeleteEventSourceCall(HKEY_LOCAL_MACHINE, kEventSourceKey);
  // The tree call is documented to empty the key; the key itself goes here
  // where that call left it.
  if (status == ERROR_SUCCESS) status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

bool EventSourceEntryExists(bool* exists) {
  HKEY key = nullptr;
  const LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, KEY_QUERY_VALUE, &key);
  *exists = status == ERROR_SUCCESS;
  if (*exists) RegCloseKey(key);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}
