#!/usr/bin/env bash
# Times defaults_dump against cat of a file of the same size as its listing, runs
# interleaved, and prints both median wall times and their ratio (goal: within 1.5).
# Usage: bench/defaults_dump_vs_cat.sh [path/to/defaults_dump] [runs, default 200]
set -euo pipefail

dump=$(realpath "${1:-build/default/defaults/defaults_dump}")
runs=${2:-200}
[[ -x $dump ]] || { echo "no program at $dump; build it first (cmake --workflow --preset test)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # defaults_dump writes param_perl_input here
"$dump" > listing

# Microseconds since the epoch, from bash itself so that no extra process is timed.
now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }

dump_times=()
cat_times=()
for ((i = 0; i < runs; i++)); do
  start=$(now_us); "$dump" > /dev/null; end=$(now_us)
  dump_times+=($((end - start)))
  start=$(now_us); cat listing > /dev/null; end=$(now_us)
  cat_times+=($((end - start)))
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
dump_median=$(median "${dump_times[@]}")
cat_median=$(median "${cat_times[@]}")

printf 'runs each:                  %d (interleaved)\n' "$runs"
printf 'listing size:               %d bytes (cat reads a file of this size)\n' "$(stat -c %s listing)"
printf 'defaults_dump median wall:  %s us\n' "$dump_median"
printf 'cat median wall:            %s us\n' "$cat_median"
awk -v d="$dump_median" -v c="$cat_median" 'BEGIN {printf "ratio defaults_dump / cat:  %.2f (goal: at most 1.50)\n", d / c}'
