#!/usr/bin/env bash
# Files lost whole: builds vok, protects a seeded mixed tree (20,000 files of 200 B to 600 KB,
# log-uniform, in 200 folders two levels deep at full scale) with vok and with par2 given as
# much recovery data as vok's store, deletes seeded choices of files (one, 1%, 2%, 5% at
# random and by group, one whole folder) from fresh copies, brings them back with
# `vok restore` and `par2 repair`, and counts the files equal to the original. Then the store
# of a tree of 100,000 files under 2 KB in 1,000 folders: vok (and a second vok build, if
# given) beside par2 at vok's share. Writes docs/recovery/loss_*.tsv and small_store.tsv.
# A benchmark, not a test: uses up to 3 cores (vok -j3, par2 -t3 under taskset).
#   BUILD_DIR     where to build vok (default: /tmp/vok-loss-build)
#   VOK_BEFORE    a second vok binary, whose store of the small tree goes beside this one's
#   OUT_DIR       where the tables go (default: docs/recovery)
#   DIVISOR       scale divisor of the mixed tree (default: 1; 4 makes 5,000 files in 50 folders)
#   SMALL_DIVISOR scale divisor of the small tree (default: DIVISOR)
#   RUNS          seeded runs per loss pattern (default: 3)
#   SEED          seed of the trees and of every loss (default: 2024)
#   PARTS         mixed,small (default: both)
#   PATTERNS      only these loss patterns (one,random1,random2,random5,group1,group2,group5,folder)
#   WORK_DIR      where the trees go (default: /tmp; the copies are hard links where they can be)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD_DIR:-/tmp/vok-loss-build}
out=${OUT_DIR:-$root/docs/recovery}

missing=()
command -v python3 >/dev/null || missing+=(python3)
command -v par2 >/dev/null || missing+=(par2)
command -v taskset >/dev/null || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
  echo "loss_chart.sh needs: ${missing[*]} (apt-get install ${missing[*]})" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target vok >/dev/null

work=$(mktemp -d "${WORK_DIR:-/tmp}/vok-loss-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
before=()
if [ -n "${VOK_BEFORE:-}" ]; then before=(--vok-before "$(realpath "$VOK_BEFORE")"); fi
nice -n 19 python3 "$here/loss_runs.py" "$build/vok/vok" "$work" "$out" \
  --divisor "${DIVISOR:-1}" ${SMALL_DIVISOR:+--small-divisor "$SMALL_DIVISOR"} \
  --runs "${RUNS:-3}" --seed "${SEED:-2024}" ${PARTS:+--parts "$PARTS"} \
  ${PATTERNS:+--patterns "$PATTERNS"} "${before[@]}"
echo "Tables in $out"
