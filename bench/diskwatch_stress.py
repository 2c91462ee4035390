#!/usr/bin/env python3
"""Stress run of the Directory walker: a chain of nested directories (by
default 100,000, paths far beyond PATH_MAX), measured by diskwatch_host with
its descriptor limit set to 64, checked against du and find.
Usage: diskwatch_stress.py [--program PATH] [--runs N] [--depth N]"""
import os
import resource
import subprocess
import tempfile
import time

import benchlib

DESCRIPTOR_LIMIT = 64


def build_chain(top, depth):
    """top/d/d/.../d/leaf, made through descriptors since the path is too long to name."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    with open(os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as leaf:
        leaf.write("x" * 5000)


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


def main():
    args = benchlib.parser(__doc__, "diskwatch/diskwatch_host", 1)
    args.add_argument("--depth", type=int, default=100000, help="directories in the chain")
    args = args.parse_args()
    host = benchlib.checked_program(args.program)
    scratch = tempfile.mkdtemp(prefix="diskwatch-stress-")
    try:
        print("building a chain of %d directories in %s ..." % (args.depth, scratch), flush=True)
        build_chain(scratch, args.depth)
        expected = (benchlib.du_bytes_below(scratch), benchlib.entries_below(scratch))
        for _ in range(args.runs):
            start = time.perf_counter()
            figures = benchlib.host_figures(host, scratch, ["-debug"], limit_descriptors)
            wall = time.perf_counter() - start
            print("diskwatch_host with at most %d descriptors, %.2f s: execute_size %d, file_count %d"
                  % ((DESCRIPTOR_LIMIT, wall) + figures))
            if figures != expected:
                raise SystemExit("MISMATCH: du and find give execute_size %d, file_count %d" % expected)
        print("agrees with du -s -B1 (minus the top directory's own blocks) and find -mindepth 1")
    finally:
        # rm copes with any depth; Python's rmtree recurses once per level.
        subprocess.run(["rm", "-rf", scratch], check=True)


if __name__ == "__main__":
    main()
