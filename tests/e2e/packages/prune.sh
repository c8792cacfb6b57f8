# A test package for the repository's prune. Sourced by make-fixture.sh
# with $stage, write_control and write_script at hand.
# shellcheck shell=bash

# 16 MiB of content no other package has: a layer that holds it grows the
# repository by that much until a prune removes it.
dir="$stage/morvelle-test-bulk"
write_control "$dir" morvelle-test-bulk "unpacks 16 MiB of its own content"
mkdir -p "$dir/usr/share/morvelle-test-bulk"
# (yes ends on the broken pipe, which is no failure of the fixture's.)
head -c 16M <(yes "morvelle-test-bulk fills the repository") \
  >"$dir/usr/share/morvelle-test-bulk/payload"
