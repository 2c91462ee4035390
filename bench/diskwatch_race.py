#!/usr/bin/env python3
"""What diskwatch_host reports while a racer moves directories inside the
tree it walks: how many walks were exact, how many said that their figures
are a lower bound, how many were short without saying so, and how many
counted more than the tree holds (never, by the walk's contract).
The tree is TOP/dNNN (--dirs of them), with --payloads directories of files
spread among them. The racer thread moves payloads from one dNNN to another
as fast as it can; --toward-walked moves each only to a dNNN listed before
the one it leaves (to where a walk has been, from where it has not), the
moves a walk cannot always see. Moves keep what the tree holds, so its
figures at rest are the truth for every walk.
Usage: diskwatch_race.py [--program PATH] [--runs N] [--dirs N] [--payloads N]
                         [--toward-walked] [--root DIR]
Not part of the test run."""
import os
import random
import subprocess
import tempfile
import threading

import benchlib

FILES_PER_PAYLOAD = 10
FILE_BYTES = 5000


def build(top, dirs, payloads):
    names = ["d%03d" % i for i in range(dirs)]
    for name in names:
        os.mkdir(os.path.join(top, name))
    where = {}
    for payload in range(payloads):
        home = names[payload * dirs // payloads]
        path = os.path.join(top, home, "p%d" % payload)
        os.mkdir(path)
        for i in range(FILES_PER_PAYLOAD):
            with open(os.path.join(path, "f%d" % i), "wb") as f:
                f.write(b"x" * FILE_BYTES)
        where[payload] = home
    return where


def race(top, where, toward_walked, stop, moves):
    with os.scandir(top) as entries:  # the order a walk reads them in
        order = [entry.name for entry in entries]
    rank = {name: i for i, name in enumerate(order)}
    pick = random.Random(28)
    while not stop.is_set():
        payload = pick.choice(list(where))
        source = where[payload]
        choices = [n for n in order if n != source and (not toward_walked or rank[n] < rank[source])]
        if not choices:  # listed first: send it back to the end
            choices = [order[-1]]
        target = pick.choice(choices)
        os.rename(os.path.join(top, source, "p%d" % payload),
                  os.path.join(top, target, "p%d" % payload))
        where[payload] = target
        moves[0] += 1


def walk(host, top):
    out = subprocess.run([host, top], capture_output=True, text=True, check=True)
    figures = dict(line.split() for line in out.stdout.splitlines())
    return int(figures["execute_size"]), int(figures["file_count"]), out.stderr


def main():
    args = benchlib.parser(__doc__, "diskwatch/diskwatch_host", 200)
    args.add_argument("--dirs", type=int, default=100, help="directories at the top")
    args.add_argument("--payloads", type=int, default=10, help="directories of files to move")
    args.add_argument("--toward-walked", action="store_true",
                      help="move only to directories listed earlier")
    args.add_argument("--root", default="/dev/shm", help="where to build the tree")
    args = args.parse_args()
    host = benchlib.checked_program(args.program)
    with tempfile.TemporaryDirectory(prefix="diskwatch-race-", dir=args.root) as top:
        where = build(top, args.dirs, args.payloads)
        rest = (benchlib.du_bytes_below(top), benchlib.entries_below(top))
        stop, moves = threading.Event(), [0]
        racer = threading.Thread(target=race, args=(top, where, args.toward_walked, stop, moves))
        racer.start()
        tally = {"exact": 0, "lower bound said": 0, "short, nothing said": 0, "over": 0}
        try:
            for _ in range(args.runs):
                size, count, said = walk(host, top)
                if size > rest[0] or count > rest[1]:
                    tally["over"] += 1
                elif "lower bound" in said:
                    tally["lower bound said"] += 1
                elif (size, count) == rest:
                    tally["exact"] += 1
                else:
                    tally["short, nothing said"] += 1
        finally:
            stop.set()
            racer.join()
        if (benchlib.du_bytes_below(top), benchlib.entries_below(top)) != rest:
            raise SystemExit("the racer changed what the tree holds")
    print("%d walks of %d entries, %d moves by the racer%s:"
          % (args.runs, rest[1], moves[0], " toward walked directories" if args.toward_walked else ""))
    for outcome, walks in tally.items():
        print("  %-22s %5d" % (outcome, walks))


if __name__ == "__main__":
    main()
