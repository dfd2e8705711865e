// Which registry view the service reads its policy key from: the 64-bit one, where the policy engine writes, also when the service is a 32-bit process on 64-bit Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include "service/service_settings.h"
#include "tuning/activity_log.h"

namespace {

const char kPolicyKey[] = "SOFTWARE\\Policies\\Vexaclkd";
const char kValue[] = "MaxFrequencyKHz";
// No view flag: the view this process is sent to by default.
const REGSAM kDefaultView = 0;

void WriteIn(REGSAM view, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

DWORD ReadIn(REGSAM view) {
  HKEY key = nullptr;
  DWORD value = 0;
  DWORD size = sizeof value;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_QUERY_VALUE | view, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  return value;
}

const char* ProcessKind() {
  BOOL wow64 = FALSE;
  if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) return "32-bit on 64-bit Windows";
  return sizeof(void*) == 8 ? "64-bit" : "32-bit on 32-bit Windows";
}

// The policy key in both views, removed after each case.
class PolicyViewTest : public testing::Test {
 protected:
  void TearDown() override {
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_64KEY, 0);
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_32KEY, 0);
  }
};

// The 64-bit view gets one maximum, the 32-bit view another. Only where a
// read without a view flag finds the 32-bit view's (a 32-bit process on
// 64-bit Windows, the key redirected) can the check tell a redirected read
// from a right one; elsewhere the case is skipped, not passed.
TEST_F(PolicyViewTest, ThePolicyIsReadFromThe64BitView) {
  ResetLog();
  WriteIn(KEY_WOW64_64KEY, 100100);
  WriteIn(KEY_WOW64_32KEY, 100300);
  const DWORD in64 = ReadIn(KEY_WOW64_64KEY);
  const DWORD in32 = ReadIn(KEY_WOW64_32KEY);
  const DWORD byDefault = ReadIn(kDefaultView);
  if (byDefault == in64) {
    GTEST_SKIP() << "a read without a view flag finds the 64-bit view's value here (" << ProcessKind()
                 << "; the policy key holds " << in64 << " in the 64-bit view, " << in32 << " in the 32-bit view"
                 << (in64 == in32 ? ": one key for both" : "")
                 << "): nothing tells a redirected read from a right one";
  }

  const ServiceSettings settings = ReadServiceSettings();
  EXPECT_EQ(settings.limits.maxKHz, in64) << ProcessKind() << "; the 32-bit view holds " << in32;
}

}  // namespace
