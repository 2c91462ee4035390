#!/usr/bin/env python3
"""Times diskwatch_host, `du -s -B1` and `find -printf '%s\\n'` on one tree,
interleaved round by round, each pinned to one processor; prints the median
wall times, their ratios and each program's peak resident memory.

The peak is the kernel's high-water mark of the program's own memory
(VmHWM), read while it runs in a separate, untimed run: wait4's ru_maxrss
would also count the memory of the process that started it."""
import argparse
import os
import statistics
import time


def spawn_quietly(argv):
    devnull = os.open(os.devnull, os.O_WRONLY)
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    os.close(devnull)
    return pid


def check_status(argv, status):
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s failed with status %d" % (argv, status))


def wall_seconds(argv):
    """Runs argv with its output thrown away; returns its wall time."""
    start = time.perf_counter()
    pid = spawn_quietly(argv)
    _, status = os.waitpid(pid, 0)
    wall = time.perf_counter() - start
    check_status(argv, status)
    return wall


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
    pid = spawn_quietly(argv)
    peak = 0
    while True:
        peak = max(peak, high_water_kib(pid))
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            check_status(argv, status)
            return peak
        time.sleep(0.002)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpu", default="1")
    args = parser.parse_args()

    taskset = ["/usr/bin/taskset", "-c", args.cpu]
    commands = {
        "diskwatch_host": taskset + [args.host, args.tree],
        "du -s -B1": taskset + ["/usr/bin/du", "-s", "-B1", args.tree],
        "find -printf": taskset + ["/usr/bin/find", args.tree, "-printf", "%s\n"],
    }
    names = list(commands)
    walls = {name: [] for name in names}
    for run in range(args.runs):
        # A different order each round, so that none always goes first.
        for name in names[run % len(names):] + names[:run % len(names)]:
            walls[name].append(wall_seconds(commands[name]))
    peaks = {name: peak_rss_kib(commands[name]) for name in names}

    medians = {name: statistics.median(walls[name]) for name in names}
    print("%-16s %10s %10s %10s %12s" % ("program", "median s", "min s", "max s", "peak RSS KiB"))
    for name in names:
        print("%-16s %10.3f %10.3f %10.3f %12d" % (name, medians[name], min(walls[name]),
                                                    max(walls[name]), peaks[name]))
    du = medians["du -s -B1"]
    print("ratio diskwatch_host / du:   %.3f  (goal <= 0.85)" % (medians["diskwatch_host"] / du))
    print("ratio diskwatch_host / find: %.3f" % (medians["diskwatch_host"] / medians["find -printf"]))
    print("peak RSS of diskwatch_host:  %.1f MiB  (goal < 16)" % (peaks["diskwatch_host"] / 1024))


if __name__ == "__main__":
    main()
