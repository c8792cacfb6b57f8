# Sourced by build_bench.sh: the system checkout that the build benchmark
# runs on, a copy of the whole-program tests' fixture with the bench's own
# packages in a local repository inside it, and the files that case (c)
# deletes. Cached in $cache_root/<hash of this file and make-fixture.sh>.
# Uses the caller's die and say.
# shellcheck shell=bash

bench_checkout_script="$(readlink -f "${BASH_SOURCE[0]}")"
fixture_script="$(readlink -f "$(dirname "$bench_checkout_script")/../tests/e2e/make-fixture.sh")"
readonly bench_checkout_script fixture_script
readonly cache_root=/var/cache/morvelle-bench
readonly repo_in_tree=/srv/morvelle-bench-repo
readonly doomed_in_tree=/usr/share/morvelle-bench-doomed

# Stages a package in $1 (named by its last element) with its control file.
stage_package() {
  local dir="$1" description="$2"
  mkdir -p "$dir/DEBIAN"
  cat >"$dir/DEBIAN/control" <<EOF
Package: $(basename "$dir")
Version: 1.0
Architecture: all
Maintainer: morvelle bench <root@localhost>
Section: misc
Priority: optional
Description: $description
 Package of the morvelle build benchmark.
EOF
}

# Fills $1 with $2 directories of $3 small files, each with its own content
# (ostree stores equal contents once).
many_files() {
  local top="$1" dirs="$2" files="$3" d f dir
  for ((d = 0; d < dirs; d++)); do
    dir="$top/d$d"
    mkdir -p "$dir"
    for ((f = 0; f < files; f++)); do
      echo "$dir/f$f" >"$dir/f$f"
    done
  done
}

stage_bench_packages() {
  local stage="$1" dir

  # (a) About what a small tool brings: a program, its documentation, a
  # manual page and a configuration file.
  dir="$stage/morvelle-bench-small"
  stage_package "$dir" "a small package"
  mkdir -p "$dir/usr/bin" "$dir/usr/share/doc/morvelle-bench-small" "$dir/usr/share/man/man1" \
    "$dir/etc/morvelle-bench-small" "$dir/usr/share/morvelle-bench-small"
  printf '#!/bin/sh\necho small\n' >"$dir/usr/bin/morvelle-bench-small"
  chmod 0755 "$dir/usr/bin/morvelle-bench-small"
  echo "a small package" >"$dir/usr/share/doc/morvelle-bench-small/README"
  echo "copyright" >"$dir/usr/share/doc/morvelle-bench-small/copyright"
  echo "changelog" | gzip -9n >"$dir/usr/share/doc/morvelle-bench-small/changelog.gz"
  echo ".TH SMALL 1" | gzip -9n >"$dir/usr/share/man/man1/morvelle-bench-small.1.gz"
  echo "setting=1" >"$dir/etc/morvelle-bench-small/small.conf"
  echo /etc/morvelle-bench-small/small.conf >"$dir/DEBIAN/conffiles"
  many_files "$dir/usr/share/morvelle-bench-small" 1 6

  # (b) 20,000 small files.
  dir="$stage/morvelle-bench-20k"
  stage_package "$dir" "20,000 small files"
  many_files "$dir/usr/share/morvelle-bench-20k" 100 200

  # (c) 150,000 small files, and a postinst that deletes the 50,000 files
  # the bench checkout has below $doomed_in_tree, file by file, so that each
  # becomes a whiteout of its own.
  dir="$stage/morvelle-bench-200k"
  stage_package "$dir" "150,000 small files, deletes 50,000 of the system"
  many_files "$dir/usr/share/morvelle-bench-200k" 300 500
  cat >"$dir/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
find $doomed_in_tree -type f -delete
fi
EOF
  chmod 0755 "$dir/DEBIAN/postinst"
}

# A flat repository in $1 with every package staged in $2, read with
# [trusted=yes].
build_repo() {
  local repo="$1" stage="$2" dir deb
  mkdir -p "$repo"
  for dir in "$stage"/*/; do
    dpkg-deb --root-owner-group -Zgzip --build "$dir" "$repo/$(basename "$dir")_1.0_all.deb" >&2
  done
  (
    cd "$repo" || exit 1
    for deb in *.deb; do
      dpkg-deb -f "$deb"
      printf 'Filename: ./%s\nSize: %s\nSHA256: %s\n\n' "$deb" "$(stat -c %s "$deb")" \
        "$(sha256sum <"$deb" | cut -d' ' -f1)"
    done >Packages
    printf 'Origin: morvelle-bench\nLabel: morvelle-bench\nSuite: morvelle-bench\nCodename: morvelle-bench\nDate: Sat, 01 Jan 2000 00:00:00 UTC\nSHA256:\n %s %s Packages\n' \
      "$(sha256sum <Packages | cut -d' ' -f1)" "$(stat -c %s Packages)" >Release
  )
}

# Copies the checkout of the whole-program tests' fixture to $1. The
# fixture is shared: a run of make-fixture.sh with other package
# definitions replaces it, under the lock it takes in its cache, so the copy
# holds that lock and makes sure the fixture is still there.
copy_fixture() {
  local target="$1" attempt name value fixture
  for attempt in 1 2 3; do
    fixture=""
    while IFS='=' read -r name value; do
      [[ "$name" == MORVELLE_CHECKOUT ]] && fixture="$value"
    done < <(bash "$fixture_script")
    [[ -n "$fixture" ]] || die "make-fixture.sh reported no checkout"
    exec 7>/var/cache/morvelle/.lock
    flock 7
    if [[ -d "$fixture" ]]; then
      cp -a --reflink=auto "$fixture" "$target"
      exec 7>&-
      return
    fi
    exec 7>&-
    say "the fixture $fixture went away (attempt $attempt)"
  done
  die "no fixture checkout to copy"
}

# Prints the bench checkout, making it first when the cache has none for
# this file and the fixture script. The test packages of the fixture play
# no part, so changing them does not make the cache anew.
bench_checkout() {
  local key final old work
  key="$(cat "$bench_checkout_script" "$fixture_script" | sha256sum | cut -c1-16)"
  final="$cache_root/$key"
  mkdir -p "$cache_root"
  exec 8>"$cache_root/.lock"
  flock 8
  if [[ ! -d "$final" ]]; then
    for old in "$cache_root"/.build-* "$cache_root"/*; do
      [[ -e "$old" && "$(basename "$old")" =~ ^(\.build-)?[0-9a-f]{16}(-.*)?$ ]] || continue
      say "removing $old (an older or unfinished bench checkout)"
      rm -rf --one-file-system "$old"
    done
    work="$(mktemp -d "$cache_root/.build-$key-XXXXXX")"
    trap 'rm -rf --one-file-system "$work"' EXIT
    trap 'exit 130' INT TERM HUP
    say "making the bench checkout in $final (about a minute)"
    copy_fixture "$work/checkout"
    stage_bench_packages "$work/stage"
    build_repo "$work/checkout$repo_in_tree" "$work/stage"
    rm -rf "$work/stage"
    many_files "$work/checkout$doomed_in_tree" 100 500
    chmod 0755 "$work"
    mv -T "$work" "$final"
    trap - EXIT INT TERM HUP
  fi
  exec 8>&-
  echo "$final/checkout"
}
