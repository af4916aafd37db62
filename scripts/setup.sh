#!/usr/bin/env bash
# Installs what building and testing the core needs, from Debian 12's
# packages. Quick when everything is already there.
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  libboost-system1.74-dev libboost-filesystem1.74-dev
  libtinyxml-dev
  libwxgtk3.2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-multilib
  faketime
  clang libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
