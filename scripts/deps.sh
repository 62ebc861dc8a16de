# Sourced by the set-up scripts: installs the build dependencies that are
# missing, and only those, so a machine that has them needs no network.

vtkm_required_packages=(
  cmake ninja-build g++ pkg-config
  libssl-dev openssl libgcrypt20-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  zlib1g-dev
  python3-pytest
)

vtkm_install_missing() {
  local missing=() p
  for p in "${vtkm_required_packages[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# vtkm_build <build dir> [cmake options...]
vtkm_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$(nproc)"
}

# vtkm_build_all <build dir> [cmake options...]: vtkm_build with everything
# that a full test run needs. The test and tool options are forced on, so
# that a folder configured earlier without them (the cache keeps options, and
# demo.sh builds without the tests) cannot drop tests from the run; the cache
# is checked afterwards, and a folder still without them fails loudly.
vtkm_build_all() {
  local dir=$1
  shift
  vtkm_build "$dir" "$@" -DVTKM_BUILD_TESTS=ON -DVTKM_BUILD_TOOLS=ON || return 1
  local option
  for option in VTKM_BUILD_TESTS VTKM_BUILD_TOOLS; do
    if ! grep -qx "$option:BOOL=ON" "$dir/CMakeCache.txt"; then
      echo "error: $dir is configured without $option; its test run would leave tests out" >&2
      return 1
    fi
  done
}
