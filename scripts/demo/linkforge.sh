#!/usr/bin/env bash
# linkforge demonstration, in the folder given as argument: a link made, two
# refused, and the on-error log of a faulty configuration.
set -euo pipefail
source "$(dirname "$0")/common.sh"
: "${LINKFORGE:?set LINKFORGE to the built linkforge}"

section "linkforge: give an existing file a second name (a hard link)"
enter_fresh_directory "$1"
run --to report.txt echo 'report for the team'
run "$LINKFORGE" -verbose report-copy.txt report.txt
expect_status 0
run stat -c '%n: inode %i, %h links' report.txt report-copy.txt
say "The destination exists now; a failure exits with the system's error number:"
run "$LINKFORGE" report-copy.txt report.txt
expect_status 17
run "$LINKFORGE" new-name.txt no-such-file.txt
expect_status 2
say "A malformed configuration file does not stop the link; its error appears at exit:"
run --to tarvok_config echo 'this line is not a setting'
run env TARVOK_CONFIG=tarvok_config "$LINKFORGE" -v second-copy.txt report.txt
expect_status 0
