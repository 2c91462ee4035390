#!/usr/bin/env python3
"""Benchmark of diskwatch_host (the Directory walker that
ManualExecDirMonitor::GetDiskUsage calls) against `du -s -B1` and `find -printf '%s\\n'` on a tree of
over 500,000 entries, warm cache, each pinned to one processor: median wall
times and their ratios, each program's peak resident memory, and, with
strace installed, system calls per directory and a check that no thread or
process is started. Not part of the test run.
Usage: diskwatch_bench.py [--program PATH] [--runs N] [--tree DIR] [--cpu N]
                          [--budget SECONDS]
--tree reuses (or first builds and keeps) a tree; without it a tree is built
in a fresh temporary directory and removed afterwards. --budget runs the host
with -budget SECONDS throughout: one that the walk does not reach shows what
looking at the clock costs, and strace shows how many clock readings were
system calls.

The peak memory is the kernel's high-water mark of the program's own memory
(VmHWM), read while it runs in a separate, untimed run: wait4's ru_maxrss
would also count the memory of the process that started it."""
import os
import re
import shutil
import subprocess
import tempfile
import time

import benchlib
import diskwatch_tree

STAT_CALLS = ("statx", "newfstatat", "fstatat64", "lstat")


def high_water_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def peak_rss_kib(argv):
    """Runs argv and samples its memory high-water mark until it ends."""
    pid = benchlib.spawn_quietly(argv)
    peak = 0
    while True:
        peak = max(peak, high_water_kib(pid))
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            benchlib.check_status(argv, status)
            return peak
        time.sleep(0.002)


def check_against_du_and_find(host, host_options, tree):
    """Warms the cache, and checks that the host agrees with du and find."""
    size, count = benchlib.host_figures(host, tree, host_options)
    du_size, find_count = benchlib.du_bytes_below(tree), benchlib.entries_below(tree)
    print("entries: %d (find: %d); bytes: %d (du minus the top directory: %d)"
          % (count, find_count, size, du_size))
    if (size, count) != (du_size, find_count):
        raise SystemExit("MISMATCH between diskwatch_host and du/find")
    return count


def time_and_measure(host, host_options, tree, runs, cpu):
    taskset = ["/usr/bin/taskset", "-c", cpu]
    commands = {
        "diskwatch_host": taskset + [host, *host_options, tree],
        "du -s -B1": taskset + ["/usr/bin/du", "-s", "-B1", tree],
        "find -printf": taskset + ["/usr/bin/find", tree, "-printf", "%s\n"],
    }
    walls = benchlib.time_interleaved({name: (lambda run, argv=argv: argv)
                                       for name, argv in commands.items()}, runs)
    peaks = {name: peak_rss_kib(argv) for name, argv in commands.items()}
    median = benchlib.medians(walls)
    print("%-16s %10s %10s %10s %12s" % ("program", "median s", "min s", "max s", "peak RSS KiB"))
    for name in commands:
        print("%-16s %10.3f %10.3f %10.3f %12d" % (name, median[name], min(walls[name]),
                                                    max(walls[name]), peaks[name]))
    print("ratio diskwatch_host / du:   %.3f"
          % (median["diskwatch_host"] / median["du -s -B1"]))
    print("ratio diskwatch_host / find: %.3f" % (median["diskwatch_host"] / median["find -printf"]))
    print("peak RSS of diskwatch_host:  %.1f MiB  (goal < 16)" % (peaks["diskwatch_host"] / 1024))


def strace_counts(argv):
    """System calls of one run of argv, from `strace -c`: name -> count."""
    with tempfile.NamedTemporaryFile(mode="r") as summary:
        # Under strace a walk can take over 10 seconds; the monitor's log line
        # about that goes to standard error, which is dropped here.
        subprocess.run(["strace", "-c", "-o", summary.name, *argv], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        counts = {}
        for line in summary:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
        return counts


def report_system_calls(host, host_options, tree, entries):
    directories = sum(len(dirs) for _, dirs, _ in os.walk(tree))
    print("system calls (strace -c) for %d entries, %d of them directories:" % (entries, directories))
    for argv in ([host, *host_options, tree], ["/usr/bin/du", "-s", "-B1", tree]):
        counts = strace_counts(argv)
        total = sum(counts.values())
        stats = sum(counts.get(name, 0) for name in STAT_CALLS)
        listing = ", ".join("%s %d" % item for item in sorted(counts.items(), key=lambda i: -i[1]))
        print("  %-15s %7d calls, %.2f per directory besides one stat per entry: %s"
              % (os.path.basename(argv[0]), total, (total - stats) / directories, listing[:90]))
        print("  %-15s %7d clock_gettime calls (the vDSO serves most clocks without one)"
              % ("", counts.get("clock_gettime", 0)))
    traced = subprocess.run(["strace", "-f", "-e", "trace=clone,clone3,fork,vfork", host, tree],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    created = len(re.findall(r"^(\[pid +\d+\] )?(clone|clone3|fork|vfork)\(", traced, re.M))
    print("clone/clone3/fork/vfork calls by diskwatch_host under strace -f: %d" % created)


def main():
    args = benchlib.parser(__doc__, "diskwatch/diskwatch_host", 7)
    args.add_argument("--tree", help="a tree to reuse, built there first if missing")
    args.add_argument("--cpu", default="1", help="the processor to pin to (default: %(default)s)")
    args.add_argument("--budget", metavar="SECONDS",
                      help="run the host with -budget SECONDS (default: no budget)")
    args = args.parse_args()
    host = benchlib.checked_program(args.program)
    host_options = ["-budget", args.budget] if args.budget else []
    with tempfile.TemporaryDirectory(prefix="diskwatch-bench-") as scratch:
        tree = args.tree or os.path.join(scratch, "tree")
        if not os.path.isdir(tree):
            print("building the tree in %s ..." % tree, flush=True)
            diskwatch_tree.build(tree, 100, 10, 500)
        entries = check_against_du_and_find(host, host_options, tree)
        time_and_measure(host, host_options, tree, args.runs, args.cpu)
        if shutil.which("strace") is None:
            print("strace not installed: system call counts and the thread check skipped")
            return
        report_system_calls(host, host_options, tree, entries)


if __name__ == "__main__":
    main()
