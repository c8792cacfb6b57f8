# What the whole-build benches share: stamping the lines of a build's output
# as they arrive, and the arithmetic of their summaries. Sourced; the bench
# that sources it sets marks_pattern (an extended regular expression of the
# lines worth a stamp). Every figure is a whole number of microseconds.
# shellcheck shell=bash

# Copies standard input to the log $1 and prints each line that matches
# marks_pattern, as it arrives, after its arrival time in microseconds and a
# tab; at the end of the input a line "<time>\tEND". grep filters first
# since bash reads a pipe one byte at a time.
stamp_lines() {
  local line
  # shellcheck disable=SC2154 # set by the bench that sources this file
  tee "$1" | { grep --line-buffered -E "$marks_pattern" || true; } | while IFS= read -r line; do
    printf '%s\t%s\n' "${EPOCHREALTIME/./}" "$line"
  done
  printf '%s\tEND\n' "${EPOCHREALTIME/./}"
}

# Microseconds $1 as seconds with two decimals; "-" stays "-".
seconds() {
  local us="$1"
  [[ "$us" == - ]] && {
    echo -
    return
  }
  printf '%d.%02d' "$((us / 1000000))" "$((us % 1000000 / 10000))"
}

# min and median of whole numbers given one a line on standard input.
min_median() {
  sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2); print v[1], m }'
}

# $1 / $2 with two decimals.
ratio() {
  local a="$1" b="$2"
  printf '%d.%02d' "$((a * 100 / b / 100))" "$((a * 100 / b % 100))"
}

# The median of stage $2 over the rounds of the builds named $1 (their
# result directories are $3/$1-*), or "-".
stage_median() {
  local builds="$1" stage="$2" dir="$3" values
  values="$(awk -F'\t' -v s="$stage" '$1 == s && $2 != "-" { print $2 }' "$dir/$builds"-*/stages)"
  [[ -n "$values" ]] || {
    echo -
    return
  }
  min_median <<<"$values" | cut -d' ' -f2
}
