#!/usr/bin/env bash
# cpack makes no packages of a build whose programs are less hardened than
# Debian hardens its own: the source is configured as such a build (nothing
# is built) in a scratch folder, and cpack must stop before it installs
# anything to package, giving the reason and the way the packages are made
# instead.
#
# Usage: unhardened_build_test.sh BUILD SOURCE_DIR GENERATOR CMAKE CPACK
#   BUILD is one of the kinds in the table below.
set -euo pipefail
build=$1 source_dir=$2 generator=$3 cmake=$4 cpack=$5
source "$(dirname "$0")/../support/require_tool.sh"

# Each kind of build: its configure options and the reason cpack must give.
case $build in
  debug) options=(-DCMAKE_BUILD_TYPE=Debug) reason="a Debug build is not optimised" ;;
  clang)
    require_tool clang++ clang
    options=(-DCMAKE_CXX_COMPILER=clang++) reason="built with Clang, the programs call fewer"
    ;;
  sanitize) options=(-DTARVOK_SANITIZE=ON) reason="a sanitizer build's programs are not hardened" ;;
  tsan) options=(-DTARVOK_TSAN=ON) reason="a sanitizer build's programs are not hardened" ;;
  *)
    echo "unknown build $build" >&2
    exit 2
    ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" -S "$source_dir" -B "$work/build" -G "$generator" -DBUILD_TESTING=OFF "${options[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; echo "FAILED: configuring the $build build"; exit 1; }

status=0
output=$(cd "$work/build" && "$cpack" -G DEB -B "$work/debs" 2>&1) || status=$?
# cpack folds its message's lines: compared as one line.
message=$(tr -s ' \n' ' ' <<<"$output")
failures=0
fail() {
  printf 'FAILED: %s\n' "$1"
  failures=$((failures + 1))
}
[[ $message == *"this build is not packaged: $reason"* ]] || fail "cpack did not say \"$reason\""
[[ $message == *"cmake --workflow --preset package"* ]] || fail "cpack did not name the package workflow"
[[ $message != *"Install project"* ]] || fail "cpack went on to install the $build build"

if [[ $failures -ne 0 ]]; then
  printf 'cpack said (status %d):\n%s\n' "$status" "$output"
  exit 1
fi
echo "ok: cpack stopped in the $build build, saying: $reason"
