#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are
# missing. Needs root only when something is missing. Prints one line per
# step; the package manager's own output goes to build/deps.log.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libx264-dev libavcodec-dev libavutil-dev libswscale-dev libasound2-dev libsodium-dev
  ffmpeg espeak-ng
  crossbuild-essential-armel qemu-user googletest file
  chromium fonts-dejavu-core nlohmann-json3-dev libxml2-utils
)

# The board's own libraries, for the armel builds: Debian's armel packages
# beside the PC's (multiarch).
BOARD_PACKAGES=(libasound2-dev:armel libsodium-dev:armel)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
missing_board=()
for p in "${BOARD_PACKAGES[@]}"; do
  installed "$p" || missing_board+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && [ ${#missing_board[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]} ${missing_board[*]}" >&2
  echo "run as root (or: sudo apt-get install ${missing[*]}; for the armel ones add the architecture first:" >&2
  echo "sudo dpkg --add-architecture armel && sudo apt-get update)" >&2
  exit 1
fi
mkdir -p build
LOG=build/deps.log
: >"$LOG"
export DEBIAN_FRONTEND=noninteractive
step() {
  local what=$1; shift
  echo "[setup] $what"
  if ! "$@" >>"$LOG" 2>&1; then
    echo "[setup] failed: $what; the package manager's output is in $LOG:" >&2
    tail -n 20 "$LOG" >&2
    exit 1
  fi
}
echo "[setup] Debian packages to install: ${missing[*]} ${missing_board[*]}"
if [ ${#missing_board[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx armel; then
  step "adding the board's architecture (armel) to the package manager" dpkg --add-architecture armel
fi
step "updating the package lists" apt-get update
if [ ${#missing[@]} -gt 0 ]; then
  step "installing the packages (a few minutes on a fresh machine)" \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_board[@]} -gt 0 ]; then
  # The board's C library must be the very version of the PC's.
  libc=$(dpkg-query -W -f='${Version}' libc6)
  step "installing the board's libraries (armel)" \
    apt-get install -y --no-install-recommends "libc6:armel=$libc" "${missing_board[@]}"
fi
echo "[setup] done (details in $LOG)"
