#!/bin/sh
# Fails when any of the built files given holds a fused multiply-add instruction: the models'
# doubles are defined by one rounding per operation (-ffp-contract=off, no FMA target), and one
# fused instruction would give other bits. Usage: no_fused_multiply_add.sh OBJDUMP FILE...
# Exits 77 (skipped) without objdump.
objdump=$1
shift
if [ -z "$objdump" ] || ! command -v "$objdump" >/dev/null 2>&1; then
  echo "skipped: objdump (binutils) is not installed, so the built code cannot be read"
  exit 77
fi
status=0
for file in "$@"; do
  # vfmadd, vfmsub, vfnmadd, vfnmsub and their addsub/subadd forms, scalar or packed.
  found=$("$objdump" -d --no-show-raw-insn "$file" | grep -E '[[:space:]]v?f(n)?m(add|sub|addsub|subadd)[0-9]{3}[sp][sd]' | head -5)
  if [ -n "$found" ]; then
    echo "$file holds fused multiply-adds:"
    echo "$found"
    status=1
  else
    echo "$file: no fused multiply-add"
  fi
done
exit $status
