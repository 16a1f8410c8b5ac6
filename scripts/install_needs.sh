#!/usr/bin/env bash
# Installs the Debian packages a job of this project needs and this machine lacks: with
# apt-get when run as root, else it names the one command to run and stops. One place for
# every dependency, used by demo.sh, test.sh, test-windows.sh and .ci/run alike.
#   usage: scripts/install_needs.sh GROUP...
#   build    compilers, CMake, the header-only libraries vok is built with, and ISA-L
#   test     GoogleTest and GoogleMock
#   bench    Google Benchmark
#   windows  the Windows build and its tests: mingw-w64, GoogleTest's sources and Wine, and
#            ISA-L built for Windows from Debian's source package (scripts/build_isal_windows.sh)
#   ci       what CI adds: clang and libFuzzer, ThreadSanitizer, all of windows and the 32-bit
#            Windows compiler, packaging and lint tools
#   test-extra  the shells and checkers some tests use (zsh, fish, shellcheck, promtool,
#            systemd-analyze);
#            a test whose tool is missing skips, so test.sh asks for them without insisting
set -euo pipefail

need=()
# The mingw-w64 hosts that ISA-L is built for, once each.
isal_hosts=()
# `want CHECK PACKAGE`: PACKAGE is needed when CHECK (a command name, or a path glob) is absent.
want() {
  case $1 in
    /*) compgen -G "$1" >/dev/null || need+=("$2") ;;
    *) command -v "$1" >/dev/null || need+=("$2") ;;
  esac
}

# `want_windows`: what the 64-bit Windows build and its run under Wine need.
want_windows() {
  [[ " ${isal_hosts[*]} " != *" x86_64-w64-mingw32 "* ]] || return 0
  # mingw-w64 (posix thread model), GoogleTest's sources, 64-bit Wine.
  want x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
  want /usr/src/googletest/CMakeLists.txt googletest
  want wine wine
  want /usr/lib/wine/wine64 wine64
  # ISA-L's build for Windows: its source package unpacked by dpkg-source, its autotools
  # files made anew, its assembly assembled by yasm (the one its configure takes for mingw).
  want dpkg-source dpkg-dev
  want make make
  want autoreconf autoconf
  want automake automake
  want libtoolize libtool
  want yasm yasm
  isal_hosts+=(x86_64-w64-mingw32)
}

for group in "$@"; do
  case $group in
    build)
      want cmake cmake
      want g++ g++
      want make make
      # vok: CLI11 for its command line, nlohmann/json for its JSON lines (both header-only).
      want /usr/include/CLI/CLI.hpp libcli11-dev
      want /usr/include/nlohmann/json.hpp nlohmann-json3-dev
      # vok: ISA-L for the Reed-Solomon parity it keeps beside each Vok file.
      want /usr/include/isa-l/erasure_code.h libisal-dev
      ;;
    test)
      want /usr/include/gtest/gtest.h libgtest-dev
      want /usr/include/gmock/gmock.h libgmock-dev
      ;;
    bench)
      want /usr/include/benchmark/benchmark.h libbenchmark-dev
      ;;
    ci)
      want clang++-14 clang-14
      want "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" libclang-rt-14-dev
      # GCC's ThreadSanitizer runtime, for the run of vok's threads under it.
      want "/usr/lib/*/libtsan.so.2" libtsan2
      want_windows
      # The 32-bit Windows tools are compiled, not run; vok among them links ISA-L too.
      want i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix
      isal_hosts+=(i686-w64-mingw32)
      want dpkg-shlibdeps dpkg-dev
      want mandoc mandoc
      want groff groff-base
      # The package: lintian judges it, man shows its pages once installed.
      want lintian lintian
      want man man-db
      ;;
    windows)
      want_windows
      ;;
    test-extra)
      # The completions' syntax checks and bash lint, the metrics' checker, the systemd units' checker.
      want zsh zsh
      want fish fish
      want shellcheck shellcheck
      want promtool prometheus
      want systemd-analyze systemd
      ;;
    *)
      echo "install_needs.sh: unknown group '$group' (build, test, bench, windows, ci, test-extra)" >&2
      exit 1
      ;;
  esac
done

if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "This needs Debian packages this machine lacks; install them with:" >&2
    echo "  sudo apt-get install --no-install-recommends ${need[*]}" >&2
    exit 1
  fi
  echo "Installing ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q </dev/null
  apt-get install -y -q --no-install-recommends "${need[@]}" </dev/null
fi
# Built once into a cache folder kept between runs; a later call finds it and does nothing.
for host in "${isal_hosts[@]}"; do
  "$(dirname "$0")/build_isal_windows.sh" "$host" </dev/null
done
