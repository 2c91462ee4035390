#!/usr/bin/env bash
# Prints the time, in seconds since the epoch, that the packages made from a
# source folder date their files to: the time of its last commit, or, outside
# a git checkout, the date of the changelog's latest entry.
#
# Usage: source_date_epoch.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
git -C "$source_dir" log -1 --format=%ct 2>/dev/null ||
  dpkg-parsechangelog -l "$source_dir/cmake/deb/changelog" -STimestamp
