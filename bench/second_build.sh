#!/usr/bin/env bash
# Times a real set of system packages built twice in a row on one
# /persistent: the first build fills the package cache, the second should
# download nothing. Prints each build's wall time and apt's "Need to get"
# lines. Run as root; needs the Debian mirror of this machine's apt
# configuration (read at run time) and build/release/morvelle (or
# --morvelle PATH).
#
#   second_build.sh [--morvelle PATH] [package...]
#
# Like the demo, it runs in a mount namespace and a root of its own with a
# fresh /persistent below /var/tmp, removed at the end; /etc/apt names the
# mirror. Nothing of the machine's own /persistent, /etc/apt or mount table
# changes. Each build runs in a UTS namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly repo_root="$PWD"
# shellcheck source=scripts/private-root.sh
. "$repo_root/scripts/private-root.sh"

readonly default_set=(openssh-server systemd dbus sudo ca-certificates locales tzdata man-db
  python3 perl cron rsyslog iputils-ping)

die() {
  echo "second_build: $*" >&2
  exit 1
}

outside() {
  [[ $EUID -eq 0 ]] || die "must run as root"
  local morvelle="$repo_root/build/release/morvelle"
  if [[ "${1:-}" == "--morvelle" ]]; then
    morvelle="$(readlink -f "$2")"
    shift 2
  fi
  [[ -x "$morvelle" ]] || die "$morvelle is missing; build it with: cmake --preset release && cmake --build --preset release --target morvelle"
  export BENCH_MORVELLE="$morvelle"

  local name value
  while IFS='=' read -r name value; do
    case "$name" in
      MORVELLE_CHECKOUT | MORVELLE_SUITE | MORVELLE_MIRROR) export "$name=$value" ;;
    esac
  done < <(bash tests/e2e/make-fixture.sh)
  [[ -n "${MORVELLE_MIRROR:-}" ]] || die "no Debian mirror found in this machine's apt configuration; set MORVELLE_MIRROR"

  BENCH_PERSISTENT="$(mktemp -d /var/tmp/morvelle-second-build.XXXXXX)"
  export BENCH_PERSISTENT
  trap 'rm -rf --one-file-system "$BENCH_PERSISTENT"' EXIT
  unshare --mount --propagation private env BENCH_NAMESPACE=inside bash "$0" "$@"
}

inside() {
  enter_private_root persistent
  mount --bind "$BENCH_PERSISTENT" /persistent
  local apt
  apt="$(mktemp -d /tmp/morvelle-second-build-apt.XXXXXX)"
  mkdir "$apt/sources.list.d"
  echo "deb $MORVELLE_MIRROR $MORVELLE_SUITE main" >"$apt/sources.list"
  mount --bind "$apt" /etc/apt

  local packages=("$@")
  ((${#packages[@]} > 0)) || packages=("${default_set[@]}")
  local run log start end
  for run in first second; do
    log="$(mktemp /tmp/morvelle-second-build-log.XXXXXX)"
    start="$(date +%s.%N)"
    unshare --uts "$BENCH_MORVELLE" -sys-base bench -sys-checkout "$MORVELLE_CHECKOUT" \
      "${packages[@]}" >"$log" 2>&1 || { tail -20 "$log"; die "the $run build failed"; }
    end="$(date +%s.%N)"
    awk -v run="$run" -v s="$start" -v e="$end" 'BEGIN { printf "%s build: %.1f s; ", run, e - s }'
    grep -h '^Need to get' "$log" | tr '\n' ' '
    echo
    rm -f "$log"
  done
}

if [[ "${BENCH_NAMESPACE:-}" == inside ]]; then
  inside "$@"
else
  outside "$@"
fi
