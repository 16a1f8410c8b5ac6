#!/usr/bin/env bash
# Builds the tools, then shows Vok32w at work: protect a sample file, damage it, repair it,
# and check that the repaired copy equals the original.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target Vok32w >/dev/null

demo=$(mktemp -d /tmp/vok-demo-XXXXXX)
trap 'rm -rf "$demo"' EXIT
cd "$demo"
head -c 3000000 /dev/urandom > photo.jpg
echo "== A 3000000-byte sample file, photo.jpg; its Vok file:"
"$build/Vok32w" B photo.jpg photo.vok
ls -l photo.jpg photo.vok

echo "== Damaging three blocks of photo.jpg"
cp photo.jpg original.jpg
for offset in 5000 700000 2900000; do
  printf 'DAMAGED' | dd of=photo.jpg bs=1 seek=$offset conv=notrunc status=none
done

echo "== Repairing (every question answered Yes)"
yes | "$build/Vok32w" R photo.jpg photo.vok repaired.jpg | grep -v 'trial 1)' || true

if cmp -s repaired.jpg original.jpg; then
  echo "== repaired.jpg equals the original photo.jpg"
else
  echo "== repaired.jpg differs from the original" >&2
  exit 1
fi
