#include <gtest/gtest.h>

#include "Kestrin.h"
#include "Runtime.h"

// The module bodies must run in one fixed order: each module first brings up
// what it uses, and a second request does nothing.
TEST(Startup, ModuleBodiesRunOnceInTheFixedOrder) {
  Kestrin::Startup();
  Kestrin::Startup();
  const std::vector<std::string> expected = {
      "Types",   "LowLevel", "Arith64",     "Conversions", "FileOps",     "ProfStore", "Names",   "SplitScreen",
      "VersionDate", "ProgName", "Exceptq", "OS2Sem",      "TaskControl", "MiscFuncs", "Inet2Misc"};
  EXPECT_EQ(Runtime::StartupTrace(), expected);
}
