// The handoff of found paths from one producer to 1, 4 and 15 consumers, in items
// per second:
//   - Queue/BlockingQueue: 200,000 short paths through BlockingQueue (deQOrDone).
//   - Queue/PlainCondvar: the same through a plain mutex + condition variable queue
//     that wakes a taker on every item (the baseline).
//   - Walk/Conveyor: a Conveyor walking a generated tree of 20,000 files, drained
//     with hasMore/get.
//   - Walk/PlainCondvar: the same walk saving into the baseline queue.
//   - Walk/FinderOnly: the walk alone into a counting sink, the ceiling for the two
//     walk-fed variants.
// Consumers do almost nothing with an item, so the figures show the handoff cost.
// Run in a Release build, e.g. bench/Handoff_bench --benchmark_repetitions=5.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <barrier>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blockingqueue/BlockingQueue.h"
#include "conveyor/Conveyor.h"
#include "interfaces/ISave.h"
#include "sifter/Sifter.h"

namespace {

constexpr int kQueueItems = 200000;
constexpr int kTreeDirs = 200;
constexpr int kFilesPerDir = 100;  // 20,000 files in all

const std::vector<std::string>& shortPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> v;
    v.reserve(kQueueItems);
    for (int i = 0; i < kQueueItems; ++i)
      v.push_back("/usr/include/d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".h");
    return v;
  }();
  return paths;
}

// A generated tree under a fresh temporary directory, removed at exit: 20 top
// directories of 10 subdirectories each, 100 matching files per subdirectory.
class GeneratedTree {
 public:
  GeneratedTree() {
    char tmpl[] = "/tmp/handoff_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (int d = 0; d < kTreeDirs; ++d) {
      std::string dir = root_ + "/t" + std::to_string(d / 10) + "/s" + std::to_string(d % 10);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".h");
    }
  }
  ~GeneratedTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const std::string& treeRoot() {
  static GeneratedTree tree;
  return tree.root();
}

// The baseline: one mutex, one condition variable, a wake-up for every item.
// Thread-safe; close() ends the stream once the queue is drained.
class PlainQueue : public ISave {
 public:
  void save(std::string& item) override { push(std::string(item)); }
  void push(std::string item) {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool pop(std::string& out) {
    std::unique_lock<std::mutex> lock(mtx_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    return true;
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

// A sink that only counts; not thread-safe.
class CountingSink : public ISave {
 public:
  void save(std::string& item) override { bytes_ += item.size(); }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

// A pool of consumer threads that lives for one benchmark run, so that thread start
// and join stay out of the timed rounds. Owned and driven by the benchmark thread:
// run() starts `body` on every consumer and returns once all of them are done.
class ConsumerPool {
 public:
  explicit ConsumerPool(int n) : start_(n + 1), end_(n + 1) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        for (;;) {
          start_.arrive_and_wait();
          if (stop_) return;
          body_();
          end_.arrive_and_wait();
        }
      });
  }
  ~ConsumerPool() {
    stop_ = true;  // published to the consumers by the barrier
    start_.arrive_and_wait();
    for (std::thread& t : threads_) t.join();
  }

  // Starts `body` on every consumer, runs `produce` on the calling thread, then waits
  // for the consumers.
  template <typename Produce>
  void run(std::function<void()> body, Produce produce) {
    body_ = std::move(body);
    start_.arrive_and_wait();
    produce();
    end_.arrive_and_wait();
  }

 private:
  std::barrier<> start_;
  std::barrier<> end_;
  std::function<void()> body_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void configure(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(4)->Arg(15)->ArgName("consumers")->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_Queue_BlockingQueue(benchmark::State& state) {
  const std::vector<std::string>& paths = shortPaths();
  ConsumerPool pool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    BlockingQueue<std::string> q;
    pool.run(
        [&q] {
          std::string s;
          size_t bytes = 0;
          while (q.deQOrDone(s)) bytes += s.size();
          benchmark::DoNotOptimize(bytes);
        },
        [&] {
          for (const std::string& p : paths) q.enQ(p);
          q.close();
        });
  }
  state.SetItemsProcessed(state.iterations() * kQueueItems);
}
BENCHMARK(BM_Queue_BlockingQueue)->Apply(configure);

void BM_Queue_PlainCondvar(benchmark::State& state) {
  const std::vector<std::string>& paths = shortPaths();
  ConsumerPool pool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PlainQueue q;
    pool.run(
        [&q] {
          std::string s;
          size_t bytes = 0;
          while (q.pop(s)) bytes += s.size();
          benchmark::DoNotOptimize(bytes);
        },
        [&] {
          for (const std::string& p : paths) q.push(p);
          q.close();
        });
  }
  state.SetItemsProcessed(state.iterations() * kQueueItems);
}
BENCHMARK(BM_Queue_PlainCondvar)->Apply(configure);

void BM_Walk_Conveyor(benchmark::State& state) {
  const std::string& root = treeRoot();
  ConsumerPool pool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Conveyor conveyor(std::string(root), std::vector<std::string>{"*.h"}, true, Sifter::bfs);
    // The walk runs on the Conveyor's own task, started before the consumers ask.
    conveyor.startBuild();
    pool.run(
        [&conveyor] {
          size_t bytes = 0;
          while (conveyor.hasMore()) bytes += conveyor.get().size();
          benchmark::DoNotOptimize(bytes);
        },
        [] {});
  }
  state.SetItemsProcessed(state.iterations() * kTreeDirs * kFilesPerDir);
}
BENCHMARK(BM_Walk_Conveyor)->Apply(configure);

void BM_Walk_PlainCondvar(benchmark::State& state) {
  const std::string& root = treeRoot();
  ConsumerPool pool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PlainQueue q;
    pool.run(
        [&q] {
          std::string s;
          size_t bytes = 0;
          while (q.pop(s)) bytes += s.size();
          benchmark::DoNotOptimize(bytes);
        },
        [&] {
          Sifter finder(std::string(root), std::vector<std::string>{"*.h"}, true, &q, Sifter::bfs);
          finder.startBuild();
          q.close();
        });
  }
  state.SetItemsProcessed(state.iterations() * kTreeDirs * kFilesPerDir);
}
BENCHMARK(BM_Walk_PlainCondvar)->Apply(configure);

void BM_Walk_FinderOnly(benchmark::State& state) {
  const std::string& root = treeRoot();
  for (auto _ : state) {
    CountingSink sink;
    Sifter finder(std::string(root), std::vector<std::string>{"*.h"}, true, &sink, Sifter::bfs);
    finder.startBuild();
    benchmark::DoNotOptimize(sink.bytes());
  }
  state.SetItemsProcessed(state.iterations() * kTreeDirs * kFilesPerDir);
}
BENCHMARK(BM_Walk_FinderOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
