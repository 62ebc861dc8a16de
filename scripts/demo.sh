#!/usr/bin/env bash
# Installs what is missing, builds, and runs a demonstration of keymgmt on
# files in a temporary directory that is removed afterwards: a key file and a
# key store, two keys, a string, a 64 MiB file and the same file as a stream
# encrypted, decrypted and compared, a tar backup through pipes, verify on an
# intact and a damaged file, the listing, a master-key change, and the old key
# file refused. Exits non-zero as soon as anything does not match.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

vtkm_install_missing
echo "Building the library and keymgmt into build/ (a few minutes the first time) ..."
build_log=$(mktemp)
# A first build leaves the tests and benchmarks out (minutes less on a fresh
# machine). A build/ that ./scripts/test.sh configured keeps them: turned off
# here, its test programs would go stale, and a later ctest would run them.
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -f build/CMakeCache.txt ] || options+=(-DVTKM_BUILD_TESTS=OFF -DVTKM_BUILD_BENCH=OFF)
if ! vtkm_build build "${options[@]}" >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"

tool=$PWD/build/bin/keymgmt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { printf '%-34s' "$1"; }
fail() {
  printf '\nMISMATCH: %s\n' "$*" >&2
  exit 1
}
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f s", b - a }'; }
km() { "$tool" --store keys.store --key-file master.key "$@"; }

echo
echo "keymgmt demonstration in $work"
echo

step "1. key file and key store"
km init --new-key-file >/dev/null
[ "$(stat -c %a master.key)" = 600 ] && [ "$(stat -c %s master.key)" = 64 ] || fail "master.key is not 64 bytes of mode 0600"
echo "created master.key (64 random bytes, mode 0600) and keys.store"

step "2. two keys"
first=$(km create-key)
second=$(km create-key)
km has-key "$first" && km has-key "$second" || fail "the store does not hold both keys"
echo "$first and $second"

step "3. a string"
text="Meet me at the usual place at 10."
encrypted=$(km encrypt-string --key "$first" "$text")
decrypted=$(km decrypt-string --key "$first" "$encrypted")
[ "$decrypted" = "$text" ] || fail "decrypt-string gave '$decrypted'"
if km decrypt-string --key "$second" "$encrypted" >/dev/null 2>&1; then fail "the second key decrypted the first key's text"; fi
echo "\"$text\""
printf '%34s%s\n' "" "-> ${encrypted:0:40}... (${#encrypted} hex digits)"
printf '%34s%s\n' "" "-> back to the same text; the other key is refused"

step "4. a 64 MiB file"
head -c $((64 * 1024 * 1024)) /dev/urandom >data.bin
start=$EPOCHREALTIME
km encrypt-file --key "$second" data.bin data.enc
encrypt_time=$(seconds_since "$start")
start=$EPOCHREALTIME
km decrypt-file --key "$second" data.enc data.out
decrypt_time=$(seconds_since "$start")
km is-encrypted data.enc || fail "data.enc is not recognised as encrypted"
if km is-encrypted data.bin; then fail "data.bin is taken for encrypted"; fi
cmp -s data.bin data.out || fail "data.out differs from data.bin"
echo "encrypted in $encrypt_time, decrypted in $decrypt_time, identical"

step "5. the same file as a stream"
start=$EPOCHREALTIME
km encrypt-stream --key "$first" data.bin data.stream
stream_time=$(seconds_since "$start")
km decrypt-file --key "$first" data.stream stream.out
cmp -s data.bin stream.out || fail "stream.out differs from data.bin"
if km decrypt-file --key "$second" data.stream wrong.out 2>/dev/null; then fail "the wrong key decrypted the stream"; fi
[ ! -e wrong.out ] || fail "a refused decryption left wrong.out behind"
echo "encrypted in $stream_time, decrypted, identical; the wrong key is refused"

step "6. a backup through pipes"
mkdir tree
head -c $((1024 * 1024)) /dev/urandom >tree/a.bin
echo "a note" >tree/note.txt
tar c tree | km encrypt-file --key "$first" - backup.enc
listing=$(km decrypt-file backup.enc - | tar t | sort | paste -sd ' ' -)
[ "$listing" = "tree/ tree/a.bin tree/note.txt" ] || fail "the backup lists '$listing'"
echo "tar c | encrypt-file - backup.enc"
printf '%34s%s\n' "" "decrypt-file backup.enc - | tar t: $listing"

step "7. verify"
km verify backup.enc >/dev/null || fail "verify refused the intact backup"
cp backup.enc damaged.enc
printf 'X' | dd of=damaged.enc bs=1 seek=1000 conv=notrunc 2>/dev/null
status=0
km verify damaged.enc >/dev/null 2>&1 || status=$?
[ "$status" = 6 ] || fail "verify of a damaged file gave exit status $status, not 6"
echo "backup.enc is intact; one changed byte gives exit status 6"

echo "8. list"
km list | sed 's/^/     /'
[ "$(km list --json | grep -c '"{')" = 2 ] || fail "list --json does not show two keys"

step "9. master-key change"
km change-master-key --new-key-file master-2.key >/dev/null
[ "$("$tool" --store keys.store --key-file master-2.key decrypt-string --key "$first" "$encrypted")" = "$text" ] ||
  fail "the keys did not survive the master-key change"
echo "keys.store now opens with master-2.key; its keys are intact"

step "10. the old key file"
status=0
message=$(km list 2>&1 >/dev/null) || status=$?
[ "$status" = 4 ] || fail "the old key file gave exit status $status, not 4"
echo "refused with exit status 4:"
printf '%34s%s\n' "" "$message"

echo
echo "Every check passed."
