#!/usr/bin/env bash
# Shows defaults_dump at work: an excerpt of its listing, of param_perl_input and of
# the failure report, from runs in a scratch directory that is removed afterwards.
# Expects DEFAULTS_DUMP to name the built program.
set -euo pipefail

dump=${DEFAULTS_DUMP:?set DEFAULTS_DUMP to the path of the built defaults_dump}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

status=0
"$dump" p q r s t > listing || status=$?
echo "\$ defaults_dump p q r s t    # exit status $status, $(wc -l < listing) lines"
head -n 3 listing
echo "  ..."
grep -E '^(ACCOUNTANT_HOST|CONSOLE_DEVICES|DEBUG_TIME_FORMAT|MOUNT_UNDER_SCRATCH|STARTER_DEBUG|ZODAVI_CONFIG_FILE) = ' listing
echo "  ..."
tail -n 3 listing

echo "\$ head -n 2 param_perl_input    # $(wc -l < param_perl_input) lines"
head -n 2 param_perl_input
echo "  ...    (cat -A: \$ marks where each line ends)"
grep -E '^(CONSOLE_DEVICES|STARTER_DEBUG|ZODAVI_CONFIG_FILE),' param_perl_input | cat -A

rm param_perl_input && mkdir param_perl_input
status=0
"$dump" > listing 2> errors || status=$?
echo "\$ defaults_dump    # with param_perl_input a directory: exit status $status"
sed -n 2p listing
cat errors
