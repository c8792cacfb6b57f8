#!/usr/bin/env bash
# Installs what morvelle needs, builds it (release) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --if-missing
cmake --preset release >/dev/null
cmake --build --preset release
./build/release/morvelle "$@"
