// Event source registration: the key through which the Application log finds the texts of the service's events in its executable.
#pragma once

#include <windows.h>

// The source "Vexaclkd" of the Application log, under HKLM. SYSTEM is one key
// for 32-bit and 64-bit programs alike (the registry redirects SOFTWARE, not
// SYSTEM), so no view flag is needed.
extern const char kEventSourceKey[];
extern const char kEventMessageFileValue[];
extern const char kTypesSupportedValue[];
// The kinds of event the service reports: errors, warnings and information.
const DWORD kEventTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// Sets the registration's values, so tests can watch and fail them. The
// service leaves it at RegSetValueExA.
extern LONG(WINAPI* SetEventSourceValueCall)(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                             DWORD size);
// Deletes the registration, so tests can have it refused. The service leaves
// it at RegDeleteTreeA.
extern LONG(WINAPI* DeleteEventSourceCall)(HKEY key, LPCSTR subKey);

// Creates or updates the source: EventMessageFile (REG_EXPAND_SZ) names
// exePath, a full path, unquoted, as the one message file; TypesSupported
// (REG_DWORD) is kEventTypesSupported. False when a value cannot be set;
// values already set stay when a later one fails. A path that cannot stand in
// that value as one file (it holds a ';', the separator of several files, or
// more than one '%', a pair that Windows may expand as a variable) is not
// registered: any registration is removed instead, and the result is that of
// the removal, so that the service is installed all the same.
bool RegisterEventSourceEntry(const char* exePath);

// Deletes the source with its values; true also when it is gone already.
bool RemoveEventSourceEntry();

// Whether the source is registered; false when that cannot be told.
bool EventSourceEntryExists(bool* exists);
