#!/bin/sh
# The capture progress line on a terminal: shown, redrawn with carriage returns and spaces only
# (no escape sequence a console without terminal mode would print), and cleared before the next line.
# $1: the tool, $2: a scratch folder.
set -u
tool=$1
out=$2
mkdir -p "$out"
command -v script >/dev/null || { echo "script (bsdutils) is needed for a terminal"; exit 1; }
# Pause frames far past the timeout: the first image comes, the second is waited for in vain.
script -qec "stty cols 80 rows 24; '$tool' capture -d 0 --set touch-frames=1 --set pause-frames=1000 -n 2 --timeout 2 -o '$out/progress.png'" /dev/null >"$out/terminal.txt"
esc=$(printf '\033')
fail=0
grep -q "waiting for a finger on device 0" "$out/terminal.txt" || { echo "FAIL: no progress line"; fail=1; }
if grep -q "$esc" "$out/terminal.txt"; then echo "FAIL: an escape sequence on the terminal"; fail=1; fi
# The message after the progress line begins after a carriage return, on a blanked line.
grep -q "$(printf '\r') *$(printf '\r')quorlyn-cap: no image from device 0 within 2 s" "$out/terminal.txt" \
    || { echo "FAIL: the progress line was not cleared before the timeout message"; fail=1; }
[ $fail -eq 0 ] || sed -n l "$out/terminal.txt" | head -20
exit $fail
