#!/usr/bin/env bash
# Makes the Debian packages of a source folder as they are always made,
# whatever build a developer has configured: the source is configured with
# the package preset (g++, optimised and hardened, no tests) in BUILD_DIR,
# built there, and packaged by `cpack -G DEB` into OUT_DIR (emptied first),
# with every time stamp in the packages set from SOURCE_DATE_EPOCH: the
# caller's if set, else the source's (source_date_epoch.sh). The packages'
# Maintainer field is MAINTAINER when given, else the project's default. A
# BUILD_DIR left from an earlier run is built again only where the source
# changed.
#
# Usage: build_deb_packages.sh SOURCE_DIR BUILD_DIR OUT_DIR CMAKE CPACK [MAINTAINER]
set -euo pipefail
source_dir=$1 build_dir=$2 out_dir=$3 cmake=$4 cpack=$5
settings=()
if [[ $# -gt 5 ]]; then settings+=("-DTARVOK_PACKAGE_MAINTAINER=$6"); fi
source "$(dirname "$0")/../support/require_tool.sh"
source "$(dirname "$0")/deb_prerequisites.sh"

# Emptied first, so that a run skipped for want of a tool leaves no packages
# of an earlier run for the tests that read them.
rm -rf "$out_dir"
require_package_tools

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(bash "$(dirname "$0")/source_date_epoch.sh" "$source_dir")
fi
export SOURCE_DATE_EPOCH
echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"

"$cmake" -S "$source_dir" -B "$build_dir" --preset package "${settings[@]}"
"$cmake" --build "$build_dir"
(cd "$build_dir" && "$cpack" -G DEB -B "$out_dir")
