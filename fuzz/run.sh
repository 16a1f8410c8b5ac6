#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# and runs one campaign:  fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#   TARGET  vok_reader12, vok_reader6, repair12, repair6, kernels, build_pass12, manifest, journal, undo_journal,
#           parity, group_file or pack_file
#   FUZZ_BUILD_DIR  where to build (default: build-fuzz); new inputs and findings go there too
#   CXX_FUZZ        the clang to build with (default: clang++-14, else clang++)
# Ends with a non-zero exit code when the campaign finds a fault.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)  # the targets work in a folder of their own
target=${1%_fuzz}
seconds=$2
shift 2
case "$target" in
  vok_reader12 | repair12) seeds=$here/corpus/vok12 ;;
  vok_reader6 | repair6) seeds=$here/corpus/vok6 ;;
  kernels | build_pass12 | parity | group_file | pack_file) seeds= ;;
  manifest | journal | undo_journal) seeds=$here/corpus/$target ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
compiler=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" -DVOK_FUZZ=ON \
  -DVOK_TESTS=OFF >/dev/null
cmake --build "$build" --target "${target}_fuzz" -j2 >/dev/null

# New inputs go to a working corpus beside the build; the committed seeds are only read.
corpus=$build/corpus/$target
mkdir -p "$corpus" "$build/findings"
"$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
  -artifact_prefix="$build/findings/$target-" "$@" "$corpus" $seeds
