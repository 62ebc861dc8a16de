#!/usr/bin/env bash
# Whole-file encryption and decryption by keymgmt next to cp and the usual
# tools, on one file of SIZE_MIB MiB of random bytes in a warm page cache:
#
#   cp                           the copy that any encryption also has to do
#   keymgmt encrypt-file         the whole-file form
#   keymgmt decrypt-file         of the whole-file form
#   keymgmt encrypt-stream       the stream form
#   keymgmt decrypt-file stream  of the stream form (made once by encrypt-stream)
#   openssl enc / dec            -aes-256-ctr -pbkdf2 (no authentication)
#   age encrypt / decrypt        X25519 recipient, ChaCha20-Poly1305
#   gpg encrypt / decrypt        --symmetric --cipher-algo AES256 --compress-algo none
#
# The tools run interleaved, round by round (each round in another random
# order, so that no run always follows the same other run: a run right after
# `cp` was seen to be slower in every round when the order only rotated);
# before each timed run its output is removed, its input read once and `sync`
# run, so that no run pays for another's writes. Every decryption is compared
# byte for byte with the original. In every round keymgmt_bench also times raw
# AES-256-GCM over 1 MiB buffers with one context: the limit of a
# single-threaded encryption is cp plus that time for the same bytes.
#
# Prints the median wall-clock time of each tool, its ratio to cp and to the
# limit, its peak resident set size, and whether keymgmt meets its goals.
#
#   scripts/bench-files.sh SIZE_MIB
#   ROUNDS=5 (rounds), BUILD_DIR=build (where keymgmt and keymgmt_bench are),
#   TMPDIR (where the files go: about 9 x SIZE_MIB MiB)
#
# Installs age, gnupg and time from Debian when missing. Run ./scripts/test.sh
# first: it builds build/bin/keymgmt and build/bin/keymgmt_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/deps.sh
source scripts/deps.sh

size_mib=${1:-}
if ! [[ "$size_mib" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SIZE_MIB" >&2
  exit 2
fi
rounds=${ROUNDS:-5}
build=${BUILD_DIR:-build}
[[ "$build" = /* ]] || build=$root/$build
tool=$build/bin/keymgmt
bench=$build/bin/keymgmt_bench
for program in "$tool" "$bench"; do
  if [ ! -x "$program" ]; then
    echo "$program is missing: run ./scripts/test.sh first (or set BUILD_DIR)" >&2
    exit 1
  fi
done

vtkm_install_missing age gnupg time

work=$(mktemp -d "${TMPDIR:-/tmp}/keymgmt-bench-files.XXXXXX")
cleanup() {
  gpgconf --homedir "$work/gnupg" --kill all >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

bytes=$((size_mib * 1024 * 1024))
need_mib=$((size_mib * 9 + 64))
avail_mib=$(df --output=avail -B1M . | tail -1 | tr -d ' ')
if [ "$avail_mib" -lt "$need_mib" ]; then
  echo "$work has $avail_mib MiB free; $need_mib MiB are needed" >&2
  exit 1
fi

fail() {
  echo "bench-files: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------
# Inputs, made once and untimed.

echo "Preparing $size_mib MiB of random bytes and its encrypted forms in $work ..."
head -c "$bytes" /dev/urandom >plain
km() { "$tool" --store keys.store --key-file master.key "$@"; }
km init --new-key-file >/dev/null
key=$(km create-key)
km encrypt-file --key "$key" plain whole.enc
km encrypt-stream --key "$key" plain stream.enc
openssl rand -hex 32 >pass
openssl enc -aes-256-ctr -pbkdf2 -pass file:pass -in plain -out openssl.enc
age-keygen -o age.key 2>/dev/null
recipient=$(age-keygen -y age.key)
age -r "$recipient" -o age.enc plain
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg_() { gpg --batch --yes --quiet --no-tty --pinentry-mode loopback --passphrase-file pass "$@"; }
gpg_ --symmetric --cipher-algo AES256 --compress-algo none -o gpg.enc plain
for form in whole.enc stream.enc openssl.enc age.enc gpg.enc; do
  [ -s "$form" ] || fail "$form was not made"
done

# ---------------------------------------------------------------------------
# The runs: name | input | checked against plain | command (output: out).
# Commands run under /usr/bin/time, so they are programs, not shell functions.

km_run="$(printf '%q' "$tool") --store keys.store --key-file master.key"
gpg_run="gpg --batch --yes --quiet --no-tty --pinentry-mode loopback --passphrase-file pass"
cases=(
  "cp|plain|no|cp plain out"
  "keymgmt encrypt-file|plain|no|$km_run encrypt-file --key $key plain out"
  "keymgmt decrypt-file|whole.enc|yes|$km_run decrypt-file --key $key whole.enc out"
  "keymgmt encrypt-stream|plain|no|$km_run encrypt-stream --key $key plain out"
  "keymgmt decrypt-file stream|stream.enc|yes|$km_run decrypt-file --key $key stream.enc out"
  "openssl enc|plain|no|openssl enc -aes-256-ctr -pbkdf2 -pass file:pass -in plain -out out"
  "openssl dec|openssl.enc|yes|openssl enc -d -aes-256-ctr -pbkdf2 -pass file:pass -in openssl.enc -out out"
  "age encrypt|plain|no|age -r $recipient -o out plain"
  "age decrypt|age.enc|yes|age -d -i age.key -o out age.enc"
  "gpg encrypt|plain|no|$gpg_run --symmetric --cipher-algo AES256 --compress-algo none -o out plain"
  "gpg decrypt|gpg.enc|yes|$gpg_run --decrypt -o out gpg.enc"
)

mkdir results
slug() { echo "$1" | tr ' ' '_'; }

# Runs one case: warm input, no output, nothing dirty; then the timed run
# under /usr/bin/time -v for the peak resident set size.
run_case() {
  local name=$1 input=$2 check=$3 command=$4 start end
  rm -f out
  cat "$input" >/dev/null
  sync
  start=$EPOCHREALTIME
  if ! eval "/usr/bin/time -v -o time.txt $command" >/dev/null 2>run.err; then
    cat run.err >&2
    fail "$name failed"
  fi
  end=$EPOCHREALTIME
  [ -f out ] || fail "$name wrote no output"
  if [ "$check" = yes ] && ! cmp -s plain out; then fail "$name: the output differs from the original"; fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }' >>"results/$(slug "$name").time"
  awk -F': ' '/Maximum resident set size/ { print $2 }' time.txt >>"results/$(slug "$name").rss"
  awk -F': ' '/User time|System time/ { cpu += $2 } END { printf "%.6f\n", cpu }' time.txt >>"results/$(slug "$name").cpu"
}

# Seconds that raw AES-256-GCM with one context takes over `bytes`, from
# keymgmt_bench's RawGcm/1048576 (wall-clock time, like the runs).
raw_gcm() {
  "$bench" --benchmark_filter='^RawGcm/1048576$' --benchmark_repetitions=1 --benchmark_min_time=0.5 \
    --benchmark_out=gcm.csv --benchmark_out_format=csv >/dev/null 2>&1 || fail "keymgmt_bench failed"
  awk -F, -v bytes="$bytes" '
    $1 == "\"RawGcm/1048576\"" {
      scale = ($5 == "ns") ? 1e-9 : ($5 == "us") ? 1e-6 : ($5 == "ms") ? 1e-3 : 1
      printf "%.6f\n", $3 * scale * bytes / 1048576
    }' gcm.csv >>results/raw_gcm.time
}

echo "Running $rounds rounds of ${#cases[@]} timed runs and raw GCM ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)) ..."
for ((round = 0; round < rounds; ++round)); do
  printf '  round %d/%d\n' $((round + 1)) "$rounds"
  for i in $(seq 0 $((${#cases[@]} - 1)) | shuf); do
    IFS='|' read -r name input check command <<<"${cases[$i]}"
    run_case "$name" "$input" "$check" "$command"
  done
  raw_gcm
done
rm -f out

# ---------------------------------------------------------------------------
# Report

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g "$1" | awk -v m="$2" '{ v[NR] = $1 } END { printf "%.0f%%", (m > 0) ? 100 * (v[NR] - v[1]) / m : 0 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

cp_time=$(median results/cp.time)
gcm_time=$(median results/raw_gcm.time)
limit=$(awk -v a="$cp_time" -v b="$gcm_time" 'BEGIN { printf "%.6f", a + b }')

echo
echo "== $size_mib MiB, $rounds rounds, medians of wall-clock time ($(nproc) cores, load average now $(cut -d' ' -f1-3 /proc/loadavg))"
echo "   limit = cp + raw AES-256-GCM over the same bytes on one core = $(printf '%.3f' "$cp_time") s + $(printf '%.3f' "$gcm_time") s = $(printf '%.3f' "$limit") s"
echo "   spread = (slowest - fastest) / median; cpu s = median user + system time of the process (both cores)"
echo
printf '%-30s %9s %7s %7s %8s %8s %13s\n' "run" "median s" "spread" "x cp" "x limit" "cpu s" "peak RSS"
declare -A med rss
for entry in "${cases[@]}"; do
  IFS='|' read -r name _ _ _ <<<"$entry"
  file=results/$(slug "$name")
  med[$name]=$(median "$file.time")
  rss[$name]=$(sort -n "$file.rss" | tail -1)
  printf '%-30s %9.3f %7s %7s %8s %8.3f %9.1f MiB\n' "$name" "${med[$name]}" "$(spread "$file.time" "${med[$name]}")" \
    "$(ratio "${med[$name]}" "$cp_time")" "$(ratio "${med[$name]}" "$limit")" "$(median "$file.cpu")" \
    "$(awk -v k="${rss[$name]}" 'BEGIN { print k / 1024 }')"
done
printf '%-30s %9.3f %7s\n' "raw AES-256-GCM (same bytes)" "$gcm_time" "$(spread results/raw_gcm.time "$gcm_time")"

echo
met=0
missed=0
goal() {
  if awk "BEGIN { exit !($2) }"; then
    printf '  met      %s\n' "$1"
    met=$((met + 1))
  else
    printf '  NOT MET  %s\n' "$1"
    missed=$((missed + 1))
  fi
}
enc=${med[keymgmt encrypt-file]}
dec=${med[keymgmt decrypt-file]}
stream=${med[keymgmt decrypt-file stream]}
stream_enc=${med[keymgmt encrypt-stream]}
echo "Goals ($size_mib MiB):"
goal "encrypt-file within 15% of the limit ($(ratio "$enc" "$limit") x)" "$enc <= 1.15 * $limit"
goal "decrypt-file within 15% of the limit ($(ratio "$dec" "$limit") x)" "$dec <= 1.15 * $limit"
goal "encrypt-file faster than openssl enc ($(ratio "$enc" "${med[openssl enc]}") x) and age ($(ratio "$enc" "${med[age encrypt]}") x)" \
  "$enc < ${med[openssl enc]} && $enc < ${med[age encrypt]}"
goal "decrypt-file faster than openssl dec ($(ratio "$dec" "${med[openssl dec]}") x) and age ($(ratio "$dec" "${med[age decrypt]}") x)" \
  "$dec < ${med[openssl dec]} && $dec < ${med[age decrypt]}"
goal "peak RSS under 16 MiB (encrypt-file $((${rss[keymgmt encrypt-file]} / 1024)) MiB, decrypt-file $((${rss[keymgmt decrypt-file]} / 1024)) MiB, encrypt-stream $((${rss[keymgmt encrypt-stream]} / 1024)) MiB, stream-form decrypt-file $((${rss[keymgmt decrypt-file stream]} / 1024)) MiB)" \
  "${rss[keymgmt encrypt-file]} < 16384 && ${rss[keymgmt decrypt-file]} < 16384 && ${rss[keymgmt encrypt-stream]} < 16384 && ${rss[keymgmt decrypt-file stream]} < 16384"
goal "encrypt-stream at most 1.2 x encrypt-file ($(ratio "$stream_enc" "$enc") x)" "$stream_enc <= 1.2 * $enc"
goal "stream-form decrypt-file at most 1.2 x the whole-file form ($(ratio "$stream" "$dec") x)" "$stream <= 1.2 * $dec"
echo "Goals met: $met, not met: $missed"

# cp does the same work in every run: when its own times spread widely, the
# machine slowed runs at random in this sitting (on the development VM: the
# kernel's first touch of page-cache memory that the host had taken back,
# README "Performance"), and every median above carries some of that.
cp_spread=$(spread results/cp.time "$cp_time" | tr -d '%')
if [ "$cp_spread" -gt 50 ]; then
  echo
  echo "Not a calm sitting: cp's own times spread by ${cp_spread}% (calm: under 50%)."
  echo "Runs were slowed at random; compare the spreads above, and run again for figures to quote."
fi
