#!/usr/bin/env bash
# Memcheck on both programs over a small fixture tree: no invalid reads or writes,
# no use of uninitialised values, no definitely lost memory. Uses the debug build
# that the debug workflow made (build/debug, or $SWARM_DEBUG_BUILD). Run from the
# repository root.
set -euo pipefail

bin="$(cd "${SWARM_DEBUG_BUILD:-build/debug}/bin" && pwd)"
for p in search swarmdemo; do
  [ -x "$bin/$p" ] || { echo "30-valgrind: $bin/$p is missing; build the debug preset first"; exit 1; }
done
if ! command -v valgrind >/dev/null; then
  apt-get install -y -q valgrind >/dev/null
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/swarm-valgrind-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
mkdir -p "$root/a/b/c" "$root/d"
printf '#include <vector>\n' >"$root/x.h"
printf 'int main() {}\n' >"$root/y.cpp"
printf '// one line\n#include <vector>\n' >"$root/a/z.h"
head -c 300000 /dev/zero | tr '\0' 'q' >"$root/a/b/w.cpp"
printf '\n#include <vector>\n' >>"$root/a/b/w.cpp"
printf '#include <vector>\n' >"$root/a/b/c/v.txt"
printf '#include <vector>\n' >"$root/d/e.hpp"
: >"$root/d/empty.h"
mkfifo "$root/d/pipe.h"
ln -s ../x.h "$root/d/link.h"

memcheck=(valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite
          --error-exitcode=1 --track-origins=yes --trace-children=no)

run() {  # name, expected line..., -- command...
  local name=$1; shift
  local expected=()
  while [ "$1" != "--" ]; do expected+=("$1"); shift; done
  shift
  local started=$(date +%s) status=0
  "${memcheck[@]}" --log-file="$scratch/$name.vg" "$@" >"$scratch/$name.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name: memcheck failed (exit $status)"
    cat "$scratch/$name.vg"
    cat "$scratch/$name.out"
    return 1
  fi
  for line in "${expected[@]}"; do
    if ! grep -qxF -- "$line" "$scratch/$name.out"; then
      echo "$name: the report lacks the line: $line"
      cat "$scratch/$name.out"
      return 1
    fi
  done
  echo "$name: clean under memcheck in $(( $(date +%s) - started )) s ($(grep -m1 'ERROR SUMMARY' "$scratch/$name.vg" | sed 's/^==[0-9]*== //'))"
}

run search "$root/x.h" "$root/a/z.h" "$root/a/b/w.cpp" -- \
  "$bin/search" -d "$root" -p '*.h' '*.cpp' -r -s '<vector>' -t 4
# The streamed output, the limit and the summary: the first match in walk order is x.h.
run search-json "{\"type\":\"match\",\"path\":{\"text\":\"$root/x.h\"}}" -- \
  "$bin/search" -d "$root" -p '*.h' '*.cpp' -r -s '<vector>' -t 4 --json --ordered --max-files 2 --stats
(cd "$root/a/b/c" && run swarmdemo "../../../x.h" "../../../a/z.h" "../../../a/b/w.cpp" -- \
  "$bin/swarmdemo")
