#!/bin/sh
# The hardware seam as the compiler made it: each register accessor of a
# cross build is exactly one 32-bit load or store (ldr/str of a 32-bit
# register: rN on 32-bit ARM, wN on AArch64), never split, combined or
# repeated, so that the volatile accesses reach the device as written.
# usage: check_reg_access.sh OBJDUMP REG_IO_OBJECT
set -eu
objdump=$1 object=$2
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
listing=$("$objdump" -d --no-show-raw-insn "$object")
body() {  # the instructions of one function
    echo "$listing" | awk -v f="<$1" 'index($0, f) { on = 1; next } on && /^$/ { exit } on { print }'
}
for f in _Z8reg_readPK10reg_windowj:ldr _Z9reg_writePK10reg_windowjj:str; do
    name=${f%%:*} op=${f##*:}
    code=$(body "$name")
    echo "$name:"
    echo "$code"
    accesses=$(echo "$code" | grep -Ec "[[:space:]](ldr|str|ldrh|strh|ldrb|strb|ldrd|strd|ldp|stp|ldm|stm)[a-z.]*[[:space:]]" || true)
    # The pointer to the view is loaded from the window: one ldr more for reg_read and reg_write alike.
    mine=$(echo "$code" | grep -Ec "[[:space:]]${op}[[:space:]]+(r[0-9]+|w[0-9]+), \[(r|x)[0-9]+, (r|x)[0-9]+\]" || true)
    [ "$mine" -eq 1 ] || fail "$name: not one 32-bit $op through the view"
    [ "$accesses" -eq 2 ] || fail "$name: $accesses memory accesses, expected the window's pointer and one $op"
done
echo "register accessors: one 32-bit access each"
