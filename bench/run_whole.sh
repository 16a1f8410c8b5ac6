#!/usr/bin/env bash
# Times whole runs of both tools on one generated file, with a warm page cache, beside the
# yardsticks of the same bytes (cat, cksum, a VELK128-only pass), and prints each ratio
# next to its target, the repair of a file shifted by one byte (every block bad) against
# the repair of the same file undamaged, and the peak resident memory of every run.
#   bench/run_whole.sh [build-dir] [size-in-MiB] [rounds]
#   BENCH_DIR  the folder the files go in (default /tmp): /dev/shm keeps them in memory, a
#              folder on a disk makes the flush of every output reach the disk
#   VOK_BENCH_BASELINE  an earlier build folder (Vok32w, Vok32wo inside it) whose tools run
#              beside this build's in every round, each ratio then shown for both; the
#              yardsticks are this build's
# Runs of one comparison are interleaved round by round and the median of each is kept, so
# that a busy machine biases both sides alike and its outliers move neither much.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
size_mib=${2:-512}
rounds=${3:-5}
if [ ! -x "$build/Vok32w" ] || [ ! -x "$build/Vok32wo" ] || [ ! -x "$build/bench/velk128sum" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_BENCH=ON -DVOK_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi
build=$(cd "$build" && pwd)
baseline=""
if [ -n "${VOK_BENCH_BASELINE:-}" ]; then baseline=$(cd "$VOK_BENCH_BASELINE" && pwd); fi
work=$(mktemp -d "${BENCH_DIR:-/tmp}/vok-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Reproducible, incompressible data; the 17 extra bytes leave a partly filled last chunk.
random_bytes() {
  head -c "$1" <(openssl enc -aes-128-ctr -nosalt -pass pass:vok -in /dev/zero 2>/dev/null) \
    || head -c "$1" /dev/urandom
}
bytes=$((size_mib * 1048576 + 17))
random_bytes "$bytes" > host.bin
# The shifted-file case: 64 MiB with one byte inserted near the start.
head -c $((64 * 1048576)) host.bin > host64.bin
{ head -c 1000 host64.bin; printf 'X'; tail -c +1001 host64.bin; } > shifted64.bin
cat host.bin host64.bin shifted64.bin > /dev/null

# The answers a repair asks for, from a file, so that the tool is the only process measured.
printf 'y%.0s' {1..100} > answers.txt

"$build/Vok32w" B host.bin ECC.Vok < /dev/null > /dev/null
"$build/Vok32wo" B host.bin Tessark.Vok < /dev/null > /dev/null
"$build/Vok32w" B host64.bin ECC64.Vok < /dev/null > /dev/null
"$build/Vok32wo" B host64.bin Tessark64.Vok < /dev/null > /dev/null

# Each case is a name and a command line; every round runs every case once.
declare -A command best peak times
cases=()
add_case() {
  cases+=("$1")
  command[$1]=$2
  best[$1]=""
  times[$1]=""
  peak[$1]=0
  # The baseline's run of the same tool case comes right after this build's.
  if [ -n "$baseline" ] && [[ $2 == "$build/Vok32w"* ]]; then
    add_case "old_$1" "$baseline${2#"$build"}"
  fi
}
add_case cat "cat host.bin"
add_case cksum "cksum host.bin"
add_case velk "$build/bench/velk128sum host.bin"
# A copy flushed to the disk: what writing a FixedFile's bytes costs at the least.
add_case copy "dd if=host.bin of=copy.bin bs=1M conv=fsync status=none"
add_case w_build "$build/Vok32w B host.bin ECC.new"
add_case w_repair "$build/Vok32w R host.bin ECC.Vok Fixed.DAT"
add_case wo_build "$build/Vok32wo B host.bin ECC.new"
add_case wo_repair "$build/Vok32wo R host.bin Tessark.Vok VokDone.Fix"
add_case w_plain64 "$build/Vok32w R host64.bin ECC64.Vok Fixed.DAT"
add_case w_shifted64 "$build/Vok32w R shifted64.bin ECC64.Vok Fixed.DAT"
add_case wo_plain64 "$build/Vok32wo R host64.bin Tessark64.Vok VokDone.Fix"
add_case wo_shifted64 "$build/Vok32wo R shifted64.bin Tessark64.Vok VokDone.Fix"

for ((round = 1; round <= rounds; ++round)); do
  for name in "${cases[@]}"; do
    rm -f Fixed.DAT VokDone.Fix ECC.new copy.bin
    # Output to a file: the shifted cases print a line for every block.
    /usr/bin/time -f "%e %M" -o time.txt ${command[$name]} <answers.txt >out.txt 2>&1 || true
    read -r seconds kib < time.txt
    times[$name]+=" $seconds"
    [ "$kib" -gt "${peak[$name]}" ] && peak[$name]=$kib
  done
done
for name in "${cases[@]}"; do
  # shellcheck disable=SC2086
  best[$name]=$(printf '%s\n' ${times[$name]} | sort -g | awk '{v[NR] = $1} END{print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
done
"$build/Vok32w" R host.bin ECC.Vok Fixed.DAT <answers.txt >/dev/null
cmp -s Fixed.DAT host.bin || { echo "Vok32w: undamaged repair did not reproduce the file" >&2; exit 1; }
"$build/Vok32wo" R host.bin Tessark.Vok VokDone.Fix <answers.txt >/dev/null
cmp -s VokDone.Fix host.bin || { echo "Vok32wo: undamaged repair did not reproduce the file" >&2; exit 1; }

# This build's ratio of two cases; with a baseline, the baseline's (its case under old_, the
# yardstick shared) and new / old beside it.
ratio() {
  local now
  now=$(awk "BEGIN{printf \"%.2f\", ${best[$1]} / ${best[$2]}}")
  if [ -z "$baseline" ]; then echo "$now"; return; fi
  local old
  old=$(awk "BEGIN{printf \"%.2f\", ${best[old_$1]} / ${best[old_$2]:-${best[$2]}}}")
  awk -v n="$now" -v o="$old" 'BEGIN{printf "%s (old %s, new/old %.2f)", n, o, (o > 0 ? n / o : 0)}'
}
printf 'File: %d MiB + 17 bytes in %s (%s), warm page cache, median of %d interleaved rounds\n\n' "$size_mib" \
  "${BENCH_DIR:-/tmp}" "$(stat -f -c %T "$work")" "$rounds"
printf '%-52s %8s %10s\n' run seconds "peak KiB"
for name in "${cases[@]}"; do
  shown=${command[$name]#"$build/"}
  if [ -n "$baseline" ]; then shown=${shown/#"$baseline/"/old: }; fi
  printf '%-52s %8s %10s\n' "$shown" "${best[$name]}" "${peak[$name]}"
done
echo
printf '%-44s %6s %8s\n' ratio now target
printf '%-44s %6s %8s\n' "Vok32w B / VELK128-only pass" "$(ratio w_build velk)" "<= 1.05"
printf '%-44s %6s %8s\n' "Vok32w R undamaged / VELK128-only pass" "$(ratio w_repair velk)" "<= 1.25"
printf '%-44s %6s %8s\n' "Vok32wo B / cksum" "$(ratio wo_build cksum)" "<= 1.4"
printf '%-44s %6s %8s\n' "Vok32wo R undamaged / cksum" "$(ratio wo_repair cksum)" "<= 2.2"
printf '%-44s %6s %8s\n' "Vok32w R undamaged / flushed copy" "$(ratio w_repair copy)" ""
printf '%-44s %6s %8s\n' "Vok32wo R undamaged / flushed copy" "$(ratio wo_repair copy)" ""
printf '%-44s %6s %8s\n' "Vok32w R 64 MiB shifted / undamaged" "$(ratio w_shifted64 w_plain64)" "<= 2"
printf '%-44s %6s %8s\n' "Vok32wo R 64 MiB shifted / undamaged" "$(ratio wo_shifted64 wo_plain64)" "<= 2"
max_kib=0
old_kib=0
for name in "${cases[@]}"; do
  case $name in cat | cksum | velk | copy) continue ;; esac
  case $name in
    old_*) [ "${peak[$name]}" -gt "$old_kib" ] && old_kib=${peak[$name]} ;;
    *) [ "${peak[$name]}" -gt "$max_kib" ] && max_kib=${peak[$name]} ;;
  esac
done
shown_kib=$max_kib
if [ -n "$baseline" ]; then shown_kib="$max_kib (old $old_kib)"; fi
printf '%-44s %6s %8s\n' "peak resident memory of the tools, KiB" "$shown_kib" "<= 4096"
