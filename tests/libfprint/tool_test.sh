#!/bin/sh
# quorlyn-cap on the real-reader plug-in, fed through libfprint's virtual_image driver:
# list and doctor name the reader (and the chip-only one doctor does not serve), check-plugin
# passes, capture writes the image.
#   tool_test.sh TOOL FEEDER
set -u
tool=$1 feeder=$2
dir=$(mktemp -d /tmp/qcap-lfp-tool-XXXXXX)
feeder_pid=
stop_feeder() {
  [ -n "$feeder_pid" ] || return 0
  kill "$feeder_pid" 2>/dev/null
  wait "$feeder_pid" 2>/dev/null
  feeder_pid=
}
cleanup() { stop_feeder; rm -rf "$dir"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

export FP_DRIVERS_WHITELIST=virtual_image:virtual_device FP_VIRTUAL_IMAGE="$dir/s" FP_VIRTUAL_DEVICE="$dir/d"
"$tool" doctor >"$dir/doctor.txt" 2>&1 || fail "doctor: exit $?: $(cat "$dir/doctor.txt")"
grep -q 'system-readers.so: accepted: .*, 1 device$' "$dir/doctor.txt" || fail "doctor: no reader: $(cat "$dir/doctor.txt")"
grep -q 'note: not served: virtual_device: .*no capture feature' "$dir/doctor.txt" ||
  fail "doctor does not explain the chip-only device: $(cat "$dir/doctor.txt")"

"$tool" list >"$dir/list.txt" 2>&1 || fail "list: exit $?"
index=$(awk '/virtual_image: /{print $1}' "$dir/list.txt")
[ -n "$index" ] || fail "list shows no virtual_image device: $(cat "$dir/list.txt")"
grep -q " 640 \+480 \+virtual_image: Virtual image device for debugging (640x480)  \[[^]]*\]$" "$dir/list.txt" ||
  fail "list entry: $(cat "$dir/list.txt")"

"$tool" info "$index" >"$dir/info.txt" 2>&1 || fail "info: exit $?"
grep -q '^device [0-9]*: fingerprint reader (libfprint)$' "$dir/info.txt" && grep -q '^driver  virtual_image$' "$dir/info.txt" &&
  grep -q '^frame   640 x 480 pixels$' "$dir/info.txt" || fail "info shows no reader's fields: $(cat "$dir/info.txt")"

# Frames a finger's pace apart, to each open of the reader in turn (check-plugin opens it for
# the image check, again for the notify check, and twice more).
(
  child=
  trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 0' TERM
  while :; do
    "$feeder" "$dir/s" 400 300 200 300 &
    child=$!
    wait "$child" || exit 0
  done
) &
feeder_pid=$!
plugin=$(dirname "$tool")/../lib/QuorlynSensors/system-readers.so
# libfprint's open and its image processing may take seconds on a loaded machine: wait for them.
"$tool" check-plugin --timeout 60 "$plugin" >"$dir/check.txt" 2>&1 || fail "check-plugin: exit $?: $(cat "$dir/check.txt")"
grep -q 'PASS  device 0: image of 307200 bytes stays within 640 x 480' "$dir/check.txt" ||
  fail "check-plugin saw no image: $(cat "$dir/check.txt")"
grep -q 'PASS  device 0: notifies, and the capture after it delivers an image' "$dir/check.txt" ||
  fail "check-plugin saw no notification: $(cat "$dir/check.txt")"
stop_feeder

"$feeder" "$dir/s" 400 300 200 300 &
feeder_pid=$!
"$tool" capture -d "$index" -o "$dir/a.png" --timeout 60 >"$dir/capture.txt" 2>&1 ||
  fail "capture: exit $?: $(cat "$dir/capture.txt")"
grep -q 'a\.png (640 x 480)' "$dir/capture.txt" || fail "capture output: $(cat "$dir/capture.txt")"
[ "$(head -c 8 "$dir/a.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "a.png is no PNG"
echo "ok"
