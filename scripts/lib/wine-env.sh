# shellcheck shell=bash
# The Wine environment under which the Windows tests run. Source it (scripts/test does):
#
#   source scripts/lib/wine-env.sh    # exports the variables below, for the 32-bit target
#   wine_select win64                 # or: the 64-bit target's prefix instead
#   wine_prepare                      # creates the prefix once (wineboot), checks it runs a program
#   wine_hold_server                  # keeps one wineserver up until wine_release_server
#
# After that, `ctest --preset win32` (or win64; or `wine build/win32/bin/x.exe`) runs unattended:
# no display, no dialogs, no Mono or Gecko installs, no desktop menu entries, no debug noise.
# Each architecture has a prefix of its own: build/wineprefix (32-bit, QCAP_WINEPREFIX) and
# build/wineprefix64 (64-bit, QCAP_WINEPREFIX64; it runs 32-bit programs too).

_qc_wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# wine_select <win32|win64>: the prefix, its architecture and the compiler of its check program.
wine_select() {
  case $1 in
    win32)
      export WINEPREFIX="${QCAP_WINEPREFIX:-$_qc_wine_root/build/wineprefix}" WINEARCH=win32
      _qc_wine_cxx=i686-w64-mingw32-g++-posix _qc_wine_bits=4 ;;
    win64)
      export WINEPREFIX="${QCAP_WINEPREFIX64:-$_qc_wine_root/build/wineprefix64}" WINEARCH=win64
      _qc_wine_cxx=x86_64-w64-mingw32-g++-posix _qc_wine_bits=8 ;;
    *) echo "error: wine_select: no target $1 (win32 or win64)" >&2; return 1 ;;
  esac
}
wine_select win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export DISPLAY=
unset WAYLAND_DISPLAY

# wine_prepare: makes WINEPREFIX ready, once; later calls only check the stamp. If Wine's version
# changed since, the prefix is updated. A prefix that cannot run a test program is made afresh.
wine_prepare() {
  command -v wine >/dev/null 2>&1 || { echo "error: wine is not installed" >&2; return 1; }
  local stamp="$WINEPREFIX/.qcap-ready" version
  version=$(wine --version 2>/dev/null) || version=unknown
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$version" ]]; then
    return 0
  fi
  local attempt
  for attempt in 1 2; do
    if [[ -d "$WINEPREFIX" && ! -f "$stamp" ]]; then
      # Never completed: start again.
      _qc_wine_discard
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    echo "==> wine: preparing $WINEPREFIX ($version)"
    if [[ -d "$WINEPREFIX" ]]; then
      wineboot -u </dev/null >"$WINEPREFIX.log" 2>&1 || true
    else
      wineboot -i </dev/null >"$WINEPREFIX.log" 2>&1 || true
    fi
    wineserver -w >/dev/null 2>&1 || true
    if _qc_wine_check; then
      echo "$version" >"$stamp"
      return 0
    fi
    echo "warning: the Wine prefix does not run a test program (attempt $attempt); log: $WINEPREFIX.log" >&2
    rm -f "$stamp"
    _qc_wine_discard
  done
  echo "error: could not prepare Wine in $WINEPREFIX" >&2
  return 1
}

# wine_hold_server / wine_release_server: one wineserver for a whole test run. Without it every
# wine process starts a server or joins the one still lingering from the last test, and a process
# that joins just as that server ends its idle wait is dropped ("wine client error:0: recvmsg:
# Connection reset by peer"). Starting once also saves each test the server's start-up.
# The first wine process also starts Wine's own services (services.exe, plugplay...), which live as
# long as the server and keep the standard streams they were given: start them here, on
# /dev/null, or they would hold ctest's output pipe open after the last test.
# A server can only be started while none runs: one still lingering from an earlier wine process
# (wine_prepare's check program, say) makes `wineserver -p` exit with 2 and then ends on its own a
# few seconds later, leaving the run without a held server. So wait that one out first; one that
# is still there after 5 s is held already (by the user, say) and serves this run as well.
wine_hold_server() {
  local attempt
  for attempt in 1 2 3 4 5; do
    wineserver -p >/dev/null 2>&1 && break
    timeout 5 wineserver -w >/dev/null 2>&1 || break
  done
  timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
wine_release_server() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}

# Removes the prefix, but only one inside the build tree (never one that a user pointed us to).
_qc_wine_discard() {
  wineserver -k >/dev/null 2>&1 || true
  case "$WINEPREFIX" in
    "$_qc_wine_root"/build/*) rm -rf "$WINEPREFIX" ;;
  esac
}

# Builds a tiny console program of the prefix's architecture and runs it in the prefix: it must
# print its line (with its pointer size), start a thread and return its exit code.
_qc_wine_check() {
  local dir="$WINEPREFIX.check"
  mkdir -p "$dir"
  cat >"$dir/check.cpp" <<'CPP'
#include <cstdio>
#include <thread>
int main() {
  int value = 0;
  std::thread t([&value] { value = 42; });
  t.join();
  std::printf("wine-check %d %u\n", value, (unsigned)sizeof(void*));
  return 7;
}
CPP
  if ! "$_qc_wine_cxx" -static -O1 "$dir/check.cpp" -o "$dir/check.exe" >>"$WINEPREFIX.log" 2>&1; then
    echo "error: $_qc_wine_cxx cannot build a test program (see $WINEPREFIX.log)" >&2
    return 1
  fi
  local out rc=0
  out=$(timeout 120 wine "$dir/check.exe" </dev/null 2>>"$WINEPREFIX.log") || rc=$?
  out=${out//$'\r'/}
  [[ $rc -eq 7 && "$out" == "wine-check 42 $_qc_wine_bits" ]]
}
