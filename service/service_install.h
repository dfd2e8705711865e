// Service installation and removal: the service's entry in the service control manager's database and its event source, as "-i" makes them and "-d" deletes them.
#pragma once

#include <windows.h>

// The one-line description the entry carries.
extern const char kServiceDescription[];

// Recovery after a crash (the process ending without reporting stopped):
// restart after a minute on the first and second failure, nothing after,
// failure count reset after a day.
const DWORD kRestartDelayMs = 60 * 1000;
const DWORD kFailureResetPeriodS = 24 * 60 * 60;

// Settings beyond CreateService go through here, so tests can watch and fail
// them. The service leaves it at ChangeServiceConfig2A.
extern BOOL(WINAPI* ChangeServiceConfig2Call)(SC_HANDLE service, DWORD infoLevel, LPVOID info);

// Creates the entry: own process, automatic start, local system account, the
// executable's own full path, quoted, the description and the recovery
// actions; then registers the event source with the executable's full path.
// All or nothing: if any part cannot be set the entry is deleted again and
// the source removed. False when the path does not fit, the manager cannot be
// opened, or the entry cannot be created (it exists) or completed.
bool InstallService();

// Deletes the entry (a running service is removed once it stops), then the
// event source. False when the manager or the entry cannot be opened, the
// deletion fails, or a registered source cannot be removed.
bool RemoveService();

// What "-i" gives the entry, for the package's steps that make or update it.
extern const char kDisplayName[];
const DWORD kImagePathCapacity = 1024;

// The executable's full path, as the event source names it. False when it
// does not fit.
bool ExecutablePath(char (&path)[kImagePathCapacity]);

// The executable's full path in double quotes, so that a folder with spaces
// can never be read as a shorter program name. False when it does not fit.
bool QuotedExecutablePath(char (&quoted)[kImagePathCapacity]);

// The longest description the entry is given, terminator included.
const DWORD kDescriptionCapacity = 8192;

// Sets the entry's description to text, cut to kDescriptionCapacity.
bool SetDescription(SC_HANDLE service, const char* text);
// The recovery actions "-i" sets, for an entry made again whose own actions
// the service control manager could not tell.
bool SetRecoveryActions(SC_HANDLE service);
