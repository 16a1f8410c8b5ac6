#!/usr/bin/env bash
# Builds ISA-L (erasure codes and CRCs, which vok uses) for Windows with mingw-w64, as a
# static library, from Debian's source package of the libisal this machine's suites carry:
# Debian ships no build of it for Windows. The result is kept in a cache folder that the next
# run finds: PREFIX/lib/libisal.a and PREFIX/include/isa-l/*.h, with PREFIX/source-version
# naming what it was built from. A run whose cache holds a build of the same source package
# for the same host does nothing.
#   usage: scripts/build_isal_windows.sh [HOST]
#   HOST           the mingw-w64 triplet: x86_64-w64-mingw32 (the default) or i686-w64-mingw32
#   VOK_ISAL_ROOT  the cache folder (default: /var/cache/vok/isal/HOST); the Windows build's
#                  CMake looks there by default too (cmake/FindIsal.cmake)
# Needs, as scripts/install_needs.sh installs them (group windows): mingw-w64, yasm,
# autoconf, automake, libtool, dpkg-dev. Run as root on a machine that lacks the build or Debian's source index
# (it adds a deb-src entry for the suites apt already uses, and updates apt's lists).
set -euo pipefail
host=${1:-x86_64-w64-mingw32}
prefix=${VOK_ISAL_ROOT:-/var/cache/vok/isal/$host}
# Part of the stamp: a change to how the library is built below must rebuild every cache.
recipe=2
src_list=/etc/apt/sources.list.d/vok-deb-src.sources
binary_package=libisal

say() { echo "build_isal_windows.sh: $*" >&2; }
need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    say "$1; run as root: sudo $0 $host"
    exit 1
  fi
}

# The deb-src entry copies the URIs, suites, components and keys of every deb entry of
# Debian's own sources file, so that the source package is the one of the installed suites.
wanted_src_list() {
  sed -n -e 's/^Types:.*\bdeb\b.*/Types: deb-src/p' -e '/^\(URIs\|Suites\|Components\|Signed-By\):/p' -e '/^$/p' \
    /etc/apt/sources.list.d/debian.sources
}
if [ ! -f /etc/apt/sources.list.d/debian.sources ]; then
  # Older layouts list their suites in sources.list; one deb-src line beside each deb line.
  wanted_src_list() { sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list; }
  src_list=/etc/apt/sources.list.d/vok-deb-src.list
fi

# What `apt-get source` would fetch, as its .dsc file's name (isa-l_2.30.0-5.dsc), read from
# apt's lists without touching the network; empty when no source index is known.
source_dsc() {
  apt-get source --print-uris -q "$binary_package" 2>/dev/null | sed -n "s/^'[^']*' \([^ ]*\.dsc\) .*/\1/p" | head -1
}

export DEBIAN_FRONTEND=noninteractive
wanted=$(wanted_src_list)
if [ ! -f "$src_list" ] || [ "$(cat "$src_list")" != "$wanted" ]; then
  need_root "Debian's source index is not set up ($src_list)"
  printf '%s\n' "$wanted" >"$src_list"
  apt-get update -q </dev/null >/dev/null
fi
dsc=$(source_dsc)
if [ -z "$dsc" ]; then
  need_root "apt knows no source package for $binary_package"
  apt-get update -q </dev/null >/dev/null
  dsc=$(source_dsc)
  [ -n "$dsc" ] || { say "no source package for $binary_package in $src_list's suites"; exit 1; }
fi

stamp="$dsc $host recipe $recipe"
cache_ready() {
  [ -f "$prefix/lib/libisal.a" ] && [ -f "$prefix/include/isa-l/erasure_code.h" ] &&
    [ -f "$prefix/include/isa-l/crc.h" ] && [ "$(cat "$prefix/source-version" 2>/dev/null)" = "$stamp" ]
}
cache_ready && exit 0
parent=$(dirname "$prefix")
{ mkdir -p "$parent" 2>/dev/null && [ -w "$parent" ]; } || need_root "cannot write $parent"
# Two runs at once (two checkouts on one machine) build it once: the second waits, then
# finds the first one's build.
exec 9>"$prefix.lock"
flock 9
cache_ready && exit 0
# The compiler of the posix thread model, as the project's toolchain files take; the library
# itself starts no threads.
cc=$host-gcc-posix
command -v "$cc" >/dev/null || { say "no $cc (Debian's mingw-w64 compilers of the posix thread model)"; exit 1; }

# For 64-bit Windows ISA-L's configure takes yasm whatever else is installed (nasm cannot
# write everything the Windows objects need); yasm knows no AVX-512, so those kernels are
# left out and the library's dispatch stops at AVX2 there. For 32-bit Windows it would
# assemble its 32-bit code as 64-bit objects: the host's processor is hidden from it, which
# builds its portable C only, as the 32-bit tools use the portable kernels only. Its byte
# swaps have no branch for 32-bit Windows; the compiler's built-ins serve.
host_options=()
case $host in
  i?86-*)
    host_options=(ac_cv_host="none-${host#*-}" AR="$host-ar" RANLIB="$host-ranlib"
                  CPPFLAGS="-Disal_bswap16=__builtin_bswap16 -Disal_bswap32=__builtin_bswap32 -Disal_bswap64=__builtin_bswap64")
    ;;
esac

work=$(mktemp -d /tmp/vok-isal-XXXXXX)
log=$work/build.log
trap 'rm -rf "$work"' EXIT
fail() {
  say "$1 failed; the last lines of its output:"
  tail -n 40 "$log" >&2
  exit 1
}
say "building ISA-L for $host from ${dsc%.dsc} into $prefix"
(cd "$work" && apt-get source -q "$binary_package" </dev/null >>"$log" 2>&1) || fail "apt-get source $binary_package"
tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
[ -n "$tree" ] && [ -x "$tree/autogen.sh" ] || fail "unpacking ${dsc%.dsc}"

# A fresh folder, filled only once the build is whole: a run stopped halfway leaves the
# old cache or none, never a mix.
staging=$work/prefix
(
  cd "$tree"
  ./autogen.sh
  ./configure --host="$host" CC="$cc" --prefix="$staging" --enable-static --disable-shared "${host_options[@]}"
  make -j2
  make install
) </dev/null >>"$log" 2>&1 || fail "the build of ISA-L"
[ -f "$staging/lib/libisal.a" ] && [ -f "$staging/include/isa-l/erasure_code.h" ] || fail "the install of ISA-L"
echo "$stamp" >"$staging/source-version"
rm -rf "$prefix.new" "$prefix.old"
cp -R "$staging" "$prefix.new"
[ ! -e "$prefix" ] || mv "$prefix" "$prefix.old"
mv "$prefix.new" "$prefix"
rm -rf "$prefix.old"
