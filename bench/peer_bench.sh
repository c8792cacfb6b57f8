#!/usr/bin/env bash
# The same packages built by morvelle and by what a user would pick instead,
# a container build: podman (rootful, overlay storage, runc) building
#
#   FROM <base>
#   RUN set -x && apt-get update && apt-get install -y <packages>
#
# with --no-cache and the host's network. Both build on the same base, the
# checkout of bench/bench_checkout.sh (the whole-program tests' fixture with
# the bench packages), which podman gets imported as an image (there is no
# registry), and read the same sources.list: the Debian mirror of this
# machine's apt configuration (read at run time) and the two local
# repositories of the checkout, by apt's "copy:" method so that their
# archives are cached too. Both keep their package lists and archives
# between builds (morvelle its package cache, podman two volumes on the same
# directories) and are warmed by one untimed build each before the timed
# rounds. Each round builds with both, alternating which goes first; every
# morvelle build has a fresh /persistent but for its package cache, and
# every podman build's image is removed after it. Three cases:
#   tiny   morvelle-test-files, a small package of the test repository
#   files  morvelle-bench-20k, 20,000 small files (built by bench_checkout.sh)
#   heavy  openssh-server systemd dbus sudo ca-certificates locales tzdata
#          man-db python3 perl cron rsyslog iputils-ping, from the mirror
# It prints, per case, the min and median wall time of each, the ratio of
# the medians and the median time of each stage, timed from the lines of
# the output as they arrive, and the machine's load before and after.
# morvelle does more than podman: it tidies the layer, converts its
# whiteouts, commits it to OSTree and checks it out as a deployment.
# Run as root; a benchmark, not a test.
#
#   bench/peer_bench.sh [--rounds N] [--only tiny|files|heavy] [--morvelle PATH]
#
# Everything runs in mount and process namespaces of its own on a root of
# its own (scripts/private-root.sh): /persistent and /etc/apt are the
# bench's, podman's storage, run-time and network directories lie in a
# scratch directory below /var/tmp that goes at the end, and /var/lib is
# read-only for it so that podman keeps its blob cache in memory. Nothing
# is left behind but the bench checkout's cache (/var/cache/morvelle-bench).
set -euo pipefail
shopt -s inherit_errexit
export LC_ALL=C

script="$(readlink -f "${BASH_SOURCE[0]}")"
bench_dir="$(dirname "$script")"
repo_root="$(dirname "$bench_dir")"
readonly script bench_dir repo_root
# shellcheck source=bench/bench_checkout.sh
. "$bench_dir/bench_checkout.sh"
# shellcheck source=bench/summary.sh
. "$bench_dir/summary.sh"

readonly test_repo_in_tree=/srv/morvelle-test-repo
readonly heavy_set=(openssh-server systemd dbus sudo ca-certificates locales tzdata man-db python3
  perl cron rsyslog iputils-ping)
readonly base_image=localhost/morvelle-peer-base
readonly built_image=localhost/morvelle-peer-build

die() {
  echo "peer_bench: $*" >&2
  exit 1
}

say() {
  echo "peer_bench: $*" >&2
}

usage() {
  echo "usage: $0 [--rounds N] [--only tiny|files|heavy] [--morvelle PATH]" >&2
  exit 2
}

rounds=5
only=""
morvelle=""
parse_args() {
  while (($# > 0)); do
    case "$1" in
      --rounds) (($# >= 2)) || usage; rounds="$2"; shift 2 ;;
      --only) (($# >= 2)) || usage; only="$2"; shift 2 ;;
      --morvelle) (($# >= 2)) || usage; morvelle="$2"; shift 2 ;;
      *) usage ;;
    esac
  done
  [[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "--rounds takes a whole number from 1 on"
  [[ "$only" =~ ^(tiny|files|heavy)?$ ]] || die "--only takes tiny, files or heavy"
}

# --- stages ---------------------------------------------------------------------

# The lines that begin each stage, as glob patterns on whole output lines, in
# build order; the stage before the first mark is named first. morvelle's
# log lines read "<file>:<line>: <message>"; the fetch run's steps show as
# the shell's trace of each command it starts. stage_times reads them by the
# tool's name.
# shellcheck disable=SC2034
readonly morvelle_marks=(
  "Preparing build environment..."
  "*: Exec command"
  "+ apt-get *update*"
  "+ apt-get *autoclean*"
  "+ check_cached_archives"
  "+ apt-get *--download-only*"
  "*: Package run: install"
  "Submitting changes to the data layer..."
  "*: Replace char files in *"
  "*: commit dir: *"
  "*: New commit ID: *"
  "Build successful"
)
# shellcheck disable=SC2034
readonly morvelle_stages=(init prepare "fetch: sandbox" "fetch: update" "fetch: autoclean"
  "fetch: hash check" "fetch: download" "install run" "tidy, unmount" whiteouts "ostree commit"
  checkout clean-up)
# shellcheck disable=SC2034
readonly podman_marks=(
  "STEP 1/2: FROM *"
  "STEP 2/2: RUN *"
  "+ apt-get update"
  "+ apt-get install *"
  "COMMIT *"
)
# shellcheck disable=SC2034
readonly podman_stages=(start "FROM" "RUN: container" "RUN: update" "RUN: install" commit)
# What may be a mark, for grep to pass on (bash reads a pipe a byte at a
# time, so it sees only these).
readonly marks_pattern='^(Preparing build environment|Submitting changes|Build successful|STEP [0-9]|COMMIT |\+ apt-get |\+ check_cached_archives)|: (Exec command$|Package run: |Replace char files in |commit dir: |New commit ID: )'

# Prints one line per stage of tool $1: its name, a tab and its
# microseconds, or "-" when its mark never came; from the start time $2 and
# the stamps file $3.
stage_times() {
  local tool="$1" start="$2" stamps="$3" time line i j next end=""
  local -n marks="${tool}_marks" names="${tool}_stages"
  local -a at=("$start")
  while IFS=$'\t' read -r time line; do
    [[ "$line" == END ]] && end="$time"
    for i in "${!marks[@]}"; do
      # shellcheck disable=SC2053 # the marks are glob patterns
      [[ -z "${at[i + 1]:-}" && "$line" == ${marks[i]} ]] && at[i + 1]="$time"
    done
  done <"$stamps"
  for i in "${!names[@]}"; do
    if [[ -z "${at[i]:-}" ]]; then
      printf '%s\t-\n' "${names[i]}"
      continue
    fi
    next="$end"
    for ((j = i + 1; j < ${#names[@]}; j++)); do
      [[ -n "${at[j]:-}" ]] && next="${at[j]}" && break
    done
    printf '%s\t%s\n' "${names[i]}" "$((next - at[i]))"
  done
}

# --- the two builds ---------------------------------------------------------------

child=""
# Runs command "$@" with its output stamped into the result directory $out:
# log, stamps, wall (microseconds) and stages of tool $tool.
timed() {
  mkfifo "$out/pipe"
  stamp_lines "$out/log" <"$out/pipe" >"$out/stamps" &
  local stamper=$!
  local start="${EPOCHREALTIME/./}"
  "$@" </dev/null >"$out/pipe" 2>&1 &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  wait "$stamper"
  rm -f "$out/pipe"
  if ((status != 0)); then
    tail -n 30 "$out/log" >&2
    die "$tool failed with status $status; its log ends as above"
  fi
  local end_line
  end_line="$(tail -n 1 "$out/stamps")"
  echo "$((${end_line%%$'\t'*} - start))" >"$out/wall"
  stage_times "$tool" "$start" "$out/stamps" >"$out/stages"
}

# One morvelle build of packages "$@" into the result directory $out, on a
# fresh /persistent that holds the kept package cache.
build_morvelle() {
  local tool=morvelle
  mkdir -p "$out" "$scratch/persistent/immutable/cache"
  mv -T "$scratch/morvelle-apt" "$scratch/persistent/immutable/cache/apt"
  mount --bind "$scratch/persistent" /persistent
  timed unshare --uts "$morvelle" -sys-base bench -sys-checkout "$checkout" "$@"
  umount /persistent
  mv -T "$scratch/persistent/immutable/cache/apt" "$scratch/morvelle-apt"
  rm -rf --one-file-system "$scratch/persistent"
  sync
}

podman_() {
  TMPDIR="$pod/tmp" podman --root "$pod/storage" --runroot "$pod/run" --tmpdir "$pod/libpod" \
    --network-config-dir "$pod/net" --volumepath "$pod/volumes" --storage-driver overlay \
    --runtime runc --cgroup-manager cgroupfs --events-backend none "$@"
}

# One podman build of packages "$@" into the result directory $out; the
# image it makes is removed afterwards.
build_podman() {
  local tool=podman context="$scratch/context"
  mkdir -p "$out" "$context"
  printf 'FROM %s\nRUN set -x && apt-get update && apt-get install -y %s\n' "$base_image" "$*" \
    >"$context/Containerfile"
  timed podman_ build --no-cache --pull=never --network=host \
    -v "$scratch/podman-apt/lists:/var/lib/apt/lists" \
    -v "$scratch/podman-apt/archives:/var/cache/apt/archives" \
    -v "$scratch/sources.list:/etc/apt/sources.list:ro" \
    -t "$built_image" "$context"
  podman_ rmi "$built_image" >/dev/null
  podman_ image prune -f >/dev/null
  sync
}

# --- the summary ----------------------------------------------------------------

summarise() {
  local dir="$1" tool min median name
  local -A medians=()
  printf '  %-10s %10s %10s\n' "wall time" min median
  for tool in morvelle podman; do
    read -r min median < <(cat "$dir/$tool"-*/wall | min_median)
    medians[$tool]="$median"
    printf '  %-10s %8s s %8s s\n' "$tool" "$(seconds "$min")" "$(seconds "$median")"
  done
  printf '  ratio of the medians (morvelle / podman): %s\n' \
    "$(ratio "${medians[morvelle]}" "${medians[podman]}")"
  for tool in morvelle podman; do
    local -n names="${tool}_stages"
    printf '  %s stages (median):' "$tool"
    for name in "${names[@]}"; do
      printf ' %s %s s;' "$name" "$(seconds "$(stage_median "$tool" "$name" "$dir")")"
    done
    echo
  done
}

run_case() {
  local name="$1" title="$2"
  shift 2
  local dir="$scratch/results/$name" round tool out
  echo "== $name: $title ($*), $rounds rounds, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  for tool in morvelle podman; do
    out="$dir/warm-$tool"
    "build_$tool" "$@"
  done
  for ((round = 1; round <= rounds; round++)); do
    local order=(morvelle podman)
    ((round % 2 == 0)) && order=(podman morvelle)
    for tool in "${order[@]}"; do
      out="$dir/$tool-$round"
      "build_$tool" "$@"
      printf '  round %d %-8s %8s s\n' "$round" "$tool" "$(seconds "$(cat "$out/wall")")"
    done
  done
  summarise "$dir"
  echo "  load after: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# --- the two passes -------------------------------------------------------------

outside() {
  [[ $EUID -eq 0 ]] || die "must run as root"
  if ! command -v podman >/dev/null || ! command -v runc >/dev/null; then
    die "podman and runc are missing; install them with: bash scripts/install-deps.sh bench"
  fi
  if [[ -z "$morvelle" ]]; then
    morvelle="$repo_root/build/release/morvelle"
    if [[ ! -x "$morvelle" ]]; then
      say "building $morvelle"
      (cd "$repo_root" && cmake --preset release >&2 && cmake --build --preset release --target morvelle >&2)
    fi
  fi
  [[ -x "$morvelle" ]] || die "$morvelle is not an executable"
  morvelle="$(readlink -f "$morvelle")"

  # See build_bench.sh: nothing started here outlives the namespace's first
  # process, and a kill of unshare still lets our clean-up run.
  exec unshare --mount --propagation private --pid --fork --kill-child=SIGTERM --mount-proc \
    env MORVELLE_BENCH_NAMESPACE=inside bash "$script" --rounds "$rounds" --only "$only" \
    --morvelle "$morvelle"
}

clean_up() {
  if [[ -n "$child" ]]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  umount /persistent 2>/dev/null || true
  if [[ -n "${pod:-}" && -d "$pod/storage" ]]; then
    podman_ rmi -a -f >/dev/null 2>&1 || true
  fi
  [[ -n "${scratch:-}" ]] && rm -rf --one-file-system "$scratch"
  [[ -n "${apt_dir:-}" ]] && { umount /etc/apt 2>/dev/null || true; rm -rf "$apt_dir"; }
  return 0
}

# The Debian mirror and suite of this machine's apt configuration, as
# make-fixture.sh finds them; empty when there is none.
read_mirror() {
  local name value
  mirror="" suite=""
  while IFS='=' read -r name value; do
    case "$name" in
      MORVELLE_MIRROR) mirror="$value" ;;
      MORVELLE_SUITE) suite="$value" ;;
    esac
  done < <(bash "$fixture_script")
}

inside() {
  trap clean_up EXIT
  trap 'exit 130' INT TERM HUP

  checkout="$(bench_checkout)"
  read_mirror
  [[ -n "$mirror" ]] || die "no Debian mirror found in this machine's apt configuration"

  # shellcheck source=scripts/private-root.sh
  . "$repo_root/scripts/private-root.sh"
  enter_private_root persistent
  scratch="$(mktemp -d /var/tmp/morvelle-peer-bench.XXXXXX)"
  pod="$scratch/podman"
  mkdir -p "$pod/tmp" "$scratch/morvelle-apt" "$scratch/podman-apt/lists/partial" \
    "$scratch/podman-apt/archives/partial"
  {
    echo "deb $mirror $suite main"
    echo "deb [trusted=yes] copy:$test_repo_in_tree ./"
    echo "deb [trusted=yes] copy:$repo_in_tree ./"
  } >"$scratch/sources.list"
  apt_dir="$(mktemp -d /tmp/morvelle-peer-bench-apt.XXXXXX)"
  mkdir "$apt_dir/sources.list.d"
  cp "$scratch/sources.list" "$apt_dir/sources.list"
  mount --bind "$apt_dir" /etc/apt

  # podman keeps a cache of image blobs in /var/lib/containers whatever its
  # storage root; read-only, it falls back to one in memory.
  mount --bind /var/lib /var/lib
  mount -o remount,bind,ro /var/lib
  if [[ -d /var/lib/containers ]]; then
    mkdir -p "$pod/var-lib-containers"
    mount --bind "$pod/var-lib-containers" /var/lib/containers
  fi

  echo "morvelle: $morvelle"
  echo "podman: $(podman --version), runc $(runc --version | head -n 1 | cut -d' ' -f3)"
  echo "checkout: $checkout"
  echo "load before: $(uptime)"
  say "importing the checkout as $base_image"
  tar -C "$checkout" -c . | podman_ import - "$base_image" >/dev/null
  sync

  [[ -z "$only" || "$only" == tiny ]] && run_case tiny "a small package" morvelle-test-files
  [[ -z "$only" || "$only" == files ]] && run_case files "20,000 small files" morvelle-bench-20k
  [[ -z "$only" || "$only" == heavy ]] && run_case heavy "a real set from the Debian mirror" \
    "${heavy_set[@]}"
  echo "load after: $(uptime)"
  return 0
}

parse_args "$@"
if [[ "${MORVELLE_BENCH_NAMESPACE:-}" == inside && $$ -eq 1 ]]; then
  inside
else
  outside
fi
