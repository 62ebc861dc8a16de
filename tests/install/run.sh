#!/usr/bin/env bash
# Installs the built project into a temporary prefix and builds a host
# against it twice, through the CMake package and through pkg-config, and the
# public-interface test (tests/publicapi) through the CMake package, then runs
# them and the installed keymgmt.
#
#   run.sh BUILD_DIR [COMPILER AND LINKER FLAGS...]
set -euo pipefail
build=$1
shift
flags="$*"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
tool=$prefix/bin/keymgmt
"$tool" --version

# The installed tool makes the store that the hosts open; it finds the
# installed library by its run path.
fresh_store() {
  mkdir -p "$1"
  "$tool" --store "$1/keys.store" --key-file "$1/master.key" init --new-key-file >/dev/null
}

echo "== host through find_package(VTKeyMgmt)"
cmake -S "$here/host" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/host.log" 2>&1 ||
  { cat "$work/host.log"; exit 1; }
cmake --build "$work/cmake-host" >>"$work/host.log" 2>&1 || { cat "$work/host.log"; exit 1; }
fresh_store "$work/run-cmake"
"$work/cmake-host/host" "$work/run-cmake"

echo "== every exported function, against the installed headers and library"
cmake -S "$here/../publicapi" -B "$work/api" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/api.log" 2>&1 ||
  { cat "$work/api.log"; exit 1; }
cmake --build "$work/api" >>"$work/api.log" 2>&1 || { cat "$work/api.log"; exit 1; }
"$work/api/vtkm_public_api_test" "$work"

echo "== host through pkg-config VTKeyMgmt"
pc=$(find "$prefix" -name VTKeyMgmt.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir VTKeyMgmt)
[ -e "$libdir/libVTKeyMgmt.so" ] || { echo "pkg-config libdir $libdir holds no libVTKeyMgmt.so"; exit 1; }
# shellcheck disable=SC2046,SC2086
"${CXX:-c++}" -std=c++20 $flags "$here/host/host.cpp" -o "$work/pc-host" \
  $(pkg-config --cflags --libs VTKeyMgmt) -Wl,-rpath,"$libdir"
fresh_store "$work/run-pc"
"$work/pc-host" "$work/run-pc"

echo "== installed keymgmt reads what the host wrote"
"$tool" --store "$work/run-pc/keys.store" --key-file "$work/run-pc/master.key" list
