#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets: Vok files of both tools for HostFiles of a few
# sizes (below one chunk, exactly one chunk, a partial second chunk, four chunks). Each
# HostFile is 200 bytes of text followed by zeros, so the Vok files stay small; the repair
# targets rebuild the same HostFile from the size stored in the Vok file.
#   BUILD_DIR  where to build the tools (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=OFF >/dev/null
cmake --build "$build" --target Vok32w Vok32wo -j2 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$here/corpus/vok12" "$here/corpus/vok6"
mkdir -p "$here/corpus/vok12" "$here/corpus/vok6"

make_host() {  # size
  yes 'abcdefghijklmnopqrstuvwxyz0123456789' | head -c 200 > "$work/host.bin" || true
  truncate -s "$1" "$work/host.bin"
  # Vok32wo stores the HostFile's time: a fixed one keeps the seeds the same on every run.
  TZ=UTC touch -d "2016-10-03 14:25:36" "$work/host.bin"
}

for size in 1000 456533 524288 600000 1400000; do
  make_host "$size"
  (cd "$work" && "$build/Vok32w" B host.bin twelve.vok >/dev/null </dev/null)
  cp "$work/twelve.vok" "$here/corpus/vok12/host-$size.vok"
  (cd "$work" && TZ=UTC "$build/Vok32wo" B host.bin six.vok >/dev/null </dev/null)
  cp "$work/six.vok" "$here/corpus/vok6/host-$size.vok"
  rm -f "$work/twelve.vok" "$work/six.vok"
done
ls -l "$here/corpus/vok12" "$here/corpus/vok6"
