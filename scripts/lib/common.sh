# shellcheck shell=bash
# Shared helpers of scripts/test and scripts/demo. Source it; it defines functions and a few
# variables and changes nothing else.
#
#   QCAP_ROOT          the repository's root
#   QCAP_SKIP_INSTALL  1: never install packages (ensure_packages only reports what is missing)

export QCAP_ROOT
QCAP_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Everything the builds and tests need, as Debian 12 packages (installed without their
# recommendations). A step that needs another package adds it here.
QCAP_PACKAGES=(
  cmake g++ make
  g++-mingw-w64-i686 wine wine32:i386
  g++-mingw-w64-x86-64-posix wine64              # the 64-bit Windows target and its tests
  openjdk-17-jdk-headless junit4
  googletest libgtest-dev libbenchmark-dev libstb-dev
  clang libclang-rt-14-dev
  llvm         # llvm-symbolizer, for sanitizer and fuzzer stack traces with names
  clang-format # scripts/format and the format step: the C and C++ style of .clang-format
  pkg-config   # the install test builds the example through the installed .pc file
  python3      # scripts/bench formats its table
  libfprint-2-dev libfprint-2-2 libglib2.0-dev   # the plug-in for real readers on Linux
  libcli11-dev                                   # the tool's command line
  nlohmann-json3-dev                             # the tool's --json output and the viewer
  python3-numpy python3-pytest python3-pip python3-setuptools python3-wheel   # the Python package
  man-db groff-base                              # man -l checks the manual pages
  # scripts/package and its tests: Debian packages, the Windows installer and zip, the wheel
  dpkg-dev file lintian nsis zip unzip strip-nondeterminism python3-venv
  libboost-dev                                   # the tool's viewer: Boost.Beast, header only, both targets
  chromium npm                                   # the viewer's browser test (puppeteer-core from npm)
  mono-complete libnunit-cil-dev nunit-console   # the .NET assembly (mcs) and its NUnit tests under Mono
)

if [[ -t 1 ]]; then
  _qc_bold=$'\e[1m' _qc_red=$'\e[31m' _qc_green=$'\e[32m' _qc_off=$'\e[0m'
else
  _qc_bold='' _qc_red='' _qc_green='' _qc_off=''
fi

say()  { printf '%s==> %s%s\n' "$_qc_bold" "$*" "$_qc_off"; }
warn() { printf '%swarning:%s %s\n' "$_qc_red" "$_qc_off" "$*" >&2; }
die()  { printf '%serror:%s %s\n' "$_qc_red" "$_qc_off" "$*" >&2; exit 1; }

# Number of parallel build jobs: QCAP_JOBS if set, otherwise nproc.
build_jobs() {
  if [[ -n "${QCAP_JOBS:-}" ]]; then echo "$QCAP_JOBS"; else nproc 2>/dev/null || echo 2; fi
}

# Elapsed time of a number of seconds, as 1m05s.
fmt_duration() { printf '%dm%02ds' $(( $1 / 60 )) $(( $1 % 60 )); }

# as_root <command...>: runs the command as root (directly, or through sudo).
as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    die "need root to run: $* (run as root or install sudo)"
  fi
}

# pkg_installed <name[:arch]>: true if dpkg has the package fully installed, or an installed
# package provides it (nodejs builds that bring their own npm provide and conflict with "npm").
# dpkg's answers are read whole before they are searched: a `grep -q` at the end of a pipe exits at
# its first match, and under pipefail the writer's SIGPIPE would turn the match into a failure.
pkg_installed() {
  local status provides
  status=$(dpkg -s "$1" 2>/dev/null) || status=''
  grep -qx 'Status: install ok installed' <<<"$status" && return 0
  provides=$(dpkg-query -W -f='${Status}|${Provides}\n' 2>/dev/null) || provides=''
  provides=$(grep '^install ok installed|' <<<"$provides" | cut -d'|' -f2 | tr ',' '\n' |
    sed 's/ *(.*//; s/^ *//') || provides=''
  grep -qx -- "${1%%:*}" <<<"$provides"
}

# ensure_packages: installs whatever of QCAP_PACKAGES is missing; quick when nothing is.
ensure_packages() {
  if ! command -v dpkg >/dev/null 2>&1; then
    warn "not a Debian system: not installing packages; needed: ${QCAP_PACKAGES[*]}"
    return 0
  fi
  local p missing=()
  for p in "${QCAP_PACKAGES[@]}"; do
    pkg_installed "$p" || missing+=("$p")
  done
  if [[ ${#missing[@]} -eq 0 ]]; then
    say "packages: all ${#QCAP_PACKAGES[@]} installed"
    return 0
  fi
  if [[ "${QCAP_SKIP_INSTALL:-0}" == 1 ]]; then
    warn "missing packages (not installing, QCAP_SKIP_INSTALL=1): ${missing[*]}"
    return 0
  fi
  say "packages: installing ${missing[*]}"
  local foreign
  foreign=$(dpkg --print-foreign-architectures)
  if ! grep -qx i386 <<<"$foreign"; then
    as_root dpkg --add-architecture i386
  fi
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600)
  as_root "${apt[@]}" update
  as_root "${apt[@]}" install --no-install-recommends "${missing[@]}"
  for p in "${missing[@]}"; do
    pkg_installed "$p" || die "package $p is still not installed"
  done
}

# viewer_browser_prepare <dir>: the viewer's browser test in <dir>, with its npm packages installed
# there from the lock file (puppeteer-core only; it drives Debian's chromium and downloads none).
viewer_browser_prepare() {
  local dir=$1 src=$QCAP_ROOT/tests/viewer/browser
  mkdir -p "$dir"
  cp "$src/package.json" "$src/package-lock.json" "$src/browser_test.mjs" "$dir/"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
}
