#!/usr/bin/env python3
"""Times defaults_dump against cat of a file of the same size as its listing,
runs interleaved, and prints both median wall times and their ratio
(goal: at most 1.5). Usage: defaults_dump_vs_cat.py [--program PATH] [--runs N]"""
import os
import subprocess
import tempfile

import benchlib


def main():
    args = benchlib.parser(__doc__, "defaults/defaults_dump", 200).parse_args()
    dump = benchlib.checked_program(args.program)
    with tempfile.TemporaryDirectory(prefix="defaults-dump-bench-") as scratch:
        os.chdir(scratch)  # defaults_dump writes param_perl_input here
        with open("listing", "wb") as listing:
            listing.write(subprocess.run([dump], check=True, capture_output=True).stdout)
        walls = benchlib.time_interleaved({
            "defaults_dump": lambda run: [dump],
            "cat": lambda run: ["/bin/cat", "listing"],
        }, args.runs)
        median = benchlib.medians(walls)
        print("runs each:                  %d (interleaved)" % args.runs)
        print("listing size:               %d bytes (cat reads a file of this size)"
              % os.path.getsize("listing"))
        print("defaults_dump median wall:  %.0f us" % (median["defaults_dump"] * 1e6))
        print("cat median wall:            %.0f us" % (median["cat"] * 1e6))
        print("ratio defaults_dump / cat:  %.2f (goal: at most 1.50)"
              % (median["defaults_dump"] / median["cat"]))


if __name__ == "__main__":
    main()
