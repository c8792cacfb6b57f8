#!/usr/bin/env bash
# Runs a real build with build/release/morvelle: the packages given as
# arguments (hello when none) go into a new data layer over the demo system
# checkout (tests/e2e/make-fixture.sh makes or reuses it), then the new
# commit, the files it holds and the deployment are shown. Run as root.
#
# The build runs in a mount namespace and a root of its own in which
# /persistent is a fresh directory below /var/tmp and /etc/apt names this
# machine's Debian mirror and the checkout's local test repository. The
# machine's own /persistent, /etc/apt and mount table stay as they are; the
# directory that stood in for /persistent is kept for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly repo_root="$PWD"
readonly morvelle="$repo_root/build/release/morvelle"
# shellcheck source=scripts/private-root.sh
. "$repo_root/scripts/private-root.sh"

die() {
  echo "demo-build: $*" >&2
  exit 1
}

outside() {
  [[ $EUID -eq 0 ]] || die "must run as root"
  [[ -x "$morvelle" ]] || die "$morvelle is missing; build it with: cmake --preset release && cmake --build --preset release --target morvelle"

  local name value
  while IFS='=' read -r name value; do
    case "$name" in
      MORVELLE_CHECKOUT | MORVELLE_TEST_REPO | MORVELLE_SUITE | MORVELLE_MIRROR) export "$name=$value" ;;
    esac
  done < <(bash tests/e2e/make-fixture.sh)
  [[ -n "${MORVELLE_CHECKOUT:-}" ]] || die "make-fixture.sh reported no checkout"
  [[ -n "${MORVELLE_MIRROR:-}" ]] || die "no Debian mirror found in this machine's apt configuration; set MORVELLE_MIRROR"

  DEMO_PERSISTENT="$(mktemp -d /var/tmp/morvelle-demo.XXXXXX)"
  export DEMO_PERSISTENT
  # unshare without --fork keeps our process id, which marks the second pass.
  exec unshare --mount --propagation private env DEMO_NAMESPACE="$$" bash "$0" "$@"
}

inside() {
  enter_private_root persistent
  mount --bind "$DEMO_PERSISTENT" /persistent

  # The build copies the host's apt sources into its tree.
  demo_apt="$(mktemp -d /tmp/morvelle-demo-apt.XXXXXX)"
  trap 'umount -l /etc/apt 2>/dev/null; rm -rf "$demo_apt"' EXIT
  mkdir "$demo_apt/sources.list.d"
  {
    echo "deb $MORVELLE_MIRROR $MORVELLE_SUITE main"
    echo "deb [trusted=yes] file:$MORVELLE_TEST_REPO ./"
  } >"$demo_apt/sources.list"
  mount --bind "$demo_apt" /etc/apt
  cd "$repo_root"

  local packages=("$@")
  ((${#packages[@]} > 0)) || packages=(hello)
  echo "== morvelle -sys-base demo -sys-checkout $MORVELLE_CHECKOUT ${packages[*]}"
  "$morvelle" -sys-base demo -sys-checkout "$MORVELLE_CHECKOUT" "${packages[@]}"

  local repo=/persistent/ostree/repo
  echo
  echo "== ostree log deb-ostree/main"
  ostree log --repo="$repo" deb-ostree/main
  echo "== files in the new commit (ostree ls -R, directories left out)"
  ostree ls -R --repo="$repo" deb-ostree/main | grep -v '^d' || true
  local id
  id="$(ostree rev-parse --repo="$repo" deb-ostree/main)"
  echo
  echo "== deployment"
  echo "/persistent/ostree/deploy/tavrin/deploy/$id.0 (and $id.0.origin)"
  echo "on this machine: $DEMO_PERSISTENT/ostree/deploy/tavrin/deploy/$id.0"
  echo "(remove $DEMO_PERSISTENT when done with it)"
}

if [[ "${DEMO_NAMESPACE:-}" == "$$" ]]; then
  inside "$@"
else
  outside "$@"
fi
