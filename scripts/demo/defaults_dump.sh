#!/usr/bin/env bash
# defaults_dump demonstration, in the folder given as argument: excerpts of the
# listing and of param_perl_input, and the report when the file cannot be written.
set -euo pipefail
source "$(dirname "$0")/common.sh"
: "${DEFAULTS_DUMP:?set DEFAULTS_DUMP to the built defaults_dump}"

section "defaults_dump: the compiled-in configuration defaults"
enter_fresh_directory "$1"
say "defaults_dump lists every row of the defaults table (KEY = \"text\", or KEY = NULL" \
    "without a default), writes the same rows as KEY,text lines to param_perl_input in" \
    "the current folder for a script to read, then echoes its 2nd, 4th, 6th ... arguments:" \
    "here q and s of p q r s t."
run --to listing "$DEFAULTS_DUMP" p q r s t
expect_status 0
run wc -l listing
run head -n 3 listing
run grep -E '^(ACCOUNTANT_HOST|CONSOLE_DEVICES|MOUNT_UNDER_SCRATCH|STARTER_DEBUG) = ' listing
say "The last rows, then the echoed arguments:"
run tail -n 4 listing
say "param_perl_input, texts exactly as stored (STARTER_DEBUG's ends in a space):"
run head -n 2 param_perl_input
run grep -E '^(CONSOLE_DEVICES|STARTER_DEBUG|ZODAVI_CONFIG_FILE),' param_perl_input
say "With a directory in the way of param_perl_input, every row is still listed, the" \
    "second line says the file failed, the reason goes to standard error, and the status is 1:"
run rm param_perl_input
run mkdir param_perl_input
run --to listing "$DEFAULTS_DUMP"
expect_status 1
run sed -n 2p listing
