#!/usr/bin/env bash
# Installs the project into a scratch folder and uses it as a stranger would:
# an out-of-tree host program found through find_package(tarvok) measures a
# tree (checked against du and find) and looks up a default (checked against
# the installed defaults_dump); the installed launcher, run from elsewhere,
# finds the installed envprobe; the installed programs name the version.
#
# The project is installed either from a build directory (cmake --install,
# every component under one prefix), or from the Debian packages in a folder,
# each unpacked into a root of its own: the host is then built against the
# development package alone, and the programs run from the other.
#
# Usage: installed_package_test.sh install BUILD_DIR CONSUMER_SOURCE_DIR GENERATOR CXX CXX_FLAGS VERSION
#        installed_package_test.sh deb DEB_DIR CONSUMER_SOURCE_DIR GENERATOR CXX CXX_FLAGS VERSION
set -euo pipefail
mode=$1 from=$2 consumer_source=$3 generator=$4 cxx=$5 cxx_flags=$6 version=$7
source "$(dirname "$0")/../support/require_tool.sh"
source "$(dirname "$0")/deb_prerequisites.sh"
# What the host measures is checked against du and find.
require_tool du coreutils
require_tool find findutils
if [[ $mode == deb ]]; then
  require_packages_made "$from"
  require_tool dpkg-deb dpkg
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

# The prefixes the development files and the programs are found under.
case $mode in
  install)
    cmake --install "$from" --prefix "$work/prefix"
    development_prefix=$work/prefix programs_prefix=$work/prefix
    ;;
  deb)
    dpkg-deb -x "$from"/libtarvok-dev_"$version"_*.deb "$work/development_root"
    dpkg-deb -x "$from"/tarvok_"$version"_*.deb "$work/programs_root"
    development_prefix=$work/development_root/usr programs_prefix=$work/programs_root/usr
    ;;
  *)
    echo "unknown mode $mode: install or deb" >&2
    exit 2
    ;;
esac

cmake -S "$consumer_source" -B "$work/consumer" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$development_prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags"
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
listing_line=$(cd "$work" && "$programs_prefix/bin/defaults_dump" | grep -x 'CONSOLE_DEVICES = .*')
check "host linked from the package measures as du -s -B1 less the start's own blocks, and find" \
  "$(printf 'execute_size %s\nfile_count %s\n%s' "$((du_bytes - own_bytes))" "$find_count" "$listing_line")" \
  "$consumer_output"

launcher_output=$(cd / && env -u ENVPROBE "$programs_prefix/bin/envprobe_launch" | tail -n 1)
check "installed envprobe_launch run from / finds the installed envprobe" "SUCCESS" "$launcher_output"

for program in diskwatch_host envprobe_launch; do
  check "installed $program --version" "$program (Tarvok) $version" "$("$programs_prefix/bin/$program" --version)"
done

[[ $failures -eq 0 ]]
