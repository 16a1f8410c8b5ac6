#!/usr/bin/env bash
# Cross-builds the Windows tools with mingw-w64 and tests them under Wine: the unit tests run
# as .exe files through CTest, the end-to-end tests of both tools run against the .exe files,
# comparing every byte as on Linux; then packs Vok32w-Vok32wo-windows-x86_64.zip.
#   BUILD_DIR  where to build (default: build-windows); the end-to-end tests, which run on
#              this machine and start the tools through Wine, build in $BUILD_DIR-e2e
#   WERROR=1   treat compiler warnings as errors
#   WIN32=1    also compile the 32-bit tools (not run: that needs 32-bit Wine)
# Needs g++-mingw-w64-x86-64-posix, wine and wine64 (g++-mingw-w64-i686-posix for WIN32=1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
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
  -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=ON -DVOK_WERROR="${WERROR:-0}" >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"

cmake -S "$here" -B "$build-e2e" -DCMAKE_BUILD_TYPE=Release -DVOK_WERROR="${WERROR:-0}" -DVOK_TOOL_RUNNER=wine \
  -DVOK32W_UNDER_TEST="$build/Vok32w.exe" -DVOK32WO_UNDER_TEST="$build/Vok32wo.exe" >/dev/null
cmake --build "$build-e2e" -j"$jobs" --target vok32w_e2e_tests vok32wo_e2e_tests
# Runs that need a POSIX system (a pseudo-terminal, resource limits) are left out.
ctest --test-dir "$build-e2e" --output-on-failure -j"$jobs" -LE posix

# vok under Wine: a small tree protected, one file rotted (its time put back), checked,
# repaired in place and checked again, each step with its exit code.
vok_tree=$(mktemp -d /tmp/vok-wine-tree-XXXXXX)
mkdir -p "$vok_tree/photos"
head -c 2000000 /dev/urandom >"$vok_tree/photos/big.bin"
echo "small" >"$vok_tree/note.txt"
vok_step() {
  local expected=$1
  shift
  local status=0
  (cd "$vok_tree" && wine "$build/vok/vok.exe" "$@" -q </dev/null >/dev/null) || status=$?
  if [ "$status" != "$expected" ]; then
    echo "vok $* under Wine ended with $status, not $expected" >&2
    rm -rf "$vok_tree"
    exit 1
  fi
}
vok_step 0 protect
cp -p "$vok_tree/photos/big.bin" "$vok_tree/reference"
printf 'ROT' | dd of="$vok_tree/photos/big.bin" bs=1 seek=100000 conv=notrunc status=none
touch -r "$vok_tree/reference" "$vok_tree/photos/big.bin"
rm "$vok_tree/reference"
vok_step 2 scrub
vok_step 0 repair
vok_step 0 scrub
rm -rf "$vok_tree"
echo "vok under Wine: protect, scrub, repair, scrub OK"

(cd "$build" && cpack -G ZIP >/dev/null)
echo "Package: $build/Vok32w-Vok32wo-windows-x86_64.zip"

if [ "${WIN32:-0}" = 1 ]; then
  cmake -S "$here" -B "$build-32" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=OFF -DVOK_WERROR="${WERROR:-0}" >/dev/null
  cmake --build "$build-32" -j"$jobs"
fi
