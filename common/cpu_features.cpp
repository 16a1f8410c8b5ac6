/*
 * Asks the compiler's built-in processor check on each call; targets other than x86-64 get false.
 */
#include "common/cpu_features.h"

bool HasCarrylessMultiply() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

bool HasAvx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}
