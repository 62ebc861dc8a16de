#!/usr/bin/env bash
# Runs scripts/lint.sh on small trees, each with one source (or a source and
# a header) and a compile database naming it, and checks the verdict and what
# it names: a function of 60 lines passes and one of 61 fails, in a source
# or a product header; a private or protected member without the trailing _
# fails; a source that does not compile fails; a long function outside the
# product folders is not measured.
#
#   tests/lint/LintTest.sh <project> <scratch>
# Exit 77 (skipped) without clang-tidy.
set -uo pipefail

project=$1
work=$2
command -v "${CLANG_TIDY:-clang-tidy}" >/dev/null || { echo "clang-tidy not found"; exit 77; }

# A function of `lines` lines as clang-tidy counts them: the lines after the
# one with the opening brace, up to the one with the closing brace.
function_of() {
  local name=$1 lines=$2 i
  echo "int $name(int x) {"
  for ((i = 0; i < lines - 1; ++i)); do echo "    x += $i;"; done
  echo "    return x; }"
}

failed=0
# run_case <name> <expected text, "" when the tree must pass> <file>=<content>...
run_case() {
  local name=$1 expected=$2
  shift 2
  local tree="$work/$name" entries="" given file
  rm -rf "$tree"
  mkdir -p "$tree/build"
  for given in "$@"; do
    file=${given%%=*}
    mkdir -p "$(dirname "$tree/$file")"
    printf '%s\n' "${given#*=}" >"$tree/$file"
    case $file in
      *.cpp)
        entries+="${entries:+,}{\"directory\": \"$tree/build\", \"file\": \"$tree/$file\","
        entries+=" \"command\": \"c++ -std=c++20 -I$tree -c $tree/$file\"}" ;;
    esac
  done
  echo "[$entries]" >"$tree/build/compile_commands.json"
  local out status
  out=$("$project/scripts/lint.sh" "$tree/build" "$tree" 2>&1)
  status=$?
  if [ -z "$expected" ] && [ $status -ne 0 ]; then
    echo "FAIL $name: a tree in shape was refused ($status):"
    echo "$out"
    failed=$((failed + 1))
  elif [ -n "$expected" ] && { [ $status -ne 1 ] || ! grep -qF -- "$expected" <<<"$out"; }; then
    echo "FAIL $name: expected a failure naming '$expected', got ($status):"
    echo "$out"
    failed=$((failed + 1))
  fi
}

run_case sixty_lines "" "platform/Short.cpp=$(function_of Fits 60)"
run_case sixty_one_lines "function 'TooLong' exceeds" "services/Long.cpp=$(function_of TooLong 61)"
run_case long_function_in_header "Header.h:" \
  "KeyManagement/Header.h=#pragma once
inline $(function_of InHeader 61)" \
  "KeyManagement/User.cpp=#include \"KeyManagement/Header.h\"
int Use() { return InHeader(1); }"
run_case private_member_without_suffix "private member 'count'" \
  "FileSystem/Member.cpp=class Counter {
public:
    int Get() const { return count; }
private:
    int count = 0;
};
int Use() { return Counter().Get(); }"
run_case protected_member_without_suffix "protected member 'size'" \
  "tools/keymgmt/Member.cpp=class Base {
protected:
    int size = 0;
};"
run_case members_with_suffix "" \
  "FileSystem/Member.cpp=class Counter {
public:
    int Get() const { return count_; }
private:
    int count_ = 0;
};
struct Plain { int count = 0; };"
run_case source_that_does_not_compile "error:" "platform/Broken.cpp=int Broken( {"
run_case outside_product_folders "" "tests/Long.cpp=$(function_of Elsewhere 200)" \
  "platform/Short.cpp=$(function_of Fits 10)"

[ $failed -eq 0 ] && echo "all lint cases passed"
exit $((failed > 0))
