#!/usr/bin/env python3
"""Benchmark of the count of removed files that a job's processes hold
(diskwatch_host -pid): a job process with --descriptors open descriptors
(10,000 by default), measured with and without -pid, interleaved, pinned to
one processor; the difference of the median wall times is the scan's cost,
given in all and per descriptor, beside the host's own CPU time and statx
count (-cost). Two jobs: one whose descriptors are all on one named file in
the job directory (a statx each), and one whose descriptors are each on a
removed file of its own there (a statx and a readlink each, every one
counted). Not part of the test run.
Usage: diskwatch_held_bench.py [--program PATH] [--runs N] [--descriptors N]
                               [--cpu N]"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile

import benchlib

# Descriptors the job holds besides its own standard three and the pipe.
JOB_SOURCE = r"""
import os, resource, sys
count, job_dir, removed = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "removed"
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 64, count + 64))
named = os.open(os.path.join(job_dir, "named"), os.O_RDONLY)
held = []
for i in range(count):
    if removed:
        path = os.path.join(job_dir, "removed_%d" % i)
        fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o600)
        os.write(fd, b"r" * 100)
        os.unlink(path)
    else:
        fd = os.dup(named)
    held.append(fd)
sys.stdout.write("ready\n")
sys.stdout.flush()
sys.stdin.read()
"""


def start_job(job_dir, descriptors, kind):
    job = subprocess.Popen([sys.executable, "-c", JOB_SOURCE, str(descriptors), job_dir, kind],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if job.stdout.readline() != "ready\n":
        raise SystemExit("the job process did not start")
    return job


def cost_of(argv):
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return {words[0]: float(words[1]) for words in (line.split() for line in out.splitlines())}


def main():
    args = benchlib.parser(__doc__, "diskwatch/diskwatch_host", 31)
    args.add_argument("--descriptors", type=int, default=10000,
                      help="descriptors the job holds (default: %(default)s)")
    args.add_argument("--cpu", default="1", help="the processor to pin to (default: %(default)s)")
    args = args.parse_args()
    host = benchlib.checked_program(args.program)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < args.descriptors + 64:
        raise SystemExit("the descriptor limit (%d) is below %d" % (hard, args.descriptors + 64))
    pin = ["/usr/bin/taskset", "-c", args.cpu]
    print("job with %d open descriptors, %d runs each, pinned to processor %s"
          % (args.descriptors, args.runs, args.cpu))
    for kind in ("named", "removed"):
        with tempfile.TemporaryDirectory(prefix="held_bench_") as job_dir:
            with open(os.path.join(job_dir, "named"), "wb") as named:
                named.write(b"n" * 100)
            job = start_job(job_dir, args.descriptors, kind)
            try:
                pid = str(job.pid)
                commands = {
                    "tree alone": lambda run: pin + [host, job_dir],
                    "tree and held": lambda run: pin + [host, "-pid", pid, job_dir],
                }
                walls = benchlib.medians(benchlib.time_interleaved(commands, args.runs))
                costs = [cost_of(pin + [host, "-cost", "-pid", pid, job_dir])
                         for _ in range(args.runs)]
            finally:
                job.stdin.close()
                job.wait()
        scan = walls["tree and held"] - walls["tree alone"]
        last = costs[-1]
        print("\n%s files: %d descriptors" % (kind, args.descriptors))
        print("  median wall: tree alone %.2f ms, tree and held %.2f ms"
              % (walls["tree alone"] * 1e3, walls["tree and held"] * 1e3))
        print("  scan: %.2f ms, %.2f us per descriptor"
              % (scan * 1e3, scan * 1e6 / args.descriptors))
        print("  host's own cost (-cost, median): wall %.2f ms, cpu %.2f ms; job_files_stated %d"
              % (statistics.median(c["wall_seconds"] for c in costs) * 1e3,
                 statistics.median(c["cpu_seconds"] for c in costs) * 1e3,
                 last["job_files_stated"]))
        print("  held_unlinked_files %d, held_unlinked_bytes %d"
              % (last["held_unlinked_files"], last["held_unlinked_bytes"]))


if __name__ == "__main__":
    main()
