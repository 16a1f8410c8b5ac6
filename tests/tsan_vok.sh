#!/usr/bin/env bash
# Runs vok, built with ThreadSanitizer (-DVOK_TSAN=ON), on a tree of a few dozen files with
# four jobs at a time: protect (a part in Mode 6, the rest in Mode 12), damage some files
# (one of them with two names), scrub, repair, scrub again. Fails when ThreadSanitizer reports anything, when a command
# ends with another exit code than it should, or when a repaired file differs from its
# original.
#   usage: tests/tsan_vok.sh VOK
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 VOK" >&2
  exit 2
fi
vok=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
originals=$work/originals
mkdir -p "$tree/six" "$tree/twelve/deeper"

# A report ends the run at once, with an exit code no command of vok gives.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"

# `run_vok EXPECTED ARGS...`: runs vok in the tree and fails on a report or another exit code.
run_vok() {
  local expected=$1 status=0
  shift
  (cd "$tree" && "$vok" "$@") >"$work/output" 2>&1 || status=$?
  if [ "$status" -eq 66 ] || grep -q "WARNING: ThreadSanitizer" "$work/output"; then
    cat "$work/output" >&2
    echo "tsan_vok: ThreadSanitizer reported on vok $*" >&2
    exit 1
  fi
  if [ "$status" -ne "$expected" ]; then
    cat "$work/output" >&2
    echo "tsan_vok: vok $* ended with $status, not $expected" >&2
    exit 1
  fi
}

# `make_file PATH SIZE`: random bytes, so that no two blocks are alike.
make_file() {
  head -c "$2" /dev/urandom >"$tree/$1"
}

# Small files of odd sizes, several over 1 MiB, and two of several MiB, in both modes.
sizes=(0 1 17 128 1000 4095 4096 65537 300000 456533 524288 700001)
for i in "${!sizes[@]}"; do
  make_file "six/small-$i" "${sizes[$i]}"
  make_file "twelve/small-$i" "$(( sizes[i] + 3 * i ))"
  make_file "twelve/deeper/small-$i" "$(( sizes[i] * 2 + i ))"
done
make_file six/large-1 1300000
make_file six/large-2 2500000
make_file twelve/large-1 1048577
make_file twelve/large-2 1900000
make_file twelve/large-3 3000000
make_file twelve/huge-1 6000000
make_file twelve/deeper/huge-2 7340033
# A file of two names is repaired in place, under the undo journal.
ln "$tree/twelve/large-2" "$tree/twelve/deeper/large-2-link"
cp -a "$tree" "$originals"

run_vok 0 protect -j4 --mode 6 six
run_vok 0 protect -j4

# `damage PATH OFFSET...`: 16 bytes changed at each offset; the file keeps its size and
# time, as when its medium rots.
damage() {
  local path=$1 offset
  shift
  for offset in "$@"; do
    dd if="$originals/$path" bs=1 skip="$offset" count=16 status=none | LC_ALL=C tr '\000-\377' '\001-\377\000' |
      dd of="$tree/$path" bs=1 seek="$offset" conv=notrunc status=none
  done
  touch -r "$originals/$path" "$tree/$path"
}
damage six/small-11 1000
damage six/large-2 70000 2000000
damage twelve/small-9 300
damage twelve/large-1 1048560
damage twelve/large-2 400000
damage twelve/large-3 5000 1500000 2999000
damage twelve/huge-1 100000 3000000 5900000
damage twelve/deeper/huge-2 7340000
damage twelve/deeper/small-10 200000

run_vok 2 scrub -j4
run_vok 0 repair -j4
run_vok 0 scrub -j4

differing=0
while IFS= read -r -d '' file; do
  path=${file#"$originals"/}
  if ! cmp -s "$file" "$tree/$path"; then
    echo "tsan_vok: $path differs from its original after the repair" >&2
    differing=1
  fi
done < <(find "$originals" -type f -print0)
[ "$differing" -eq 0 ] || exit 1
echo "tsan_vok: no report from ThreadSanitizer; every repaired file is its original again"
