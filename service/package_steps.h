// Package steps: what the Windows Installer package runs to keep the service's entry and event source through an upgrade or a repair, and to put them back when the package fails.
#pragma once

#include <windows.h>

// Steps of the Windows Installer package, run by it with the hidden switch
// "--package-STEP" and nowhere else. They keep the entry and its Parameters
// through an upgrade or a repair, and let a failed install, upgrade or
// uninstall put back the entry, its settings and its running state. The state
// before a change is kept under kPackageStateKey (HKLM) until the package
// commits or rolls back. Each returns true on success; the process exits with
// 0 then, else 1.
extern const char kPackageStateKey[];

// Reads the entry's optional settings for the steps that note them, so tests
// can hand over what Wine does not keep (it answers ERROR_INVALID_LEVEL for
// the failure actions and the delayed start). The service leaves it at
// QueryServiceConfig2A.
extern BOOL(WINAPI* QueryServiceConfig2Call)(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize,
                                             LPDWORD bytesNeeded);
// Deletes the entry for the package's steps, so tests can have it refused.
// The service leaves it at DeleteService.
extern BOOL(WINAPI* DeleteServiceCall)(SC_HANDLE service);

// save-stop: notes whether the event source is registered and its values;
// whether the entry exists, its settings (the start type and whether it is
// delayed, the error control, the account and the recovery among them) and
// Parameters and whether it runs; then stops it and waits for its process to
// end. Fails when the source, the settings, the delayed start or the
// recovery cannot be read, so that the package changes nothing it could not
// put back; only what the service control manager does not keep at all
// (ERROR_INVALID_LEVEL) is left unnoted: failure actions unknown, the start
// not delayed.
bool SaveAndStopForPackage();
// install: the entry and the event source as "-i" makes them; an existing
// entry is brought up to date in place (path, display name, type,
// description) and keeps what an administrator may have chosen: its start
// type (a delayed start too), error control, account, recovery and
// Parameters. The source then names this executable, the installed one.
bool InstallOrUpdateService();
// remove: deletes the entry, then the event source. Done also when there is
// none or it is already marked for deletion, and when the source is gone
// already, so that what was deleted by hand does not hold up an uninstall;
// failed otherwise.
bool RemoveEntryForPackage();
// start: starts the service if it ran before the package stopped it.
bool StartIfItRan();
// rollback-stop: stops the service, as it was before the package started it.
bool StopForRollback();
// rollback-entry: the entry as noted: deleted if there was none, made again
// with its settings, delayed start, recovery and Parameters if it is gone,
// its settings and delayed start put back if not; the event source as noted: removed if there was none, its key
// and values as they were if there was one. An entry made again under a user
// account cannot get that account's password back: it is made under the same
// account all the same (never under a wider one), and the step fails, since
// the service cannot log on until an administrator enters the password
// again. Failure actions that were not noted are those "-i" sets.
bool RestoreSavedEntry();
// rollback-start: starts the service if it ran before, then forgets the state.
bool RestartAndForget();
// forget: deletes the state, once the package has committed.
bool ForgetPackageState();

// The step a "--package-STEP" switch names; false when it names none.
bool FindPackageStep(const char* argument, bool (**run)());
