#!/usr/bin/env bash
# Runs lintian, Debian's package checker, on the Debian packages in a folder,
# with its informational tags shown too. Any tag it shows fails: an error, a
# warning, or an informational tag, such as those for a program built without
# the hardening flags (position-independent code, relocations resolved at
# start-up and then read-only, the checked variants of the C library's
# functions) or for a static library that keeps its debug information.
#
# A sanitizer build's programs are deliberately not hardened, and its
# packages are for nobody to install: the test then skips (status 77).
#
# Usage: lintian_test.sh DEB_DIR [sanitized]
set -euo pipefail
deb_dir=$1 build_kind=${2:-}

if [[ $build_kind == sanitized ]]; then
  echo "skipped: a sanitizer build's programs are not hardened; the default build's packages are checked"
  exit 77
fi
command -v lintian >/dev/null || { echo "FAILED: lintian is not installed (Debian package lintian)"; exit 1; }

# lintian refuses to run as root unless told that it may.
options=(--display-info --fail-on none)
if [[ $(id -u) -eq 0 ]]; then options+=(--allow-root); fi
output=$(lintian "${options[@]}" "$deb_dir"/*.deb) || { printf '%s\nFAILED: lintian did not run\n' "$output"; exit 1; }

if [[ -n $output ]]; then
  printf '%s\nFAILED: lintian reports the tags above\n' "$output"
  exit 1
fi
echo "ok: lintian reports no error, warning or informational tag on $(cd "$deb_dir" && echo *.deb)"
