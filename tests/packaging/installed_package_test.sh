#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a stranger would:
# an out-of-tree host program found through find_package(tarvok) measures a
# tree (checked against du and find) and looks up a default (checked against
# the installed defaults_dump); the installed launcher, run from elsewhere,
# finds the installed envprobe; the installed programs name the version.
#
# Usage: installed_package_test.sh BUILD_DIR CONSUMER_SOURCE_DIR GENERATOR CXX CXX_FLAGS VERSION
set -euo pipefail
build_dir=$1 consumer_source=$2 generator=$3 cxx=$4 cxx_flags=$5 version=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0

# Compares an expected and an actual text, reporting under a description.
check() {
  local what=$1 expected=$2 actual=$3
  if [[ $expected == "$actual" ]]; then
    printf 'ok: %s\n' "$what"
  else
    printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$what" "$expected" "$actual"
    failures=$((failures + 1))
  fi
}

cmake --install "$build_dir" --prefix "$prefix"
cmake -S "$consumer_source" -B "$work/consumer" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags"
cmake --build "$work/consumer"

# A tree with what the counting rules treat specially: nested and empty
# directories, a file with a second name, a symbolic link, a sparse file.
tree=$work/tree
mkdir -p "$tree/job/output/logs" "$tree/job/empty"
head -c 100000 /dev/urandom > "$tree/job/input.bin"
printf 'done\n' > "$tree/job/output/logs/job.log"
ln "$tree/job/input.bin" "$tree/job/output/input_again.bin"
ln -s ../input.bin "$tree/job/output/link"
truncate -s 10M "$tree/job/output/sparse.img"

# The key is given in lower case: the lookup ignores letter case.
consumer_output=$("$work/consumer/tarvok_consumer" "$tree/job" console_devices)
own_bytes=$(( $(stat -c %b "$tree/job") * 512 ))
du_bytes=$(du -s -B1 "$tree/job" | cut -f1)
find_count=$(find "$tree/job" -mindepth 1 | wc -l)
listing_line=$(cd "$work" && "$prefix/bin/defaults_dump" | grep -x 'CONSOLE_DEVICES = .*')
check "host linked from the package measures as du -s -B1 less the start's own blocks, and find" \
  "$(printf 'execute_size %s\nfile_count %s\n%s' "$((du_bytes - own_bytes))" "$find_count" "$listing_line")" \
  "$consumer_output"

launcher_output=$(cd / && env -u ENVPROBE "$prefix/bin/envprobe_launch" | tail -n 1)
check "installed envprobe_launch run from / finds the installed envprobe" "SUCCESS" "$launcher_output"

for program in diskwatch_host envprobe_launch; do
  check "installed $program --version" "$program (Tarvok) $version" "$("$prefix/bin/$program" --version)"
done

[[ $failures -eq 0 ]]
