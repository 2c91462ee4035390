#!/usr/bin/env bash
# envprobe demonstration through its launcher: a passing run, then one with a
# variable corrupted on purpose, whose failure report is the expected result.
set -euo pipefail
source "$(dirname "$0")/common.sh"
: "${ENVPROBE_LAUNCH:?set ENVPROBE_LAUNCH to the built envprobe_launch}"

section "envprobe: a job that checks its large environment"
say "envprobe_launch runs the envprobe beside it with V1..V11 as the contract wants" \
    "them (1000 copies each of 1..9, A, B) and nothing else:"
run "$ENVPROBE_LAUNCH"
expect_status 0
say "A DELIBERATELY CORRUPTED run: V10 gets 1000 lower-case 'a' instead of 'A'." \
    "The Failed line, FAILURE and status 1 are the intended result, not a fault:"
run "$ENVPROBE_LAUNCH" --corrupt V10:lower
expect_status 1
