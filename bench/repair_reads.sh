#!/usr/bin/env bash
# Counts how many times `vok repair` reads a damaged file of 700,000 bytes (three flipped
# bytes, its time put back as rot does): the bytes read from each file of the tree, from an
# strace of the whole run, over the file's size. A repair's reads of its output show up under
# the store's temporary name.
#   bench/repair_reads.sh [vok-program] [work-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
vok=${1:-$here/build-bench/vok/vok}
dir=${2:-$(mktemp -d /tmp/vok-repair-reads-XXXXXX)}
size=700000
command -v strace >/dev/null || { echo "needs strace" >&2; exit 1; }
rm -rf "$dir/tree" && mkdir -p "$dir/tree"
content() { head -c "$size" <(openssl enc -aes-128-ctr -nosalt -pass pass:reads -in /dev/zero 2>/dev/null); }
content > "$dir/tree/file.bin"
(cd "$dir/tree" && "$vok" protect -q >/dev/null)
python3 - "$dir/tree/file.bin" <<'PY'
import os, sys
path = sys.argv[1]
st = os.stat(path)
with open(path, "r+b") as f:
    for offset in (1000, 350000, 690000):
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ 0xFF]))
os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
PY
tree=$(cd "$dir/tree" && pwd)
# -y names each descriptor's file as the call is made, so a file later renamed is counted
# under the name it had when read.
(cd "$tree" && strace -f -y -e trace=read,pread64,readv,preadv,preadv2 -o "$dir/trace.txt" "$vok" repair -q -j1 >/dev/null 2>&1) || true
python3 - "$dir/trace.txt" "$tree" "$size" <<'PY'
import collections, re, sys
trace, folder, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
total, calls = collections.Counter(), collections.Counter()
for line in open(trace):
    m = re.search(r'(?:read|pread64|readv|preadv2?)\(\d+<([^>]*)>.*\)\s+=\s+(\d+)', line)
    if m and m.group(1).startswith(folder + "/"):
        total[m.group(1)] += int(m.group(2))
        calls[m.group(1)] += 1
for path in sorted(total):
    print(f"{path[len(folder) + 1:]:40s} {calls[path]:4d} reads {total[path]:9d} bytes {total[path] / size:5.2f} x the file")
PY
cmp -s <(content) "$tree/file.bin" && echo "the file came out repaired" || echo "the file did NOT come out repaired"
