#!/usr/bin/env bash
# The main job, end to end, on a fresh Debian 12 machine (run as root):
# installs what morvelle needs, builds the program alone (release; the test
# programs are left to scripts/test.sh), makes or reuses the demo Debian
# system checkout and runs a real build of the packages given (hello when
# none) into a throwaway /persistent, then shows the new commit and the
# deployment. The machine's own /persistent, /etc and mount table are left
# as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --if-missing build run fixture
cmake --preset release >/dev/null
cmake --build --preset release --target morvelle
bash scripts/demo-build.sh "$@"
