#!/usr/bin/env bash
# Runs lintian, Debian's package checker, on the Debian packages in a folder,
# with its informational tags shown too. Any tag it shows fails: an error, a
# warning, or an informational tag, such as those for a program built without
# the hardening flags (position-independent code, relocations resolved at
# start-up and then read-only, the checked variants of the C library's
# functions) or for a static library that keeps its debug information. No
# tag is let pass: every program of the packages calls at least one of the
# checked variants.
#
# Usage: lintian_test.sh DEB_DIR
set -euo pipefail
deb_dir=$1
source "$(dirname "$0")/../support/require_tool.sh"
source "$(dirname "$0")/deb_prerequisites.sh"

require_packages_made "$deb_dir"
require_tool lintian lintian

# lintian keeps some of its databases of the packages' ELF files
# (mldbm-elf-*) in TMPDIR and does not always remove them: it gets a folder
# of its own, removed afterwards.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# lintian refuses to run as root unless told that it may.
options=(--display-info --fail-on none)
if [[ $(id -u) -eq 0 ]]; then options+=(--allow-root); fi
output=$(TMPDIR=$scratch lintian "${options[@]}" "$deb_dir"/*.deb) ||
  { printf '%s\nFAILED: lintian did not run\n' "$output"; exit 1; }

if [[ -n $output ]]; then
  printf '%s\nFAILED: lintian reports the tags above\n' "$output"
  exit 1
fi
echo "ok: lintian reports no error, warning or informational tag on $(cd "$deb_dir" && echo *.deb)"
