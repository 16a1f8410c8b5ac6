// The kernel tests skip the variants a processor lacks. A run told what the processor has
// (VOK_EXPECT_KERNELS, which test.sh and test-windows.sh take from /proc/cpuinfo) makes sure
// that no variant was skipped because the build left it out or the detection fell short:
// under Wine, too, where the Windows build asks the same processor.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/cpu_features.h"

namespace {

TEST(CpuFeatures, DetectsEveryKernelFamilyTheProcessorHas) {
  const char* expected = std::getenv("VOK_EXPECT_KERNELS");
  if (expected == nullptr) GTEST_SKIP() << "VOK_EXPECT_KERNELS is not set";
  struct Family {
    const char* word;
    bool detected;
  };
  const Family families[] = {{"pclmul", HasCarrylessMultiply()},
                             {"avx2", HasAvx2()},
                             {"vpclmul512", HasCarrylessMultiply512()}};
  std::istringstream words(expected);
  for (std::string word; words >> word;) {
    bool known = false;
    for (const Family& family : families) {
      if (word != family.word) continue;
      known = true;
      EXPECT_TRUE(family.detected) << "the processor has " << word << ", this build does not use it";
    }
    EXPECT_TRUE(known) << "VOK_EXPECT_KERNELS names an unknown family: " << word;
  }
}

}  // namespace
