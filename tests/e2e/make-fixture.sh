#!/usr/bin/env bash
# Builds, or reuses, the system checkout that the whole-program tests and the
# demo run morvelle against: a minimal Debian 12 tree laid out the way the
# immutable system lays out its read-only checkout, with a small apt
# repository of test packages inside it. Run as root.
#
# The result is cached in /var/cache/morvelle/<key>, where <key> is a hash of
# this script and of the package definitions in packages/*.sh, so changing
# either rebuilds it. A build happens in a temporary directory next to it and
# is renamed into place only when it is complete; an interrupted build leaves
# nothing that a later run would take for a finished checkout, and a later
# run removes its remains.
#
# The Debian mirror is the first Debian archive entry of this machine's own
# apt configuration (or $MORVELLE_MIRROR when set); no mirror is named here.
#
# Progress goes to standard error. Standard output gets, at the end, lines of
# the form NAME=VALUE:
#   MORVELLE_CHECKOUT  the system checkout (for -sys-checkout)
#   MORVELLE_TEST_REPO the local repository as seen inside the tree; apt
#                      reads it as "deb [trusted=yes] file:<path> ./"
#   MORVELLE_SUITE     the Debian suite of the checkout
#   MORVELLE_MIRROR    the mirror found in the apt configuration (may be
#                      empty when the checkout was cached and none is found)
set -euo pipefail
export LC_ALL=C

readonly script="$(readlink -f "${BASH_SOURCE[0]}")"
readonly packages_dir="$(dirname "$script")/packages"
readonly cache_root=/var/cache/morvelle
readonly suite=bookworm
readonly repo_in_tree=/srv/morvelle-test-repo
readonly kernel_version=6.1.0-morvelle-test

die() {
  echo "make-fixture: $*" >&2
  exit 1
}

say() {
  echo "make-fixture: $*" >&2
}

[[ $EUID -eq 0 ]] || die "must run as root"

# debootstrap mounts proc and sys inside the new tree, and it starts many
# processes. In a mount and process namespace of our own those mounts vanish
# with us and no process outlives us, even when we are killed halfway: the
# kernel ends the namespace's processes when its first one (we) ends, and
# --kill-child ends us when the unshare process above us is killed.
if [[ "${MORVELLE_FIXTURE_NAMESPACE:-}" != inside || $$ -ne 1 ]]; then
  exec unshare --mount --propagation private --pid --fork --kill-child \
    env MORVELLE_FIXTURE_NAMESPACE=inside bash "$script" "$@"
fi

# Prints the URI of the first enabled "deb" entry for the main component of a
# Debian release (bookworm, stable or this machine's own codename), reading the
# apt sources in the order apt does: sources.list, then sources.list.d/*.list
# and *.sources by name. Both the one-line and the deb822 format are read.
find_mirror() {
  if [[ -n "${MORVELLE_MIRROR:-}" ]]; then
    echo "$MORVELLE_MIRROR"
    return
  fi
  local codename="" files=() f
  [[ -r /etc/os-release ]] && codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [[ -f /etc/apt/sources.list ]] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] && files+=("$f")
  done
  ((${#files[@]} > 0)) || return 0
  mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u)
  awk -v suites="$suite stable $codename" '
    function words(text, arr) {
      sub(/^[ \t]+/, "", text); sub(/[ \t]+$/, "", text)
      if (text == "") return 0
      return split(text, arr, /[ \t]+/)
    }
    function contains(text, word,   arr, n, i) {
      n = words(text, arr)
      for (i = 1; i <= n; i++) if (arr[i] == word) return 1
      return 0
    }
    function take(uri) {
      if (!done && uri ~ /^(https?|ftp|file):/) { print uri; done = 1 }
    }
    function flushParagraph(   arr, uri, n, i, off) {
      off = tolower(enabled); gsub(/[ \t]/, "", off)
      if (contains(types, "deb") && off != "no" && contains(comps, "main")) {
        n = words(dists, arr)
        for (i = 1; i <= n; i++) if (contains(suites, arr[i])) { words(uris, uri); take(uri[1]); break }
      }
      types = uris = dists = comps = enabled = ""
    }
    FNR == 1 { flushParagraph() }
    done { exit }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { flushParagraph(); next }
      if ($0 ~ /^[ \t]*#/ || $0 !~ /:/) next
      key = tolower($0); sub(/:.*/, "", key)
      value = $0; sub(/^[^:]*:/, "", value)
      if (key == "types") types = value
      else if (key == "uris") uris = value
      else if (key == "suites") dists = value
      else if (key == "components") comps = value
      else if (key == "enabled") enabled = value
      next
    }
    {
      line = $0; sub(/#.*/, "", line)
      n = words(line, f)
      if (n < 4 || f[1] != "deb") next
      i = 2
      if (f[2] ~ /^\[/) { while (i <= n && f[i] !~ /\]$/) i++; i++ }
      if (i + 2 > n || !contains(suites, f[i + 1])) next
      for (j = i + 2; j <= n; j++) if (f[j] == "main") { take(f[i]); break }
    }
    END { flushParagraph() }
  ' "${files[@]}"
}

# The control file of a test package staged in $1: name $2, summary $3.
write_control() {
  local dir="$1" name="$2" description="$3"
  mkdir -p "$dir/DEBIAN"
  cat >"$dir/DEBIAN/control" <<EOF
Package: $name
Version: 1.0
Architecture: all
Maintainer: morvelle tests <root@localhost>
Section: misc
Priority: optional
Description: $description
 Test package for the morvelle whole-program tests.
EOF
}

write_script() {
  local path="$1"
  mkdir -p "$(dirname "$path")"
  cat >"$path"
  chmod 0755 "$path"
}

build_packages() {
  local stage="$1" repo="$2" dir definitions

  # Each file of packages/ stages its own packages.
  for definitions in "$packages_dir"/*.sh; do
    # shellcheck source=/dev/null
    . "$definitions"
  done

  mkdir -p "$repo"
  for dir in "$stage"/*/; do
    dpkg-deb --root-owner-group -Zgzip --build "$dir" "$repo/$(basename "$dir")_1.0_all.deb" >&2
  done

  # A flat repository: Packages and an unsigned Release, read with
  # [trusted=yes]. The fixed date keeps the fixture reproducible and never
  # lies in the future.
  local deb
  for deb in "$repo"/*.deb; do
    dpkg-deb -f "$deb"
    echo "Filename: ./$(basename "$deb")"
    echo "Size: $(stat -c %s "$deb")"
    echo "SHA256: $(sha256sum <"$deb" | cut -d' ' -f1)"
    echo
  done >"$repo/Packages"
  cat >"$repo/Release" <<EOF
Origin: morvelle-test
Label: morvelle-test
Suite: morvelle-test
Codename: morvelle-test
Date: Sat, 01 Jan 2000 00:00:00 UTC
Description: Test packages for the morvelle whole-program tests
SHA256:
 $(sha256sum <"$repo/Packages" | cut -d' ' -f1) $(stat -c %s "$repo/Packages") Packages
EOF
}

# Runs a command as a process group of its own and waits for it, so that a
# signal to this script ends the whole group at once instead of after the
# command has finished on its own.
child=""
run_interruptible() {
  setsid "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  return "$status"
}

stop_child() {
  if [[ -n "$child" ]]; then
    kill -TERM -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
}

build_checkout() {
  local base="$1" mirror="$2"
  local checkout="$base/checkout"

  say "debootstrap $suite into $checkout"
  run_interruptible debootstrap --variant=minbase --include=bubblewrap --components=main \
    "$suite" "$checkout" "$mirror" >&2

  # The package database lives below /usr; the build's upper layer links
  # var/lib/dpkg to it, and so does the checkout itself.
  mkdir -p "$checkout/usr/lib/dpkg"
  mv "$checkout/var/lib/dpkg" "$checkout/usr/lib/dpkg/var"
  ln -s ../../usr/lib/dpkg/var "$checkout/var/lib/dpkg"

  # A system checkout carries no package lists or caches, and no mirror: the
  # build host supplies its own sources.
  find "$checkout/var/lib/apt/lists" "$checkout/var/cache/apt" -mindepth 1 \
    \( -type f -o -type l \) -delete
  echo "deb [trusted=yes] file:$repo_in_tree ./" >"$checkout/etc/apt/sources.list"
  rm -f "$checkout/var/log/bootstrap.log"

  # Something for morvelle-test-delete to delete.
  mkdir -p "$checkout/usr/share/morvelle-test/doomed-dir"
  echo "deleted by morvelle-test-delete" >"$checkout/usr/share/morvelle-test/doomed.txt"
  echo "deleted by morvelle-test-delete" >"$checkout/usr/share/morvelle-test/doomed-dir/inner.txt"
  echo "kept" >"$checkout/usr/share/morvelle-test/kept.txt"

  # A kernel placeholder for the build to copy into its boot directory, where
  # only the file names matter to the build. A package that pulls in
  # initramfs-tools (linux-image-amd64, gnome-core) makes its trigger rebuild
  # this kernel's initramfs, as in a chroot with the same /boot: mkinitramfs
  # refuses a kernel whose config lacks the compressor it uses (zstd by
  # default, gzip as the fallback), so the config states the initramfs
  # options of Debian 12's kernel; it copies the modules.* lists into the
  # image, so they are there, empty, as for a kernel with no modules.
  local modules="$checkout/usr/lib/modules/$kernel_version" name
  mkdir -p "$modules"
  for name in vmlinuz initramfs.img System.map; do
    echo "morvelle test $name for $kernel_version" >"$modules/$name"
  done
  cat >"$modules/config" <<EOF
CONFIG_BLK_DEV_INITRD=y
CONFIG_RD_GZIP=y
CONFIG_RD_BZIP2=y
CONFIG_RD_LZMA=y
CONFIG_RD_XZ=y
CONFIG_RD_LZO=y
CONFIG_RD_LZ4=y
CONFIG_RD_ZSTD=y
EOF
  for name in modules.dep modules.order modules.builtin modules.builtin.modinfo; do
    : >"$modules/$name"
  done

  build_packages "$base/packages" "$checkout$repo_in_tree"
  rm -rf "$base/packages"
  chmod 0755 "$base"
}

main() {
  local key
  key="$(cat "$script" "$packages_dir"/*.sh | sha256sum | cut -c1-16)"
  local final="$cache_root/$key"

  mkdir -p -m 0755 "$cache_root"
  exec 9>"$cache_root/.lock"
  flock 9

  local mirror
  mirror="$(find_mirror)"

  if [[ ! -d "$final" ]]; then
    [[ -n "$mirror" ]] || die "no Debian archive entry for $suite in /etc/apt/sources.list or /etc/apt/sources.list.d; set MORVELLE_MIRROR"
    local old
    for old in "$cache_root"/.build-* "$cache_root"/*; do
      [[ -e "$old" && "$old" != "$final" ]] || continue
      [[ "$(basename "$old")" =~ ^(\.build-)?[0-9a-f]{16}(-.*)?$ ]] || continue
      # Another checkout of the project (another branch, say) may still be
      # testing over its own fixture: one used within the last day stays.
      # An unfinished build is never in use, since builds hold the lock.
      [[ "$(basename "$old")" == .build-* || -n "$(find "$old" -maxdepth 0 -mmin +1440)" ]] || continue
      say "removing $old (an older or unfinished fixture)"
      rm -rf --one-file-system "$old"
    done

    local work
    work="$(mktemp -d "$cache_root/.build-$key-XXXXXX")"
    trap 'stop_child; rm -rf --one-file-system "$work"' EXIT
    trap 'exit 130' INT TERM HUP
    build_checkout "$work" "$mirror"
    mv -T "$work" "$final"
    trap - EXIT INT TERM HUP
    say "built $final"
  else
    say "reusing $final"
    touch "$final"
    [[ -n "$mirror" ]] || say "warning: no Debian archive entry found in the apt configuration"
  fi

  echo "MORVELLE_CHECKOUT=$final/checkout"
  echo "MORVELLE_TEST_REPO=$repo_in_tree"
  echo "MORVELLE_SUITE=$suite"
  echo "MORVELLE_MIRROR=$mirror"
}

main "$@"
