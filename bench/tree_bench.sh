#!/usr/bin/env bash
# Times vok on a generated tree (1,500 files of 1 MiB, 30 of 40 MiB, 3,000 of 8 KiB in nested
# folders, at full scale) against the yardsticks of the same work, with a warm page cache,
# runs of one comparison interleaved round by round and the best of each kept, and prints
# each ratio beside its target; then the peak resident memory of vok with a 100,000-entry
# manifest.
#   bench/tree_bench.sh [build-dir] [scale-divisor] [rounds]
# A divisor of 10 makes a tree a tenth the size (and 10,000 entries for the memory case).
# VOK_BENCH_PARTS picks parts (default "tree memory large"): the tree, the memory with a large
# manifest, the one large file in segments.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
divisor=${2:-1}
rounds=${3:-3}
parts=${VOK_BENCH_PARTS:-tree memory large}
want() { [[ " $parts " == *" $1 "* ]]; }
declare -A command best lcommand lbest prepare
have_par2=0
if command -v par2 >/dev/null; then have_par2=1; fi
if [ ! -x "$build/vok/vok" ] || [ ! -x "$build/Vok32w" ] || [ ! -x "$build/bench/velk128sum" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_BENCH=ON -DVOK_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target vok vok-worker12 vok-worker6 Vok32w velk128sum >/dev/null
fi
build=$(cd "$build" && pwd)
vok=$build/vok/vok
work=$(mktemp -d /tmp/vok-tree-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

random_bytes() {
  head -c "$1" <(openssl enc -aes-128-ctr -nosalt -pass pass:"vok$2" -in /dev/zero 2>/dev/null) \
    || head -c "$1" /dev/urandom
}
# Files in nested folders: 20 files per folder, two levels deep.
make_files() {
  local count=$1 size=$2 prefix=$3
  for ((i = 0; i < count; i++)); do
    local folder=tree/$prefix/d$((i / 400))/e$((i / 20 % 20))
    mkdir -p "$folder"
    # One write per file, as copying tools write: a file written in small pieces sits in the
    # page cache in small pieces, which makes reading it back about three times dearer per
    # byte (measured here) than reading the one large file of the yardstick.
    random_bytes "$size" "$prefix$i" | dd of="$folder/f$i.bin" bs=64M iflag=fullblock status=none
  done
}
# Wall-clock seconds of a command, to the microsecond (bash 5's EPOCHREALTIME).
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.4f\n", b - a}'
}
# Runs the commands named in the arguments after the first two, `rounds` times interleaved,
# from the array named first, keeping each one's best time in the array named second. A
# command in `prepare` under the same name runs first, untimed.
best_of_rounds() {
  local -n commands_=$1 best_=$2
  shift 2
  for ((round = 1; round <= rounds; round++)); do
    for name in "$@"; do
      if [ -n "${prepare[$name]:-}" ]; then bash -c "${prepare[$name]}"; fi
      t=$(seconds bash -c "${commands_[$name]} >/dev/null")
      if [ -z "${best_[$name]:-}" ] || awk "BEGIN{exit !($t < ${best_[$name]})}"; then best_[$name]=$t; fi
    done
  done
}
ratio() {  # name, numerator, denominator, target
  awk -v a="$2" -v b="$3" -v t="$4" -v n="$1" 'BEGIN{r = b > 0 ? a / b : 0; printf "%-48s %8.3f  (target <= %s)%s\n", n, r, t, (r <= t ? "" : "  MISSED")}'
}

if want tree; then
make_files $((1500 / divisor)) $((1 << 20)) mib
make_files $((30 / divisor > 0 ? 30 / divisor : 1)) $((40 << 20)) big
make_files $((3000 / divisor)) 8192 small
echo "tree: $(find tree -type f | wc -l) files, $(du -sm tree | cut -f1) MiB"
# Written in large pieces like the tree's files, so that the yardstick reads as fast as they do.
find tree -type f -print0 | sort -z | xargs -0 cat | dd of=all.bin bs=64M iflag=fullblock status=none
cat all.bin > /dev/null

# The new tree protected by vok, and a copy protected by par2, file by file.
t_protect_new=$(cd tree && seconds "$vok" protect -q)
have_par2=0
if command -v par2 >/dev/null; then
  have_par2=1
  cp -r tree par2tree
  t_par2_create=$(seconds bash -c 'find par2tree -type f -print0 | while IFS= read -r -d "" f; do par2 create -q -q -r6 -n1 "$f" >/dev/null; done')
fi

cases=()
add_case() {
  cases+=("$1")
  command[$1]=$2
  best[$1]=""
}
add_case velk "$build/bench/velk128sum all.bin"
add_case scrub1 "cd tree && $vok scrub -q -j1"
add_case scrub2 "cd tree && $vok scrub -q -j2"
add_case protect_same "cd tree && $vok protect -q"
add_case find "cd tree && find . -type f -printf '%s %T@\n'"
# Vok32w V on each 1 MiB and 40 MiB file with its Vok file from the store, and vok on the same.
(cd tree && "$vok" status --json) | python3 -c '
import json, sys
for line in sys.stdin:
    item = json.loads(line)
    if "path" in item and item.get("protection", "").endswith(".vok"):
        print(item["path"] + "\t" + item["protection"])' > pairs.txt
add_case loop_v "cd tree && while IFS=\$'\t' read -r f v; do $build/Vok32w V \"\$f\" \"\$v\" </dev/null >/dev/null; done < ../pairs.txt"
add_case scrub1_large "cd tree && $vok scrub -q -j1 mib big"
if [ $have_par2 = 1 ]; then
  add_case par2_verify "find par2tree -type f ! -name '*.par2' -print0 | while IFS= read -r -d '' f; do par2 verify -q -q \"\$f.par2\" >/dev/null 2>&1; done"
fi

best_of_rounds command best "${cases[@]}"

echo "times (best of $rounds, seconds): $(for n in "${cases[@]}"; do printf '%s=%s ' "$n" "${best[$n]}"; done)"
ratio "vok scrub -j1 / velk128sum of all bytes" "${best[scrub1]}" "${best[velk]}" 1.3
ratio "vok scrub -j1 / loop of Vok32w V (1, 40 MiB files)" "${best[scrub1_large]}" "${best[loop_v]}" 0.3
ratio "vok scrub -j2 / vok scrub -j1" "${best[scrub2]}" "${best[scrub1]}" 0.55
if [ $have_par2 = 1 ]; then
  ratio "vok protect (new tree) / par2 create per file" "$t_protect_new" "$t_par2_create" 0.02
  ratio "vok scrub / par2 verify per file" "${best[scrub1]}" "${best[par2_verify]}" 0.05
fi
ratio "vok protect (unchanged tree) / find -printf" "${best[protect_same]}" "${best[find]}" 3

fi

# Peak memory with a large manifest: many empty files, each one entry (a copy of 0 bytes).
if want memory; then
entries=$((100000 / divisor))
mkdir -p many
for ((i = 0; i < entries; i += 1000)); do
  mkdir -p "many/d$i" && (cd "many/d$i" && seq -f "f%g" 0 999 | xargs touch)
done
(cd many && "$vok" protect -q >/dev/null) || true
for command in status protect scrub; do
  peak=$(cd many && /usr/bin/time -f %M "$vok" "$command" -q 2>&1 >/dev/null | tail -1)
  awk -v k="$peak" -v n="$entries" -v c="$command" 'BEGIN{printf "%-48s %8.1f  (target <= 64 MiB at 100,000 entries)\n", "peak resident memory of vok " c ", MiB, " n " entries", k / 1024}'
done
rm -rf many
fi
rm -rf tree par2tree all.bin

want large || exit 0
# One large file, protected in segments: 6 GiB at full scale, never under 2 GiB + 1 MiB so that
# it is always cut. Its page cache stays warm where memory allows (the machine's RAM is
# printed beside the ratios).
large=$((6 * 1024 / divisor))
((large < 2049)) && large=2049
mkdir -p big1 big2
random_bytes $((large << 20)) large | dd of=big1/large.bin bs=64M iflag=fullblock status=none
ln big1/large.bin big2/large.bin
cat big1/large.bin > /dev/null
echo "large file: $large MiB; memory: $(awk '/MemTotal/{printf "%d MiB", $2 / 1024}' /proc/meminfo)"
lcases=(protect1 protect2 lscrub lscrub_all lvelk)
# The store of the last round removed and every write on the disk first, so that a round
# does not wait for the writes of the one before.
prepare[protect1]="rm -rf big1/.vok && sync"
prepare[protect2]="rm -rf big2/.vok && sync"
lcommand[protect1]="cd big1 && $vok protect -q -j1"
lcommand[protect2]="cd big2 && $vok protect -q -j2"
lcommand[lscrub]="cd big1 && $vok scrub -q -j1"
# As a user runs it, one job per core; par2 verify below is run as a user runs it too.
lcommand[lscrub_all]="cd big1 && $vok scrub -q"
lcommand[lvelk]="$build/bench/velk128sum big1/large.bin"
best_of_rounds lcommand lbest "${lcases[@]}"
# 100 damaged blocks of 128 bytes at scattered places, the file's time put back as rot does.
rot() {
  python3 - "$1" <<'PY'
import os, random, sys
path = sys.argv[1]
st = os.stat(path)
rng = random.Random(7)
with open(path, "r+b") as f:
    for _ in range(100):
        f.seek(rng.randrange(0, st.st_size - 128) // 128 * 128)
        f.write(bytes(rng.randrange(256) for _ in range(128)))
os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
PY
}
lrepair=""
extra=0
for ((round = 1; round <= rounds; round++)); do
  rot big1/large.bin
  # The store's size, sampled while the repair runs: what the repair costs on the disk.
  store_before=$(du -sb big1/.vok | cut -f1)
  (while :; do du -sb big1/.vok 2>/dev/null | cut -f1; sleep 0.05; done) > du.txt &
  sampler=$!
  t=$(seconds bash -c "cd big1 && $vok repair -q -j1")
  kill $sampler
  wait $sampler 2>/dev/null || true
  peak_store=$(sort -n du.txt | tail -1)
  extra=$((peak_store - store_before > extra ? peak_store - store_before : extra))
  if [ -z "$lrepair" ] || awk "BEGIN{exit !($t < $lrepair)}"; then lrepair=$t; fi
done
(cd big1 && "$vok" scrub -q) || echo "the large file did not come out intact after its repairs"
echo "large file times (best of $rounds, seconds): $(for n in "${lcases[@]}"; do printf '%s=%s ' "$n" "${lbest[$n]}"; done)repair=$lrepair"
ratio "vok protect -j2 / -j1, large file" "${lbest[protect2]}" "${lbest[protect1]}" 0.55
ratio "vok scrub -j1 / velk128sum, large file" "${lbest[lscrub]}" "${lbest[lvelk]}" 1.10
ratio "vok repair (100 damaged blocks) / vok scrub, large" "$lrepair" "${lbest[lscrub]}" 2.2
awk -v b="$extra" 'BEGIN{printf "%-48s %8.3f  (target < 1 MiB)\n", "extra disk used by the repair, MiB", b / 1048576}'
if [ $have_par2 = 1 ]; then
  par2 create -q -q -r6 big2/large.bin >/dev/null
  t_par2_large=$(seconds par2 verify -q -q big2/large.bin.par2)
  ratio "vok scrub / par2 verify, large file" "${lbest[lscrub_all]}" "$t_par2_large" 0.05
  awk -v a="${lbest[lscrub]}" -v b="$t_par2_large" 'BEGIN{printf "%-48s %8.3f  (for reference)\n", "vok scrub -j1 / par2 verify, large file", a / b}'
fi
