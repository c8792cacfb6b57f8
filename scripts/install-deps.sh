#!/usr/bin/env bash
# Installs every Debian package that building morvelle, running it and
# running its tests need. Run as root.
#   --if-missing   do nothing when every package is installed already
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  bubblewrap ostree rsync psmisc fuse3 coreutils
  # the system checkout of the whole-program tests and the demo
  debootstrap debian-archive-keyring
)

if [[ "${1:-}" == "--if-missing" ]]; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
