// The rule for tests that need root, tools or devices: on a developer's desk
// they skip with the reason; under CI (CI=true), where everything they need
// must be there, they fail. Shared by every C++ test folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace test_support {

inline bool InCi() {
  const char* Ci = getenv("CI");
  return Ci != nullptr && strcmp(Ci, "true") == 0;
}

}  // namespace test_support

// Skips a test that cannot run here on a developer's desk; fails it under CI.
#define REQUIRE_OR_SKIP(Condition, Reason)                                         \
  do {                                                                             \
    if (!(Condition)) {                                                            \
      if (::test_support::InCi()) FAIL() << "required under CI: " << (Reason);     \
      GTEST_SKIP() << (Reason);                                                    \
    }                                                                              \
  } while (0)
