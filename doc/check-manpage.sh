#!/bin/sh
# Fails when man finds fault with a manual page: what groff complains about
# goes to standard error, the formatted page itself is thrown away.
#   check-manpage.sh PAGE
set -eu
warnings="$(man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null)"
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings" >&2
  exit 1
fi
