#!/usr/bin/env bash
# Installs what building and testing the core needs, from Debian 12's
# packages. Quick when everything is already there.
#   setup.sh          the native build, its tests and benchmarks
#   setup.sh armhf    also the cross build for the 32-bit ARM unit and qemu
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  libboost-system1.74-dev libboost-filesystem1.74-dev
  libtinyxml-dev
  libwxgtk3.2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The -m32 layout check; g++-multilib itself can't stay beside the ARM
  # cross compiler, this one can.
  g++-12-multilib
  faketime
  clang libclang-rt-14-dev
  # The format leg's formatter, pinned: another version formats differently.
  clang-format-14
)
armhf=0
if [[ ${1:-} == armhf ]]; then
  armhf=1
  packages+=(
    g++-arm-linux-gnueabihf qemu-user
    libboost-system1.74-dev:armhf libboost-filesystem1.74-dev:armhf
    libtinyxml-dev:armhf libwxgtk3.2-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf
  )
fi

# A name without an architecture means this machine's own (or "all").
native=$(dpkg --print-architecture)
installed() {
  local status
  if [[ $1 == *:* ]]; then
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  else
    status=$(dpkg-query -W -f='${Status}' "$1:$native" 2>/dev/null || dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  fi
  [[ "$status" == "install ok installed" ]]
}
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
if [[ $armhf -eq 1 ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
