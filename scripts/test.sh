#!/usr/bin/env bash
# Builds morvelle with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. Run as root: the tests mount, start sandboxes and use
# ostree for real, each inside a private mount namespace of its own.
# Extra arguments go to ctest (for example -L unit or -L e2e).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --if-missing build run fixture bench
cmake --preset debug
cmake --build --preset debug
ctest --preset debug "$@"
