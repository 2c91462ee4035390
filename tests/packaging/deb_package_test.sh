#!/usr/bin/env bash
# Checks the Debian packages that `cpack -G DEB` made: exactly two, split as
# Debian splits a library. tarvok holds the programs and their manual pages,
# and depends on the shared libraries' packages that dpkg-shlibdeps finds;
# libtarvok-dev holds the headers, the static libraries, the CMake package
# and diskwatch(3), and depends on nothing. Each file is in one package
# only, and each package has its copyright file and a changelog whose latest
# entry is the package's version.
#
# Usage: deb_package_test.sh DEB_DIR VERSION MAINTAINER
set -euo pipefail
deb_dir=$1 version=$2 maintainer=$3
source "$(dirname "$0")/../support/require_tool.sh"
source "$(dirname "$0")/deb_prerequisites.sh"
require_packages_made "$deb_dir"
require_tool dpkg-deb dpkg
require_tool dpkg-parsechangelog dpkg-dev

failures=0
fail() {
  printf 'FAILED: %s\n' "$1"
  failures=$((failures + 1))
}

architecture=$(dpkg --print-architecture)
programs_deb=$deb_dir/tarvok_${version}_$architecture.deb
development_deb=$deb_dir/libtarvok-dev_${version}_$architecture.deb
made=$(cd "$deb_dir" && ls -- *.deb)
expected_debs=$(printf '%s\n' "${development_deb##*/}" "${programs_deb##*/}")
if [[ $made != "$expected_debs" ]]; then
  printf 'FAILED: the packages made are not %s:\n%s\n' "$(echo $expected_debs)" "$made"
  exit 1
fi

# The regular files in a package (paths without the leading "./"), each
# matched exactly once by the package's patterns; the library folder may
# carry the multiarch triplet. A file no pattern matches, or a pattern no
# file matches, fails.
check_contents() {
  local deb=$1 files path pattern
  shift
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }')
  for pattern in "$@"; do
    [[ $(grep -Ecx -- "$pattern" <<<"$files") -eq 1 ]] || fail "${deb##*/}: no single file matching $pattern"
  done
  while read -r path; do
    for pattern in "$@"; do
      [[ $path =~ ^$pattern$ ]] && continue 2
    done
    fail "${deb##*/}: $path does not belong in it"
  done <<<"$files"
}

libdir='usr/lib(/[^/]+)?'
check_contents "$programs_deb" \
  usr/bin/linkforge usr/bin/defaults_dump usr/bin/diskwatch_host usr/bin/envprobe usr/bin/envprobe_launch \
  'usr/share/man/man1/linkforge\.1\.gz' 'usr/share/man/man1/defaults_dump\.1\.gz' \
  'usr/share/man/man1/diskwatch_host\.1\.gz' 'usr/share/man/man1/envprobe\.1\.gz' \
  'usr/share/man/man1/envprobe_launch\.1\.gz' \
  usr/share/doc/tarvok/copyright 'usr/share/doc/tarvok/changelog\.gz'
check_contents "$development_deb" \
  'usr/include/tarvok/directory\.h' 'usr/include/tarvok/match_prefix\.h' 'usr/include/tarvok/tarvok_config\.h' \
  'usr/include/tarvok/tarvok_debug\.h' 'usr/include/tarvok/tarvok_priv\.h' 'usr/include/tarvok/diskwatch\.h' \
  'usr/include/tarvok/param_info_tables\.h' 'usr/include/tarvok/param_lookup\.h' \
  "$libdir/libtarvok_utils\\.a" "$libdir/libtarvok_diskwatch\\.a" \
  "$libdir/cmake/tarvok/tarvokConfig\\.cmake" "$libdir/cmake/tarvok/tarvokConfigVersion\\.cmake" \
  "$libdir/cmake/tarvok/tarvokTargets\\.cmake" "$libdir/cmake/tarvok/tarvokTargets-[a-z]+\\.cmake" \
  'usr/share/man/man3/diskwatch\.3\.gz' \
  usr/share/doc/libtarvok-dev/copyright 'usr/share/doc/libtarvok-dev/changelog\.gz'

# The programs are executable.
for program in linkforge defaults_dump diskwatch_host envprobe envprobe_launch; do
  grep -Eq "^-rwxr-xr-x .* \./usr/bin/$program\$" <<<"$(dpkg-deb -c "$programs_deb")" ||
    fail "usr/bin/$program is not executable"
done

# The control fields a builder chooses or the split decides.
check_field() {
  local deb=$1 field=$2 expected=$3 actual
  actual=$(dpkg-deb -f "$deb" "$field")
  [[ $actual == "$expected" ]] || fail "${deb##*/}: $field is \"$actual\", not \"$expected\""
}
for deb_and_package_and_section in "$programs_deb tarvok utils" "$development_deb libtarvok-dev libdevel"; do
  read -r deb package section <<<"$deb_and_package_and_section"
  check_field "$deb" Package "$package"
  check_field "$deb" Version "$version"
  check_field "$deb" Section "$section"
  check_field "$deb" Maintainer "$maintainer"
done
# The development files need nothing at run time; the programs need the C
# library and what else dpkg-shlibdeps found, each a shared library's package.
check_field "$development_deb" Depends ""
programs_depends=$(dpkg-deb -f "$programs_deb" Depends)
[[ $programs_depends == *libc6* ]] || fail "tarvok's Depends does not name the C library: $programs_depends"
while read -r dependency; do
  [[ $dependency == lib* ]] || fail "tarvok depends on $dependency, which is no shared library's package"
done < <(tr ',' '\n' <<<"$programs_depends" | awk '{ print $1 }')

# Each package's changelog is in the Debian format, and its latest entry is
# this version; its copyright file is in the machine-readable format.
for deb_and_package in "$programs_deb tarvok" "$development_deb libtarvok-dev"; do
  read -r deb package <<<"$deb_and_package"
  changelog_version=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/changelog.gz" |
    gzip -dc | dpkg-parsechangelog -l - -SVersion)
  [[ $changelog_version == "$version" ]] ||
    fail "${deb##*/}: the changelog's latest entry is $changelog_version, not $version"
  # sed reads to the end: head would leave tar writing the rest of the file
  # into a closed pipe when the file spans two of tar's records (SIGPIPE).
  copyright_format=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright" | sed -n 1p)
  [[ $copyright_format == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "${deb##*/}: the copyright file does not start with the machine-readable format's line"
done

[[ $failures -eq 0 ]] || exit 1
echo "ok: tarvok holds the programs, libtarvok-dev the development files, each with its copyright and changelog"
