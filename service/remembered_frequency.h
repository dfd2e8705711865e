// Remembered frequency: each frequency the clock took, kept under Parameters, restored at a start and re-applied after a resume, guarded by the in-use mark.
#pragma once

#include <windows.h>

#include "service/service_settings.h"

// Flushes of the Parameters key go through here, so tests can see when they
// happen and fail them. The service leaves it at RegFlushKey.
extern LONG(WINAPI* FlushRegistryKey)(HKEY key);
// The crash guard deletes the remembered frequency through here, so tests can
// have the deletion refused. The service leaves it at RegDeleteValueA.
extern LONG(WINAPI* DeleteRegistryValue)(HKEY key, LPCSTR name);

// Stores frequency (MHz), rounded to the nearest kHz, as LastFrequencyKHz.
void RememberFrequency(double frequency);

// Once the start frequency is logged: marks the remembered frequency as in use
// for this run and, with RestoreFrequency on, flushes the mark to disk and
// applies the remembered frequency and logs it as a step, or logs why not.
// When the previous run left its mark set (it ended without a stop), forgets
// the remembered frequency, restore on or off, so that no later start
// restores it before a press remembers a new one. Not restored then, nor when
// the mark cannot be set and flushed, nor when the value is missing, of the
// wrong type, outside the limits or the clock's range, or not taken by the
// controller. True when this run set the mark and its clean stop is to clear
// it: not when a frequency to be forgotten could not be deleted, so that the
// next start still finds the mark and does not restore it.
bool StartRememberedFrequency(const ServiceSettings& settings, double& frequency);

// After a resume from sleep or hibernation, when the clock may be back at its
// power-on default: reads the clock and logs "Resumed: Current CPU Freq is
// %.3f" (0.000, unknown, when the read fails), and goes on from what it read.
// With RestoreFrequency on, then sets the mark and flushes it to disk, and
// applies frequency (the one in use before) again, checked as a restore at
// start is, and logs it as a step, or logs why not. markedByThisRun becomes
// true when this call set the mark, unless it found the mark set by a crash
// and not taken over by this run (the start could not forget the frequency it
// guards): that mark stays set at the clean stop.
void ResumeFrequency(const ServiceSettings& settings, bool& markedByThisRun, double& frequency);

// On a clean stop: clears the mark, when this run set it.
void EndRememberedFrequency(bool markedByThisRun);
