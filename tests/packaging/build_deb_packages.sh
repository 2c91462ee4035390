#!/usr/bin/env bash
# Makes the Debian packages of a build directory with `cpack -G DEB` into
# OUT_DIR (emptied first), with every time stamp in them set from
# SOURCE_DATE_EPOCH: the caller's if set, else the source's
# (source_date_epoch.sh).
#
# Usage: build_deb_packages.sh SOURCE_DIR BUILD_DIR CPACK OUT_DIR
set -euo pipefail
source_dir=$1 build_dir=$2 cpack=$3 out_dir=$4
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

(cd "$build_dir" && "$cpack" -G DEB -B "$out_dir")
