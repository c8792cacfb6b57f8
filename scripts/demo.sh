#!/usr/bin/env bash
# The main job, end to end, on a fresh Debian 12 machine (run as root):
# installs what morvelle needs, builds it (release), makes or reuses the
# demo Debian system checkout and runs a real build of the packages given
# (hello when none) into a throwaway /persistent, then shows the new commit
# and the deployment. The machine's own /persistent, /etc and mount table
# are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --if-missing
cmake --preset release >/dev/null
cmake --build --preset release
bash scripts/demo-build.sh "$@"
