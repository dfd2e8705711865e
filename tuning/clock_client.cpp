// Clock controller client: finds the controller's clock of kind 1 and reads or sets its frequency.
#include "tuning/clock_client.h"

#include <windows.h>
#include <objbase.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

ComCalls ClockComCalls = {};

namespace {

const wchar_t kClockProgId[] = L"ICCProxy.IccProxyClockManipulations.1";

// {71DDF0D4-8AA9-4F69-80D3-031879DA4D2C}
const IID kClockInterfaceId = {0x71DDF0D4, 0x8AA9, 0x4F69, {0x80, 0xD3, 0x03, 0x18, 0x79, 0xDA, 0x4D, 0x2C}};

const DWORD kClockContext = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;  // 0x15
const BYTE kAdjustableClockKind = 1;
const size_t kDescriptorKindOffset = 8;
const unsigned kMaskBits = 32;
const double kHzPerMHz = 1000000.0;

struct ClockSettings {
  uint32_t hz;
  uint32_t opaque[3];  // returned to the controller exactly as read
};
static_assert(sizeof(ClockSettings) == 16, "the controller's settings record is 16 bytes");
static_assert(offsetof(ClockSettings, hz) == 0 && offsetof(ClockSettings, opaque) == 4,
              "Hz in the first word, then the three words returned as read");

struct ClockController;

// The controller's operation table, slot by slot.
struct ClockControllerTable {
  void* queryInterface;
  void* addRef;
  ULONG(STDMETHODCALLTYPE* release)(ClockController* self);
  void* unused[4];  // slots 3..6
  HRESULT(STDMETHODCALLTYPE* getClockCount)(ClockController* self, BYTE* info, BYTE* count, DWORD* error);
  HRESULT(STDMETHODCALLTYPE* getClockMask)(ClockController* self, DWORD zero, DWORD* mask, DWORD* error);
  HRESULT(STDMETHODCALLTYPE* getClockDescriptor)(ClockController* self, BYTE index, BYTE* descriptor, DWORD* error);
  HRESULT(STDMETHODCALLTYPE* getClockSettings)(ClockController* self, BYTE index, ClockSettings* settings, DWORD* error);
  HRESULT(STDMETHODCALLTYPE* setClockSettings)(ClockController* self, BYTE index, ClockSettings settings, DWORD* error);
};

struct ClockController {
  const ClockControllerTable* table;
};

// Slot numbers, and the __stdcall convention of every operation (this first,
// callee pops), pinned so that the 32-bit build cannot drift from the table.
static_assert(offsetof(ClockControllerTable, release) == 2 * sizeof(void*), "release is slot 2");
static_assert(offsetof(ClockControllerTable, getClockCount) == 7 * sizeof(void*), "GetClockCount is slot 7");
static_assert(offsetof(ClockControllerTable, getClockMask) == 8 * sizeof(void*), "GetClockMask is slot 8");
static_assert(offsetof(ClockControllerTable, getClockDescriptor) == 9 * sizeof(void*), "GetClockDescriptor is slot 9");
static_assert(offsetof(ClockControllerTable, getClockSettings) == 10 * sizeof(void*), "GetClockSettings is slot 10");
static_assert(offsetof(ClockControllerTable, setClockSettings) == 11 * sizeof(void*), "SetClockSettings is slot 11");
static_assert(std::is_same<decltype(ClockControllerTable::release), ULONG(__stdcall*)(ClockController*)>::value,
              "slot 2 is __stdcall");
static_assert(std::is_same<decltype(ClockControllerTable::getClockCount),
                           HRESULT(__stdcall*)(ClockController*, BYTE*, BYTE*, DWORD*)>::value,
              "slot 7 is __stdcall");
static_assert(std::is_same<decltype(ClockControllerTable::getClockMask),
                           HRESULT(__stdcall*)(ClockController*, DWORD, DWORD*, DWORD*)>::value,
              "slot 8 is __stdcall");
static_assert(std::is_same<decltype(ClockControllerTable::getClockDescriptor),
                           HRESULT(__stdcall*)(ClockController*, BYTE, BYTE*, DWORD*)>::value,
              "slot 9 is __stdcall");
static_assert(std::is_same<decltype(ClockControllerTable::getClockSettings),
                           HRESULT(__stdcall*)(ClockController*, BYTE, ClockSettings*, DWORD*)>::value,
              "slot 10 is __stdcall");
static_assert(std::is_same<decltype(ClockControllerTable::setClockSettings),
                           HRESULT(__stdcall*)(ClockController*, BYTE, ClockSettings, DWORD*)>::value,
              "slot 11 is __stdcall, the record passed by value");

// ole32's calls, bound when the first exchange needs them rather than
// imported: as an import, ole32 would bring the window system DLLs into every
// start, -i and -d, which costs a run that ends at once about as much again as
// all the rest. Once loaded it stays: loading it again for every step would
// bring them back each time.
ComCalls BindComCalls() {
  ComCalls calls = {};
  struct EntryPoint {
    const char* name;
    FARPROC* slot;
  };
  const EntryPoint entryPoints[] = {
      {"CLSIDFromProgID", reinterpret_cast<FARPROC*>(&calls.clsidFromProgId)},
      {"CoInitialize", reinterpret_cast<FARPROC*>(&calls.coInitialize)},
      {"CoCreateInstance", reinterpret_cast<FARPROC*>(&calls.coCreateInstance)},
      {"CoUninitialize", reinterpret_cast<FARPROC*>(&calls.coUninitialize)},
  };
  HMODULE ole32 = LoadLibraryExA("ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (ole32 == nullptr) return ComCalls{};
  for (const EntryPoint& entry : entryPoints) {
    *entry.slot = GetProcAddress(ole32, entry.name);
    if (*entry.slot == nullptr) {
      FreeLibrary(ole32);
      return ComCalls{};
    }
  }
  calls.bound = true;
  return calls;
}

// Win32 codes of the RPC runtime, its endpoint mapper and DCOM's object
// resolver (RPC_S_*, RPC_X_*, EPT_S_*, OR_*), as winerror.h numbers them.
struct Win32CodeRange {
  DWORD first;
  DWORD last;
};
const Win32CodeRange kRpcWin32Codes[] = {
    {1700, 1783},  // RPC_S_INVALID_STRING_BINDING .. RPC_X_BAD_STUB_DATA
    {1791, 1791},  // RPC_S_CALL_IN_PROGRESS
    {1806, 1806},  // RPC_S_NO_MORE_BINDINGS
    {1817, 1836},  // RPC_S_NO_INTERFACES .. RPC_S_SYSTEM_HANDLE_TYPE_MISMATCH
    {1898, 1900},  // RPC_S_GROUP_MEMBER_NOT_FOUND .. RPC_S_INVALID_OBJECT
    {1910, 1918},  // OR_INVALID_OXID .. RPC_X_PIPE_EMPTY
    {1922, 1929},  // RPC_S_ENTRY_TYPE_MISMATCH .. RPC_S_GRP_ELT_NOT_REMOVED
};

// A failure of COM's channel to an out-of-process controller rather than an
// answer from it: the call may never have reached the controller, and the
// proxy cleared the out arguments, so their zero error code means nothing.
// Any other HRESULT is the controller's own, and its error code decides.
bool IsTransportFailure(HRESULT result) {
  if (!FAILED(result)) return false;
  if (HRESULT_FACILITY(result) == FACILITY_RPC) return true;  // RPC_E_*
  if (result == CO_E_OBJNOTCONNECTED || result == CO_E_SERVER_STOPPING) return true;
  if (HRESULT_FACILITY(result) != FACILITY_WIN32) return false;
  const DWORD code = static_cast<DWORD>(HRESULT_CODE(result));
  for (const Win32CodeRange& range : kRpcWin32Codes) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

// ole32 is part of Windows: if it cannot be bound once, it never can, so it
// is tried once. Only the worker thread reaches the clock: no lock.
bool ComBindingTried = false;

const ComCalls& BoundComCalls() {
  if (!ClockComCalls.bound && !ComBindingTried) {
    ClockComCalls = BindComCalls();
    ComBindingTried = true;
  }
  return ClockComCalls;
}

// Lowest index whose mask bit is set and whose descriptor names an adjustable
// clock. Indices from 32 on have no mask bit and are never examined. A
// descriptor the controller reports an error for is passed over; one lost on
// the way ends the search, since the controller may be gone.
bool ChooseAdjustableClock(ClockController* controller, BYTE& chosen) {
  BYTE info[8] = {};
  BYTE count = 0;
  DWORD error = 1;
  if (IsTransportFailure(controller->table->getClockCount(controller, info, &count, &error))) return false;
  if (error != 0) return false;

  DWORD mask = 0;
  error = 1;
  if (IsTransportFailure(controller->table->getClockMask(controller, 0, &mask, &error))) return false;
  if (error != 0) return false;

  for (unsigned index = 0; index < count && index < kMaskBits; ++index) {
    if ((mask & (1u << index)) == 0) continue;
    BYTE descriptor[20] = {};
    error = 1;
    const HRESULT described =
        controller->table->getClockDescriptor(controller, static_cast<BYTE>(index), descriptor, &error);
    if (IsTransportFailure(described)) return false;
    if (error == 0 && descriptor[kDescriptorKindOffset] == kAdjustableClockKind) {
      chosen = static_cast<BYTE>(index);
      return true;
    }
  }
  return false;
}

bool ExchangeWithClock(ClockController* controller, double& frequency, ClockMode mode) {
  BYTE index = 0;
  if (!ChooseAdjustableClock(controller, index)) return false;

  ClockSettings settings = {};
  DWORD error = 1;
  if (IsTransportFailure(controller->table->getClockSettings(controller, index, &settings, &error))) return false;
  if (error != 0) return false;

  if (mode == ClockRead) {
    frequency = static_cast<double>(settings.hz) / kHzPerMHz;
    return true;
  }
  // Truncated, not rounded: 100.19999999999999 MHz goes out as 100,199,999 Hz.
  settings.hz = static_cast<uint32_t>(static_cast<int64_t>(frequency * kHzPerMHz));
  error = 0;
  const HRESULT sent = controller->table->setClockSettings(controller, index, settings, &error);
  // Settings that never reached the controller were not applied in any mode;
  // a plain apply leaves the controller's own verdict on them to it.
  if (IsTransportFailure(sent)) return false;
  return mode == ClockApply || error == 0;
}

}  // namespace

bool FrequencyFitsClock(double mhz) {
  if (!std::isfinite(mhz)) return false;
  const double hz = std::trunc(mhz * kHzPerMHz);
  return hz >= 1.0 && hz <= 4294967295.0;
}

bool AccessCpuClock(double& frequency, ClockMode mode) {
  if (mode != ClockRead && !FrequencyFitsClock(frequency)) return false;

  const ComCalls& com = BoundComCalls();
  if (!com.bound) return false;

  // COM is initialised before any other COM call. A thread already in the
  // multithreaded apartment refuses (RPC_E_CHANGED_MODE) but is set up and
  // can reach the controller; after any other refusal COM is not to be used.
  // Only a call that succeeded is balanced.
  const HRESULT initResult = com.coInitialize(nullptr);
  const bool initialized = SUCCEEDED(initResult);
  if (!initialized && initResult != RPC_E_CHANGED_MODE) return false;

  CLSID classId;
  ClockController* controller = nullptr;
  bool done = false;
  if (SUCCEEDED(com.clsidFromProgId(kClockProgId, &classId))) {
    const HRESULT created = com.coCreateInstance(classId, nullptr, kClockContext, kClockInterfaceId,
                                                 reinterpret_cast<void**>(&controller));
    if (created == S_OK && controller != nullptr) done = ExchangeWithClock(controller, frequency, mode);
  }
  if (controller != nullptr) controller->table->release(controller);
  if (initialized) com.coUninitialize();
  return done;
}
