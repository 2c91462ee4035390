#!/usr/bin/env python3
"""Start-up cost of linkforge against the system ln: makes RUNS links with
each tool, interleaved, in a scratch directory, and prints the median wall
time of one run of each and their ratio (goal: at most 1.2).
Usage: linkforge_vs_ln.py [--program PATH] [--runs N]"""
import os
import shutil
import tempfile

import benchlib


def write_realistic_config(path):
    """A configuration file of realistic size, so that reading it is measured."""
    with open(path, "w") as config:
        for i in range(200):
            config.write(f"# setting {i}\nSETTING_{i} = value number {i}\n")


def main():
    args = benchlib.parser(__doc__, "linkforge/linkforge", 500).parse_args()
    linkforge = benchlib.checked_program(args.program)
    ln = shutil.which("ln")
    with tempfile.TemporaryDirectory(prefix="linkforge-bench-") as scratch:
        os.chdir(scratch)
        open("old", "w").close()
        os.environ["TARVOK_CONFIG"] = os.path.join(scratch, "tarvok_config")
        write_realistic_config(os.environ["TARVOK_CONFIG"])
        walls = benchlib.time_interleaved({
            "linkforge": lambda run: [linkforge, f"forge{run}", "old"],
            "ln": lambda run: [ln, "old", f"ln{run}"],
        }, args.runs)
        median = benchlib.medians(walls)
        print(f"runs each:            {args.runs} (interleaved)")
        print(f"linkforge median:     {median['linkforge'] * 1e6:8.1f} us")
        print(f"ln median:            {median['ln'] * 1e6:8.1f} us")
        print(f"ratio linkforge/ln:   {median['linkforge'] / median['ln']:8.3f}  (goal: at most 1.2)")


if __name__ == "__main__":
    main()
