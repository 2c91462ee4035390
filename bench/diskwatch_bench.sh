#!/usr/bin/env bash
# Benchmark of diskwatch_host (ManualExecDirMonitor::GetDiskUsage over the
# Directory walker) against `du -s -B1` and `find -printf '%s\n'` on a tree of
# over 500,000 entries, warm cache, each pinned to one processor. Not part of
# the test run. Usage:
#   bench/diskwatch_bench.sh [-host PATH] [-tree DIR] [-runs N]
# -tree reuses (or first builds and keeps) a tree; without it a tree is built
# in a fresh temporary directory and removed afterwards.
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
host="$bench_dir/../build/default/diskwatch/diskwatch_host"
tree=""
runs=7
while [ $# -gt 0 ]; do
  case "$1" in
    -host) host=$2; shift 2 ;;
    -tree) tree=$2; shift 2 ;;
    -runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [-host PATH] [-tree DIR] [-runs N]" >&2; exit 2 ;;
  esac
done
[ -x "$host" ] || { echo "$0: no host program at $host (build with: cmake --workflow --preset test)" >&2; exit 1; }

if [ -z "$tree" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  tree="$scratch/tree"
fi
if [ ! -d "$tree" ]; then
  echo "building the tree in $tree ..."
  python3 "$bench_dir/diskwatch_tree.py" "$tree" 100 10 500
fi

# Warm the cache, and check that the three agree: the host leaves out the
# starting directory, du counts its blocks and find prints it.
read -r _ host_size < <("$host" "$tree" | grep execute_size)
read -r _ host_count < <("$host" "$tree" | grep file_count)
du_total=$(du -s -B1 "$tree" | cut -f1)
own=$(( $(stat -c %b "$tree") * 512 ))
find_count=$(( $(find "$tree" -printf '%s\n' | wc -l) - 1 ))
echo "entries: $host_count (find: $find_count); bytes: $host_size (du minus the top directory: $(( du_total - own )))"
if [ "$host_size" -ne $(( du_total - own )) ] || [ "$host_count" -ne "$find_count" ]; then
  echo "MISMATCH between diskwatch_host and du/find" >&2
  exit 1
fi

python3 "$bench_dir/diskwatch_measure.py" --host "$host" --tree "$tree" --runs "$runs"

if ! command -v strace >/dev/null; then
  echo "strace not installed: system call counts and the thread check skipped"
  exit 0
fi
# Under strace a walk can take over 10 seconds; the monitor's log line about
# that goes to standard error, which is dropped here.
dirs=$(find "$tree" -mindepth 1 -type d | wc -l)
counts="${TMPDIR:-/tmp}/diskwatch_strace.$$"
echo "system calls (strace -c) for $host_count entries, $dirs of them directories:"
for prog in "$host" "/usr/bin/du -s -B1"; do
  strace -c -o "$counts" $prog "$tree" >/dev/null 2>&1
  total=$(awk '$NF == "total" {print $(NF-2)}' "$counts")
  stats=$(awk '$NF ~ /^(statx|newfstatat|fstatat64|lstat)$/ {n += $4} END {print n + 0}' "$counts")
  calls=$(awk 'NR > 2 && $1 ~ /^[0-9]/ && $NF != "total" {printf "%s %s, ", $NF, $4}' "$counts" | cut -c1-90)
  printf '  %-15s %7d calls, %.2f per directory besides one stat per entry: %s\n' \
    "$(basename "${prog%% *}")" "$total" "$(awk "BEGIN {print ($total - $stats) / $dirs}")" "$calls"
done
rm -f "$counts"
created=$(strace -f -e trace=clone,clone3,fork,vfork "$host" "$tree" 2>&1 >/dev/null | grep -cE '^(\[pid +[0-9]+\] )?(clone|clone3|fork|vfork)\(' || true)
echo "clone/clone3/fork/vfork calls by diskwatch_host under strace -f: $created"
