"""What the benchmark scripts share: one command-line convention, interleaved
wall-clock timing of whole processes, medians, and the du/find figures that
the directory walker is checked against.

Every script takes `--program PATH` (the program under test, by default its
place in build/default) and `--runs N`, plus options of its own."""
import argparse
import os
import statistics
import subprocess
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK_BYTES = 512  # st_blocks counts 512-byte units whatever the file system's block size


def parser(description, program, runs):
    """An argument parser with the options every script takes. `program` is
    the default program's path below build/default (None: the script builds
    its own), `runs` the default count."""
    args = argparse.ArgumentParser(description=description)
    default = program and os.path.join(SOURCE_DIR, "build", "default", program)
    args.add_argument("--program", default=default,
                      help="the program under test (default: %s)"
                      % ("%(default)s" if default else "built by the script"))
    args.add_argument("--runs", type=int, default=runs,
                      help="timed runs of each command (default: %(default)s)")
    return args


def checked_program(path):
    """The absolute path of an executable, or an exit with a hint to build it."""
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        raise SystemExit("no program at %s; build it first (cmake --workflow --preset test)" % path)
    return path


def spawn_quietly(argv):
    """Starts argv with standard output thrown away; returns its pid."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        return os.posix_spawn(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    finally:
        os.close(devnull)


def check_status(argv, status):
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit("%s failed with status %d" % (" ".join(argv), code))


def wall_seconds(argv):
    """Runs argv once with its output thrown away; returns its wall time."""
    start = time.perf_counter()
    pid = spawn_quietly(argv)
    _, status = os.waitpid(pid, 0)
    wall = time.perf_counter() - start
    check_status(argv, status)
    return wall


def time_interleaved(commands, runs):
    """Times each command `runs` times, round by round, in a different order
    each round so that none always goes first. `commands` maps a name to a
    function from the run's index to the argv to run. Returns name -> walls."""
    names = list(commands)
    walls = {name: [] for name in names}
    for run in range(runs):
        shift = run % len(names)
        for name in names[shift:] + names[:shift]:
            walls[name].append(wall_seconds(commands[name](run)))
    return walls


def medians(walls):
    return {name: statistics.median(times) for name, times in walls.items()}


def du_bytes_below(directory):
    """`du -s -B1` of a directory minus its own allocated bytes: what the
    walker totals, since it leaves the starting directory's own blocks out."""
    du = subprocess.run(["du", "-s", "-B1", directory], check=True, capture_output=True, text=True)
    own = os.lstat(directory).st_blocks * BLOCK_BYTES
    return int(du.stdout.split()[0]) - own


def entries_below(directory):
    """The number of entries below a directory, as find counts them."""
    find = subprocess.run(["find", directory, "-mindepth", "1", "-printf", "."],
                          check=True, capture_output=True)
    return len(find.stdout)


def host_figures(host, directory, options=(), preexec_fn=None):
    """Runs diskwatch_host on a directory; returns (execute_size, file_count).
    Anything it writes to standard error is a failure of the run."""
    out = subprocess.run([host, *options, directory], capture_output=True, text=True,
                         preexec_fn=preexec_fn)
    if out.returncode != 0 or out.stderr:
        raise SystemExit("%s %s: status %d\n%s" % (host, directory, out.returncode, out.stderr))
    figures = dict(line.split() for line in out.stdout.splitlines())
    return int(figures["execute_size"]), int(figures["file_count"])
