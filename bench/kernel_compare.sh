#!/usr/bin/env bash
# The kernels' speed on Linux and on Windows (cross-built, run under Wine) on this machine,
# side by side: both built with bench/harness, so that one loop and one clock time both,
# run in interleaved rounds (the order flipped each round), the best round of each kept.
# Prints each kernel's bytes per second on both systems and the ratio Windows / Linux.
#   usage: bench/kernel_compare.sh [rounds] [seconds per benchmark]
#   LINUX_BUILD, WINDOWS_BUILD  build folders (default: build-compare-linux, -windows)
# Needs what test-windows.sh needs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
seconds=${2:-0.3}
linux=${LINUX_BUILD:-$here/build-compare-linux}
windows=${WINDOWS_BUILD:-$here/build-compare-windows}
jobs=$(nproc)

cmake -S "$here" -B "$linux" -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=OFF -DVOK_BENCH=ON \
  -DVOK_BENCH_OWN_HARNESS=ON >/dev/null
cmake --build "$linux" -j"$jobs" --target kernel_bench12 kernel_bench6 >/dev/null
cmake -S "$here" -B "$windows" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=OFF -DVOK_BENCH=ON >/dev/null
cmake --build "$windows" -j"$jobs" --target kernel_bench12 kernel_bench6 >/dev/null

WINEPREFIX=$(mktemp -d /tmp/vok-wine-XXXXXX)
export WINEPREFIX WINEDEBUG=-all
results=$(mktemp /tmp/vok-compare-XXXXXX)
stop() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$results"
}
trap stop EXIT
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1

# One run of a benchmark program: "system name bytes-per-second" per benchmark, the rate taken
# over the wall clock (real_time) as the harness measures it.
run() {
  local system=$1
  shift
  "$@" --benchmark_min_time="$seconds" --benchmark_format=csv </dev/null 2>/dev/null |
    awk -F, -v os="$system" '$1 ~ /^"/ && $6 != "" {
      gsub(/"/, "", $1)
      printf "%s %s %.0f\n", os, $1, $6 * $4 / $3
    }' >>"$results"
}

for ((round = 1; round <= rounds; ++round)); do
  for bench in kernel_bench12 kernel_bench6; do
    if ((round % 2)); then
      run Linux "$linux/bench/$bench"
      run Windows wine "$windows/bench/$bench.exe"
    else
      run Windows wine "$windows/bench/$bench.exe"
      run Linux "$linux/bench/$bench"
    fi
  done
  echo "round $round of $rounds done" >&2
done

awk '{
  if (!($2 in order)) { order[$2] = ++count; names[count] = $2 }
  if ($3 > best[$1 " " $2]) best[$1 " " $2] = $3
}
END {
  printf "| %-32s | %12s | %12s | %14s |\n", "kernel", "Linux GB/s", "Windows GB/s", "Windows/Linux"
  printf "|%s|%s|%s|%s|\n", "----------------------------------", "--------------", "--------------", "----------------"
  for (i = 1; i <= count; ++i) {
    l = best["Linux " names[i]]; w = best["Windows " names[i]]
    ratio = l > 0 ? w / l : 0
    printf "| %-32s | %12.2f | %12.2f | %14.3f |\n", names[i], l / 1e9, w / 1e9, ratio
  }
}' "$results"
