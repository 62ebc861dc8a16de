# Sourced by the set-up scripts: installs the build dependencies that are
# missing, and only those, so a machine that has them needs no network.

vtkm_required_packages=(
  cmake ninja-build g++ pkg-config
  libssl-dev openssl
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
