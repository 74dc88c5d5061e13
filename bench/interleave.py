#!/usr/bin/env python3
"""Times two builds of `search` in turns on the same command and prints, per thread count,
the minimum, median, 90th percentile and maximum of each, and their ratios.

  bench/interleave.py BASE_BIN NEW_BIN [--runs 21] [--threads 1,4,15] [-- SEARCH ARGS...]

The default search is /usr for `*.h *.py *.txt` and "license", files only. Runs alternate
which binary goes first, after one warm-up run of each, with standard output through a
pipe (read and dropped). The load average before and after each thread count is printed,
because the figures move with other work on the machine.
"""
import argparse
import sys

# Run from its own folder (sys.path[0]): the timing and the figures are shared.
from interleave_commands import figures, load, once

DEFAULT = ["-d", "/usr", "-p", "*.h", "*.py", "*.txt", "-r", "-s", "license", "--no-progress",
           "-l"]


def main():
  parser = argparse.ArgumentParser()
  parser.add_argument("base")
  parser.add_argument("new")
  parser.add_argument("--runs", type=int, default=21)
  parser.add_argument("--threads", default="1,4,15")
  # The search's own arguments follow "--", so that their dashes are not read as ours.
  argv = sys.argv[1:]
  search_args = []
  if "--" in argv:
    at = argv.index("--")
    argv, search_args = argv[:at], argv[at + 1:]
  opts = parser.parse_args(argv)
  args = search_args or DEFAULT
  print("args:", " ".join(args))
  print("%-4s %-5s %8s %8s %8s %8s   (ms)" % ("-t", "build", "min", "median", "p90", "max"))
  for t in opts.threads.split(","):
    run = args + ["-t", t]
    before = load()
    once([opts.base] + run)
    once([opts.new] + run)
    base, new = [], []
    for i in range(opts.runs):
      order = [(opts.base, base), (opts.new, new)]
      if i % 2:
        order.reverse()
      for binary, times in order:
        times.append(once([binary] + run))
    fb, fn = figures(base), figures(new)
    for name, f in (("base", fb), ("new", fn)):
      print("%-4s %-5s %8.1f %8.1f %8.1f %8.1f" % ((t, name) + tuple(x * 1000 for x in f)))
    print("%-4s %-5s %8.3f %8.3f %8.3f %8.3f   load %s -> %s" %
          ((t, "ratio") + tuple(n / b for n, b in zip(fn, fb)) + (before, load())))
    sys.stdout.flush()


if __name__ == "__main__":
  main()
