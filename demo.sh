#!/usr/bin/env bash
# Builds the tools, then shows each at work: protect a sample file, damage it, repair it,
# and check that the repaired copy equals the original.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target Vok32w Vok32wo >/dev/null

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
