#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on a
# scratch copy of its committed corpus. Any finding (crash, sanitizer report,
# broken invariant, leak or timeout) fails the step; the input that caused it is
# printed. Run from the repository root.
set -euo pipefail

build=build/fuzz
seconds="${SWARM_FUZZ_SECONDS:-60}"
targets=(match_fuzz cmdline_fuzz blocksearch_fuzz multisearch_fuzz record_fuzz)

cmake -S . -B "$build" -G Ninja --fresh \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DSWARM_BUILD_FUZZERS=ON \
  -DSWARM_BUILD_TESTS=OFF \
  -DSWARM_BUILD_BENCHMARKS=OFF
cmake --build "$build" --target "${targets[@]}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/swarm-fuzz-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
status=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/artifacts" "$scratch/$t/tmp"
  cp fuzz/corpus/"$t"/* "$scratch/$t/corpus/"
  log="$scratch/$t/log"
  bin="$PWD/$build/fuzz/$t"
  started=$(date +%s)
  # The parser fuzzer's "." must be a directory that exists: run in the scratch dir.
  if (cd "$scratch/$t" && TMPDIR="$scratch/$t/tmp" \
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$scratch/$t/artifacts/" corpus) >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "$t: ${runs:-?} runs in $(( $(date +%s) - started )) s, no finding"
  else
    status=1
    echo "$t: FINDING after $(( $(date +%s) - started )) s"
    tail -n 60 "$log"
    for a in "$scratch/$t/artifacts/"*; do
      [ -e "$a" ] || continue
      echo "input $(basename "$a"):"
      od -A d -c "$a" | head -n 40
    done
  fi
done
exit "$status"
