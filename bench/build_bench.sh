#!/usr/bin/env bash
# Whole builds, morvelle against bench/plain_build.sh (the same steps done
# the straightforward way with the usual tools), on a copy of the Debian
# system checkout of the whole-program tests. Three cases:
#   a  a small package (a dozen files)
#   b  a package of 20,000 small files
#   c  a package of 150,000 small files whose postinst deletes 50,000 files
#      that the checkout has: an upper layer of about 200,000 entries, a
#      quarter of them whiteouts
#   d  case (c) built twice in a row on one /persistent: the second build is
#      timed (it replaces the first one's deployment in a repository that
#      holds its objects already), and the disk use afterwards is shown
# Each case runs both builds, alternating (the order swaps every round), and
# prints the min and median wall time of each, their ratio, the median time
# of each stage (timed from the log lines as they arrive) and morvelle's
# peak memory. The first round also compares the two commits' listings.
# Run as root; a benchmark, not a test.
#
#   bench/build_bench.sh [--runs N] [--only a|b|c|d] [--morvelle PATH]
#
# Everything runs in mount and process namespaces of its own, on a root of
# its own where /persistent is a fresh directory for every build and
# /etc/apt names only the bench's own repository; the machine's own
# /persistent, /etc and mount table stay as they are. The checkout copy with
# the bench packages is cached (bench_checkout.sh).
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

die() {
  echo "build_bench: $*" >&2
  exit 1
}

say() {
  echo "build_bench: $*" >&2
}

usage() {
  echo "usage: $0 [--runs N] [--only a|b|c|d] [--morvelle PATH]" >&2
  exit 2
}

runs=5
only=""
morvelle=""
parse_args() {
  while (($# > 0)); do
    case "$1" in
      --runs) (($# >= 2)) || usage; runs="$2"; shift 2 ;;
      --only) (($# >= 2)) || usage; only="$2"; shift 2 ;;
      --morvelle) (($# >= 2)) || usage; morvelle="$2"; shift 2 ;;
      *) usage ;;
    esac
  done
  [[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs takes a whole number from 1 on"
  [[ "$only" =~ ^[abcd]?$ ]] || die "--only takes a, b, c or d"
}

# --- one build ----------------------------------------------------------------

# The lines whose arrival ends one stage and begins the next, in build
# order; log lines are matched after their "<file>:<line>: " prefix, by
# their beginning. The stages: the one before the first mark, then the one
# that each mark begins.
readonly stage_marks=(
  "Preparing build environment..."
  "Exec command"
  "Submitting changes to the data layer..."
  "Replace char files in"
  "commit dir:"
  "New commit ID:"
  "Build successful"
)
readonly stage_names=(init prepare apt-get "tidy, unmount" whiteouts "ostree commit" checkout clean-up)
readonly marks_pattern='^(Preparing build environment\.\.\.|Submitting changes to the data layer\.\.\.|Build successful)$|^[^ ]+:[0-9]+: (Exec command$|Replace char files in |commit dir: |New commit ID: )'

# Prints the highest VmHWM (kB) seen of process $1 until it has ended.
watch_peak() {
  local pid="$1" peak=0 key value rest state
  while true; do
    state=""
    while read -r key value rest; do
      case "$key" in
        State:) state="$value" ;;
        VmHWM:) ((value > peak)) && peak="$value" ;;
      esac
    done 2>/dev/null <"/proc/$pid/status" || break
    [[ -n "$state" && "$state" != Z ]] || break
    sleep 0.1
  done
  echo "$peak"
}

# Prints one line per stage: its name, a tab and its microseconds, or "-"
# when its mark never came; from the start time $1 and the stamps file $2.
stage_times() {
  local start="$1" stamps="$2" time line message i j next end=""
  local -a at=("$start")
  while IFS=$'\t' read -r time line; do
    message="${line#*: }"
    [[ "$line" == END ]] && end="$time"
    for i in "${!stage_marks[@]}"; do
      [[ -z "${at[i + 1]:-}" && "$message" == "${stage_marks[i]}"* ]] && at[i + 1]="$time"
    done
  done <"$stamps"
  for i in "${!stage_names[@]}"; do
    if [[ -z "${at[i]:-}" ]]; then
      printf '%s\t-\n' "${stage_names[i]}"
      continue
    fi
    next="$end"
    for ((j = i + 1; j < ${#stage_names[@]}; j++)); do
      [[ -n "${at[j]:-}" ]] && next="${at[j]}" && break
    done
    printf '%s\t%s\n' "${stage_names[i]}" "$((next - at[i]))"
  done
}

child=""
# Runs one build of package $3 with variant $1 (morvelle or plain) into the
# result directory $2: wall (microseconds), peak (kB), stages, and for the
# first round listing (the commit's ostree ls -R -X). With $5 "twice" an
# untimed build of the same package comes first on the same /persistent,
# and disk (MiB used below /persistent afterwards) is recorded too.
run_build() {
  local variant="$1" out="$2" package="$3" round="$4" twice="${5:-}"
  local -a command
  case "$variant" in
    morvelle) command=("$morvelle" -sys-base bench -sys-checkout "$checkout" "$package") ;;
    plain) command=(bash "$bench_dir/plain_build.sh" bench "$checkout" "$package") ;;
  esac
  mkdir -p "$out" "$scratch/persistent"
  mount --bind "$scratch/persistent" /persistent
  if [[ "$twice" == twice ]]; then
    "${command[@]}" </dev/null >"$out/first-log" 2>&1 || {
      tail -n 30 "$out/first-log" >&2
      die "$variant failed in its first build; its log ends as above"
    }
    sync
  fi
  mkfifo "$out/pipe"

  stamp_lines "$out/log" <"$out/pipe" >"$out/stamps" &
  local stamper=$!
  local start="${EPOCHREALTIME/./}"
  "${command[@]}" </dev/null >"$out/pipe" 2>&1 &
  child=$!
  watch_peak "$child" >"$out/peak"
  local status=0
  wait "$child" || status=$?
  child=""
  wait "$stamper"
  rm -f "$out/pipe"
  if ((status != 0)); then
    tail -n 30 "$out/log" >&2
    die "$variant failed with status $status; its log ends as above"
  fi

  local end end_line
  end_line="$(tail -n 1 "$out/stamps")"
  end="${end_line%%$'\t'*}"
  echo "$((end - start))" >"$out/wall"
  stage_times "$start" "$out/stamps" >"$out/stages"
  if ((round == 1)); then
    ostree ls -R -X --repo=/persistent/ostree/repo deb-ostree/main | sort >"$out/listing"
  fi
  if [[ "$twice" == twice ]]; then
    sync
    du -sxm /persistent | cut -f1 >"$out/disk"
  fi

  umount /persistent
  rm -rf "$scratch/persistent"
  sync
}

# --- the summary ----------------------------------------------------------------

summarise() {
  local dir="$1" variant min median
  local -A mins=() medians=()
  printf '  %-10s %10s %10s\n' "wall time" min median
  for variant in morvelle plain; do
    read -r min median < <(cat "$dir/$variant"-*/wall | min_median)
    mins[$variant]="$min" medians[$variant]="$median"
    printf '  %-10s %9s s %8s s\n' "$variant" "$(seconds "$min")" "$(seconds "$median")"
  done
  printf '  %-10s %10s %10s   (morvelle / plain)\n' ratio "$(ratio "${mins[morvelle]}" "${mins[plain]}")" \
    "$(ratio "${medians[morvelle]}" "${medians[plain]}")"

  printf '  %-16s %10s %10s\n' "stage (median)" morvelle plain
  local name
  for name in "${stage_names[@]}"; do
    printf '  %-16s %8s s %8s s\n' "$name" "$(seconds "$(stage_median morvelle "$name" "$dir")")" \
      "$(seconds "$(stage_median plain "$name" "$dir")")"
  done

  if compgen -G "$dir/morvelle-*/disk" >/dev/null; then
    printf '  disk used below /persistent after the second build (MiB, median): morvelle %s, plain %s\n' \
      "$(cat "$dir"/morvelle-*/disk | min_median | cut -d' ' -f2)" \
      "$(cat "$dir"/plain-*/disk | min_median | cut -d' ' -f2)"
  fi

  local peak
  peak="$(sort -n "$dir"/morvelle-*/peak | tail -n 1)"
  printf '  morvelle peak memory (VmHWM, highest of the runs): %d.%d MiB\n' "$((peak / 1024))" "$((peak % 1024 * 10 / 1024))"

  local ours="$dir/morvelle-1/listing" theirs="$dir/plain-1/listing" differing
  differing="$(diff "$ours" "$theirs" | grep -c '^[<>]' || true)"
  printf '  commits of round 1 (ostree ls -R -X): morvelle %d entries (%d whiteouts), plain %d (%d), %d lines differ\n' \
    "$(wc -l <"$ours")" "$(grep -c '/\.ostree-wh\.' "$ours" || true)" \
    "$(wc -l <"$theirs")" "$(grep -c '/\.ostree-wh\.' "$theirs" || true)" "$differing"
  diff "$ours" "$theirs" | grep '^[<>]' | head -n 6 | sed 's/^/    /' || true
}

run_case() {
  local letter="$1" package="$2" title="$3" twice="${4:-}"
  local dir="$scratch/results/$letter" round variant
  echo "== ($letter) $title: $package, $runs runs each"
  for ((round = 1; round <= runs; round++)); do
    local order=(morvelle plain)
    ((round % 2 == 0)) && order=(plain morvelle)
    for variant in "${order[@]}"; do
      run_build "$variant" "$dir/$variant-$round" "$package" "$round" "$twice"
      printf '  round %d %-8s %8s s\n' "$round" "$variant" "$(seconds "$(cat "$dir/$variant-$round/wall")")"
    done
  done
  summarise "$dir"
}

# --- the two passes -------------------------------------------------------------

outside() {
  [[ $EUID -eq 0 ]] || die "must run as root"
  if [[ -z "$morvelle" ]]; then
    morvelle="$repo_root/build/release/morvelle"
    if [[ ! -x "$morvelle" ]]; then
      say "building $morvelle"
      (cd "$repo_root" && cmake --preset release >&2 && cmake --build --preset release --target morvelle >&2)
    fi
  fi
  [[ -x "$morvelle" ]] || die "$morvelle is not an executable"
  morvelle="$(readlink -f "$morvelle")"

  # In a process namespace of our own nothing we start outlives us: the
  # kernel ends it when we (its first process) end. unshare ignores SIGINT
  # and SIGTERM; when it is killed, --kill-child stops us with a SIGTERM, so
  # that our clean-up still removes the scratch directory. Its own /proc
  # shows its own process ids.
  exec unshare --mount --propagation private --pid --fork --kill-child=SIGTERM --mount-proc \
    env MORVELLE_BENCH_NAMESPACE=inside bash "$script" --runs "$runs" --only "$only" --morvelle "$morvelle"
}

clean_up() {
  if [[ -n "$child" ]]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  umount /persistent 2>/dev/null || true
  [[ -n "${scratch:-}" ]] && rm -rf --one-file-system "$scratch"
  [[ -n "${apt_dir:-}" ]] && { umount /etc/apt 2>/dev/null || true; rm -rf "$apt_dir"; }
  return 0
}

inside() {
  trap clean_up EXIT
  trap 'exit 130' INT TERM HUP

  checkout="$(bench_checkout)"

  # shellcheck source=scripts/private-root.sh
  . "$repo_root/scripts/private-root.sh"
  enter_private_root persistent
  scratch="$(mktemp -d /var/tmp/morvelle-bench.XXXXXX)"
  apt_dir="$(mktemp -d /tmp/morvelle-bench-apt.XXXXXX)"
  mkdir "$apt_dir/sources.list.d"
  echo "deb [trusted=yes] file:$repo_in_tree ./" >"$apt_dir/sources.list"
  mount --bind "$apt_dir" /etc/apt

  echo "morvelle: $morvelle"
  echo "checkout: $checkout"
  # A fresh cache would otherwise be written back during the first build.
  sync
  [[ -z "$only" || "$only" == a ]] && run_case a morvelle-bench-small "a small package"
  [[ -z "$only" || "$only" == b ]] && run_case b morvelle-bench-20k "20,000 small files"
  [[ -z "$only" || "$only" == c ]] && run_case c morvelle-bench-200k \
    "150,000 small files and 50,000 whiteouts"
  [[ -z "$only" || "$only" == d ]] && run_case d morvelle-bench-200k \
    "case (c) built twice on one /persistent, the second build timed" twice
  return 0
}

parse_args "$@"
if [[ "${MORVELLE_BENCH_NAMESPACE:-}" == inside && $$ -eq 1 ]]; then
  inside
else
  outside
fi
