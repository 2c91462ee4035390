#!/usr/bin/env bash
# Stress run of the Directory walker: a chain of 100,000 nested directories
# (paths far beyond PATH_MAX), measured by diskwatch_host with its
# descriptor limit set to 64, checked against find and du. Usage:
#   bench/diskwatch_stress.sh [-host PATH] [-depth N]
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
host="$bench_dir/../build/default/diskwatch/diskwatch_host"
depth=100000
while [ $# -gt 0 ]; do
  case "$1" in
    -host) host=$2; shift 2 ;;
    -depth) depth=$2; shift 2 ;;
    *) echo "usage: $0 [-host PATH] [-depth N]" >&2; exit 2 ;;
  esac
done
[ -x "$host" ] || { echo "$0: no host program at $host" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "building a chain of $depth directories in $scratch ..."
python3 - "$scratch" "$depth" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
for _ in range(int(sys.argv[2])):
    os.mkdir("d", dir_fd=fd)
    child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = child
with open(os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as leaf:
    leaf.write("x" * 5000)
PY

start=$(date +%s.%N)
result=$( (ulimit -n 64 && exec "$host" -debug "$scratch") 2>&1 )
end=$(date +%s.%N)
echo "diskwatch_host with at most 64 descriptors, $(awk "BEGIN {printf \"%.2f\", $end - $start}") s:"
echo "$result" | sed 's/^/  /'
own=$(( $(stat -c %b "$scratch") * 512 ))
expected="execute_size $(( $(du -s -B1 "$scratch" | cut -f1) - own ))
file_count $(find "$scratch" -mindepth 1 -printf . | wc -c)"
if [ "$result" != "$expected" ]; then
  echo "MISMATCH: du and find give:" >&2
  echo "$expected" | sed 's/^/  /' >&2
  exit 1
fi
echo "agrees with du -s -B1 (minus the top directory's own blocks) and find -mindepth 1"
