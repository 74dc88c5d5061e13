// The cost of building a file's trigram filter as its bytes pass, by file size, on
// generated source-like text (words and identifiers from a fixed vocabulary).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "index/Record.h"

namespace {

std::string textOf(size_t size) {
  std::mt19937 rng(7);
  std::vector<std::string> words;
  std::uniform_int_distribution<int> len(2, 12), letter(0, 61);
  const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    for (int n = len(rng); n > 0; --n) w += alphabet[letter(rng)];
    words.push_back(w);
  }
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::string out;
  while (out.size() < size) {
    out += words[pick(rng)];
    out += (out.size() % 61 == 0) ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

void BM_FilterBuild(benchmark::State& state) {
  const std::string text = textOf(static_cast<size_t>(state.range(0)));
  swarmindex::FilterBuilder builder;
  for (auto _ : state) {
    builder.start(text.size());
    // In reads of 128 KiB, as a searcher passes them.
    for (size_t at = 0; at < text.size(); at += 128 * 1024)
      builder.add(text.data() + at, std::min<size_t>(128 * 1024, text.size() - at));
    auto filter = builder.finish(text.size());
    benchmark::DoNotOptimize(filter);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FilterBuild)->Arg(2 << 10)->Arg(16 << 10)->Arg(256 << 10)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
