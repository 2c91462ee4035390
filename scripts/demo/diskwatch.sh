#!/usr/bin/env bash
# Demonstration of diskwatch: measures a small job directory with
# diskwatch_host (path in DISKWATCH_HOST) and shows du and find beside it.
set -euo pipefail
host=${DISKWATCH_HOST:?set DISKWATCH_HOST to the diskwatch_host program}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
job="$scratch/job_dir"
mkdir -p "$job/output/logs" "$job/input"
head -c 20000 /dev/zero > "$job/input/data.bin"
head -c 300 /dev/zero > "$job/output/logs/job.log"
truncate -s 50M "$job/output/sparse.img"
ln "$job/input/data.bin" "$job/output/data_copy.bin"
ln -s /usr/share "$job/link_to_outside"

echo "job directory: 3 directories, 2 files (one with a second hard link), a 50 MB sparse file, a symbolic link to /usr/share"
echo "diskwatch_host $job:"
"$host" "$job" | sed 's/^/  /'
echo "diskwatch_host -skipmultilink (files with several links left out):"
"$host" -skipmultilink "$job" | sed 's/^/  /'
own=$(( $(stat -c %b "$job") * 512 ))
echo "du -s -B1, minus the directory's own $own bytes: $(( $(du -s -B1 "$job" | cut -f1) - own ))"
echo "find -mindepth 1 | wc -l: $(find "$job" -mindepth 1 | wc -l)"
