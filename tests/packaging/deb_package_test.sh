#!/usr/bin/env bash
# Builds the Debian package with `cpack -G DEB` from the build directory and
# checks with dpkg-deb that it names itself and holds the programs, the
# libraries, the headers, the CMake package and the manual pages.
#
# Usage: deb_package_test.sh BUILD_DIR CPACK VERSION
set -euo pipefail
build_dir=$1 cpack=$2 version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build_dir" && "$cpack" -G DEB -B "$work")
debs=("$work"/tarvok_"$version"_*.deb)
[[ -f ${debs[0]} ]] || { echo "FAILED: cpack made no tarvok_${version}_*.deb"; exit 1; }
deb=${debs[0]}
echo "package: $deb"

failures=0
fail() {
  printf 'FAILED: %s\n' "$1"
  failures=$((failures + 1))
}

[[ $(dpkg-deb -f "$deb" Package) == tarvok ]] || fail "package name is not tarvok"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || fail "Depends does not name the C library"
# Every installed program is compiled; none needs a shell.
[[ $(dpkg-deb -f "$deb" Depends) != *bash* ]] || fail "Depends names bash, which nothing installed needs"

# Paths in the package, without the leading "./"; the library folder may
# carry the multiarch triplet.
listing=$(dpkg-deb -c "$deb")
contents=$(awk '{ sub(/^\.\//, "", $6); print $6 }' <<<"$listing")
expected=(
  usr/bin/linkforge usr/bin/defaults_dump usr/bin/diskwatch_host usr/bin/envprobe usr/bin/envprobe_launch
  'usr/lib/([^/]+/)?libtarvok_utils\.a' 'usr/lib/([^/]+/)?libtarvok_diskwatch\.a'
  usr/include/tarvok/directory.h usr/include/tarvok/match_prefix.h usr/include/tarvok/tarvok_config.h
  usr/include/tarvok/tarvok_debug.h usr/include/tarvok/tarvok_priv.h usr/include/tarvok/diskwatch.h
  usr/include/tarvok/param_info_tables.h usr/include/tarvok/param_lookup.h
  'usr/lib/([^/]+/)?cmake/tarvok/tarvokConfig\.cmake' 'usr/lib/([^/]+/)?cmake/tarvok/tarvokConfigVersion\.cmake'
  'usr/lib/([^/]+/)?cmake/tarvok/tarvokTargets\.cmake'
  usr/share/man/man1/linkforge.1 usr/share/man/man1/defaults_dump.1 usr/share/man/man1/diskwatch_host.1
  usr/share/man/man1/envprobe.1 usr/share/man/man1/envprobe_launch.1 usr/share/man/man3/diskwatch.3
)
for path in "${expected[@]}"; do
  grep -Eqx -- "$path" <<<"$contents" || fail "no $path in the package"
done
# The programs are executable in the package.
for program in linkforge defaults_dump diskwatch_host envprobe envprobe_launch; do
  grep -Eq "^-rwxr-xr-x .* \./usr/bin/$program\$" <<<"$listing" || fail "usr/bin/$program is not executable"
done

[[ $failures -eq 0 ]] || exit 1
echo "ok: the package holds the programs, libraries, headers, CMake package and manual pages"
