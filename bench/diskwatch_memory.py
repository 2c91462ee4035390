#!/usr/bin/env python3
"""Peak memory of diskwatch_host against `du -s` on trees of empty
directories: the walker keeps one record per directory to the end of a walk,
and empty directories are what a job makes most cheaply (one inode each, no
blocks on tmpfs), so they show what a job can make that memory grow to.
For each size it builds (or reuses) a tree of that many directories, checks
the host against du and find, and prints each program's peak resident set
size as `/usr/bin/time -v` reports it ("Maximum resident set size"), and the
host's bytes per directory above its peak on the smallest tree.
Usage: diskwatch_memory.py [--program PATH] [--runs N] [--sizes N,N,...]
                           [--root DIR] [--goal-mib MIB]
The trees are built below --root (default /dev/shm, a tmpfs) in a fresh
temporary directory and removed afterwards. --runs takes the smallest peak
of N runs of each program. Not part of the test run."""
import os
import re
import shutil
import subprocess
import tempfile

import benchlib

# Directories per group: the tree is TOP/gNNNN/dNNN, so that no directory
# holds more than this many entries besides the top.
GROUP = 1000
TIME = "/usr/bin/time"


def build(top, directories):
    """`directories` empty directories below `top`, in groups of GROUP."""
    made = 0
    group = 0
    while made < directories:
        group_dir = os.path.join(top, "g%d" % group)
        os.mkdir(group_dir)
        made += 1
        for serial in range(min(GROUP - 1, directories - made)):
            os.mkdir(os.path.join(group_dir, "d%d" % serial))
            made += 1
        group += 1


def peak_rss_kib(argv):
    """The "Maximum resident set size" of one run of argv, in KiB."""
    run = subprocess.run([TIME, "-v", *argv], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise SystemExit("%s failed with status %d:\n%s" % (" ".join(argv), run.returncode,
                                                            run.stderr))
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr)
    if found is None:
        raise SystemExit("%s -v printed no peak memory:\n%s" % (TIME, run.stderr))
    return int(found.group(1))


def least_peak(argv, runs):
    return min(peak_rss_kib(argv) for _ in range(runs))


def check_against_du_and_find(host, tree, directories):
    size, count = benchlib.host_figures(host, tree)
    if (size, count) != (benchlib.du_bytes_below(tree), benchlib.entries_below(tree)):
        raise SystemExit("MISMATCH between diskwatch_host and du/find on %s" % tree)
    if count != directories:
        raise SystemExit("the tree holds %d entries, not %d" % (count, directories))


def main():
    args = benchlib.parser(__doc__, "diskwatch/diskwatch_host", 3)
    args.add_argument("--sizes", default="100000,1000000",
                      help="directories in each tree, smallest first (default: %(default)s)")
    args.add_argument("--root", default="/dev/shm",
                      help="where to build the trees (default: %(default)s)")
    args.add_argument("--goal-mib", type=float, default=24.0,
                      help="the host's goal at the largest size (default: %(default)s)")
    args = args.parse_args()
    host = benchlib.checked_program(args.program)
    if not os.access(TIME, os.X_OK):
        raise SystemExit("%s is missing (Debian package: time)" % TIME)
    sizes = [int(size) for size in args.sizes.split(",")]
    print("%12s %16s %16s" % ("directories", "host peak KiB", "du -s peak KiB"))
    peaks = {}
    for directories in sizes:
        with tempfile.TemporaryDirectory(prefix="diskwatch-memory-", dir=args.root) as scratch:
            tree = os.path.join(scratch, "tree")
            os.mkdir(tree)
            build(tree, directories)
            check_against_du_and_find(host, tree, directories)
            peaks[directories] = least_peak([host, tree], args.runs)
            du_peak = least_peak(["/usr/bin/du", "-s", tree], args.runs)
            shutil.rmtree(tree)
        print("%12d %16d %16d" % (directories, peaks[directories], du_peak), flush=True)
    smallest, largest = sizes[0], sizes[-1]
    if largest > smallest:
        per_directory = (peaks[largest] - peaks[smallest]) * 1024 / (largest - smallest)
        print("host bytes per directory between %d and %d: %.1f"
              % (smallest, largest, per_directory))
    print("host peak at %d: %.1f MiB  (goal <= %.0f)"
          % (largest, peaks[largest] / 1024, args.goal_mib))


if __name__ == "__main__":
    main()
