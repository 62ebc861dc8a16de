#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer (in build-fuzz), then runs each target for
# the given number of seconds (default 10), starting from its committed
# corpus. Prints, per target, the seconds, the executions and the corpus size.
#
#   ./scripts/fuzz.sh [seconds]
#   VTKM_FUZZ_TARGETS="path hex_text" ./scripts/fuzz.sh 60   only these targets
#   VTKM_FUZZ_MERGE=1 ./scripts/fuzz.sh 600    afterwards, add the inputs that
#                                              reach new code to fuzz/corpus/
#
# Inputs found while fuzzing stay in build-fuzz/corpus/<target>. A crash, a
# leak, a timeout or a broken invariant stops the run with a non-zero exit;
# the input that caused it is kept as build-fuzz/artifacts/<target>-*, and
# `build-fuzz/bin/<target>_fuzz <that file>` replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

seconds=${1:-10}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

# libFuzzer ships with clang's runtime libraries. clang 14 is the project's
# clang; when it cannot compile the library's headers against this system's
# C++ library (clang 14 cannot read the <ranges> of libstdc++ 12), clang 16
# is used instead.
vtkm_install_missing clang libclang-rt-14-dev
clangxx=${VTKM_FUZZ_CXX:-clang++}
if [ -z "${VTKM_FUZZ_CXX:-}" ] &&
    ! printf '#include "KeyManagement/KeyTable.h"\n' | clang++ -std=c++20 -I. -x c++ -fsyntax-only - 2>/dev/null; then
  vtkm_install_missing clang-16 libclang-rt-16-dev
  clangxx=clang++-16
fi
clangc=${clangxx/clang++/clang}
clang_major=$("$clangxx" -dumpversion | cut -d. -f1)

all_targets=(block_stream aes_container hex_text legacy_text registry_hive key_store decrypt_stream decrypt_file path)
read -r -a targets <<<"${VTKM_FUZZ_TARGETS:-${all_targets[*]}}"

echo "== Build (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
echo "   compiler: $("$clangxx" --version | head -n 1)"
CC=$clangc CXX=$clangxx cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVTKM_BUILD_FUZZ=ON -DVTKM_SANITIZE=ON -DVTKM_BUILD_TESTS=OFF -DVTKM_BUILD_BENCH=OFF -DVTKM_BUILD_TOOLS=OFF \
  >build-fuzz.configure.log 2>&1 || { cat build-fuzz.configure.log; exit 1; }
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# The targets' scratch files go to a directory of this run.
# (in memory when /dev/shm is there: the targets write files at every run).
scratch_base=${TMPDIR:-/tmp}
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; fi
scratch=$(mktemp -d "$scratch_base/vtkm-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p build-fuzz/artifacts build-fuzz/logs

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if command -v llvm-symbolizer >/dev/null; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer)}; fi

status=0
summary=()
for target in "${targets[@]}"; do
  echo "== Fuzzing $target for ${seconds}s"
  mkdir -p "build-fuzz/corpus/$target"
  log="build-fuzz/logs/$target.log"
  if TMPDIR="$scratch" "build-fuzz/bin/${target}_fuzz" "build-fuzz/corpus/$target" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=60 -rss_limit_mb=3072 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$target-" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 40 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "build-fuzz/corpus/$target" -type f | wc -l)
  summary+=("$(printf '%-15s %6ss %12s executions %7s inputs in corpus  %s' "$target" "$seconds" "${runs:-?}" "$corpus" "$result")")

  if [ "${VTKM_FUZZ_MERGE:-0}" = 1 ] && [ "$result" = ok ]; then
    merge_log="build-fuzz/logs/$target.merge.log"
    if [ "$clang_major" -ge 15 ]; then
      # The smallest set of inputs that keeps every feature of both corpora
      # replaces the committed one (the hand-made seed-* inputs are kept).
      merged=$(mktemp -d "$scratch/merged.XXXXXX")
      if TMPDIR="$scratch" "build-fuzz/bin/${target}_fuzz" -set_cover_merge=1 "$merged" "fuzz/corpus/$target" \
          "build-fuzz/corpus/$target" >"$merge_log" 2>&1; then
        find "fuzz/corpus/$target" -type f ! -name 'seed-*' -delete
        cp -n "$merged"/* "fuzz/corpus/$target/" 2>/dev/null || true
        # (libFuzzer names an input by its SHA-1: drop the copies of seeds.)
        for seed in "fuzz/corpus/$target"/seed-*; do
          if [ -e "$seed" ]; then rm -f "fuzz/corpus/$target/$(sha1sum <"$seed" | cut -d' ' -f1)"; fi
        done
      else
        status=1
        tail -n 20 "$merge_log"
      fi
    else
      TMPDIR="$scratch" "build-fuzz/bin/${target}_fuzz" -merge=1 "fuzz/corpus/$target" "build-fuzz/corpus/$target" \
        >"$merge_log" 2>&1 || { status=1; tail -n 20 "$merge_log"; }
    fi
  fi
done

echo "== Summary"
printf '%s\n' "${summary[@]}"
exit "$status"
