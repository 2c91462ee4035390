#!/usr/bin/env python3
"""Builds the benchmark tree for diskwatch_bench.py: TOP/dNNN/sNN/ holding
files of a few sizes, with some hard links and symbolic links among them."""
import os
import sys


def build(top, top_dirs, sub_dirs, files_per_dir):
    sizes = (0, 100, 700, 5000)  # empty, small, smaller than a block, over a block
    payload = {size: b"x" * size for size in sizes}
    os.mkdir(top)
    for d in range(top_dirs):
        dpath = os.path.join(top, "d%03d" % d)
        os.mkdir(dpath)
        for s in range(sub_dirs):
            spath = os.path.join(dpath, "s%02d" % s)
            os.mkdir(spath)
            for f in range(files_per_dir):
                with open(os.path.join(spath, "file_%04d.dat" % f), "wb") as out:
                    out.write(payload[sizes[f % len(sizes)]])
            os.link(os.path.join(spath, "file_0001.dat"), os.path.join(spath, "hard_link"))
            os.symlink("file_0002.dat", os.path.join(spath, "sym_link"))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: diskwatch_tree.py TOP TOP_DIRS SUB_DIRS FILES_PER_DIR")
    build(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
