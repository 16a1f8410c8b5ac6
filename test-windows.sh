#!/usr/bin/env bash
# Cross-builds the Windows tools with mingw-w64 and tests them under Wine: the unit tests run
# as .exe files through CTest, the end-to-end tests of both tools and of vok run against the
# .exe files, comparing every byte as on Linux; then packs Vok32w-Vok32wo-windows-x86_64.zip.
#   BUILD_DIR  where to build (default: build-windows); the end-to-end tests, which run on
#              this machine and start the tools through Wine, build in $BUILD_DIR-e2e
#   WERROR=1   treat compiler warnings as errors
#   WIN32=1    also compile the 32-bit tools (not run: that needs 32-bit Wine)
#   BENCH=1    also cross-build the kernel benchmarks (bench/harness times them; run them
#              under Wine, or side by side with Linux's through bench/kernel_compare.sh)
# Needs g++-mingw-w64-x86-64-posix, wine and wine64 (g++-mingw-w64-i686-posix for WIN32=1),
# and ISA-L built for Windows: scripts/install_needs.sh windows installs what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install_needs.sh" windows
build=${BUILD_DIR:-$here/build-windows}
jobs=$(nproc)

# Wine keeps its state in a prefix of its own, made on the first start.
WINEPREFIX=$(mktemp -d /tmp/vok-wine-XXXXXX)
export WINEPREFIX WINEDEBUG=-all
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
# The server and the prefix's services start here, away from the tests' pipes: started by a
# test, they would inherit its output pipe and hold every run open for seconds.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1

cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=ON -DVOK_WERROR="${WERROR:-0}" -DVOK_BENCH="${BENCH:-0}" >/dev/null
cmake --build "$build" -j"$jobs"
# The kernel tests must run every variant this processor can (under Wine as well).
VOK_EXPECT_KERNELS=$("$here/tests/expected_kernels.sh")
export VOK_EXPECT_KERNELS
# Wine now and then fails to start a test process (an empty failure in a few hundredths of a
# second): a failed test runs once more, and only one that fails twice fails the run.
ctest --test-dir "$build" --output-on-failure -j"$jobs" --repeat until-pass:2

cmake -S "$here" -B "$build-e2e" -DCMAKE_BUILD_TYPE=Release -DVOK_WERROR="${WERROR:-0}" -DVOK_TOOL_RUNNER=wine \
  -DVOK32W_UNDER_TEST="$build/Vok32w.exe" -DVOK32WO_UNDER_TEST="$build/Vok32wo.exe" \
  -DVOK_UNDER_TEST="$build/vok/vok.exe" >/dev/null
cmake --build "$build-e2e" -j"$jobs" --target vok32w_e2e_tests vok32wo_e2e_tests vok_e2e_tests
# Runs that need a POSIX system (a pseudo-terminal, resource limits, names with a newline,
# symbolic links, a lock taken from outside) are left out; vok's tables run whole.
ctest --test-dir "$build-e2e" --output-on-failure -j"$jobs" -LE posix --repeat until-pass:2

(cd "$build" && cpack -G ZIP >/dev/null)
echo "Package: $build/Vok32w-Vok32wo-windows-x86_64.zip"

if [ "${WIN32:-0}" = 1 ]; then
  cmake -S "$here" -B "$build-32" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=OFF -DVOK_WERROR="${WERROR:-0}" >/dev/null
  cmake --build "$build-32" -j"$jobs"
fi
