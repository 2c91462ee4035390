#!/usr/bin/env bash
# The quick-start demonstration: each deliverable doing its job in a scratch
# directory of its own. Run by the build's "demo" target, which passes the
# paths of the built programs in LINKFORGE, DEFAULTS_DUMP, DISKWATCH_HOST,
# ENVPROBE and ENVPROBE_LAUNCH.
set -euo pipefail
demo_dir=$(cd "$(dirname "$0")/demo" && pwd)

for part in linkforge defaults_dump diskwatch envprobe; do
  printf '\n==== %s ====\n' "$part"
  bash "$demo_dir/$part.sh"
done
printf '\n==== demonstration finished ====\n'
