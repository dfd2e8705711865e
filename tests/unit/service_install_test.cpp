// Installation under Wine's service control manager: the description, recovery actions and event source "-i" sets, all or nothing; the package's steps that keep, delete and put back the entry and the source.
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/event_source.h"
#include "service/package_steps.h"
#include "service/service_install.h"
#include "service/service_worker.h"
#include "test_support.h"

namespace {

// An entry's recovery as the service control manager keeps it: the failure
// actions and whether they also follow a stop with an error.
struct Recovery {
  DWORD resetPeriod;
  std::optional<std::string> rebootMessage;
  std::optional<std::string> command;
  std::vector<std::pair<int, DWORD>> actions;  // type, delay in ms
  BOOL onNonCrash;
};

// Every ChangeServiceConfig2 call, passed on to the real one unless its level
// is the one to fail. Wine accepts failure actions but keeps none, so the
// actions are checked as the service hands them over.
std::vector<DWORD> Levels;
DWORD FailingLevel = 0;
SERVICE_FAILURE_ACTIONSA FailureActions = {};
std::vector<SC_ACTION> Actions;
// The last failure actions handed over, strings and all, and whether the
// shutdown privilege was enabled then; the last flag handed over.
std::optional<Recovery> Handed;
bool ShutdownEnabledWhenHanded = false;
std::optional<BOOL> HandedOnNonCrash;
// The last delayed start handed over.
std::optional<BOOL> HandedDelayed;

bool ShutdownPrivilegeEnabled() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  PRIVILEGE_SET required = {};
  required.PrivilegeCount = 1;
  required.Control = PRIVILEGE_SET_ALL_NECESSARY;
  BOOL enabled = FALSE;
  const bool checked = LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &required.Privilege[0].Luid) &&
                       PrivilegeCheck(token, &required, &enabled);
  CloseHandle(token);
  return checked && enabled;
}

// Turns the shutdown privilege off, as a token holds it until enabled.
void DisableShutdownPrivilege() {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = 0;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
  CloseHandle(token);
  ASSERT_FALSE(ShutdownPrivilegeEnabled());
}

std::optional<std::string> TextOrNone(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

BOOL WINAPI WatchChangeServiceConfig2(SC_HANDLE service, DWORD level, LPVOID info) {
  Levels.push_back(level);
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    FailureActions = *static_cast<SERVICE_FAILURE_ACTIONSA*>(info);
    Actions.assign(FailureActions.lpsaActions, FailureActions.lpsaActions + FailureActions.cActions);
    Recovery handed{FailureActions.dwResetPeriod, TextOrNone(FailureActions.lpRebootMsg),
                    TextOrNone(FailureActions.lpCommand), {}, FALSE};
    for (const SC_ACTION& action : Actions) handed.actions.emplace_back(action.Type, action.Delay);
    Handed = handed;
    ShutdownEnabledWhenHanded = ShutdownPrivilegeEnabled();
  }
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
    HandedOnNonCrash = static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
  }
  if (level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
    HandedDelayed = static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart;
  }
  if (level == FailingLevel) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Wine refuses the flag and the delayed start (ERROR_INVALID_PARAMETER),
  // which Windows takes since Vista: they are taken here as Windows would.
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG || level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) return TRUE;
  return ChangeServiceConfig2A(service, level, info);
}

// What the service control manager answers for the recovery, as Windows
// would: the recovery an administrator set (none: Wine's own answer,
// ERROR_INVALID_LEVEL), or an error. Every other level is Wine's.
std::optional<Recovery> KeptRecovery;
DWORD RecoveryQueryError = 0;
// The same for the delayed start: the setting kept (none: Wine's own answer,
// ERROR_INVALID_LEVEL), or an error.
std::optional<BOOL> KeptDelayed;
DWORD DelayedQueryError = 0;
// An error for the description, which Windows and Wine both keep.
DWORD DescriptionQueryError = 0;

BOOL AnswerDelayedStart(LPBYTE buffer, DWORD size, LPDWORD needed) {
  if (DelayedQueryError != 0) {
    SetLastError(DelayedQueryError);
    return FALSE;
  }
  *needed = sizeof(SERVICE_DELAYED_AUTO_START_INFO);
  if (size < sizeof(SERVICE_DELAYED_AUTO_START_INFO)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buffer)->fDelayedAutostart = *KeptDelayed;
  return TRUE;
}

BOOL AnswerFailureActions(const Recovery& kept, LPBYTE buffer, DWORD size, LPDWORD needed) {
  const std::string reboot = kept.rebootMessage.value_or("");
  const std::string command = kept.command.value_or("");
  const size_t actionsAt = sizeof(SERVICE_FAILURE_ACTIONSA);
  const size_t rebootAt = actionsAt + kept.actions.size() * sizeof(SC_ACTION);
  const size_t commandAt = rebootAt + reboot.size() + 1;
  const size_t total = commandAt + command.size() + 1;
  *needed = static_cast<DWORD>(total);
  if (size < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* info = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer);
  auto* actions = reinterpret_cast<SC_ACTION*>(buffer + actionsAt);
  for (size_t i = 0; i < kept.actions.size(); ++i) {
    actions[i] = {static_cast<SC_ACTION_TYPE>(kept.actions[i].first), kept.actions[i].second};
  }
  memcpy(buffer + rebootAt, reboot.c_str(), reboot.size() + 1);
  memcpy(buffer + commandAt, command.c_str(), command.size() + 1);
  info->dwResetPeriod = kept.resetPeriod;
  info->lpRebootMsg = kept.rebootMessage ? reinterpret_cast<char*>(buffer + rebootAt) : nullptr;
  info->lpCommand = kept.command ? reinterpret_cast<char*>(buffer + commandAt) : nullptr;
  info->cActions = static_cast<DWORD>(kept.actions.size());
  info->lpsaActions = kept.actions.empty() ? nullptr : actions;
  return TRUE;
}

BOOL WINAPI AnswerQueryServiceConfig2(SC_HANDLE service, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  if (level == SERVICE_CONFIG_DESCRIPTION && DescriptionQueryError != 0) {
    SetLastError(DescriptionQueryError);
    return FALSE;
  }
  if (level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO && (KeptDelayed || DelayedQueryError != 0)) {
    return AnswerDelayedStart(buffer, size, needed);
  }
  const bool recoveryLevel = level == SERVICE_CONFIG_FAILURE_ACTIONS || level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG;
  if (recoveryLevel && RecoveryQueryError != 0) {
    SetLastError(RecoveryQueryError);
    return FALSE;
  }
  if (!recoveryLevel || !KeptRecovery) return QueryServiceConfig2A(service, level, buffer, size, needed);
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS) return AnswerFailureActions(*KeptRecovery, buffer, size, needed);
  *needed = sizeof(SERVICE_FAILURE_ACTIONS_FLAG);
  if (size < sizeof(SERVICE_FAILURE_ACTIONS_FLAG)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buffer)->fFailureActionsOnNonCrashFailures =
      KeptRecovery->onNonCrash;
  return TRUE;
}

// Deletions through the package's step: passed on, or refused.
DWORD DeleteError = 0;
BOOL WINAPI RefuseOrDeleteService(SC_HANDLE service) {
  if (DeleteError != 0) {
    SetLastError(DeleteError);
    return FALSE;
  }
  return DeleteService(service);
}

// Deletions of the entry while another program holds a handle to it, as the
// Services console or a monitoring agent may: the entry is only marked, and
// goes when that handle is closed (LetGo).
SC_HANDLE HeldElsewhere = nullptr;
BOOL WINAPI DeleteWhileHeldElsewhere(SC_HANDLE service) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager != nullptr) {
    HeldElsewhere = OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS);
    CloseServiceHandle(manager);
  }
  return HeldElsewhere != nullptr && DeleteService(service);
}
void LetGo() {
  if (HeldElsewhere != nullptr) CloseServiceHandle(HeldElsewhere);
  HeldElsewhere = nullptr;
}

// Writes of the event source's values: passed on, unless the value is the one
// to refuse. Deletions of the source: passed on, or refused.
std::string RefusedSourceValue;
LONG WINAPI SetOrRefuseSourceValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (RefusedSourceValue == name) return ERROR_ACCESS_DENIED;
  return RegSetValueExA(key, name, reserved, type, data, size);
}
LONG SourceDeleteError = 0;
LONG WINAPI RefuseOrDeleteSource(HKEY key, LPCSTR subKey) {
  if (SourceDeleteError != 0) return SourceDeleteError;
  return RegDeleteTreeA(key, subKey);
}

// The event source's key as the registry holds it: each value's type and
// bytes by name; none when there is no key.
using SourceValues = std::map<std::string, std::pair<DWORD, std::string>>;

std::optional<SourceValues> ReadEventSource() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  SourceValues values;
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[4096];
    DWORD nameSize = sizeof name;
    DWORD dataSize = sizeof data;
    DWORD type = REG_NONE;
    if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
    values[std::string(name, nameSize)] = {type, std::string(reinterpret_cast<char*>(data), dataSize)};
  }
  RegCloseKey(key);
  return values;
}

// A string value as stored, terminator included; a REG_DWORD's four bytes.
std::pair<DWORD, std::string> Text(DWORD type, const std::string& text) {
  return {type, std::string(text.c_str(), text.size() + 1)};
}
std::pair<DWORD, std::string> Dword(DWORD value) {
  return {REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof value)};
}

// The source as someone left it: removed, then made with VALUES if any.
void PlantEventSource(const std::optional<SourceValues>& values) {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kEventSourceKey);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey);
  ASSERT_FALSE(ReadEventSource().has_value());
  if (!values) return;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& value : *values) {
    const std::string& bytes = value.second.second;
    EXPECT_EQ(RegSetValueExA(key, value.first.c_str(), 0, value.second.first,
                             reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

std::string OwnPath() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, sizeof path);
  return path;
}

// The source "-i" registers: this program, unquoted, as its message file;
// errors, warnings and information (1 | 2 | 4).
SourceValues OwnEventSource() {
  return {{"EventMessageFile", Text(REG_EXPAND_SZ, OwnPath())}, {"TypesSupported", Dword(7)}};
}

// A source someone else registered: another file, as a plain string, errors only.
SourceValues OtherEventSource() {
  return {{"EventMessageFile", Text(REG_SZ, "C:\\elsewhere\\Vexaclkd.exe")}, {"TypesSupported", Dword(1)}};
}

// What the service control manager holds for the entry: whether it exists and
// its description.
struct Entry {
  bool exists;
  std::string description;
};

Entry ReadEntry() {
  Entry entry{false, ""};
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return entry;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG);
  if (service != nullptr) {
    entry.exists = true;
    union {
      SERVICE_DESCRIPTIONA info;
      char bytes[4096];
    } buffer = {};
    DWORD needed = 0;
    if (QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(&buffer), sizeof buffer,
                             &needed) &&
        buffer.info.lpDescription != nullptr) {
      entry.description = buffer.info.lpDescription;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return entry;
}

class ServiceInstallTest : public testing::Test {
 protected:
  // This prefix's service database must never keep an entry that starts
  // this test program at the next session.
  void SetUp() override {
    RemoveService();
    ASSERT_FALSE(ReadEntry().exists);
    // Nothing recorded or set up by an earlier test may answer for this one.
    Levels.clear();
    FailingLevel = 0;
    FailureActions = {};
    Actions.clear();
    Handed.reset();
    ShutdownEnabledWhenHanded = false;
    HandedOnNonCrash.reset();
    HandedDelayed.reset();
    KeptRecovery.reset();
    RecoveryQueryError = 0;
    KeptDelayed.reset();
    DelayedQueryError = 0;
    DescriptionQueryError = 0;
    DeleteError = 0;
    RefusedSourceValue.clear();
    SourceDeleteError = 0;
    RemoveEventSourceEntry();
    ASSERT_FALSE(ReadEventSource().has_value());
    ChangeServiceConfig2Call = WatchChangeServiceConfig2;
    QueryServiceConfig2Call = AnswerQueryServiceConfig2;
    DeleteServiceCall = RefuseOrDeleteService;
    SetEventSourceValueCall = SetOrRefuseSourceValue;
    DeleteEventSourceCall = RefuseOrDeleteSource;
  }
  void TearDown() override {
    ChangeServiceConfig2Call = ChangeServiceConfig2A;
    QueryServiceConfig2Call = QueryServiceConfig2A;
    DeleteServiceCall = DeleteService;
    LetGo();
    SetEventSourceValueCall = RegSetValueExA;
    DeleteEventSourceCall = RegDeleteTreeA;
    FailingLevel = 0;
    DeleteError = 0;
    RemoveService();
    RemoveEventSourceEntry();
    ForgetPackageState();
  }
};

// The entry's settings that the package's steps note and put back.
struct Config {
  bool exists;
  std::string imagePath;
  DWORD startType;
  DWORD errorControl;
  std::string displayName;
  std::string description;
  std::string account;
  std::string group;
};

Config ReadConfig() {
  Config config{false, "", 0, 0, "", "", "", ""};
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return config;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG);
  if (service != nullptr) {
    union {
      QUERY_SERVICE_CONFIGA info;
      char bytes[8192];
    } buffer = {};
    DWORD needed = 0;
    if (QueryServiceConfigA(service, &buffer.info, sizeof buffer, &needed)) {
      config.exists = true;
      config.imagePath = buffer.info.lpBinaryPathName;
      config.startType = buffer.info.dwStartType;
      config.errorControl = buffer.info.dwErrorControl;
      config.displayName = buffer.info.lpDisplayName;
      config.account = buffer.info.lpServiceStartName ? buffer.info.lpServiceStartName : "";
      config.group = buffer.info.lpLoadOrderGroup ? buffer.info.lpLoadOrderGroup : "";
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  config.description = ReadEntry().description;
  return config;
}

// An entry as someone else made it: another path, demand start, another
// description.
const char kOtherPath[] = "\"C:\\elsewhere\\Vexaclkd.exe\"";
const char kOtherDescription[] = "made by hand";

// The same, under ACCOUNT (with its password), with START and ERROR_CONTROL.
bool MakeOtherEntryAs(DWORD start, DWORD errorControl, const char* account, const char* password,
                      const char* group = nullptr) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = CreateServiceA(manager, kServiceName, "Vexa Tapclock service", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, start, errorControl, kOtherPath, group,
                                     nullptr, nullptr, account, password);
  char description[sizeof kOtherDescription];
  memcpy(description, kOtherDescription, sizeof description);
  SERVICE_DESCRIPTIONA info = {description};
  const bool made = service != nullptr && ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &info);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return made;
}

bool MakeOtherEntry() { return MakeOtherEntryAs(SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, nullptr, nullptr); }

bool PackageStateExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPackageStateKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Whether the package's notes hold the named value.
bool PackageStateHas(const char* name) {
  return RegGetValueA(HKEY_LOCAL_MACHINE, kPackageStateKey, name, RRF_RT_ANY, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

std::string OwnQuotedPath() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string("\"") + path + "\"";
}

// In order, each row after the failed ones before it. A source registered
// before (by an install whose entry was deleted by hand, say) stays while the
// entry fails; a registration that fails halfway leaves none.
TEST_F(ServiceInstallTest, AnyPartFailingLeavesNoEntryNorEventSourceAndTheNextInstallWorks) {
  struct Case {
    const char* name;
    DWORD failingLevel;
    const char* refusedSourceValue;
    bool installed;
    std::vector<DWORD> levels;  // calls made, in order
    std::optional<SourceValues> source;
  };
  const std::vector<DWORD> bothLevels = {SERVICE_CONFIG_DESCRIPTION, SERVICE_CONFIG_FAILURE_ACTIONS};
  const Case cases[] = {
      {"description refused", SERVICE_CONFIG_DESCRIPTION, "", false, {SERVICE_CONFIG_DESCRIPTION}, OtherEventSource()},
      {"failure actions refused", SERVICE_CONFIG_FAILURE_ACTIONS, "", false, bothLevels, OtherEventSource()},
      {"source's message file refused", 0, "EventMessageFile", false, bothLevels, std::nullopt},
      {"source's types refused, its message file set", 0, "TypesSupported", false, bothLevels, std::nullopt},
      // Straight after a failed install: the deleted entry is really gone.
      {"nothing refused", 0, "", true, bothLevels, OwnEventSource()},
  };
  PlantEventSource(OtherEventSource());
  for (const Case& c : cases) {
    Levels.clear();
    FailingLevel = c.failingLevel;
    RefusedSourceValue = c.refusedSourceValue;
    EXPECT_EQ(InstallService(), c.installed) << c.name;
    EXPECT_EQ(Levels, c.levels) << c.name;
    const Entry entry = ReadEntry();
    EXPECT_EQ(entry.exists, c.installed) << c.name;
    EXPECT_EQ(entry.description, c.installed ? kServiceDescription : "") << c.name;
    EXPECT_EQ(ReadEventSource(), c.source) << c.name;
  }
}

// The message file is one path, unquoted (a folder with spaces included), that
// the Application log reads as it stands: a path that the value would read as
// several files, or as a variable, is not registered (an earlier registration
// goes), and the install goes on without it.
TEST_F(ServiceInstallTest, EventSourceNamesOnePathAsItStandsOrNothing) {
  struct Case {
    const char* path;
    bool registered;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Vexa Tap\\Vexaclkd.exe", true},
      {"C:\\Tools\\100%\\Vexaclkd.exe", true},  // one '%' names no variable
      {"C:\\Tools\\a;b\\Vexaclkd.exe", false},
      {"C:\\Tools\\%SystemRoot%\\Vexaclkd.exe", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(RegisterEventSourceEntry("C:\\Elsewhere\\Vexaclkd.exe"));
    EXPECT_TRUE(RegisterEventSourceEntry(c.path)) << c.path;
    const std::optional<SourceValues> expected =
        c.registered ? std::optional<SourceValues>({{"EventMessageFile", Text(REG_EXPAND_SZ, c.path)},
                                                    {"TypesSupported", Dword(7)}})
                     : std::nullopt;
    EXPECT_EQ(ReadEventSource(), expected) << c.path;
  }
}

// "-d" and the package's removal delete the source after the entry; they fail
// when a registered source stays, not when it was gone already.
TEST_F(ServiceInstallTest, RemovalDeletesTheEventSourceAndFailsOnlyWhenItStays) {
  struct Case {
    const char* name;
    bool (*remove)();
    bool registered;
    LONG deleteError;
    bool removed;
  };
  const Case cases[] = {
      {"-d", RemoveService, true, 0, true},
      {"-d, the source gone already", RemoveService, false, 0, true},
      {"-d, the source's deletion refused", RemoveService, true, ERROR_ACCESS_DENIED, false},
      {"package removal", RemoveEntryForPackage, true, 0, true},
      {"package removal, the source gone already", RemoveEntryForPackage, false, 0, true},
      {"package removal, the source's deletion refused", RemoveEntryForPackage, true, ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    RemoveService();
    ASSERT_TRUE(InstallService()) << c.name;
    ASSERT_EQ(ReadEventSource(), std::optional<SourceValues>(OwnEventSource())) << c.name;
    if (!c.registered) PlantEventSource(std::nullopt);
    SourceDeleteError = c.deleteError;
    EXPECT_EQ(c.remove(), c.removed) << c.name;
    SourceDeleteError = 0;
    EXPECT_FALSE(ReadEntry().exists) << c.name;
    EXPECT_EQ(ReadEventSource().has_value(), !c.removed) << c.name;
  }
}

TEST_F(ServiceInstallTest, RecoveryRestartsTwiceAfterAMinuteThenNothingAndResetsAfterADay) {
  ASSERT_TRUE(InstallService());
  EXPECT_EQ(FailureActions.dwResetPeriod, 86400u);
  EXPECT_EQ(FailureActions.lpRebootMsg, nullptr);
  EXPECT_EQ(FailureActions.lpCommand, nullptr);
  ASSERT_EQ(Actions.size(), 3u);
  const SC_ACTION expected[] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}};
  for (size_t i = 0; i < Actions.size(); ++i) {
    EXPECT_EQ(Actions[i].Type, expected[i].Type) << "action " << i;
    EXPECT_EQ(Actions[i].Delay, expected[i].Delay) << "action " << i;
  }
}

// What an administrator may have chosen for the entry, and whether a rollback
// that makes it again can put all of it back: a user account's password is
// gone with the entry. "Automatic (Delayed Start)" is an automatic start type
// with the delayed start set beside it.
struct Choice {
  const char* name;
  DWORD startType;
  BOOL delayed;
  DWORD errorControl;
  const char* account;
  const char* password;
  Recovery recovery;
  bool wholeAgain;
  const char* group;
};

std::vector<Choice> AdministratorsChoices() {
  return {
      {"manual, errors ignored, local service, restart then a command on stops with an error too, in a group",
       SERVICE_DEMAND_START, FALSE, SERVICE_ERROR_IGNORE, "NT AUTHORITY\\LocalService", "",
       {3600, std::nullopt, std::string("C:\\tools\\notify.cmd Vexaclkd"),
        {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RUN_COMMAND, 10000}, {SC_ACTION_NONE, 0}}, TRUE},
       true, "Vexa tools"},
      {"disabled, network service, reboot with a message, never reset", SERVICE_DISABLED, FALSE,
       SERVICE_ERROR_NORMAL, "NT AUTHORITY\\NetworkService", "",
       {INFINITE, std::string("Vexaclkd failed: restarting"), std::nullopt, {{SC_ACTION_REBOOT, 120000}}, FALSE},
       true, nullptr},
      {"automatic, local system, no actions", SERVICE_AUTO_START, FALSE, SERVICE_ERROR_NORMAL, "LocalSystem", "",
       {0, std::nullopt, std::nullopt, {}, FALSE}, true, nullptr},
      {"automatic (delayed start), severe errors, local system, one restart, in a group", SERVICE_AUTO_START, TRUE,
       SERVICE_ERROR_SEVERE, "LocalSystem", "",
       {86400, std::nullopt, std::nullopt, {{SC_ACTION_RESTART, 60000}}, FALSE}, true, "Vexa tools"},
      {"manual, virtual account, one restart", SERVICE_DEMAND_START, FALSE, SERVICE_ERROR_NORMAL,
       "NT SERVICE\\Vexaclkd", nullptr, {600, std::nullopt, std::nullopt, {{SC_ACTION_RESTART, 1000}}, FALSE}, true,
       nullptr},
      {"automatic, a user's account", SERVICE_AUTO_START, FALSE, SERVICE_ERROR_NORMAL, ".\\vexa-operator", "secret",
       {86400, std::nullopt, std::nullopt, {{SC_ACTION_RESTART, 30000}, {SC_ACTION_NONE, 0}}, FALSE}, false,
       nullptr},
  };
}

// The recovery actions "-i" sets: two restarts after a minute, then nothing.
std::vector<std::pair<int, DWORD>> InstallActions() {
  return {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}};
}

// Makes the entry as the administrator left it, with Parameters, the service
// control manager telling the recovery and the delayed start as Windows would.
void MakeChosenEntry(const Choice& c) {
  ASSERT_TRUE(MakeOtherEntryAs(c.startType, c.errorControl, c.account, c.password, c.group)) << c.name;
  SetParameterDword("MinFrequencyKHz", 99800);
  KeptRecovery = c.recovery;
  KeptDelayed = c.delayed;
}

bool Reboots(const Recovery& recovery) {
  for (const auto& action : recovery.actions) {
    if (action.first == SC_ACTION_REBOOT) return true;
  }
  return false;
}

// An install or repair over an existing entry (a hand-made one, or the one an
// upgrade keeps) brings the path, the names and the description up to date,
// and leaves what an administrator chose: the start type, the error control,
// the account, the recovery and the delayed start (neither handed over at
// all) and the Parameters.
TEST_F(ServiceInstallTest, PackageInstallUpdatesAnExistingEntryInPlaceKeepingTheAdministratorsChoices) {
  ASSERT_TRUE(MakeOtherEntry());
  ASSERT_FALSE(InstallService()) << "-i refuses an existing entry";
  for (const Choice& c : AdministratorsChoices()) {
    RemoveService();
    ASSERT_TRUE(MakeOtherEntryAs(c.startType, c.errorControl, c.account, c.password, c.group)) << c.name;
    SetParameterDword("MaxFrequencyKHz", 100300);
    SetParameterDword("LastFrequencyKHz", 100200);
    PlantEventSource(OtherEventSource());
    Levels.clear();

    ASSERT_TRUE(InstallOrUpdateService()) << c.name;
    const Config config = ReadConfig();
    EXPECT_EQ(config.imagePath, OwnQuotedPath()) << c.name;
    EXPECT_EQ(ReadEventSource(), std::optional<SourceValues>(OwnEventSource())) << c.name << ": the source names this exe";
    EXPECT_EQ(config.displayName, kDisplayName) << c.name;
    EXPECT_EQ(config.description, kServiceDescription) << c.name;
    EXPECT_EQ(config.startType, c.startType) << c.name;
    EXPECT_EQ(config.errorControl, c.errorControl) << c.name;
    EXPECT_EQ(config.account, c.account) << c.name;
    EXPECT_EQ(config.group, c.group ? c.group : "") << c.name;
    EXPECT_EQ(Levels, std::vector<DWORD>{SERVICE_CONFIG_DESCRIPTION})
        << c.name << ": recovery and delayed start left as they are";
    DWORD value = 0;
    EXPECT_TRUE(ParameterDword("MaxFrequencyKHz", value) && value == 100300) << c.name;
    EXPECT_TRUE(ParameterDword("LastFrequencyKHz", value) && value == 100200) << c.name;
  }
}

// A rollback after the uninstall deleted the entry makes it again as the
// administrator had it: the start type (a delayed one delayed again), the
// error control, the account, the load order group, the recovery exactly as
// the service control manager told it, and the Parameters. A user's account
// comes back without its password, and the step says so.
TEST_F(ServiceInstallTest, RollbackAfterTheDeletionMakesTheEntryAgainWithTheAdministratorsChoices) {
  for (const Choice& c : AdministratorsChoices()) {
    RemoveService();
    ForgetPackageState();
    DisableShutdownPrivilege();
    MakeChosenEntry(c);
    ASSERT_TRUE(SaveAndStopForPackage()) << c.name;
    ASSERT_TRUE(RemoveEntryForPackage()) << c.name;
    ASSERT_FALSE(ReadConfig().exists) << c.name;
    Handed.reset();
    HandedOnNonCrash.reset();
    HandedDelayed.reset();

    EXPECT_TRUE(StopForRollback()) << c.name;
    EXPECT_EQ(RestoreSavedEntry(), c.wholeAgain) << c.name;
    EXPECT_TRUE(RestartAndForget()) << c.name;

    const Config config = ReadConfig();
    EXPECT_TRUE(config.exists) << c.name;
    EXPECT_EQ(config.imagePath, kOtherPath) << c.name;
    EXPECT_EQ(config.startType, c.startType) << c.name;
    EXPECT_EQ(HandedDelayed.value_or(FALSE), c.delayed) << c.name << ": delayed start";
    EXPECT_EQ(config.errorControl, c.errorControl) << c.name;
    EXPECT_EQ(config.account, c.account) << c.name;
    EXPECT_EQ(config.group, c.group ? c.group : "") << c.name;
    EXPECT_EQ(config.description, kOtherDescription) << c.name;
    ASSERT_TRUE(Handed.has_value()) << c.name;
    EXPECT_EQ(Handed->resetPeriod, c.recovery.resetPeriod) << c.name;
    EXPECT_EQ(Handed->rebootMessage, c.recovery.rebootMessage) << c.name;
    EXPECT_EQ(Handed->command, c.recovery.command) << c.name;
    EXPECT_EQ(Handed->actions, c.recovery.actions) << c.name;
    EXPECT_EQ(HandedOnNonCrash, std::optional<BOOL>(c.recovery.onNonCrash)) << c.name;
    if (Reboots(c.recovery)) {
      EXPECT_TRUE(ShutdownEnabledWhenHanded) << c.name;
    }
    DWORD value = 0;
    EXPECT_TRUE(ParameterDword("MinFrequencyKHz", value) && value == 99800) << c.name;
  }
}

// Notes an earlier version wrote have no account, group, delayed start or
// recovery: an entry made again from them is made as "-i" makes it (local
// system, no group, not delayed, the actions "-i" sets), with the rest as
// noted.
TEST_F(ServiceInstallTest, RollbackFromAnEarlierVersionsNotesMakesTheEntryAsInstallDoes) {
  const Choice chosen = {"automatic (delayed start), network service, in a group", SERVICE_AUTO_START, TRUE,
                         SERVICE_ERROR_SEVERE, "NT AUTHORITY\\NetworkService", "",
                         {600, std::nullopt, std::nullopt, {{SC_ACTION_RESTART, 1000}}, FALSE}, true, "Vexa tools"};
  MakeChosenEntry(chosen);
  ASSERT_TRUE(SaveAndStopForPackage());
  ASSERT_TRUE(RemoveEntryForPackage());
  for (const char* newer : {"Account", "LoadOrderGroup", "DelayedAutoStart", "RecoveryNoted"}) {
    ASSERT_TRUE(PackageStateHas(newer)) << newer;
    ASSERT_EQ(RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kPackageStateKey, newer), ERROR_SUCCESS) << newer;
  }
  Handed.reset();
  HandedDelayed.reset();

  EXPECT_TRUE(RestoreSavedEntry());
  EXPECT_TRUE(RestartAndForget());

  const Config config = ReadConfig();
  EXPECT_EQ(config.imagePath, kOtherPath);
  EXPECT_EQ(config.description, kOtherDescription);
  EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config.errorControl, static_cast<DWORD>(SERVICE_ERROR_SEVERE));
  EXPECT_EQ(config.account, "LocalSystem");
  EXPECT_EQ(config.group, "");
  EXPECT_EQ(HandedDelayed.value_or(FALSE), FALSE);
  ASSERT_TRUE(Handed.has_value());
  EXPECT_EQ(Handed->resetPeriod, kFailureResetPeriodS);
  EXPECT_EQ(Handed->actions, InstallActions());
}

// A rollback after an install updated the entry in place puts back the
// settings the update named, as the administrator had them, with the delayed
// start set again beside the start type; the account, the recovery and the
// Parameters, which the update left alone, stay as they are.
TEST_F(ServiceInstallTest, RollbackAfterAnUpdateInPlacePutsTheAdministratorsSettingsBack) {
  for (const Choice& c : AdministratorsChoices()) {
    RemoveService();
    ForgetPackageState();
    MakeChosenEntry(c);
    ASSERT_TRUE(SaveAndStopForPackage()) << c.name;
    ASSERT_TRUE(InstallOrUpdateService()) << c.name;
    ASSERT_EQ(ReadConfig().imagePath, OwnQuotedPath()) << c.name;
    Handed.reset();
    HandedDelayed.reset();

    EXPECT_TRUE(StopForRollback()) << c.name;
    EXPECT_TRUE(RestoreSavedEntry()) << c.name;
    EXPECT_TRUE(RestartAndForget()) << c.name;

    const Config config = ReadConfig();
    EXPECT_EQ(config.imagePath, kOtherPath) << c.name;
    EXPECT_EQ(config.description, kOtherDescription) << c.name;
    EXPECT_EQ(config.startType, c.startType) << c.name;
    EXPECT_EQ(HandedDelayed.value_or(FALSE), c.delayed) << c.name << ": delayed start";
    EXPECT_EQ(config.errorControl, c.errorControl) << c.name;
    EXPECT_EQ(config.account, c.account) << c.name;
    EXPECT_FALSE(Handed.has_value()) << c.name << ": recovery left as it is";
    DWORD value = 0;
    EXPECT_TRUE(ParameterDword("MinFrequencyKHz", value) && value == 99800) << c.name;
  }
}

// Settings the service control manager cannot tell. When it keeps none (Wine
// answers ERROR_INVALID_LEVEL for the delayed start and the recovery) an
// entry made again is not delayed and gets the actions "-i" sets; any other
// failure to read one of them, or the description, fails the noting before
// anything changes: the notes are not marked whole, and the rollback that
// follows (the start's, the only one reached) leaves the entry as it was.
TEST_F(ServiceInstallTest, SettingsThatCannotBeReadAreLeftUnnotedOnlyWhenTheManagerKeepsNone) {
  Recovery tooMany{0, std::nullopt, std::nullopt, {}, FALSE};
  tooMany.actions.assign(1100, {SC_ACTION_RESTART, 1000});  // more than the 8 KB a query answers with
  struct Case {
    const char* name;
    DWORD delayedError;   // what each query answers; 0: Wine's own answer
    DWORD recoveryError;
    DWORD descriptionError;
    std::optional<Recovery> kept;
    bool noted;
  };
  const Case cases[] = {
      {"the manager keeps neither (Wine)", 0, 0, 0, std::nullopt, true},
      {"the delayed start: access denied", ERROR_ACCESS_DENIED, 0, 0, std::nullopt, false},
      {"the recovery: access denied", 0, ERROR_ACCESS_DENIED, 0, std::nullopt, false},
      {"the recovery: more than a query holds", 0, 0, 0, tooMany, false},
      {"the description: access denied", 0, 0, ERROR_ACCESS_DENIED, std::nullopt, false},
  };
  for (const Case& c : cases) {
    RemoveService();
    ForgetPackageState();
    ASSERT_TRUE(MakeOtherEntryAs(SERVICE_AUTO_START, SERVICE_ERROR_SEVERE, nullptr, nullptr)) << c.name;
    DelayedQueryError = c.delayedError;
    RecoveryQueryError = c.recoveryError;
    DescriptionQueryError = c.descriptionError;
    KeptRecovery = c.kept;
    EXPECT_EQ(SaveAndStopForPackage(), c.noted) << c.name;
    DelayedQueryError = 0;
    RecoveryQueryError = 0;
    DescriptionQueryError = 0;
    if (!c.noted) {
      EXPECT_FALSE(PackageStateHas("Entry")) << c.name << ": the notes not marked whole";
      EXPECT_TRUE(RestartAndForget()) << c.name;
      const Config config = ReadConfig();
      EXPECT_TRUE(config.exists && config.startType == SERVICE_AUTO_START &&
                  config.errorControl == SERVICE_ERROR_SEVERE && config.imagePath == kOtherPath)
          << c.name << ": the entry as it was";
      continue;
    }
    ASSERT_TRUE(RemoveEntryForPackage()) << c.name;
    Handed.reset();
    HandedOnNonCrash.reset();
    HandedDelayed.reset();
    EXPECT_TRUE(RestoreSavedEntry()) << c.name;
    EXPECT_TRUE(RestartAndForget()) << c.name;
    const Config config = ReadConfig();
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START)) << c.name;
    EXPECT_EQ(config.errorControl, static_cast<DWORD>(SERVICE_ERROR_SEVERE)) << c.name;
    EXPECT_EQ(config.description, kOtherDescription) << c.name;
    EXPECT_EQ(HandedDelayed.value_or(FALSE), FALSE) << c.name << ": made again not delayed";
    ASSERT_TRUE(Handed.has_value()) << c.name;
    EXPECT_EQ(Handed->resetPeriod, kFailureResetPeriodS) << c.name;
    EXPECT_EQ(Handed->actions, InstallActions()) << c.name;
    EXPECT_FALSE(HandedOnNonCrash.has_value()) << c.name << ": the flag left at its default";
  }
}

// The package's removal of the entry: done when the entry is deleted, was
// gone already or is already marked for deletion; failed when the deletion is
// refused, which must no longer pass unseen.
TEST_F(ServiceInstallTest, PackageRemoveFailsOnlyWhenTheDeletionIsRefused) {
  struct Case {
    const char* name;
    bool entryBefore;
    bool markedBefore;  // deleted through a handle that stays open meanwhile
    DWORD deleteError;
    bool removed;
  };
  const Case cases[] = {
      {"present", true, false, 0, true},
      {"absent", false, false, 0, true},
      {"marked for deletion", true, true, 0, true},
      {"deletion refused", true, false, ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    RemoveService();
    if (c.entryBefore) {
      ASSERT_TRUE(MakeOtherEntry()) << c.name;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE held = nullptr;
    if (c.markedBefore) {
      held = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
      ASSERT_NE(held, nullptr) << c.name;
      ASSERT_TRUE(DeleteService(held)) << c.name;
      ASSERT_TRUE(ReadEntry().exists) << c.name << ": kept while a handle is open";
    }
    DeleteError = c.deleteError;
    EXPECT_EQ(RemoveEntryForPackage(), c.removed) << c.name;
    DeleteError = 0;
    if (held != nullptr) CloseServiceHandle(held);
    CloseServiceHandle(manager);
    EXPECT_EQ(ReadEntry().exists, !c.removed) << c.name;
  }
}

// What a rollback puts back after each change the package makes to the entry,
// from the state noted before it; and nothing without a noted state.
TEST_F(ServiceInstallTest, RollbackPutsTheNotedEntryBackAfterEachChange) {
  struct Case {
    const char* name;
    bool entryBefore;                // a hand-made entry with Parameters before the package
    bool noteFirst;                  // the package noted the state before its change
    bool (*change)();                // what the package did to the entry then
  };
  const Case cases[] = {
      {"deleted by the uninstall's -d", true, true, RemoveService},
      {"deleted by the package's removal", true, true, RemoveEntryForPackage},
      {"updated in place by an install", true, true, InstallOrUpdateService},
      {"made by an install", false, true, InstallService},
      {"nothing noted: left as it is", true, false, InstallOrUpdateService},
  };
  for (const Case& c : cases) {
    RemoveService();
    ForgetPackageState();
    if (c.entryBefore) {
      ASSERT_TRUE(MakeOtherEntry()) << c.name;
      SetParameterDword("MinFrequencyKHz", 99800);
    }
    if (c.noteFirst) {
      ASSERT_TRUE(SaveAndStopForPackage()) << c.name;
    }
    ASSERT_TRUE(c.change()) << c.name;
    const Config changed = ReadConfig();

    EXPECT_TRUE(StopForRollback()) << c.name;
    EXPECT_TRUE(RestoreSavedEntry()) << c.name;
    EXPECT_TRUE(RestartAndForget()) << c.name;

    const Config config = ReadConfig();
    EXPECT_FALSE(PackageStateExists()) << c.name;
    if (!c.noteFirst) {
      EXPECT_EQ(config.imagePath, changed.imagePath) << c.name;
      continue;
    }
    EXPECT_EQ(config.exists, c.entryBefore) << c.name;
    if (!c.entryBefore) continue;
    EXPECT_EQ(config.imagePath, kOtherPath) << c.name;
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_DEMAND_START)) << c.name;
    EXPECT_EQ(config.displayName, "Vexa Tapclock service") << c.name;
    EXPECT_EQ(config.description, kOtherDescription) << c.name;
    DWORD value = 0;
    EXPECT_TRUE(ParameterDword("MinFrequencyKHz", value) && value == 99800) << c.name;
  }
}

// A failed uninstall whose removal left the entry only marked for deletion,
// another program holding it: Windows refuses to make it again, start it or
// change it until that program lets go, and then deletes it. Let go before
// the rollback, the entry is made again with its settings; held through the
// rollback, the rollback says it failed, leaves the entry as the removal left
// it, and the entry is gone once let go.
TEST_F(ServiceInstallTest, RollbackCannotPutBackAnEntryStillMarkedForDeletion) {
  struct Case {
    const char* name;
    bool heldThroughRollback;
    bool putBack;
  };
  const Case cases[] = {
      {"let go before the rollback", false, true},
      {"held through the rollback", true, false},
  };
  for (const Case& c : cases) {
    RemoveService();
    ForgetPackageState();
    ASSERT_TRUE(MakeOtherEntry()) << c.name;
    SetParameterDword("MinFrequencyKHz", 99800);
    ASSERT_TRUE(SaveAndStopForPackage()) << c.name;
    DeleteServiceCall = DeleteWhileHeldElsewhere;
    EXPECT_TRUE(RemoveEntryForPackage()) << c.name << ": the uninstall goes on";
    DeleteServiceCall = RefuseOrDeleteService;
    ASSERT_NE(HeldElsewhere, nullptr) << c.name;
    ASSERT_TRUE(ReadEntry().exists) << c.name << ": marked, kept while held";
    if (!c.heldThroughRollback) LetGo();

    EXPECT_TRUE(StopForRollback()) << c.name;
    EXPECT_EQ(RestoreSavedEntry(), c.putBack) << c.name;
    EXPECT_TRUE(RestartAndForget()) << c.name;  // it did not run
    EXPECT_FALSE(PackageStateExists()) << c.name;
    LetGo();

    const Config config = ReadConfig();
    EXPECT_EQ(config.exists, c.putBack) << c.name;
    if (!c.putBack) continue;
    EXPECT_EQ(config.imagePath, kOtherPath) << c.name;
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_DEMAND_START)) << c.name;
    EXPECT_EQ(config.description, kOtherDescription) << c.name;
    DWORD value = 0;
    EXPECT_TRUE(ParameterDword("MinFrequencyKHz", value) && value == 99800) << c.name;
  }
}

// What a rollback puts back of the event source after each change the
// package makes to it, from the state noted before: none, one that names this
// executable, one that names another file as a plain string, one without its
// types. Each change is checked to have changed the source first.
TEST_F(ServiceInstallTest, RollbackPutsTheNotedEventSourceBackAsItWas) {
  const SourceValues fileAlone = {{"EventMessageFile", Text(REG_EXPAND_SZ, "%ProgramFiles%\\Vexaclkd\\Vexaclkd.exe")}};
  struct Case {
    const char* name;
    bool entryBefore;
    std::optional<SourceValues> before;
    bool (*change)();
  };
  const Case cases[] = {
      {"none, made by an install", false, std::nullopt, InstallOrUpdateService},
      {"none beside an entry, made by a repair", true, std::nullopt, InstallOrUpdateService},
      {"another file, pointed here by an upgrade", true, OtherEventSource(), InstallOrUpdateService},
      {"a message file alone, completed by an upgrade", true, fileAlone, InstallOrUpdateService},
      {"this executable, removed by the uninstall", true, OwnEventSource(), RemoveEntryForPackage},
      {"another file, removed by the uninstall", true, OtherEventSource(), RemoveEntryForPackage},
  };
  for (const Case& c : cases) {
    RemoveService();
    ForgetPackageState();
    if (c.entryBefore) {
      ASSERT_TRUE(MakeOtherEntry()) << c.name;
    }
    PlantEventSource(c.before);
    ASSERT_TRUE(SaveAndStopForPackage()) << c.name;
    ASSERT_TRUE(c.change()) << c.name;
    ASSERT_NE(ReadEventSource(), c.before) << c.name << ": the change left the source as it was";

    EXPECT_TRUE(StopForRollback()) << c.name;
    EXPECT_TRUE(RestoreSavedEntry()) << c.name;
    EXPECT_TRUE(RestartAndForget()) << c.name;

    EXPECT_EQ(ReadEventSource(), c.before) << c.name;
    EXPECT_EQ(ReadEntry().exists, c.entryBefore) << c.name;
    EXPECT_FALSE(PackageStateExists()) << c.name;
  }
}

}  // namespace
