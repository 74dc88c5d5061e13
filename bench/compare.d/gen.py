#!/usr/bin/env python3
"""Deterministic test data for bench/compare.

  gen.py tree DIR FILES DIRS    a tree of FILES files spread over about DIRS directories
  gen.py small DIR FILES DIRS   the same shape, every file small (about 60 to 400 bytes)
  gen.py flat DIR FILES         FILES text files of about 6.7 KB (3 to 10.4 KB), all in DIR
  gen.py big FILE MIB [WHERE]   one file of MIB mebibytes of text; WHERE "first" or "last"
                                writes ABSENT once, 300 KiB from the file's start or end

Everything comes from one seeded generator, so the same arguments give the same bytes on
every machine. The texts the comparison looks for are listed in TEXTS; the generator checks
that the filler text never contains them, so they occur only where they are put on purpose.
"""

import os
import random
import sys

SEED = 20240601
POOL_BYTES = 16 << 20  # filler text shared by every file; the big file repeats it

# The texts the comparison searches for (kept in step with bench/compare).
RARE = "quartz lantern"    # put into about 1 file in 1000 of the tree
COMMON = "silver harbor"   # put into about half of the files of the tree
ABSENT = "eastern sonata"  # never written anywhere
TEXTS = (RARE, COMMON, ABSENT)

EXTENSIONS = ["txt"] * 30 + ["c"] * 15 + ["h"] * 15 + ["log"] * 10 + ["md"] * 10 + \
    ["json"] * 10 + ["dat"] * 5 + [""] * 5


def make_pool(rng):
  """Returns POOL_BYTES of lower-case lines of pseudo-words, free of every text in TEXTS."""
  letters = "etaoinshrdlcumwfgypbvkjxqz"
  weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]
  banned = {w for t in TEXTS for w in t.split()}
  vocab = []
  while len(vocab) < 4000:
    w = "".join(rng.choices(letters, weights, k=rng.randint(2, 10)))
    if w not in banned:
      vocab.append(w)
  parts = []
  size = 0
  while size < POOL_BYTES:
    line = " ".join(rng.choices(vocab, k=rng.randint(4, 18)))
    if rng.random() < 0.3:
      line = "    " + line + ";"
    parts.append(line)
    size += len(line) + 1
  pool = ("\n".join(parts) + "\n")[:POOL_BYTES - 1] + "\n"
  wrapped = pool + pool[:64]
  flat = wrapped.replace("\n", " ")
  for t in TEXTS:
    if t in wrapped or t in flat:
      raise SystemExit(f"filler text contains {t!r}; change SEED")
  return pool.encode()


def file_size(rng):
  """Most files are small, some medium, a few large (a few bytes to 4 MiB)."""
  r = rng.random()
  if r < 0.002:
    return 0
  if r < 0.90:
    lo, hi = 8, 16 << 10
  elif r < 0.999:
    lo, hi = 16 << 10, 256 << 10
  else:
    lo, hi = 256 << 10, 4 << 20
  return int(lo * (hi / lo) ** rng.random())


def make_dirs(root, count):
  """Three levels: 10 top directories, 10 below each, the rest evenly below those."""
  dirs = [root]
  top = [os.path.join(root, f"a{i}") for i in range(10)]
  mid = [os.path.join(t, f"b{j}") for t in top for j in range(10)]
  per_mid = max(1, round((count - len(top) - len(mid)) / len(mid)))
  low = [os.path.join(m, f"c{k}") for m in mid for k in range(per_mid)]
  dirs += top + mid + low
  for d in dirs:
    os.makedirs(d, exist_ok=True)
  return dirs


def small_size(rng):
  """About 200 bytes: 60 to 400."""
  return int(60 * (400 / 60) ** rng.random())


def make_tree(root, files, dir_count, small=False):
  rng = random.Random(SEED)
  pool = make_pool(rng)
  dirs = make_dirs(root, dir_count)
  long_lines = 0 if small else max(4, files // 5000)  # one long line of up to 4 MiB
  long_ids = set(rng.sample(range(files), long_lines))
  for i in range(files):
    ext = rng.choice(EXTENSIONS)
    name = f"f{i:07d}" if small else f"f{i:06d}"
    name += f".{ext}" if ext else ""
    if i in long_ids:
      size = rng.randint(1 << 20, 4 << 20)
    else:
      size = small_size(rng) if small else file_size(rng)
    off = rng.randrange(0, len(pool) - min(size, len(pool) - 1))
    data = bytearray()
    while len(data) < size:  # sizes above the pool wrap around it
      take = min(size - len(data), len(pool) - off)
      data += pool[off:off + take]
      off = 0
    if i in long_ids:
      data = data.replace(b"\n", b" ")
    if ext == "dat" and size > 16:
      for _ in range(1 + size // 4096):  # binary data: scattered NUL bytes
        data[rng.randrange(size)] = 0
    for text, share in ((RARE, 0.001), (COMMON, 0.5)):
      t = text.encode()
      if size >= len(t) and rng.random() < share:
        at = rng.randrange(0, size - len(t) + 1)
        data[at:at + len(t)] = t
    with open(os.path.join(rng.choice(dirs), name), "wb") as f:
      f.write(data)


def make_flat(root, files):
  """One directory of many files of about 6.7 KB: a maildir or an object store's shape."""
  rng = random.Random(SEED)
  pool = make_pool(rng)
  os.makedirs(root, exist_ok=True)
  for i in range(files):
    size = rng.randint(3 << 10, 10650)
    off = rng.randrange(0, len(pool) - size)
    data = bytearray(pool[off:off + size])
    if rng.random() < 0.001:
      at = rng.randrange(0, size - len(RARE) + 1)
      data[at:at + len(RARE)] = RARE.encode()
    with open(os.path.join(root, f"m{i:06d}.txt"), "wb") as f:
      f.write(data)


def make_big(path, mib, where=None):
  rng = random.Random(SEED)
  pool = make_pool(rng)
  os.makedirs(os.path.dirname(path), exist_ok=True)
  with open(path, "wb") as f:
    for _ in range((mib << 20) // len(pool)):
      f.write(pool)
    if where is not None:
      size = f.tell()
      at = 300 << 10 if where == "first" else size - (300 << 10)
      f.seek(at)
      f.write(ABSENT.encode())


def main(argv):
  if len(argv) == 5 and argv[1] in ("tree", "small"):
    make_tree(argv[2], int(argv[3]), int(argv[4]), small=argv[1] == "small")
  elif len(argv) == 4 and argv[1] == "flat":
    make_flat(argv[2], int(argv[3]))
  elif len(argv) == 4 and argv[1] == "big":
    make_big(argv[2], int(argv[3]))
  elif len(argv) == 5 and argv[1] == "big" and argv[4] in ("first", "last"):
    make_big(argv[2], int(argv[3]), argv[4])
  else:
    raise SystemExit(__doc__)


if __name__ == "__main__":
  main(sys.argv)
