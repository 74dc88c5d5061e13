#!/usr/bin/env python3
"""Times commands in turns, round after round, and prints each one's median wall time.

  rounds.py ROUNDS NAME=COMMAND... [--fresh DIR]

Each round runs every COMMAND once through sh, in the order given, output through a pipe
into /dev/null (as bench/compare times them). With --fresh DIR, DIR is removed before every
command whose NAME starts with "first" (a store of its own for each first run). The load
average is printed before and after: figures taken while it changed are worth repeating.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time


def main(argv):
  if len(argv) < 3:
    raise SystemExit(__doc__)
  rounds = int(argv[1])
  fresh = None
  cmds = []
  rest = argv[2:]
  while rest:
    if rest[0] == "--fresh" and len(rest) > 1:
      fresh = rest[1]
      rest = rest[2:]
      continue
    name, _, cmd = rest[0].partition("=")
    cmds.append((name, cmd))
    rest = rest[1:]
  times = {name: [] for name, _ in cmds}
  print("load before: %.2f %.2f %.2f" % os.getloadavg())
  for _ in range(rounds):
    for name, cmd in cmds:
      if fresh is not None and name.startswith("first"):
        shutil.rmtree(fresh, ignore_errors=True)
      start = time.perf_counter()
      subprocess.run(["sh", "-c", cmd + " | cat > /dev/null"], check=False)
      times[name].append(time.perf_counter() - start)
  print("load after: %.2f %.2f %.2f" % os.getloadavg())
  base = statistics.median(times[cmds[0][0]])
  for name, _ in cmds:
    m = statistics.median(times[name])
    print("%-10s median %7.1f ms  (%.2fx %s)  min %7.1f  max %7.1f" %
          (name, m * 1000, m / base, cmds[0][0], min(times[name]) * 1000,
           max(times[name]) * 1000))


if __name__ == "__main__":
  main(sys.argv)
