#!/usr/bin/env bash
# linkforge demonstration: a link made, a refused one, and the on-error log.
set -euo pipefail
: "${LINKFORGE:?path of the linkforge program}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export TARVOK_CONFIG="$scratch/tarvok_config"

linkforge() { "$LINKFORGE" "$@"; }

show() {
  printf '$ %s\n' "$*"
  local status=0
  "$@" 2>&1 || status=$?
  printf '  (exit status %d)\n' "$status"
}

echo 'report for the team' > report.txt
show linkforge -verbose report-copy.txt report.txt
show stat -c '%n: inode %i, %h links' report.txt report-copy.txt
show linkforge report-copy.txt report.txt
show linkforge new-name.txt no-such-file.txt
echo 'this line is not a setting' > tarvok_config
echo '# with a malformed configuration file, the on-error log appears at exit:'
show linkforge -v second-copy.txt report.txt
