#!/usr/bin/env bash
# Times whole runs of both tools on one generated file, with a warm page cache, beside the
# yardsticks of the same bytes (cat, cksum, a VELK128-only pass), and prints the ratios and
# the peak resident memory of every run.
#   bench/run_whole.sh [build-dir] [size-in-MiB]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
size_mib=${2:-512}
if [ ! -x "$build/Vok32w" ] || [ ! -x "$build/Vok32wo" ] || [ ! -x "$build/bench/velk128sum" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_BENCH=ON -DVOK_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi
build=$(cd "$build" && pwd)
work=$(mktemp -d /tmp/vok-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Reproducible, incompressible data; the 17 extra bytes leave a partly filled last chunk.
head -c $((size_mib * 1048576 + 17)) <(openssl enc -aes-128-ctr -nosalt -pass pass:vok -in /dev/zero 2>/dev/null) > host.bin \
  || head -c $((size_mib * 1048576 + 17)) /dev/urandom > host.bin
cat host.bin > /dev/null

# The answers a repair asks for, from a file, so that the tool is the only process measured.
printf 'y%.0s' {1..100} > answers.txt

# Best of three, so that a stray hiccup of the machine does not decide; prints "seconds kib".
measure() {
  local best="" best_kib=0
  for _ in 1 2 3; do
    rm -f Fixed.DAT VokDone.Fix ECC.new
    /usr/bin/time -f "%e %M" -o time.txt "$@" <answers.txt >/dev/null 2>&1 || true
    read -r seconds kib < time.txt
    if [ -z "$best" ] || awk "BEGIN{exit !($seconds < $best)}"; then best=$seconds; fi
    [ "$kib" -gt "$best_kib" ] && best_kib=$kib
  done
  echo "$best $best_kib"
}

read -r t_cat m_cat < <(measure cat host.bin)
read -r t_cksum m_cksum < <(measure cksum host.bin)
read -r t_velk m_velk < <(measure "$build/bench/velk128sum" host.bin)
read -r t_build m_build < <(measure "$build/Vok32w" B host.bin ECC.new)
"$build/Vok32w" B host.bin ECC.Vok >/dev/null
read -r t_repair m_repair < <(measure "$build/Vok32w" R host.bin ECC.Vok Fixed.DAT)
cmp -s Fixed.DAT host.bin || { echo "Vok32w: undamaged repair did not reproduce the file" >&2; exit 1; }
cp host.bin damaged.bin
bytes=$((size_mib * 1048576 + 17))
for offset in 1000 $((bytes / 2 + 5)) $((bytes - 100)); do
  printf 'DAMAGE!' | dd of=damaged.bin bs=1 seek=$offset conv=notrunc status=none
done
read -r t_damaged m_damaged < <(measure "$build/Vok32w" R damaged.bin ECC.Vok Fixed.DAT)
cmp -s Fixed.DAT host.bin || { echo "Vok32w: damaged repair did not reproduce the file" >&2; exit 1; }

read -r t_build6 m_build6 < <(measure "$build/Vok32wo" B host.bin ECC.new)
"$build/Vok32wo" B host.bin Tessark.Vok >/dev/null
read -r t_repair6 m_repair6 < <(measure "$build/Vok32wo" R host.bin Tessark.Vok VokDone.Fix)
cmp -s VokDone.Fix host.bin || { echo "Vok32wo: undamaged repair did not reproduce the file" >&2; exit 1; }
read -r t_damaged6 m_damaged6 < <(measure "$build/Vok32wo" R damaged.bin Tessark.Vok VokDone.Fix)
cmp -s VokDone.Fix host.bin || { echo "Vok32wo: damaged repair did not reproduce the file" >&2; exit 1; }

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
printf 'File: %d MiB + 17 bytes, warm page cache, best of 3 runs\n' "$size_mib"
printf '%-30s %8s %8s %8s %10s %10s\n' run seconds "x cat" "x cksum" "x VELK128" "peak KiB"
row() {
  printf '%-30s %8s %8s %8s %10s %10s\n' "$1" "$2" "$(ratio "$2" "$t_cat")" "$(ratio "$2" "$t_cksum")" \
    "$(ratio "$2" "$t_velk")" "$3"
}
row "cat" "$t_cat" "$m_cat"
row "cksum" "$t_cksum" "$m_cksum"
row "VELK128-only pass" "$t_velk" "$m_velk"
row "Vok32w B" "$t_build" "$m_build"
row "Vok32w R (undamaged)" "$t_repair" "$m_repair"
row "Vok32w R (3 damaged blocks)" "$t_damaged" "$m_damaged"
row "Vok32wo B" "$t_build6" "$m_build6"
row "Vok32wo R (undamaged)" "$t_repair6" "$m_repair6"
row "Vok32wo R (3 damaged blocks)" "$t_damaged6" "$m_damaged6"
