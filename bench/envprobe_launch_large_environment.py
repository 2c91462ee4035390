#!/usr/bin/env python3
"""Start-up cost of envprobe_launch when its caller's environment is large:
times the launcher (running the envprobe beside it) and /bin/true, RUNS
times each, interleaved, once with VARIABLES extra variables in their
environment and once without, and prints the median wall time of one run of
each. Starting any program with a large environment costs the caller and the
kernel time of their own, which /bin/true measures; the launcher's own cost
is its median less that of /bin/true.
Usage: envprobe_launch_large_environment.py [--program PATH] [--runs N] [--variables N]"""
import os

import benchlib


def extra_variables(count):
    """COUNT variables of a typical size, none of them envprobe's."""
    return {"BENCH_EXTRA_%05d" % i: "value of extra variable %d" % i for i in range(count)}


def medians_in(environment, launcher, runs):
    """Median walls of the launcher and of /bin/true started with ENVIRONMENT."""
    os.environ.clear()
    os.environ.update(environment)
    return benchlib.medians(benchlib.time_interleaved({
        "envprobe_launch": lambda run: [launcher],
        "true": lambda run: ["/bin/true"],
    }, runs))


def main():
    args = benchlib.parser(__doc__, "envprobe/envprobe_launch", 20)
    args.add_argument("--variables", type=int, default=20000,
                      help="extra variables in the caller's environment (default: %(default)s)")
    args = args.parse_args()
    launcher = benchlib.checked_program(args.program)
    os.environ.pop("ENVPROBE", None)  # the launcher runs the envprobe beside it
    small = dict(os.environ)
    large = dict(small, **extra_variables(args.variables))
    with_extra = medians_in(large, launcher, args.runs)
    without_extra = medians_in(small, launcher, args.runs)
    os.environ.clear()
    os.environ.update(small)
    print("runs each:                %d (interleaved)" % args.runs)
    print("extra variables:          %d (%d bytes of environment)"
          % (args.variables, sum(len(k) + len(v) + 2 for k, v in large.items())))
    print("                          %15s %15s" % ("with them", "without them"))
    for name in ("envprobe_launch", "true"):
        print("%-25s %12.1f ms %12.1f ms"
              % (name + " median:", with_extra[name] * 1e3, without_extra[name] * 1e3))
    print("%-25s %12.1f ms %12.1f ms"
          % ("launcher's own cost:", (with_extra["envprobe_launch"] - with_extra["true"]) * 1e3,
             (without_extra["envprobe_launch"] - without_extra["true"]) * 1e3))


if __name__ == "__main__":
    main()
