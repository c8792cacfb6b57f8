#!/usr/bin/env bash
# Boots a data layer stacked over its system checkout, as a machine runs it:
# the layer (an `ostree checkout --process-passthrough-whiteouts` of the
# commit) over the checkout, an empty upper layer on top, started with
# `systemd-nspawn --boot --private-network`. Once the system has started up,
# prints NAME=VALUE lines about it on standard output, then shuts it down.
# The container's console goes to standard error.
#
#   boot-layer.sh LAYER CHECKOUT
#
#   state         what `systemctl is-system-running --wait` says
#   failed        the failed units, separated by blanks
#   ssh           what `systemctl is-active ssh` says
#   machine-id    the content of /etc/machine-id
#   host-key      the fingerprint of /etc/ssh/ssh_host_ed25519_key.pub
#   snakeoil-key  the SHA-256 of /etc/ssl/private/ssl-cert-snakeoil.key
#   snakeoil-link what the certificate's hash link in /etc/ssl/certs names
#   named         what `systemctl is-active named` says
#   rndc-key      the secret of /etc/bind/rndc.key
#   boot-seconds  from the start of systemd-nspawn to the end of the start-up
#
# Run as root. The mounts, the container and every process live in
# namespaces of the script's own and end with it, however it ends; the host
# has no systemd of its own to ask for a scope, so the container stays in
# the caller's control group (--keep-unit, --register=no).
set -euo pipefail

readonly script="$(readlink -f "${BASH_SOURCE[0]}")"
if [[ "${MORVELLE_BOOT_NAMESPACE:-}" != inside || $$ -ne 1 ]]; then
  exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    env MORVELLE_BOOT_NAMESPACE=inside bash "$script" "$@"
fi

die() {
  echo "boot-layer: $*" >&2
  exit 1
}
trap 'echo "boot-layer: line $LINENO failed with status $?" >&2' ERR

(($# == 2)) || die "usage: boot-layer.sh LAYER CHECKOUT"
readonly layer="$1" checkout="$2"
[[ -d "$layer" && -d "$checkout" ]] || die "no such directory: $layer or $checkout"

# systemd-nspawn keeps its state below /run and removes it only from an
# in-memory file system; the scratch layers live there too.
mount -t tmpfs -o mode=0755 morvelle-boot /run
readonly scratch=/run/morvelle-boot
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay -o "lowerdir=$layer:$checkout,upperdir=$scratch/upper,workdir=$scratch/work" \
  morvelle-boot "$scratch/root"

started="$(date +%s.%N)"
systemd-nspawn --quiet --directory="$scratch/root" --boot --private-network \
  --register=no --keep-unit </dev/null >"$scratch/console" 2>&1 &
readonly nspawn=$!

# The container's init: the one process of a pid namespace below ours.
# Processes come and go while the container starts, so a status file that
# vanished under awk is no failure.
leader=""
for _ in $(seq 600); do
  leader="$(awk '/^NSpid:/ && NF == 3 && $3 == 1 { print $2 }' /proc/[0-9]*/status 2>/dev/null |
    head -n 1)" || true
  [[ -n "$leader" ]] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
inside() { nsenter --target "$leader" --all -- "$@"; }

state=""
if [[ -n "$leader" ]]; then
  # systemctl fails at once until the manager listens; then it waits.
  for _ in $(seq 600); do
    state="$(inside systemctl is-system-running --wait 2>/dev/null)" || true
    [[ "$state" =~ ^(running|degraded|maintenance|stopping)$ ]] && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
fi
ended="$(date +%s.%N)"

echo "state=$state"
if [[ -n "$state" ]]; then
  echo "failed=$(inside systemctl list-units --state=failed --plain --no-legend | awk '{ print $1 }' |
    tr '\n' ' ' | sed 's/ $//')"
  echo "ssh=$(inside systemctl is-active ssh || true)"
  echo "machine-id=$(inside cat /etc/machine-id)"
  echo "host-key=$(inside ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub | awk '{ print $2 }')"
  # What a layer without the package lacks prints as empty.
  echo "snakeoil-key=$(inside sha256sum /etc/ssl/private/ssl-cert-snakeoil.key 2>/dev/null |
    awk '{ print $1 }')"
  hash="$(inside openssl x509 -hash -noout -in /etc/ssl/certs/ssl-cert-snakeoil.pem 2>/dev/null)" ||
    true
  echo "snakeoil-link=$(inside readlink "/etc/ssl/certs/$hash.0" 2>/dev/null || true)"
  echo "named=$(inside systemctl is-active named || true)"
  echo "rndc-key=$(inside awk '$1 == "secret" { gsub(/[";]/, "", $2); print $2 }' /etc/bind/rndc.key 2>/dev/null || true)"
fi
echo "boot-seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')"

# A clean shutdown, bounded; whatever is left ends with our namespaces.
kill -TERM "$nspawn" 2>/dev/null || true
timeout 60 tail --pid="$nspawn" -f /dev/null || kill -KILL "$nspawn" 2>/dev/null || true
cat "$scratch/console" >&2
