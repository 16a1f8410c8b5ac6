#!/usr/bin/env bash
# Prints the kernel families this machine's processor can run, from /proc/cpuinfo, as the
# words VOK_EXPECT_KERNELS takes (see cpu_features_test.cpp): pclmul, avx2, vpclmul512.
set -euo pipefail
flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
has() { for flag in "$@"; do [[ $flags == *" $flag "* ]] || return 1; done; }
words=()
if has pclmulqdq sse4_1; then
  words+=(pclmul)
  has avx2 && words+=(avx2)
  has avx512f avx512bw avx512vl vpclmulqdq && words+=(vpclmul512)
fi
echo "${words[*]}"
