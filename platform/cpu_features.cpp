/*
 * Asks the processor at run time on x86-64 builds; where the needed code is not compiled in, the
 * answer is a fixed false.
 */
#include "platform/cpu_features.h"

bool HasCarrylessMultiply() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

bool HasAvx2() {
#if defined(__x86_64__) && defined(VOK_WIDE_KERNELS)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool HasCarrylessMultiply512() {
#if defined(__x86_64__) && defined(VOK_WIDE_KERNELS)
  // True here also implies HasCarrylessMultiply.
  return HasCarrylessMultiply() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
#else
  return false;
#endif
}
