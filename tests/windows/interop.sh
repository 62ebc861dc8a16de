#!/usr/bin/env bash
# Files move between the Linux and the Windows builds, both ways: a key file
# and a store made by one build open in the other, keys added by one are
# seen by the other, and hex texts and both payload forms written by one
# decrypt with the other, byte for byte.
#
# Last, a Windows host of the library (vtkm_windows_host_test.exe, beside
# keymgmt.exe) leaves a store, its key file, a hex text and both payload
# forms with their plaintexts, and the Linux build reads them back.
#
#   tests/windows/interop.sh LINUX_KEYMGMT WINDOWS_KEYMGMT_EXE [WINE]
#
# WINE defaults to Debian's wine64; WINEPREFIX and WINEPATH come from the
# caller (scripts/test-windows.sh sets them).
set -euo pipefail

linux=$1
windows=$2
wine=${3:-/usr/lib/wine/wine64}
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "interop: $*" >&2; exit 1; }

# Wine maps the Unix root to drive Z:.
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

# Wine now and then fails to start a program without a word (a full run once
# stopped right after this script's header with status 1; every command
# passed when the script ran again). A Windows program that fails is run once
# more, and the output says so; one that fails twice fails the script.
win() {
  local status=0
  "$wine" "$@" || status=$?
  [ "$status" = 0 ] && return 0
  echo "interop: $(basename "$1") ${*:2} exited with $status under Wine; run once more" >&2
  "$wine" "$@"
}

lx() { "$linux" --store "$work/$1.store" --key-file "$work/$1.key" "${@:2}"; }
wx() {
  local store=$1; shift
  local args=() a
  for a in "$@"; do
    if [[ $a == "$work"/* ]]; then args+=("$(winpath "$a")"); else args+=("$a"); fi
  done
  # Wine decodes the command line in the locale's character set: UTF-8, as
  # the Linux build reads it. The output is taken as it is: both builds
  # write the same bytes (no carriage returns).
  LC_ALL=C.UTF-8 win "$windows" --store "$(winpath "$work/$store.store")" \
    --key-file "$(winpath "$work/$store.key")" "${args[@]}"
}

# Plaintexts: empty, one byte short of a chunk, several chunks with a tail.
printf '' > "$work/empty"
head -c 16383 /dev/urandom > "$work/small"
head -c 200000 /dev/urandom > "$work/large"
text='Grüße, ключ 🔑 — 0123456789'

check_pair() {   # maker reader store key
  local maker=$1 reader=$2 store=$3 key=$4 f hex got
  for f in empty small large; do
    "$maker" "$store" encrypt-file --key "$key" "$work/$f" "$work/$f.$maker.whole"
    "$maker" "$store" encrypt-stream --key "$key" "$work/$f" "$work/$f.$maker.stream"
    "$reader" "$store" decrypt-file "$work/$f.$maker.whole" "$work/$f.$maker.whole.plain"
    "$reader" "$store" decrypt-file "$work/$f.$maker.stream" "$work/$f.$maker.stream.plain"
    cmp -s "$work/$f" "$work/$f.$maker.whole.plain" || fail "$f: whole-file form written by $maker differs read by $reader"
    cmp -s "$work/$f" "$work/$f.$maker.stream.plain" || fail "$f: stream form written by $maker differs read by $reader"
  done
  hex=$("$maker" "$store" encrypt-string --key "$key" "$text")
  got=$("$reader" "$store" decrypt-string "$hex")
  [ "$got" = "$text" ] || fail "hex text written by $maker reads as '$got' with $reader"
}

# A store and key file made on Linux, used and extended on Windows.
lx L init --new-key-file >/dev/null
kl=$(lx L create-key)
wx L has-key "$kl" || fail "the Windows build does not see a key the Linux build created"
check_pair lx wx L "$kl"
check_pair wx lx L "$kl"
kw=$(wx L create-key)
lx L has-key "$kw" || fail "the Linux build does not see a key the Windows build saved"
[ "$(lx L list | grep -c '{')" = 2 ] || fail "the store saved on Windows does not list both keys on Linux"

# A store and key file made on Windows, used on Linux.
wx W init --new-key-file >/dev/null
kw=$(wx W create-key)
lx W has-key "$kw" || fail "the Linux build does not open a store made on Windows"
check_pair wx lx W "$kw"
check_pair lx wx W "$kw"

# What a Windows host made through the library's interface, read on Linux
# (the host checks that it reads them back itself).
host=$(dirname "$windows")/vtkm_windows_host_test.exe
[ -f "$host" ] || fail "$host is not built"
win "$host" "$(winpath "$work")" >/dev/null || fail "the Windows host failed"
id=$(cat "$work/host.id")
lx host has-key "$id" || fail "the Linux build does not see the key of the Windows host's store"
[ "$(lx host list | grep -c '{')" = 1 ] || fail "the Windows host's store does not list its one key on Linux"
got=$(lx host decrypt-string "$(cat "$work/host.hex")")
[ "$got" = "$(cat "$work/host.text")" ] || fail "the Windows host's hex text reads as '$got' on Linux"
lx host decrypt-file "$work/host.whole" "$work/host.whole.plain"
cmp -s "$work/host.plain" "$work/host.whole.plain" || fail "the Windows host's whole-file form differs read on Linux"
lx host decrypt-file --raw "$work/host.stream" "$work/host.stream.read"
cmp -s "$work/host.stream.plain" "$work/host.stream.read" || fail "the Windows host's stream form differs read on Linux"

echo "interop: Linux and Windows builds read each other's key files, stores, hex texts and both payload forms;"
echo "interop: the Linux build reads what a Windows host of the library wrote"
