#!/usr/bin/env bash
# Multi-process stress on one key store: N processes (default 8) create, read
# and delete keys of their own and encrypt and decrypt files with one shared
# key for the given number of seconds (default 60), reloading whenever a save
# is refused because another process saved first. At the end every
# acknowledged key must be in the store with its bytes. Prints processes,
# operations, refusals and keys checked; exits non-zero on any fault.
#
#   ./scripts/stress.sh [seconds] [processes]
#   VTKM_BUILD_DIR=build-other ./scripts/stress.sh    another build directory
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

seconds=${1:-60}
processes=${2:-8}
dir=${VTKM_BUILD_DIR:-build}

vtkm_install_missing
echo "== Build ($dir)"
vtkm_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== Stress: $processes processes for ${seconds}s"
"$dir/bin/vtkm_stress" --processes "$processes" --seconds "$seconds"
