#!/usr/bin/env bash
# Installs what is missing, builds, and makes the Debian package
# build/vtkeymgmt_<version>_<arch>.deb with CPack: the library with its soname
# link, the C++ and C headers, the CMake and pkg-config files, keymgmt with its
# manual page, and the Python module (in /usr/lib/python3/dist-packages).
#
#   ./scripts/package.sh
#   sudo apt install ./build/vtkeymgmt_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

vtkm_install_missing

echo "== Build (RelWithDebInfo)"
vtkm_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== Package"
(cd build && cpack -G DEB)
ls -l build/*.deb
