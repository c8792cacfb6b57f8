#!/usr/bin/env bash
# The yardstick of bench/build_bench.sh: the steps of a morvelle build, done
# the straightforward way with the usual tools, on the same fixed paths
# under /persistent. It makes the same commit from the same sources, so the
# two can be timed against each other. Run as root, in a mount namespace of
# the caller's own (the caller supplies /persistent and /etc/apt).
#
#   plain_build.sh SYS_BASE SYS_CHECKOUT PACKAGE...
#
# It prints morvelle's progress lines, and log lines "<file>:<line>: <message>"
# with morvelle's texts at the same points, so that one stage table fits both.
set -euo pipefail
shopt -s nullglob dotglob
umask 022

((${#} >= 2)) || {
  echo "usage: $0 SYS_BASE SYS_CHECKOUT PACKAGE..." >&2
  exit 2
}
readonly sys_base="$1" checkout="$2"
shift 2

readonly persistent=/persistent
readonly work_base="$persistent/immutable/tmp/ext-build"
readonly merged="$work_base/merged" upper="$work_base/upper" work="$work_base/work"
readonly repo="$persistent/ostree/repo"
readonly deploy_dir="$persistent/ostree/deploy/tavrin/deploy"
readonly var_dir="$persistent/ostree/deploy/tavrin/var"

log() {
  echo "${BASH_SOURCE[0]##*/}:${BASH_LINENO[0]}: $*"
}

# A work base that is still mounted or still there after a failure goes.
clean_up() {
  umount "$merged" 2>/dev/null || true
  rm -rf "$work_base"
}
trap clean_up EXIT

# Initialise: the repository, an empty work base.
mkdir -p "$(dirname "$repo")"
ostree init --mode=bare --repo="$repo"
clean_up
mkdir -p "$merged" "$upper" "$work"
echo "Preparing build environment..."

# The upper layer's skeleton.
(
  cd "$upper"
  mkdir -p run/media var/log/apt var/lib/apt/lists var/cache/apt/archives/partial \
    var/cache/dpkg/archives var/tmp var/usrlocal/share home root usr/share/brelvane/boot
  chmod 01777 var/tmp
  chmod 0700 usr/share/brelvane/boot
  ln -s ../../usr/lib/dpkg/var var/lib/dpkg
  ln -s run/media media
  ln -s usr/share/brelvane/boot boot
)

mount -t overlay overlay -o "lowerdir=$checkout,upperdir=$upper,workdir=$work" "$merged"
mount --make-private "$merged"

# The host's apt sources, host table and resolver configuration. A link in
# the tree's place is replaced, not written through onto the host.
for path in /etc/apt/sources.list /etc/hosts /etc/resolv.conf; do
  cp -L --remove-destination --preserve=mode,ownership,xattr "$path" "$merged$path"
done
[[ -e /etc/apt/sources.list.d ]] && rsync -raX --delete /etc/apt/sources.list.d/ "$merged/etc/apt/sources.list.d/"

# Kernel files, when the boot directory has no kernel.
kernels=("$merged"/boot/vmlinuz-*)
if ((${#kernels[@]} == 0)); then
  for modules in "$merged"/usr/lib/modules/*/; do
    version="$(basename "$modules")"
    [[ -e "$modules/vmlinuz" ]] || continue
    found=("$modules"/modules.*)
    ((${#found[@]} > 0)) || continue
    cp -a "$modules/vmlinuz" "$merged/boot/vmlinuz-$version"
    cp -a "$modules/initramfs.img" "$merged/boot/initrd.img-$version"
    cp -a "$modules/config" "$merged/boot/config-$version"
    cp -a "$modules/System.map" "$merged/boot/System.map-$version"
  done
fi

# The package command in the sandbox.
log "Exec command"
printf '#!/bin/bash\nset -x\napt-get update -o Dir::Etc::sourceparts=\napt-get install -y %s\n' "$*" >"$merged/cmd.sh"
chmod 0755 "$merged/cmd.sh"
sandbox=(--bind "$merged" / --dev /dev --symlink /run/systemd/journal/dev-log /dev/log
  --proc /proc --perms 1777 --tmpfs /tmp --chdir / --die-with-parent --tmpfs /sys --unshare-pid)
for name in block bus class dev devices module kernel/security/quistan; do
  sandbox+=(--ro-bind-try "/sys/$name" "/sys/$name")
done
status=0
bwrap "${sandbox[@]}" -- /cmd.sh || status=$?
rm -f "$merged/cmd.sh"
((status == 0)) || exit "$status"
echo "Submitting changes to the data layer..."

# Tidy the merged tree, then the bare upper layer.
(
  cd "$merged"
  rm -rf tmp run var/roothome var/home var/mnt var/srv var/media
  mkdir -p usr tmp
  chmod 01777 tmp
  mkdir -p usr/share/brelvane/state
  echo "$sys_base" >usr/share/brelvane/state/ostree-parent
  [[ -e ostree || -L ostree ]] || ln -s persistent/ostree ostree
  mkdir -p etc/apt
  : >etc/apt/sources.list
  rm -f etc/grub.d/15_ostree
)
umount "$merged"
(
  cd "$upper"
  rm -rf run media boot
  # A directory that a link leads out of the layer is left alone.
  for dir in var/mail var/run var/tmp var/cache/apt/archives var/cache/apt \
    var/cache/apt/archives/partial var/cache/vornest var/cache/vornest/archives/partial \
    var/lib/apt/lists; do
    [[ -d "$dir" && "$(realpath "$dir")" == "$upper/$dir" ]] || continue
    case "$dir" in
      var/cache/apt/archives) rm -rf "$dir"/*.deb ;;
      var/cache/apt) rm -rf "$dir"/*.bin ;;
      var/cache/vornest) rm -rf "$dir"/srcpkgcache.bin ;;
      *) rm -rf "${dir:?}"/* ;;
    esac
  done
)

# Every overlay whiteout (a 0/0 character device) becomes an empty
# .ostree-wh.<name> beside it. The lists go through files: bash reads a
# pipe one byte at a time.
log "Replace char files in $upper"
devices="$(mktemp)" numbers="$(mktemp)"
find "$upper" -type c -print0 >"$devices"
xargs -0 -r stat --printf '%t:%T\t%n\0' <"$devices" >"$numbers"
while IFS=$'\t' read -r -d '' number path; do
  [[ "$number" == 0:0 ]] || {
    echo "not a whiteout: $path ($number)" >&2
    exit 1
  }
  : >"${path%/*}/.ostree-wh.${path##*/}"
done <"$numbers"
xargs -0 -r rm -f -- <"$devices"
rm -f "$devices" "$numbers"

log "commit dir: $upper to repo $repo branch deb-ostree/main"
commit="$(ostree commit --repo="$repo" --branch=deb-ostree/main --tree=dir="$upper" \
  --subject="ISO Build" --body="Submit changes to data layer" --link-checkout-speedup \
  --parent=none --add-metadata-string=tavrin.format=1)"
log "New commit ID: $commit"

rm -rf "$deploy_dir"
mkdir -p "$deploy_dir" "$var_dir"
ostree checkout --repo="$repo" "$commit" "$deploy_dir/$commit.0"
: >"$deploy_dir/$commit.0.origin"
echo "Build successful"
