#!/usr/bin/env bash
# Renders one manual page with every groff warning turned on; any warning,
# or a failure to render, fails.
#
# Usage: check_man_page.sh PAGE
set -euo pipefail
page=$1
source "$(dirname "$0")/../support/require_tool.sh"
require_tool groff groff-base
warnings=$(groff -man -ww -z -- "$page" 2>&1) || { printf '%s\n' "$warnings"; exit 1; }
if [[ -n $warnings ]]; then
  printf '%s\n' "$warnings"
  exit 1
fi
echo "ok: $page renders without warnings"
