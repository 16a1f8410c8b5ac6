#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   BUILD_DIR  where to build (default: build)
#   WERROR=1   treat compiler warnings as errors
#   SANITIZE=1 build with AddressSanitizer and UndefinedBehaviorSanitizer
#   BENCH=1    also build the benchmarks (needs Google Benchmark)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/build}
"$here/scripts/install_needs.sh" build test $([ "${BENCH:-0}" = 1 ] && echo bench)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=ON \
  -DVOK_WERROR="${WERROR:-0}" -DVOK_SANITIZE="${SANITIZE:-0}" -DVOK_BENCH="${BENCH:-0}" >/dev/null
cmake --build "$build" -j"$(nproc)"
# The kernel tests must run every variant this processor can (under Wine as well).
VOK_EXPECT_KERNELS=$("$here/tests/expected_kernels.sh")
export VOK_EXPECT_KERNELS
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
