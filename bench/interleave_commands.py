#!/usr/bin/env python3
"""Times several commands in turns and prints the minimum, median, 90th percentile and
maximum wall time of each, with its ratios to the first command's.

  bench/interleave_commands.py [--runs 21] [--warmup 1] NAME=COMMAND NAME=COMMAND...

Each COMMAND is one word split as sh would split it (no shell runs it): for example
  base='search -d /mnt -p *.h -r -s x --io-depth 0' new='search -d /mnt -p *.h -r -s x'.
Each round runs every command once, the order turned by one place from round to round so
that none always follows the same one, with standard output through a pipe (read and
dropped) and standard error dropped. The load average before and after is printed, because
the figures move with other work on the machine. bench/interleave.py does the same for two
builds of search on one command line.
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time


def once(argv):
  begin = time.perf_counter()
  proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
  while proc.stdout.read(1 << 16):
    pass
  proc.wait()
  return time.perf_counter() - begin


def figures(times):
  s = sorted(times)
  # Nearest rank: the smallest time that at least 90% of the runs do not exceed.
  p90 = s[max(0, -(-9 * len(s) // 10) - 1)]
  return s[0], statistics.median(s), p90, s[-1]


def load():
  return "%.1f %.1f %.1f" % os.getloadavg()


def main():
  parser = argparse.ArgumentParser()
  parser.add_argument("--runs", type=int, default=21)
  parser.add_argument("--warmup", type=int, default=1)
  parser.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
  opts = parser.parse_args()
  named = []
  for c in opts.commands:
    name, sep, line = c.partition("=")
    if not sep or not name or not line.strip():
      parser.error("give each command as NAME=COMMAND: %r" % c)
    named.append((name, shlex.split(line)))
  for name, argv in named:
    print("%s: %s" % (name, shlex.join(argv)))
  before = load()
  for _ in range(opts.warmup):
    for _, argv in named:
      once(argv)
  times = [[] for _ in named]
  for r in range(opts.runs):
    for k in range(len(named)):
      i = (k + r) % len(named)
      times[i].append(once(named[i][1]))
  first = figures(times[0])
  print("%-12s %8s %8s %8s %8s   (ms)  ratios to %s: min median p90 max" %
        ("command", "min", "median", "p90", "max", named[0][0]))
  for (name, _), t in zip(named, times):
    f = figures(t)
    print("%-12s %8.1f %8.1f %8.1f %8.1f   %s" %
          ((name,) + tuple(x * 1000 for x in f) +
           (" ".join("%.3f" % (a / b) for a, b in zip(f, first)),)))
  print("%d runs of each; load %s -> %s" % (opts.runs, before, load()))
  sys.stdout.flush()


if __name__ == "__main__":
  main()
