#!/usr/bin/env bash
# Fails when the Windows kernel libraries hold an aligned move of a 256- or 512-bit register
# (with the stack aligned to 16 bytes only, such a move to a spill slot faults at random),
# or hold no wide kernels at all. The build has the assembler turn every aligned vector move
# into an unaligned one; this catches a build that lost that option or those kernels.
#   usage: no_aligned_wide_moves.sh OBJDUMP LIBRARY...
set -euo pipefail
objdump=$1
shift
status=0
wide_total=0
for library in "$@"; do
  listing=$("$objdump" -d --no-show-raw-insn "$library")
  # Non-temporal moves need aligned memory too, and the assembler leaves them as they are.
  aligned=$(grep -E '\svmov(aps|apd|dqa|dqa32|dqa64|ntdqa|ntdq|ntps|ntpd)\s.*%[yz]mm' <<<"$listing" || true)
  wide=$(grep -cE '%[yz]mm' <<<"$listing" || true)
  wide_total=$((wide_total + wide))
  if [ -n "$aligned" ]; then
    echo "$library: aligned moves of wide registers:"
    head -20 <<<"$aligned"
    status=1
  else
    echo "$library: $wide instructions on 256- or 512-bit registers, no aligned move among them"
  fi
done
if [ "$wide_total" = 0 ]; then
  echo "no instruction on a 256- or 512-bit register: the wide kernels are not built"
  status=1
fi
exit "$status"
