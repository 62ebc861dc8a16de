#!/usr/bin/env bash
# Checks that the tests catch the faults they are meant to catch: applies each
# one-line mutation of tests/mutations.txt in turn to a scratch copy of the
# tree (never to this one), builds it, runs the tests named for it, and
# reports every mutation that survived (its tests still passed). Exit status
# non-zero when a mutation survived, did not build, or no longer finds its
# line. Not part of CI: every mutation is a rebuild.
#
#   ./scripts/mutation-check.sh [mutation name]...   all, or only those named
#   VTKM_MUTATIONS=file      another list (default tests/mutations.txt)
#   VTKM_MUTATION_JOBS=N     build jobs (default 2)
#   VTKM_MUTATION_TIMEOUT=S  time limit of a test without one of its own (120)
#   VTKM_MUTATION_KEEP=1     keep the scratch folder (printed) afterwards
#
# The list holds one block per mutation, blocks separated by blank lines,
# lines starting with '#' ignored:
#   name:    a short name
#   file:    the file, relative to the top of the tree
#   find:    the exact line to replace (after "find: "; leading blanks count)
#   replace: the line that replaces it
#   targets: the build targets those tests need (test runners, programs)
#   tests:   a CTest regular expression naming the tests that must fail
#   breaks:  the property the mutation breaks, in a sentence
# Only the targets of the mutations run are built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
list=${VTKM_MUTATIONS:-tests/mutations.txt}
jobs=${VTKM_MUTATION_JOBS:-2}
timeout=${VTKM_MUTATION_TIMEOUT:-120}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vtkm-mutation-XXXXXX")
cleanup() {
  if [ "${VTKM_MUTATION_KEEP:-0}" = 1 ]; then
    echo "scratch folder kept: $scratch"
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

# The tree as it is now, committed or not, without build folders.
echo "== Copying the tree to $scratch/tree"
mkdir "$scratch/tree"
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$scratch/tree"

# Parses the list into parallel arrays.
names=() files=() finds=() replaces=() targets=() tests=() breaks=()
flush() {
  [ -n "$name" ] || return 0
  names+=("$name") files+=("$file") finds+=("$find") replaces+=("$replace") targets+=("$target")
  tests+=("$test") breaks+=("$break")
  name="" file="" find="" replace="" target="" test="" break=""
}
name="" file="" find="" replace="" target="" test="" break=""
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    '#'*) ;;
    '') flush ;;
    'name: '*) name=${line#name: } ;;
    'file: '*) file=${line#file: } ;;
    'find: '*) find=${line#find: } ;;
    'replace: '*) replace=${line#replace: } ;;
    'targets: '*) target=${line#targets: } ;;
    'tests: '*) test=${line#tests: } ;;
    'breaks: '*) break=${line#breaks: } ;;
    *) echo "error: $list: cannot read the line: $line" >&2; exit 2 ;;
  esac
done <"$list"
flush

wanted() {
  local w
  for w in "${selected[@]}"; do [ "$w" = "$1" ] && return 0; done
  return 1
}
selected=("$@")

# The build folder sits in the copy as build/ does in the tree, and ccache
# ignores the folder's absolute path, so that a second run's unmutated files
# are cache hits of the first.
echo "== Configuring the scratch build"
build=$scratch/tree/build
export CCACHE_BASEDIR=$scratch/tree CCACHE_NOHASHDIR=1
# Compiled for speed of building: no optimisation, no debug information.
cmake -S "$scratch/tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DVTKM_BUILD_TESTS=ON -DVTKM_BUILD_TOOLS=ON -DVTKM_BUILD_BENCH=OFF \
  >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 2; }
needed=()
for i in "${!names[@]}"; do
  [ ${#selected[@]} -eq 0 ] || wanted "${names[$i]}" || continue
  read -r -a more <<<"${targets[$i]}"
  needed+=("${more[@]}")
done
[ ${#needed[@]} -gt 0 ] || { echo "error: no mutation selected, or none names its targets" >&2; exit 2; }
read -r -a needed <<<"$(printf '%s\n' "${needed[@]}" | sort -u | tr '\n' ' ')"
echo "== Building the unmutated tree: ${needed[*]}"
cmake --build "$build" -j "$jobs" --target "${needed[@]}" >"$scratch/build.log" 2>&1 ||
  { tail -50 "$scratch/build.log"; exit 2; }

killed=() survived=() broken=()
for i in "${!names[@]}"; do
  [ ${#selected[@]} -eq 0 ] || wanted "${names[$i]}" || continue
  name=${names[$i]} mutated="$scratch/tree/${files[$i]}"
  echo "== ${name}: ${breaks[$i]}"
  if [ ! -f "$mutated" ]; then
    echo "   no file ${files[$i]}"; broken+=("$name (no file ${files[$i]})"); continue
  fi
  count=$(FIND="${finds[$i]}" awk 'BEGIN { n = 0 } $0 == ENVIRON["FIND"] { n++ } END { print n }' "$mutated")
  if [ "$count" != 1 ]; then
    echo "   the line to replace occurs $count times in ${files[$i]}"
    broken+=("$name (line found $count times)"); continue
  fi
  selected_tests=$(ctest --test-dir "$build" -N -R "${tests[$i]}" | sed -n 's/^Total Tests: //p')
  if [ "${selected_tests:-0}" = 0 ]; then
    echo "   no test matches '${tests[$i]}'"; broken+=("$name (no tests)"); continue
  fi
  cp -p "$mutated" "$scratch/original"
  FIND="${finds[$i]}" REPLACE="${replaces[$i]}" \
    awk '$0 == ENVIRON["FIND"] { print ENVIRON["REPLACE"]; next } { print }' "$scratch/original" >"$mutated"
  read -r -a mine <<<"${targets[$i]}"
  if ! cmake --build "$build" -j "$jobs" --target "${mine[@]}" >"$scratch/build.log" 2>&1; then
    echo "   does not build:"; tail -20 "$scratch/build.log" | sed 's/^/   /'
    broken+=("$name (does not build)")
  elif ctest --test-dir "$build" -R "${tests[$i]}" --no-tests=error --timeout "$timeout" -j "$jobs" \
      >"$scratch/test.log" 2>&1; then
    echo "   SURVIVED: every test of '${tests[$i]}' passed"
    survived+=("$name")
  else
    echo "   killed, of $selected_tests tests these failed:"
    sed -n '/tests FAILED:/,$p' "$scratch/test.log" | grep -E ' - ' | head -8 | sed 's/^\s*/   /'
    killed+=("$name")
  fi
  cp -p "$scratch/original" "$mutated"
  touch "$mutated"
done

echo "== Summary"
echo "killed:   ${#killed[@]} ${killed[*]:-}"
echo "survived: ${#survived[@]} ${survived[*]:-}"
[ ${#broken[@]} -eq 0 ] || printf 'broken:   %s\n' "${broken[@]}"
[ ${#survived[@]} -eq 0 ] && [ ${#broken[@]} -eq 0 ]
