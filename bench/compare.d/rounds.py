#!/usr/bin/env python3
"""Times commands in turns, round after round, and prints each one's median wall time.

  rounds.py ROUNDS NAME=COMMAND... [--fresh DIR] [--warmup N] [--csv FILE]

Each round runs every COMMAND once through sh, in the order given, output through a pipe
into /dev/null (as bench/compare times them). With --fresh DIR, DIR is removed before every
command whose NAME starts with "first" (a store of its own for each first run). With
--warmup N, N rounds run first and are not counted. With --csv FILE, FILE gets one line
"name,median_s,cpu_s" per command: the median wall time and the mean CPU time (user +
system of the command with its shell and cat) over the counted rounds. The load average is
printed before and after: figures taken while it changed are worth repeating.
"""

import os
import resource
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
  warmup = 0
  csv = None
  cmds = []
  rest = argv[2:]
  while rest:
    if rest[0] == "--fresh" and len(rest) > 1:
      fresh = rest[1]
      rest = rest[2:]
      continue
    if rest[0] == "--warmup" and len(rest) > 1:
      warmup = int(rest[1])
      rest = rest[2:]
      continue
    if rest[0] == "--csv" and len(rest) > 1:
      csv = rest[1]
      rest = rest[2:]
      continue
    name, _, cmd = rest[0].partition("=")
    cmds.append((name, cmd))
    rest = rest[1:]
  times = {name: [] for name, _ in cmds}
  cpu = {name: [] for name, _ in cmds}
  print("load before: %.2f %.2f %.2f" % os.getloadavg())
  for r in range(warmup + rounds):
    for name, cmd in cmds:
      if fresh is not None and name.startswith("first"):
        shutil.rmtree(fresh, ignore_errors=True)
      used = resource.getrusage(resource.RUSAGE_CHILDREN)
      start = time.perf_counter()
      subprocess.run(["sh", "-c", cmd + " | cat > /dev/null"], check=False)
      wall = time.perf_counter() - start
      after = resource.getrusage(resource.RUSAGE_CHILDREN)
      if r >= warmup:
        times[name].append(wall)
        cpu[name].append(after.ru_utime - used.ru_utime + after.ru_stime - used.ru_stime)
  print("load after: %.2f %.2f %.2f" % os.getloadavg())
  if csv is not None:
    with open(csv, "w") as out:
      for name, _ in cmds:
        out.write("%s,%.6f,%.6f\n" % (name, statistics.median(times[name]),
                                       statistics.mean(cpu[name])))
  base = statistics.median(times[cmds[0][0]])
  for name, _ in cmds:
    m = statistics.median(times[name])
    print("%-10s median %7.1f ms  (%.2fx %s)  min %7.1f  max %7.1f" %
          (name, m * 1000, m / base, cmds[0][0], min(times[name]) * 1000,
           max(times[name]) * 1000))


if __name__ == "__main__":
  main(sys.argv)
