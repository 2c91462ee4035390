#!/usr/bin/env bash
# Demonstrates envprobe through its launcher: a passing run, then one run with
# a variable corrupted on purpose, whose failure report is the expected result.
# Needs ENVPROBE (the built program) and ENVPROBE_LAUNCH (the launcher script).
set -euo pipefail
: "${ENVPROBE:?set ENVPROBE to the built envprobe program}"
: "${ENVPROBE_LAUNCH:?set ENVPROBE_LAUNCH to envprobe/envprobe_launch}"

echo "== envprobe: passing run (V1..V11 as the contract wants them)"
echo "\$ envprobe_launch --program \"\$ENVPROBE\""
"$ENVPROBE_LAUNCH" --program "$ENVPROBE"
echo "== exit status 0"

echo
echo "== envprobe: DELIBERATELY CORRUPTED run: V10 gets 1000 lower-case 'a' instead of 'A'."
echo "== The Failed line and FAILURE below are the intended result, not a fault."
echo "\$ envprobe_launch --program \"\$ENVPROBE\" --corrupt V10:lower"
status=0
"$ENVPROBE_LAUNCH" --program "$ENVPROBE" --corrupt V10:lower || status=$?
if [[ $status -ne 1 ]]; then
  echo "== envprobe: the deliberately corrupted run ended with status $status, expected 1" >&2
  exit 1
fi
echo "== exit status 1, as intended for the deliberate corruption"
