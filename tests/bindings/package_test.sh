#!/usr/bin/env bash
# Builds the Debian package of BUILD_DIR with CPack, unpacks it with dpkg -x
# into a temporary root, and uses it there as its users would: the files it
# must hold, the manual page, the README's C++ host and a C host built against
# its headers and pkg-config file, the README's Python example run with its
# module, and the packaged keymgmt reading what they wrote.
#
#   package_test.sh BUILD_DIR SOURCE_DIR PYTHON
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
python=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== cpack"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package, found: ${debs[*]}"; exit 1; }
deb=${debs[0]}
dpkg-deb -f "$deb" Package Version Depends
root=$work/root
dpkg -x "$deb" "$root"

echo "== contents"
lib=$root/usr/lib
for f in usr/lib/libVTKeyMgmt.so usr/lib/libVTKeyMgmt.so.0 usr/bin/keymgmt \
  usr/include/VTKeyMgmt/KeyManagement/KeyManager.h usr/include/VTKeyMgmt/KeyManagement/vtkeymgmt.h \
  usr/lib/cmake/VTKeyMgmt/VTKeyMgmtConfig.cmake usr/lib/pkgconfig/VTKeyMgmt.pc \
  usr/share/man/man1/keymgmt.1 \
  usr/lib/python3/dist-packages/vtkeymgmt/__init__.py usr/lib/python3/dist-packages/vtkeymgmt/py.typed; do
  [ -e "$root/$f" ] || { echo "missing from the package: /$f"; exit 1; }
done
[ "$(readlink "$lib/libVTKeyMgmt.so.0")" = "libVTKeyMgmt.so.0.1.0" ] ||
  { echo "libVTKeyMgmt.so.0 is not the soname link"; ls -l "$lib"; exit 1; }
if dpkg -c "$deb" | grep -E '(^| )\./(tmp|home|root|work)/'; then
  echo "the package holds files outside the prefix"; exit 1
fi
head -c 200 "$root/usr/share/man/man1/keymgmt.1" | grep -q '^\.TH KEYMGMT 1' || { echo "no manual page header"; exit 1; }
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/keymgmt.1" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || { echo "the manual page renders with warnings: $warnings"; exit 1; }
fi

export LD_LIBRARY_PATH=$lib
tool=$root/usr/bin/keymgmt
"$tool" --version

echo "== C++ host of the README, through pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++20 "$source/tests/install/host/host.cpp" -o "$work/host" $(pkg-config --cflags --libs VTKeyMgmt)
mkdir "$work/run-host"
"$tool" --store "$work/run-host/keys.store" --key-file "$work/run-host/master.key" init --new-key-file >/dev/null
"$work/host" "$work/run-host"
"$tool" --store "$work/run-host/keys.store" --key-file "$work/run-host/master.key" list

echo "== C host, through the packaged C header"
# shellcheck disable=SC2046
"${CC:-cc}" -std=c99 -pthread "$source/tests/bindings/c_interface_test.c" -o "$work/c-host" $(pkg-config --cflags --libs VTKeyMgmt)
"$work/c-host" "$tool" 2>"$work/c-host.log" || { cat "$work/c-host.log"; exit 1; }

echo "== Python example of the README"
mkdir "$work/run-python"
cd "$work/run-python"
head -c 64 /dev/urandom >master.key
head -c 100000 /dev/urandom >report.pdf
awk '/^## A Python host/ {on=1} on && /^```python/ {code=1; next} code && /^```/ {exit} code {print}' \
  "$source/README.md" >example.py
[ -s example.py ] || { echo "no Python example in the README"; exit 1; }
PYTHONPATH=$root/usr/lib/python3/dist-packages VTKEYMGMT_LIBRARY=$lib/libVTKeyMgmt.so.0 "$python" example.py
cmp report.pdf report.out
"$tool" --store keys.store --key-file master.key decrypt-file --key "$("$tool" --store keys.store --key-file master.key list --json |
  "$python" -c 'import json, sys; print(json.load(sys.stdin)["keys"][0])')" report.pdf.enc report.tool
cmp report.pdf report.tool

echo "== the packaged module finds the library beside it"
env -u VTKEYMGMT_LIBRARY LD_LIBRARY_PATH= PYTHONPATH="$root/usr/lib/python3/dist-packages" "$python" -c '
import sys, vtkeymgmt
name = vtkeymgmt._lib._name
assert name.startswith(sys.argv[1]), name
print(name)' "$lib"
