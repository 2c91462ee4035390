#!/usr/bin/env python3
"""Start-up cost of linkforge against the system ln.

Makes RUNS links with each tool, interleaved so that both see the same
machine state, in a scratch directory, and prints the median wall time of one
run of each and their ratio. Usage: linkforge_vs_ln.py LINKFORGE [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed_run(argv):
    start = time.perf_counter_ns()
    status = subprocess.run(argv, stdin=subprocess.DEVNULL).returncode
    elapsed = time.perf_counter_ns() - start
    if status != 0:
        sys.exit(f"{argv[0]} exited with status {status}")
    return elapsed


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    linkforge = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    ln = shutil.which("ln")
    scratch = tempfile.mkdtemp(prefix="linkforge-bench-")
    try:
        os.chdir(scratch)
        open("old", "w").close()
        # A configuration file of realistic size, so that reading it is measured.
        with open("tarvok_config", "w") as config:
            for i in range(200):
                config.write(f"# setting {i}\nSETTING_{i} = value number {i}\n")
        os.environ["TARVOK_CONFIG"] = os.path.join(scratch, "tarvok_config")
        forge_times, ln_times = [], []
        for i in range(runs):
            forge_times.append(timed_run([linkforge, f"forge{i}", "old"]))
            ln_times.append(timed_run([ln, "old", f"ln{i}"]))
        forge = statistics.median(forge_times) / 1000
        system_ln = statistics.median(ln_times) / 1000
        print(f"runs each:            {runs}")
        print(f"linkforge median:     {forge:8.1f} us")
        print(f"ln median:            {system_ln:8.1f} us")
        print(f"ratio linkforge/ln:   {forge / system_ln:8.3f}  (goal: at most 1.2)")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
