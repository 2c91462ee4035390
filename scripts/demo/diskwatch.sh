#!/usr/bin/env bash
# diskwatch demonstration, in the folder given as argument: diskwatch_host
# measures a small job directory, and du and find show the same figures; then
# a larger tree measured in slices, resting once a walk has ended; then the
# removed file that a job holds open, which the host counts when it is told
# the job's process.
set -euo pipefail
source "$(dirname "$0")/common.sh"
: "${DISKWATCH_HOST:?set DISKWATCH_HOST to the built diskwatch_host}"

section "diskwatch: the disk space and entries of a job directory"
enter_fresh_directory "$1"
say "A job directory: 3 directories, 2 files (one with a second hard link)," \
    "a 50 MB sparse file and a symbolic link to /usr/share:"
run mkdir -p job_dir/output/logs job_dir/input
run --to job_dir/input/data.bin head -c 20000 /dev/zero
run --to job_dir/output/logs/job.log head -c 300 /dev/zero
run truncate -s 50M job_dir/output/sparse.img
run ln job_dir/input/data.bin job_dir/output/data_copy.bin
run ln -s /usr/share job_dir/link_to_outside
run "$DISKWATCH_HOST" job_dir
expect_status 0
say "Files with more than one link left out:"
run "$DISKWATCH_HOST" -skipmultilink job_dir
expect_status 0
say "du counts the same blocks and the directory's own; find lists the same entries:"
run du -s -B1 job_dir
run stat -c '%b blocks of %B bytes' job_dir
run find job_dir -mindepth 1
du_bytes=$(du -s -B1 job_dir | cut -f1)
own_bytes=$(( $(stat -c '%b * %B' job_dir) ))
say "$du_bytes - $own_bytes = $(( du_bytes - own_bytes )) bytes and $(find job_dir -mindepth 1 | wc -l) entries."

say "A tree too large for one slice of an event loop: 240 directories of 250 files."
run bash -c 'for d in $(seq 240); do mkdir -p big_dir/d$d && (cd big_dir/d$d && touch f{1..250}); done'
say "Measured as a host of many jobs polls it: in slices of 50 ms, each measurement" \
    "going on where the last stopped, and a walk begun at most once a minute:" \
    "lower bounds until walk 1 has ended, then its figures, given at once by the" \
    "measurements that rest until the minute is up:"
run "$DISKWATCH_HOST" -slice 0.05 -interval 60 -repeat 10 big_dir
expect_status 0
say "find lists the same entries: $(find big_dir -mindepth 1 | wc -l)."

say "A job that writes 50 MB to a scratch file it removed at once, as a job whose" \
    "TMPDIR is its directory does, and holds it open: no walk can see it."
run mkdir held_dir
run --to held_dir/notes.txt echo "the job's only named file"
job_command='exec 3> held_dir/scratch && rm held_dir/scratch && head -c 50000000 /dev/zero >&3 && touch held_dir.ready && exec sleep 600'
printf '%s &\n' "$(show_command bash -c "$job_command")"
bash -c "$job_command" &
job_pid=$!
trap 'kill "$job_pid" 2>/dev/null || true' EXIT
until [[ -e held_dir.ready ]]; do
  if ! kill -0 "$job_pid" 2>/dev/null; then
    printf 'demo: the job ended before it held its file\n' >&2
    exit 1
  fi
  sleep 0.1
done
say "The tree's figures hold its named file alone:"
run "$DISKWATCH_HOST" held_dir
expect_status 0
say "Told the job's process, the host counts the removed file it holds too, beside the" \
    "tree's figures (a host holding the job to a limit adds them):"
run "$DISKWATCH_HOST" -pid "$job_pid" held_dir
expect_status 0
say "Once the job has ended, the space is free, and nothing is held:"
run kill "$job_pid"
wait "$job_pid" 2>/dev/null || true
run "$DISKWATCH_HOST" -pid "$job_pid" held_dir
expect_status 0
