# Sourced by scripts that run morvelle for real: a root of the caller's own
# whose top level shows the machine's, plus the given top-level names as
# empty directories. A bind mount needs a path that exists, and the machine
# may have no /persistent; creating it there would change the machine.
# shellcheck shell=bash

# Moves the calling shell onto that root. Call it in a mount namespace of
# the caller's own with private propagation (unshare --mount --propagation
# private); the working directory is left at /.
enter_private_root() {
  local -A empty=()
  local root entry name
  for name in "$@"; do empty[$name]=1; done
  root="$(mktemp -d /tmp/morvelle-root.XXXXXX)"
  mount -t tmpfs -o mode=0755 tmpfs "$root"
  shopt -s dotglob nullglob
  for entry in /*; do
    name="${entry#/}"
    [[ -n "${empty[$name]:-}" ]] && continue
    if [[ -L "$entry" ]]; then
      ln -s "$(readlink "$entry")" "$root/$name"
    elif [[ -d "$entry" ]]; then
      mkdir "$root/$name"
      mount --rbind "$entry" "$root/$name"
    fi
  done
  shopt -u dotglob nullglob
  for name in "$@"; do mkdir "$root/$name"; done
  mkdir "$root/.old-root"
  cd "$root" || return 1
  pivot_root . .old-root
  cd /
  umount -l /.old-root
  rmdir /.old-root
  # The recursive bind of /tmp took along a copy of the new root's mount.
  umount -l "$root"
  rmdir "$root"
}
