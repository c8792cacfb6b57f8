#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing and packaging
# morvelle need. Run as root.
#   install-deps.sh [--if-missing] [GROUP...]
#   --if-missing   do nothing when every package asked for is installed already
#   GROUP          one or more of the groups below; none means all of them
set -euo pipefail

declare -A groups=(
  # the compiler and libraries; the test libraries too, since a plain
  # configure includes the tests
  [build]="g++ cmake ninja-build pkg-config libfmt-dev libseccomp-dev libgtest-dev libgmock-dev"
  # the programs morvelle and morvelle-publish start
  [run]="bubblewrap ostree rsync psmisc fuse3 coreutils gpg gpg-agent"
  # the system checkout of the whole-program tests and the demo,
  # systemd-nspawn, which boots a layer stacked over it, and Debian's python3
  # (its http.server) and ip, which serve published layers to a test client
  # in a network namespace of the test's own
  [fixture]="debootstrap debian-archive-keyring systemd-container python3 iproute2"
  # the micro-benchmarks, and the container build bench/peer_bench.sh times
  # beside morvelle (runc: podman's other runtime, crun, refuses some hosts'
  # cgroup layouts)
  [bench]="libbenchmark-dev podman runc"
  # the Debian package, its lint and its manual page (man checks the page)
  [package]="debhelper dpkg-dev lintian scdoc man-db"
)
readonly all=(build run fixture bench package)

if_missing=false
if [[ "${1:-}" == "--if-missing" ]]; then
  if_missing=true
  shift
fi
wanted=("$@")
((${#wanted[@]} > 0)) || wanted=("${all[@]}")

packages=()
for group in "${wanted[@]}"; do
  [[ -n "${groups[$group]:-}" ]] || {
    echo "install-deps: unknown group $group (known: ${all[*]})" >&2
    exit 2
  }
  read -r -a listed <<<"${groups[$group]}"
  packages+=("${listed[@]}")
done

if $if_missing; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
