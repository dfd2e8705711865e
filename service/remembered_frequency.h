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

// The in-use mark as a run holds it. clearAtStop: this run set it, and its
// clean stop clears it. guardsCrash: the start found it set by a crash and
// could not delete the frequency in use then, so it stays set at the stop and
// the next start still does not restore that frequency.
struct InUseMark {
  bool clearAtStop;
  bool guardsCrash;
};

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
// controller. Returns what the run's clean stop does with the mark.
InUseMark StartRememberedFrequency(const ServiceSettings& settings, double& frequency);

// After a resume from sleep or hibernation, when the clock may be back at its
// power-on default: reads the clock and logs "Resumed: Current CPU Freq is
// %.3f" (0.000, unknown, when the read fails), and goes on from what it read.
// With RestoreFrequency on, then sets the mark and flushes it to disk, and
// applies frequency (the one in use before) again, checked as a restore at
// start is, and logs it as a step, or logs why not. A mark this call sets is
// cleared at the clean stop, unless it still guards a crash's frequency.
void ResumeFrequency(const ServiceSettings& settings, InUseMark& mark, double& frequency);

// On a clean stop: clears the mark, when the run's own (never while it
// guards a crash's frequency: then no one sets clearAtStop).
void EndRememberedFrequency(const InUseMark& mark);
