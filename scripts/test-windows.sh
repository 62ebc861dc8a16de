#!/usr/bin/env bash
# Installs what is missing, cross-builds the library (VTKeyMgmt_64.dll),
# keymgmt.exe and the test suite for 64-bit Windows with mingw-w64 into
# build-windows/, and runs the suite there under Wine. Then, when the Linux
# build's keymgmt exists (build/bin/keymgmt), checks that each build reads
# what the other writes (tests/windows/interop.sh). Exit code non-zero on any
# failure, also when no tests run.
#
# The Wine prefix lives in build-windows/wine and is created once here, before
# the tests start in parallel; ctest alone (ctest --test-dir build-windows)
# works afterwards, the test commands carry the prefix themselves.
set -euo pipefail
# A step that fails stops the run; say which, or the output just ends.
trap 'echo "error: scripts/test-windows.sh, line $LINENO: a command failed with status $?" >&2' ERR
cd "$(dirname "$0")/.."
source scripts/deps.sh

vtkm_install_missing g++-mingw-w64-x86-64-posix wine64 libgcrypt-mingw-w64-dev libz-mingw-w64-dev googletest

dir=build-windows
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
jobs=$(nproc)

echo "== Build (Windows, mingw-w64)"
vtkm_build_all "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo

export WINEPREFIX=$PWD/$dir/wine WINEDEBUG=-all
# No Mono or Gecko installer dialog when the prefix is created: the suite
# needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
echo "== Wine prefix ($WINEPREFIX)"
"$wine" wineboot --init
"$wineserver" -w
# One server for the whole run instead of one started per test process (a
# test process then starts in a tenth of a second); it goes when the run
# ends. It detaches itself, and keeps none of this script's output open.
"$wineserver" -p >/dev/null 2>&1 </dev/null
# Ends the prefix's server and every Windows program of the prefix: its
# desktop and services have outlived the server's kill.
end_wine() {
  "$wineserver" -k 2>/dev/null || true
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    # Kernel threads, init and processes that ended meanwhile cannot be read:
    # errors are silenced before the files are opened.
    tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qiF '.exe' || continue
    kill -9 "$pid" 2>/dev/null || true
  done
}
trap end_wine EXIT
# The prefix's own services start with the first program; started here, they
# hold none of ctest's pipes open (a test would otherwise wait for them).
"$wine" wineboot >/dev/null 2>&1 </dev/null
# Wine's desktop process (explorer.exe) starts with the first program that
# asks for the desktop window (libgcrypt's random gatherer does, in every test
# program), keeps that program's Unix descriptors, and ends one second after
# the desktop's last user. vtkm_hold_desktop starts it here on /dev/null and
# stays a user of the desktop until the run ends: the tests neither start nor
# end another. (cmake/wine-run.sh keeps ctest's pipes from whatever a test
# leaves behind.)
exec {desktop}< <("$wine" "$dir/bin/vtkm_hold_desktop.exe" </dev/null 2>/dev/null)
if ! read -r -u "$desktop" _; then
  echo "error: vtkm_hold_desktop.exe could not hold Wine's desktop" >&2
  exit 1
fi
exec {desktop}<&-

echo "== Tests under Wine"
started=$SECONDS
# A test that fails under Wine is run once more, and named: Wine has now and
# then failed to start a test program (it ended at once, before its first
# line) or not ended one that had passed its test (its last line printed, the
# process still there at the time limit). The Linux runs, with the same test
# bodies, retry nothing; a test that fails twice here fails the run.
status=0
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --repeat until-pass:2 \
  | tee "$dir/ctest-output.log" || status=$?
grep -aE 'Test +#.*\*\*\*(Failed|Timeout|Exception)' "$dir/ctest-output.log" | sed 's/^/== failed once (run again): /' || true
[ "$status" -eq 0 ] || exit "$status"
echo "== Tests under Wine took $((SECONDS - started)) s"

if [ -x build/bin/keymgmt ] && [ -f "$dir/bin/keymgmt.exe" ]; then
  echo "== Files between the Linux and the Windows builds"
  bash tests/windows/interop.sh build/bin/keymgmt "$dir/bin/keymgmt.exe" "$wine"
fi
