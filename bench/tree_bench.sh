#!/usr/bin/env bash
# Times vok on a generated tree (1,500 files of 1 MiB, 30 of 40 MiB, 3,000 of 8 KiB in nested
# folders, at full scale) against the yardsticks of the same work, with a warm page cache,
# runs of one comparison interleaved round by round and the median of each kept, and prints
# each ratio beside its target; then the peak resident memory of vok with a 100,000-entry
# manifest.
#   bench/tree_bench.sh [build-dir] [scale-divisor] [rounds]
# A divisor of 10 makes a tree a tenth the size (and 10,000 entries for the memory case).
# VOK_BENCH_PARTS picks parts (default "tree memory damaged large parity parity_repair"): the
# tree, the memory with a large manifest, a tree with scattered damage repaired in memory, the
# one large file in segments, the cost of the Reed-Solomon parity in protect and scrub (a
# tree protected with the default redundancy beside one protected with none, in memory), and
# the repair of a 1 GiB file with one burst of 1% of it against its scrub (in memory: it
# needs about 2.2 GiB there). The parity parts print CPU and wall time, the best of the
# rounds, interleaved.
# VOK_BENCH_BASELINE names an earlier build folder (vok/vok and Vok32w inside it) to time
# beside this one: every case then runs once with each build in every round, each on its own
# protected copy, and every line shows both results and their ratio. The yardstick
# (velk128sum) is this build's for both.
# VOK_BENCH_MEMORY names a folder on a tmpfs for the damaged tree (vok walks nothing under
# /dev, so /dev/shm will not do): `mount -t tmpfs -o size=2g tmpfs DIR`. Without it the
# damaged tree goes in /tmp beside the others.
# VOK_BENCH_WORK names the folder for everything else (default /tmp): a tmpfs there keeps a
# slow disk's writes (the stores, the copies per build) out of the times and the setup.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
divisor=${2:-1}
rounds=${3:-3}
parts=${VOK_BENCH_PARTS:-tree memory damaged large parity parity_repair}
want() { [[ " $parts " == *" $1 "* ]]; }
declare -A command best lcommand lbest dcommand dbest prepare
have_par2=0
if command -v par2 >/dev/null; then have_par2=1; fi
if [ ! -x "$build/vok/vok" ] || [ ! -x "$build/Vok32w" ] || [ ! -x "$build/bench/velk128sum" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_BENCH=ON -DVOK_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target vok Vok32w velk128sum >/dev/null
fi
build=$(cd "$build" && pwd)
velk=$build/bench/velk128sum
# The builds timed, by label: "new" is this one, "old" the baseline where one is given.
declare -A tool_dir
labels=(new)
tool_dir[new]=$build
if [ -n "${VOK_BENCH_BASELINE:-}" ]; then
  labels=(old new)
  tool_dir[old]=$(cd "$VOK_BENCH_BASELINE" && pwd)
fi
vok_of() { echo "${tool_dir[$1]}/vok/vok"; }
work=$(mktemp -d "${VOK_BENCH_WORK:-/tmp}/vok-tree-bench-XXXXXX")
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
# The median of the numbers in the arguments: a shared machine's slow outliers move it less
# than a mean, and its lucky fast ones less than a best.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END{print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Runs the commands named in the arguments after the first two, `rounds` times interleaved,
# from the array named first, keeping each one's median time in the array named second. A
# command in `prepare` under the same name runs first, untimed.
best_of_rounds() {
  local -n commands_=$1 best_=$2
  shift 2
  local -A times_
  for ((round = 1; round <= rounds; round++)); do
    for name in "$@"; do
      if [ -n "${prepare[$name]:-}" ]; then bash -c "${prepare[$name]}"; fi
      times_[$name]+=" $(seconds bash -c "${commands_[$name]} >/dev/null")"
    done
  done
  for name in "$@"; do
    # shellcheck disable=SC2086
    best_[$name]=$(median ${times_[$name]})
  done
}
# A ratio for each build, the target checked on this one, and new / old where both ran.
#   ratio name target numerator-name denominator-name [array]
# The names are of cases added per build (name.label), or of a shared case where no case
# under name.label exists (the yardstick). A number in place of a name is used as it is.
ratio() {
  local title=$1 target=$2 top=$3 bottom=$4
  local -n times_=${5:-best}
  local line="" label
  local -a values=()
  for label in "${labels[@]}"; do
    local a=${times_[$top.$label]:-${times_[$top]:-$top}} b=${times_[$bottom.$label]:-${times_[$bottom]:-$bottom}}
    values+=("$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.3f", (b > 0 ? a / b : 0)}')")
    line+=$(printf ' %s %6s' "$label" "${values[-1]}")
  done
  local now=${values[-1]}
  awk -v line="$line" -v r="$now" -v t="$target" -v n="$title" -v old="${values[0]}" -v both="${#values[@]}" \
    'BEGIN{printf "%-52s%s  (target <= %s)%s%s\n", n, line, t, (r <= t ? "" : "  MISSED"), (both > 1 && old > 0 ? sprintf("  new/old %.2f", r / old) : "")}'
}
# Each case's median time for each build: name, then label=seconds.
print_times() {
  local -n times_=$1
  shift
  local name label
  for name in "$@"; do
    printf '  %-16s' "$name"
    if [ -n "${times_[$name]:-}" ]; then printf ' %s' "${times_[$name]}"; fi
    for label in "${labels[@]}"; do
      if [ -n "${times_[$name.$label]:-}" ]; then printf ' %s=%s' "$label" "${times_[$name.$label]}"; fi
    done
    echo
  done
}

if want tree; then
make_files $((1500 / divisor)) $((1 << 20)) mib
make_files $((30 / divisor > 0 ? 30 / divisor : 1)) $((40 << 20)) big
make_files $((3000 / divisor)) 8192 small
echo "tree: $(find tree -type f | wc -l) files, $(du -sm tree | cut -f1) MiB"
# Written in large pieces like the tree's files, so that the yardstick reads as fast as they do.
find tree -type f -print0 | sort -z | xargs -0 cat | dd of=all.bin bs=64M iflag=fullblock status=none
cat all.bin > /dev/null

# The new tree protected by vok, one copy per build (hard links: the same cached bytes), and a
# copy protected by par2, file by file.
declare -A t_protect_new
for label in "${labels[@]}"; do
  cp -al tree "tree.$label"
  t_protect_new[$label]=$(cd "tree.$label" && seconds "$(vok_of "$label")" protect -q)
done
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
add_case velk "$velk all.bin"
for label in "${labels[@]}"; do
  vok=$(vok_of "$label")
  add_case "scrub1.$label" "cd tree.$label && $vok scrub -q -j1"
  add_case "scrub2.$label" "cd tree.$label && $vok scrub -q -j2"
  add_case "protect_same.$label" "cd tree.$label && $vok protect -q"
  # Vok32w V on each 1 MiB and 40 MiB file with its Vok file from the store, and vok on the same.
  (cd "tree.$label" && "$vok" status --json) | python3 -c '
import json, sys
for line in sys.stdin:
    item = json.loads(line)
    if "path" in item and item.get("protection", "").endswith(".vok"):
        print(item["path"] + "\t" + item["protection"])' > "pairs.$label.txt"
  add_case "loop_v.$label" "cd tree.$label && while IFS=\$'\t' read -r f v; do ${tool_dir[$label]}/Vok32w V \"\$f\" \"\$v\" </dev/null >/dev/null; done < ../pairs.$label.txt"
  add_case "scrub1_large.$label" "cd tree.$label && $vok scrub -q -j1 mib big"
done
add_case find "cd tree && find . -type f -printf '%s %T@\n'"
if [ $have_par2 = 1 ]; then
  add_case par2_verify "find par2tree -type f ! -name '*.par2' -print0 | while IFS= read -r -d '' f; do par2 verify -q -q \"\$f.par2\" >/dev/null 2>&1; done"
fi

best_of_rounds command best "${cases[@]}"

echo "times (median of $rounds, seconds):"
print_times best velk scrub1 scrub2 protect_same loop_v scrub1_large find
ratio "vok scrub -j1 / velk128sum of all bytes" 1.15 scrub1 velk
ratio "vok scrub -j1 / loop of Vok32w V (1, 40 MiB files)" 0.3 scrub1_large loop_v
ratio "vok scrub -j2 / vok scrub -j1" 0.55 scrub2 scrub1
if [ $have_par2 = 1 ]; then
  for label in "${labels[@]}"; do best[protect_new.$label]=${t_protect_new[$label]}; done
  best[par2_create]=$t_par2_create
  ratio "vok protect (new tree) / par2 create per file" 0.02 protect_new par2_create
  ratio "vok scrub / par2 verify per file" 0.05 scrub1 par2_verify
fi
ratio "vok protect (unchanged tree) / find -printf" 3 protect_same find
rm -rf tree.* pairs.*.txt

fi

# Peak memory with a large manifest: many tiny files, each one entry (a copy in the store),
# the tree made once and protected by each build in a copy of its own.
if want memory; then
entries=$((100000 / divisor))
mkdir -p many
python3 - "$entries" <<'PY'
import os, sys
for i in range(int(sys.argv[1])):
    folder = "many/d%d" % (i // 1000 * 1000)
    if i % 1000 == 0:
        os.makedirs(folder, exist_ok=True)
    with open("%s/f%d" % (folder, i % 1000), "wb") as f:
        f.write(b"entry %d\n" % i)
PY
for label in "${labels[@]}"; do
  cp -a many "many.$label"
  (cd "many.$label" && "$(vok_of "$label")" protect -q >/dev/null) || true
done
for command in status protect scrub; do
  line=""
  for label in "${labels[@]}"; do
    peak=$(cd "many.$label" && /usr/bin/time -f %M "$(vok_of "$label")" "$command" -q 2>&1 >/dev/null | tail -1)
    line+=$(awk -v k="$peak" -v l="$label" 'BEGIN{printf " %s %6.1f", l, k / 1024}')
  done
  printf '%-52s%s  (target <= 64 MiB at 100,000 entries)\n' "peak resident memory of vok $command, MiB, $entries entries" "$line"
done
rm -rf many many.*
fi
rm -rf tree par2tree all.bin

# Files of 1 MiB and 40 MiB with scattered damage (10 flipped bytes each, their times put back
# as rot does), in memory so that the disk's write speed is not measured: vok repair against
# vok scrub of the same damaged tree, each round on a fresh copy of it.
if want damaged; then
shm=$(mktemp -d "${VOK_BENCH_MEMORY:-/tmp}/vok-tree-bench-XXXXXX")
trap 'rm -rf "$work" "$shm"' EXIT
mkdir -p "$shm/clean"
for ((i = 0; i < 40; i++)); do random_bytes $((1 << 20)) "dmib$i" > "$shm/clean/m$i.bin"; done
for ((i = 0; i < 4; i++)); do random_bytes $((40 << 20)) "dbig$i" > "$shm/clean/b$i.bin"; done
for label in "${labels[@]}"; do
  cp -a "$shm/clean" "$shm/damaged.$label"
  (cd "$shm/damaged.$label" && "$(vok_of "$label")" protect -q >/dev/null)
done
# The same damage in every build's copy: offsets drawn per file from its name.
python3 - "$shm"/damaged.* <<'PY'
import os, random, sys
for tree in sys.argv[1:]:
    for name in sorted(os.listdir(tree)):
        path = os.path.join(tree, name)
        if not name.endswith(".bin"):
            continue
        st = os.stat(path)
        rng = random.Random(name)
        with open(path, "r+b") as f:
            # One offset in each tenth of the file, so that the damage is spread over it.
            for part in range(10):
                offset = (st.st_size * part + rng.randrange(st.st_size)) // 10
                f.seek(offset)
                byte = f.read(1)[0]
                f.seek(offset)
                f.write(bytes([byte ^ 0xFF]))
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
PY
echo "damaged tree: 40 x 1 MiB, 4 x 40 MiB, 10 flipped bytes per file, in $shm ($(stat -f -c %T "$shm"))"
dcases=()
for label in "${labels[@]}"; do
  vok=$(vok_of "$label")
  for what in repair scrub; do
    dcases+=("$what.$label")
    prepare[$what.$label]="rm -rf '$shm/run' && cp -a '$shm/damaged.$label' '$shm/run'"
    dcommand[$what.$label]="cd '$shm/run' && $vok $what -q -j1"
  done
done
best_of_rounds dcommand dbest "${dcases[@]}"
# The last round's repair must have mended every file.
for label in "${labels[@]}"; do
  rm -rf "$shm/run" && cp -a "$shm/damaged.$label" "$shm/run"
  (cd "$shm/run" && "$(vok_of "$label")" repair -q -j1 >/dev/null 2>&1) || true
  for f in "$shm"/clean/*.bin; do
    cmp -s "$f" "$shm/run/${f##*/}" || { echo "$label: the repair did not restore ${f##*/}" >&2; break; }
  done
done
echo "damaged tree times (median of $rounds, seconds, -j1):"
print_times dbest repair scrub
ratio "vok repair / vok scrub, damaged tree in memory" 1.5 repair scrub dbest
rm -rf "$shm"
fi

# Wall-clock, user and system seconds of a command: "wall cpu", cpu being user + system of
# the command and every process it waited for.
wall_and_cpu() {
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
  # A command that fails gets a line of its exit status first.
  tail -1 "$work/time.txt" | awk '{printf "%.3f %.3f\n", $1, $2 + $3}'
}
# Runs the cases named after the first argument `rounds` times interleaved, each after its
# command in `prepare`, and keeps the least wall and the least CPU time of each in the
# arrays `pwall` and `pcpu`: on a shared machine the other users only ever add time. The
# first argument names the array of commands.
declare -A pwall pcpu
best_wall_and_cpu() {
  local -n commands_=$1
  shift
  local name round w c
  for name in "$@"; do pwall[$name]=""; pcpu[$name]=""; done
  for ((round = 1; round <= rounds; round++)); do
    for name in "$@"; do
      if [ -n "${prepare[$name]:-}" ]; then bash -c "${prepare[$name]}"; fi
      read -r w c < <(wall_and_cpu bash -c "${commands_[$name]}")
      pwall[$name]=$(awk -v a="${pwall[$name]}" -v b="$w" 'BEGIN{print (a == "" || b < a) ? b : a}')
      pcpu[$name]=$(awk -v a="${pcpu[$name]}" -v b="$c" 'BEGIN{print (a == "" || b < a) ? b : a}')
    done
  done
}
# Prints one ratio in CPU and in wall time against its target:
#   cpu_wall_ratio title target numerator denominator
cpu_wall_ratio() {
  awk -v n="$1" -v t="$2" -v ca="${pcpu[$3]}" -v cb="${pcpu[$4]}" -v wa="${pwall[$3]}" -v wb="${pwall[$4]}" 'BEGIN{
    c = ca / cb; w = wa / wb
    printf "%-52s cpu %6.3f  wall %6.3f  (target <= %s)%s\n", n, c, w, t, (c <= t && w <= t ? "" : "  MISSED")}'
}

# The cost of the parity: the same files protected with the default redundancy and with none,
# each in its own tree (hard links: the same cached bytes), in memory so that only the work
# is timed. One large file and many of 1 MiB, as photos and videos come.
if want parity; then
pdir=$(mktemp -d "${VOK_BENCH_MEMORY:-/tmp}/vok-parity-bench-XXXXXX")
trap 'rm -rf "$work" "$pdir"' EXIT
mkdir -p "$pdir/files/many"
random_bytes $(((512 << 20) / divisor)) parity-large > "$pdir/files/large.bin"
for ((i = 0; i < 128 / divisor; i++)); do random_bytes $((1 << 20)) "parity$i" > "$pdir/files/many/m$i.bin"; done
cp -al "$pdir/files" "$pdir/with"
cp -al "$pdir/files" "$pdir/without"
echo "parity cost: $(find "$pdir/files" -type f | wc -l) files, $(du -sm "$pdir/files" | cut -f1) MiB in $pdir ($(stat -f -c %T "$pdir")), -j1"
declare -A pcommand
vok=$(vok_of new)
for tree in with without; do
  option=""
  [ $tree = without ] && option="--redundancy 0"
  prepare[protect_$tree]="rm -rf '$pdir/$tree/.vok'"
  pcommand[protect_$tree]="cd '$pdir/$tree' && $vok protect -q -j1 $option"
  pcommand[scrub_$tree]="cd '$pdir/$tree' && $vok scrub -q -j1"
done
best_wall_and_cpu pcommand protect_with protect_without scrub_with scrub_without
echo "parity cost (best of $rounds; seconds wall / cpu):"
for name in protect_with protect_without scrub_with scrub_without; do
  printf '  %-16s %8s %8s\n' "$name" "${pwall[$name]}" "${pcpu[$name]}"
done
echo "  store with parity $(du -sb "$pdir/with/.vok" | cut -f1) bytes, without $(du -sb "$pdir/without/.vok" | cut -f1)"
cpu_wall_ratio "vok protect, redundancy 3% / none" 1.15 protect_with protect_without
cpu_wall_ratio "vok scrub, redundancy 3% / none" 1.05 scrub_with scrub_without
rm -rf "$pdir"
fi

# A 1 GiB file with one burst of 1% of it (10 MiB of garbage, the file's time put back as rot
# does), repaired by vok with the Vok file and the parity, against vok scrub of the same
# damaged file; each round damages the repaired file again at another offset.
if want parity_repair; then
rdir=$(mktemp -d "${VOK_BENCH_MEMORY:-/tmp}/vok-parity-repair-XXXXXX")
trap 'rm -rf "$work" "$rdir"' EXIT
mkdir -p "$rdir/tree"
rsize=$(((1024 << 20) / divisor))
random_bytes "$rsize" parity-repair > "$rdir/tree/big.bin"
clean_digest=$("$velk" "$rdir/tree/big.bin")
vok=$(vok_of new)
(cd "$rdir/tree" && "$vok" protect -q)
recorded_time=$(stat -c %y "$rdir/tree/big.bin")
echo "repair with parity: $((rsize >> 20)) MiB file, one burst of 1% of it, in $rdir ($(stat -f -c %T "$rdir")), -j1"
burst() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
path, round_ = sys.argv[1], sys.argv[2]
st = os.stat(path)
rng = random.Random("burst" + round_)
length = st.st_size // 100
with open(path, "r+b") as f:
    f.seek(rng.randrange(st.st_size - length))
    f.write(rng.randbytes(length))
os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
PY
}
declare -A rcommand rwall rcpu
repair_failed=0
rcommand[damaged_scrub]="cd '$rdir/tree' && $vok scrub -q -j1"
rcommand[damaged_repair]="cd '$rdir/tree' && $vok repair -q -j1"
rcommand[intact_scrub]="cd '$rdir/tree' && $vok scrub -q -j1"
for ((round = 1; round <= rounds; round++)); do
  burst "$rdir/tree/big.bin" "$round"
  r=$rounds; rounds=1
  best_wall_and_cpu rcommand damaged_scrub damaged_repair
  rounds=$r
  for name in damaged_scrub damaged_repair; do
    rwall[$name]+=" ${pwall[$name]}"; rcpu[$name]+=" ${pcpu[$name]}"
  done
  rm -f "$rdir"/tree/big.bin.vok-damaged*
  if [ "$("$velk" "$rdir/tree/big.bin")" != "$clean_digest" ]; then
    echo "round $round: the repair did not restore the file; the ratio below is void" >&2
    repair_failed=1
    random_bytes "$rsize" parity-repair | dd of="$rdir/tree/big.bin" conv=notrunc bs=64M iflag=fullblock status=none
    touch -d "$recorded_time" "$rdir/tree/big.bin"
  fi
done
r=$rounds; rounds=$((rounds > 1 ? rounds : 1))
best_wall_and_cpu rcommand intact_scrub
rounds=$r
for name in damaged_scrub damaged_repair; do
  pwall[$name]=$(printf '%s\n' ${rwall[$name]} | sort -g | head -1)
  pcpu[$name]=$(printf '%s\n' ${rcpu[$name]} | sort -g | head -1)
done
echo "$((rsize >> 20)) MiB file, 1% burst (best of $rounds; seconds wall / cpu):"
for name in damaged_repair damaged_scrub intact_scrub; do
  printf '  %-16s %8s %8s\n' "$name" "${pwall[$name]}" "${pcpu[$name]}"
done
if [ $repair_failed = 1 ]; then
  echo "vok repair / vok scrub, 1 GiB file with a 1% burst: no ratio, a repair failed  MISSED"
else
  cpu_wall_ratio "vok repair / vok scrub, 1 GiB file with a 1% burst" 2 damaged_repair damaged_scrub
fi
rm -rf "$rdir"
fi

want large || exit 0
# One large file, protected in segments: 6 GiB at full scale, never under 2 GiB + 1 MiB so that
# it is always cut. Its page cache stays warm where memory allows (the machine's RAM is
# printed beside the ratios).
large=$((6 * 1024 / divisor))
((large < 2049)) && large=2049
# A copy per build: a repair writes the file it mends, which must not mend the other build's.
first=""
for label in "${labels[@]}"; do
  mkdir -p "big.$label"
  if [ -z "$first" ]; then
    random_bytes $((large << 20)) large | dd of="big.$label/large.bin" bs=64M iflag=fullblock status=none
    first=big.$label/large.bin
  else
    dd if="$first" of="big.$label/large.bin" bs=64M status=none
  fi
  cat "big.$label/large.bin" > /dev/null
done
echo "large file: $large MiB; memory: $(awk '/MemTotal/{printf "%d MiB", $2 / 1024}' /proc/meminfo)"
lcases=(lvelk)
# The store of the last round removed and every write on the disk first, so that a round
# does not wait for the writes of the one before; protect -j2 comes last and leaves the
# store the scrubs read.
for what in protect1 protect2 lscrub lscrub_all; do
  for label in "${labels[@]}"; do lcases+=("$what.$label"); done
done
for label in "${labels[@]}"; do
  vok=$(vok_of "$label")
  prepare[protect1.$label]="rm -rf big.$label/.vok && sync"
  prepare[protect2.$label]="rm -rf big.$label/.vok && sync"
  lcommand[protect1.$label]="cd big.$label && $vok protect -q -j1"
  lcommand[protect2.$label]="cd big.$label && $vok protect -q -j2"
  lcommand[lscrub.$label]="cd big.$label && $vok scrub -q -j1"
  # As a user runs it, one job per core.
  lcommand[lscrub_all.$label]="cd big.$label && $vok scrub -q"
done
lcommand[lvelk]="$velk $first"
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
declare -A repair_times extra
for label in "${labels[@]}"; do extra[$label]=0; done
for ((round = 1; round <= rounds; round++)); do
  for label in "${labels[@]}"; do
    rot "big.$label/large.bin"
    sync
    # The store's size, sampled while the repair runs: what the repair costs on the disk.
    store_before=$(du -sb "big.$label/.vok" | cut -f1)
    (while :; do du -sb "big.$label/.vok" 2>/dev/null | cut -f1; sleep 0.05; done) > du.txt &
    sampler=$!
    repair_times[$label]+=" $(seconds bash -c "cd big.$label && $(vok_of "$label") repair -q -j1")"
    kill $sampler
    wait $sampler 2>/dev/null || true
    peak_store=$(sort -n du.txt | tail -1)
    extra[$label]=$((peak_store - store_before > extra[$label] ? peak_store - store_before : extra[$label]))
  done
done
for label in "${labels[@]}"; do
  # shellcheck disable=SC2086
  lbest[lrepair.$label]=$(median ${repair_times[$label]})
  (cd "big.$label" && "$(vok_of "$label")" scrub -q) || echo "$label: the large file did not come out intact after its repairs"
done
echo "large file times (median of $rounds, seconds):"
print_times lbest lvelk protect1 protect2 lscrub lscrub_all lrepair
ratio "vok protect -j2 / -j1, large file" 0.55 protect2 protect1 lbest
ratio "vok scrub -j1 / velk128sum, large file" 1.10 lscrub lvelk lbest
ratio "vok repair (100 damaged blocks) / vok scrub, large" 1.3 lrepair lscrub lbest
for label in "${labels[@]}"; do
  awk -v b="${extra[$label]}" -v l="$label" 'BEGIN{printf "%-52s %s %8.3f  (target < 1 MiB)\n", "extra disk used by the repair, MiB", l, b / 1048576}'
done
if [ $have_par2 = 1 ]; then
  mkdir -p par2big && ln "$first" par2big/large.bin
  par2 create -q -q -r6 par2big/large.bin >/dev/null
  lbest[par2_large]=$(seconds par2 verify -q -q par2big/large.bin.par2)
  ratio "vok scrub / par2 verify, large file" 0.05 lscrub_all par2_large lbest
  ratio "vok scrub -j1 / par2 verify, large file (for reference)" 99 lscrub par2_large lbest
fi
