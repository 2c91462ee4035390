#!/usr/bin/env bash
# Builds the Debian packages twice, as they are always built
# (build_deb_packages.sh), from two copies of the source at paths of
# different lengths, each built in a folder of its own, with one
# SOURCE_DATE_EPOCH (the source's: source_date_epoch.sh), and checks that the
# two builds give the same bytes.
#
# The copies hold the files git knows of, as they are in the working tree
# (uncommitted changes included); outside a git checkout, every file but
# the build directory BUILD_DIR.
#
# The packages are built alike whatever the calling tree is: a sanitizer
# build has nothing to add to the default build's run of this test, and
# skips it (status 77).
#
# Usage: reproducible_package_test.sh SOURCE_DIR BUILD_DIR CMAKE CPACK [sanitized]
set -euo pipefail
source_dir=$1 build_dir=$2 cmake=$3 cpack=$4 build_kind=${5:-}
here=$(dirname "$0")
source "$here/../support/require_tool.sh"
source "$here/deb_prerequisites.sh"

if [[ $build_kind == sanitized ]]; then
  echo "skipped: the packages are built afresh, as in the default build, which runs this test"
  exit 77
fi
# What build_deb_packages.sh needs, asked before the two builds; dpkg-deb
# describes the packages when they differ.
require_package_tools
require_tool dpkg-deb dpkg

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Copies the source into a new folder.
copy_source() {
  local destination=$1
  mkdir -p "$destination"
  if git -C "$source_dir" rev-parse --show-toplevel >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
      (cd "$source_dir" && tar --null --no-recursion --ignore-failed-read -cf - --files-from=-) |
      tar -C "$destination" -xf -
  else
    tar -C "$source_dir" --exclude="./$(realpath --relative-to="$source_dir" "$build_dir")" -cf - . |
      tar -C "$destination" -xf -
  fi
}

# Each package's file listing and its files' checksums.
describe_packages() {
  local deb
  for deb in "$1"/*.deb; do
    dpkg-deb -c "$deb"
    dpkg-deb -I "$deb" md5sums
  done
}

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(bash "$here/source_date_epoch.sh" "$source_dir")}

# Copies the source into COPY and builds it in COPY-build, and its packages
# in COPY-debs; what the steps print goes to COPY.log.
build_copy() {
  local copy=$1
  {
    copy_source "$copy"
    bash "$here/build_deb_packages.sh" "$copy" "$copy-build" "$copy-debs" "$cmake" "$cpack"
  } >"$copy.log" 2>&1
}

# Both at once: most of each build waits for a few large files to compile.
copies=("$work/a/src" "$work/a_much_longer_folder_name/tarvok-source")
pids=()
for copy in "${copies[@]}"; do
  mkdir -p "$(dirname "$copy")"
  build_copy "$copy" &
  pids+=($!)
done
sums=()
for i in "${!copies[@]}"; do
  copy=${copies[$i]}
  if ! wait "${pids[$i]}"; then
    cat "$copy.log"
    echo "FAILED: building the packages in $copy"
    exit 1
  fi
  sums+=("$(cd "$copy-debs" && sha256sum -- *.deb)")
  printf '%s:\n%s\n' "$copy" "${sums[-1]}"
done

if [[ ${sums[0]} != "${sums[1]}" ]]; then
  echo "FAILED: the two builds' packages differ; in their listings and checksums:"
  diff <(describe_packages "${copies[0]}-debs") <(describe_packages "${copies[1]}-debs") || true
  exit 1
fi
echo "ok: both builds made the same packages"
