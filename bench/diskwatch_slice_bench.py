#!/usr/bin/env python3
"""Benchmark of a walk in slices (diskwatch_host -slice) against one whole
walk of the benchmark tree (diskwatch_bench.py's), warm cache, pinned to one
processor: how many measurements a walk in slices takes to end, its CPU time
over all of them against one whole walk's (the median of --runs each), and
the longest measurement's wall time against the slice. Not part of the test
run.
Usage: diskwatch_slice_bench.py [--program PATH] [--runs N] [--tree DIR]
                                [--cpu N] [--slice SECONDS]
--tree reuses (or first builds and keeps) a tree; without it a tree is built
in a fresh temporary directory and removed afterwards."""
import os
import statistics
import subprocess
import tempfile

import benchlib
import diskwatch_tree


def host_calls(argv):
    """Runs the host and splits its standard output into one dictionary per
    measurement (-slice) or one for the whole run."""
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    calls = [{}]
    for line in out.splitlines():
        words = line.split()
        if words[0] == "call":
            calls.append({})
        if words[0] == "walk":
            calls[-1]["ended"] = words[1] != "unfinished"
        elif len(words) == 2:
            calls[-1][words[0]] = float(words[1])
    return [call for call in calls if call]


def whole_walk_cpu(host, tree, runs, pin):
    cpus = [host_calls(pin + [host, "-cost", tree])[0]["cpu_seconds"] for _ in range(runs)]
    return statistics.median(cpus)


def sliced_walk(host, tree, slice_seconds, pin):
    """One walk in slices to its end: its measurements, the ending one last."""
    repeat = 2
    while True:
        calls = host_calls(pin + [host, "-slice", slice_seconds, "-repeat", str(repeat), "-cost",
                                  tree])
        ends = [i for i, call in enumerate(calls) if call["ended"]]
        if ends:
            return calls[:ends[0] + 1]
        repeat *= 2


def main():
    args = benchlib.parser(__doc__, "diskwatch/diskwatch_host", 7)
    args.add_argument("--tree", help="a tree to reuse, built there first if missing")
    args.add_argument("--cpu", default="1", help="the processor to pin to (default: %(default)s)")
    args.add_argument("--slice", default="0.05", help="the slice (default: %(default)s s)")
    args = args.parse_args()
    host = benchlib.checked_program(args.program)
    pin = ["taskset", "-c", args.cpu]
    with tempfile.TemporaryDirectory(prefix="diskwatch-slice-bench-") as scratch:
        tree = args.tree or os.path.join(scratch, "tree")
        if not os.path.isdir(tree):
            print("building the tree in %s ..." % tree, flush=True)
            diskwatch_tree.build(tree, 100, 10, 500)
        host_calls(pin + [host, tree])  # warm the cache
        whole = whole_walk_cpu(host, tree, args.runs, pin)
        walks = [sliced_walk(host, tree, args.slice, pin) for _ in range(args.runs)]
        sliced_cpu = statistics.median(sum(call["cpu_seconds"] for call in walk)
                                       for walk in walks)
        longest = max(call["wall_seconds"] for walk in walks for call in walk)
        figures = {(walk[-1]["execute_size"], walk[-1]["file_count"]) for walk in walks}
        whole_figures = host_calls([host, tree])[0]
        print("tree: %d entries" % whole_figures["file_count"])
        print("whole walk: %.4f s cpu (median of %d)" % (whole, args.runs))
        print("in slices of %s s: %s measurements to end; %.4f s cpu over all of them "
              "(median of %d): %.3f times a whole walk" %
              (args.slice, sorted({len(walk) for walk in walks}), sliced_cpu, args.runs,
               sliced_cpu / whole))
        print("longest measurement: %.4f s wall for a slice of %s s" % (longest, args.slice))
        same = figures == {(whole_figures["execute_size"], whole_figures["file_count"])}
        print("figures of every walk in slices the whole walk's: %s" % ("yes" if same else
                                                                         "NO: %s" % figures))


if __name__ == "__main__":
    main()
