#!/usr/bin/env bash
# Recovery chart: runs the built Vok32w, Vok32wo, vok and par2 on a seeded random file with
# seeded damage (lost 4 KiB sectors, one burst, scattered bit flips, and unreadable sectors
# for vok), counts the runs whose repaired file equals the original, and draws the charts of
# docs/recovery.md. A benchmark, not a test: about 25 minutes of one core with the defaults.
#   BUILD_DIR  where to build the tools (default: /tmp/vok-recovery-build)
#   OUT_DIR    where the tables and charts go (default: docs/recovery)
#   SIZE_MIB   size of the protected file (default: 16)
#   RUNS       runs per damage level (default: 10)
#   SEED       seed of the file and of every damage (default: 2024)
#   SETS       which comparisons (default: tools,vok): "tools" is Vok32w and Vok32wo beside
#              par2, "vok" is vok with its Vok file and parity beside par2
#   KINDS      only these damage kinds of the set vok (sectors,bursts,flips,readerrors); the
#              tables of the others stay
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD_DIR:-/tmp/vok-recovery-build}
out=${OUT_DIR:-$root/docs/recovery}

missing=()
command -v python3 >/dev/null || missing+=(python3)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
command -v par2 >/dev/null || missing+=(par2)
if [ ${#missing[@]} -gt 0 ]; then
  echo "recovery_chart.sh needs: ${missing[*]} (apt-get install ${missing[*]})" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target Vok32w Vok32wo vok >/dev/null
# The tests' bad-sector shim makes sectors unreadable; built here without the test suite.
shim=()
if [ -f "$root/tests/bad_sector_shim.cpp" ]; then
  c++ -std=c++20 -O2 -shared -fPIC -o "$build/bad_sector_shim.so" "$root/tests/bad_sector_shim.cpp" -ldl
  shim=(--bad-sector-shim "$build/bad_sector_shim.so")
fi

work=$(mktemp -d /tmp/vok-recovery-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
# The machine is shared: stay out of everyone's way.
nice -n 19 python3 "$here/recovery_runs.py" "$build" "$work" "$out" \
  --size-mib "${SIZE_MIB:-16}" --runs "${RUNS:-10}" --seed "${SEED:-2024}" \
  --sets "${SETS:-tools,vok}" ${KINDS:+--kinds "$KINDS"} "${shim[@]}"
gnuplot -e "dir='$out'" "$here/recovery_chart.gp"
echo "Tables and charts in $out"
