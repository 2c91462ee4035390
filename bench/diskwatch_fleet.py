#!/usr/bin/env python3
"""Fleet benchmark of the diskwatch monitor: one host (bench/fleet_host,
built against the installed package as a host outside this tree is) keeps a
ManualExecDirMonitor for each of many jobs and measures them in turn, round
after round, pinned to one processor with a warm cache, until every job has
a whole figure. The host runs unsliced (each job walked whole, once) and in
slices (of 5, 20 and 50 ms by default), each once without and once with an
interval between walks, and this prints for each run: the wall and CPU time
of a call (p50, p99, p99.9, max), the calls that ran over the slice by more
than 1 and 5 ms, the CPU until every job had a whole figure against one
unsliced pass, and the heap the host keeps between calls per directory that
its walks under way have read (the host's mallinfo2, arena and mapped
blocks, after each round less before the first call, over the directories
its walks under way have read by their calls' directories_read, at the
round when those were most). Then a chain of 20,000 directories alone in
slices of 1 ms, and a walk that, coming back to a level whose name now holds
another directory, must search that level's 1,000,000-entry parent; each
twice, with the host coming back to a walk's kept place by a file handle
(as root may) and by its path (CAP_DAC_READ_SEARCH taken away).

The jobs' entry counts fall with their rank as a power law, from
--max-entries (default 1,000,000) for the first to 1,000 for the last: most
jobs small, a few large, some 2.4 million entries for 100 jobs. Each is a
working directory of nested directories of a depth and fan-out of its own,
files mostly tiny or empty (3% over a block), and some hard links and
symbolic links. Three hostile trees join them: a chain 20,000 directories
deep, a directory of 1,000,000 files, and 1,000,000 files with two links
each, all three scaled by --max-entries / 1,000,000.
Usage: diskwatch_fleet.py [--program PATH | --prefix DIR | --build-dir DIR]
                          [--runs N] [--trees DIR] [--jobs N] [--max-entries N]
                          [--slices MS,MS,...] [--interval SECONDS] [--cpu N]
                          [--priv STATE] [--max-seconds SECONDS]
The host is --program if given; otherwise it is built in a scratch folder
against --prefix (an installed package) or, by default, against the build
tree --build-dir installed into a scratch prefix. --trees keeps the trees in
DIR to reuse (a folder left part-built is built anew); without it they are
built in a temporary folder under TMPDIR and removed afterwards. --runs is
the number of unsliced passes whose median CPU the runs in slices are set
against. `--jobs 10 --max-entries 20000` is a short run. Not part of the
test run."""
import collections
import concurrent.futures
import math
import os
import random
import re
import stat
import subprocess
import tempfile
import time

import benchlib
import diskwatch_stress

SMALLEST_JOB = 1000
CHAIN_DEPTH = 20000
BUILT_MARKER = ".fleet-trees"  # written last, naming the layout of the trees
BUILDING_MARKER = ".fleet-trees-building"
LAYOUT = "fleet trees 1: %d jobs, at most %d entries"
BUILD_PROCESSES = 4
HOST_SOURCE = os.path.join(benchlib.SOURCE_DIR, "bench", "fleet_host")
EMPTY_FILE = stat.S_IFREG | 0o644
PAYLOAD = memoryview(b"x" * 16384)
# A job's file sizes: (cumulative share, smallest, largest); 3% over a block.
FILE_SIZES = ((0.35, 0, 0), (0.85, 1, 512), (0.97, 513, 4096), (1.0, 4097, 16384))
LINK_GROUP = 1000  # files per directory of the tree of hard links

Tree = collections.namedtuple("Tree", "name entries inodes bytes build args")
Call = collections.namedtuple("Call", "round job wall cpu status walk_number under_way rested "
                                      "count directories_read search_reads way_back_opens")
Run = collections.namedtuple("Run", "calls rounds end first_after_swap seconds")


def make_empty_files(directory_fd, count):
    for serial in range(count):
        os.mknod("f%d" % serial, EMPTY_FILE, dir_fd=directory_fd)


def make_file(directory_fd, name, size):
    if size == 0:
        os.mknod(name, EMPTY_FILE, dir_fd=directory_fd)  # one call instead of open and close
        return
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=directory_fd)
    try:
        os.write(fd, PAYLOAD[:size])
    finally:
        os.close(fd)


def file_size(rng):
    draw = rng.random()
    for share, smallest, largest in FILE_SIZES:
        if draw < share:
            return rng.randint(smallest, largest)
    return 0


def directory_paths(rng, count):
    """"." and `count` directories below it, each made under the last one
    made (deeper) or under any earlier one (wider), down to a depth of the
    job's own."""
    deepest = rng.randint(3, 14)
    paths, depths = ["."], [0]
    for serial in range(count):
        parent = len(paths) - 1 if rng.random() < 0.4 else rng.randrange(len(paths))
        while depths[parent] >= deepest:
            parent = rng.randrange(len(paths))
        paths.append("%s/d%d" % (paths[parent], serial))
        depths.append(depths[parent] + 1)
    return paths


def build_job(top, entries, seed):
    """A job's working directory of exactly `entries` entries: directories
    (one in 6 to 16 entries), files in four of five of them, a hard link in
    500 entries and a symbolic link (some dangling) in 200."""
    rng = random.Random(seed)
    hard_links, symlinks = entries // 500, entries // 200
    paths = directory_paths(rng, entries // rng.randint(6, 16))
    files = entries - (len(paths) - 1) - hard_links - symlinks
    holders = [path for path in paths if rng.random() < 0.8] or paths[:1]
    where = [rng.choice(holders) for _ in range(files)]
    files_in = collections.defaultdict(list)
    for serial, path in enumerate(where):
        files_in[path].append(serial)
    os.mkdir(top)
    top_fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for path in paths[1:]:
            os.mkdir(path, dir_fd=top_fd)
        for path, serials in files_in.items():
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY, dir_fd=top_fd)
            for serial in serials:
                make_file(fd, "f%d" % serial, file_size(rng))
            os.close(fd)
        for serial in range(hard_links):
            source = rng.randrange(files)
            os.link("%s/f%d" % (where[source], source), "%s/h%d" % (rng.choice(paths), serial),
                    src_dir_fd=top_fd, dst_dir_fd=top_fd)
        for serial in range(symlinks):
            os.symlink("f%d" % rng.randrange(files), "%s/s%d" % (rng.choice(paths), serial),
                       dir_fd=top_fd)
    finally:
        os.close(top_fd)


def build_chain(top, depth):
    os.mkdir(top)
    diskwatch_stress.build_chain(top, depth)


def open_new_directory(path):
    os.makedirs(path)
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY)


def build_wide(top, files, inner):
    """`files` empty files in one directory, and beside them other/sub with
    `inner` more: the level the search run moves while a walk is below it."""
    for path, count in ((top, files), (os.path.join(top, "other", "sub"), inner)):
        fd = open_new_directory(path)
        make_empty_files(fd, count)
        os.close(fd)


def build_links(top, files):
    """`files` empty files in groups under first/, each with a second name
    in the same group under second/."""
    for group in range(math.ceil(files / LINK_GROUP)):
        first, second = [open_new_directory(os.path.join(top, half, "g%d" % group))
                         for half in ("first", "second")]
        count = min(LINK_GROUP, files - group * LINK_GROUP)
        make_empty_files(first, count)
        for serial in range(count):
            os.link("f%d" % serial, "f%d" % serial, src_dir_fd=first, dst_dir_fd=second)
        os.close(first)
        os.close(second)


def job_sizes(jobs, most):
    """Entry counts falling with rank as a power law from `most` to SMALLEST_JOB."""
    power = math.log(most / SMALLEST_JOB) / math.log(jobs) if jobs > 1 else 0
    return [round(most / rank ** power) for rank in range(1, jobs + 1)]


def planned_trees(jobs, most, block):
    """The trees to build, with their entries and an estimate of the inodes
    and bytes they take (a block for each directory and file, and for the
    hostile trees' empty files only their directory entries)."""
    trees = [Tree("job%03d" % index, entries, entries, entries * block, build_job,
                  (entries, index))
             for index, entries in enumerate(job_sizes(jobs, most))]
    chain, wide, links = max(100, CHAIN_DEPTH * most // 1000000), most, most
    inner = max(10000, wide // 10)
    groups = math.ceil(links / LINK_GROUP)
    return trees + [
        Tree("chain", chain + 1, chain + 1, (chain + 2) * block, build_chain, (chain,)),
        Tree("wide", wide + inner + 2, wide + inner + 2, 3 * block + 64 * (wide + inner),
             build_wide, (wide, inner)),
        Tree("links", 2 * (links + groups + 1), links + 2 * groups + 2,
             2 * (groups + 1) * block + 128 * links, build_links, (links,)),
    ]


def file_system(path):
    """(type, source) of the mount that holds `path`, from mountinfo."""
    path = os.path.realpath(path)
    found, found_at = ("?", "?"), ""
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            at = re.sub(r"\\([0-7]{3})", lambda code: chr(int(code.group(1), 8)), fields[4])
            after = fields.index("-")
            if (path == at or path.startswith(at.rstrip("/") + "/")) and len(at) >= len(found_at):
                found, found_at = (fields[after + 1], fields[after + 2]), at
    return found


def check_room(folder, trees):
    room = os.statvfs(folder)
    need_bytes = sum(tree.bytes for tree in trees) * 1.2
    need_inodes = sum(tree.inodes for tree in trees) * 1.05
    free_bytes = room.f_bavail * room.f_frsize
    # Some file systems (btrfs) count no inodes: f_files is 0 there.
    if free_bytes < need_bytes or (room.f_files and room.f_favail < need_inodes):
        raise SystemExit("%s has %.1f GiB and %d inodes free; the trees need about %.1f GiB "
                         "and %d inodes: choose another --trees, or fewer --jobs or --max-entries"
                         % (folder, free_bytes / 2**30, room.f_favail, need_bytes / 2**30,
                            need_inodes))


def build_trees(folder, trees):
    start = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(BUILD_PROCESSES) as pool:
        builds = [pool.submit(tree.build, os.path.join(folder, tree.name), *tree.args)
                  for tree in sorted(trees, key=lambda tree: -tree.entries)]
        try:
            for build in builds:
                build.result()
        except OSError as error:
            raise SystemExit("cannot build the trees: %s" % error)
    print("built %d trees of %d entries in %.1f s (%d processes)"
          % (len(trees), sum(tree.entries for tree in trees), time.perf_counter() - start,
             BUILD_PROCESSES), flush=True)


def read_marker(folder):
    try:
        with open(os.path.join(folder, BUILT_MARKER)) as marker:
            return marker.read()
    except FileNotFoundError:
        return None


def prepare_trees(folder, trees, layout):
    """Reuses the trees in `folder` when a whole build of this layout is
    there; otherwise builds them, first removing a build of ours left
    part-built or of another layout, never anything else."""
    if read_marker(folder) == layout:
        print("reusing the trees in %s" % folder)
        return
    os.makedirs(folder, exist_ok=True)
    held = os.listdir(folder)
    if held and BUILT_MARKER not in held and BUILDING_MARKER not in held:
        raise SystemExit("%s holds files that are not this benchmark's trees: "
                         "choose an empty or new folder for --trees" % folder)
    for name in held:  # rm copes with the chain's depth; Python's rmtree does not
        subprocess.run(["rm", "-rf", "--", os.path.join(folder, name)], check=True)
    open(os.path.join(folder, BUILDING_MARKER), "w").close()
    check_room(folder, trees)
    print("building the trees in %s ..." % folder, flush=True)
    build_trees(folder, trees)
    write_marker(folder, layout)
    os.remove(os.path.join(folder, BUILDING_MARKER))


def write_marker(folder, layout):
    with open(os.path.join(folder, BUILT_MARKER), "w") as marker:
        marker.write(layout)


def quietly(argv, hint=""):
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        raise SystemExit("%s failed with status %d%s\n%s"
                         % (" ".join(argv), run.returncode, hint, run.stdout))


def fleet_host(args, scratch):
    """--program, or fleet_host built against the installed package."""
    if args.program:
        return benchlib.checked_program(args.program)
    prefix = args.prefix
    if prefix is None:
        prefix = os.path.join(scratch, "prefix")
        quietly(["cmake", "--install", args.build_dir, "--component", "dev", "--prefix", prefix],
                " (build the tree first: cmake --preset default && cmake --build --preset default)")
    build = os.path.join(scratch, "fleet_host")
    quietly(["cmake", "-S", HOST_SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
             "-DCMAKE_PREFIX_PATH=" + os.path.abspath(prefix)])
    quietly(["cmake", "--build", build])
    print("fleet_host built against the package installed in %s" % prefix)
    return os.path.join(build, "fleet_host")


def run_host(args, host, directories, options=()):
    """Runs the host pinned to --cpu and reads its records."""
    argv = [host, "-priv", args.priv, "-max-seconds", str(args.max_seconds), *options,
            *directories]
    start = time.perf_counter()
    out = subprocess.run(argv, stdout=subprocess.PIPE, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, {args.cpu}))
    seconds = time.perf_counter() - start
    if out.returncode != 0:
        raise SystemExit("%s ... failed with status %d" % (" ".join(argv[:8]), out.returncode))
    calls, rounds, first_after_swap, end = [], [], None, None
    for line in out.stdout.splitlines():
        kind, *fields = line.split()
        if kind == "call":
            calls.append(Call(*map(int, fields)))
        elif kind == "round":
            rounds.append(tuple(map(int, fields)))
        elif kind == "swapped":
            first_after_swap = len(calls)
        elif kind == "end":
            end = fields[0]
    return Run(calls, rounds, end, first_after_swap, seconds)


def median_cpu_run(args, host, directories):
    runs = sorted((run_host(args, host, directories) for _ in range(args.runs)),
                  key=lambda run: total_cpu(run.calls))
    return runs[len(runs) // 2]


def total_cpu(calls):
    return sum(call.cpu for call in calls)


def ms(nanoseconds):
    return nanoseconds / 1e6


def nearest_rank(ordered, fraction):
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def print_call_times(calls):
    print("  per call, ms      p50      p99    p99.9      max")
    for name in ("wall", "cpu"):
        ordered = sorted(getattr(call, name) for call in calls)
        print("  %-12s %8.3f %8.3f %8.3f %8.3f"
              % (name, *(ms(nearest_rank(ordered, fraction)) for fraction in (0.5, 0.99, 0.999)),
                 ms(ordered[-1])))


def print_kept_memory(rounds):
    """The heap kept between calls, per directory read by the walks under
    way, at the round that held the most of them."""
    peak = max(kept for _, kept, _ in rounds)
    round_number, kept, directories = max(rounds, key=lambda record: record[2])
    print("  kept between calls: at most %.2f MiB, %.2f MiB after the last round"
          % (peak / 2**20, rounds[-1][1] / 2**20))
    if directories:
        print("  per directory under way: %.1f bytes (%.2f MiB for %d directories, round %d)"
              % (kept / directories, kept / 2**20, directories, round_number))


def print_run(title, run, unsliced_cpu, slice_ms=None):
    ending = "every job whole" if run.end == "whole" else "TIME UP before every job was whole"
    print("%s: %d calls in %d rounds, %.1f s, %s"
          % (title, len(run.calls), len(run.rounds), run.seconds, ending))
    print_call_times(run.calls)
    if slice_ms is None:
        print("  cpu of the pass: %.3f s" % (total_cpu(run.calls) / 1e9))
        return
    walls = [ms(call.wall) for call in run.calls]
    print("  calls over the slice by 1 ms: %d, by 5 ms: %d"
          % tuple(sum(wall > slice_ms + over for wall in walls) for over in (1, 5)))
    cpu = total_cpu(run.calls)
    print("  cpu until %s: %.3f s, %.2f times one unsliced pass"
          % ("every job was whole" if run.end == "whole" else "the time was up", cpu / 1e9,
             cpu / unsliced_cpu))
    last_walk = {}
    for call in run.calls:
        last_walk[call.job] = call.walk_number
    print("  walks ended beyond each job's first: %d; calls that rested: %d"
          % (sum(max(0, number - 1) for number in last_walk.values()),
             sum(call.rested for call in run.calls)))
    print_kept_memory(run.rounds)


def check_counts(run, trees):
    for call, tree in zip(run.calls, trees):
        if call.count != tree.entries:
            raise SystemExit("MISMATCH: the host counts %d entries in %s, built with %d"
                             % (call.count, tree.name, tree.entries))


# How a host comes back to the place a walk in slices kept: by a file handle
# (root may), or, taking CAP_DAC_READ_SEARCH away, by the path.
WAYS_BACK = (("by handle", []), ("by path", ["-no-handles"]))
# By its path, every call comes back to a place deep in the chain in time
# that grows with the depth (some 25 ms at 20,000 levels): that walk is
# given this long, and its figures are of the calls it made by then.
CHAIN_BY_PATH_SECONDS = 120


def chain_run(args, host, chain):
    whole = median_cpu_run(args, host, [chain])
    for way, options in WAYS_BACK:
        limit = ["-max-seconds", str(CHAIN_BY_PATH_SECONDS)] if options else []
        run = run_host(args, host, [chain], ["-slice", "0.001"] + options + limit)
        ending = "whole" if run.end == "whole" else "TIME UP before its walk ended"
        print("chain alone (%s), %s: unsliced walk %.3f s cpu; in slices of 1 ms: %d calls, "
              "%.3f s cpu until %s, %.2f times the unsliced walk; calls p99.9 %.3f ms, longest "
              "%.3f ms wall"
              % (os.path.basename(chain), way, total_cpu(whole.calls) / 1e9, len(run.calls),
                 total_cpu(run.calls) / 1e9, ending,
                 total_cpu(run.calls) / total_cpu(whole.calls),
                 nearest_rank(sorted(ms(call.wall) for call in run.calls), 0.999),
                 max(ms(call.wall) for call in run.calls)))


def search_run(args, host, folder, layout, slice_ms, wide, way, options):
    """wide/other moved away and made anew while the walk is below it: a
    walk that comes back by its path must search wide's entries for it at
    the next call; one that comes back by a handle finds it where it went."""
    parent = os.path.join(folder, wide.name)
    level, moved = os.path.join(parent, "other"), os.path.join(folder, "moved-other")
    os.remove(os.path.join(folder, BUILT_MARKER))  # the trees are whole again only once restored
    try:
        run = run_host(args, host, [parent],
                       ["-slice", str(slice_ms / 1000), "-swap", level, moved] + options)
    finally:
        if os.path.isdir(moved):
            if os.path.isdir(level):
                os.rmdir(level)
            os.rename(moved, level)
    write_marker(folder, layout)
    print("search of a parent of %d entries, %s, slices of %g ms: %d calls"
          % (wide.args[0] + 1, way, slice_ms, len(run.calls)))
    if run.first_after_swap is None:
        print("  the time was up before the walk read other/: nothing moved")
        return
    if run.first_after_swap == len(run.calls):
        print("  the walk read other/ and ended in the same call: no call came back to it")
        return
    after = run.calls[run.first_after_swap:]
    ended = [call for call in after if call.walk_number > 0]
    print("  other/ moved away and made anew after call %d; the next call: %.3f ms wall, %.3f ms "
          "cpu, %d search reads, %d way-back opens; %d search reads in all"
          % (run.first_after_swap, ms(after[0].wall), ms(after[0].cpu), after[0].search_reads,
             after[0].way_back_opens, sum(call.search_reads for call in after)))
    print("  longest call after the move: %.3f ms wall against a slice of %g ms; the walk ended %s"
          % (max(ms(call.wall) for call in after), slice_ms,
             ("with status %d (0 complete, 1 lower bound)" % ended[0].status) if ended
             else "NOT (time up)"))


def print_machine(folder, cpu):
    with open("/proc/cpuinfo") as info:
        model = next((line.split(":", 1)[1].strip() for line in info
                      if line.startswith("model name")), "?")
    kind, source = file_system(folder)
    print("machine: %s %s, %s, %d processors; host pinned to processor %d; running as %s"
          % (os.uname().sysname, os.uname().release, model, os.cpu_count(), cpu,
             "root" if os.geteuid() == 0 else "uid %d (not root)" % os.geteuid()))
    print("trees: %s, on %s (%s)" % (folder, kind, source), flush=True)


def parse_args():
    args = benchlib.parser(__doc__, None, 3)
    args.add_argument("--prefix", help="an installed tarvok package to build the host against")
    args.add_argument("--build-dir", default=os.path.join(benchlib.SOURCE_DIR, "build", "default"),
                      help="the build tree to install (default: %(default)s)")
    args.add_argument("--trees", help="a folder to keep the trees in and reuse")
    args.add_argument("--jobs", type=int, default=100, help="jobs (default: %(default)s)")
    args.add_argument("--max-entries", type=int, default=1000000,
                      help="entries of the largest job and of the hostile trees "
                      "(default: %(default)s)")
    args.add_argument("--slices", default="5,20,50",
                      help="slices in milliseconds (default: %(default)s)")
    args.add_argument("--interval", type=float,
                      help="seconds between walks (default: twice an unsliced pass's wall time)")
    args.add_argument("--cpu", type=int, default=1, help="the processor to pin the host to")
    args.add_argument("--priv", default="PRIV_UNKNOWN", help="the privilege state to walk under")
    args.add_argument("--max-seconds", type=float, default=900,
                      help="the longest a run of the host may take (default: %(default)s)")
    args = args.parse_args()
    if args.jobs < 1 or args.max_entries < SMALLEST_JOB:
        raise SystemExit("--jobs must be 1 or more and --max-entries %d or more" % SMALLEST_JOB)
    args.slices = [float(text) for text in args.slices.split(",")]
    return args


def benchmark(args, scratch):
    folder = os.path.abspath(args.trees or os.path.join(scratch, "trees"))
    os.makedirs(folder, exist_ok=True)
    print_machine(folder, args.cpu)
    host = fleet_host(args, scratch)
    trees = planned_trees(args.jobs, args.max_entries, os.statvfs(folder).f_frsize)
    layout = LAYOUT % (args.jobs, args.max_entries)
    prepare_trees(folder, trees, layout)
    directories = [os.path.join(folder, tree.name) for tree in trees]

    check_counts(run_host(args, host, directories), trees)  # and warms the cache
    unsliced = median_cpu_run(args, host, directories)
    unsliced_cpu = total_cpu(unsliced.calls)
    print_run("unsliced, median cpu of %d passes" % args.runs, unsliced, unsliced_cpu)
    interval = args.interval or max(1.0, 2 * sum(call.wall for call in unsliced.calls) / 1e9)
    for slice_ms in args.slices:
        slice_option = ["-slice", str(slice_ms / 1000)]
        print_run("slices of %g ms" % slice_ms, run_host(args, host, directories, slice_option),
                  unsliced_cpu, slice_ms)
        print_run("slices of %g ms, interval %.1f s" % (slice_ms, interval),
                  run_host(args, host, directories, slice_option + ["-interval", str(interval)]),
                  unsliced_cpu, slice_ms)
    chain_run(args, host, os.path.join(folder, "chain"))
    wide = next(tree for tree in trees if tree.name == "wide")
    for way, options in WAYS_BACK:
        search_run(args, host, folder, layout, min(args.slices), wide, way, options)


def main():
    args = parse_args()
    scratch = tempfile.mkdtemp(prefix="diskwatch-fleet-")
    try:
        benchmark(args, scratch)
    finally:
        subprocess.run(["rm", "-rf", "--", scratch], check=True)  # rmtree fails on the chain


if __name__ == "__main__":
    main()
