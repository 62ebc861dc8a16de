#!/usr/bin/env bash
# The shape rules of the product code (platform/, services/, FileSystem/,
# KeyManagement/, tools/), measured by clang-tidy:
#   - no function longer than 60 lines (readability-function-size: the lines
#     after the one with the body's opening brace, up to the one with its
#     closing brace);
#   - private and protected data members are named name_
#     (readability-identifier-naming).
# Measures every product source that BUILD/compile_commands.json lists, and
# the product headers they include; two at a time.
#
#   scripts/lint.sh BUILD [SOURCE]
#
# SOURCE is the tree whose product folders are measured (default: this
# checkout). Prints one line per offence. Exit 0: none; 1: offences or a
# source clang-tidy could not read; 77: no clang-tidy or no compile database
# (CTest reports the test as skipped).
set -euo pipefail

build=${1:?usage: scripts/lint.sh BUILD [SOURCE]}
source=$(cd "${2:-$(dirname "$0")/..}" && pwd)
tidy=${CLANG_TIDY:-clang-tidy}
if ! command -v "$tidy" >/dev/null; then
  echo "lint: $tidy not found; nothing measured"
  exit 77
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json missing (configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON)"
  exit 77
fi

product="$source/(platform|services|FileSystem|KeyManagement|tools)/"
config='{Checks: "-*,readability-function-size,readability-identifier-naming",
  CheckOptions: [{key: readability-function-size.LineThreshold, value: 60},
                 {key: readability-identifier-naming.PrivateMemberSuffix, value: _},
                 {key: readability-identifier-naming.ProtectedMemberSuffix, value: _}]}'

mapfile -t sources < <(grep -o '"file": *"[^"]*"' "$build/compile_commands.json" |
  sed 's/^"file": *"//; s/"$//' | grep -E "^$product" | sort -u)
if [ ${#sources[@]} -eq 0 ]; then
  echo "lint: no product sources under $source in $build/compile_commands.json" >&2
  exit 1
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 4 -P 2 "$tidy" -p "$build" --quiet --config="$config" --header-filter="^$product" \
    >"$out" 2>&1 || status=$?

# A header included by several sources is reported once per source.
offences=$(grep -E '^[^ ].*: (warning|error): ' "$out" | sort -u || true)
sizes=$(grep -E ': note: [0-9]+ lines including' "$out" | sort -u || true)
if [ -n "$offences" ]; then
  echo "$offences"
  [ -n "$sizes" ] && echo "$sizes"
  exit 1
fi
if [ $status -ne 0 ]; then
  cat "$out" >&2
  exit 1
fi
echo "lint: ${#sources[@]} sources, no function over 60 lines, members named name_"
