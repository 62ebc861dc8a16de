#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demonstration on files in a
# temporary directory that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

vtkm_install_missing
vtkm_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTKM_BUILD_TESTS=OFF -DVTKM_BUILD_BENCH=OFF >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/bin/keymgmt_demo "$work"
