#!/usr/bin/env python3
"""Peak memory of diskwatch_host against `du -s` on the trees that make the
walker's memory grow most cheaply for a job: empty directories (the walker
keeps a fingerprint of each one to the end of a walk, and a directory costs
a job one inode and no blocks on tmpfs), and empty files with two links
each (a fingerprint of each file met with more than one link, kept likewise;
a file costs a job one inode and a second name).
For each size of each kind it builds (or reuses) a tree, checks the host
against du and find, and prints each program's peak resident set size as
`/usr/bin/time -v` reports it ("Maximum resident set size"), and the host's
bytes per directory, or per linked file, above its peak on the smallest tree
of that kind.
The directories are TOP/gNNNN/dNNN; the linked files TOP/first/gNNNN/fNNN,
each linked as TOP/second/gNNNN/fNNN, so that a walk meets every file's
first name before any second one.
Usage: diskwatch_memory.py [--program PATH] [--runs N] [--sizes N,N,...]
                           [--linked-sizes N,N,...] [--root DIR] [--goal-mib MIB]
An empty --sizes or --linked-sizes leaves that kind out. The trees are built
below --root (default /dev/shm, a tmpfs) in a fresh temporary directory and
removed afterwards. --runs takes the smallest peak of N runs of each program.
Not part of the test run."""
import os
import re
import shutil
import subprocess
import tempfile

import benchlib

# Entries per group: no directory holds more than this many besides the top.
GROUP = 1000
TIME = "/usr/bin/time"


def build_directories(top, directories):
    """`directories` empty directories below `top`, in groups of GROUP; returns
    the number of entries below `top`."""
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
    return directories


def build_linked_files(top, files):
    """`files` empty files below `top`/first, in groups of GROUP, each with a
    second name at the same place below `top`/second; returns the number of
    entries below `top`."""
    groups = (files + GROUP - 1) // GROUP
    for half in ("first", "second"):
        os.mkdir(os.path.join(top, half))
        for group in range(groups):
            os.mkdir(os.path.join(top, half, "g%d" % group))
    for serial in range(files):
        name = os.path.join("g%d" % (serial // GROUP), "f%d" % (serial % GROUP))
        first = os.path.join(top, "first", name)
        os.close(os.open(first, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        os.link(first, os.path.join(top, "second", name))
    return 2 + 2 * groups + 2 * files


# Each kind of tree: what one of its units is called, and how to build one.
KINDS = {
    "directories": ("directory", build_directories),
    "linked files": ("linked file", build_linked_files),
}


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


def check_against_du_and_find(host, tree, entries):
    size, count = benchlib.host_figures(host, tree)
    if (size, count) != (benchlib.du_bytes_below(tree), benchlib.entries_below(tree)):
        raise SystemExit("MISMATCH between diskwatch_host and du/find on %s" % tree)
    if count != entries:
        raise SystemExit("the tree holds %d entries, not %d" % (count, entries))


def measure_kind(kind, sizes, host, args):
    """Prints the peaks on a tree of each size of `kind`, and the host's bytes
    per unit between the smallest and the largest."""
    unit, build = KINDS[kind]
    print("%12s %16s %16s" % (kind, "host peak KiB", "du -s peak KiB"))
    peaks = {}
    for size in sizes:
        with tempfile.TemporaryDirectory(prefix="diskwatch-memory-", dir=args.root) as scratch:
            tree = os.path.join(scratch, "tree")
            os.mkdir(tree)
            check_against_du_and_find(host, tree, build(tree, size))
            peaks[size] = least_peak([host, tree], args.runs)
            du_peak = least_peak(["/usr/bin/du", "-s", tree], args.runs)
            shutil.rmtree(tree)
        print("%12d %16d %16d" % (size, peaks[size], du_peak), flush=True)
    smallest, largest = sizes[0], sizes[-1]
    if largest > smallest:
        per_unit = (peaks[largest] - peaks[smallest]) * 1024 / (largest - smallest)
        print("host bytes per %s between %d and %d: %.1f" % (unit, smallest, largest, per_unit))
    print("host peak at %d %s: %.1f MiB  (goal <= %.0f)"
          % (largest, kind, peaks[largest] / 1024, args.goal_mib), flush=True)


def sizes_of(text):
    return [int(size) for size in text.split(",") if size]


def main():
    args = benchlib.parser(__doc__, "diskwatch/diskwatch_host", 3)
    args.add_argument("--sizes", default="100000,1000000",
                      help="directories in each tree of directories, smallest first "
                           "(default: %(default)s)")
    args.add_argument("--linked-sizes", default="100000,1000000",
                      help="files with two links each in each tree of linked files, smallest "
                           "first (default: %(default)s)")
    args.add_argument("--root", default="/dev/shm",
                      help="where to build the trees (default: %(default)s)")
    args.add_argument("--goal-mib", type=float, default=24.0,
                      help="the host's goal at the largest size of each kind "
                           "(default: %(default)s)")
    args = args.parse_args()
    host = benchlib.checked_program(args.program)
    if not os.access(TIME, os.X_OK):
        raise SystemExit("%s is missing (Debian package: time)" % TIME)
    for kind, sizes in (("directories", sizes_of(args.sizes)),
                        ("linked files", sizes_of(args.linked_sizes))):
        if sizes:
            measure_kind(kind, sizes, host, args)


if __name__ == "__main__":
    main()
