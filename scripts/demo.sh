#!/usr/bin/env bash
# The quick-start demonstration: each deliverable doing its job in a folder of
# its own under DEMO_AREA, which is left in place so that the commands shown
# can be run again. Run by the build's "demo" target, which passes the paths
# of the built programs in LINKFORGE, DEFAULTS_DUMP, DISKWATCH_HOST and
# ENVPROBE_LAUNCH, and the folder in DEMO_AREA.
set -euo pipefail
demo_dir=$(cd "$(dirname "$0")/demo" && pwd)
: "${DEMO_AREA:?set DEMO_AREA to the folder the demonstration works in}"
source "$demo_dir/common.sh"

section "Tarvok demonstration"
say "Each command is shown after \"\$ \" as it can be pasted into a shell, then its output," \
    "then [exit status N] when N is not 0. The files stay in $DEMO_AREA."
for part in linkforge defaults_dump diskwatch envprobe; do
  bash "$demo_dir/$part.sh" "$DEMO_AREA/$part"
done
section "demonstration finished"
