// Clock controller client: reads and applies the CPU clock frequency through the controller's COM interface.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cfloat>

// Frequencies are rounded to IEEE double precision at every operation (SSE2),
// never carried in the x87 unit's 80-bit registers: there, 100.0 + 0.1 would
// go out as 100,099,999 Hz instead of 100,100,000.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must be IEEE double precision (-msse2 -mfpmath=sse)");
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "the 32-bit build must do its floating-point arithmetic in SSE2 (-msse2 -mfpmath=sse)"
#endif

enum ClockMode {
  ClockRead = 0,   // read the adjustable clock's frequency into the caller's value
  // Send the caller's value to the adjustable clock; an error the controller
  // reports for the new settings is its own affair.
  ClockApply = 1,
  // As ClockApply, and fails when the controller reports an error for the
  // new settings: for callers that must know the clock took the value.
  ClockApplyChecked = 2,
};

// One complete exchange with the clock controller; nothing is kept between
// calls. frequency is in MHz. ClockRead changes it only on success; the
// apply modes never change it. True on success. The controller's operations
// are judged by the error codes they give back, not by their HRESULTs, except
// that a call lost on its way to an out-of-process controller (a transport
// failure of COM's proxy) fails the exchange in every mode.
bool AccessCpuClock(double& frequency, ClockMode mode);

// True when mhz can be sent to the controller: finite, and its Hz value,
// truncated toward zero, within 1 .. 4,294,967,295.
bool FrequencyFitsClock(double mhz);

// ole32's calls the client makes. Not imported: the first exchange that finds
// them unbound binds them from ole32 and keeps them; tests bind their own to
// watch each call.
struct ComCalls {
  decltype(&::CLSIDFromProgID) clsidFromProgId;
  decltype(&::CoInitialize) coInitialize;
  decltype(&::CoCreateInstance) coCreateInstance;
  decltype(&::CoUninitialize) coUninitialize;
  bool bound;
};
extern ComCalls ClockComCalls;
