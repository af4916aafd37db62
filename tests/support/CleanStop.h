// The check that ends most process tests, for the test executables only
// (it uses GoogleTest).
#ifndef DVRCORE_TESTS_SUPPORT_CLEANSTOP_H
#define DVRCORE_TESTS_SUPPORT_CLEANSTOP_H

#include <gtest/gtest.h>

#include <optional>

#include "CoreInstall.h"

namespace testing_support {

// Stops the core with a stop packet (SIGTERM without a link) and checks that
// it ended cleanly: status 0 and nothing on its standard error, where the
// sanitizers of an instrumented build report.
inline void ExpectCleanStop(CoreRun& run) {
  EXPECT_EQ(run.Stop(30000), std::optional<int>(0));
  EXPECT_EQ(run.Stderr(), "");
}

}  // namespace testing_support

#endif  // DVRCORE_TESTS_SUPPORT_CLEANSTOP_H
