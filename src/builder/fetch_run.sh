# The fetch run of the package step: in the sandbox over the merged tree,
# with the host's network, it refreshes the package lists, trims and checks
# the package cache and downloads the packages. dpkg does not run, so no
# maintainer script does.
#
# The tool writes this text into /cmd.sh below "#!/bin/bash" and "set -x"
# (left out at the log level "warning"), and ends the script with one line
# of its own: fetch_packages and the package names, each single-quoted. The
# script's status is the run's.
# shellcheck shell=bash

# The package cache's places in the tree, bound there from the persistent
# file system (src/builder/package_runs.cpp names the same places).
readonly archives=/var/cache/apt/archives

# apt's configuration for fetching, which this run alone reads after the
# tree's own: the host's proxy settings and where its credentials are
# (src/builder/fetch_files.h names the same place).
readonly fetch_config=/tmp/morvelle-fetch-apt.conf

# Every apt of the package step reads the same sources, sources.list alone
# (the install run's command line says the same), so that one binary cache
# serves them all. apt keeps its cache of the package lists beside the
# archives, from build to build, and checks it against the lists and
# sources.list before each use: the lists are parsed again only after they
# changed. The cache that adds the tree's installed packages stays in the
# tree, for the install run.
readonly apt_options=(-c "$fetch_config" -o Dir::Etc::sourceparts=
  -o "Dir::Cache::srcpkgcache=$archives/srcpkgcache.bin")

# Each step runs only when the one before succeeded, and the run's status
# is the failing step's, or the download's. A refresh that fails for any
# archive fails the run: the lists an earlier build left in the cache would
# otherwise install what they name, security updates missed. A failing trim
# costs only room, so the run goes on after it. The refresh leaves the
# binary caches alone: the trim, the first apt after it, makes them again
# where the lists changed.
fetch_packages() {
  apt-get "${apt_options[@]}" update --error-on=any -o pkgCacheFile::Generate=false || return
  # Removes the archives the refreshed lists no longer offer, so the cache
  # holds at most one set of what the sources carry.
  apt-get "${apt_options[@]}" autoclean
  check_cached_archives || return
  apt-get "${apt_options[@]}" install -y --download-only "$@"
}

# apt takes a cached archive whose size matches the lists without checking
# its hash, so an archive damaged in place would reach dpkg. Every cached
# archive is removed unless its SHA256 is the one the lists give for its
# package, version and architecture; the download then fetches it again
# and checks what it fetched. apt-cache reads the records of just these
# versions through the binary cache, so the cost follows the archives in
# the cache, not the size of the lists.
check_cached_archives() {
  # One trace line per archive would bury apt's output.
  local -
  set +x
  # apt's name for an archive: package_version_architecture.deb, with '%',
  # '_' and ':' of the version escaped.
  local -A archive_of=() # "package:architecture=version", as apt-cache takes it
  local archive name package version arch
  for archive in "$archives"/*_*_*.deb; do
    [[ -f $archive ]] || continue
    name=${archive##*/}
    name=${name%.deb}
    package=${name%%_*}
    # apt names no archive otherwise, and apt-cache must not take one of
    # these names for an option.
    [[ $package == [a-z0-9]* ]] || continue
    arch=${name##*_}
    version=${name#*_}
    version=${version%_*}
    version=${version//%3a/:}
    version=${version//%5f/_}
    version=${version//%25/%}
    archive_of["$package:$arch=$version"]=$archive
  done
  ((${#archive_of[@]} > 0)) || return 0

  local fields sums
  fields=$(mktemp) && sums=$(mktemp) || return
  # Versions the lists lack get no record; a blank line ends each record,
  # the last one included.
  apt-cache "${apt_options[@]}" show "${!archive_of[@]}" |
    grep -E '^($|Package: |Version: |Architecture: |SHA256: )' >"$fields"
  echo >>"$fields" || return

  local -A wanted=() # archive -> the SHA256 the lists give
  local line sum=""
  package="" version="" arch=""
  while IFS= read -r line; do
    case $line in
      "Package: "*) package=${line#* } ;;
      "Version: "*) version=${line#* } ;;
      "Architecture: "*) arch=${line#* } ;;
      "SHA256: "*) sum=${line#* } ;;
      "")
        archive=${archive_of["$package:$arch=$version"]-}
        [[ -n $archive && -n $sum ]] && wanted[$archive]=$sum
        package="" version="" arch="" sum=""
        ;;
    esac
  done <"$fields"

  for archive in "${archive_of[@]}"; do
    [[ -n ${wanted[$archive]-} ]] || rm -f -- "$archive" || return
  done
  ((${#wanted[@]} > 0)) || return 0
  sha256sum -- "${!wanted[@]}" >"$sums" || return
  while read -r sum archive; do
    [[ $sum == "${wanted[$archive]}" ]] || rm -f -- "$archive" || return
  done <"$sums"
}
