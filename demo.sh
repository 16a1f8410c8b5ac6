#!/usr/bin/env bash
# Builds the tools, then shows each at work: protect a sample file, damage it, repair it,
# and check that the repaired copy equals the original; then vok on a small folder tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/build}
"$here/scripts/install_needs.sh" build
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target Vok32w Vok32wo vok >/dev/null

demo=$(mktemp -d /tmp/vok-demo-XXXXXX)
trap 'rm -rf "$demo"' EXIT
cd "$demo"
head -c 3000000 /dev/urandom > original.jpg

show() {
  local tool=$1
  echo
  echo "=================== $tool ==================="
  cp original.jpg photo.jpg
  echo "== Protecting photo.jpg, a 3000000-byte sample, with photo.vok"
  "$build/$tool" B photo.jpg photo.vok
  ls -l photo.jpg photo.vok

  echo "== Damaging three places of photo.jpg"
  for offset in 5000 700000 2900000; do
    printf 'DAMAGED' | dd of=photo.jpg bs=1 seek=$offset conv=notrunc status=none
  done

  echo "== Repairing into repaired.jpg, every question answered Yes (chunk lines left out)"
  rm -f repaired.jpg
  yes | "$build/$tool" R photo.jpg photo.vok repaired.jpg | grep -v '^  Chunk ' || true

  if cmp -s repaired.jpg original.jpg; then
    echo "== repaired.jpg equals the original"
  else
    echo "== repaired.jpg differs from the original" >&2
    exit 1
  fi
  rm -f photo.vok
}

show Vok32w
show Vok32wo

echo
echo "=================== vok ==================="
vok=$build/vok/vok
mkdir -p tree/photos/2024 tree/docs
head -c 3000000 /dev/urandom > tree/photos/2024/beach.jpg
head -c 800000 /dev/urandom > tree/photos/cat.jpg
head -c 500000 /dev/urandom > tree/docs/report.pdf
echo "a short note" > tree/docs/note.txt
cd tree
echo "== vok protect: a new tree"
"$vok" protect
echo "== Rotting beach.jpg (its time put back), editing report.pdf, renaming cat.jpg"
stamp=$(stat -c %y photos/2024/beach.jpg)
printf 'ROT' | dd of=photos/2024/beach.jpg bs=1 seek=100000 conv=notrunc status=none
touch -d "$stamp" photos/2024/beach.jpg
head -c 1000 /dev/urandom >> docs/report.pdf
mv photos/cat.jpg photos/kitten.jpg
echo "== vok scrub (exit 2: damage found)"
"$vok" scrub || echo "exit $?"
echo "== vok protect: renews the edited file, relinks the renamed one, leaves the rotted one alone"
"$vok" protect || echo "exit $?"
echo "== vok repair"
"$vok" repair || echo "exit $?"
echo "== vok scrub again"
"$vok" scrub
